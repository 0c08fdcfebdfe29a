// Turns each row of the full-text page into a `TextHit`: the literal's
// occurrences in the file (count and lines), the line the FTS excerpt was
// cut from (telling FTS5's highlight markers apart from "<<" and ">>" in
// the source), and the hit's line. Verification annotates; it never drops a
// row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/text_routines.hpp"

namespace vossik::daemon {

inline constexpr std::size_t TEXT_MATCH_LINES_CAP = 20;
inline constexpr std::size_t SNIPPET_LOCATE_MIN_CHARS = 8;


struct LiteralLines {
  std::uint64_t count = 0;
  std::vector<std::uint32_t> lines;
  bool truncated = false;
};
// The needle's (lower-case) occurrences, counted per line without overlap;
// none when it does not occur or is empty.
std::optional<LiteralLines> count_literal_lines(std::string_view text, std::string_view needle, std::size_t cap);

// The 1-based line the excerpt was cut from, when it can be told for sure.
std::optional<std::uint32_t> locate_snippet_line(std::string_view snippet, std::string_view body,
                                                 std::string_view needle);

// The first 1-based line containing the lower-case needle, ignoring case;
// none for an empty needle.
std::optional<std::uint32_t> first_line_containing_folded(std::string_view text, std::string_view needle);

// One hit from one page row.
TextHit verify_text_match(std::string path, std::string lang, std::string kind, std::string snippet,
                          std::string_view body, const std::optional<std::string>& literal, std::string_view needle);

}  // namespace vossik::daemon
