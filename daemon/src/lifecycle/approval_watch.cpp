/*
 * Renders the inputs of plug-in activation into a text and reports when that text differs from the
 * last one taken. Small helpers each append lines for one kind of input and return false when its
 * state cannot be determined, which abandons the whole snapshot. Absence, by contrast, is a state
 * with its own line, so a file appearing or vanishing counts as a change. watch_approval_inputs
 * takes the baseline, and approval_inputs_changed must then be called with that same watch,
 * because it updates the kept text.
 */
#include "lifecycle/approval_watch_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "vossik/indexer/files/file_times.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

// A file's metadata: its length and modification time, or that it is not
// there; none for any other failure.
struct FileMeta {
  bool found = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Uses stat, so a link is judged by its target. ENOTDIR counts as absent too: when a parent of the
// path is a plain file, nothing can exist below it.
std::optional<FileMeta> file_meta(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileMeta{};
    return std::nullopt;
  }
  return FileMeta{true, static_cast<std::uint64_t>(st.st_size), indexer::files::mtime_ns_from_stat(st)};
}

std::string file_name_text(const fs::path& path) { return platform::lossy_utf8(path.filename().native()); }

// The list sorted, repeats dropped, joined by ",".
std::string joined_set(const std::vector<std::string>& items) {
  // Makes the text independent of order and repeats: {"net", "fs", "net"} gives "fs,net", the same
  // as {"fs", "net"}.
  std::set<std::string> sorted(items.begin(), items.end());
  std::string out;
  for (const auto& s : sorted) out += (out.empty() ? "" : ",") + s;
  return out;
}

// "<kind> <name> len=<size> mtime=<ns>" or "<kind> <name> absent"; false
// when the metadata could not be read.
bool timed_line(std::vector<std::string>& lines, std::string_view kind, const fs::path& path) {
  auto meta = file_meta(path);
  if (!meta) return false;
  const std::string head = std::string(kind) + " " + file_name_text(path);
  // An empty file gives "len=0 mtime=...", which stays distinct from "absent".
  lines.push_back(meta->found ? head + " len=" + std::to_string(meta->size) + " mtime=" + std::to_string(meta->mtime_ns)
                              : head + " absent");
  return true;
}

// Like timed_line but keyed by digest and without the modification time, so touching the file or
// rewriting it at the same length leaves the line unchanged.
bool sized_line(std::vector<std::string>& lines, std::string_view kind, const std::string& digest,
                const fs::path& path) {
  auto meta = file_meta(path);
  if (!meta) return false;
  lines.push_back(std::string(kind) + " " + digest + (meta->found ? " len=" + std::to_string(meta->size) : " absent"));
  return true;
}

// The trust part: "trust dir absent", or one line per anchor file; false
// when the directory cannot be listed or an anchor's metadata read.
bool trust_lines(std::vector<std::string>& lines, const fs::path& store) {
  const fs::path dir = package::store_trust_dir(store);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      lines.emplace_back("trust dir absent");
      return true;
    }
    return false;
  }
  std::vector<fs::path> anchors;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".toml") anchors.push_back(p);
  }
  // An entry the listing could not read is skipped; the listing itself
  // ending in an error is not a readable state.
  if (ec) return false;
  // Directory iteration has no specified order; unsorted, the same anchors could yield a different
  // text and a false change.
  std::sort(anchors.begin(), anchors.end());
  for (const auto& p : anchors)
    if (!timed_line(lines, "trust", p)) return false;
  return true;
}

}  // namespace

std::optional<std::string> activation_inputs_snapshot(const StoreState& state, const fs::path& root) {
  std::vector<std::string> lines;
  if (const auto* code = std::get_if<std::string>(&state)) {
    lines.push_back("store refused " + *code);
  } else {
    const fs::path& store = std::get<fs::path>(state);
    lines.emplace_back("store ok");
    const package::ApprovalsFileLoad load = package::load_approvals_file(store, root);
    std::vector<package::Approval> approvals;
    // Only a loaded record fills `approvals`; for an absent or foreign one the grant, file and
    // trust lines below are all left out.
    switch (load.status) {
      case package::ApprovalsFileStatus::kAbsent: lines.emplace_back("record absent"); break;
      case package::ApprovalsFileStatus::kLoaded:
        lines.emplace_back("record loaded");
        approvals = load.record.approvals;
        break;
      case package::ApprovalsFileStatus::kOtherProject: lines.push_back("record foreign_root " + load.detail); break;
      case package::ApprovalsFileStatus::kUnreadable: return std::nullopt;
    }
    for (const auto& a : approvals) {
      lines.push_back("grant " + a.digest + " seq=" + std::to_string(a.approved_seq) + " caps=" +
                      joined_set(a.capabilities) + " bridges=" + joined_set(a.bridges));
      // A malformed digest gets a fixed line and skips the rest, so no store path is built from
      // it.
      if (!package::parse_package_digest(a.digest)) {
        lines.push_back("bytes " + a.digest + " unparseable");
        continue;
      }
      if (!sized_line(lines, "bytes", a.digest, package::store_package_path(store, a.digest))) return std::nullopt;
      if (!sized_line(lines, "sig", a.digest, package::store_signature_path(store, a.digest))) return std::nullopt;
    }
    // Anchors are read only when there is at least one approval; until then a change in the trust
    // directory does not alter the text.
    if (!approvals.empty() && !trust_lines(lines, store)) return std::nullopt;
  }
  // Runs for a refused store as well, so package requests are still noticed then.
  for (const auto& request : indexer::generations::list_in_tree_packages(root))
    if (!timed_line(lines, "request", request)) return std::nullopt;

  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The store is resolved once here and later polls reuse the result. If the first snapshot fails,
// `last` stays empty and the first one that succeeds counts as a change.
ApprovalWatch watch_approval_inputs(const fs::path& root) {
  ApprovalWatch w{root, resolve_store_state(root), std::nullopt};
  w.last = activation_inputs_snapshot(w.store, w.root);
  return w;
}

bool approval_inputs_changed(ApprovalWatch& watch) {
  auto now = activation_inputs_snapshot(watch.store, watch.root);
  // Keeps the old text on a failed read, so nothing is lost: after A, a failure and then B, the
  // poll that sees B returns true; had A come back, it would return false.
  if (!now) return false;
  if (watch.last && *watch.last == *now) return false;
  // Stored before the caller acts, so each difference is reported once; a caller that ignores the
  // result is not told again.
  watch.last = std::move(now);
  return true;
}

}  // namespace vossik::daemon
