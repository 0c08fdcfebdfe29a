/*
 * Compares the stored file rows with the tree on disk and turns the differences into one doctor
 * check. Rows are tested first against stat; then files on disk that have no row are gathered, put
 * to the daemon in one question, and classified by its claim or, where no claim covers the path,
 * by the built-in extractors. Both passes write into one Tallies, from which the detail text is
 * built at the end. The set of stored paths must be complete before the walk starts, because the
 * walk uses it to decide which files lack a row.
 */
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "doctor/freshness_internal.hpp"
#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/indexer/files/file_times.hpp"
#include "vossik/indexer/files/project_walk.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;
namespace files = indexer::files;

namespace {

constexpr std::string_view kLabel = "index freshness";
constexpr std::size_t kSampleCap = 5;

// Every entry in samples is added together with one increment of drifted, gone or coverable, so
// samples never outnumbers their sum. The "+N more" subtraction on unsigned values depends on
// this.
struct Tallies {
  // unchecked counts a subset of coverable: files that were counted as staleness without passing
  // the content gates.
  std::uint64_t indexed = 0, drifted = 0, gone = 0, coverable = 0, unchecked = 0, gate_reads = 0;
  // Keyed by reason. An ordered map keeps the reasons in the same order from run to run.
  std::map<std::string, std::uint64_t> proven_ineligible;
  std::map<std::string, std::uint64_t> not_classified;
  std::vector<std::string> samples;
  std::vector<std::string> unreadable;
  bool walk_complete = true;
};

// The first texts win. Rows are compared before the disk walk, so five drifted or gone rows leave
// no room for a coverable example.
void sample(Tallies& t, std::string text) {
  if (t.samples.size() < kSampleCap) t.samples.push_back(std::move(text));
}

// For {"auto_generated": 2, "too_large": 1} this gives " (auto_generated x2, too_large x1)". An
// empty map gives no text, so the sentence around it shows no empty brackets.
std::string render_map(const std::map<std::string, std::uint64_t>& map) {
  if (map.empty()) return "";
  std::string out = " (";
  bool first = true;
  for (const auto& [reason, count] : map) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{} x{}", reason, count);
  }
  return out + ")";
}

std::uint64_t sum(const std::map<std::string, std::uint64_t>& map) {
  std::uint64_t total = 0;
  for (const auto& [reason, count] : map) total += count;
  return total;
}

enum class Mode { code, text };

void count_coverable(Tallies& t, const std::string& relative) {
  ++t.coverable;
  sample(t, relative + " (no row)");
}

// Step 8: a coverable candidate examined on disk.
void examine_coverable(Tallies& t, const fs::path& full, const std::string& relative, Mode mode, std::uint64_t limit) {
  // The gates run from cheap to costly: stat, size, then a read. An oversized file is settled by
  // its size and spends none of the read budget.
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    // The file went away after the walk listed it, which says nothing about the index, so it
    // counts neither as stale nor as ineligible.
    if (errno == ENOENT) {
      ++t.not_classified["vanished_during_check"];
      return;
    }
    // The stat failed for another reason, so nothing is proven. The file counts as coverable, and
    // unchecked records that this makes the figure an upper bound.
    ++t.unchecked;
    count_coverable(t, relative);
    return;
  }
  // A file of exactly the limit still passes; one byte more is ineligible.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ++t.proven_ineligible["too_large"];
    return;
  }
  // If 300 candidates get this far, the first 256 are read and the other 44 are added to both
  // unchecked and coverable.
  if (t.gate_reads >= kContentGateBudget) {
    ++t.unchecked;
    count_coverable(t, relative);
    return;
  }
  // Counted before the outcome is known, so refused and vanished files use up budget too.
  ++t.gate_reads;
  files::ReadCheck check = files::describe_read_failure(full, mode == Mode::code);
  switch (check.kind) {
    case files::ReadCheck::Kind::Readable: count_coverable(t, relative); break;
    case files::ReadCheck::Kind::ContentRefused: ++t.proven_ineligible["content_refused"]; break;
    case files::ReadCheck::Kind::Vanished: ++t.not_classified["vanished_during_check"]; break;
    case files::ReadCheck::Kind::Unreadable: ++t.proven_ineligible["content_unreadable"]; break;
  }
}

}  // namespace

