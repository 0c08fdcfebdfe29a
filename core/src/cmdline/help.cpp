// Help pages and usage lines. The layout: about, "Usage:" line, then the
// sections "Commands:", "Arguments:", "Options:". Short help puts each entry on
// one line with the help texts aligned one column per section; long help puts
// the text on the lines below the entry, indented by ten, with a blank line
// between entries. Nothing is wrapped: lines stay as the texts are written, so
// the pages do not depend on the terminal.
#include <algorithm>

#include "cmdline/cmdline_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cmdline {
namespace detail {

namespace {

// Builds the text of help pages and usage lines for a chain, the list of commands from the program
// down to the one described. render_help and render_usage resolve a path of names to a chain,
// while the parser passes its own. help_page drops hidden arguments, turns the rest into rows and
// hands them to short_rows or long_rows. The functions share no mutable state and return new
// strings. The chain must not be empty, because its last element is read without a check.
constexpr std::string_view kLongIndent = "          ";

// The left part comes without the two-space margin, which the renderers add. Help and spec stay
// apart because short pages join them with a space and long pages with a blank line.
struct Row {
  std::string left;
  std::string help;
  std::string spec;  // "[default: …] [possible values: …]"
};

// A default of "auto" with the values auto and never gives "[default: auto] [possible values:
// auto, never]". The result is empty when there is nothing to show, and a default on an argument
// that takes no value is ignored.
std::string spec_values(const Arg& a) {
  std::vector<std::string> parts;
  if (a.takes_value() && a.get_default()) parts.push_back("[default: " + *a.get_default() + "]");
  if (!a.get_possible_values().empty()) {
    std::string s = "[possible values: ";
    for (std::size_t i = 0; i < a.get_possible_values().size(); ++i) {
      if (i > 0) s += ", ";
      s += a.get_possible_values()[i];
    }
    parts.push_back(s + "]");
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// With the entries "-h, --help" (10) and "    --db <DB>" (13) the width is 13, so the first gets
// 13 - 10 + 2 = 5 spaces and both texts start after 17 characters, the same as the continuation
// indent of 13 + 4.
std::string short_rows(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, display_width(r.left));
  std::string out;
  for (const auto& r : rows) {
    std::string text = r.help;
    if (!r.spec.empty()) text += (text.empty() ? "" : " ") + r.spec;
    out += "  " + r.left;
    if (!text.empty()) {
      out += std::string(width - display_width(r.left) + 2, ' ');
      // Continuation lines start under the help column.
      const std::string indent(width + 4, ' ');
      std::size_t start = 0;
      for (;;) {
        const auto nl = text.find('\n', start);
        const std::string_view line =
            std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // The first line is already placed by the padding, and blank lines get no indent, so they
        // carry no trailing spaces.
        if (start > 0 && !line.empty()) out += indent;
        out += line;
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
      }
    }
    out += '\n';
  }
  return out;
}

std::string long_rows(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i > 0) out += '\n';
    out += "  " + r.left + "\n";
    std::string text = r.help;
    // The spec becomes a paragraph of its own, or the whole text when there is no help.
    if (!r.spec.empty()) text += (text.empty() ? "" : "\n\n") + r.spec;
    if (text.empty()) continue;
    std::size_t start = 0;
    for (;;) {
      const auto nl = text.find('\n', start);
      const std::string_view line =
          std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty()) {
        out += kLongIndent;
        out += line;
      }
      out += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

bool has_long_help(const Command& cmd, const std::vector<const Arg*>& args) {
  if (cmd.get_long_about()) return true;
  return std::any_of(args.begin(), args.end(),
                     [](const Arg* a) { return !a->is_hidden() && a->get_long_help(); });
}

}  // namespace

// Required options are spelled out, since a call fails without them; the optional ones are folded
// into [OPTIONS], which is dropped when no visible optional one exists.
std::string usage_line(const std::vector<const Command*>& chain) {
  const Command& cmd = *chain.back();
  std::string out = command_path_text(chain);
  const auto opts = visible_options(chain);
  if (std::any_of(opts.begin(), opts.end(),
                  [](const Arg* a) { return !a->is_hidden() && !a->is_required(); })) {
    out += " [OPTIONS]";
  }
  for (const Arg* a : opts) {
    if (a->is_required() && !a->is_hidden()) out += " " + arg_display(*a);
  }
  for (const Arg* a : positionals(cmd)) {
    if (!a->is_hidden()) out += " " + arg_display(*a);
  }
  if (has_help_subcommand(cmd)) out += cmd.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help_page(const std::vector<const Command*>& chain, HelpMode mode) {
  const Command& cmd = *chain.back();
  std::vector<const Arg*> opts;
  for (const Arg* a : visible_options(chain)) {
    if (!a->is_hidden()) opts.push_back(a);
  }
  std::vector<const Arg*> pos;
  for (const Arg* a : positionals(cmd)) {
    if (!a->is_hidden()) pos.push_back(a);
  }
  std::vector<const Arg*> all = pos;
  all.insert(all.end(), opts.begin(), opts.end());
  const bool has_long = has_long_help(cmd, all);
  // Without any long text, --help falls back to the short layout, so both modes give the same
  // page.
  const bool use_long = mode == HelpMode::Long && has_long;

  std::string out;
  const std::string& about =
      use_long && cmd.get_long_about() ? *cmd.get_long_about() : cmd.get_about();
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  if (has_help_subcommand(cmd)) {
    std::vector<Row> rows;
    for (const auto& sub : cmd.subcommands()) {
      if (!sub.is_hidden()) rows.push_back({sub.name(), sub.get_about(), ""});
    }
    // The automatic entry comes last and has no Command behind it, so it is added by hand.
    rows.push_back({"help", std::string(kHelpAbout), ""});
    out += "\nCommands:\n" + short_rows(rows);
  }

  auto text_of = [&](const Arg& a) {
    // The choice is made per argument: on a long page, one without long help still shows its short
    // text.
    return use_long && a.get_long_help() ? *a.get_long_help() : a.get_help();
  };
  auto section = [&](const std::vector<Row>& rows) {
    return use_long ? long_rows(rows) : short_rows(rows);
  };

  if (!pos.empty()) {
    std::vector<Row> rows;
    for (const Arg* a : pos) rows.push_back({arg_display(*a), text_of(*a), spec_values(*a)});
    out += "\nArguments:\n" + section(rows);
  }

  std::vector<Row> rows;
  for (const Arg* a : opts) {
    // The four spaces take the place of "-x, ", which keeps the long names in one column.
    std::string left = a->get_short() != 0 ? std::string("-") + a->get_short() + ", " : "    ";
    rows.push_back({left + arg_display(*a), text_of(*a), spec_values(*a)});
  }
  std::string help_text = "Print help";
  if (has_long) {
    help_text += mode == HelpMode::Long ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  rows.push_back({"-h, --help", help_text, ""});
  if (cmd.get_version()) rows.push_back({"-V, --version", "Print version", ""});
  out += "\nOptions:\n" + section(rows);
  return out;
}

std::string help_command_page(const std::vector<const Command*>& chain) {
  std::string out(kHelpAbout);
  out += "\n\nUsage: " + command_path_text(chain) + " help [COMMAND]...\n";
  out += "\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  return out;
}

}  // namespace detail

std::string render_help(const Command& program, const std::vector<std::string>& path,
                        HelpMode mode) {
  const auto chain = detail::resolve(program, path);
  // resolve stops at an unknown name, so a chain no longer than the path means path[chain.size() -
  // 1] was not matched. For {"link", "help"} the chain is program and link, size 2, and path[1] is
  // "help". Any other unknown name gives the page of the last command that was found.
  if (chain.size() <= path.size() && path[chain.size() - 1] == "help" &&
      detail::has_help_subcommand(*chain.back())) {
    return detail::help_command_page(chain);
  }
  return detail::help_page(chain, mode);
}

std::string render_usage(const Command& program, const std::vector<std::string>& path) {
  return detail::usage_line(detail::resolve(program, path));
}

ExitRequest usage_error(const Command& program, const std::vector<std::string>& path,
                        std::string_view message) {
  ExitRequest e;
  e.kind = ExitKind::UsageError;
  e.status = kExitUsage;
  e.text = detail::error_text(message, render_usage(program, path));
  return e;
}

}  // namespace vossik::cmdline
