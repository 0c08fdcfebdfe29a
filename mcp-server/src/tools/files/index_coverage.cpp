/*
 * Explains whether one path is indexed and, if it is not, which rule or state accounts for it. The
 * handler routes and normalizes the path, then fills one CoverageVerdict while it goes through the
 * walk rules, the entry on disk, package eligibility, size, content and the daemon's row, and it
 * replies at the first check that settles the matter. The order carries meaning: a file over the
 * size limit is `never` even if an old row exists, while an ineligible file gives way to a row the
 * active generation claims. A missing row by itself yields `pending`.
 */
#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "encoding/checks/reply_checks_internal.hpp"
#include "encoding/tool_replies/file_listing_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/path_eligibility_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "support/walk_classifier_internal.hpp"
#include "tools/files/file_listing_texts_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/indexer/files/file_times.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct IndexCoverageArgs {
  // Kept as the caller typed it: refusals quote this text, while the lookups use the routed and
  // normalized form.
  std::string path;
  std::optional<std::string> project;
};

namespace {

namespace fs = std::filesystem;

ToolError path_refusal(std::string_view code, std::string_view path, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new(std::string(code)), path), hint);
}

// Backslashes become "/", empty and "." segments go; ".." refuses.
std::variant<std::string, ToolError> normalize_coverage_path(std::string_view routed, std::string_view argument) {
  // A path that is still absolute after routing has to stop here. The loop below drops empty
  // segments, so it would turn `/etc/x` into `etc/x` and ask about a file inside the project.
  if (routed.starts_with('/')) return path_refusal("path_not_resolvable", argument, texts::kPathDotDotHint);
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last segment is handled by the same code as
  // the others. `src\.\a//b.cpp` comes out as `src/a/b.cpp`.
  for (std::size_t i = 0; i <= routed.size(); ++i) {
    if (i < routed.size() && routed[i] != '/' && routed[i] != '\\') continue;
    std::string_view part = routed.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    // Parent segments are refused, not resolved, even where the result would stay inside the root,
    // as in `a/../b`.
    if (part == "..") return path_refusal("path_not_resolvable", argument, texts::kPathDotDotHint);
    if (!out.empty()) out += '/';
    out += part;
  }
  // Input such as an empty string, `.` or `./` leaves no segment and therefore names the root
  // itself.
  if (out.empty()) return path_refusal("path_not_resolvable", argument, texts::kPathIsRootHint);
  return out;
}

// Sets what all verdicts share. The outcome, the proof and the coverage reasons are left for the
// later steps to fill in.
CoverageVerdict base_verdict(const std::string& path, const std::string& project) {
  CoverageVerdict v;
  v.path = path;
  v.project = project;
  v.coverage_semantics = std::string(texts::kCoverageSemantics);
  v.extraction_semantics = std::string(texts::kExtractionSemantics);
  return v;
}

// The four fields are set together so that a reason never stands beside the stage or hint of
// another outcome. The proof is not touched; a caller that has one sets it separately.
void set_outcome(CoverageVerdict& v, std::string_view verdict, std::string_view reason, std::string_view stage,
                 std::string_view hint) {
  v.verdict = verdict;
  v.reason = reason;
  v.stage = stage;
  v.hint = hint;
}

// A proof in words alone, for outcomes that no path prefix explains.
CoverageProof detail_proof(std::string detail) { return CoverageProof{std::nullopt, std::move(detail)}; }

