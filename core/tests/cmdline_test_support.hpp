// A small command tree shaped like the programs' own: globals, nested groups
// that require a subcommand, positionals, defaults, lists, exclusions, an
// enumeration and a hidden option.
#pragma once

#include "vossik/core/cmdline.hpp"

namespace vossik::cmdline::testing {

// Each call builds a new tree and hands it over by value. The ids decide what users see:
// `debounce_ms` is typed as `--debounce-ms` and shown as <DEBOUNCE_MS>. Changing an id, a default
// or the order of subcommands therefore changes texts that the parser tests compare in full.
inline Command demo_tree() {
  using VK = ValueKind;
  // With both settings a bare `link` prints help, while `link --root x` gives the missing
  // subcommand error. `relationship` is plain text although its help names two values, so "bogus"
  // is accepted. The empty default of `description` counts as a value and is not the same as
  // having none.
  Command link("link");
  link.about("Manage links")
      .subcommand_required()
      .help_when_bare()
      .subcommand(Command("add")
                      .about("Add a link")
                      .arg(Arg::positional("name", VK::Text).required().help("Routing key"))
                      .arg(Arg::positional("path", VK::Text).required())
                      .arg(Arg::option("relationship", VK::Text)
                               .default_value("dependency")
                               .help("One of: base | dependency"))
                      .arg(Arg::option("description", VK::Text)
                               .default_value("")
                               .help("Free-form description")))
      .subcommand(Command("list").about("List links").arg(Arg::flag("json")))
      .subcommand(Command("remove")
                      .about("Remove a link")
                      .arg(Arg::positional("name", VK::Text).required()));

  // Built before `plugin`, which takes it over further down. Its `add` command mixes required
  // options with a required positional; the tests expect the options first in the usage line and
  // in the list of missing arguments, although `key_file` is declared first.
  Command trust("trust");
  trust.about("The trust store")
      .subcommand_required()
      .help_when_bare()
      .subcommand(Command("add")
                      .about("Anchor a key")
                      .arg(Arg::positional("key_file", VK::Path).required().help("Key file"))
                      .arg(Arg::option("fingerprint", VK::Text).required().help("The fingerprint"))
                      .arg(Arg::option("name", VK::Text).required()))
      .subcommand(Command("list").about("Every anchor"));

  Command plugin("plugin");
  // In `enable`, each exclusion is declared on one side only: `grant` names the two lists, and
  // `derived_names` names `grant`. The parser has to apply it whichever option comes first, and
  // the message starts with the one typed first. The lists and `derived_names` may be combined
  // freely.
  plugin
      .doc("Build and install packages.\n\n"
           "TWO FAMILIES:\n"
           "`pack` works on a file; `enable` on the project.")
      .subcommand_required()
      .help_when_bare()
      .subcommand(
          Command("pack")
              .about("Build a package from a directory")
              .arg(Arg::positional("dir", VK::Path).required().help("The directory to pack"))
              .arg(Arg::option("out", VK::Path).short_name('o').help("Where to write"))
              .arg(Arg::option("expect_digest", VK::Text)
                       .doc("The digest these bytes must have.\n\n"
                            "# WHY\n\n"
                            "A mismatch is a refusal.")))
      .subcommand(Command("enable")
                      .about("Approve a package")
                      .arg(Arg::positional("digest", VK::Text).required())
                      .arg(Arg::option("grant", VK::Text)
                               .conflicts_with("capabilities")
                               .conflicts_with("bridges")
                               .help("`requested`, `none`, or a list"))
                      .arg(Arg::option("capabilities", VK::List).help("Capabilities to grant"))
                      .arg(Arg::option("bridges", VK::List))
                      .arg(Arg::flag("derived_names").conflicts_with("grant")))
      .subcommand(std::move(trust))
      .subcommand(Command("status").about("What is installed"));

  Command program("demo");
  // The version text is printed after the program name, as "demo 1.2.3 (abc1234)". The order of
  // the subcommands is the order in the missing subcommand error, where `help` is added at the end
  // without being declared here. The order of the possible values for `mode` likewise shows up in
  // its error. The hidden `secret` option is still parsed when typed.
  program.about("demo: a small tool for testing the parser")
      .version("1.2.3 (abc1234)")
      .subcommand_required()
      .help_when_bare()
      .arg(Arg::option("root", VK::Path).global().help("Project root"))
      .arg(Arg::option("log", VK::Text).global().help("Logging filter"))
      .arg(Arg::flag("log_json").global().help("Emit logs as JSON"))
      .subcommand(Command("init")
                      .about("Write a default config")
                      .arg(Arg::flag("force").help("Overwrite an existing config"))
                      .arg(Arg::flag("no_rules").help("Skip the rules")))
      .subcommand(
          Command("query")
              .doc("Ask the index a question.\n\nExit 0 when the tool answered.")
              .arg(Arg::positional("tool", VK::Text).help("Tool name"))
              .arg(Arg::positional("args", VK::Text).help("The tool's arguments"))
              .arg(Arg::flag("list").help("List the tools")))
      .subcommand(Command("watch")
                      .about("Watch the project")
                      .arg(Arg::option("db", VK::Path))
                      .arg(Arg::option("debounce_ms", VK::U64)
                               .default_value("200")
                               .help("Debounce window (ms)")))
      .subcommand(Command("color")
                      .about("Pick a colour mode")
                      .arg(Arg::option("mode", VK::Enum)
                               .possible_values({"always", "never", "auto"})
                               .default_value("auto")
                               .help("When to colour"))
                      .arg(Arg::option("secret", VK::Text).hidden()))
      .subcommand(std::move(link))
      .subcommand(std::move(plugin));
  // `link`, `plugin` and `trust` have been moved from by now, so their contents must not be relied
  // on here.
  return program;
}

}  // namespace vossik::cmdline::testing
