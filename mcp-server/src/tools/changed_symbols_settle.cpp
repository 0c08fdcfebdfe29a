/*
 * Holds back a changed-symbols report until the index has caught up with the files on disk. The
 * report is computed once, its stale files are probed in rounds with a pause before each, and it
 * is computed again when none is left; if the rounds run out or stop making progress, the caller
 * gets an index-updating refusal instead.
 */
#include "support/content_states_internal.hpp"
#include "support/reply_words_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "tools/changed_symbols_internal.hpp"

namespace vossik::mcp_server {

// True while waiting may still help. A failed lookup counts as pending, so one daemon error costs
// another round rather than ending the wait.
bool settle_path_pending(daemon::IndexBackend& backend, const std::filesystem::path& root, const std::string& path) {
  auto reply = backend.symbols_overlapping(path, {});
  if (!reply.ok()) return true;
  const std::optional<std::filesystem::path> full = safe_resolve(root, path);
  const std::optional<std::int64_t> mtime = full ? disk_mtime_ns(*full) : std::nullopt;
  bool closer_look = false;
  // An indexed code file needs a closer look when it differs from disk or has no mtime there; an
  // unindexed one only when it exists on disk.
  if (reply->file_found && reply->is_code)
    closer_look = !mtime || file_differs_from_index(*reply, *full, mtime);
  else if (!reply->file_found)
    closer_look = mtime.has_value();
  if (!closer_look) return false;
  // Content the indexer refuses will never catch up: stop waiting for it.
  return !(full && content_refusal_reason(*full));
}

std::variant<ChangedSymbolsReport, ToolError> settle_changed_symbols(
    const std::function<std::variant<ChangedSymbolsReport, ToolError>()>& compute, daemon::IndexBackend& backend,
    const std::filesystem::path& root, bool staged, const std::function<void()>& pause) {
  auto first = compute();
  auto* report = std::get_if<ChangedSymbolsReport>(&first);
  if (report == nullptr) return first;

  std::vector<std::string> pending;
  for (const auto& file : report->files)
    if (file.index_stale && !file.not_indexed) pending.push_back(file.path);
  if (pending.empty() || !backend.is_daemon_backed() || staged) return first;

  const std::string project = report->project;
  std::size_t previous = pending.size();
  int stalls = 0;
  for (int probe = 1;; ++probe) {
    pause();
    std::vector<std::string> still;
    for (const auto& path : pending)
      if (settle_path_pending(backend, root, path)) still.push_back(path);
    pending = std::move(still);
    // The first report predates the catch-up, so it is thrown away and computed afresh.
    if (pending.empty()) return compute();
    if (probe == kSettleMaxProbes) break;
    // `still` is a subset of `pending`, so this means no file settled: counts 9, 9, 9 make two
    // stalls, while 9, 8 resets them. Fewer files than the floor get every probe.
    if (pending.size() >= previous) {
      ++stalls;
      if (stalls >= kSettleStallLimit && pending.size() >= kSettleStallFloor) break;
    } else {
      stalls = 0;
    }
    previous = pending.size();
  }
  return index_updating_error(project, pending);
}

}  // namespace vossik::mcp_server
