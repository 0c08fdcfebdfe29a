// The fixed texts of `list_files` and `index_coverage`, in one place so each
// can be held against what agents were told to expect. "{}" marks a
// placeholder, filled in order.
#pragma once

#include <string_view>

namespace vossik::mcp_server::texts {

// list_files
inline constexpr std::string_view kInvalidPathGlobHint =
    "`path_glob` is matched against PROJECT-RELATIVE paths: no leading `/`, no drive letter and no `..`. Use "
    "`project` to list another indexed project.";

// index_coverage: fixed members of every reply.
inline constexpr std::string_view kCoverageSemantics =
    "The Coverage family of reason codes plus EVERY package refusal, under its own code, qualifying THIS answer. An EMPTY list is a "
    "MEASUREMENT \u2014 nothing qualifies it \u2014 and is never the same as the field being absent. A refusal code "
    "means the verdict is NOT permanent. Definitions: resource `vossik://docs/reason-codes`.";
inline constexpr std::string_view kExtractionSemantics =
    "What the PRODUCER of this path's rows said about its own completeness, in the extractor vocabulary "
    "(`extract.truncated_tree`, `extract.node_limit_reached`, \u2026): a package may bound its own walk and insert a "
    "partial fact set, and this is where it says so. `null` means NOT REPORTED \u2014 an older daemon, a path no "
    "active generation produces, or rows written before the column existed \u2014 and is NEVER \"there were none\"; an "
    "EMPTY LIST is the measurement that there were none. A non-empty list means SYMBOLS ARE MISSING FROM THIS FILE: "
    "use shell to see the rest. Codes: resource `vossik://docs/reason-codes`.";

// index_coverage: refusals.
inline constexpr std::string_view kPathDotDotHint =
    "Pass a normalized project-relative path with no `..` components, or an absolute path inside a known root.";
inline constexpr std::string_view kPathIsRootHint = "index_coverage answers about a FILE; this names the project root.";
inline constexpr std::string_view kPathNotFoundHint = "index_coverage answers about a path that exists on disk.";
// Starts with a space because it is appended to a hint that has already ended; no_outline in
// file_outline.cpp adds a sentence of this name when the path is empty or does not begin with `/`.
inline constexpr std::string_view kRelativePathSentence =
    " This path is RELATIVE, so it was resolved against the routed project's root \u2014 never against your working "
    "directory. A git worktree of an indexed repository is a DIFFERENT tree and is not a known root: from one, pass an "
    "absolute path (it auto-routes by longest root prefix) or add the worktree as a [[links]] entry in .vossik.toml.";
inline constexpr std::string_view kPathIsDirectoryHint =
    "index_coverage answers about one FILE. Directories never get an index row; ask about a file inside it.";

// index_coverage: walk outcomes.
inline constexpr std::string_view kWalkHint =
    "Permanent. Use shell for this path, or change the rule that excludes it.";
// Detail texts name the cause as a fragment with no full stop, while Hint texts say in whole
// sentences what follows from it. kWalkHint is worded generally enough to go with any of the walk
// details.
inline constexpr std::string_view kWalkNonUtf8Detail = "stored paths must be UTF-8";
// name
inline constexpr std::string_view kWalkSkipDirEcosystemDetail =
    "`{}` is an ecosystem build directory for this project type";
// name
inline constexpr std::string_view kWalkSkipDirDetail = "`{}` is always skipped";
// The three allowed names are part of the sentence, so it must be edited whenever the walk's
// allowlist changes.
inline constexpr std::string_view kWalkHiddenDirDetail =
    "hidden directory; only .github, .gitlab and .forgejo are allowlisted";
inline constexpr std::string_view kWalkHiddenFileDetail = "hidden files are never indexed, even when git tracks them";
inline constexpr std::string_view kWalkSymlinkDetail = "symlinks are never followed or indexed";
// directory
inline constexpr std::string_view kWalkNestedCheckoutDetail =
    "`{}` holds its own .git/.jj \u2014 index it separately with `vossik link add`";
inline constexpr std::string_view kWalkExtraIgnoresDetail = "matched `[index] extra_ignores` in .vossik.toml";
inline constexpr std::string_view kWalkIgnoreFileDetail =
    "matched an ignore file (.gitignore, .ignore, .git/info/exclude, .vossik-ignore, or your global excludes)";

// index_coverage: classify and content outcomes.
inline constexpr std::string_view kIneligibleGeneratedDetail =
    "a plugin owns this extension but deliberately excludes generated files (*.Designer.cs, *.g.cs)";
// Both halves must hold: nobody claims the extension, and it is in neither text-only allowlist. A
// file that meets just one of them does not fit this wording.
inline constexpr std::string_view kIneligibleExtensionDetail =
    "no compiled-in language and no package installed in this project claims this extension, and it is in neither "
    "text-only allowlist";
// For a missing claim that may come from a refused package. Using kIneligibleHint instead would
// call the verdict permanent and send the agent away from a path that a repaired package set could
// cover.
inline constexpr std::string_view kIneligibleRefusedHint =
    "NOT permanent, and not a property of this file: a package this project asked for did not run, so the extensions "
    "it claims were never consulted. `coverage_reasons` names the refusal and `vossik plugin doctor` carries the "
    "repair, which differs per code. Use shell for this path until the package set is repaired.";
inline constexpr std::string_view kIneligibleHint =
    "Permanent, at any size, for this project's plugin set. Use shell for this path.";
// size, limit
inline constexpr std::string_view kTooLargeDetail = "{} bytes, over the {}-byte cap";
// The setting is in megabytes while kTooLargeDetail speaks in bytes: size 3000000 and limit
// 2097152 read "3000000 bytes, over the 2097152-byte cap".
inline constexpr std::string_view kTooLargeHint = "Raise `index.max_file_size_mb` in .vossik.toml, or use shell.";
// reason
inline constexpr std::string_view kContentRefusedDetail = "{}; the indexer refuses these at read time";
// Here the verdict hangs on the content, so a rewrite of the file can lift it; kWalkHint, by
// contrast, asks for a change of rule.
inline constexpr std::string_view kContentRefusedHint =
    "Permanent until the file's bytes change. Use shell for this path.";
// reason
inline constexpr std::string_view kContentUnreadableDetail =
    "{}; the bytes exist and this process could not read them \u2014 a syscall ran and the OS refused";
// Separate from the content refusal above: the bytes could not be read, so nothing is said about
// them, and the cure lies in permissions, locks or the path itself.
inline constexpr std::string_view kContentUnreadableHint =
    "WAITING WILL NOT HELP \u2014 no row is coming while the read fails, and nothing in this daemon clears it. Fix the "
    "permissions, release whatever holds the file open, or remove the directory sitting at this path; the next call "
    "will then answer.";

// index_coverage: index and activation outcomes.
inline constexpr std::string_view kNoRowYetHint =
    "Coverable but not indexed yet. Under the daemon the watcher picks new files up in about a second \u2014 retry. "
    "Under --no-daemon only startup indexes, so re-run the server.";
// A third state between coverable and ineligible. Reporting either of those would claim knowledge
// of the extractor set that could not be had.
inline constexpr std::string_view kEligibilityUnavailableHint =
    "NOT ESTABLISHED, not `coverable`: this project's own extractor set could not be consulted, so whether anything "
    "claims this path is unknown. Restart the daemon for a complete answer; use shell meanwhile.";
inline constexpr std::string_view kPendingActivationDetail =
    "an in-flight plugin activation claims this path; the generation every tool reads does not yet";
// Waiting is the right advice here, because promotion makes the path coverable. kUnclaimedHint
// covers the opposite case, in which only a changed package set helps.
inline constexpr std::string_view kPendingActivationHint =
    "A plugin activation is building. This path becomes coverable when it promotes \u2014 `project_overview` reports "
    "`plugin_activation .pending_state`.";
// generation
inline constexpr std::string_view kUnclaimedDetail =
    "the active generation ({}) holds no contribution for this path, so nothing produced its rows and every tool is "
    "gated away from any it still has";
inline constexpr std::string_view kUnclaimedHint =
    "The current plugin activation routes this path to nobody. Changing the installed package set is what changes "
    "this \u2014 not waiting. Use shell for this path.";
// An empty outline would otherwise read as "no declarations", so this text has to say that the
// facts were rejected and point to proof.detail for the reason.
inline constexpr std::string_view kFactsRefusedHint =
    "This file HAS a row and NO symbols: whatever produced its facts was REFUSED by the validator, and `proof.detail` "
    "carries the refusal in the producer's own words. An empty outline here means the facts were rejected, NOT that "
    "the file declares nothing. Nothing converges this: only different bytes, or a different producer, change it. Use "
    "shell for this file's structure.";

// index_coverage: the row-present hints, first that applies.
// codes, changed
inline constexpr std::string_view kPartiallyIndexedHint =
    "PARTIALLY indexed: the extractor that produced this file's rows reported {} and stopped early, so symbols it "
    "never reached are missing from every tool. Use shell for the rest of this file.{}";
// Fits the second placeholder of kPartiallyIndexedHint, which follows a full stop directly, hence
// the leading space. An unchanged file needs an empty string there, or the braces would stay in
// the text.
inline constexpr std::string_view kAlsoChangedSentence = " The file has also changed since it was indexed.";
// The stat comparison alone would call this row current, so telling this case apart takes a
// comparison of the bytes. Unlike the case of kStaleHint, change detection does not notice it.
inline constexpr std::string_view kStatMatchesBytesDifferHint =
    "Indexed, but the indexed body is NOT this file's current bytes \u2014 and its stat matches disk, so the "
    "change-detection tiers will never re-read it and no watcher event will heal it. search_text, file_outline and "
    "read_code spans answer from that older body, so a `total: 0` from search_text on this path is NOT evidence the "
    "text is absent. Use shell for this path until the file's bytes change again.";
inline constexpr std::string_view kStaleHint = "Indexed, but the file changed since \u2014 symbol spans may be shifted.";
inline constexpr std::string_view kCurrentHint = "Indexed and current.";
// Repeats the verdict of kCurrentHint with a reservation: the row matches the file, but the index
// around it is not settled, so kCurrentHint alone would promise too much.
inline constexpr std::string_view kNotSteadyHint =
    "Indexed and current AS OF THIS ROW \u2014 but the index it sits in is NOT steady (see `coverage_reasons`). Read "
    "`project_overview.state` and `state_detail` for which state and how long; after a schema upgrade every code file "
    "is being re-parsed and this row is one of them.";

}  // namespace vossik::mcp_server::texts
