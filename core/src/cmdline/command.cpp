// The command description: builders, shared helpers and the description check.
#include <algorithm>
#include <set>

#include "cmdline/internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cmdline {

namespace {

// Changes ASCII letters only, whatever the locale, and keeps underscores: "output_dir" becomes
// "OUTPUT_DIR".
std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string long_from_id(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

// Derives the names from the id: "output_dir" gets the long name "output-dir" and the value name
// "OUTPUT_DIR". A positional gets no long name and a flag no value name. The body must read id_,
// as the parameter has been moved from.
Arg::Arg(std::string id, ValueKind kind, bool positional)
    : id_(std::move(id)), kind_(kind), positional_(positional) {
  if (!positional_) long_ = long_from_id(id_);
  if (kind_ != ValueKind::Flag) value_name_ = upper_id(id_);
}

Arg Arg::flag(std::string id) { return Arg(std::move(id), ValueKind::Flag, false); }
Arg Arg::option(std::string id, ValueKind kind) { return Arg(std::move(id), kind, false); }
Arg Arg::positional(std::string id, ValueKind kind) { return Arg(std::move(id), kind, true); }

// The setters return the argument itself so that calls can be chained. They accept anything;
// contradictions are found by validate().
Arg& Arg::long_name(std::string name) { long_ = std::move(name); return *this; }
Arg& Arg::short_name(char c) { short_ = c; return *this; }
Arg& Arg::value_name(std::string name) { value_name_ = std::move(name); return *this; }
Arg& Arg::help(std::string text) { help_ = std::move(text); return *this; }
Arg& Arg::long_help(std::string text) { long_help_ = std::move(text); return *this; }
// Sets both help texts from one description and so replaces what help() or long_help() set before
// it.
Arg& Arg::doc(std::string_view description) {
  auto d = detail::split_doc(description);
  help_ = std::move(d.short_text);
  long_help_ = std::move(d.long_text);
  return *this;
}
Arg& Arg::default_value(std::string value) { default_ = std::move(value); return *this; }
Arg& Arg::possible_values(std::vector<std::string> values) {
  possible_ = std::move(values);
  return *this;
}
Arg& Arg::required(bool yes) { required_ = yes; return *this; }
Arg& Arg::global(bool yes) { global_ = yes; return *this; }
Arg& Arg::hidden(bool yes) { hidden_ = yes; return *this; }
// Adds to the list where the other setters replace. The name is the other argument's id
// ("output_dir"), not its long name, and it must belong to the same command.
Arg& Arg::conflicts_with(std::string other_id) {
  conflicts_.push_back(std::move(other_id));
  return *this;
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
Command& Command::long_about(std::string text) { long_about_ = std::move(text); return *this; }
Command& Command::doc(std::string_view description) {
  auto d = detail::split_doc(description);
  about_ = std::move(d.short_text);
  long_about_ = std::move(d.long_text);
  return *this;
}
Command& Command::version(std::string text) { version_ = std::move(text); return *this; }
Command& Command::arg(Arg a) { args_.push_back(std::move(a)); return *this; }
Command& Command::subcommand(Command c) { subcommands_.push_back(std::move(c)); return *this; }
Command& Command::subcommand_required(bool yes) { subcommand_required_ = yes; return *this; }
Command& Command::help_when_bare(bool yes) { help_when_bare_ = yes; return *this; }
Command& Command::hidden(bool yes) { hidden_ = yes; return *this; }

// Compares the exact name and gives null when there is none. The pointer refers into this
// command's own list, so take it once the description is complete.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& c : subcommands_) {
    if (c.name_ == name) return &c;
  }
  return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id() == id) return &a;
  }
  return nullptr;
}

