// The parser: one pass over the arguments, level by level down the command
// tree, then the checks that need the whole line (globals, defaults,
// conflicts, required arguments, a missing subcommand).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmdline/cmdline_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cmdline {

namespace {

using detail::arg_display;
using platform::lossy_utf8;

// Turns the argument list into nested Matches or into an ExitRequest with the text to print.
// Parser::run sends each token to long_option, short_option or positional; these store values
// through record in the innermost level, and a subcommand name pushes a new level. finish then
// spreads globals, fills in defaults and checks the rules that need the whole line, and has to run
// before the levels are nested into one result. The first error, help or version request ends the
// parse.
bool looks_negative_number(std::string_view tok) {
  return tok.size() >= 2 && tok[0] == '-' && tok[1] >= '0' && tok[1] <= '9';
}

// A token that can be taken as an option's value: not another option, not the
// end-of-options marker. A lone "-" and negative numbers are values.
bool is_value_token(std::string_view tok) {
  if (tok == "--") return false;
  // Only the first character after the dash is tested: "-5" and "-5x" count as values here and
  // "-x" does not. Whether the text fits the argument is decided later by check_value.
  if (tok.size() > 1 && tok[0] == '-') return looks_negative_number(tok);
  return true;
}

// One command on the way down the tree, with what was typed while it was the innermost.
// next_positional indexes positionals(*cmd), and given_order lets finish name conflicting
// arguments in the order they were typed.
struct Level {
  const Command* cmd;
  Matches m;
  std::size_t next_positional = 0;
  std::vector<std::string> given_order;  // ids, first occurrence first
};

// Serves a single parse. It keeps references to the program and the arguments, so both must
// outlive it. The handlers share one convention: an empty Exit means carry on with the next token,
// a filled one stops the parse and is handed to the caller.
class Parser {
 public:
  Parser(const Command& program, const std::vector<std::string>& args)
      : program_(program), args_(args) {}

  ParseOutcome run();

 private:
  using Exit = std::optional<ExitRequest>;

  std::vector<const Command*> chain() const {
    std::vector<const Command*> out;
    for (const auto& l : levels_) out.push_back(l.cmd);
    return out;
  }
  // Lets finish report an error of an outer level with that level's usage line, although deeper
  // levels exist by then.
  std::vector<const Command*> chain_upto(std::size_t level) const {
    auto c = chain();
    c.resize(level + 1);
    return c;
  }
  ExitRequest usage_err(std::string_view message) const { return usage_err_at(levels_.size() - 1, message); }
  // Kind and status are left at the defaults of ExitRequest; just the text is set here.
  ExitRequest usage_err_at(std::size_t level, std::string_view message) const {
    ExitRequest e;
    e.text = detail::error_text(message, detail::usage_line(chain_upto(level)));
    return e;
  }
  ExitRequest help(HelpMode mode) const {
    ExitRequest e;
    e.kind = ExitKind::Help;
    e.status = kExitOk;
    e.text = detail::help_page(chain(), mode);
    return e;
  }

  void push_level(const Command* cmd) { levels_.push_back(Level{cmd, Matches(cmd->name()), 0, {}}); }

  Exit long_option(std::string_view tok);
  Exit short_option(std::string_view tok);
  Exit positional(const std::string& tok);
  Exit help_command();
  Exit take_values(const Arg& a, std::optional<std::string_view> inline_value);
  Exit record(const Arg& a, const std::vector<std::string>& raw);
  std::optional<std::string> check_value(const Arg& a, const std::string& v) const;
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  Exit finish();

