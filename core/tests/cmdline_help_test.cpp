// Golden help pages of the demo tree, and the description checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline_test_support.hpp"
#include "vossik/core/cmdline.hpp"

namespace vossik::cmdline {
namespace {

// Built once and shared by the tests, which is sound because they get it as const; a test that
// needs another shape builds its own Command.
const Command& tree() {
  static const Command t = testing::demo_tree();
  return t;
}

std::string help(const std::vector<std::string>& path, HelpMode mode) {
  return render_help(tree(), path, mode);
}

// Commands and options stand in two columns, with the text two spaces behind the longest entry.
// The generated rows, `help`, `-h` and `-V`, come last in their sections. An option without a
// short name is indented by six, so the long names line up with the one after `-h, `.
TEST(CmdlineHelp, ProgramShortHelp) {
  const char* expected = R"(demo: a small tool for testing the parser

Usage: demo [OPTIONS] <COMMAND>

Commands:
  init    Write a default config
  query   Ask the index a question
  watch   Watch the project
  color   Pick a colour mode
  link    Manage links
  plugin  Build and install packages
  help    Print this message or the help of the given subcommand(s)

Options:
      --root <ROOT>  Project root
      --log <LOG>    Logging filter
      --log-json     Emit logs as JSON
  -h, --help         Print help
  -V, --version      Print version
)";
  EXPECT_EQ(help({}, HelpMode::Short), expected);
  // Nothing at this level has a long text, so --help shows the same page.
  EXPECT_EQ(help({}, HelpMode::Long), expected);
}

TEST(CmdlineHelp, GroupWithLongAbout) {
  // This group has a long about, which changes the `-h` row to point at `--help`. No `-V` row
  // appears, as the version belongs to the program and not to its subcommands.
  EXPECT_EQ(help({"plugin"}, HelpMode::Short), R"(Build and install packages

Usage: demo plugin [OPTIONS] <COMMAND>

Commands:
  pack    Build a package from a directory
  enable  Approve a package
  trust   The trust store
  status  What is installed
  help    Print this message or the help of the given subcommand(s)

Options:
      --root <ROOT>  Project root
      --log <LOG>    Logging filter
      --log-json     Emit logs as JSON
  -h, --help         Print help (see more with '--help')
)");
  // In the long page each option takes its own lines with the text indented by ten, while the
  // command list keeps its columns. The first line ends in a period here and has none in the short
  // page.
  EXPECT_EQ(help({"plugin"}, HelpMode::Long), R"(Build and install packages.

TWO FAMILIES:
`pack` works on a file; `enable` on the project.

Usage: demo plugin [OPTIONS] <COMMAND>

Commands:
  pack    Build a package from a directory
  enable  Approve a package
  trust   The trust store
  status  What is installed
  help    Print this message or the help of the given subcommand(s)

Options:
      --root <ROOT>
          Project root

      --log <LOG>
          Logging filter

      --log-json
          Emit logs as JSON

  -h, --help
          Print help (see a summary with '-h')
)");
}

TEST(CmdlineHelp, OptionWithLongHelpAndShortName) {
  // The widest entry sets the column: `--expect-digest <EXPECT_DIGEST>` is 31 characters, plus six
  // of indent and two of gap, so the help text starts after 39. One option with a long help is
  // enough to change the `-h` row.
  EXPECT_EQ(help({"plugin", "pack"}, HelpMode::Short), R"(Build a package from a directory

Usage: demo plugin pack [OPTIONS] <DIR>

Arguments:
  <DIR>  The directory to pack

Options:
  -o, --out <OUT>                      Where to write
      --expect-digest <EXPECT_DIGEST>  The digest these bytes must have
      --root <ROOT>                    Project root
      --log <LOG>                      Logging filter
      --log-json                       Emit logs as JSON
  -h, --help                           Print help (see more with '--help')
)");
  // An option without a long help shows its short one here. Blank lines inside a long help carry
  // over as paragraph breaks, and the heading line is printed as plain text.
  EXPECT_EQ(help({"plugin", "pack"}, HelpMode::Long), R"(Build a package from a directory

Usage: demo plugin pack [OPTIONS] <DIR>

Arguments:
  <DIR>
          The directory to pack

Options:
  -o, --out <OUT>
          Where to write

      --expect-digest <EXPECT_DIGEST>
          The digest these bytes must have.

          # WHY

          A mismatch is a refusal.

      --root <ROOT>
          Project root

      --log <LOG>
          Logging filter

      --log-json
          Emit logs as JSON

  -h, --help
          Print help (see a summary with '-h')
)");
}

TEST(CmdlineHelp, DefaultsAndUnhelpedPositionals) {
  // A default that is the empty string is still shown, as `[default: ]`, so it differs from having
  // none. `<PATH>` has no help and its row ends with the name.
  EXPECT_EQ(help({"link", "add"}, HelpMode::Short), R"(Add a link

Usage: demo link add [OPTIONS] <NAME> <PATH>

Arguments:
  <NAME>  Routing key
  <PATH>

Options:
      --relationship <RELATIONSHIP>  One of: base | dependency [default: dependency]
      --description <DESCRIPTION>    Free-form description [default: ]
      --root <ROOT>                  Project root
      --log <LOG>                    Logging filter
      --log-json                     Emit logs as JSON
  -h, --help                         Print help
)");
  // The default follows the help text on the same line, and `--db`, having neither help nor
  // default, stands alone.
  EXPECT_EQ(help({"watch"}, HelpMode::Short), R"(Watch the project

Usage: demo watch [OPTIONS]

Options:
      --db <DB>
      --debounce-ms <DEBOUNCE_MS>  Debounce window (ms) [default: 200]
      --root <ROOT>                Project root
      --log <LOG>                  Logging filter
      --log-json                   Emit logs as JSON
  -h, --help                       Print help
)");
}

TEST(CmdlineHelp, PossibleValuesAndHiddenOption) {
  // The default comes before the possible values, which keep the order always, never, auto and are
  // not sorted.
  EXPECT_EQ(help({"color"}, HelpMode::Short), R"(Pick a colour mode

Usage: demo color [OPTIONS]

Options:
      --mode <MODE>  When to colour [default: auto] [possible values: always, never, auto]
      --root <ROOT>  Project root
      --log <LOG>    Logging filter
      --log-json     Emit logs as JSON
  -h, --help         Print help
)");
}

TEST(CmdlineHelp, LongAboutOnlyPutsEveryEntryOnItsOwnLines) {
  // No option here has a long help of its own, yet each gets separate lines: the layout is chosen
  // for the page as a whole, and the long about is enough. Square brackets mark the positionals as
  // optional, against `<DIR>` for a required one.
  EXPECT_EQ(help({"query"}, HelpMode::Long), R"(Ask the index a question.

Exit 0 when the tool answered.

Usage: demo query [OPTIONS] [TOOL] [ARGS]

Arguments:
  [TOOL]
          Tool name

  [ARGS]
          The tool's arguments

Options:
      --list
          List the tools

      --root <ROOT>
          Project root

      --log <LOG>
          Logging filter

      --log-json
          Emit logs as JSON

  -h, --help
          Print help (see a summary with '-h')
)");
}

TEST(CmdlineHelp, RequiredOptionsInUsageAndNestedGroup) {
  // Required options are spelled out in the usage line, between `[OPTIONS]` and the positionals.
  // `[OPTIONS]` stays, since optional ones remain. In the list below, a required option looks like
  // any other.
  EXPECT_EQ(help({"plugin", "trust", "add"}, HelpMode::Short), R"(Anchor a key

Usage: demo plugin trust add [OPTIONS] --fingerprint <FINGERPRINT> --name <NAME> <KEY_FILE>

Arguments:
  <KEY_FILE>  Key file

Options:
      --fingerprint <FINGERPRINT>  The fingerprint
      --name <NAME>
      --root <ROOT>                Project root
      --log <LOG>                  Logging filter
      --log-json                   Emit logs as JSON
  -h, --help                       Print help
)");
  // The usage line carries the full path from the program down, and a nested group gets its own
  // generated `help` row.
  EXPECT_EQ(help({"plugin", "trust"}, HelpMode::Short), R"(The trust store

Usage: demo plugin trust [OPTIONS] <COMMAND>

Commands:
  add   Anchor a key
  list  Every anchor
  help  Print this message or the help of the given subcommand(s)

Options:
      --root <ROOT>  Project root
      --log <LOG>    Logging filter
      --log-json     Emit logs as JSON
  -h, --help         Print help
)");
}

TEST(CmdlineHelp, HelpOfHelp) {
  // The `help` command has no options, so neither `[OPTIONS]` nor an options section is printed.
  // It has no long text, so even the long mode keeps the two columns.
  EXPECT_EQ(help({"help"}, HelpMode::Long),
            R"(Print this message or the help of the given subcommand(s)

Usage: demo help [COMMAND]...

Arguments:
  [COMMAND]...  Print help for the subcommand(s)
)");
  // Below a group the same command is reached through that group's path; only the usage line is
  // compared.
  EXPECT_NE(help({"link", "help"}, HelpMode::Short).find("Usage: demo link help [COMMAND]...\n"),
            std::string::npos);
}

TEST(CmdlineHelp, UsageLines) {
  // The usage text comes without the `Usage: ` label, which the help page and the error message
  // put in front.
  EXPECT_EQ(render_usage(tree(), {}), "demo [OPTIONS] <COMMAND>");
  EXPECT_EQ(render_usage(tree(), {"plugin", "enable"}), "demo plugin enable [OPTIONS] <DIGEST>");
  EXPECT_EQ(render_usage(tree(), {"plugin", "status"}), "demo plugin status [OPTIONS]");
}

TEST(CmdlineHelp, ProgramWithoutSubcommandsOrGlobals) {
  // The shape of the daemon and MCP server command lines.
  Command prog("tool");
  prog.about("Long-lived tool")
      .version("0.1.0 (deadbee)")
      .arg(Arg::option("root", ValueKind::Path).required().help("Project root"))
      .arg(Arg::option("idle_min", ValueKind::U64).default_value("30").help("Idle timeout"))
      .arg(Arg::flag("no_daemon").help("Skip the daemon"));
  // A failed ASSERT ends the test here, so the pages below are never rendered from a description
  // that did not validate.
  ASSERT_TRUE(validate(prog).ok());
  // No text here is long, so the long mode prints the compact page. Underscores in an id become
  // dashes in the option, while the value name keeps them: `idle_min` gives `--idle-min
  // <IDLE_MIN>`.
  EXPECT_EQ(render_help(prog, {}, HelpMode::Long), R"(Long-lived tool

Usage: tool [OPTIONS] --root <ROOT>

Options:
      --root <ROOT>          Project root
      --idle-min <IDLE_MIN>  Idle timeout [default: 30]
      --no-daemon            Skip the daemon
  -h, --help                 Print help
  -V, --version              Print version
)");
  // The value given is a valid number, which leaves the missing `--root` as the single reason to
  // refuse the line.
  auto missing = parse(prog, {"--idle-min", "5"});
  ASSERT_FALSE(missing.matched());
  EXPECT_EQ(missing.exit().text,
            "error: the following required arguments were not provided:\n  --root <ROOT>\n\n"
            "Usage: tool [OPTIONS] --root <ROOT>\n\nFor more information, try '--help'.\n");
  auto ok = parse(prog, {"--root", "r"});
  // `matches()` is read only after a match and `exit()` only after a refusal, so ASSERT guards
  // each before use.
  ASSERT_TRUE(ok.matched()) << ok.exit().text;
  // The option was not on the line, so this is the default text "30", read as a number.
  EXPECT_EQ(ok.matches().u64("idle_min"), 30u);
  EXPECT_EQ(ok.matches().value("root"), "r");
  EXPECT_FALSE(ok.matches().flag("no_daemon"));
  // Without help_when_bare an empty line is parsed and checked like any other.
  auto bare = parse(prog, {});
  ASSERT_FALSE(bare.matched());
  EXPECT_EQ(bare.exit().kind, ExitKind::UsageError);
}

TEST(CmdlineHelp, MultiLineTextsAndDefaultsInLongHelp) {
  Command prog("t");
  prog.arg(Arg::option("a", ValueKind::Text).help("line one\nline two"))
      .arg(Arg::option("bb", ValueKind::U64)
               .default_value("7")
               .help("Short")
               .long_help("Short.\n\nMore."))
      .arg(Arg::option("c", ValueKind::Text).default_value("x"));
  ASSERT_TRUE(validate(prog).ok());
  // The second line of a help text is indented to the help column: `--bb <BB>` has 9 characters,
  // plus six and two, which makes 17. With no about text the page opens with the usage line. An
  // option that has only a default shows just that.
  EXPECT_EQ(render_help(prog, {}, HelpMode::Short), R"(Usage: t [OPTIONS]

Options:
      --a <A>    line one
                 line two
      --bb <BB>  Short [default: 7]
      --c <C>    [default: x]
  -h, --help     Print help (see more with '--help')
)");
  // `--bb` now shows its long help instead of the short one, and the default becomes a paragraph
  // of its own after a blank line. The two lines of `--a` stay together, as no blank line parts
  // them.
  EXPECT_EQ(render_help(prog, {}, HelpMode::Long), R"(Usage: t [OPTIONS]

Options:
      --a <A>
          line one
          line two

      --bb <BB>
          Short.

          More.

          [default: 7]

      --c <C>
          [default: x]

  -h, --help
          Print help (see a summary with '-h')
)");
}

TEST(CmdlineHelp, DocSplitsShortAndLongHelp) {
  // The first paragraph, without its closing period, becomes the short text. The whole doc is kept
  // as the long text only if there is a second paragraph. `First. Still first.` loses just the
  // last period, and `version 1.2` ends in a digit, so nothing is cut.
  struct DocCase {
    std::string doc;
    std::string short_text;
    std::optional<std::string> long_text;
  };
  const std::vector<DocCase> cases = {
      {"One paragraph without a period", "One paragraph without a period", std::nullopt},
      {"One paragraph.", "One paragraph", std::nullopt},
      {"Ends with a version 1.2", "Ends with a version 1.2", std::nullopt},
      {"First.\n\nSecond.", "First", "First.\n\nSecond."},
      {"First. Still first.\n\n# HEADING\n\nBody", "First. Still first", "First. Still first.\n\n# HEADING\n\nBody"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Arguments and commands are both put through the table, so the split has to stay the same for
    // the two.
    const Arg a = Arg::flag("x").doc(c.doc);
    EXPECT_EQ(a.get_help(), c.short_text);
    EXPECT_EQ(a.get_long_help(), c.long_text);
    const Command cmd = Command("c").doc(c.doc);
    EXPECT_EQ(cmd.get_about(), c.short_text);
    EXPECT_EQ(cmd.get_long_about(), c.long_text);
  }
}

// Both names come from the id: the long name turns `_` into `-`, and the value name is the id in
// capitals. A positional has no long name and a flag no value name; both come back as empty
// strings.
TEST(CmdlineHelp, NamesFollowIds) {
  const Arg a = Arg::option("debounce_ms", ValueKind::U64);
  EXPECT_EQ(a.get_long(), "debounce-ms");
  EXPECT_EQ(a.get_value_name(), "DEBOUNCE_MS");
  const Arg p = Arg::positional("key_file", ValueKind::Path);
  EXPECT_EQ(p.get_long(), "");
  EXPECT_EQ(p.get_value_name(), "KEY_FILE");
  EXPECT_EQ(Arg::flag("log_json").get_value_name(), "");
}

// The pages above are rendered from this tree without a check of their own, so this test covers
// their precondition.
TEST(CmdlineValidate, DemoTreeIsValid) { EXPECT_TRUE(validate(tree()).ok()); }

TEST(CmdlineValidate, RefusesDescriptionMistakes) {
  using VK = ValueKind;
  // `what` labels the case in a failure. Give each command exactly one mistake, because the loop
  // checks for a refusal and not for its message; a second mistake would hide a rule that no
  // longer works.
  struct Bad {
    std::string what;
    Command cmd;
  };
  std::vector<Bad> bad;
  // The second argument is given another long name, so the clash is in the id alone; the next case
  // turns this round.
  bad.push_back({"duplicate id", Command("p").arg(Arg::flag("a")).arg(Arg::option("a", VK::Text).long_name("b"))});
  bad.push_back({"duplicate long", Command("p").arg(Arg::flag("a")).arg(Arg::flag("b").long_name("a"))});
  bad.push_back({"short -h taken", Command("p").arg(Arg::flag("a").short_name('h'))});
  // No long name is set; the id itself yields `--help`, which is already taken by the generated
  // option.
  bad.push_back({"long --help taken", Command("p").arg(Arg::flag("help"))});
  bad.push_back({"-V taken with a version", Command("p").version("1").arg(Arg::flag("a").short_name('V'))});
  bad.push_back({"flag with default", Command("p").arg(Arg::flag("a").default_value("x"))});
  // With an optional `a` before a required `b`, a line with one value would leave it unclear which
  // of them was meant.
  bad.push_back({"required after optional positional",
                 Command("p").arg(Arg::positional("a", VK::Text)).arg(Arg::positional("b", VK::Text).required())});
  bad.push_back({"unknown conflict", Command("p").arg(Arg::flag("a").conflicts_with("zz"))});
  // An enum must list its values, and as the next case shows, another kind may not.
  bad.push_back({"enum without values", Command("p").arg(Arg::option("a", VK::Enum))});
  bad.push_back({"values on text", Command("p").arg(Arg::option("a", VK::Text).possible_values({"x"}))});
  bad.push_back({"enum default not a value",
                 Command("p").arg(Arg::option("a", VK::Enum).possible_values({"x"}).default_value("y"))});
  // The default is text until it is read, so it has to be checked against the kind: -1 is no
  // unsigned number.
  bad.push_back({"u64 default not a number", Command("p").arg(Arg::option("a", VK::U64).default_value("-1"))});
  bad.push_back({"version on a subcommand", Command("p").subcommand(Command("s").version("1"))});
  // `help` is generated for each group, so a declared one would appear twice.
  bad.push_back({"user help subcommand", Command("p").subcommand(Command("help"))});
  bad.push_back({"duplicate subcommand", Command("p").subcommand(Command("s")).subcommand(Command("s"))});
  // A word on the line could be either the positional's value or a subcommand's name.
  bad.push_back({"positional beside subcommands",
                 Command("p").arg(Arg::positional("a", VK::Text)).subcommand(Command("s"))});
  bad.push_back({"required subcommand missing", Command("p").subcommand_required()});
  // A global flag reaches the subcommands too, so `a` would have two meanings below `s`.
  bad.push_back({"global shadowed below",
                 Command("p").arg(Arg::flag("a").global()).subcommand(Command("s").arg(Arg::flag("a")))});
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(validate(b.cmd).ok());
  }
}

}  // namespace
}  // namespace vossik::cmdline