namespace detail {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and
// counts as 1.
std::size_t display_width(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The short text is the first paragraph without its final full stop. The long text is the whole
// description, first paragraph included, and is set only when a blank line follows that paragraph.
// "Build it.\n\nMore." gives "Build it" and the full text.
SplitDoc split_doc(std::string_view description) {
  SplitDoc out;
  const auto cut = description.find("\n\n");
  // Without a blank line `cut` is npos, and substr then takes the whole description.
  std::string_view first = description.substr(0, cut);
  if (!first.empty() && first.back() == '.') first.remove_suffix(1);
  out.short_text = std::string(first);
  if (cut != std::string_view::npos) out.long_text = std::string(description);
  return out;
}

// Follows the names down from the program and stops at the first unknown one. The chain always
// starts with the program, so callers may use back() without a test.
std::vector<const Command*> resolve(const Command& program, const std::vector<std::string>& path) {
  std::vector<const Command*> chain{&program};
  for (const auto& name : path) {
    const Command* next = chain.back()->find_subcommand(name);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

// Lists the last command's own options, then the global ones of the commands above it, from the
// program down. The chain must not be empty.
std::vector<const Arg*> visible_options(const std::vector<const Command*>& chain) {
  std::vector<const Arg*> out;
  for (const auto& a : chain.back()->args()) {
    if (!a.is_positional()) out.push_back(&a);
  }
  // Stops before the last command, whose options are already listed; its own globals would appear
  // twice otherwise.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    for (const auto& a : chain[i]->args()) {
      if (a.is_global() && !a.is_positional()) out.push_back(&a);
    }
  }
  return out;
}

std::vector<const Arg*> positionals(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const auto& a : cmd.args()) {
    if (a.is_positional()) out.push_back(&a);
  }
  return out;
}

// A required positional reads <FILE>, an optional list [FILE]..., an option with a value
// --output-dir <OUTPUT_DIR>, and a flag only its long name.
std::string arg_display(const Arg& a) {
  if (a.is_positional()) {
    std::string s = a.is_required() ? "<" + a.get_value_name() + ">"
                                    : "[" + a.get_value_name() + "]";
    if (a.kind() == ValueKind::List) s += "...";
    return s;
  }
  std::string s = "--" + a.get_long();
  if (a.takes_value()) s += " <" + a.get_value_name() + ">";
  if (a.kind() == ValueKind::List) s += "...";
  return s;
}

bool has_help_subcommand(const Command& cmd) { return !cmd.subcommands().empty(); }

std::string command_path_text(const std::vector<const Command*>& chain) {
  std::string out;
  for (const auto* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name();
  }
  return out;
}

std::string error_text(std::string_view message, std::string_view usage) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: ";
  out += usage;
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace detail

namespace {

// Checks one command and then, by recursion, its subcommands, and returns the first fault found.
// `where` is the path of names so far, such as "tool index", for the message.
Status check_command(const Command& cmd, const std::vector<const Arg*>& inherited_globals,
                     bool is_program, const std::string& where) {
  auto fail = [&](const std::string& what) -> Status {
    return Error("command '" + where + "': " + what);
  };
  if (cmd.name().empty()) return fail("empty command name");
  if (!is_program && cmd.get_version()) return fail("only the program carries a version");

  std::set<std::string> ids;
  // The names of the built-in help are taken on every level. Those of the version option are taken
  // only where a version is set, which is the program alone.
  std::set<std::string> longs{"help"};
  std::set<char> shorts{'h'};
  if (cmd.get_version()) {
    longs.insert("version");
    shorts.insert('V');
  }
  // Inherited globals enter the sets first, so an argument of this command that reuses their id,
  // long name or short name is reported as a duplicate.
  for (const auto* g : inherited_globals) {
    ids.insert(g->id());
    longs.insert(g->get_long());
    if (g->get_short() != 0) shorts.insert(g->get_short());
  }

  // Positionals are told apart by position alone. After an optional one a required one would be
  // ambiguous, and a list leaves no words for a positional behind it.
  bool seen_optional_positional = false;
  bool seen_list_positional = false;
  bool has_positional = false;
  for (const auto& a : cmd.args()) {
    const std::string name = "argument '" + a.id() + "'";
    if (a.id().empty()) return fail("argument with an empty id");
    if (!ids.insert(a.id()).second) return fail("duplicate " + name);
    if (a.is_positional()) {
      has_positional = true;
      if (a.kind() == ValueKind::Flag) return fail(name + ": a positional takes a value");
      if (a.is_global()) return fail(name + ": a positional cannot be global");
      if (seen_list_positional) return fail(name + ": follows a list positional");
      if (a.is_required() && seen_optional_positional)
        return fail(name + ": required positional after an optional one");
      if (!a.is_required()) seen_optional_positional = true;
      if (a.kind() == ValueKind::List) seen_list_positional = true;
    } else {
      if (a.get_long().empty()) return fail(name + ": an option needs a long name");
      if (!longs.insert(a.get_long()).second) return fail(name + ": duplicate long name");
      if (a.get_short() != 0 && !shorts.insert(a.get_short()).second)
        return fail(name + ": duplicate short name");
    }
    if (a.takes_value() && a.get_value_name().empty()) return fail(name + ": empty value name");
    if (a.kind() == ValueKind::Flag && a.get_default())
      return fail(name + ": a flag has no default");
    if (a.kind() == ValueKind::Flag && a.is_required())
      return fail(name + ": a flag cannot be required");
    // The two sides differ both for an enumeration without values and for another kind that has
    // some, so one test refuses both.
    if ((a.kind() == ValueKind::Enum) != !a.get_possible_values().empty())
      return fail(name + ": possible values belong to enumerations, and only there");
    if (const auto& d = a.get_default()) {
      if (a.kind() == ValueKind::U64 && !platform::parse_u64_strict(*d))
        return fail(name + ": default is not an unsigned integer");
      if (a.kind() == ValueKind::Enum &&
          std::find(a.get_possible_values().begin(), a.get_possible_values().end(), *d) ==
              a.get_possible_values().end())
        return fail(name + ": default is not one of the possible values");
      if (a.kind() == ValueKind::Path && d->empty()) return fail(name + ": empty path default");
      if (a.is_required()) return fail(name + ": a required argument has no default");
    }
  }
  // Needs a pass of its own because an argument may name one declared after it. Only this
  // command's arguments are searched, so an inherited global cannot be named, and neither can the
  // argument itself.
  for (const auto& a : cmd.args()) {
    for (const auto& other : a.get_conflicts()) {
      const Arg* o = cmd.find_arg(other);
      if (o == nullptr || o == &a)
        return fail("argument '" + a.id() + "' conflicts with unknown '" + other + "'");
    }
  }
  if (has_positional && !cmd.subcommands().empty())
    return fail("positionals and subcommands on one level are not supported");
  if (cmd.is_subcommand_required() && cmd.subcommands().empty())
    return fail("requires a subcommand but has none");

  // Each subcommand gets the globals of the whole path above it, but none from its siblings, so
  // two siblings may use the same names.
  std::vector<const Arg*> globals = inherited_globals;
  for (const auto& a : cmd.args()) {
    if (a.is_global()) globals.push_back(&a);
  }
  std::set<std::string> names;
  for (const auto& sub : cmd.subcommands()) {
    if (sub.name() == "help") return fail("'help' is added by the parser");
    if (!names.insert(sub.name()).second) return fail("duplicate subcommand '" + sub.name() + "'");
    VOSSIK_TRY(check_command(sub, globals, false, where + " " + sub.name()));
  }
  return ok_status();
}

}  // namespace

// Starts at the program with no inherited globals; this is the one level on which a version is
// allowed.
Status validate(const Command& program) { return check_command(program, {}, true, program.name()); }

}  // namespace vossik::cmdline
