// The command-line parser and help renderer shared by vossik, vossik-daemon and
// vossik-mcp. A program describes its command tree as data (`Command`, `Arg`);
// `parse` checks an argument vector against it and returns either the parsed
// values (`Matches`) or an exit request (help, version, usage error) that
// `exit_with` prints and ends the process with. Parsing never prints or exits
// by itself, so everything is testable.
//
// Conventions the parser enforces:
//   - an option or flag given twice on one command is a usage error; a global
//     option may be given at several levels and the last one counts, a global
//     flag given anywhere is true;
//   - `-h` prints the short help, `--help` the long help, `help <command>...`
//     (added at every level with subcommands) the long help of that command;
//   - `-V`/`--version` exist only on the command that has a version;
//   - text, list and enumeration values must be valid UTF-8; path values may be
//     any bytes but not empty; unsigned integers are decimal digits with an
//     optional leading `+`, 0 to 2^64-1;
//   - a command marked `help_when_bare` prints its short help to standard
//     error with status 2 when nothing at all follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::cmdline {

// Status of a help or version request, and of a usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

enum class ValueKind {
  Flag,  // no value; given means true
  Text,  // one valid UTF-8 value, may be empty
  Path,  // one value, any bytes, not empty
  U64,   // one strict unsigned decimal integer
  List,  // one or more UTF-8 values per occurrence, each split at commas; repeatable
  Enum,  // one UTF-8 value out of `possible_values`
};

class Arg {
 public:
  // `--<id with '-' for '_'>`, no value.
  static Arg flag(std::string id);
  // `--<id with '-' for '_'> <ID>`, taking a value of `kind` (not Flag).
  static Arg option(std::string id, ValueKind kind);
  // Matched by position in definition order; shown as <ID> or [ID].
  static Arg positional(std::string id, ValueKind kind);

  Arg& long_name(std::string name);  // without the leading "--"
  Arg& short_name(char c);           // without the leading '-'
  Arg& value_name(std::string name);
  // Short help (shown by -h) and long help (shown by --help; falls back to
  // the short help).
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  // A description in paragraphs separated by a blank line: the short help is
  // its first paragraph without a final period; when there are further
  // paragraphs the whole text is the long help.
  Arg& doc(std::string_view description);
  Arg& default_value(std::string value);  // supplied when absent, shown in help
  Arg& possible_values(std::vector<std::string> values);
  Arg& required(bool yes = true);
  Arg& global(bool yes = true);  // accepted at this level and every level below
  Arg& hidden(bool yes = true);  // left out of help and usage
  Arg& conflicts_with(std::string other_id);

  const std::string& id() const { return id_; }
  ValueKind kind() const { return kind_; }
  bool is_positional() const { return positional_; }
  bool takes_value() const { return kind_ != ValueKind::Flag; }
  const std::string& get_long() const { return long_; }
  char get_short() const { return short_; }
  const std::string& get_value_name() const { return value_name_; }
  const std::string& get_help() const { return help_; }
  const std::optional<std::string>& get_long_help() const { return long_help_; }
  const std::optional<std::string>& get_default() const { return default_; }
  const std::vector<std::string>& get_possible_values() const { return possible_; }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  bool is_hidden() const { return hidden_; }
  const std::vector<std::string>& get_conflicts() const { return conflicts_; }

 private:
  Arg(std::string id, ValueKind kind, bool positional);

  std::string id_;
  ValueKind kind_;
  bool positional_;
  std::string long_;
  char short_ = 0;
  std::string value_name_;
  std::string help_;
  std::optional<std::string> long_help_;
  std::optional<std::string> default_;
  std::vector<std::string> possible_;
  bool required_ = false;
  bool global_ = false;
  bool hidden_ = false;
  std::vector<std::string> conflicts_;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& doc(std::string_view description);  // same paragraph rule as Arg::doc
  Command& version(std::string text);           // adds -V/--version to this command only
  Command& arg(Arg a);
  Command& subcommand(Command c);
  Command& subcommand_required(bool yes = true);
  // Nothing after the command name: print the short help on stderr, status 2.
  Command& help_when_bare(bool yes = true);
  Command& hidden(bool yes = true);

  const std::string& name() const { return name_; }
  const std::string& get_about() const { return about_; }
  const std::optional<std::string>& get_long_about() const { return long_about_; }
  const std::optional<std::string>& get_version() const { return version_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_help_when_bare() const { return help_when_bare_; }
  bool is_hidden() const { return hidden_; }

  const Command* find_subcommand(std::string_view name) const;
  const Arg* find_arg(std::string_view id) const;

 private:
  std::string name_;
  std::string about_;
  std::optional<std::string> long_about_;
  std::optional<std::string> version_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool help_when_bare_ = false;
  bool hidden_ = false;
};

// Checks a description for programming mistakes (duplicate ids or names, a
// required positional after an optional one, a flag with a default, an
// unknown conflict id, ...). Programs check theirs in a unit test.
Status validate(const Command& program);

// The parsed values of one command level. Global options are visible at every
// level with their final value.
class Matches {
 public:
  // Name of this level's command ("vossik", "add", ...).
  const std::string& name() const { return name_; }

