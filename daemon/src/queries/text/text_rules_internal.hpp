// Pure text rules the queries share: white-space collapsing, the signature
// fingerprints that symbol handles carry, the identifier test of the text
// candidate window, and the FTS5 operator words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/core/symbol_fingerprint.hpp"
#include "vossik/daemon/text_routines.hpp"

namespace vossik::daemon {

// The signature fingerprints and white-space collapsing are the core's, so
// that handles minted by the MCP server match what this resolves.
using core::collapse_whitespace;
using core::fingerprint_text;
using core::shape_fingerprint;
using core::short_name;

// The pieces of `text` between runs of Unicode white space, empty ones dropped.
std::vector<std::string> split_white_space(std::string_view text);
// The identifier test `is_identifier_for_lang` is in the public text
// routines: clients gate a proposed rename with it.

// "OR", "AND", "NOT", "NEAR" exactly.
bool is_fts_operator_word(std::string_view word);

}  // namespace vossik::daemon
