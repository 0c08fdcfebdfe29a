// What the resolution gaps report counts, gathered in one pass over the
// references in scope and one over the candidate pool's symbols: the
// census, the unresolved references grouped by name, language, kind and
// reason with their first occurrence, and the totals per reason. On a large
// index both passes are split into shares of their id ranges that further
// read connections of the same snapshot scan side by side, and the groups
// are merged and ranked in parts (by name) side by side too.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyses/snapshot/snapshot_helpers_internal.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// Reference and symbol ids per share of the passes.
inline constexpr std::uint64_t kGapIdsPerShare = 250000;

struct GapCensusKey {
  std::optional<std::string> lang;
  std::string kind;
  bool qualifier_captured = false;
  auto operator<=>(const GapCensusKey&) const = default;
};

struct GapCensusCounts {
  std::uint64_t total = 0, resolved = 0;
};

// Unresolved references of one name, language, kind and reason.
struct GapGroup {
  std::string name;
  std::optional<std::string> lang;
  std::string kind;
  std::string_view reason;  // one of `gap_reason`'s texts
  std::uint64_t count = 0;
  std::string example;  // the first occurrence, "path<US>000000042"
};

struct GapGrouping {
  std::map<GapCensusKey, GapCensusCounts> census;
  std::uint64_t name_asserted = 0;
  std::uint64_t tests = 0;             // test-role references in scope
  std::uint64_t tests_unresolved = 0;  // of them unresolved
  std::uint64_t builtin_only = 0, dynamic_endpoint = 0, dynamic_influenced = 0, not_reported = 0;
  std::map<std::string_view, std::uint64_t> by_reason;  // unresolved references per reason
  // The most frequent groups, at most `limit`: by count, then name,
  // language (none first), kind and reason.
  std::vector<GapGroup> top;
};

// `snapshot` is what `conn` reads (further connections must read the
// same); `generation` is the active-generation clause over
// "r.generation_id" (or empty); `lang` and `path_glob` narrow the
// references; with `exclude_tests` test-role references are only counted
// apart.
Result<GapGrouping> group_resolution_gaps(indexer::db::Connection& conn, const GenerationScope& scope,
                                          const std::optional<SnapshotKey>& snapshot, const std::string& generation, const std::optional<std::string>& lang,
                                          const std::optional<std::string>& path_glob, bool exclude_tests,
                                          std::uint64_t limit, const ScanShares& shares);

}  // namespace vossik::daemon