  const Command& program_;
  const std::vector<std::string>& args_;
  // A member rather than a loop variable because take_values moves it past the values it consumes,
  // so that run does not read them again as tokens.
  std::size_t i_ = 0;  // index of the token being read
  std::vector<Level> levels_;
  bool only_positionals_ = false;
};

// Only the innermost command's options and inherited globals are searched, so an option of an
// outer command that is not global is unknown once a subcommand has been entered.
const Arg* Parser::find_long(std::string_view name) const {
  for (const Arg* a : detail::visible_options(chain())) {
    if (a->get_long() == name) return a;
  }
  return nullptr;
}

const Arg* Parser::find_short(char c) const {
  for (const Arg* a : detail::visible_options(chain())) {
    if (a->get_short() == c) return a;
  }
  return nullptr;
}

// Returns the error message, or nothing when the value is accepted. The message shows the value
// through lossy_utf8 because the raw bytes may not be valid text. Paths are tested for emptiness
// but not for UTF-8, so a file name in another encoding gets through.
std::optional<std::string> Parser::check_value(const Arg& a, const std::string& v) const {
  const std::string shown = "invalid value '" + lossy_utf8(v) + "' for '" + arg_display(a) + "'";
  switch (a.kind()) {
    case ValueKind::Flag:
      return std::nullopt;
    case ValueKind::Path:
      if (v.empty()) return shown + ": a path must not be empty";
      return std::nullopt;
    case ValueKind::U64:
      if (!platform::parse_u64_strict(v))
        return shown + ": expected an unsigned decimal integer from 0 to 18446744073709551615";
      return std::nullopt;
    case ValueKind::Text:
    case ValueKind::List:
    case ValueKind::Enum:
      if (!platform::is_valid_utf8(v)) return shown + ": not valid UTF-8";
      if (a.kind() == ValueKind::Enum) {
        const auto& pv = a.get_possible_values();
        if (std::find(pv.begin(), pv.end(), v) == pv.end()) {
          std::string list;
          for (const auto& p : pv) list += (list.empty() ? "" : ", ") + p;
          return shown + "\n  [possible values: " + list + "]";
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The order matters: first the repeat check, then a check of all raw values, and only then the
// storing, so a bad value in a list leaves none of its neighbours recorded. Flags arrive with an
// empty raw and just set given.
Parser::Exit Parser::record(const Arg& a, const std::vector<std::string>& raw) {
  Level& level = levels_.back();
  Matches::Slot& slot = level.m.slot(a.id(), a.kind());
  if (slot.given && a.kind() != ValueKind::List) {
    return usage_err("the argument '" + arg_display(a) + "' cannot be used multiple times");
  }
  for (const auto& v : raw) {
    if (auto msg = check_value(a, v)) return usage_err(*msg);
  }
  if (!slot.given) level.given_order.push_back(a.id());
  slot.given = true;
  for (const auto& v : raw) {
    if (a.kind() != ValueKind::List) {
      slot.values.push_back(v);
      continue;
    }
    // List items are split at commas after the check. "a,,b" gives "a", "" and "b", and an empty
    // string gives one empty item; empty items are kept.
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      slot.values.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return std::nullopt;
}

// Values for an option whose name token is args_[i_]: the inline value, or
// the following token(s). A list takes every following value token.
Parser::Exit Parser::take_values(const Arg& a, std::optional<std::string_view> inline_value) {
  std::vector<std::string> raw;
  // An inline value skips the is_value_token test, so "--name=-x" passes "-x", which as a separate
  // token would be read as an option. "--name=" passes an empty value, not a missing one.
  if (inline_value) {
    raw.emplace_back(*inline_value);
  } else {
    // For a list, "--tags a b --force" takes a and b and stops at --force; other kinds stop after
    // one token. i_ ends on the last value taken, and the loop in run steps on from there.
    while (i_ + 1 < args_.size() && is_value_token(args_[i_ + 1])) {
      raw.push_back(args_[++i_]);
      if (a.kind() != ValueKind::List) break;
    }
    if (raw.empty()) {
      return usage_err("a value is required for '" + arg_display(a) + "' but none was supplied");
    }
  }
  return record(a, raw);
}

Parser::Exit Parser::long_option(std::string_view tok) {
  std::string_view body = tok.substr(2);
  std::optional<std::string_view> inline_value;
  // Splits at the first "=", so "--set=a=b" has the name "set" and the value "a=b".
  if (const auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  const bool version_here = levels_.size() == 1 && program_.get_version().has_value();
  // Declared options are looked up before the built-in names, so a command that declares its own
  // "help" or "version" long option gets that one.
  const Arg* a = find_long(body);
  if (a == nullptr && body != "help" && !(body == "version" && version_here)) {
    if (!platform::is_valid_utf8(body))
      return usage_err("invalid UTF-8 was detected in argument '" + lossy_utf8(tok) + "'");
    return usage_err("unexpected argument '--" + std::string(body) + "' found");
  }
  // Flags and the built-in options refuse an inline value, even an empty one as in "--force=".
  if (a == nullptr || !a->takes_value()) {
    if (inline_value) {
      return usage_err("unexpected value '" + lossy_utf8(*inline_value) + "' for '--" +
                       std::string(body) + "' found; no more were expected");
    }
    if (a == nullptr && body == "help") return help(HelpMode::Long);
    if (a == nullptr) {
      ExitRequest e;
      e.kind = ExitKind::Version;
      e.status = kExitOk;
      e.text = program_.name() + " " + *program_.get_version() + "\n";
      return e;
    }
    return record(*a, {});
  }
  return take_values(*a, inline_value);
}

Parser::Exit Parser::short_option(std::string_view tok) {
  const bool version_here = levels_.size() == 1 && program_.get_version().has_value();
  // Walks a cluster one byte at a time. If v is a flag and o takes a value, "-vofile" and
  // "-vo=file" both record v and then give "file" to o; "-vo" takes the value from the next token.
  // An option with a value ends the cluster.
  for (std::size_t j = 1; j < tok.size(); ++j) {
    const char c = tok[j];
    // Unlike the long form, this is tested before the declared options, so 'h' always means help.
    // Flags earlier in the cluster are recorded first, and an error in one of them wins.
    if (c == 'h') return help(HelpMode::Short);
    if (c == 'V' && version_here) {
      ExitRequest e;
      e.kind = ExitKind::Version;
      e.status = kExitOk;
      e.text = program_.name() + " " + *program_.get_version() + "\n";
      return e;
    }
    const Arg* a = find_short(c);
    if (a == nullptr) {
      // A byte from a multi-byte character is not valid UTF-8 on its own, so in that case the
      // whole token is shown instead of the single byte.
      const std::string shown = tok.size() == 2 ? std::string(tok) : std::string("-") + c;
      if (!platform::is_valid_utf8(shown))
        return usage_err("invalid UTF-8 was detected in argument '" + lossy_utf8(tok) + "'");
      return usage_err("unexpected argument '" + shown + "' found");
    }
    if (!a->takes_value()) {
      if (auto e = record(*a, {})) return e;
      continue;
    }
    std::string_view rest = tok.substr(j + 1);
    if (!rest.empty() && rest.front() == '=') return take_values(*a, rest.substr(1));
    if (!rest.empty()) return take_values(*a, rest);
    return take_values(*a, std::nullopt);
  }
  return std::nullopt;
}

// Reads the rest of the line itself and ends the parse on every path, so i_ need not be advanced.
// Its errors carry the usage of the help command, not that of the owning level. For "help link
// add" the chain grows by link and then by add, and the long page of add is returned.
Parser::Exit Parser::help_command() {
  // `help [COMMAND]...` at the level that owns it.
  auto c = chain();
  const auto help_usage = detail::command_path_text(c) + " help [COMMAND]...";
  auto fail = [&](const std::string& message) {
    ExitRequest e;
    e.text = detail::error_text(message, help_usage);
    return e;
  };
  for (std::size_t k = i_ + 1; k < args_.size(); ++k) {
    const std::string& name = args_[k];
    // Once the chain reaches a command without a help subcommand there is nothing further to name,
    // so one more word is an error, as is anything that looks like an option.
    if (!detail::has_help_subcommand(*c.back()) || (name.size() > 1 && name[0] == '-')) {
      return fail("unexpected argument '" + lossy_utf8(name) + "' found");
    }
    // "help help" shows the page of the help command itself and accepts nothing after it.
    if (name == "help") {
      if (k + 1 < args_.size()) return fail("unexpected argument '" + lossy_utf8(args_[k + 1]) + "' found");
      ExitRequest e;
      e.kind = ExitKind::Help;
      e.status = kExitOk;
      e.text = detail::help_command_page(c);
      return e;
    }
    const Command* sub = c.back()->find_subcommand(name);
    if (sub == nullptr) return fail("unrecognized subcommand '" + lossy_utf8(name) + "'");
    c.push_back(sub);
  }
  ExitRequest e;
  e.kind = ExitKind::Help;
  e.status = kExitOk;
  e.text = detail::help_page(c, HelpMode::Long);
  return e;
}

// A level either chooses a subcommand or fills positional arguments, not both: where a help
// subcommand exists, a bare token has to be a subcommand name.
Parser::Exit Parser::positional(const std::string& tok) {
  Level& level = levels_.back();
  const Command& cmd = *level.cmd;
  if (detail::has_help_subcommand(cmd)) {
    if (only_positionals_) return usage_err("unexpected argument '" + lossy_utf8(tok) + "' found");
    if (tok == "help") return help_command();
    const Command* sub = cmd.find_subcommand(tok);
    if (sub == nullptr) {
      if (!platform::is_valid_utf8(tok))
        return usage_err("invalid UTF-8 was detected in argument '" + lossy_utf8(tok) + "'");
      return usage_err("unrecognized subcommand '" + tok + "'");
    }
    // Growing levels_ can move its elements, so the reference level must not be used after this;
    // cmd stays valid because it refers to the command tree.
    push_level(sub);
    // Applies when the name is the last token: any later token, even an option, means the command
    // is not bare. The level is pushed first so that the page describes the subcommand.
    if (sub->is_help_when_bare() && i_ + 1 == args_.size()) {
      ExitRequest e;
      e.kind = ExitKind::BareHelp;
      e.status = kExitUsage;
      e.text = detail::help_page(chain(), HelpMode::Short);
      return e;
    }
    return std::nullopt;
  }
  const auto pos = detail::positionals(cmd);
  if (level.next_positional >= pos.size()) {
    if (pos.empty() || pos.back()->kind() != ValueKind::List) {
      return usage_err("unexpected argument '" + lossy_utf8(tok) + "' found");
    }
    return record(*pos.back(), {tok});
  }
  const Arg& a = *pos[level.next_positional];
  // A list does not move the index, so it takes all further positional tokens of its level. With
  // <A> and a list <B>, the tokens 1 2 3 give A = 1 and B = 2, 3.
  if (a.kind() != ValueKind::List) ++level.next_positional;
  return record(a, {tok});
}

// The steps depend on each other: globals are copied to all levels first, because the required
// check reads just the slots of its own level. Levels are then checked from the outside in, so a
// mistake in an outer command is reported before one in its subcommand.
Parser::Exit Parser::finish() {
  // Global options: the last level that gave one wins; a flag given anywhere
  // is true. Every level from the defining one down sees the final value.
  for (std::size_t d = 0; d < levels_.size(); ++d) {
    for (const auto& a : levels_[d].cmd->args()) {
      if (!a.is_global()) continue;
      std::vector<std::string> values;
      bool given = false;
      // With a global --log, "--log a link --log b" has a in level 0 and b in level 1. The walk
      // runs outward to inward, so b replaces a, while the values of a list are joined as a, b.
      for (std::size_t k = d; k < levels_.size(); ++k) {
        const auto* s = levels_[k].m.find(a.id());
        if (s == nullptr || !s->given) continue;
        if (a.kind() == ValueKind::List) {
          values.insert(values.end(), s->values.begin(), s->values.end());
        } else {
          values = s->values;
        }
        given = true;
      }
      // A default fills in the values but leaves given false, so given() still tells whether the
      // user typed the argument. Without a default no slot is made.
      if (!given && a.get_default()) values = {*a.get_default()};
      if (!given && values.empty()) continue;
      for (std::size_t k = d; k < levels_.size(); ++k) {
        auto& s = levels_[k].m.slot(a.id(), a.kind());
        s.given = given;
        s.values = values;
      }
    }
  }
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    Level& level = levels_[k];
    for (const auto& a : level.cmd->args()) {
      if (a.is_global() || !a.get_default()) continue;
      auto& s = level.m.slot(a.id(), a.kind());
      if (!s.given) s.values = {*a.get_default()};
    }
    // Conflicts, named in command-line order.
    for (std::size_t x = 0; x < level.given_order.size(); ++x) {
      // Starting y after x visits each pair once and puts the argument typed first at the front of
      // the message.
      for (std::size_t y = x + 1; y < level.given_order.size(); ++y) {
        const Arg* ax = level.cmd->find_arg(level.given_order[x]);
        const Arg* ay = level.cmd->find_arg(level.given_order[y]);
        if (ax == nullptr || ay == nullptr) continue;
        const auto& cx = ax->get_conflicts();
        const auto& cy = ay->get_conflicts();
        // It is enough that one of the two arguments names the other as a conflict.
        if (std::find(cx.begin(), cx.end(), ay->id()) != cx.end() ||
            std::find(cy.begin(), cy.end(), ax->id()) != cy.end()) {
          return usage_err_at(k, "the argument '" + arg_display(*ax) + "' cannot be used with '" +
                                     arg_display(*ay) + "'");
        }
      }
    }
    // Required arguments, in the order the usage line shows them.
    std::vector<std::string> missing;
    for (const Arg* a : detail::visible_options(chain_upto(k))) {
      // Tests given and not the values, so a default does not satisfy a required argument. All
      // missing ones are collected to be reported together.
      if (a->is_required() && !level.m.given(a->id())) missing.push_back(arg_display(*a));
    }
    for (const Arg* a : detail::positionals(*level.cmd)) {
      if (a->is_required() && !level.m.given(a->id())) missing.push_back(arg_display(*a));
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return usage_err_at(k, msg);
    }
  }
  const Command& last = *levels_.back().cmd;
  // Only the innermost level can lack a subcommand, since every outer one was left by choosing
  // one.
  if (last.is_subcommand_required()) {
    std::string list;
    for (const auto& sub : last.subcommands()) {
      if (!sub.is_hidden()) list += sub.name() + ", ";
    }
    list += "help";
    return usage_err("'" + detail::command_path_text(chain()) +
                     "' requires a subcommand but one was not provided\n  [subcommands: " + list + "]");
  }
  return std::nullopt;
}

ParseOutcome Parser::run() {
  push_level(&program_);
  if (program_.is_help_when_bare() && args_.empty()) {
    ExitRequest e;
    e.kind = ExitKind::BareHelp;
    e.status = kExitUsage;
    e.text = detail::help_page(chain(), HelpMode::Short);
    return e;
  }
  for (i_ = 0; i_ < args_.size(); ++i_) {
    const std::string& tok = args_[i_];
    Exit e;
    if (only_positionals_) {
      // After the first "--" each token is positional, including a second "--" or something like
      // "-x".
      e = positional(tok);
    } else if (tok == "--") {
      only_positionals_ = true;
    } else if (tok.size() > 2 && tok[0] == '-' && tok[1] == '-') {
      e = long_option(tok);
    } else if (tok.size() > 1 && tok[0] == '-') {
      // A negative number that no option consumed also lands here and is read as a cluster; after
      // "--" it is taken as a positional.
      e = short_option(tok);
    } else {
      e = positional(tok);
    }
    if (e) return std::move(*e);
  }
  if (auto e = finish()) return std::move(*e);
  // Nesting goes from the innermost level outward. With levels 0, 1 and 2, level 2 moves into 1
  // and then 1, already holding 2, moves into 0. The other way round, 1 would be moved before it
  // held 2 and the leaf would be lost.
  for (std::size_t k = levels_.size() - 1; k > 0; --k) {
    levels_[k - 1].m.set_subcommand(std::move(levels_[k].m));
  }
  return std::move(levels_.front().m);
}

}  // namespace

ParseOutcome parse(const Command& program, const std::vector<std::string>& args) {
  return Parser(program, args).run();
}

ParseOutcome parse(const Command& program, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program name; an argc of 0 or 1 gives an empty list.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(program, args);
}

void exit_with(const ExitRequest& request) {
  std::FILE* out = request.to_stderr() ? stderr : stdout;
  std::fwrite(request.text.data(), 1, request.text.size(), out);
  std::fflush(stdout);
  std::fflush(stderr);
  // Does not return, and std::exit does not run the destructors of local objects in the callers.
  std::exit(request.status);
}

Matches parse_or_exit(const Command& program, int argc, const char* const* argv) {
  auto outcome = parse(program, argc, argv);
  // exit_with ends the process, so the line below is reached only with a match to move out.
  if (!outcome.matched()) exit_with(outcome.exit());
  return std::move(outcome.matches());
}

}  // namespace vossik::cmdline
