// The repository map's budget and its greedy rendering.
#include <gtest/gtest.h>

#include "tools/orientation/repo_map_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using daemon::RankedSymbol;

// Pins the numbers and text of the repository map: how large a token budget a request gets, how
// that budget is divided among projects, and how ranked symbols are written out until one
// section's budget is spent. The rows built here carry just the fields set below, so the expected
// text depends on path, line, kind, name and optional signature. The rendering tests compare whole
// strings, which fixes spacing and order along with the counts.
RankedSymbol ranked(std::string path, std::string name, std::uint32_t line,
                    std::optional<std::string> signature = std::nullopt) {
  RankedSymbol s;
  s.name = std::move(name);
  s.kind = "function";
  s.path = std::move(path);
  s.start_line = line;
  s.signature = std::move(signature);
  return s;
}

TEST(RepoMap, EffectiveBudget) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::uint64_t effective;
  };
  // An absent request takes the default of 1500, while a given one is clamped to 256 through 8000,
  // so 0 becomes 256 and not the default.
  for (const Case& c : {Case{std::nullopt, 1500}, Case{0, 256}, Case{100, 256}, Case{256, 256}, Case{4000, 4000},
                        Case{8000, 8000}, Case{9000, 8000}})
    EXPECT_EQ(effective_repo_map_budget(c.requested), c.effective) << (c.requested ? *c.requested : 0);
}

TEST(RepoMap, SectionBudgets) {
  EXPECT_EQ(repo_map_section_budgets(1500, {"primary"}), (std::vector<std::uint64_t>{1500}));
  // A single project keeps the whole budget whatever it is called.
  EXPECT_EQ(repo_map_section_budgets(300, {"lib"}), (std::vector<std::uint64_t>{300}));
  EXPECT_EQ(repo_map_section_budgets(1500, {"primary", "a", "b"}), (std::vector<std::uint64_t>{900, 300, 300}));
  // Rounded down twice: floor(floor(10 * 1001 / 25) / 3) = floor(400 / 3).
  EXPECT_EQ(repo_map_section_budgets(1001, {"primary", "a", "b", "c"}),
            (std::vector<std::uint64_t>{600, 133, 133, 133}));
  std::vector<std::string> ten_links{"primary"};
  for (int i = 0; i < 10; ++i) ten_links.push_back("l" + std::to_string(i));
  // Ten links would share floor(10 * 256 / 25) = 102, or 10 each, so the minimum of 64 applies.
  // The sections then add up to 793, above the 256 passed in.
  std::vector<std::uint64_t> expected(11, 64);
  expected[0] = 153;
  EXPECT_EQ(repo_map_section_budgets(256, ten_links), expected);
}

TEST(RepoMap, RenderGroupsByFirstAppearanceAndCountsEveryPiece) {
  std::vector<RankedSymbol> rows{ranked("b.py", "beta", 3, "def beta(x)"), ranked("a.py", "alpha", 1),
                                 ranked("b.py", "gamma", 9)};
  RenderedSection all = render_repo_map_section(rows, 1000);
  EXPECT_EQ(all.map, "b.py:\n  3 function beta \u2014 def beta(x)\n  9 function gamma\n"
                     "a.py:\n  1 function alpha\n");
  EXPECT_EQ(all.shown, 3u);
  // Headers and lines each cost ceil(characters / 4), line breaks included.
  EXPECT_EQ(all.used, 2u + 8u + 5u + 2u + 5u);

  // The first line that does not fit ends the section; nothing later is tried.
  RenderedSection cut = render_repo_map_section(rows, 14);
  // The header and first line cost 2 + 8 = 10, and the gamma line would make 15. The a.py header
  // would fit at 12, yet it is not reached.
  EXPECT_EQ(cut.map, "b.py:\n  3 function beta \u2014 def beta(x)\n");
  EXPECT_EQ(cut.shown, 1u);
  EXPECT_EQ(cut.used, 10u);

  // The header alone would fit in 9, but with its first line it needs 10, so no bare header is
  // left behind or charged.
  RenderedSection none = render_repo_map_section(rows, 9);
  EXPECT_EQ(none.map, "");
  EXPECT_EQ(none.shown, 0u);
  EXPECT_EQ(none.used, 0u);
}

TEST(RepoMap, SignatureCutAtEightyCharacters) {
  const std::string long_signature(100, 'x');
  RenderedSection r = render_repo_map_section({ranked("p.rs", "f", 7, long_signature)}, 1000);
  EXPECT_EQ(r.map, "p.rs:\n  7 function f \u2014 " + std::string(80, 'x') + "\u2026\n");
}

TEST(RepoMap, CostCountsCharactersNotBytes) {
  // Header 7 characters (9 bytes), line 19 characters (24 bytes): 2 + 5
  // tokens, where bytes would give 3 + 6.
  const std::string e5 = "\u00e9\u00e9\u00e9\u00e9\u00e9";
  RenderedSection r = render_repo_map_section({ranked("\u00e9\u00e9.py", e5, 1)}, 1000);
  EXPECT_EQ(r.map, "\u00e9\u00e9.py:\n  1 function " + e5 + "\n");
  EXPECT_EQ(r.used, 2u + 5u);
}

}  // namespace
}  // namespace vossik::mcp_server
