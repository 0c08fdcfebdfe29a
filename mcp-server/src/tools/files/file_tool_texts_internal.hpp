// The fixed texts of `file_outline` and `read_code`, in one place so each can
// be held against what agents were told to expect. "{}" marks a placeholder.
#pragma once

#include <string_view>

namespace vossik::mcp_server::texts {

// Appended to the hint of a refusal about a path that was resolved against
// the routed project's root because it was not absolute.
inline constexpr std::string_view kRelativePathSentence =
    " This path is RELATIVE, so it was resolved against the routed project's root \u2014 never against your working "
    "directory. A git worktree of an indexed repository is a DIFFERENT tree and is not a known root: from one, pass "
    "an absolute path (it auto-routes by longest root prefix) or add the worktree as a [[links]] entry in "
    ".vossik.toml.";

// file_outline.
inline constexpr std::string_view kOutlineRecover =
    "Every dropped field is on the row's own `get_symbol`, and `read_code` takes this row's `id` directly. Rows "
    "deferred by the budget remain reachable through `next_cursor`.";
// Leaves both readings open, indexed without symbols or not indexed at all, because a failed probe
// has measured neither. The wording has to stay a "may", and the search it names is what separates
// the two.
inline constexpr std::string_view kOutlineProbeFailedHint =
    "The empty-outline probe RPC failed (daemon may predate this feature or hiccuped) \u2014 this file MAY be indexed "
    "but symbol-less. search_text on its name distinguishes the two; restarting the daemon picks up the probe.";
// Here a row exists but the active generation does not claim it, which is a different state from
// having no row. index_coverage reports the two causes named here under separate reasons,
// `unclaimed_by_activation` and `pending_activation`, and only the second can resolve by itself.
inline constexpr std::string_view kOutlineUnclaimedHint =
    "The index keeps a row for this path, but the active plugin generation holds no contribution for it: the "
    "package that produced its symbols was withdrawn (disabled, rolled back, or its signer is no longer trusted), "
    "or a pending activation has not been switched to. No outline answers for it. `index_coverage(path)` says which; "
    "use shell for this path.";
// Two states are named because the advice differs: repeating the call does not help for a path the
// walker refuses, while a file not walked yet can appear later. `never`, `pending` and `proof` are
// the words index_coverage answers with, so a change to them there has to be made here too.
inline constexpr std::string_view kOutlineNotIndexedHint =
    "Verify the path is project-relative with forward slashes \u2014 or pass an absolute path and the server will "
    "route it to the owning project automatically. Two states produce this, and they are NOT the same: the walker "
    "may refuse this path PERMANENTLY (dot-directory, `.gitignore`, nested checkout, size cap, ineligible extension), "
    "or it may be a file not walked YET. `index_coverage(path)` tells them apart \u2014 `never`, with the rule that "
    "fired in `proof`, or `pending`, the one worth retrying. `search_text` cannot: it answers `total: 0` for both.";
// detail
inline constexpr std::string_view kOutlineRefusedNote =
    "File is indexed and holds NO symbols because its producer REFUSED it: {}. This is not a comment-only or "
    "re-export-only file \u2014 nothing was extracted at all, and no watcher tick changes that; only new bytes or a "
    "different producer can. `index_coverage` on this path carries the same verdict with its coverage reasons.";
// diagnostics joined by ", "
inline constexpr std::string_view kOutlineDiagnosticsNote =
    "File is indexed and this index holds no symbols for it, and its PACKAGED extractor reported an incomplete "
    "extraction: {}. That is a MEASURED cause \u2014 NOT the benign comment-only / re-export-only / text-file case "
    "\u2014 so this empty outline is a FLOOR and not a statement that the file declares nothing. `index_coverage` on "
    "this path names the codes; read_code shows the bytes the extractor did not reach.";
// empty_outline_reply picks this text only when the facts were accepted and the diagnostics list
// was reported and empty. It is copied without formatting, so a "{}" added here would reach the
// reader unfilled. One absent channel is enough to rule this text out, since silence is not a
// clean result.
inline constexpr std::string_view kOutlineCleanNote =
    "File is indexed and this index holds no symbols for it, and both channels that could explain it were MEASURED "
    "AND CLEAN: the validator accepted this file's facts and its producers reported no extraction diagnostic. What "
    "remains are the benign causes \u2014 comment-only, re-export-only, or a text/data file. Use read_code with a "
    "line range for the contents, or get_dependencies for its imports.";
// The fallback of empty_outline_reply, used for example when the diagnostics came back empty but
// no facts state was reported. It may list possible causes but must not settle on one. Like the
// text above, it is copied without formatting.
inline constexpr std::string_view kOutlineUnmeasuredNote =
    "File is indexed and this index holds no symbols for it. WHY is NOT measured here: this index did not report one "
    "or both of the channels that would say \u2014 `files.parse_error` and `file_contributions.diagnostics` \u2014 so "
    "the benign causes (comment-only, re-export-only, a text/data file) cannot be told apart from a parser that "
    "FAILED or a packaged extractor that reported an incomplete extraction. `index_coverage` on this path is the call "
    "that tells them apart. Use read_code with a line range for the contents, or get_dependencies for its imports.";

// read_code, one target.
inline constexpr std::string_view kInvalidSymbolIdHint =
    "Symbol ids are positive integers. Imports carry `id: null` \u2014 pass `<path>:<start>-<end>` instead.";
// The range in the last sentence is there to supply a final colon. For a file named `a:b`, the
// target `a:b:1-100000` splits into the path `a:b` and the range 1 to 100000, while `a:b` alone
// would be split inside the name.
inline constexpr std::string_view kInvalidReadTargetHint =
    "For path syntax, use `<path>:<start>-<end>` with 1-based line numbers \u2014 or drop the `:` entirely to read "
    "the whole file up to the token cap. If this really is a FILENAME containing a colon, give it an explicit range "
    "(`<the whole name>:1-100000`): the last colon splits, so everything before it is the path.";
// Because ids are local to a project, an id that is valid in one project can be unknown in
// another. That is why the hint asks for the `project` of the row along with the id.
inline constexpr std::string_view kReadSymbolNotFoundHint =
    "No symbol with that id in this project. Use search_symbols to get a current id (ids are project-local \u2014 "
    "pass the `project` from the row that produced it), or read by span: `<path>:<start>-<end>`.";
// `src/a.cpp` meets this rule; `/src/a.cpp` and `../a.cpp` do not.
inline constexpr std::string_view kPathOutsideRootHint = "Paths must be project-relative with no absolute or `..` components.";
// Worded as a refusal and not as a missing file, so that the caller does not go on trying other
// spellings of the path. It covers the whole directory, since an access token lies there beside
// the index and the logs.
inline constexpr std::string_view kStateDirectoryHint =
    "`.vossik/` is this project's own state directory (its index, the daemon's registration with its access token, "
    "logs), not the project's code: it is never indexed, and `read_code` does not serve it. `vossik doctor` reports "
    "what it holds.";
// Equal ends are valid and name one line: 7-7 passes, 0-3 breaks the first condition and 9-4
// breaks the second.
inline constexpr std::string_view kInvalidRangeHint = "Lines are 1-based and start must be \u2264 end.";
// For a target without a range. The path itself is in doubt here, so the advice is to look at the
// directory first and at the index second.
inline constexpr std::string_view kBarePathNotReadableHint =
    "No readable file at that path. `read_code` takes a project-relative path (forward slashes) or an absolute one; "
    "`list_files` shows what is actually in the directory, and `index_coverage` says whether a path that DOES exist "
    "is indexed.";
// Differs from the bare path hint above in what is known: the index has the file and the disk read
// failed. The advice is therefore to compare the index with the tree, not to correct the spelling.
inline constexpr std::string_view kSpanNotReadableHint =
    "The file exists in the index but couldn't be read from disk \u2014 it may have been deleted or moved since "
    "indexing. file_outline on the path confirms what the index believes; search_symbols re-locates the symbol if "
    "the file moved.";
// With a `start_line` of 1 the reply carries an `end_line` of 0, which a reader could take for an
// error without this note.
inline constexpr std::string_view kEmptyFileNote =
    "empty_file: the file is indexed and readable and contains no lines. `end_line` is `start_line - 1` \u2014 the "
    "empty range \u2014 and `total_lines` is 0.";
inline constexpr std::string_view kPastEndNote =
    "requested_range_past_end_of_file: nothing was served, so `start_line` and `end_line` echo your REQUEST rather "
    "than describing content. More than one line was requested, so an empty body proves the range does not exist IN "
    "THE TREE THIS SERVER INDEXES, which `answer_provenance.indexed_trees` names \u2014 if you are reading a sibling "
    "worktree, this is not a statement about your copy. `file_outline` reports that tree's real extent.";
inline constexpr std::string_view kSingleLineWindowNote =
    "empty_single_line_window: exactly one line was requested and the body is empty, which means EITHER that line is "
    "blank OR the range is past the end of the file. This layer cannot tell them apart \u2014 widen the request by "
    "one line, or use `file_outline` for the file's real extent.";

// read_code, batches.
inline constexpr std::string_view kEmptyBatchHint =
    "`target` is an empty list. An empty batch returns `batches: []`, which is indistinguishable from a batch whose "
    "every read came back empty.";
// entries, cap
inline constexpr std::string_view kBatchTooLargeHint =
    "{} targets exceeds the read_code batch cap of {}. REFUSED rather than truncated: a dropped target would come "
    "back as a missing entry. Split the call.";
// These are the same three forms a single target may take, so a form added there has to be named
// here as well.
inline constexpr std::string_view kBatchEntryTypeHint =
    "a batch entry must be a `<path>`, a `<path>:<start>-<end>` or an integer symbol id";
// budget
inline constexpr std::string_view kBatchBudgetExhaustedHint =
    "NOT READ: earlier entries spent this call's {}-token content budget. This is not an empty file or range \u2014 "
    "re-request this target in another call.";

}  // namespace vossik::mcp_server::texts