  // True when the argument was given on the command line (not defaulted).
  bool given(std::string_view id) const;
  // A flag: given means true.
  bool flag(std::string_view id) const;
  // The value of a single-valued argument, its default when not given,
  // nothing when neither.
  std::optional<std::string> value(std::string_view id) const;
  // An unsigned integer argument (already checked by the parser).
  std::optional<std::uint64_t> u64(std::string_view id) const;
  // Every value of a list argument in command-line order; empty when absent.
  std::vector<std::string> values(std::string_view id) const;

  // The chosen subcommand, if any.
  const Matches* subcommand() const { return sub_.empty() ? nullptr : &sub_.front(); }
  std::string_view subcommand_name() const;
  // Names of the chosen subcommands below this level, outermost first
  // ({"plugin", "trust", "add"} for `vossik plugin trust add ...`).
  std::vector<std::string> subcommand_path() const;
  // The deepest chosen level (this one when no subcommand was chosen).
  const Matches& leaf() const;

  // Record extraction: the value of a field the record cannot do without.
  // Fails with "the following required argument was not provided: <id>".
  Result<std::string> required_value(std::string_view id) const;
  Result<std::uint64_t> required_u64(std::string_view id) const;
  // The chosen subcommand; fails with "a subcommand is required but one was
  // not provided".
  Result<const Matches*> required_subcommand() const;
  // "the subcommand '<name>' wasn't recognized".
  static Error unrecognized_subcommand(std::string_view name);

  // Used by the parser.
  struct Slot {
    std::string id;
    std::vector<std::string> values;  // list pieces, or the single value
    bool given = false;
    ValueKind kind = ValueKind::Text;
  };
  explicit Matches(std::string name) : name_(std::move(name)) {}
  Slot& slot(std::string_view id, ValueKind kind);
  const Slot* find(std::string_view id) const;
  std::vector<Slot>& slots() { return slots_; }
  const std::vector<Slot>& slots() const { return slots_; }
  void set_subcommand(Matches m);
  Matches* mutable_subcommand() { return sub_.empty() ? nullptr : &sub_.front(); }

 private:
  std::string name_;
  std::vector<Slot> slots_;  // in the order they were filed
  std::vector<Matches> sub_;  // zero or one
};

enum class ExitKind {
  Help,        // -h, --help, help <cmd>: stdout, status 0
  Version,     // -V, --version: stdout, status 0
  BareHelp,    // a help_when_bare command given bare: help on stderr, status 2
  UsageError,  // stderr, status 2
};

struct ExitRequest {
  ExitKind kind = ExitKind::UsageError;
  int status = kExitUsage;
  std::string text;  // complete, ends with a line break
  bool to_stderr() const { return status != kExitOk; }
};

class ParseOutcome {
 public:
  ParseOutcome(Matches m) : v_(std::move(m)) {}        // NOLINT
  ParseOutcome(ExitRequest e) : v_(std::move(e)) {}    // NOLINT
  bool matched() const { return v_.index() == 0; }
  const Matches& matches() const { return std::get<0>(v_); }
  Matches& matches() { return std::get<0>(v_); }
  const ExitRequest& exit() const { return std::get<1>(v_); }

 private:
  std::variant<Matches, ExitRequest> v_;
};

// Parses `args` (the process arguments without the program's own path).
ParseOutcome parse(const Command& program, const std::vector<std::string>& args);
// Same, from main's argc/argv (argv[0] is skipped).
ParseOutcome parse(const Command& program, int argc, const char* const* argv);

// Writes the text to stdout (status 0) or stderr, then ends the process.
[[noreturn]] void exit_with(const ExitRequest& request);
// parse + exit_with on anything but a match.
Matches parse_or_exit(const Command& program, int argc, const char* const* argv);

// A usage error reported against the command at `path` below `program`
// (e.g. {"link", "add"}): "error: <message>", its usage line and the
// pointer to --help, status 2. For errors found after parsing (record
// extraction).
ExitRequest usage_error(const Command& program, const std::vector<std::string>& path,
                        std::string_view message);

enum class HelpMode { Short, Long };
// The help page of the command at `path` below `program` ({} for the program).
// An unknown path yields the program's page.
std::string render_help(const Command& program, const std::vector<std::string>& path,
                        HelpMode mode);
// "vossik link add [OPTIONS] <NAME> <PATH>".
std::string render_usage(const Command& program, const std::vector<std::string>& path);

}  // namespace vossik::cmdline
