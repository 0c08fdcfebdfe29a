// Argument vectors against the demo tree: what the parser files, and which
// requests end the process with which status and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmdline_test_support.hpp"
#include "vossik/core/cmdline.hpp"

namespace vossik::cmdline {
namespace {

// The tree is built on the first call and kept until the process ends. Every test parses against
// this one object, and the returned reference stays good after the call.
const Command& parse_tree() {
  static const Command t = testing::demo_tree();
  return t;
}

// "<path> | <slots sorted by id>": `id` a given flag, `id=v` a given value,
// `id~v` a default, `id=[a,b]` a list.
std::string dump(const Matches& root) {
  // While `out` is still empty no space goes in front of a name, so `link add up ../up` starts as
  // "link add". The program's own name does not appear, because the path begins below the root.
  std::string out;
  for (const auto& name : root.subcommand_path()) out += (out.empty() ? "" : " ") + name;
  out += " |";
  // Only the deepest level is read. A row such as `--root A init` expects "init | root=A", so it
  // also proves that a global given before the subcommand reaches the leaf.
  const Matches& leaf = root.leaf();
  auto slots = leaf.slots();
  // Sorting makes the expected text independent of both the declaration order and the order typed:
  // `plugin pack -of d` and `plugin pack d -o f` both print "dir=d out=f".
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& s : slots) {
    // A slot that was not given and has no default is left out, which is why a plain `watch` shows
    // no `db`. An empty default still counts as a value: `description` holds one empty string and
    // prints as "description~".
    if (!s.given && s.values.empty()) continue;
    out += " " + s.id;
    // A flag is shown by its id alone. Leaving here also keeps the code below from asking for the
    // last value of a slot that may hold none.
    if (s.kind == ValueKind::Flag) continue;
    out += s.given ? "=" : "~";
    // Numbers go through the typed accessor instead of the raw text, so the row for "+50" must
    // print 50 and the one for "010" must print 10. This way the table tests the conversion as
    // well as the acceptance.
    if (s.kind == ValueKind::U64) {
      out += std::to_string(*leaf.u64(s.id));
    } else if (s.kind == ValueKind::List) {
      std::string joined;
      // The separator goes before each item but the first, so empty items stay visible: "a", ""
      // and "b" print as [a,,b].
      for (std::size_t i = 0; i < s.values.size(); ++i) joined += (i ? "," : "") + s.values[i];
      out += "[" + joined + "]";
    } else {
      // The last value is the one in force, as in `--root A watch --root B`, which prints root=B.
      // The call needs at least one value; `--log=` meets that with a single empty string and
      // prints "log=".
      out += s.values.back();
    }
  }
  return out;
}

// A negative number cannot be mistaken for the 0 or 2 that the parser reports as an exit status,
// so one field can serve both kinds of row.
constexpr int kMatched = -1;

// One row of the table. `argv` leaves out the program name, and `status` decides how the rest is
// read: for kMatched `expect` is a dump and `usage` is ignored, otherwise both are joined into the
// full error text.
struct Case {
  std::vector<std::string> argv;
  int status;          // kMatched, or the exit status
  std::string expect;  // the dump, or the error text before the usage line
  std::string usage;   // for usage errors: the usage line shown
};

// These strings are initialised before main runs, while cases() builds its table on its first call
// from a running test, so the rows can copy them.
const std::string kPluginEnableUsage = "demo plugin enable [OPTIONS] <DIGEST>";
const std::string kWatchUsage = "demo watch [OPTIONS]";

// Several rows are meant to be read in pairs. `link --root x` fails for want of a subcommand,
// while a bare `link` prints help and is tested further down. `--capabilities x D` takes D into
// the list, but `--capabilities x -- D` leaves it as the digest. After `--db`, a lone "-" is a
// value, whereas `--debounce-ms` is not and leaves `--db` without one.
const std::vector<Case>& cases() {
  // Text with bad bytes is expected back with U+FFFD, written "\xEF\xBF\xBD", in their place. The
  // three bytes "\xed\xa0\x80" encode a surrogate, which UTF-8 forbids, and give three replacement
  // characters, not one. Path values are exempt: `--root \xff` comes back byte for byte.
  static const std::vector<Case> c = {
      // Plain commands, flags, defaults.
      {{"init"}, kMatched, "init |", ""},
      {{"init", "--force", "--no-rules"}, kMatched, "init | force no_rules", ""},
      {{"watch"}, kMatched, "watch | debounce_ms~200", ""},
      {{"color"}, kMatched, "color | mode~auto", ""},
      {{"color", "--mode", "never"}, kMatched, "color | mode=never", ""},
      {{"color", "--secret", "s"}, kMatched, "color | mode~auto secret=s", ""},
      {{"link", "add", "up", "../up"}, kMatched,
       "link add | description~ name=up path=../up relationship~dependency", ""},
      {{"link", "add", "--relationship", "bogus", "n", "p"}, kMatched,
       "link add | description~ name=n path=p relationship=bogus", ""},
      {{"link", "add", "n", ""}, kMatched,
       "link add | description~ name=n path= relationship~dependency", ""},
      {{"link", "list"}, kMatched, "link list |", ""},
      {{"link", "remove", ""}, kMatched, "link remove | name=", ""},
      {{"query"}, kMatched, "query |", ""},
      {{"query", "--list"}, kMatched, "query | list", ""},
      {{"query", "get_symbol", "-"}, kMatched, "query | args=- tool=get_symbol", ""},
      {{"query", "--", "-x", "--list"}, kMatched, "query | args=--list tool=-x", ""},
      {{"plugin", "status"}, kMatched, "plugin status |", ""},
      {{"plugin", "trust", "list"}, kMatched, "plugin trust list |", ""},
      {{"plugin", "trust", "add", "k", "--fingerprint", "f", "--name", "n"}, kMatched,
       "plugin trust add | fingerprint=f key_file=k name=n", ""},
      // Short and long spellings of one option give the same values.
      {{"plugin", "pack", "d", "-o", "f"}, kMatched, "plugin pack | dir=d out=f", ""},
      {{"plugin", "pack", "d", "--out", "f"}, kMatched, "plugin pack | dir=d out=f", ""},
      {{"plugin", "pack", "d", "--out=f"}, kMatched, "plugin pack | dir=d out=f", ""},
      {{"plugin", "pack", "-of", "d"}, kMatched, "plugin pack | dir=d out=f", ""},
      {{"plugin", "pack", "-o=f", "d"}, kMatched, "plugin pack | dir=d out=f", ""},
      {{"plugin", "pack", "d", "--expect-digest", "not-a-digest"}, kMatched,
       "plugin pack | dir=d expect_digest=not-a-digest", ""},
      // Paths are bytes: not UTF-8 is fine, empty is not.
      {{"plugin", "pack", "\xff\xfe"}, kMatched, "plugin pack | dir=\xff\xfe", ""},
      {{"watch", "--db", "-"}, kMatched, "watch | db=- debounce_ms~200", ""},
      // Strict unsigned integers.
      {{"watch", "--debounce-ms", "+50"}, kMatched, "watch | debounce_ms=50", ""},
      {{"watch", "--debounce-ms", "010"}, kMatched, "watch | debounce_ms=10", ""},
      {{"watch", "--debounce-ms=0"}, kMatched, "watch | debounce_ms=0", ""},
      {{"watch", "--debounce-ms", "18446744073709551615"}, kMatched,
       "watch | debounce_ms=18446744073709551615", ""},
      // Lists: greedy up to the next option, split at commas, repeatable.
      {{"plugin", "enable", "D", "--capabilities", "a,b", "--capabilities", "c"}, kMatched,
       "plugin enable | capabilities=[a,b,c] digest=D", ""},
      {{"plugin", "enable", "D", "--capabilities", "a", "b"}, kMatched,
       "plugin enable | capabilities=[a,b] digest=D", ""},
      {{"plugin", "enable", "D", "--capabilities=a,,b"}, kMatched,
       "plugin enable | capabilities=[a,,b] digest=D", ""},
      {{"plugin", "enable", "--capabilities", "x", "--", "D"}, kMatched,
       "plugin enable | capabilities=[x] digest=D", ""},
      {{"plugin", "enable", "D", "--capabilities", "x", "--derived-names"}, kMatched,
       "plugin enable | capabilities=[x] derived_names digest=D", ""},
      {{"plugin", "enable", "D", "--grant", "a,b"}, kMatched, "plugin enable | digest=D grant=a,b",
       ""},
      // Globals: anywhere, last level wins, a flag anywhere is true.
      {{"--root", "A", "init"}, kMatched, "init | root=A", ""},
      {{"init", "--root", "A"}, kMatched, "init | root=A", ""},
      {{"--root", "A", "watch", "--root", "B"}, kMatched, "watch | debounce_ms~200 root=B", ""},
      {{"--root", "B", "plugin", "status", "--root", "A"}, kMatched, "plugin status | root=A", ""},
      {{"plugin", "status", "--root", "D"}, kMatched, "plugin status | root=D", ""},
      {{"--log-json", "init"}, kMatched, "init | log_json", ""},
      {{"--log-json", "init", "--log-json"}, kMatched, "init | log_json", ""},
      {{"--root", "\xff", "init"}, kMatched, "init | root=\xff", ""},
      {{"--log=", "init"}, kMatched, "init | log=", ""},

      // Usage errors, status 2.
      {{"--root", "x"}, 2,
       "error: 'demo' requires a subcommand but one was not provided\n"
       "  [subcommands: init, query, watch, color, link, plugin, help]",
       "demo [OPTIONS] <COMMAND>"},
      {{"link", "--root", "x"}, 2,
       "error: 'demo link' requires a subcommand but one was not provided\n"
       "  [subcommands: add, list, remove, help]",
       "demo link [OPTIONS] <COMMAND>"},
      {{"nope"}, 2, "error: unrecognized subcommand 'nope'", "demo [OPTIONS] <COMMAND>"},
      {{"plugin", "list"}, 2, "error: unrecognized subcommand 'list'",
       "demo plugin [OPTIONS] <COMMAND>"},
      {{"init", "--version"}, 2, "error: unexpected argument '--version' found",
       "demo init [OPTIONS]"},
      {{"init", "-V"}, 2, "error: unexpected argument '-V' found", "demo init [OPTIONS]"},
      {{"init", "--bogus"}, 2, "error: unexpected argument '--bogus' found", "demo init [OPTIONS]"},
      {{"init", "-x"}, 2, "error: unexpected argument '-x' found", "demo init [OPTIONS]"},
      {{"init", "--force", "--force"}, 2, "error: the argument '--force' cannot be used multiple times",
       "demo init [OPTIONS]"},
      {{"--root", "A", "--root", "B", "init"}, 2,
       "error: the argument '--root <ROOT>' cannot be used multiple times",
       "demo [OPTIONS] <COMMAND>"},
      {{"link", "list", "--json=yes"}, 2,
       "error: unexpected value 'yes' for '--json' found; no more were expected",
       "demo link list [OPTIONS]"},
      {{"plugin", "status", "foo"}, 2, "error: unexpected argument 'foo' found",
       "demo plugin status [OPTIONS]"},
      {{"link", "add", "a", "b", "c"}, 2, "error: unexpected argument 'c' found",
       "demo link add [OPTIONS] <NAME> <PATH>"},
      {{"link", "add", "n"}, 2,
       "error: the following required arguments were not provided:\n  <PATH>",
       "demo link add [OPTIONS] <NAME> <PATH>"},
      {{"plugin", "trust", "add", "k", "--fingerprint", "f"}, 2,
       "error: the following required arguments were not provided:\n  --name <NAME>",
       "demo plugin trust add [OPTIONS] --fingerprint <FINGERPRINT> --name <NAME> <KEY_FILE>"},
      {{"plugin", "trust", "add"}, 2,
       "error: the following required arguments were not provided:\n"
       "  --fingerprint <FINGERPRINT>\n  --name <NAME>\n  <KEY_FILE>",
       "demo plugin trust add [OPTIONS] --fingerprint <FINGERPRINT> --name <NAME> <KEY_FILE>"},
      // The list swallows the digest, which is then missing.
      {{"plugin", "enable", "--capabilities", "x", "D"}, 2,
       "error: the following required arguments were not provided:\n  <DIGEST>", kPluginEnableUsage},
      // Exclusions, in either order.
      {{"plugin", "enable", "D", "--grant", "x", "--capabilities", "a"}, 2,
       "error: the argument '--grant <GRANT>' cannot be used with '--capabilities <CAPABILITIES>...'",
       kPluginEnableUsage},
      {{"plugin", "enable", "D", "--capabilities", "a", "--grant", "x"}, 2,
       "error: the argument '--capabilities <CAPABILITIES>...' cannot be used with '--grant <GRANT>'",
       kPluginEnableUsage},
      {{"plugin", "enable", "D", "--bridges", "b", "--grant", "x"}, 2,
       "error: the argument '--bridges <BRIDGES>...' cannot be used with '--grant <GRANT>'",
       kPluginEnableUsage},
      {{"plugin", "enable", "D", "--grant", "x", "--derived-names"}, 2,
       "error: the argument '--grant <GRANT>' cannot be used with '--derived-names'",
       kPluginEnableUsage},
      // Values.
      {{"watch", "--debounce-ms"}, 2,
       "error: a value is required for '--debounce-ms <DEBOUNCE_MS>' but none was supplied",
       kWatchUsage},
      {{"watch", "--db"}, 2, "error: a value is required for '--db <DB>' but none was supplied",
       kWatchUsage},
      {{"watch", "--db", "--debounce-ms", "5"}, 2,
       "error: a value is required for '--db <DB>' but none was supplied", kWatchUsage},
      {{"watch", "--db", ""}, 2, "error: invalid value '' for '--db <DB>': a path must not be empty",
       kWatchUsage},
      {{"watch", "--db="}, 2, "error: invalid value '' for '--db <DB>': a path must not be empty",
       kWatchUsage},
      {{"plugin", "pack", ""}, 2, "error: invalid value '' for '<DIR>': a path must not be empty",
       "demo plugin pack [OPTIONS] <DIR>"},
      {{"color", "--mode", "bad"}, 2,
       "error: invalid value 'bad' for '--mode <MODE>'\n  [possible values: always, never, auto]",
       "demo color [OPTIONS]"},
      {{"--log", "a\xff", "init"}, 2,
       "error: invalid value 'a\xEF\xBF\xBD' for '--log <LOG>': not valid UTF-8",
       "demo [OPTIONS] <COMMAND>"},
      {{"query", "\xc3"}, 2, "error: invalid value '\xEF\xBF\xBD' for '[TOOL]': not valid UTF-8",
       "demo query [OPTIONS] [TOOL] [ARGS]"},
      {{"plugin", "enable", "D", "--capabilities", "ok", "\xed\xa0\x80"}, 2,
       "error: invalid value '\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD' for '--capabilities "
       "<CAPABILITIES>...': not valid UTF-8",
       kPluginEnableUsage},
      {{"in\xffit"}, 2, "error: invalid UTF-8 was detected in argument 'in\xEF\xBF\xBDit'",
       "demo [OPTIONS] <COMMAND>"},
      {{"init", "--fo\xffrce"}, 2,
       "error: invalid UTF-8 was detected in argument '--fo\xEF\xBF\xBDrce'", "demo init [OPTIONS]"},
      // `help` takes command names only.
      {{"help", "nope"}, 2, "error: unrecognized subcommand 'nope'", "demo help [COMMAND]..."},
      {{"help", "init", "extra"}, 2, "error: unexpected argument 'extra' found",
       "demo help [COMMAND]..."},
      {{"link", "help", "--root"}, 2, "error: unexpected argument '--root' found",
       "demo link help [COMMAND]..."},
      // An option that fails before -h is reached wins.
      {{"init", "--bogus", "-h"}, 2, "error: unexpected argument '--bogus' found",
       "demo init [OPTIONS]"},
  };
  return c;
}

// Each argument gets its own brackets so that empty ones and spaces can be seen in a failure
// message: {"link", "remove", ""} becomes "demo [link] [remove] []".
std::string describe(const std::vector<std::string>& argv) {
  std::string out = "demo";
  for (const auto& a : argv) out += " [" + a + "]";
  return out;
}

TEST(CmdlineParse, TableOfArgumentVectors) {
  for (const auto& c : cases()) {
    // All rows share the assertions below, so the trace is what tells which argument vector
    // failed.
    SCOPED_TRACE(describe(c.argv));
    const auto outcome = parse(parse_tree(), c.argv);
    if (c.status == kMatched) {
      // This must be an ASSERT, because the next line reads the matches, which exist only after a
      // successful parse. The error text is evaluated only when the assertion fails, and that is
      // exactly when there is an exit to read. A failure here ends the whole table, while a failed
      // EXPECT lets the later rows run.
      ASSERT_TRUE(outcome.matched()) << outcome.exit().text;
      EXPECT_EQ(dump(outcome.matches()), c.expect);
      continue;
    }
    // The mirror of the check above: an unexpected match is dumped, to show how the parser filed
    // arguments it should have refused.
    ASSERT_FALSE(outcome.matched()) << dump(outcome.matches());
    const auto& e = outcome.exit();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.kind, ExitKind::UsageError);
    EXPECT_TRUE(e.to_stderr());
    // The whole text is compared, blank lines and final newline included. For `init -x` it is
    // "error: unexpected argument '-x' found", an empty line, "Usage: demo init [OPTIONS]", an
    // empty line, and the closing hint. The usage line belongs to the level where parsing stopped,
    // so `--root A --root B init` shows the one for `demo`, not for `demo init`.
    EXPECT_EQ(e.text, c.expect + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

// Covers the values that the U64 kind must turn down. The upper limit is exact:
// 18446744073709551615 is accepted in the table above, and 18446744073709551616, which is 2^64, is
// refused here. One leading plus sign is allowed, but not a plus sign alone, nor two, nor a plus
// followed by a minus.
TEST(CmdlineParse, UnsignedIntegerRefusals) {
  // Looping by std::string turns each literal into a string that can go straight into the argument
  // vector. The last value is three bytes of valid UTF-8, so it has to fail as a non-ASCII digit
  // and not as bad encoding.
  for (const std::string v :
       {"-5", "1e3", "0x10", "", "18446744073709551616", "99999999999999999999", " 7", "7 ", "+",
        "++5", "+-5", "5a", "\xef\xbc\x95" /* fullwidth 5 */}) {
    SCOPED_TRACE("value [" + v + "]");
    const auto outcome = parse(parse_tree(), {"watch", "--debounce-ms", v});
    ASSERT_FALSE(outcome.matched());
    EXPECT_EQ(outcome.exit().status, 2);
    // Only the part that names the option is compared, so the stated reason may differ from value
    // to value, say between an empty text and one that is too large.
    EXPECT_NE(outcome.exit().text.find("for '--debounce-ms <DEBOUNCE_MS>'"), std::string::npos)
        << outcome.exit().text;
  }
}

// The expected pages come from render_help itself. This test therefore fixes which command's page
// is chosen, in which mode and with which status, but not the wording of the page.
TEST(CmdlineParse, HelpAndVersionRequests) {
  // `kind` is kept apart from `status` because status 0 covers both Help and Version, and status 2
  // is shared by BareHelp and the usage errors.
  struct Req {
    std::vector<std::string> argv;
    ExitKind kind;
    int status;
    std::string text;
  };
  const auto& t = parse_tree();
  // `-h` asks for the short page, while `--help` and the `help` command ask for the long one. A
  // group with nothing after it prints its short page with status 2, even when a global came
  // earlier, as in `--root x plugin`. In `init -h --bogus` the help request is met first, so the
  // unknown option is never reported. `help` can also be asked about itself, at the top and inside
  // a group.
  const std::vector<Req> reqs = {
      {{}, ExitKind::BareHelp, 2, render_help(t, {}, HelpMode::Short)},
      {{"link"}, ExitKind::BareHelp, 2, render_help(t, {"link"}, HelpMode::Short)},
      {{"--root", "x", "plugin"}, ExitKind::BareHelp, 2, render_help(t, {"plugin"}, HelpMode::Short)},
      {{"plugin", "trust"}, ExitKind::BareHelp, 2,
       render_help(t, {"plugin", "trust"}, HelpMode::Short)},
      {{"-V"}, ExitKind::Version, 0, "demo 1.2.3 (abc1234)\n"},
      {{"--version"}, ExitKind::Version, 0, "demo 1.2.3 (abc1234)\n"},
      {{"--root", "x", "--version"}, ExitKind::Version, 0, "demo 1.2.3 (abc1234)\n"},
      {{"-h"}, ExitKind::Help, 0, render_help(t, {}, HelpMode::Short)},
      {{"--help"}, ExitKind::Help, 0, render_help(t, {}, HelpMode::Long)},
      {{"help"}, ExitKind::Help, 0, render_help(t, {}, HelpMode::Long)},
      {{"plugin", "-h"}, ExitKind::Help, 0, render_help(t, {"plugin"}, HelpMode::Short)},
      {{"plugin", "--help"}, ExitKind::Help, 0, render_help(t, {"plugin"}, HelpMode::Long)},
      {{"help", "plugin"}, ExitKind::Help, 0, render_help(t, {"plugin"}, HelpMode::Long)},
      {{"plugin", "help", "trust", "add"}, ExitKind::Help, 0,
       render_help(t, {"plugin", "trust", "add"}, HelpMode::Long)},
      {{"help", "plugin", "pack"}, ExitKind::Help, 0,
       render_help(t, {"plugin", "pack"}, HelpMode::Long)},
      {{"plugin", "pack", "-h"}, ExitKind::Help, 0, render_help(t, {"plugin", "pack"}, HelpMode::Short)},
      {{"init", "-h", "--bogus"}, ExitKind::Help, 0, render_help(t, {"init"}, HelpMode::Short)},
      {{"help", "help"}, ExitKind::Help, 0, render_help(t, {"help"}, HelpMode::Long)},
      {{"link", "help", "help"}, ExitKind::Help, 0, render_help(t, {"link", "help"}, HelpMode::Long)},
  };
  for (const auto& r : reqs) {
    SCOPED_TRACE(describe(r.argv));
    const auto outcome = parse(t, r.argv);
    ASSERT_FALSE(outcome.matched());
    EXPECT_EQ(outcome.exit().kind, r.kind);
    EXPECT_EQ(outcome.exit().status, r.status);
    // The stream follows the status: a page that was asked for goes to stdout, and the same page
    // shown because a subcommand is missing goes to stderr.
    EXPECT_EQ(outcome.exit().to_stderr(), r.status != 0);
    EXPECT_EQ(outcome.exit().text, r.text);
  }
}

// Here `--root` is given at the top and again on the deepest command, while `--log` appears only
// at the top and `--log-json` only at the bottom.
TEST(CmdlineParse, GlobalsAreSeenAtEveryLevel) {
  const auto outcome = parse(parse_tree(), {"--root", "A", "--log", "x", "plugin", "trust", "list",
                                      "--root", "B", "--log-json"});
  ASSERT_TRUE(outcome.matched()) << outcome.exit().text;
  // The walk visits demo, plugin, trust and list, and stops at the null pointer that the leaf
  // returns. Each level must report root as "B", so the value given last reaches the levels above
  // it as well, and the "A" given at the top is no longer seen even there.
  for (const Matches* m = &outcome.matches(); m != nullptr; m = m->subcommand()) {
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->value("root"), "B");
    EXPECT_EQ(m->value("log"), "x");
    EXPECT_TRUE(m->flag("log_json"));
  }
}

TEST(CmdlineParse, QueriesOnMatches) {
  const auto outcome = parse(parse_tree(), {"link", "add", "n", "p", "--description", "d"});
  ASSERT_TRUE(outcome.matched()) << outcome.exit().text;
  const Matches& root = outcome.matches();
  EXPECT_EQ(root.name(), "demo");
  EXPECT_EQ(root.subcommand_name(), "link");
  EXPECT_EQ(root.subcommand_path(), (std::vector<std::string>{"link", "add"}));
  // The leaf is a reference into `outcome`, so it may be used only while `outcome` is alive.
  const Matches& add = root.leaf();
  EXPECT_EQ(add.name(), "add");
  // `given` tells whether the user typed the option, and `value` tells what is in force.
  // `relationship` shows the difference: it was not typed, yet it has the value "dependency" from
  // its default.
  EXPECT_TRUE(add.given("description"));
  EXPECT_FALSE(add.given("relationship"));
  EXPECT_EQ(add.value("relationship"), "dependency");
  EXPECT_EQ(add.value("root"), std::nullopt);
  EXPECT_FALSE(add.flag("log_json"));
  // An id that no argument declares gives an empty list and is not a failure, so a misspelt id in
  // a caller looks the same as an option that was left out.
  EXPECT_TRUE(add.values("nothing").empty());
  EXPECT_EQ(add.subcommand(), nullptr);

  const auto watch = parse(parse_tree(), {"watch"});
  ASSERT_TRUE(watch.matched());
  // The default is declared as the text "200" and comes back as a number, so defaults take the
  // same conversion as typed values.
  EXPECT_EQ(watch.matches().leaf().u64("debounce_ms"), 200u);
  // `db` was not given and has no default, so the numeric accessor answers with nullopt and not
  // with zero.
  EXPECT_EQ(watch.matches().leaf().u64("db"), std::nullopt);
}

// Covers the accessors that return an error object where the plain ones return nullopt, an empty
// list or a null pointer. None of them ends the process.
TEST(CmdlineParse, RecordExtractionErrors) {
  const auto outcome = parse(parse_tree(), {"link", "list"});
  ASSERT_TRUE(outcome.matched());
  const Matches& list = outcome.matches().leaf();

  // `link list` declares no `digest`, so the accessor has to report it as missing. The message
  // carries the id as passed in, without dashes or angle brackets.
  auto missing = list.required_value("digest");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "the following required argument was not provided: digest");
  auto missing_u64 = list.required_u64("debounce_ms");
  ASSERT_FALSE(missing_u64.ok());
  EXPECT_EQ(missing_u64.error().message(),
            "the following required argument was not provided: debounce_ms");

  // The same call is made at both ends of the path: the leaf has nothing below it and fails, while
  // the root succeeds and leads to "link".
  auto no_sub = list.required_subcommand();
  ASSERT_FALSE(no_sub.ok());
  EXPECT_EQ(no_sub.error().message(), "a subcommand is required but one was not provided");
  auto sub = outcome.matches().required_subcommand();
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ((*sub)->name(), "link");

  // The error is built from the name alone, so a caller can report a subcommand it does not handle
  // without having any matches at hand.
  EXPECT_EQ(Matches::unrecognized_subcommand("frob").message(),
            "the subcommand 'frob' wasn't recognized");

  // The path selects the usage line, here that of `demo link list`. The function adds the "error:
  // " prefix and the closing hint, so the message must be passed without them.
  const auto e = usage_error(parse_tree(), {"link", "list"}, "the subcommand 'frob' wasn't recognized");
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.kind, ExitKind::UsageError);
  EXPECT_EQ(e.text,
            "error: the subcommand 'frob' wasn't recognized\n\n"
            "Usage: demo link list [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

TEST(CmdlineParse, ArgcArgvSkipsTheProgramPath) {
  // The trailing null pointer mirrors what main receives, and the count of 3 leaves it out. The
  // first entry is a full path, which must not be taken for a subcommand.
  const char* argv[] = {"/usr/bin/demo", "init", "--force", nullptr};
  const auto outcome = parse(parse_tree(), 3, argv);
  ASSERT_TRUE(outcome.matched()) << outcome.exit().text;
  EXPECT_EQ(dump(outcome.matches()), "init | force");
}

using CmdlineExitDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in "DeathTest" before the others, so a renamed suite
// would lose that order.
TEST(CmdlineExitDeathTest, UsageErrorGoesToStderrWithStatus2) {
  const auto outcome = parse(parse_tree(), {"init", "--bogus"});
  ASSERT_FALSE(outcome.matched());
  // The statement runs in a child process, so the exit does not end the test program. The last
  // argument is a pattern searched for in what the child wrote to stderr.
  EXPECT_EXIT(exit_with(outcome.exit()), ::testing::ExitedWithCode(2),
              "error: unexpected argument '--bogus' found");
}

TEST(CmdlineExitDeathTest, HelpExitsWithStatus0AndNothingOnStderr) {
  const auto outcome = parse(parse_tree(), {"-V"});
  ASSERT_FALSE(outcome.matched());
  // The pattern matches only empty output, so the check fails if the version line, or anything
  // else, is written to stderr.
  EXPECT_EXIT(exit_with(outcome.exit()), ::testing::ExitedWithCode(0), "^$");
}

TEST(CmdlineExitDeathTest, ParseOrExitReturnsMatches) {
  const char* argv[] = {"demo", "init", nullptr};
  // This call runs in the test process itself. If a valid command line made it exit, the whole
  // test program would stop here and not just this test.
  const Matches m = parse_or_exit(parse_tree(), 2, argv);
  EXPECT_EQ(m.subcommand_name(), "init");
  const char* bad[] = {"demo", "link", nullptr};
  // A bare `link` asks for no help and contains no wrong argument, yet it must end with status 2
  // and put the page, with its usage line, on stderr.
  EXPECT_EXIT(parse_or_exit(parse_tree(), 2, bad), ::testing::ExitedWithCode(2), "Usage: demo link");
}

}  // namespace
}  // namespace vossik::cmdline
