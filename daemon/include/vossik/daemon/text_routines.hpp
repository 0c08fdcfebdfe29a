// Text routines of the daemon's text search and symbol ranking that clients
// run in-process on the same terms: a query's one quoted phrase, the
// case-folded occurrence census of a literal in a file (the daemon's own
// verification, so a client's re-read agrees with the index's count), the
// word tokens of a name, and the identifier test of a proposed name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::daemon {

// The inner text of a query that is one double-quoted phrase (doubled quotes
// made single), or none.
std::optional<std::string> unquote_fts_phrase(std::string_view query);

// A literal folded as the text search folds it before counting.
std::string fold_search_literal(std::string_view literal);

struct FoldedMatches {
  std::uint64_t count = 0;  // occurrences without overlap, saturating at 2^32-1
  std::vector<std::uint32_t> lines;  // 1-based, at most the cap
  bool lines_truncated = false;
};
// The folded literal's occurrences in `text`, lines compared case-folded;
// none when no line holds it (or the literal is empty).
std::optional<FoldedMatches> count_folded_matches(std::string_view text, std::string_view folded_literal,
                                                  std::size_t line_cap);

// The lower-cased word tokens of a name (alphanumeric runs split at
// camel-case transitions).
std::vector<std::string> split_name_tokens(std::string_view name);

// Whether `name` is a plain identifier of `language`: ASCII letters, digits,
// "_" and "$" only, where a language whose id ends in "ruby" (after its last
// "/") allows one trailing "?", "!" or "=". An empty name never is one.
bool is_identifier_for_lang(std::string_view language, std::string_view name);

// Why a name that passes `is_identifier_for_lang` still cannot name a symbol
// of a built-in language (a leading digit, a "$" the language does not take,
// one of its reserved words), as the end of a sentence; none when it can, and
// for every language the build does not know.
std::optional<std::string_view> identifier_refusal(std::string_view language, std::string_view name);

}  // namespace vossik::daemon
