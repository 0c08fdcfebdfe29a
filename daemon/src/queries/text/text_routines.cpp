#include "vossik/daemon/text_routines.hpp"

#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/text/text_verify_internal.hpp"
#include "vossik/core/unicode_text.hpp"

namespace vossik::daemon {

std::string fold_search_literal(std::string_view literal) { return core::unicode::to_lowercase(literal); }

std::optional<FoldedMatches> count_folded_matches(std::string_view text, std::string_view folded_literal,
                                                  std::size_t line_cap) {
  auto lines = count_literal_lines(text, folded_literal, line_cap);
  if (!lines) return std::nullopt;
  return FoldedMatches{lines->count, std::move(lines->lines), lines->truncated};
}

std::vector<std::string> split_name_tokens(std::string_view name) { return split_name_words(name); }

}  // namespace vossik::daemon
