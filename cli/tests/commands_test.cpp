// Argument vectors against the `vossik` command description: the parsed
// record (in its debug text form) or the parser's exit request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands_internal.hpp"
#include "vossik/core/cmdline.hpp"

namespace vossik::cli {
namespace {

// Holds the description in a function static: it is built on first use and then shared by the
// parsing, validation and help tests.
const cmdline::Command& program() {
  static const cmdline::Command p = Cli::description();
  return p;
}

// One shape for three endings: a parsed record, an exit the parser asks for, and a failed
// conversion into Cli. The -1 cannot be mistaken for an exit status, which is 0 or 2 in these
// tests.
struct Outcome {
  int status = 0;        // -1: parsed
  std::string text;      // record debug text, or the exit text
};

// Takes a line through both stages, first the generic parser and then Cli::from_arg_matches, and
// returns as soon as one of them ends it. `index`, for example, gives -1 and a record ending in
// `command: Index { db: None } }`, while `index --db` gives status 2 and an error text.
Outcome run_parse(const std::vector<std::string>& args) {
  cmdline::ParseOutcome parsed = cmdline::parse(program(), args);
  if (!parsed.matched()) return {parsed.exit().status, parsed.exit().text};
  Result<Cli> cli = Cli::from_arg_matches(parsed.matches());
  // A value refused during conversion counts as a usage error like the parser's own, so a table
  // row that expects 2 does not tell which stage refused it.
  if (!cli.ok()) return {2, cli.error().message()};
  return {-1, debug_text(*cli)};
}

// Runs the parser library's own checks over the description. The other tests parse with the same
// description, so a failure here is the one to look at first.
TEST(CliDescription, PassesTheParserChecks) {
  Status st = cmdline::validate(program());
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().one_line());
}

// Opening of the record when no global option is given. It stops just before the command, so a
// table row holds only that part: `plugin retry` becomes this text, then `Plugin(Retry)`, then a
// closing brace.
constexpr const char* kNoGlobals = "Cli { root: None, log: None, log_json: false, command: ";

struct ParseCase {
  std::vector<std::string> args;
  // The command's debug text when the line parses with no global options
  // set; empty for a usage error.
  std::string command;
};

// Pins the debug text of the record for each row, so adding, renaming or reordering a field of a
// command means changing the rows that print it.
TEST(CliParse, RecordsForEveryCommand) {
  // The rows fix the edges as well as the usual forms. `--debounce-ms` takes 18446744073709551615,
  // the largest 64-bit unsigned number, and reads `+50` as 50, but refuses one more, `-5` and
  // `1e3`. `--capabilities a,b --capabilities c` gives a, b, c, and the option also takes the
  // words after it, so a digest placed behind it is lost. `--grant` excludes `--capabilities`,
  // `--bridges` and `--derived-names`. `rules --check --hooks` does parse, because rules::run is
  // what refuses it. An empty string passes for a link path or a digest but not for `--db` or
  // `--key`.
  const std::vector<ParseCase> cases = {
      // top level
      {{"init"}, "Init { force: false, no_rules: false }"},
      {{"init", "--force", "--no-rules"}, "Init { force: true, no_rules: true }"},
      {{"init", "--force", "--force"}, ""},
      {{"rules"}, "Rules { check: false, force: false, hooks: false }"},
      {{"rules", "--check", "--force"}, "Rules { check: true, force: true, hooks: false }"},
      {{"rules", "--check", "--hooks"}, "Rules { check: true, force: false, hooks: true }"},
      {{"query"}, "Query { tool: None, args: None, list: false, db: None }"},
      {{"query", "--list"}, "Query { tool: None, args: None, list: true, db: None }"},
      {{"query", "get_symbol", "-"},
       "Query { tool: Some(\"get_symbol\"), args: Some(\"-\"), list: false, db: None }"},
      {{"query", "t", "{}", "--db", "x.db"},
       "Query { tool: Some(\"t\"), args: Some(\"{}\"), list: false, db: Some(\"x.db\") }"},
      {{"query", "a", "b", "c"}, ""},
      {{"index"}, "Index { db: None }"},
      {{"index", "--db", "/tmp/i.db"}, "Index { db: Some(\"/tmp/i.db\") }"},
      {{"index", "--db"}, ""},
      {{"index", "--db", ""}, ""},
      {{"watch"}, "Watch { db: None, debounce_ms: 200 }"},
      {{"watch", "--debounce-ms", "0"}, "Watch { db: None, debounce_ms: 0 }"},
      {{"watch", "--debounce-ms", "+50"}, "Watch { db: None, debounce_ms: 50 }"},
      {{"watch", "--debounce-ms", "18446744073709551615"},
       "Watch { db: None, debounce_ms: 18446744073709551615 }"},
      {{"watch", "--debounce-ms", "18446744073709551616"}, ""},
      {{"watch", "--debounce-ms", "-5"}, ""},
      {{"watch", "--debounce-ms", "1e3"}, ""},
      {{"doctor"}, "Doctor { db: None }"},
      {{"doctor", "--db", "d"}, "Doctor { db: Some(\"d\") }"},
      {{"frobnicate"}, ""},
      {{"init", "--version"}, ""},
      // link
      {{"link", "add", "up", "../up"},
       "Link(Add { name: \"up\", path: \"../up\", relationship: \"dependency\", description: \"\" })"},
      {{"link", "add", "up", "", "--relationship", "Base", "--description", "d e"},
       "Link(Add { name: \"up\", path: \"\", relationship: \"Base\", description: \"d e\" })"},
      {{"link", "add", "up"}, ""},
      {{"link", "list"}, "Link(List { json: false })"},
      {{"link", "list", "--json"}, "Link(List { json: true })"},
      {{"link", "list", "--json", "x"}, ""},
      {{"link", "remove", "WEB"}, "Link(Remove { name: \"WEB\" })"},
      {{"link", "remove"}, ""},
      {{"link", "approve", "home"}, "Link(Approve { name: \"home\" })"},
      {{"link", "approve"}, ""},
      {{"link", "rename"}, ""},
      // plugin: file family
      {{"plugin", "pack", "d"}, "Plugin(Pack { dir: \"d\", out: None, expect_digest: None })"},
      {{"plugin", "pack", "d", "-o", "f"},
       "Plugin(Pack { dir: \"d\", out: Some(\"f\"), expect_digest: None })"},
      {{"plugin", "pack", "d", "--out", "f", "--expect-digest", "nonsense"},
       "Plugin(Pack { dir: \"d\", out: Some(\"f\"), expect_digest: Some(\"nonsense\") })"},
      {{"plugin", "pack"}, ""},
      {{"plugin", "inspect", "p"}, "Plugin(Inspect { package: \"p\", json: false })"},
      {{"plugin", "inspect", "p", "--json", "--json"}, ""},
      {{"plugin", "validate", "p"}, "Plugin(Validate { package: \"p\" })"},
      {{"plugin", "validate", "a", "b"}, ""},
      {{"plugin", "digest", "p"}, "Plugin(Digest { package: \"p\" })"},
      // plugin: add, install, check, enable
      {{"plugin", "add"},
       "Plugin(Add { source: None, sha256: None, signature_url: None, registry_url: None, "
       "grant: None, yes: false })"},
      {{"plugin", "add", "--yes"},
       "Plugin(Add { source: None, sha256: None, signature_url: None, registry_url: None, "
       "grant: None, yes: true })"},
      {{"plugin", "add", "x.qar", "--grant", "a,b", "--yes", "--sha256", "s",
        "--signature-url", "u", "--registry-url", "r"},
       "Plugin(Add { source: Some(\"x.qar\"), sha256: Some(\"s\"), signature_url: Some(\"u\"), "
       "registry_url: Some(\"r\"), grant: Some(\"a,b\"), yes: true })"},
      {{"plugin", "install"}, ""},
      {{"plugin", "install", "pkg@1"},
       "Plugin(Install { source: \"pkg@1\", sha256: None, registry_url: None })"},
      {{"plugin", "check", "D", "--repo", "/r", "--derived-names"},
       "Plugin(Check { digest: \"D\", repo: Some(\"/r\"), derived_names: true })"},
      {{"plugin", "check"}, ""},
      {{"plugin", "enable", "D"},
       "Plugin(Enable { digest: \"D\", grant: None, capabilities: [], bridges: [], "
       "derived_names: false })"},
      {{"plugin", "enable", "D", "--capabilities", "a,b", "--capabilities", "c"},
       "Plugin(Enable { digest: \"D\", grant: None, capabilities: [\"a\", \"b\", \"c\"], "
       "bridges: [], derived_names: false })"},
      {{"plugin", "enable", "D", "--capabilities", "a", "b", "--bridges",
        "ts:call->php:function", "--derived-names"},
       "Plugin(Enable { digest: \"D\", grant: None, capabilities: [\"a\", \"b\"], "
       "bridges: [\"ts:call->php:function\"], derived_names: true })"},
      {{"plugin", "enable", "D", "--grant", "requested"},
       "Plugin(Enable { digest: \"D\", grant: Some(\"requested\"), capabilities: [], bridges: [], "
       "derived_names: false })"},
      // the list option swallows the digest, which is then missing
      {{"plugin", "enable", "--capabilities", "x", "D"}, ""},
      {{"plugin", "enable", "D", "--grant", "g", "--capabilities", "c"}, ""},
      {{"plugin", "enable", "D", "--capabilities", "c", "--grant", "g"}, ""},
      {{"plugin", "enable", "D", "--bridges", "b", "--grant", "g"}, ""},
      {{"plugin", "enable", "D", "--derived-names", "--grant", "g"}, ""},
      {{"plugin", "enable", "D", "--grant", "g", "--derived-names"}, ""},
      // plugin: project family
      {{"plugin", "status"}, "Plugin(Status)"},
      {{"plugin", "status", "foo"}, ""},
      {{"plugin", "update"}, "Plugin(Update { check: false })"},
      {{"plugin", "update", "--check"}, "Plugin(Update { check: true })"},
      {{"plugin", "update", "--check", "--check"}, ""},
      {{"plugin", "retry"}, "Plugin(Retry)"},
      {{"plugin", "rollback"}, "Plugin(Rollback)"},
      {{"plugin", "disable", ""}, "Plugin(Disable { digest: \"\" })"},
      {{"plugin", "disable"}, ""},
      {{"plugin", "remove", "D"}, "Plugin(Remove { digest: \"D\" })"},
      {{"plugin", "remove", "D", "E"}, ""},
      {{"plugin", "doctor"}, "Plugin(Doctor)"},
      {{"plugin", "gc"}, "Plugin(Gc { dry_run: false })"},
      {{"plugin", "gc", "--dry-run"}, "Plugin(Gc { dry_run: true })"},
      // plugin: trust, sign, key, catalog
      {{"plugin", "trust", "add", "k.pub", "--fingerprint", "F", "--name", "N"},
       "Plugin(Trust(Add { key_file: \"k.pub\", fingerprint: \"F\", name: \"N\" }))"},
      {{"plugin", "trust", "add", "k.pub", "--fingerprint", "F"}, ""},
      {{"plugin", "trust", "list"}, "Plugin(Trust(List))"},
      {{"plugin", "trust", "list", "x"}, ""},
      {{"plugin", "trust", "remove", "anything"},
       "Plugin(Trust(Remove { fingerprint: \"anything\" }))"},
      {{"plugin", "trust", "frob"}, ""},
      {{"plugin", "sign", "p.qar", "--key", "k", "-o", "o"},
       "Plugin(Sign { package: \"p.qar\", key: \"k\", out: Some(\"o\"), raw: false })"},
      {{"plugin", "sign", "p.qar", "--key", "k", "--out", "o", "--raw"},
       "Plugin(Sign { package: \"p.qar\", key: \"k\", out: Some(\"o\"), raw: true })"},
      {{"plugin", "sign", "p.qar", "--raw"}, ""},
      {{"plugin", "sign", "p.qar", "--key", ""}, ""},
      {{"plugin", "key", "generate", "out"}, "Plugin(Key(Generate { out: \"out\" }))"},
      {{"plugin", "key", "generate"}, ""},
      {{"plugin", "key", "generate", "--out", "x"}, ""},
      {{"plugin", "key", "fingerprint", "k.pub"}, "Plugin(Key(Fingerprint { file: \"k.pub\" }))"},
      {{"plugin", "catalog"}, "Plugin(Catalog { source: None })"},
      {{"plugin", "catalog", "a"}, "Plugin(Catalog { source: Some(\"a\") })"},
      {{"plugin", "catalog", "a", "b"}, ""},
  };
  for (const auto& c : cases) {
    // Rebuilds the command line for the failure messages, which otherwise would not show the row.
    // An empty argument shows up only as an extra space.
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    Outcome got = run_parse(c.args);
    // An empty command marks a row that must be refused. Only the status is compared, not the
    // wording, and 2 rules out help or version requests, which end with 0.
    if (c.command.empty()) {
      EXPECT_EQ(got.status, 2) << "vossik" << line << " gave " << got.text;
    } else {
      EXPECT_EQ(got.status, -1) << "vossik" << line << " gave " << got.text;
      EXPECT_EQ(got.text, kNoGlobals + c.command + " }") << "vossik" << line;
    }
  }
}

// Global options may stand before the command, between its words or after it, and their values
// land in Cli itself, not in the command's record. `plugin --root /r status` and `plugin status
// --root /r` therefore give the same text.
TEST(CliParse, GlobalOptionsAtAnyDepth) {
  const std::string index_rec = "Index { db: None }";
  const std::string status_rec = "Plugin(Status)";
  const std::string list_rec = "Link(List { json: false })";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The third row sets `--root` at two levels: `--root /a index --root /b` must give `/b`, so the
  // later, deeper value wins instead of being refused as a repeat.
  const std::vector<Case> cases = {
      {{"--root", "/r", "index"}, "Cli { root: Some(\"/r\"), log: None, log_json: false, command: " + index_rec + " }"},
      {{"index", "--root", "/r"}, "Cli { root: Some(\"/r\"), log: None, log_json: false, command: " + index_rec + " }"},
      {{"--root", "/a", "index", "--root", "/b"},
       "Cli { root: Some(\"/b\"), log: None, log_json: false, command: " + index_rec + " }"},
      {{"plugin", "status", "--root", "/r"},
       "Cli { root: Some(\"/r\"), log: None, log_json: false, command: " + status_rec + " }"},
      {{"plugin", "--root", "/r", "status"},
       "Cli { root: Some(\"/r\"), log: None, log_json: false, command: " + status_rec + " }"},
      {{"link", "list", "--log", "debug", "--log-json"},
       "Cli { root: None, log: Some(\"debug\"), log_json: true, command: " + list_rec + " }"},
      {{"--log-json", "link", "list", "--log", "warn"},
       "Cli { root: None, log: Some(\"warn\"), log_json: true, command: " + list_rec + " }"},
  };
  for (const auto& c : cases) {
    Outcome got = run_parse(c.args);
    EXPECT_EQ(got.status, -1) << got.text;
    EXPECT_EQ(got.text, c.expected);
  }
}

// Separates two ways of getting a help page. A command that lacks its subcommand shows the page as
// an error, status 2 on standard error; help or version asked for by name ends with 0 on standard
// output.
TEST(CliParse, BareCommandsShowHelpWithUsageStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stdout;
    // A piece of the page is enough, so a row survives changes elsewhere in the text; the column
    // spacing inside the piece still counts.
    std::string contains;
  };
  // The version rows hold the exact version and build text and change with it. `help index`, `link
  // help add` and `plugin disable -h` reach a command's page by three different routes.
  const std::vector<Case> cases = {
      {{}, 2, false, "Usage: vossik [OPTIONS] <COMMAND>"},
      {{"--root", "/r"}, 2, false, ""},
      {{"link"}, 2, false, "remove   Remove a `[[links]]` entry by case-insensitive name match"},
      {{"plugin"}, 2, false, "Usage: vossik plugin [OPTIONS] <COMMAND>"},
      {{"plugin", "trust"}, 2, false, "add     Anchor a publisher key, under a label YOU choose"},
      {{"plugin", "key"}, 2, false, "fingerprint  Print the fingerprint of a public key file"},
      {{"--version"}, 0, true, "vossik 0.32.2 (1f6430f)\n"},
      {{"-V"}, 0, true, "vossik 0.32.2 (1f6430f)\n"},
      {{"help", "index"}, 0, true, "One-shot index of the project. No daemon, no watcher"},
      {{"link", "help", "add"}, 0, true, "Usage: vossik link add [OPTIONS] <NAME> <PATH>"},
      {{"plugin", "disable", "-h"}, 0, true, "<DIGEST>"},
  };
  for (const auto& c : cases) {
    cmdline::ParseOutcome parsed = cmdline::parse(program(), c.args);
    // Help and version count as exits, not matches. The ASSERT has to come first because the lines
    // after it read exit().
    ASSERT_FALSE(parsed.matched());
    EXPECT_EQ(parsed.exit().status, c.status);
    EXPECT_EQ(parsed.exit().to_stderr(), !c.to_stdout);
    EXPECT_NE(parsed.exit().text.find(c.contains), std::string::npos) << parsed.exit().text;
  }
}

