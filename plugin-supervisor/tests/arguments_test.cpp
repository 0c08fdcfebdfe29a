/*
 * Checks the exact command line that worker_arguments builds, where order counts as much as
 * content. A policy with both budgets and a grammar comes first, then copies of it with fields
 * cleared or set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor_test_support.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

using Args = std::vector<std::string>;

TEST(WorkerArguments, OrderAndOptionalParts) {
  HostPolicy lane = testing::test_policy();
  // This file does not exist, so resolving its path fails and the path reaches the arguments
  // unchanged.
  const GrammarSpec grammar{"/nonexistent/grammar.wasm", "tree_sitter_demo", 13, 15};
  const Args head = {"--serve", "--module", "/m.wasm", "--max-response-bytes", "16777216",
                     "--memory-ceiling-bytes", "67108864", "--max-processes", "0"};
  auto with = [&](Args tail) {
    Args out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const Args grammar_args = {"--grammar", "/nonexistent/grammar.wasm", "--grammar-name", "tree_sitter_demo",
                             "--grammar-abi-min", "13", "--grammar-abi-max", "15"};

  Args lane_expected = with(grammar_args);
  lane_expected.insert(lane_expected.end(), {"--parent-pid", "4242", "--fuel", "20000000000",
                                             "--wall-clock-budget-ms", "30000"});
  EXPECT_EQ(worker_arguments(lane, "/m.wasm", grammar, 4242), lane_expected);

  HostPolicy unmetered = lane;
  unmetered.fuel_budget.reset();
  unmetered.wall_clock_budget.reset();
  EXPECT_EQ(worker_arguments(unmetered, "/m.wasm", std::nullopt, 7),
            with({"--parent-pid", "7", "--no-fuel-budget", "--no-wall-clock-budget"}));

  // The wall-clock budget is the last argument when set, so back() is enough to check its value.
  HostPolicy odd = unmetered;
  odd.wall_clock_budget = std::chrono::milliseconds(1500);
  EXPECT_EQ(worker_arguments(odd, "/m.wasm", std::nullopt, 7).back(), "1500");
  // One nanosecond short of a millisecond is cut to 0, not rounded up to 1.
  odd.wall_clock_budget = std::chrono::nanoseconds(999999);
  EXPECT_EQ(worker_arguments(odd, "/m.wasm", std::nullopt, 7).back(), "0");

  HostPolicy open = unmetered;
  open.deny_network = false;
  // The two flags land on either side of the parent id: the self-report before it, the network
  // flag after it.
  open.self_report = true;
  EXPECT_EQ(worker_arguments(open, "/m.wasm", std::nullopt, 7),
            with({"--self-report", "--parent-pid", "7", "--no-deny-network", "--no-fuel-budget",
                  "--no-wall-clock-budget"}));
}

}  // namespace
}  // namespace vossik::plugin_supervisor
