/*
 * Turns a git diff into a report of changed files and the symbols each change touches. The outer
 * entry point routes the project and settles its tree observation, then the inner one runs the
 * diff, asks which paths can hold symbols, starts reading base outlines ahead, and walks the files
 * in diff order while querying the daemon. A tally object travels through that walk, carrying the
 * shared symbol budget and the counts from which the closing hint is written. Git errors and
 * failed overlap queries end the computation with a tool error, whereas a failed census only
 * lowers the precision.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "git/git_runner_internal.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/content_states_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {
namespace {


// Each kind of git failure gets its own error code or hint, so a client can tell a missing tool
// from a bad ref or a wrong directory.
ToolError git_refusal(const GitError& error, const std::filesystem::path& root) {
  // Visitor with one overload per error alternative. `std::visit` needs them all, so a new
  // alternative in `GitError` fails to compile until it is handled here.
  struct Refusal {
    const std::filesystem::path& root;
    ToolError operator()(const GitError::GitMissing&) const {
      return tool_error_with_hint(tool_error_new("git_not_found"),
                                  "changed_symbols requires the `git` CLI on PATH. Install git or use "
                                  "search_symbols/file_outline for non-diff navigation.");
    }
    ToolError operator()(const GitError::NotAWorkTree& e) const {
      // A filled `refusal` means git was held back from this directory, which calls for a
      // different explanation than a root that is simply no work tree.
      if (!e.refusal.empty())
        return tool_error_with_hint(tool_error_with_query(tool_error_new("not_a_git_repo"), root.string()),
                                    e.refusal + "; no git command was run and no git state read there.");
      return tool_error_with_hint(
          tool_error_with_query(tool_error_new("not_a_git_repo"), root.string()),
          "The project root is not a git work tree; changed_symbols only works in git projects. `git init` the "
          "project or pass `project` to target a linked repo that is one.");
    }
    ToolError operator()(const GitError::InvalidBase& e) const {
      return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_base_ref"), e.base),
                                  e.reason + " \u2014 use a branch (main), a tag, or a relative ref (HEAD~3).");
    }
    // Shares the code `invalid_base_ref` with a bad ref, but the query is the project root and the
    // hint names the way out, since no other base would resolve.
    ToolError operator()(const GitError::NoCommits&) const {
      return tool_error_with_hint(
          tool_error_with_query(tool_error_new("invalid_base_ref"), root.string()),
          "this repository has no commits yet, so no base ref can resolve. Make an initial commit (`git add -A && "
          "git commit`), or pass staged=true to inspect what is in the index.");
    }
    ToolError operator()(const GitError::Failed& e) const {
      return tool_error_with_hint(tool_error_new("git_failed"), e.message);
    }
  };
  return std::visit(Refusal{root}, error.value);
}

std::string change_word(DiffChange::Kind kind) {
  switch (kind) {
    case DiffChange::Kind::Added: return "added";
    case DiffChange::Kind::Modified: return "modified";
    case DiffChange::Kind::Deleted: return "deleted";
    case DiffChange::Kind::Renamed: return "renamed";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return "modified";
}

// Text and never-indexed files carry no symbols.
bool symbols_possible(const PathVerdict* verdict) {
  // A missing verdict counts as possible, so only a proven Text or Ineligible class stops the
  // symbol work.
  return verdict == nullptr || (verdict->kind != PathClass::Text && verdict->kind != PathClass::Ineligible);
}

// Matches the directory itself and what lies under it. The slash matters: ".vossik/db" matches,
// ".vossik2/db" does not. `rfind` with position 0 tests the prefix only.
bool is_state_path(const std::string& path) { return path == ".vossik" || path.rfind(".vossik/", 0) == 0; }

// The tallies of one computation that the hint is made from.
struct Tallies {
  // Shared by all files of one report and lowered by the classifiers through a reference, so early
  // files in the diff can use up what later ones would need.
  std::uint64_t budget = kChangedSymbolBudget;
  std::uint64_t stale = 0;
  std::uint64_t never_indexed = 0;
  // A set, so the hint names each reason once and in a fixed order however many files share it.
  std::set<std::string> never_indexed_reasons;
  std::uint64_t untracked = 0;
  std::uint64_t omitted_files = 0;
  std::uint64_t omitted_symbols = 0;

  // One file can raise both counts. Call it before the state is moved into the row by
  // `apply_state`.
  void take(const FileContentState& state) {
    if (state.index_stale) ++stale;
    if (state.not_indexed_reason) {
      ++never_indexed;
      never_indexed_reasons.insert(*state.not_indexed_reason);
    }
  }
};

// Takes the state by value so that its strings can be moved into the row.
void apply_state(ChangedFile& row, FileContentState state) {
  row.index_stale = state.index_stale;
  row.not_indexed = state.not_indexed_reason.has_value();
  row.not_indexed_reason = std::move(state.not_indexed_reason);
  row.activation_claim = std::move(state.activation_claim);
}

// Builds at most one main message and any number of warnings. The main one is picked by priority:
// truncation, then stale files, then files that cannot be indexed, then an empty diff. Warnings
// are appended whichever main message won. Returns nothing when there is nothing to say.
std::optional<std::string> compose_hint(const ChangedSymbolsReport& report, const Tallies& tallies) {
  std::optional<std::string> main;
  if (report.truncated) {
    main = fmt::format(
        "Response bounded to {} file(s) / {} symbol(s); {} file(s) and {} symbol(s) omitted. Narrow with a closer "
        "base (e.g. base=\"HEAD~1\") or inspect specific files.",
        report.files.size(), report.total_symbols, tallies.omitted_files, tallies.omitted_symbols);
  } else if (tallies.stale > 0) {
    main = fmt::format(
        "{} changed file(s) are newer than the index \u2014 symbol lines/ids may be shifted. The watcher usually "
        "catches up within a second; retry for exact spans.",
        tallies.stale);
  } else if (tallies.never_indexed > 0) {
    std::string reasons;
    // The separator depends on whether text is already there, so two reasons a and b become "a, b"
    // with no trailing comma.
    for (const auto& reason : tallies.never_indexed_reasons) reasons += (reasons.empty() ? "" : ", ") + reason;
    main = fmt::format(
        "{} changed file(s) can never be indexed ({}) and are reported with `not_indexed: true`, each carrying the "
        "rule that PROVED it in `not_indexed_reason`. They carry no symbols and will not appear on a retry; "
        "`index_coverage(path)` explains any one of them in full.",
        tallies.never_indexed, reasons);
  } else if (report.files.empty() && report.untracked_files.empty()) {
    main = fmt::format(
        "No changes against `{}`. Pass base=\"main\" (or another ref) to see the whole branch, or staged=true for "
        "the index.",
        report.base);
  }

  std::vector<std::string> warnings;
  if (tallies.untracked > 0) {
    warnings.push_back(fmt::format(
        "{} file(s) git reports as deleted still exist on disk \u2014 they were UNTRACKED (`git rm --cached`), not "
        "removed. They carry `change: \"untracked\"` and no symbol rows; nothing was deleted, so no API-break "
        "finding applies.",
        tallies.untracked));
  }
  // Groups files by claim, so the text reads like "2 pending_activation, 1
  // unclaimed_by_activation" in sorted order.
  std::map<std::string, std::uint64_t> claims;
  for (const auto& file : report.files)
    if (file.activation_claim) ++claims[*file.activation_claim];
  if (!claims.empty()) {
    std::string listed;
    for (const auto& [claim, count] : claims) listed += (listed.empty() ? "" : ", ") + fmt::format("{} {}", count, claim);
    warnings.push_back(fmt::format(
        "PLUGIN ACTIVATION: {} changed file(s) whose rows belong to a generation that is NOT the one every tool "
        "reads, named per file in `activation_claim`. This is NOT watcher lag and NOT a permanent exclusion \u2014 "
        "retrying this call does not move it. `pending_activation` clears when the in-flight generation promotes "
        "(`project_overview.plugin_activation` reports it); `unclaimed_by_activation` needs the installed package "
        "set to change. `index_coverage(path)` explains any one of them in full.",
        listed));
  }
  if (report.eligibility_warning) warnings.push_back(*report.eligibility_warning);
  if (report.classification_degraded) {
    warnings.push_back(
        "Symbol classification DEGRADED to the span heuristic for at least one file: the per-file symbol census RPC "
        "failed (typically a daemon older than this client). `added`/`modified` are span-derived and NO `deleted` "
        "rows were emitted \u2014 restart the daemon for exact classification.");
  }
  std::string joined;
  for (const auto& warning : warnings) joined += (joined.empty() ? "" : " ") + warning;
  if (main && !joined.empty()) return *main + " " + joined;
  if (main) return main;
  if (!joined.empty()) return joined;
  return std::nullopt;
}

std::string partial_eligibility_warning(const PathEligibility& eligibility) {
  std::uint64_t degraded = 0;
  // The comparison adds 1 for each verdict other than Code, so 3 such paths among 10 give "3 of
  // 10".
  for (const auto& [path, verdict] : eligibility.classes) degraded += verdict.kind != PathClass::Code;
  return fmt::format(
      "Path ELIGIBILITY is partly UNAVAILABLE: this project has plugin packages installed, but the daemon could not "
      "report which paths they claim (typically a daemon older than this client). This is a PER-CALL fact and it "
      "did not affect every file equally: {} of {} paths in this batch were degraded, and the rest carry a builtin "
      "`code` verdict no package set can change. For the degraded ones, `not_indexed` is absent because nothing was "
      "PROVED, not because the file is coverable \u2014 restart the daemon for a complete answer.",
      degraded, eligibility.classes.size());
}

}  // namespace

// An empty project name is treated like an absent one.
std::string changed_symbols_project_name(const std::optional<std::string>& project) {
  return project && !project->empty() ? *project : "primary";
}

// " main " becomes "main", and a blank string falls back to "HEAD". The trimmed view points into
// the argument, so it is copied into a string for the return.
std::string changed_symbols_base(const std::optional<std::string>& base) {
  if (base) {
    std::string_view trimmed = platform::trim_unicode_whitespace(*base);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "HEAD";
}

// Resolves the project and then delegates to `compute_changed_symbols_in`. The order counts:
// routing must succeed before its root is observed, and the observation is ended before the diff
// is read.
std::variant<ChangedSymbolsReport, ToolError> compute_changed_symbols(const IndexServer& server,
                                                                       const std::optional<std::string>& project,
                                                                       const std::string& base, bool staged) {
  ChangedSymbolsProject target;
  target.name = changed_symbols_project_name(project);
  target.workspace_id = workspace_id_for_project(server, target.name);
  auto routed = route_project(server, project);
  if (!routed.ok()) return std::move(routed).error();
  // Where git was stopped at its time limit the diff is not run again: the
  // project's tree observation (which the daemon keeps for its life) is
  // asked first, as every reply asks it. A base refused as it is runs no git.
  if (!check_git_ref(base) && !remembered_git_stop(routed->root))
    (void)observe_tree_state(server, routed->name, routed->root);
  // The reply's provenance must not report a tree older than the diff read
  // below.
  end_tree_observation(server, routed->name);
  // Backend and root are moved out only now, because the observation steps above still read
  // `routed`.
  target.backend = std::move(routed->backend);
  target.root = std::move(routed->root);
  return compute_changed_symbols_in(target, base, staged);
}

// Expects a project with a non-null backend, which is dereferenced without a check, and a base
// that is already normalized.
std::variant<ChangedSymbolsReport, ToolError> compute_changed_symbols_in(const ChangedSymbolsProject& project,
                                                                          const std::string& base, bool staged) {
  ChangedSymbolsReport report;
  report.project = project.name;
  report.base = base;
  report.staged = staged;
  daemon::IndexBackend& backend = *project.backend;
  const std::filesystem::path& root = project.root;

  auto diffed = git_diff(root, base, staged);
  if (!diffed.ok()) return git_refusal(diffed.error(), root);
  const GitDiff& diff = *diffed;
  report.total_files = diff.files.size();

  const indexer::files::SkipContext skip = indexer::files::index_skip_context(root);
  // A rename contributes both names, because its base outline is read from the old path and needs
  // that path's verdict as well.
  std::vector<std::string> paths;
  for (const auto& file : diff.files) {
    paths.push_back(file.path);
    if (file.change.kind == DiffChange::Kind::Renamed) paths.push_back(file.change.from);
  }
  const PathEligibility eligibility = path_eligibility(backend, root, paths);
  report.eligibility_source = std::string(eligibility_source_name(eligibility.source));
  if (eligibility.source == EligibilitySource::BuiltinPartial)
    report.eligibility_warning = partial_eligibility_warning(eligibility);

  // Which files git reports deleted are still on disk (untracked, not
  // deleted), and the base outline each row may need: read and parsed ahead
  // while the daemon calls below run. A modified file's outline is used
  // only when its census comes back; one read in vain costs less than
  // waiting for every parse in turn.
  const std::size_t rows = std::min<std::size_t>(diff.files.size(), kMaxChangedFileRows);
  // Sized to the row cap, not to the diff. The loop further down appends exactly one row per
  // position until the cap is hit, so it never indexes past `rows`.
  std::vector<bool> still_on_disk(rows, false);
  std::vector<std::optional<BaseOutlinePrefetch::Request>> outline_requests(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const DiffFile& file = diff.files[i];
    if (file.change.kind == DiffChange::Kind::Deleted) {
      // The `error_code` overload of `exists` does not throw; a failed check counts as not on
      // disk, and so does a path that `safe_resolve` rejects.
      std::error_code ec;
      auto full = safe_resolve(root, file.path);
      still_on_disk[i] = full && std::filesystem::exists(*full, ec);
    }
    // No outline is requested where none will be taken: staged mode does not use one, an added
    // file has no base content, and a file still on disk gets no symbol rows.
    if (staged || file.change.kind == DiffChange::Kind::Added || still_on_disk[i]) continue;
    if (file.change.kind == DiffChange::Kind::Deleted) {
      outline_requests[i] = BaseOutlinePrefetch::Request{file.path, symbols_possible(eligibility.verdict(file.path))};
    } else if (symbols_possible(eligibility.verdict(file.path))) {
      // The content to parse lives in the base revision, where a renamed file still has its old
      // name.
      const std::string& base_path = file.change.kind == DiffChange::Kind::Renamed ? file.change.from : file.path;
      outline_requests[i] = BaseOutlinePrefetch::Request{base_path, symbols_possible(eligibility.verdict(base_path))};
    }
  }
  // Must come before the file loop, which collects results by position with `take`; starting here
  // lets parsing overlap with the daemon calls.
  BaseOutlinePrefetch outlines(root, diff.base_oid, std::move(outline_requests));

  Tallies tallies;
  for (std::size_t position = 0; position < diff.files.size(); ++position) {
    const DiffFile& file = diff.files[position];
    // Files past the cap are only counted; no row is made and the daemon is not asked.
    if (report.files.size() >= kMaxChangedFileRows) {
      ++tallies.omitted_files;
      report.truncated = true;
      continue;
    }
    ChangedFile row;
    row.path = file.path;
    row.change = change_word(file.change.kind);
    if (file.change.kind == DiffChange::Kind::Renamed) row.renamed_from = file.change.from;
    // Replaces the word "deleted", and the branches below test this word rather than the diff
    // kind, so such a file takes the untracked path.
    if (still_on_disk[position]) row.change = "untracked";
    const PathVerdict* verdict = eligibility.verdict(file.path);

    // With the symbol budget spent, the file is still listed but the daemon is not queried.
    // `symbols_has_more` tells the reader that symbols may exist; their number is unknown, so
    // `omitted_symbols` is not raised.
    if (tallies.budget == 0) {
      report.truncated = true;
      row.symbols_has_more = symbols_possible(verdict);
      report.files.push_back(std::move(row));
      continue;
    }

    if (row.change == "untracked") {
      // Called with no line ranges because only the file's index state is wanted, not its symbols.
      auto probe = backend.symbols_overlapping(file.path, {});
      if (!probe.ok()) return map_daemon_call_error(probe.error());
      FileContentState state = file_content_state(*probe, skip, eligibility, root, file.path);
      tallies.take(state);
      ++tallies.untracked;
      apply_state(row, std::move(state));
      report.files.push_back(std::move(row));
      continue;
    }

    std::optional<std::vector<BaseSymbol>> base_outline;
    std::optional<std::vector<daemon::SymbolName>> census;
    if (row.change == "added") {
      // A present but empty outline makes the classifier mark every symbol as added. This test
      // precedes the staged one, so it holds in staged mode too.
      base_outline.emplace();
    } else if (staged) {
      // The index mirrors the work tree, not the staging area.
    } else if (row.change == "deleted") {
      base_outline = outlines.take(position);
    } else if (symbols_possible(verdict)) {
      // The census lists all symbols of the current file, not just those near the hunks, which is
      // what lets the classifier see that a base symbol is gone.
      auto names = backend.symbol_names(file.path);
      if (!names.ok()) {
        VOSSIK_WARN(kServerTarget, "symbol_names RPC failed; degrading to heuristic classification",
                    log::field("error", names.error().one_line()), log::field("path", file.path));
        // A failure here is not fatal: both optionals stay empty, the classifier falls back to
        // spans, and the flag puts a warning in the hint.
        report.classification_degraded = true;
      } else if (names->file_found && !names->parse_error) {
        // Only a census from a found file without parse errors is used. A broken parse could lack
        // symbols that still exist, and those would then be reported as deleted.
        census = std::move(names->names);
        // Taken together with the census, so an outline never reaches the classifier for a
        // modified file without one.
        base_outline = outlines.take(position);
      }
    }

    // Stays empty for a deleted file, whose overlap query then serves only to show whether the
    // index still holds the file.
    std::vector<daemon::LineRange> ranges;
    if (row.change != "deleted")
      for (const auto& hunk : file.hunks) ranges.push_back(daemon::LineRange{hunk.start, hunk.end});
    auto overlap = backend.symbols_overlapping(file.path, std::move(ranges));
    // Unlike a failed census, a failed overlap query abandons the whole report, including the rows
    // already built.
    if (!overlap.ok()) return map_daemon_call_error(overlap.error());

    FileClassification classified;
    if (row.change == "deleted") {
      // A deleted file that the index still knows as code means the index is behind the disk, so
      // it counts as stale.
      row.index_stale = overlap->file_found && overlap->is_code;
      if (row.index_stale) ++tallies.stale;
      classified = deleted_file_rows(base_outline, tallies.budget);
    } else {
      FileContentState state = file_content_state(*overlap, skip, eligibility, root, file.path);
      tallies.take(state);
      apply_state(row, std::move(state));
      classified = classify_file_symbols(overlap->symbols, file.hunks, base_outline, census,
                                         SymbolIdentityContext{project.name, project.workspace_id, file.path},
                                         tallies.budget);
    }
    row.symbols = std::move(classified.rows);
    row.symbols_has_more = classified.omitted > 0;
    // Counts emitted rows only; what the budget or the per-file cap cut off goes to
    // `omitted_symbols`.
    report.total_symbols += classified.emitted;
    tallies.omitted_symbols += classified.omitted;
    if (classified.omitted > 0) report.truncated = true;
    report.files.push_back(std::move(row));
  }

  for (const auto& path : diff.untracked) {
    if (is_state_path(path)) continue;
    // Untracked files have their own list and are measured against the same cap separately, but
    // the overflow of both lists goes into one `omitted_files` count.
    if (report.untracked_files.size() >= kMaxChangedFileRows) {
      ++tallies.omitted_files;
      report.truncated = true;
      continue;
    }
    report.untracked_files.push_back(path);
  }
  // The counts are copied only for a bounded report, so an unbounded one keeps the defaults.
  if (report.truncated) {
    report.omitted_files = tallies.omitted_files;
    report.omitted_symbols = tallies.omitted_symbols;
  }
  // Comes last because the hint reads the finished file lists, the truncation flag and the final
  // tallies.
  report.hint = compose_hint(report, tallies);
  return report;
}

}  // namespace vossik::mcp_server
