// Pieces shared by the parser and the help renderer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/core/cmdline.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cmdline::detail {

inline constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

using platform::lossy_utf8;

// Number of code points, for column alignment.
std::size_t display_width(std::string_view utf8);

// First paragraph without a final period, and the whole text when there is
// more than one paragraph.
struct SplitDoc {
  std::string short_text;
  std::optional<std::string> long_text;
};
SplitDoc split_doc(std::string_view description);

// The chain of commands from the program down to `path`; stops at the first
// unknown name.
std::vector<const Command*> resolve(const Command& program, const std::vector<std::string>& path);

// Options visible at the last command of `chain`: its own arguments that are
// not positional, then the global options of its ancestors, outermost first.
std::vector<const Arg*> visible_options(const std::vector<const Command*>& chain);
std::vector<const Arg*> positionals(const Command& cmd);

// "--db <DB>", "--force", "--capabilities <CAPABILITIES>...", "<DIR>", "[TOOL]".
std::string arg_display(const Arg& a);

// Whether a level shows the automatic `help` subcommand.
bool has_help_subcommand(const Command& cmd);

// Names joined: "vossik link add".
std::string command_path_text(const std::vector<const Command*>& chain);

std::string usage_line(const std::vector<const Command*>& chain);
std::string help_page(const std::vector<const Command*>& chain, HelpMode mode);
std::string help_command_page(const std::vector<const Command*>& chain);

std::string error_text(std::string_view message, std::string_view usage);

}  // namespace vossik::cmdline::detail