// Fixes the order and the one-line summaries of the `plugin` subcommands, so a change of wording
// or position in the description has to be repeated here.
TEST(CliHelp, PluginSubcommandsInOrderWithTheirAbouts) {
  std::string page = cmdline::render_help(program(), {"plugin"}, cmdline::HelpMode::Short);
  // Each entry is a full row: two spaces, the name padded to eight characters (the width of
  // `validate` and `rollback`), two more spaces, the summary and the line end. Because of the line
  // end a wrapped summary would fail, and a longer subcommand name that widened the column would
  // shift the rows.
  const std::vector<std::string> lines = {
      "  pack      Build a `.qar` from a directory tree\n",
      "  inspect   Print what a package declares\n",
      "  validate  Parse and validate, printing the refusal if there is one\n",
      "  digest    Print both digests: install identity and extraction identity\n",
      "  add       THE ONE COMMAND. Locate a package, verify it, show what approving would do, "
      "ask ONCE, and then do all of it\n",
      "  install   Install a package into the USER-SCOPED store, pinned by digest\n",
      "  check     Run C1, the conformance check — isolated runtime validation — and record the verdict. With "
      "`--repo`, run the package over that tree instead and record NOTHING\n",
      "  enable    Approve an installed package for THIS project, with an explicit capability "
      "grant\n",
      "  status    What is installed, what this project has approved, which authority is in "
      "force, and what durable activation state owes\n",
      "  update    Unattended updates: check every `[update.\"<package id>\"]` entry in `.vossik.toml`, and "
      "APPLY the ones where nothing about the authority changed\n",
      "  retry     Finish whatever durable state says an activation still owes\n",
      "  rollback  Switch back to the retained generation\n",
      "  disable   Withdraw this project's approval. The package stays installed\n",
      "  remove    Delete a package from the user-scoped store, and withdraw this project's "
      "approval of it\n",
      "  doctor    Diagnose this project's plugin installation. READ ONLY\n",
      "  gc        Reclaim generations and package bytes that nothing can reach\n",
      "  trust     The operator's publisher trust store: which signing keys this machine "
      "anchors\n",
      "  sign      Sign a `.qar`, writing the detached `.qars` beside it\n",
      "  key       Publisher key material\n",
      "  catalog   Read the distribution catalog, VERIFY ITS SIGNATURE, and report what it says. "
      "Read only\n",
  };
  // Position behind the last match. Searching from here instead of from 0 is what tests the order:
  // were `digest` printed above `validate`, its row would lie before this point and not be found.
  std::size_t at = 0;
  for (const auto& l : lines) {
    std::size_t found = page.find(l, at);
    // Must stop the test: going on with npos would make the sum below wrap round to a small
    // number, and later rows would be searched from a wrong place.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << page;
    at = found + l.size();
  }
}

