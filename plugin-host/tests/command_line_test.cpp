/*
 * Feeds whole command lines to the parser and checks the variant it returns, with the accepted
 * modes first and the refused lines after. A line is cut at spaces by a local helper and handed
 * over as string views, so the text behind the views has to outlive the parse. Serve lines are
 * built from one shared prefix plus the options under test. The last check pins the text of the
 * ABI report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossik/plugin_host/command_line.hpp"

namespace vossik::plugin_host {
namespace {

// The returned views point into static storage that the next call clears, so a result must be used
// before split runs again. Runs of spaces give no empty words: "a  b" yields "a" and "b".
std::vector<std::string_view> split(const std::string& line) {
  static std::vector<std::string> storage;
  storage.clear();
  std::string word;
  // The added space ends the last word; without it "--abi-report" would never reach storage.
  for (char c : line + " ") {
    if (c == ' ') {
      if (!word.empty()) storage.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // Views are taken after storage has stopped growing, since a reallocation moves short strings
  // and would leave earlier views dangling.
  std::vector<std::string_view> out;
  for (const auto& s : storage) out.emplace_back(s);
  return out;
}

// Ends in a space so options can be appended directly. It makes no fuel or wall-clock choice, and
// the parser refuses a serve line that lacks one.
const std::string kServe =
    "--serve --module /m.cwasm --max-response-bytes 16777216 --memory-ceiling-bytes 67108864 --max-processes 0 "
    "--parent-pid 42 ";

TEST(CommandLine, AcceptsTheThreeModes) {
  EXPECT_TRUE(std::holds_alternative<AbiReportCommand>(*parse_command_line(split("--abi-report"))));
  const auto pre = parse_command_line(split("--module-out b --precompile --module-in a"));
  ASSERT_TRUE(pre);
  EXPECT_EQ(std::get<PrecompileCommand>(*pre).module_in, "a");
  EXPECT_EQ(std::get<PrecompileCommand>(*pre).module_out, "b");

  const auto serve = parse_command_line(
      split(kServe + "--grammar /g.wasm --grammar-name tree_sitter_python --grammar-abi-min 13 --grammar-abi-max 15 "
                     "--self-report --no-deny-network --fuel 20000000000 --wall-clock-budget-ms 30000"));
  ASSERT_TRUE(serve);
  const auto& s = std::get<ServeCommand>(*serve);
  EXPECT_EQ(s.module, "/m.cwasm");
  EXPECT_EQ(s.max_response_bytes, 16777216u);
  EXPECT_EQ(s.memory_ceiling_bytes, 67108864u);
  EXPECT_EQ(s.parent_pid, 42);
  ASSERT_TRUE(s.grammar);
  EXPECT_EQ(s.grammar->name, "python");  // the store adds the prefix back
  EXPECT_EQ(s.grammar->abi_min, 13);
  EXPECT_EQ(s.grammar->abi_max, 15);
  EXPECT_FALSE(s.deny_network);
  EXPECT_TRUE(s.self_report);
  // 20000000000 does not fit in 32 bits, so this also guards the width of the fuel value.
  EXPECT_EQ(s.fuel, 20000000000u);
  EXPECT_EQ(s.wall_clock_budget_ms, 30000u);

  // The two "no" options leave the optionals empty rather than zero, and network denial is on
  // unless --no-deny-network is given.
  const auto bare = parse_command_line(split(kServe + "--no-fuel-budget --no-wall-clock-budget"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(std::get<ServeCommand>(*bare).grammar);
  EXPECT_FALSE(std::get<ServeCommand>(*bare).fuel);
  EXPECT_FALSE(std::get<ServeCommand>(*bare).wall_clock_budget_ms);
  EXPECT_TRUE(std::get<ServeCommand>(*bare).deny_network);
}

TEST(CommandLine, RefusesEverythingElse) {
  const std::string budgets = "--no-fuel-budget --no-wall-clock-budget";
  // kServe with both "no budget" options is accepted above, so a line such as that plus --unknown
  // fails because of the added word. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer can hold.
  for (const std::string& line : {
           std::string(""),
           std::string("--abi-report --abi-report"),
           std::string("--abi-report --serve"),
           std::string("--abi-report extra"),
           std::string("--precompile --module-in a"),
           std::string("--precompile --module-in a --module-out b --fuel 1"),
           std::string("--precompile --module-in a --module-in a --module-out b"),
           kServe + "--fuel 1 --no-fuel-budget --no-wall-clock-budget",
           kServe + "--no-wall-clock-budget",
           kServe + "--no-fuel-budget --wall-clock-budget-ms 5 --no-wall-clock-budget",
           kServe + budgets + " --grammar /g.wasm --grammar-name x",
           kServe + budgets + " --module /other",
           kServe + "--fuel -1 --no-wall-clock-budget",
           kServe + "--fuel 18446744073709551616 --no-wall-clock-budget",
           kServe + budgets + " --max-response-bytes 4294967296",
           kServe + budgets + " --unknown",
           std::string("--serve --module /m --no-fuel-budget --no-wall-clock-budget"),
           kServe + "--no-fuel-budget --wall-clock-budget-ms",
       }) {
    EXPECT_FALSE(parse_command_line(split(line))) << line;
  }
}

TEST(CommandLine, ReportsTheNineKeysFromTheSharedConstants) {
  // The whole text is compared, so key order and the final newline count too. A change to any
  // reported value has to be repeated here.
  EXPECT_EQ(abi_report_text(),
            "version=0.32.2\nbuild=0.32.2 (1f6430f)\nengine=wabt 1.0.32\n"
            "engine_flags=epoch=1;fuel=1;stack=1048576;rsimd=0;rsimd_det=1;multimem=0;backtrace=0\n"
            "report=2\nfact_major=1\nfact_minor=2\nguest_major=2\nrequest_major=1\n");
}

}  // namespace
}  // namespace vossik::plugin_host
