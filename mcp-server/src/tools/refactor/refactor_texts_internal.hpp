// The fixed texts of the refactoring and dependency tools, in one place so
// each can be held against what agents were told to expect. "{}" marks a
// placeholder, filled in order.
#pragma once

#include <string_view>

namespace vossik::mcp_server::texts {

// check_rename.
inline constexpr std::string_view kNewNameNotIdentifierHint = "new_name must be a plain identifier";
// new_name, lang, suffix
inline constexpr std::string_view kNewNameNotIdentifierInLangHint =
    "`{}` is not a plain identifier in {}: a name there is `[A-Za-z0-9_$]` with {}";
// new_name, lang, why (from `identifier_refusal`)
inline constexpr std::string_view kNewNameNotNameInLangHint = "`{}` cannot name a symbol in {}: {}";
// Completes the sentence of the language hint after "with", so it has to stay a fragment without a
// capital or a full stop. Chosen only when the symbol's language resolves to Ruby.
inline constexpr std::string_view kRubyNameSuffix = "at most one trailing `?`, `!`, `=`";
// The counterpart for languages other than Ruby; it fills the same placeholder and needs the same
// grammar.
inline constexpr std::string_view kPlainNameSuffix = "no trailing punctuation";

// change_impact.
inline constexpr std::string_view kEmptySeedsHint = "symbol_ids must contain at least one symbol id";
// The 64 is written out, not derived, and must equal `kMaxSeeds` in the handler.
inline constexpr std::string_view kTooManySeedsHint =
    "change_impact accepts at most 64 seed symbol_ids per call \u2014 batch the change-set and merge results";
// Both bounds are inclusive, as in the handler's check: 1 and 20 pass, 0 and 21 are refused.
inline constexpr std::string_view kInvalidMaxDepthHint = "max_depth must be between 1 and 20";
// Names the three values compared in the handler; a new role has to be added in both places.
inline constexpr std::string_view kInvalidRoleFilterHint = "role_filter must be \"all\", \"production\", or \"tests\"";

// get_dependencies.
inline constexpr std::string_view kDependencyTargetNotFoundHint =
    "No symbol with that id in this project. Use search_symbols to get a current id (ids are project-local \u2014 pass "
    "the `project` from the row that produced it), or pass a file path as `target` instead.";
// Sent along with the rejected value, so the text itself need not repeat it.
inline constexpr std::string_view kInvalidDirectionHint = "`direction` must be \"in\", \"out\", or \"both\".";
// Chosen only when the unindexed path resolves inside the project root and is a directory on disk
// at that moment.
inline constexpr std::string_view kDirectoryTargetHint =
    "No such indexed file \u2014 the target is a DIRECTORY, and directories are not valid targets; pass a file path "
    "(e.g. src/lib.rs). Use repo_map or search_symbols with a path_glob to explore a directory.";
// The fallback for other unindexed paths, including those that do not exist or do not resolve
// under the root. It names two possible states because the probe behind it says only that the file
// was not found in the index.
inline constexpr std::string_view kPathNotIndexedHint =
    "No such indexed file. Verify the path is project-relative with forward slashes (or absolute under a known "
    "root). Two states produce this, and they are NOT the same: the walker may refuse this path PERMANENTLY "
    "(dot-directory, `.gitignore`, nested checkout, size cap, ineligible extension), or it may be a file not walked "
    "YET. `index_coverage(path)` tells them apart \u2014 `never`, with the rule that fired in `proof`, or `pending`, "
    "the one worth retrying. `search_text` cannot: it answers `total: 0` for both.";
// Sent beside the dropped candidates and only when the backend reports some, so it can speak of a
// refusal as having happened.
inline constexpr std::string_view kScopeAmbiguitySemantics =
    "importer candidates MATCHED this file's module key and were then dropped: the key is declared under more than "
    "one package root, so the import text does not say which file it means, and no candidate sits in this file's own "
    "root. The refusal is deliberate \u2014 an importer list that is wrong in the permissive direction is worse than "
    "an empty one \u2014 but `total` here is therefore NOT a measurement of how many files import this one. Ask "
    "`get_dependencies` on the specific importer, or search the import text directly.";
// Sent when the backend marks the scope as unmeasured. The part before the semicolon is a fixed
// keyword and the rest is prose, so rewording should leave the keyword alone.
inline constexpr std::string_view kScopeAmbiguityUnavailable =
    "daemon_predates_scope_disclosure; this daemon does not report what the package-scope guard dropped, so a `total` "
    "of 0 here cannot be told from a measured absence of importers \u2014 restart the daemon to get it";

}  // namespace vossik::mcp_server::texts
