// The innermost symbol of each line for the edge rebuild: the cases its
// order decides, and the sweep against trying every symbol on a larger
// fixture of overlapping spans.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "resolve/counts/edge_sweep_internal.hpp"

namespace vossik::indexer::resolve {
namespace {

std::optional<std::int64_t> sid_at(const std::vector<LineSymbol>& placed, std::int64_t file, std::int64_t line) {
  for (const LineSymbol& p : placed)
    if (p.at.file_id == file && p.at.line == line) return p.sid;
  return std::nullopt;
}

TEST(EdgeSweep, InnermostSymbolOfEachLine) {
  // File 1: a class (1-100) holding a method (10-20), an overlapping pair
  // that is not nested (30-45, 40-80) and a span ending before its start;
  // file 2: two equal spans with different starts and two with the same
  // start; file 3 has symbols but no lines, file 4 lines but no symbols.
  std::vector<SymbolSpan> symbols = {
      {1, 1, 100, 7}, {1, 10, 20, 8}, {1, 40, 80, 12}, {1, 30, 45, 9}, {2, 5, 9, 21}, {2, 5, 9, 20},
      {2, 1, 3, 30},  {2, 2, 4, 31},  {3, 1, 50, 40},  {1, 70, 65, 13}};
  const std::vector<FileLine> lines = {{1, 1}, {1, 10}, {1, 20}, {1, 21}, {1, 42}, {1, 58}, {1, 72},
                                       {1, 101}, {2, 3}, {2, 7}, {2, 10}, {4, 1}};
  const auto placed = innermost_symbols(symbols, lines);
  struct Case {
    std::int64_t file, line;
    std::optional<std::int64_t> sid;
    const char* why;
  };
  const Case cases[] = {
      {1, 1, 7, "a start line is inside"},
      {1, 10, 8, "the shorter span"},
      {1, 20, 8, "an end line is inside"},
      {1, 21, 7, "past the method, back in the class"},
      {1, 42, 9, "overlapping spans: the shorter, not the later start"},
      {1, 58, 12, "the shorter one has ended"},
      {1, 72, 12, "a span ending before its start holds nothing"},
      {1, 101, std::nullopt, "outside every symbol"},
      {2, 3, 31, "equal spans: the later start"},
      {2, 7, 20, "equal spans and starts: the smaller id"},
      {2, 10, std::nullopt, "after the last symbol"},
      {4, 1, std::nullopt, "a file without symbols"},
  };
  for (const Case& c : cases) EXPECT_EQ(sid_at(placed, c.file, c.line), c.sid) << c.why;
  EXPECT_EQ(placed.size(), 9u);
}

TEST(EdgeSweep, AgreesWithTryingEverySymbol) {
  std::mt19937 rng(7);
  std::vector<SymbolSpan> symbols;
  std::int64_t id = 1;
  for (std::int64_t file = 1; file <= 40; ++file) {
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const std::int64_t start = 1 + static_cast<std::int64_t>(rng() % 200);
      const std::int64_t len = static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 150 : rng() % 12);
      // Repeated spans, to reach the start and id tie-breaks.
      symbols.push_back({file, start, start + len, id});
      if (rng() % 5 == 0) symbols.push_back({file, start, start + len, id + 1000});
      ++id;
    }
  }
  std::vector<FileLine> lines;
  for (std::int64_t file = 1; file <= 41; ++file)
    for (std::int64_t line = 1; line <= 220; ++line)
      if (rng() % 3 == 0) lines.push_back({file, line});
  const std::vector<SymbolSpan> all = symbols;
  const auto placed = innermost_symbols(symbols, lines);
  std::size_t k = 0;
  for (const FileLine& at : lines) {
    const SymbolSpan* best = nullptr;
    for (const SymbolSpan& s : all) {
      if (s.file_id != at.file_id || s.start_line > at.line || s.end_line < at.line) continue;
      const auto key = [](const SymbolSpan& x) { return std::tuple(x.end_line - x.start_line, -x.start_line, x.id); };
      if (best == nullptr || key(s) < key(*best)) best = &s;
    }
    if (best == nullptr) continue;
    ASSERT_LT(k, placed.size());
    EXPECT_EQ(placed[k].at.file_id, at.file_id);
    EXPECT_EQ(placed[k].at.line, at.line);
    EXPECT_EQ(placed[k].sid, best->id) << "file " << at.file_id << " line " << at.line;
    ++k;
  }
  EXPECT_EQ(k, placed.size());
}

}  // namespace
}  // namespace vossik::indexer::resolve