DoctorCheck index_freshness_line(const fs::path& root, const fs::path& db) {
  std::vector<files::StoredFileTimes> rows;
  {
    // The connection lives only inside this block, so it is gone before the tree is walked and the
    // daemon is asked. The rows are moved out to survive it.
    auto connection = open_index(db);
    if (!connection.ok()) return DoctorCheck{kLabel, "not measured: " + connection.error().detail(), CheckStatus::Warn};
    auto stored = files::read_stored_file_times(connection.value());
    if (!stored.ok()) return DoctorCheck{kLabel, "not measured: " + stored.error().detail(), CheckStatus::Warn};
    rows = std::move(stored).value();
  }
  if (rows.empty()) return DoctorCheck{kLabel, "no indexed files to compare", CheckStatus::Ok};

  Tallies t;
  t.indexed = rows.size();
  std::unordered_set<std::string> stored;
  for (const auto& row : rows) {
    // Inserted before the stat, so a drifted or gone row still blocks its path from the walk and
    // cannot be counted again as coverable.
    stored.insert(row.path);
    const fs::path full = root / row.path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      ++t.gone;
      sample(t, row.path + " (gone)");
      continue;
    }
    // A time before 1970 never matches what the index could have stored.
    const bool time_matches = st.st_mtim.tv_sec >= 0 && files::mtime_ns_from_stat(st) == row.mtime_ns;
    // Both must match: an edit that keeps the length shows only in the time, and a rewrite that
    // restores the time shows only in the size.
    const bool size_matches = static_cast<std::int64_t>(st.st_size) == row.size;
    if (time_matches && size_matches) continue;
    ++t.drifted;
    sample(t, row.path);
    if (files::describe_read_failure(full, true).kind == files::ReadCheck::Kind::Unreadable && t.unreadable.size() < 5)
      t.unreadable.push_back(row.path);
  }

  const auto builtins = plugins::builtin_extractors();
  std::vector<std::pair<fs::path, std::string>> candidates;
  std::uint64_t limit = files::effective_file_size_limit();
  if (auto walk = files::ProjectWalk::over(root); walk.ok()) {
    std::uint64_t counted = 0;
    while (auto next = walk.value().next()) {
      // Files that already have a row count towards the cap as well. A tree of exactly 20000 files
      // is complete; the 20001st ends the walk and clears the flag.
      if (++counted > kFreshnessWalkCap) {
        t.walk_complete = false;
        break;
      }
      std::error_code ec;
      fs::path relative = next->lexically_relative(root);
      // An empty result or a leading ".." means the path does not lie under root, so it cannot
      // correspond to a stored relative path.
      if (relative.empty() || *relative.begin() == "..") continue;
      std::string text = platform::lossy_utf8(relative.generic_string());
      for (char& c : text)
        if (c == '\\') c = '/';
      if (stored.count(text)) continue;
      // Both spellings are kept: the original path for file system calls, and the converted text,
      // which may have lost bytes, for lookups and output.
      candidates.emplace_back(*next, std::move(text));
    }
  }

  std::vector<std::string> paths;
  paths.reserve(candidates.size());
  for (const auto& c : candidates) paths.push_back(c.second);
  DaemonProbeOutcome probe = ask_daemon_path_claims(root, paths);
  const auto* claims = std::get_if<ProbeClaims>(&probe);
  // The package test runs only when the daemon gave no claims. With packages installed, a refusal
  // by the built-in set proves nothing, since a package may cover the file.
  const bool partial = !claims && indexer::generations::project_wants_plugins(root);
  const bool builtin_authoritative = !partial;

  for (const auto& [full, relative] : candidates) {
    if (claims && !claims->claims.empty()) {
      if (auto it = claims->claims.find(relative); it != claims->claims.end()) {
        const DaemonClaim& claim = it->second;
        if (claim.kind == "ineligible") {
          // Only these two reasons count as proof. A missing or unknown reason goes to
          // not_classified, so a daemon with other wording cannot inflate the proven figure.
          if (claim.reason && (*claim.reason == "ineligible_extension" || *claim.reason == "auto_generated"))
            ++t.proven_ineligible[*claim.reason];
          else
            ++t.not_classified["claim_reason_unrecognised"];
        } else if (claim.kind == "code") {
          examine_coverable(t, full, relative, Mode::code, limit);
        } else if (claim.kind == "text") {
          examine_coverable(t, full, relative, Mode::text, limit);
        } else {
          ++t.not_classified["claim_kind_unrecognised"];
        }
        // A claim settles the path. Paths the daemon did not mention fall through to the built-in
        // rules below.
        continue;
      }
    }
    files::FileEligibility eligibility = files::eligibility_reason(full, builtins);
    switch (eligibility.kind) {
      case files::FileEligibility::Kind::Builtin:
      case files::FileEligibility::Kind::Plugin: examine_coverable(t, full, relative, Mode::code, limit); break;
      case files::FileEligibility::Kind::TextOnly: examine_coverable(t, full, relative, Mode::text, limit); break;
      case files::FileEligibility::Kind::Ineligible:
        if (builtin_authoritative)
          ++t.proven_ineligible[eligibility.reason.compare(0, 14, "auto-generated") == 0 ? "auto_generated"
                                                                                          : "ineligible_extension"];
        else
          ++t.not_classified["packages_installed_not_consulted"];
        break;
    }
  }

  // Only these three are staleness. Ineligible and unclassified files are reported but never turn
  // the line to Warn.
  const std::uint64_t total = t.drifted + t.gone + t.coverable;
  std::string detail = fmt::format("{} indexed file(s); {} drifted, {} gone from disk, {} coverable with no row",
                                   t.indexed, t.drifted, t.gone, t.coverable);
  if (!t.walk_complete)
    detail += fmt::format(" (disk side stopped at {} files, so the last figure is a FLOOR)", kFreshnessWalkCap);
  if (!t.samples.empty()) {
    detail += ": ";
    for (std::size_t i = 0; i < t.samples.size(); ++i) detail += (i ? ", " : "") + t.samples[i];
  }
  // With 4 drifted, 2 gone and 3 coverable files, the total is 9, five are shown and the text ends
  // in "(+4 more)".
  if (total > t.samples.size()) detail += fmt::format(" (+{} more)", total - t.samples.size());
  detail += fmt::format(
      "; {} provably never indexable{} \u2014 a MEASUREMENT, not staleness: nothing to fix and nothing to wait for",
      sum(t.proven_ineligible), render_map(t.proven_ineligible));
  if (const std::uint64_t n = sum(t.not_classified); n != 0)
    detail += fmt::format(
        "; {} NOT CLASSIFIED{} \u2014 neither staleness nor proven ineligible; `vossik-mcp index_coverage <path>` "
        "proves one path",
        n, render_map(t.not_classified));
  if (claims) {
    detail +=
        "; classified by the project's own extractor set (eligibility_source=project), the same answer "
        "`index_coverage` gives";
  } else if (!partial) {
    // Without claims the variant must hold ProbeFallback, so std::get cannot throw here or in the
    // branch below.
    detail += fmt::format(
        "; classified by this process's compiled-in extractor set (eligibility_source=builtin_complete) \u2014 {}, "
        "and this project installs no packages, so that set is the whole set",
        std::get<ProbeFallback>(probe).reason);
  } else {
    detail += fmt::format(
        "; classified by this process's compiled-in extractor set (eligibility_source=builtin_partial) \u2014 {}, "
        "and this project has packages installed, so a builtin refusal proves nothing here and lands in NOT "
        "CLASSIFIED rather than being guessed",
        std::get<ProbeFallback>(probe).reason);
  }
  if (claims && claims->lifecycle_state && *claims->lifecycle_state != "ready")
    detail += fmt::format(
        "; the answering index is `{}`, not `ready`, so the coverable figure is a CEILING inflated by rows it is "
        "still rewriting",
        *claims->lifecycle_state);
  if (t.unchecked != 0)
    detail += fmt::format(
        "; the content gates read at most {} file(s), so {} of the coverable figure is a CEILING \u2014 those were "
        "counted as staleness without that proof",
        kContentGateBudget, t.unchecked);
  if (!t.unreadable.empty()) {
    std::string list;
    for (std::size_t i = 0; i < t.unreadable.size(); ++i) list += (i ? ", " : "") + t.unreadable[i];
    detail += "; UNREADABLE and therefore never healing by itself: " + list +
              " \u2014 waiting will not help, fix the permissions or remove whatever sits at the path";
  }
  return DoctorCheck{kLabel, std::move(detail), total == 0 ? CheckStatus::Ok : CheckStatus::Warn};
}

}  // namespace vossik::cli::doctor
