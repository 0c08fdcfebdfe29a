// How the daemon's text search reads a query, for clients that must say
// what a search could not see: the full-text index matches nothing of a
// term shorter than three characters, so a zero result says nothing of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// Whether the query uses full-text expression syntax at all: a quote, a
// bracket or a colon; a prefix word such as `pars*`; or an operator word
// (OR, AND, NOT, NEAR) between two other words.
bool looks_like_fts_expression(std::string_view query);

// The terms of the query shorter than three characters, judged in the form
// the search will run it (an expression the index accepts, else one
// phrase), in query order with repeats. Fails only when the private
// expression checker cannot be had ("FTS query parser unavailable: …").
Result<std::vector<std::string>> short_fts_terms(std::string_view query);

// How much one text search may ask of the full-text index. Its time grows
// with the terms it weighs against every file they match and with the
// three-character sequences it looks up, in steps that nothing stops once
// they began: on the 35,088 indexed files of the mixed corpus, 64 common words
// joined by OR take 2.5 s, 256 of them 38 s, a phrase of 1,000 common
// characters 2 s. Within these limits the worst shapes there take under
// 1.5 s; an honest query (a line of code, an error message, a few words
// or alternatives) stays far below them.
//
// Words and quoted phrases of one search; operator words, column names and
// NEAR distances are no terms, and a query searched as one phrase is one.
inline constexpr std::size_t MAX_TEXT_QUERY_TERMS = 32;
// Three-character sequences all its terms hold (a term of n characters
// holds n - 2).
inline constexpr std::size_t MAX_TEXT_QUERY_SEQUENCES = 256;

// The refusal of a query beyond either limit, judged in the form the search
// will run it, with the limit it passed; none when it is within both. Fails
// only as `short_fts_terms` does.
Result<std::optional<std::string>> oversized_text_query(std::string_view query);

}  // namespace vossik::daemon
