// How the daemon's text search reads a query, for clients that must say
// what a search could not see: the full-text index matches nothing of a
// term shorter than three characters, so a zero result says nothing of it.
#pragma once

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

}  // namespace vossik::daemon
