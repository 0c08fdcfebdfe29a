/*
 * Checks how the server's command line becomes either a filled Cli record or a request to exit,
 * and how the log filter is chosen and parsed. parse_cli returns a variant, so the tests first
 * establish which alternative they hold and then read the record, or the exit status and text. The
 * log tests pass the --log value and the environment value straight to mcp_log_filter, so they
 * neither read nor change the real environment.
 */
#include <gtest/gtest.h>

#include "main/cli_internal.hpp"

namespace vossik::mcp_server {
namespace {

TEST(Cli, DescriptionIsValid) { EXPECT_TRUE(cmdline::validate(mcp_command()).ok()); }

TEST(Cli, OptionsFillTheRecord) {
  auto parsed = parse_cli({"--root", "r", "--db", "d.db", "--no-daemon", "--daemon-bin", "/bin/dd", "--log", "debug"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const Cli& cli = std::get<Cli>(parsed);
  EXPECT_EQ(cli.root, std::filesystem::path("r"));
  EXPECT_EQ(cli.db, std::filesystem::path("d.db"));
  EXPECT_TRUE(cli.no_daemon);
  EXPECT_FALSE(cli.one_shot);
  EXPECT_EQ(cli.daemon_bin, std::filesystem::path("/bin/dd"));
  EXPECT_EQ(cli.log, "debug");
  // A lone --one-shot is accepted, so --root is not mandatory.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse_cli({"--one-shot"})));
}

TEST(Cli, ExitRequests) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 covers a repeated option, an unknown short or long option, a missing value and a
  // value that is not UTF-8; asking for help or the version ends with 0. Each case needs at least
  // one argument, because args[0] labels a failure.
  for (const Case& c : std::vector<Case>{{{"--root", "a", "--root", "b"}, 2},
                                         {{"-r", "x"}, 2},
                                         {{"--log"}, 2},
                                         {{"--log", "\xff"}, 2},
                                         {{"--bogus"}, 2},
                                         {{"--help"}, 0},
                                         {{"-V"}, 0}}) {
    auto parsed = parse_cli(c.args);
    ASSERT_TRUE(std::holds_alternative<cmdline::ExitRequest>(parsed)) << c.args[0];
    EXPECT_EQ(std::get<cmdline::ExitRequest>(parsed).status, c.status) << c.args[0];
  }
  auto version = parse_cli({"--version"});
  EXPECT_EQ(std::get<cmdline::ExitRequest>(version).text, "vossik-mcp 0.32.2 (1f6430f)\n");
  auto help = std::get<cmdline::ExitRequest>(parse_cli({"--help"})).text;
  EXPECT_NE(help.find("MCP server for vossik \u2014 gives AI agents structural access to a codebase"), std::string::npos);
  EXPECT_NE(help.find("a `warming_up` reply then says that retrying will not finish the reconcile, and what will\n"),
            std::string::npos);
}

// A filter that gives no static decision counts here as not letting the message through.
bool passes(const log::LogFilter& f, log::Level level, std::string_view target) {
  return f.static_decision(level, target, {}).value_or(false);
}

TEST(LogFilter, ChoiceAndDirectives) {
  using log::Level;
  // --log wins over VOSSIK_LOG; the two are never merged.
  auto f = mcp_log_filter(std::string("debug"), "error");
  EXPECT_TRUE(passes(f, Level::Debug, "vossik_mcp"));
  // Default: info.
  f = mcp_log_filter(std::nullopt, nullptr);
  // nullptr stands for an unset variable and gives the default, unlike the empty string below,
  // which is a choice in its own right.
  EXPECT_TRUE(passes(f, Level::Info, "vossik_mcp"));
  EXPECT_FALSE(passes(f, Level::Debug, "vossik_mcp"));
  // An empty VOSSIK_LOG silences everything; so does an empty --log.
  EXPECT_FALSE(passes(mcp_log_filter(std::nullopt, ""), Level::Error, "vossik_mcp"));
  EXPECT_FALSE(passes(mcp_log_filter(std::string(""), "info"), Level::Error, "vossik_mcp"));
  // A VOSSIK_LOG that is not UTF-8 counts as unset.
  EXPECT_TRUE(passes(mcp_log_filter(std::nullopt, "\xff"), Level::Info, "x"));
  // Empty pieces are skipped; both directives apply.
  f = mcp_log_filter(std::nullopt, "info,,vossik_mcp=debug");
  // The directive for `vossik_mcp` also covers targets nested under it, such as
  // `vossik_mcp::stdio`. `vossik_daemon` has no directive of its own and falls back to the general
  // `info`.
  EXPECT_TRUE(passes(f, Level::Debug, "vossik_mcp::stdio"));
  EXPECT_FALSE(passes(f, Level::Debug, "vossik_daemon"));
  EXPECT_TRUE(passes(f, Level::Info, "vossik_daemon"));
}

TEST(LogFilter, BadPiecesAreReportedAndNoDefaultIsAdded) {
  std::vector<std::string> warnings;
  auto f = log::LogFilter::parse("x=loud,y=noisy", log::EmptyFilter::Nothing, &warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("ignoring `x=loud`: ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("ignoring `y=noisy`: ", 0), 0u);
  // With both pieces rejected no directive is left, and EmptyFilter::Nothing then blocks even
  // errors.
  EXPECT_FALSE(passes(f, log::Level::Error, "vossik_mcp"));
  warnings.clear();
  // One bad piece costs only itself: `info` still applies.
  f = log::LogFilter::parse("info,x=loud", log::EmptyFilter::Nothing, &warnings);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(passes(f, log::Level::Info, "vossik_mcp"));
}

}  // namespace
}  // namespace vossik::mcp_server
