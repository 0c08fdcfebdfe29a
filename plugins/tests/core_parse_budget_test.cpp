// Every parse runs under a budget that grows with the file's size, and large
// parses take a share of the bytes parsed at once across the process.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"
#include "core/parse_guard_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/plugins/parse_share.hpp"

namespace vossik::plugins {
namespace {

using ParserPtr = std::unique_ptr<TSParser, decltype(&ts_parser_delete)>;

ParserPtr parser_for(const TSLanguage* language) {
  ParserPtr parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), language);
  return parser;
}

std::string repeat(std::string_view text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// "a<a<…<b": the TypeScript grammar holds over 700 bytes per source byte for it.
std::string comparison_chain(int n) { return repeat("a<", n) + "b\n"; }

TEST(ParseBudget, GrowsWithTheSourceSize) {
  EXPECT_EQ(parse_budget_for(0).memory_bytes, 4u << 20);
  EXPECT_EQ(parse_budget_for(1000).memory_bytes, (4u << 20) + 512'000u);
  EXPECT_EQ(parse_budget_for(0).cpu_ns, 1'000'000'000u);
  EXPECT_EQ(parse_budget_for(1000).cpu_ns, 1'010'000'000u);
}

TEST(ParseBudget, MemoryOverTheBudgetCancelsAndIsGivenBack) {
  ParserPtr parser = parser_for(tree_sitter_typescript());
  const std::string source = comparison_chain(16000);
  const std::int64_t before = parse_memory_counter();
  auto parsed = parse_within_budget(parser.get(), source, parse_budget_for(source.size()));
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "parse cancelled: over its memory budget (20 MiB for 32002 bytes of source)");
  // The cancelled parse's stacks are freed, not kept for a resumption.
  EXPECT_LT(parse_memory_counter() - before, std::int64_t{1} << 20);

  const std::string fine = "let x: number = 1;\n";
  auto next = parse_within_budget(parser.get(), fine, parse_budget_for(fine.size()));
  ASSERT_TRUE(std::holds_alternative<TreePtr>(next));
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(std::get<TreePtr>(next).get())));
}

TEST(ParseBudget, ProcessorTimeOverTheBudgetCancels) {
  // Punctuation the JavaScript grammar recovers from slowly: about 0.15 s.
  const std::string source = repeat("@#$", 2000);
  ParserPtr parser = parser_for(tree_sitter_javascript());
  auto parsed = parse_within_budget(parser.get(), source, ParseBudget{std::uint64_t{1} << 30, 1'000'000});
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "parse cancelled: over its time budget (1 ms of processor time for 6000 bytes "
                                           "of source)");
}

// The shape of a large data list, in every grammar: far below the budget at
// this size, so parsed and extracted like any file.
TEST(ParseBudget, DataListsParseWithinTheBudget) {
  const std::string items = repeat("1,", 32 * 1024) + "1";
  const struct {
    const TSLanguage* language;
    std::string source;
  } cases[] = {
      {tree_sitter_python(), "x = [" + items + "]\n"},
      {tree_sitter_javascript(), "x = [" + items + "];\n"},
      {tree_sitter_typescript(), "const x = [" + items + "];\n"},
      {guarded_ruby_grammar(), "x = [" + items + "]\n"},
      {tree_sitter_php(), "<?php $x = [" + items + "];\n"},
      {tree_sitter_rust(), "const X: [u8; 1] = [" + items + "];\n"},
      {tree_sitter_c_sharp(), "class C { int[] x = {" + items + "}; }\n"},
  };
  for (const auto& c : cases) {
    ParserPtr parser = parser_for(c.language);
    auto parsed = parse_within_budget(parser.get(), c.source, parse_budget_for(c.source.size()));
    ASSERT_TRUE(std::holds_alternative<TreePtr>(parsed)) << std::get<std::string>(parsed);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(std::get<TreePtr>(parsed).get())));
  }
}

// Waits (briefly) until `done` holds or gives up.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(ByteGate, SharesWaitUntilTheyFitInTheOrderAsked) {
  ByteGate gate(10);
  std::optional<ByteGate::Share> first(gate.acquire(6));
  std::atomic<bool> large_in{false}, small_in{false};
  std::thread large([&] {
    auto share = gate.acquire(6);
    large_in = true;
    while (!small_in) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  // 1 byte would fit beside the first share, but the 6 asked for before it go first.
  std::thread small([&] {
    auto share = gate.acquire(1);
    small_in = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(large_in);
  EXPECT_FALSE(small_in);
  first.reset();
  large.join();
  small.join();
  EXPECT_TRUE(large_in);
  EXPECT_TRUE(small_in);
  EXPECT_EQ(gate.held(), 0u);
}

TEST(ByteGate, ALargerRequestThanTheWholeRunsAlone) {
  ByteGate gate(10);
  std::optional<ByteGate::Share> small(gate.acquire(1));
  std::atomic<bool> in{false};
  std::thread large([&] {
    auto share = gate.acquire(25);
    in = true;
    EXPECT_EQ(gate.held(), 25u);
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(in);
  small.reset();
  large.join();
  EXPECT_TRUE(in);
  EXPECT_EQ(parse_gate().held(), 0u);
}

}  // namespace
}  // namespace vossik::plugins
