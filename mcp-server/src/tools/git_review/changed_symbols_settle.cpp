/*
 * Keeps a report from going out while the index lags behind files the diff touches. The first
 * report flags the stale files; a loop pauses, asks the index about each of them again and drops
 * those that caught up. Once none is left the whole report is computed afresh, because the first
 * one was drawn from index rows that have since changed. If the wait runs out, the answer is an
 * error built from the files still behind.
 */
#include <chrono>
#include <thread>

#include "server/project_routing_internal.hpp"
#include "support/content_states_internal.hpp"
#include "support/reply_words_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"

namespace vossik::mcp_server {

bool settle_path_pending(daemon::IndexBackend& backend, const std::filesystem::path& root, const std::string& path) {
  auto reply = backend.symbols_overlapping(path, {});
  // A failed lookup proves nothing about freshness, so the path stays pending and the next probe
  // asks again.
  if (!reply.ok()) return true;
  const std::optional<std::filesystem::path> full = safe_resolve(root, path);
  const std::optional<std::int64_t> mtime = full ? disk_mtime_ns(*full) : std::nullopt;
  // Three cases need a closer look: an indexed code file gone from disk, one that differs from its
  // row, and a file on disk without a row. An indexed file that is not code, or a path missing on
  // both sides, counts as settled. `mtime` can be set only when `full` is, so testing it first
  // keeps `*full` valid.
  bool closer_look = false;
  if (reply->file_found && reply->is_code)
    closer_look = !mtime || file_differs_from_index(*reply, *full, mtime);
  else if (!reply->file_found)
    closer_look = mtime.has_value();
  if (!closer_look) return false;
  // Content the indexer refuses will never catch up: stop waiting for it.
  return !(full && content_refusal_reason(*full));
}

std::variant<ChangedSymbolsReport, ToolError> settle_changed_symbols(
    ChangedSymbolsReport first, const std::function<std::variant<ChangedSymbolsReport, ToolError>()>& recompute,
    daemon::IndexBackend& backend, const std::filesystem::path& root, bool staged, const std::function<void()>& pause) {
  std::vector<std::string> pending;
  for (const auto& file : first.files)
    if (file.index_stale && !file.not_indexed) pending.push_back(file.path);
  // An in-process index cannot heal, and the index never mirrors the
  // staging area: the stale files stay flagged and nothing waits.
  if (pending.empty() || !backend.is_daemon_backed() || staged) return first;

  const std::string project = first.project;
  std::size_t previous = pending.size();
  int stalls = 0;
  // With 10 files stuck, probes 1 and 2 both count as stalls and the wait ends after about 400 ms.
  // With 5 stuck, below the floor of 8, all 15 probes run, about 3 s of pauses.
  for (int probe = 1;; ++probe) {
    pause();
    std::vector<std::string> still;
    for (const auto& path : pending)
      if (settle_path_pending(backend, root, path)) still.push_back(path);
    pending = std::move(still);
    if (pending.empty()) return recompute();
    if (probe == kSettleMaxProbes) break;
    if (pending.size() >= previous) {
      ++stalls;
      if (stalls >= kSettleStallLimit && pending.size() >= kSettleStallFloor) break;
    } else {
      // Stalls have to be consecutive: a single file catching up starts the count again.
      stalls = 0;
    }
    previous = pending.size();
  }
  return index_updating_error(project, pending);
}

std::variant<ChangedSymbolsReport, ToolError> changed_symbols_settled(const IndexServer& server,
                                                                       const std::optional<std::string>& project,
                                                                       const std::string& base, bool staged) {
  auto compute = [&] { return compute_changed_symbols(server, project, base, staged); };
  auto first = compute();
  if (auto* refusal = std::get_if<ToolError>(&first)) return std::move(*refusal);
  // The report carries only the project's name, so the probes need the backend and root routed
  // here.
  auto routed = route_project(server, project);
  if (!routed.ok()) return std::move(routed).error();
  return settle_changed_symbols(std::get<ChangedSymbolsReport>(std::move(first)), compute, *routed->backend,
                                routed->root, staged,
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(kSettlePauseMs)); });
}

}  // namespace vossik::mcp_server
