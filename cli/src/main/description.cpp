// The description of the `vossik` program: global options, the eight
// commands and the `link` subcommands. The `plugin` subcommands come from
// PluginCommand::augment_subcommands (cli/src/plugin/).
#include <string>

#include "commands_internal.hpp"

namespace vossik::cli {

namespace {

using cmdline::Arg;
using cmdline::Command;
using VK = cmdline::ValueKind;

// Shared by the `query`, `index`, `watch` and `doctor` options so that their help reads the same.
// The path it promises is built separately, in default_db_path(), so a new default location has to
// be changed in both places.
constexpr const char* kDbHelp = "Path to the SQLite DB. Defaults to `<root>/.vossik/index.db`";

// Both flags reach run_init() unchanged. With no `--root`, run() gives this command the current
// directory itself, while the other project commands go through root discovery.
Command init_command() {
  return Command("init")
      .about("Write a default `.vossik.toml` and generate AI agent instruction rules")
      .arg(Arg::flag("force").help("Overwrite an existing config and rules without prompting"))
      .arg(Arg::flag("no_rules").help("Skip generating AI agent instruction rules"));
}

// The three flags are independent here: the description declares no conflict between them, so any
// combination reaches rules::run(). The number that call returns becomes the exit status, which
// lets `--check` end non-zero without an error line being printed.
Command rules_command() {
  return Command("rules")
      .doc("Refresh the AI agent instruction rules in this project.\n\n"
           "`init` writes these once, at first run. Nothing refreshed them afterwards, so every "
           "existing project stayed frozen on whatever copy shipped the day it was initialised — "
           "which is how a rewrite of the shell rule reached the MCP server's own "
           "`instructions` and reached no repository's `AGENTS.md` at all. Run this after an "
           "upgrade; run `--check` in CI.")
      .arg(Arg::flag("check").help("Report what is stale and exit non-zero. Writes nothing"))
      .arg(Arg::flag("force").help(
          "Also write the marker block into a shared file that carries vossik guidance of its "
          "own and no markers. Off by default because that text is presumed to be yours"))
      .arg(Arg::flag("hooks").doc(
          "Also install the Claude Code hook that reports what depends on a public symbol you "
          "just changed, and register it in `.claude/settings.json` without disturbing anything "
          "else there.\n\n"
          "Separate from the rule files because it is a different kind of thing: those are "
          "INSTRUCTIONS, which every runtime reads, and this RUNS whether or not the agent "
          "remembers to."));
}

// Neither positional is marked required, because `--list` is used without a tool name and the
// arguments may be left out. Their order is part of the command line: the first word is the tool,
// the second its JSON, so swapping the two declarations would break existing scripts and hooks.
Command query_command() {
  return Command("query")
      .doc("Ask the index a question from a shell — the MCP tools, reachable by a hook, a "
           "pre-commit, a CI step or a human.\n\n"
           "`vossik query change_impact '{\"symbol_ids\":[123]}'`\n\n"
           "Prints the tool's own JSON, disclosure envelope included. Exit 0 when the tool "
           "answered, 1 when it refused, 2 on a usage or transport failure — so a script can "
           "branch on the verdict rather than parse for it.\n"
           "A batch (`\"query\": [..]`) exits 1 only when EVERY entry refused; otherwise 0, with "
           "each refused entry's `error` in `batches`.")
      .arg(Arg::positional("tool", VK::Text)
               .help("Tool name, e.g. `change_impact`. Omit with `--list` to see what this build "
                     "serves"))
      .arg(Arg::positional("args", VK::Text)
               .help("The tool's arguments as a JSON object. Omitted means `{}`; `-` reads them "
                     "from stdin, which is how a hook passes a value it just computed without "
                     "quoting it through a shell"))
      .arg(Arg::flag("list").help("List the tools this build serves and exit"))
      .arg(Arg::option("db", VK::Path).help(kDbHelp));
}

// The only option of its own is the database path. When it names the project's default database,
// however it is spelled, run_index() first looks for a live daemon; with a separate path that
// probe is skipped.
Command index_command() {
  return Command("index")
      .about("One-shot index of the project. No daemon, no watcher")
      .arg(Arg::option("db", VK::Path).help(kDbHelp));
}

// The debounce default is given as text although the option holds a number, so it must stay a
// plain unsigned integer in milliseconds. run() passes the value on to run_watch() next to the
// database path.
Command watch_command() {
  return Command("watch")
      .about("Run an in-foreground watcher: initial reconciliation, then live updates via "
             "`inotify`. Ctrl-C to exit")
      .arg(Arg::option("db", VK::Path).help(kDbHelp))
      .arg(Arg::option("debounce_ms", VK::U64)
               .default_value("200")
               .help("Debounce window for coalescing events (ms). Overrides `[watcher] "
                     "debounce_ms` in `.vossik.toml`"));
}

// run() hands over only the path of the database, not whether it is the default one. The command's
// yes or no becomes exit status 0 or 1, so a script can test the health of an install without
// reading the report.
Command doctor_command() {
  return Command("doctor")
      .about("Diagnose the local install: DB, schema, daemon lockfile, index freshness, resolver "
             "health, watch set, watcher config, plugin set, free disk space")
      .arg(Arg::option("db", VK::Path).help(kDbHelp));
}

// `link` does nothing by itself and needs one of the four subcommands. For `add`, the name comes
// before the path. The relationship is declared as plain text, and the five words are listed only
// in its help, so this description does not reject another word. An empty description is the
// default, and append_link_table() then writes no `description` line. `remove` compares names by
// ASCII case folding: `Docs` removes a link named `docs`.
Command link_command() {
  return Command("link")
      .about("Manage `[[links]]` entries in `.vossik.toml`")
      .subcommand_required()
      .help_when_bare()
      .subcommand(
          Command("add")
              .about("Append a `[[links]]` entry to `.vossik.toml`")
              .arg(Arg::positional("name", VK::Text)
                       .required()
                       .help("Routing key for the `project=` MCP parameter (case-insensitive; "
                             "`primary` is reserved)"))
              .arg(Arg::positional("path", VK::Text)
                       .required()
                       .help("Absolute, `~/…`, or relative path to the linked project root. "
                             "Relative paths are resolved against the manifest dir"))
              .arg(Arg::option("relationship", VK::Text)
                       .default_value("dependency")
                       .help("One of: base | dependency | fork_source | sibling | worktree. "
                             "`worktree` means another checkout of THIS repository: reachable "
                             "by name, never part of a fan-out"))
              .arg(Arg::option("description", VK::Text)
                       .default_value("")
                       .help("Free-form description stored in the manifest")))
      .subcommand(Command("list")
                      .about("List configured links with live daemon status. Pass --json for "
                             "stable machine-readable output (schema_version: 1)")
                      .arg(Arg::flag("json")))
      .subcommand(Command("remove")
                      .about("Remove a `[[links]]` entry by case-insensitive name match")
                      .arg(Arg::positional("name", VK::Text).required()))
      .subcommand(Command("approve")
                      .about("Show where a `[[links]]` entry leads and approve it for this "
                             "project. A link is followed only once you approve it; `add` "
                             "approves what it writes")
                      .arg(Arg::positional("name", VK::Text).required()));
}

// Builds only the outer command and its long help. The subcommands are attached in the last step,
// so the two family lists in the text are written by hand and have to be kept in line with them
// and with needs_project().
Command plugin_command() {
  Command plugin("plugin");
  // The result of this chain is dropped, so it relies on the setters changing `plugin` itself and
  // not a copy.
  plugin
      .doc("Build, inspect, install and approve `.qar` plugin packages.\n\n"
           "TWO FAMILIES:\n"
           "  pack | inspect | validate | digest | sign   operate on a FILE;\n"
           "  key | trust                                 on this machine's own keys and trust "
           "anchors;\n"
           "  install | catalog                           on the user-scoped package store and "
           "the\n"
           "                                              catalog it resolves against.\n"
           "  None of these take a project root.\n"
           "  add | check | enable | status | update | retry | rollback | disable | remove |\n"
           "  doctor | gc   operate on this project's approval registry and need a project "
           "root.\n"
           "  One predicate, `needs_project`, decides the family; the dispatcher routes on it.\n\n"
           "The project family also activates packages: `enable`, `disable` and `remove` build "
           "and\n"
           "promote a generation, `retry` resumes an interrupted one and `rollback` reverses the\n"
           "switch, so these write the project's index whenever this process, and not a "
           "running\n"
           "daemon, is the project's activation owner. `gc` writes the index too, one bounded\n"
           "collection transaction at a time. `doctor` is the one member that writes nothing at "
           "all.")
      .subcommand_required()
      .help_when_bare();
  // The command is moved in and comes back with its subcommands; `plugin` must not be used after
  // this.
  return PluginCommand::augment_subcommands(std::move(plugin));
}

}  // namespace

// The build can supply the text through a macro; without it the literal below is used. The choice
// is made when this file is compiled, so changing the macro means compiling it again.
std::string version_text() {
#if defined(VOSSIK_VERSION_STRING)
  // The macro has to expand to a quoted string, since it is returned as it stands.
  return VOSSIK_VERSION_STRING;
#else
  return "0.32.2 (1f6430f)";
#endif
}

// Takes the program by value and gives it back, so the caller has to store the result. A command
// added here also needs its alternative in Commands and a branch in run(); without the branch it
// ends in the "not available" error.
Command Commands::augment_subcommands(Command program) {
  program.subcommand(init_command())
      .subcommand(rules_command())
      .subcommand(query_command())
      .subcommand(index_command())
      .subcommand(watch_command())
      .subcommand(doctor_command())
      .subcommand(link_command())
      .subcommand(plugin_command());
  return program;
}

// main() parses with this description and uses the same object again for the usage error when
// Cli::from_arg_matches() fails, so both speak of the same options and commands.
Command Cli::description() {
  Command program(kProgramName);
  // The three options are global because they concern any command, not one of them. `--root` and
  // `--log` get no default value here: run() must see whether a root was given, to choose between
  // discovery and refusal, and main() leaves the fallback of the filter to choose_filter_text().
  program.arg(Arg::option("root", VK::Path)
                  .global()
                  .help("Project root. Defaults to discovery from the current directory"))
      .arg(Arg::option("log", VK::Text)
               .global()
               .help("Logging filter. Falls back to `VOSSIK_LOG` then `info`"))
      .arg(Arg::flag("log_json").global().help("Emit logs as JSON instead of human-readable text"));
  // The program travels through by value, so the global options set above are kept only because
  // the returned command is assigned back.
  program = Commands::augment_subcommands(std::move(program));
  program.subcommand_required().help_when_bare();
  program.version(version_text()).about("vossik: a fast structural index for AI coding agents");
  return program;
}

}  // namespace vossik::cli