// Checks what the help pages add to or drop from the description: default values in brackets, and
// paragraphs that only the long form shows.
TEST(CliHelp, DefaultsAndLongHelps) {
  std::string watch = cmdline::render_help(program(), {"watch"}, cmdline::HelpMode::Short);
  EXPECT_NE(watch.find("Run an in-foreground watcher: initial reconciliation, then live updates "
                       "via `inotify`. Ctrl-C to exit"),
            std::string::npos);
  // The default shown is the same 200 that `watch` without the option parses to in the table of
  // commands.
  EXPECT_NE(watch.find("Overrides `[watcher] debounce_ms` in `.vossik.toml` [default: 200]"),
            std::string::npos)
      << watch;
  std::string add = cmdline::render_help(program(), {"link", "add"}, cmdline::HelpMode::Short);
  EXPECT_NE(add.find("[default: dependency]"), std::string::npos) << add;
  // An empty default is still printed, as a bracket with nothing after the colon.
  EXPECT_NE(add.find("Free-form description stored in the manifest [default: ]"),
            std::string::npos)
      << add;
  std::string rules = cmdline::render_help(program(), {"rules"}, cmdline::HelpMode::Long);
  EXPECT_NE(rules.find("Refresh the AI agent instruction rules in this project.\n\n`init` writes"),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("Separate from the rule files because it is a different kind of thing"),
            std::string::npos);
  // The passage just found in the long page must be absent from the short one; the two checks
  // together show that the mode makes the difference and not a change of wording.
  std::string rules_short = cmdline::render_help(program(), {"rules"}, cmdline::HelpMode::Short);
  EXPECT_EQ(rules_short.find("Separate from the rule files"), std::string::npos);
}

}  // namespace
}  // namespace vossik::cli
