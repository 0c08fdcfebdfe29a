// Grading an extractor's output for one fixture input against the fixture's
// validated expectation. Every fact becomes a row (a key that identifies it
// and named attribute texts) on both sides; texts, not numbers, are compared,
// positions rendered as "line:col" from the same line index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/abi/record.hpp"
#include "vossik/package/expectation.hpp"

namespace vossik::package {

inline constexpr std::size_t MAX_GRADE_MISMATCHES = 64;

struct ExpectationGrade {
  // The first 64 mismatch texts, in the order they were found.
  std::vector<std::string> mismatches;
  // Notes on what the expectation leaves ungraded.
  std::vector<std::string> not_graded;
  // Every mismatch found, listed or not: 0 exactly when the fixture conforms.
  std::uint64_t mismatch_count = 0;
  std::uint64_t expected_fact_count = 0;
  std::uint64_t decoy_count = 0;

  void record_mismatch(std::string text);
};

struct FactRow {
  std::string key;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// `expectation` must have been accepted by `parse_expectation`; `facts`
// must lie within `source` (the decoder guarantees it). Never fails.
ExpectationGrade grade_expectation(const Expectation& expectation, const abi::DecodedFacts& facts,
                                   std::string_view source);

// The exact pass, the near-miss pass and the surplus pass over one table.
void grade_fact_table(std::string_view table, const std::vector<FactRow>& expected,
                      const std::vector<FactRow>& emitted, ExpectationGrade& grade);

// "[write,read]": the named roles set in `bits`, in their fixed order.
std::string render_roles(std::uint32_t bits);

// The source bytes of the range as UTF-8 (bad bytes become U+FFFD), or
// "<none>" without a range.
std::string span_text_or_none(std::string_view source, const std::optional<abi::ByteSpan>& range);

}  // namespace vossik::package
