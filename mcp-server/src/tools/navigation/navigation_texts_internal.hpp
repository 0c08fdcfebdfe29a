// The fixed texts of the navigation tools, in one place so each can be held
// against what agents were told to expect. "{}" marks a placeholder, filled
// in order.
#pragma once

#include <string_view>

namespace vossik::mcp_server::texts {

// Symbol targets.
inline constexpr std::string_view kLineTooLargeHint = "The line in \"path:line\" must fit a non-negative 32-bit integer.";
// Sent by get_symbol with symbol_not_found, when the backend answered but held no row for the id.
// It has no placeholder, so it is attached without formatting.
inline constexpr std::string_view kPositionNotFoundHint =
    "Use search_symbols to find candidate ids, or get_symbol with \"path:line\".";
// Covers a position that does hit a row, but one without an id to return. It is separate from the
// not-found hint because the line was right and only the kind of row is unusable.
inline constexpr std::string_view kPositionImportHint =
    "That line resolves to a row with no symbol id (an import). Use search_symbols to find the declaration it names.";
// The backquoted names are examples of accepted spellings: a bare name, and names qualified with
// `::` or with dots.
inline constexpr std::string_view kNoSegmentHint =
    "Pass a numeric symbol id, \"path:line\", or a symbol NAME (`Widget`, `Widget::new`, `pkg.Widget.new`).";
// name, projects, extra
inline constexpr std::string_view kNameNotFoundHint =
    "No declaration is named exactly `{}` in: {}.{} The argument takes a numeric id, \"path:line\", or an EXACT name; "
    "search_symbols finds names by prefix.";
// cap
inline constexpr std::string_view kScanStoppedExtra =
    " The name scan stopped at {} rows per project, so a match past that bound was not read.";
// cap
inline constexpr std::string_view kAmbiguousScanTruncatedHint =
    "The name scan stopped at {} rows per project, so uniqueness could not be proved; nothing was picked. Retry with "
    "one candidate's `id` or `path_line` (and its `project`), or a more qualified name.";
// prefix, count, name, leaf
inline constexpr std::string_view kAmbiguousHint =
    "{}{} declarations match `{}`; nothing was picked. Retry with one candidate's `id` or `path_line` (and its "
    "`project`), or a qualified name such as `Container::{}`.";

// get_symbol.
inline constexpr std::string_view kResolvedFromLeadingAnnotation =
    "leading_annotation_line: the queried line sits in this symbol's leading annotation region \xE2\x80\x94 its "
    "documentation block, its attribute/decorator block, or both \xE2\x80\x94 which is why it is below `start_line`";

// resolve_handle.
inline constexpr std::string_view kMalformedHandleHint = "Not a decodable stable_handle.";
// The resolve_handle handler uses this for any decode failure other than Malformed, so a new
// decode error would be reported with this text until it is given its own case.
inline constexpr std::string_view kUnsupportedHandleVersionHint =
    "Unknown stable-handle version; re-fetch it from a current response.";
// project
inline constexpr std::string_view kHandleProjectMissingNote =
    "project '{}' is not available in this workspace; handles never cross-route to a different project";
// Goes out with the status foreign_workspace. The handler returns before it asks the backend,
// which is what makes the statement that nothing is resolved against the handle true. A
// string_view owns nothing, so the handler wraps it in a std::string when it builds the reply.
inline constexpr std::string_view kForeignWorkspaceNote =
    "This handle was minted in a DIFFERENT checkout of this project (another clone or git worktree). Handles are "
    "bound to the tree that minted them, so nothing here is resolved against it. Re-fetch the handle from a response "
    "produced by this workspace.";

// Reference pages.
inline constexpr std::string_view kTotalResolvedUnavailable =
    "daemon_predates_total_resolved; `total` counts same-name matches too and has no resolved subset here \xE2\x80\x94 "
    "restart the daemon";
// Like its neighbours, this opens with a snake_case code, then a semicolon, then prose. Keep the
// code steady when rewording the prose, since it is the part a program can match on.
inline constexpr std::string_view kExcludedBreakdownUnavailable =
    "unavailable_daemon_predates_split; `total` may be entirely same-name collisions \xE2\x80\x94 restart the daemon "
    "to get the split";
// A bare code with no prose after it, as the caller's own choice of format is the whole reason.
inline constexpr std::string_view kProvenanceOmitted = "response_format_concise";
// Here the row that carries the number could not be read, so a restart is not suggested. The
// closing words keep a reader from taking the absent number for 0.
inline constexpr std::string_view kShapeRowUnavailable =
    "symbol_row_unavailable; the symbol row carrying this number could not be read, so the call-shape filter's "
    "complement was NOT measured \xE2\x80\x94 not zero";
// Differs from the text above in its cause: the daemon does not supply the number at all, and
// therefore a restart is the advice.
inline constexpr std::string_view kShapeDaemonPredates =
    "daemon_predates_shape_excluded; the call-shape filter's complement is unavailable \xE2\x80\x94 absence here is "
    "NOT zero; restart the daemon to get it";
// Said of every withheld counter, so it names no one reason: its row's
// `name_fallback_unmeasured` does.
inline constexpr std::string_view kShapeCounterWithheld =
    "name_fallback_counter_withheld; this symbol's name-fallback counter is withheld (`name_fallback_unmeasured` on "
    "its `search_symbols` row says why), so its complement is not measurable either \xE2\x80\x94 not zero";
// The escapes \xE2\x80\x94 are the UTF-8 bytes of an em dash. A hex escape in C++ takes in as many
// hex digits as follow it, so the space after \x94 is needed: written directly before
// "candidates", the letters "ca" would be read as part of the escape and the literal would not
// compile as meant.
inline constexpr std::string_view kShapeExcludedSemantics =
    "same-name, same-language, UNRESOLVED calls that the call-shape filter behind `page_name_fallback` REMOVED "
    "\xE2\x80\x94 candidates it is structurally unable to classify as references to this symbol, not recall it lost. "
    "The `page_name_fallback: 0` beside this is therefore about the filter, not about the symbol: do NOT read it as "
    "uncalled. `resolution_gaps` holds the reason each one was refused.";
// States the limits of the evidence, so that an empty result is not read as proof that nothing
// uses the symbol.
inline constexpr std::string_view kReferencesGraphSemantics =
    "static in-project evidence; unresolved, external, and dynamic uses may be absent";
// Carries an extra warning that the references text does not need. With the default filter a page
// of 20 callees holds 20 resolved calls, which would look like a rate of 100 percent although
// unresolved calls were removed before counting.
inline constexpr std::string_view kCalleesGraphSemantics =
    "static in-project evidence; pages are pre-filtered to resolved calls unless include_unresolved=true, so "
    "page_resolved is not a resolution rate; stdlib, macro, external and dynamic calls may be absent";
// Limits the counts to the page they come with: if 120 rows match and 50 are returned, the counts
// describe those 50.
inline constexpr std::string_view kCountsScope = "returned_page";
// Kept apart from the graph semantics because it tells the reader what to do before acting, not
// what the data covers.
inline constexpr std::string_view kReferenceVerification =
    "Not a refactor authority \xE2\x80\x94 verify with a build and compiler/IDE find-references before deleting or "
    "renaming.";

// Row provenance, by what the answering daemon's build says.
inline constexpr std::string_view kResolvedByPredates =
    "daemon_predates_resolution_provenance; per-ref `resolved_by` rule attribution is unavailable \xE2\x80\x94 restart "
    "the daemon to get it";
// A restart would not help in this case, since the daemon already matches the server and the gap
// lies in the stored rows. The order of the advice matters: the daemon is stopped first so that it
// does not hold the database open, and the -wal and -shm files are named because SQLite keeps part
// of its state there, so deleting the main file alone would leave them behind.
inline constexpr std::string_view kResolvedByRowsAbsent =
    "resolution_provenance_rows_absent; the answering daemon reports this server's version and commit (or there is no "
    "daemon), so per-ref `resolved_by` is missing from the INDEX ROWS, which another build wrote \xE2\x80\x94 stop the "
    "daemon, then delete the index database (`.vossik/index.db` with its `-wal`/`-shm`, or your `--db` path) and let "
    "it rebuild \xE2\x80\x94 `vossik index` alone does not rewrite unchanged rows";
// Used when the cause cannot be told. The cheap step, a restart, comes first, and deleting the
// index is advised only if that changes nothing.
inline constexpr std::string_view kResolvedByUnattributed =
    "resolution_provenance_unattributed; per-ref `resolved_by` is unavailable and the daemon's build could not be "
    "compared, so whether the daemon or the index rows predate it is not measured \xE2\x80\x94 restart the daemon; if "
    "it persists, stop the daemon and delete the index database to rebuild it";
// The influence texts split by cause in the same way as the resolved_by ones, but each also says
// that absence is not `builtin_only`, as a missing classification could otherwise be taken for
// that value.
inline constexpr std::string_view kInfluencePredates =
    "daemon_predates_resolution_influence; per-ref dynamic-influence classification is unavailable \xE2\x80\x94 "
    "absence here is NOT `builtin_only`; restart the daemon to get it";
// Shares its rebuild advice with kResolvedByRowsAbsent word for word in the main, so a change to
// the database path or to the steps has to be made in both, and in kTestRoleRowsAbsent.
inline constexpr std::string_view kInfluenceRowsAbsent =
    "influence_rows_absent; the answering daemon reports this server's version and commit (or there is no daemon), "
    "so the per-ref dynamic-influence classification is missing from the INDEX ROWS, which another build wrote "
    "\xE2\x80\x94 absence here is NOT `builtin_only`; stop the daemon, then delete the index database "
    "(`.vossik/index.db` with its `-wal`/`-shm`, or your `--db` path) and let it rebuild \xE2\x80\x94 `vossik index` "
    "alone does not rewrite unchanged rows";
// Names both possible causes as unmeasured, so the reader does not blame the daemon or the rows on
// this evidence alone.
inline constexpr std::string_view kInfluenceUnattributed =
    "influence_unattributed; per-ref dynamic-influence classification is unavailable and the daemon's build could not "
    "be compared, so whether the daemon or the index rows predate it is not measured \xE2\x80\x94 absence here is NOT "
    "`builtin_only`; restart the daemon; if it persists, stop the daemon and delete the index database to rebuild it";
// The test-role texts offer a way round that the other families lack: `exclude_tests` can still
// bound the answer while the per-row value is absent.
inline constexpr std::string_view kTestRolePredates =
    "daemon_predates_per_row_test_role; per-row production-vs-test membership is unavailable \xE2\x80\x94 absence "
    "here is NOT `production`; use `exclude_tests` to bound it, or restart the daemon";
// Puts the filter before the rebuild, because it answers the question without deleting anything.
inline constexpr std::string_view kTestRoleRowsAbsent =
    "test_role_rows_absent; the answering daemon reports this server's version and commit (or there is no daemon), so "
    "per-row production-vs-test membership is missing from the INDEX ROWS \xE2\x80\x94 absence here is NOT "
    "`production`; use `exclude_tests` to bound it, or stop the daemon, then delete the index database "
    "(`.vossik/index.db` with its `-wal`/`-shm`, or your `--db` path) and let it rebuild \xE2\x80\x94 `vossik index` "
    "alone does not rewrite unchanged rows";
// Advises no more than the filter or a restart, and keeps the warning that an absent role does not
// mean `production`.
inline constexpr std::string_view kTestRoleUnattributed =
    "test_role_unattributed; per-row production-vs-test membership is unavailable and the daemon's build could not be "
    "compared \xE2\x80\x94 absence here is NOT `production`; use `exclude_tests` to bound it, or restart the daemon";

// find_callers' member census.
inline constexpr std::string_view kMemberCensusSemantics =
    "This symbol is a TYPE. Call edges attach to its MEMBERS, not to the type: `T.Method()` and `obj.Method()` are "
    "callers of `Method`, so an empty `results` does not mean the type is unused. Use find_references on the type for "
    "every use of it (qualifier, annotation, construction), or find_callers on a member. The member census covers "
    "every declaration counted in `declarations_counted` (Rust `impl` blocks, partial or reopened declarations); "
    "`members_complete: false` makes it a FLOOR.";

}  // namespace vossik::mcp_server::texts
