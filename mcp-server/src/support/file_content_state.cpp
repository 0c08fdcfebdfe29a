/*
 * Works out what the index's copy of a changed file is worth by combining its index record, the
 * walk rules, the path verdict and the disk. An indexed file is judged by its claim first and then
 * by comparison with the disk. A file not in the index passes through the walk rules, the verdict,
 * the size limit and a trial read, and the first of these to settle the matter ends the search. A
 * state with no field set means there is nothing to report.
 */
#include <sys/stat.h>

#include <limits>

#include "support/content_states_internal.hpp"
#include "support/reply_words_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "encoding/checks/reply_checks_internal.hpp"
#include "vossik/indexer/files/eligibility.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;

std::optional<std::int64_t> disk_mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t secs = st.st_mtim.tv_sec;
  // Keeps the product and sum below within 64 bits, which reach to the year 2262; later times
  // count as unreadable.
  if (secs > (std::numeric_limits<std::int64_t>::max() - st.st_mtim.tv_nsec) / kNs) return std::nullopt;
  return secs * kNs + st.st_mtim.tv_nsec;
}

bool file_differs_from_index(const daemon::FileOverlap& indexed, const fs::path& full_path,
                             std::optional<std::int64_t> disk_mtime) {
  return file_changed_since_indexed(IndexedFileRecord{indexed.mtime_ns, indexed.content_hash}, full_path, disk_mtime);
}

FileContentState file_content_state(const daemon::FileOverlap& indexed, const indexer::files::SkipContext& skip,
                                    const PathEligibility& eligibility, const fs::path& root,
                                    const std::string& path) {
  FileContentState state;
  // A path from git output that leads out of the root is taken as absent.
  const std::optional<fs::path> full = safe_resolve(root, path);

  if (indexed.file_found) {
    std::optional<std::string> note;
    // A file no activation claims is settled here, without a look at the disk. A pending claim is
    // only a note, and the checks go on. A record without a claim is handled like an actively
    // claimed one.
    if (indexed.claim && !indexed.claim->claimed_by_active) {
      if (!indexed.claim->claimed_by_pending) {
        state.activation_claim = "unclaimed_by_activation";
        return state;
      }
      note = "pending_activation";
    }
    // Indexed files that are not code are never reported stale.
    if (!indexed.is_code) {
      state.activation_claim = note;
      return state;
    }
    const std::optional<std::int64_t> mtime = full ? disk_mtime_ns(*full) : std::nullopt;
    // A path that did not resolve beneath the root counts as changed; the test order keeps `*full`
    // from being read then.
    const bool changed = !full || file_differs_from_index(indexed, *full, mtime);
    if (changed && full) {
      // A refusal replaces staleness, because waiting for the index would not help; the pending
      // note is left out as well.
      if (auto reason = content_refusal_reason(*full)) {
        state.not_indexed_reason = std::move(reason);
        return state;
      }
    }
    state.index_stale = changed;
    state.activation_claim = note;
    return state;
  }

  const std::string_view walk = indexer::files::path_walk_state(skip, path);
  // `unprovable` settles nothing, so it goes on to the verdict like `walked`; any other word is
  // itself the reason.
  if (walk != "walked" && walk != "unprovable") {
    state.not_indexed_reason = std::string(walk);
    return state;
  }
  const PathVerdict* verdict = eligibility.verdict(path);
  if (verdict == nullptr) return state;
  if (verdict->kind == PathClass::Ineligible) {
    state.not_indexed_reason = verdict->reason;
    return state;
  }
  if (verdict->kind != PathClass::Code && verdict->kind != PathClass::Text) return state;
  if (!full) return state;
  std::error_code ec;
  const auto size = fs::file_size(*full, ec);
  // A file of exactly `MAX_FILE_BYTES` passes. If the size cannot be read, the trial read below
  // decides.
  if (!ec && size > MAX_FILE_BYTES) {
    state.not_indexed_reason = "too_large";
    return state;
  }
  const bool parsed = verdict->kind == PathClass::Code;
  using Kind = indexer::files::ReadCheck::Kind;
  switch (indexer::files::describe_read_failure(*full, parsed).kind) {
    case Kind::ContentRefused: state.not_indexed_reason = "content_refused"; break;
    case Kind::Unreadable: state.not_indexed_reason = "content_unreadable"; break;
    case Kind::Vanished: break;
    // Readable code missing from the index is stale; readable text is not.
    case Kind::Readable: state.index_stale = parsed; break;
  }
  return state;
}

}  // namespace vossik::mcp_server