// The reason code a stored refusal starts with ("package refused: <code> (…)"
// as the index run writes it, or the bare code); the caller keeps it only
// when it is a code of the refusal vocabulary.
std::optional<std::string> refused_fact_code(std::string_view detail) {
  // The prefix is optional and the code ends at the first space, so `package refused: some_code
  // (text)` and a bare `some_code` both give `some_code`. Without a space the whole rest is the
  // code; an empty rest gives none.
  constexpr std::string_view kPrefix = "package refused: ";
  if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
  const std::string_view code = detail.substr(0, detail.find(' '));
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

// Builds the complete answer for a path the walk leaves out. The proof carries the path prefix
// that triggered the rule where the state supplies one.
CoverageVerdict walk_verdict(CoverageVerdict v, const WalkState& state) {
  set_outcome(v, "never", walk_state_name(state), "walk", texts::kWalkHint);
  CoverageProof proof;
  using K = WalkState::Kind;
  switch (state.kind) {
    case K::NonUtf8Name: proof = {state.prefix, std::string(texts::kWalkNonUtf8Detail)}; break;
    case K::SkipDir:
      proof = {state.prefix, fmt::format(fmt::runtime(state.conditional ? texts::kWalkSkipDirEcosystemDetail
                                                                        : texts::kWalkSkipDirDetail),
                                         state.name)};
      break;
    case K::Hidden:
      proof = {state.prefix, std::string(state.is_dir ? texts::kWalkHiddenDirDetail : texts::kWalkHiddenFileDetail)};
      break;
    case K::Symlink: proof = {state.prefix, std::string(texts::kWalkSymlinkDetail)}; break;
    case K::NestedCheckout:
      proof = {state.prefix, fmt::format(fmt::runtime(texts::kWalkNestedCheckoutDetail), state.prefix)};
      break;
    // The two ignore rules are proven by words only, without a prefix.
    case K::ExtraIgnores: proof = detail_proof(std::string(texts::kWalkExtraIgnoresDetail)); break;
    case K::IgnoreFile: proof = detail_proof(std::string(texts::kWalkIgnoreFileDetail)); break;
    default: break;
  }
  v.proof = std::move(proof);
  // Nothing past the walk was consulted.
  v.coverage_reasons = build_coverage_reasons(std::nullopt, std::nullopt, false, false, std::nullopt);
  return v;
}

// The modification time as the index stores it; none before 1970 or when it
// does not fit.
std::optional<std::int64_t> mtime_ns_of(const struct stat& st) {
  // An unusable time becomes "none", which measure_freshness then treats as not matching the row.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // The bound is divided instead of the seconds being multiplied, so the check itself cannot
  // overflow. It admits about 9.2 billion seconds, which reaches into the year 2262.
  if (st.st_mtim.tv_sec > (std::numeric_limits<std::int64_t>::max() - st.st_mtim.tv_nsec) / 1'000'000'000)
    return std::nullopt;
  return indexer::files::mtime_ns_from_stat(st);
}

// `evidence` names the measurement that decided `stale`: a comparison of content, or the
// modification time alone.
struct Freshness {
  bool stale = false;
  std::string evidence;
  // Set when the modification time equals the stored one and the content still differs, a change
  // that a check of the time alone would miss.
  bool stat_matches_bytes_differ = false;
};

// Content decides where it can be compared; the modification time is the fallback when the row has
// no hash or the comparison gives no result.
Freshness measure_freshness(const daemon::FileOverlap& row, const fs::path& file, std::uint64_t size_limit) {
  Freshness f;
  struct stat st {};
  const std::optional<std::int64_t> mtime = ::stat(file.c_str(), &st) == 0 ? mtime_ns_of(st) : std::nullopt;
  if (row.content_hash && ::stat(file.c_str(), &st) == 0) {
    std::optional<bool> changed;
    // A file over the limit counts as changed without being read. The handler has already turned
    // away files of that size, so this applies when the file grew in the meantime.
    if (static_cast<std::uint64_t>(st.st_size) > size_limit) changed = true;
    else changed = file_hash_differs(*row.content_hash, file);
    // This tests whether there is a result, not whether the file changed. An unchanged file also
    // returns here, with `stale` false and the content as evidence.
    if (changed) {
      f.stale = *changed;
      f.evidence = "content_hash";
      f.stat_matches_bytes_differ = mtime && *mtime == row.mtime_ns && *changed;
      return f;
    }
  }
  f.evidence = "mtime_only";
  // With no usable modification time there is nothing to vouch for the row, so it is reported as
  // stale.
  f.stale = !mtime || *mtime != row.mtime_ns;
  return f;
}

// The first matching case wins. Missing symbols come before staleness because they limit the
// answer even for an unchanged file; that hint gets an extra sentence when the file has changed as
// well.
std::string row_present_hint(const CoverageVerdict& v, const Freshness& f, std::optional<bool> lifecycle_ready) {
  if (v.extraction_diagnostics && !v.extraction_diagnostics->empty()) {
    std::string codes;
    // Two codes `a` and `b` are joined as `a + b`.
    for (const auto& code : *v.extraction_diagnostics) codes += (codes.empty() ? "" : " + ") + code;
    return fmt::format(fmt::runtime(texts::kPartiallyIndexedHint), codes,
                       f.stale ? texts::kAlsoChangedSentence : std::string_view());
  }
  if (f.stat_matches_bytes_differ) return std::string(texts::kStatMatchesBytesDifferHint);
  if (f.stale) return std::string(texts::kStaleHint);
  // An unknown lifecycle state is treated like a ready one; only a reported "not ready" leads to
  // the last hint.
  if (!lifecycle_ready || *lifecycle_ready) return std::string(texts::kCurrentHint);
  return std::string(texts::kNotSteadyHint);
}

// Problems with the path itself and a failed row lookup come back as errors. Everything that can
// be said about an existing path, `never` included, is a normal reply.
ToolOutcome index_coverage_handler(const ToolCall& call, const IndexCoverageArgs& args) {
  const std::string& argument = args.path;
  auto routed = route_absolute_path(call.server, args.project, argument);
  if (!routed.ok()) return std::move(routed).error();
  const RoutedPath& target = routed.value();
  auto normalized = normalize_coverage_path(target.path, argument);
  if (auto* refused = std::get_if<ToolError>(&normalized)) return std::move(*refused);
  // `path` refers into `normalized`, as `target` does into `routed`, so both locals have to live
  // until the reply is built.
  const std::string& path = std::get<std::string>(normalized);
  CoverageVerdict v = base_verdict(path, target.project);

  const WalkClassifier rules = build_walk_classifier(target.root);
  const WalkState walk = classify_walk_rules(*rules, path);
  // This returns before the lstat below, so a path the walk rules exclude is answered with `never`
  // whether or not that call would find a file.
  if (walk_excludes(walk)) return reply_outcome(index_coverage_reply(walk_verdict(std::move(v), walk)));

  // Only a path that stays under the root is looked at on disk.
  const std::optional<fs::path> file = safe_resolve(target.root, path);
  struct stat st {};
  // lstat does not follow a final link, so the question is about the entry itself. The same `st`
  // later supplies the directory test and the size.
  if (!file || ::lstat(file->c_str(), &st) != 0) {
    std::string hint(texts::kPathNotFoundHint);
    // The sentence about the root is added only for a relative argument, where a wrong base
    // directory can be the cause.
    if (!argument.starts_with('/')) hint += texts::kRelativePathSentence;
    return tool_error_with_did_you_mean(path_refusal("path_not_found", argument, hint),
                                        path_resolution_note(call.server, target.project, path));
  }
  if (S_ISDIR(st.st_mode)) return path_refusal("path_is_directory", argument, texts::kPathIsDirectoryHint);

  const PathEligibility eligibility = path_eligibility(*target.backend, target.root, {path});
  v.eligibility_source = std::string(eligibility_source_name(eligibility.source));
  const bool project_source = eligibility.source == EligibilitySource::Project;
  // Rebuilds the reasons from the same eligibility result with different flags, as more becomes
  // known about the row.
  auto reasons = [&](bool authoritative, bool stale_generation) {
    return build_coverage_reasons(eligibility.refusal_codes, eligibility.requested_not_installed, authoritative,
                                  stale_generation, eligibility.lifecycle_ready);
  };
  // Set this early so that the replies on the way down carry reasons too; the steps that learn
  // more replace them.
  v.coverage_reasons = reasons(project_source, false);

  // Stays empty when eligibility has no verdict for the path. The content check is then skipped,
  // and a missing row is reported as unknown eligibility.
  std::optional<std::string> label;
  std::optional<daemon::FileOverlap> row_read;
  if (const PathVerdict* claim = eligibility.verdict(path)) {
    if (claim->kind == PathClass::Code) label = "code";
    if (claim->kind == PathClass::Text) label = "text";
    if (claim->kind == PathClass::Ineligible) {
      // The classifier is the package set this process activated. Another
      // process may have indexed under a newer one since (a `--no-daemon`
      // session does not follow `plugin add`; `vossik index` writes beneath
      // it), and a row the active generation holds answers every other read.
      if (auto answered = target.backend->symbols_overlapping(path, {});
          answered.ok() && answered->file_found && answered->claim && answered->claim->claimed_by_active) {
        // The row supplies the kind that the classifier could not, and it is kept so that the
        // daemon is not asked a second time.
        label = answered->is_code ? "code" : "text";
        row_read = std::move(answered).value();
      }
    }
    // A failed lookup, a missing row, or a row without a reported active claim leaves the
    // ineligible verdict standing.
    if (claim->kind == PathClass::Ineligible && !row_read) {
      set_outcome(v, "never", claim->reason, "classify",
                  package::has_package_refusal(v.coverage_reasons) ? texts::kIneligibleRefusedHint
                                                                   : texts::kIneligibleHint);
      v.proof = detail_proof(std::string(claim->reason == "auto_generated" ? texts::kIneligibleGeneratedDetail
                                                                           : texts::kIneligibleExtensionDetail));
      return reply_outcome(index_coverage_reply(v));
    }
  }

  const std::uint64_t size_limit = walk_file_size_limit(*rules);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit is accepted. The test comes before the content check, so a file
  // that is too large is not opened for it.
  if (size > size_limit) {
    set_outcome(v, "never", "too_large", "classify", texts::kTooLargeHint);
    v.proof = detail_proof(fmt::format(fmt::runtime(texts::kTooLargeDetail), size, size_limit));
    return reply_outcome(index_coverage_reply(v));
  }

  if (label) {
    using Kind = indexer::files::ReadCheck::Kind;
    // The check is told whether the file counts as code or as text, which is why it needs a label.
    // Its two failures stay apart: content that was refused, and content that could not be read.
    const indexer::files::ReadCheck read = indexer::files::describe_read_failure(*file, *label == "code");
    if (read.kind == Kind::ContentRefused) {
      set_outcome(v, "never", "content_refused", "content", texts::kContentRefusedHint);
      v.proof = detail_proof(fmt::format(fmt::runtime(texts::kContentRefusedDetail), read.reason));
      return reply_outcome(index_coverage_reply(v));
    }
    if (read.kind == Kind::Unreadable) {
      set_outcome(v, "never", "content_unreadable", "content", texts::kContentUnreadableHint);
      v.proof = detail_proof(fmt::format(fmt::runtime(texts::kContentUnreadableDetail), read.reason));
      return reply_outcome(index_coverage_reply(v));
    }
  }

  if (!row_read) {
    auto answered = target.backend->symbols_overlapping(path, {});
    // Here a failed call is an error, because the remaining answers all depend on the row. In the
    // ineligible case above, a failed call only meant that the classifier's verdict stood.
    if (!answered.ok()) return map_daemon_call_error(answered.error());
    row_read = std::move(answered).value();
  }
  const daemon::FileOverlap& row = *row_read;

  // No exclusion was found on the way here, so the missing row is reported as `pending` and not as
  // `never`.
  if (!row.file_found) {
    if (label) {
      set_outcome(v, "pending", "no_row_yet", "index", texts::kNoRowYetHint);
      v.indexed_as = label;
    } else {
      set_outcome(v, "pending", "eligibility_unavailable", "index", texts::kEligibilityUnavailableHint);
    }
    return reply_outcome(index_coverage_reply(v));
  }

  // A row without claim information passes this test and is treated as present; `claimed_by` is
  // then left unset, which means unreported.
  if (row.claim && !row.claim->claimed_by_active) {
    if (row.claim->claimed_by_pending) {
      set_outcome(v, "pending", "pending_activation", "activation", texts::kPendingActivationHint);
      v.proof = detail_proof(std::string(texts::kPendingActivationDetail));
      v.indexed_as = label;
      v.claimed_by = "pending_activation";
      // The second flag marks the reasons as coming from a generation that is not the one the row
      // belongs to.
      v.coverage_reasons = reasons(project_source, true);
    } else {
      set_outcome(v, "never", "unclaimed_by_activation", "activation", texts::kUnclaimedHint);
      // The proof names the active generation by number, or says "none" when there is no active
      // one.
      const std::string generation =
          row.claim->active_generation ? std::to_string(*row.claim->active_generation) : "none";
      v.proof = detail_proof(fmt::format(fmt::runtime(texts::kUnclaimedDetail), generation));
      v.claimed_by = "none";
    }
    return reply_outcome(index_coverage_reply(v));
  }

  const Freshness freshness = measure_freshness(row, *file, size_limit);
  // Taken from the row and not from `label`, since the question is how the file was indexed, which
  // can differ from how it would be classified now.
  v.indexed_as = row.is_code ? "code" : "text";
  v.stale = freshness.stale;
  v.freshness_evidence = freshness.evidence;
  if (row.claim) v.claimed_by = "active";
  v.extraction_diagnostics = row.extraction_diagnostics;
  // The reasons count as authoritative only when eligibility came from the project and the row
  // reported its claim; either one alone is not enough.
  v.coverage_reasons = reasons(project_source && row.claim.has_value(), false);
  if (row.facts) {
    // Refused facts take precedence over the freshness hints, but `stale` and the diagnostics were
    // filled in above and go out with this reply too.
    if (const auto* refused = std::get_if<daemon::FactsRefused>(&*row.facts)) {
      set_outcome(v, "indexed", "facts_refused", "fact_validator", texts::kFactsRefusedHint);
      v.proof = detail_proof(refused->detail);
      // The file's own refusal qualifies this answer under its code.
      if (auto code = refused_fact_code(refused->detail)) {
        package::RefusalCodeSet codes = eligibility.refusal_codes.value_or(package::RefusalCodeSet());
        // The reasons are rebuilt only when the code was inserted into the set; otherwise those
        // computed above stay as they are.
        if (codes.insert(*code))
          v.coverage_reasons = build_coverage_reasons(codes, eligibility.requested_not_installed,
                                                      project_source && row.claim.has_value(), false,
                                                      eligibility.lifecycle_ready);
      }
      return reply_outcome(index_coverage_reply(v));
    }
  }
  // Reached with a row that is claimed by the active generation or has no claim reported, and
  // whose facts were not refused.
  set_outcome(v, "indexed", "row_present", "index", row_present_hint(v, freshness, eligibility.lifecycle_ready));
  return reply_outcome(index_coverage_reply(v));
}

}  // namespace

// The definition is built on the first call and lives until the program ends, so the returned
// reference stays valid. The description spells out the verdicts and reasons that the handler sets
// as plain strings, so a renamed reason has to be changed in both places.
const ToolDefinition& index_coverage_tool() {
  static const ToolDefinition tool = define_tool<IndexCoverageArgs, &index_coverage_handler>(
      "index_coverage",
      "Answer \"is this path indexed, and if not, why not?\" — use INSTEAD OF guessing ignore rules or running "
      "defensive grep. Checks the project's ignore files and ecosystem markers.\n\n"
      "`verdict`: `indexed` = a row exists (`stale` reports changes); `pending` = not yet indexed, normally retry for "
      "the watcher; `never` requires exclusion proof from the walker or indexer. The absence of a row alone NEVER "
      "proves exclusion.\n\n"
      "Reason exceptions: `eligibility_unavailable` = extractor eligibility unknown, which is NOT the same as "
      "coverable; `pending_activation` belongs to an in-flight generation; `unclaimed_by_activation` requires "
      "changing packages, not waiting; `facts_refused` is an indexed file whose facts the validator rejected (see "
      "`proof.detail`), not one with zero declarations; `content_refused` persists until the file's content changes. "
      "Coverage catalogue: resource `vossik://docs/reason-codes`.\n\n"
      "`claimed_by` is `active`, `pending_activation` or `none`; absent means unreported, never `none`. "
      "`eligibility_source` is `project`, `builtin_complete` (project unavailable, no packages) or `builtin_partial` "
      "(project unavailable, packages installed), and is absent when the walk alone proved the verdict.\n\n"
      "`coverage_reasons` is ALWAYS present: [] means no qualifying reason was measured; package refusals use their "
      "own codes and make a verdict non-permanent whatever its hint says. Catalogue: resource "
      "`vossik://docs/refusal-codes`. `extraction_diagnostics` is ALWAYS present: a non-empty list means the producer "
      "reported missing symbols (e.g. \"extract.truncated_tree\", \"extract.node_limit_reached\") — use the shell for "
      "the rest; [] = none reported; null = not reported. For a `never` verdict, use the shell for that path.",
      required<&IndexCoverageArgs::path>(
          "path",
          "The path to ask about. Absolute paths auto-route to the owning\nproject; relative paths resolve "
          "within `project` (default\n\"primary\")."),
      optional<&IndexCoverageArgs::project>(
          "project", "Override path-based auto-routing. Defaults to \"primary\" for relative paths.").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
