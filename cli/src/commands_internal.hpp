// The `vossik` command line: its description for the shared parser and the
// typed records a parsed command line is read into.
//
//   cmdline::Command program = Cli::description();
//   cmdline::ParseOutcome parsed = cmdline::parse(program, argc, argv);
//   Result<Cli> cli = Cli::from_arg_matches(parsed.matches());
//
// Records own their values. Every optional field stays absent when its
// argument was not given; defaults the parser supplies (flags false,
// `--debounce-ms` 200, `--relationship` "dependency", `--description` "")
// are filled in by the parser, never here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossik/core/cmdline.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli {

using OptionalPath = std::optional<std::filesystem::path>;
using OptionalText = std::optional<std::string>;

// `vossik link ...`
struct LinkCommand {
  struct Add {
    std::string name;
    std::string path;  // text as typed, never expanded
    std::string relationship;
    std::string description;
  };
  struct List {
    bool json = false;
  };
  struct Remove {
    std::string name;
  };
  struct Approve {
    std::string name;
  };
  std::variant<Add, List, Remove, Approve> v;

  static Result<LinkCommand> from_arg_matches(const cmdline::Matches& m);
};

// `vossik plugin trust ...`
struct TrustCommand {
  struct Add {
    std::filesystem::path key_file;
    std::string fingerprint;
    std::string name;
  };
  struct List {};
  struct Remove {
    std::string fingerprint;
  };
  std::variant<Add, List, Remove> v;

  static Result<TrustCommand> from_arg_matches(const cmdline::Matches& m);
};

// `vossik plugin key ...`
struct KeyCommand {
  struct Generate {
    std::filesystem::path out;
  };
  struct Fingerprint {
    std::filesystem::path file;
  };
  std::variant<Generate, Fingerprint> v;

  static Result<KeyCommand> from_arg_matches(const cmdline::Matches& m);
};

// `vossik plugin ...`, the twenty subcommands in help order.
struct PluginCommand {
  struct Pack {
    std::filesystem::path dir;
    OptionalPath out;
    OptionalText expect_digest;
  };
  struct Inspect {
    std::filesystem::path package;
    bool json = false;
  };
  struct Validate {
    std::filesystem::path package;
  };
  struct Digest {
    std::filesystem::path package;
  };
  struct Add {
    OptionalText source;
    OptionalText sha256;
    OptionalText signature_url;
    OptionalText registry_url;
    OptionalText grant;
    bool yes = false;
  };
  struct Install {
    std::string source;
    OptionalText sha256;
    OptionalText registry_url;
  };
  struct Check {
    std::string digest;
    OptionalPath repo;
    bool derived_names = false;
  };
  struct Enable {
    std::string digest;
    OptionalText grant;
    std::vector<std::string> capabilities;
    std::vector<std::string> bridges;
    bool derived_names = false;
  };
  struct Status {};
  struct Update {
    bool check = false;
  };
  struct Retry {};
  struct Rollback {};
  struct Disable {
    std::string digest;
  };
  struct Remove {
    std::string digest;
  };
  struct Doctor {};
  struct Gc {
    bool dry_run = false;
  };
  struct Trust {
    TrustCommand command;
  };
  struct Sign {
    std::filesystem::path package;
    std::filesystem::path key;
    OptionalPath out;
    bool raw = false;
  };
  struct Key {
    KeyCommand command;
  };
  struct Catalog {
    OptionalText source;
  };
  std::variant<Pack, Inspect, Validate, Digest, Add, Install, Check, Enable, Status, Update,
               Retry, Rollback, Disable, Remove, Doctor, Gc, Trust, Sign, Key, Catalog>
      v;

  static Result<PluginCommand> from_arg_matches(const cmdline::Matches& m);
  // The `plugin` group's subcommands, attached in help order.
  static cmdline::Command augment_subcommands(cmdline::Command plugin);
};

// The eight top-level commands.
struct Commands {
  struct Init {
    bool force = false;
    bool no_rules = false;
  };
  struct Rules {
    bool check = false;
    bool force = false;
    bool hooks = false;
  };
  struct Query {
    OptionalText tool;
    OptionalText args;
    bool list = false;
    OptionalPath db;
  };
  struct Index {
    OptionalPath db;
  };
  struct Watch {
    OptionalPath db;
    std::uint64_t debounce_ms = 200;
  };
  struct Doctor {
    OptionalPath db;
  };
  struct Link {
    LinkCommand command;
  };
  struct Plugin {
    PluginCommand command;
  };
  std::variant<Init, Rules, Query, Index, Watch, Doctor, Link, Plugin> v;

  static Result<Commands> from_arg_matches(const cmdline::Matches& m);
  // Attaches the eight commands to the program command, in order.
  static cmdline::Command augment_subcommands(cmdline::Command program);
};

// The whole command line.
struct Cli {
  OptionalPath root;
  OptionalText log;
  bool log_json = false;
  Commands command;

  // The complete description of the `vossik` program.
  static cmdline::Command description();
  // `root`, `log`, `log_json`, then the command, from the top-level result.
  static Result<Cli> from_arg_matches(const cmdline::Matches& m);
};

// "vossik" and the version text every program prints.
inline constexpr const char* kProgramName = "vossik";
std::string version_text();  // "0.32.2 (1f6430f)"

// Diagnostic text forms: the variant name, then its fields by name, or a
// nested record in parentheses (`Plugin(Trust(List))`,
// `Index { db: None }`). Texts are shown quoted.
std::string debug_text(const LinkCommand& c);
std::string debug_text(const TrustCommand& c);
std::string debug_text(const KeyCommand& c);
std::string debug_text(const PluginCommand& c);
std::string debug_text(const Commands& c);
std::string debug_text(const Cli& c);

// Whether a `plugin` subcommand works on a project (and so gets a root).
bool needs_project(const PluginCommand& c);

}  // namespace vossik::cli
