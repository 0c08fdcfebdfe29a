/*
 * Turns the argument list into one of three commands, or into nothing if any part of it is not
 * acceptable. collect first sorts the arguments into a map of options and values, refusing unknown
 * and repeated ones. parse_command_line then picks the mode and checks that the options fit it,
 * leaving the longer serve rules to serve_command. Values stay views into the caller's text until
 * they are copied into a command.
 */
#include "vossik/plugin_host/command_line.hpp"

#include <charconv>
#include <limits>
#include <map>

namespace vossik::plugin_host {
namespace {

// Options that take a value; every other accepted option is a flag.
constexpr std::string_view kValued[] = {
    "--module-in",     "--module-out",      "--module",          "--max-response-bytes",
    "--memory-ceiling-bytes", "--max-processes", "--grammar",    "--grammar-name",
    "--grammar-abi-min", "--grammar-abi-max", "--parent-pid",     "--fuel",
    "--wall-clock-budget-ms"};
constexpr std::string_view kFlags[] = {"--abi-report", "--precompile",     "--serve",
                                       "--self-report", "--no-deny-network", "--no-fuel-budget",
                                       "--no-wall-clock-budget"};

bool is_one_of(std::string_view arg, const auto& table) {
  for (std::string_view name : table)
    if (arg == name) return true;
  return false;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // The digit check comes first because from_chars accepts a minus sign for signed types, and the
  // parent pid is parsed as one. A value too large for T fails below: 70000 is refused as a 16-bit
  // number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each option once; values kept as given.
using Seen = std::map<std::string_view, std::string_view>;

std::optional<Seen> collect(const std::vector<std::string_view>& args) {
  Seen seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string_view value;
    if (is_one_of(arg, kValued)) {
      if (i + 1 >= args.size()) return std::nullopt;
      // The next argument is taken as the value whatever it looks like, so in `--module --serve`
      // the second word is the module path and selects no mode.
      value = args[++i];
    } else if (!is_one_of(arg, kFlags)) {
      return std::nullopt;
    }
    // emplace does not overwrite, so a repeated option shows up here and refuses the whole line.
    if (!seen.emplace(arg, value).second) return std::nullopt;
  }
  return seen;
}

bool only(const Seen& seen, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : seen) {
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || name == a;
    if (!ok) return false;
  }
  return true;
}

// Checks which options are present before reading any value, so the at() calls below cannot throw.
std::optional<ServeCommand> serve_command(const Seen& seen) {
  if (!only(seen, {"--serve", "--module", "--max-response-bytes", "--memory-ceiling-bytes", "--max-processes",
                   "--grammar", "--grammar-name", "--grammar-abi-min", "--grammar-abi-max", "--self-report",
                   "--parent-pid", "--no-deny-network", "--fuel", "--no-fuel-budget", "--wall-clock-budget-ms",
                   "--no-wall-clock-budget"}))
    return std::nullopt;
  for (std::string_view required :
       {"--module", "--max-response-bytes", "--memory-ceiling-bytes", "--max-processes", "--parent-pid"})
    if (!seen.contains(required)) return std::nullopt;
  // Equal means both or neither: running without a limit has to be asked for by its own flag, and
  // cannot be combined with a limit. The wall-clock pair follows the same rule.
  if (seen.contains("--fuel") == seen.contains("--no-fuel-budget")) return std::nullopt;
  if (seen.contains("--wall-clock-budget-ms") == seen.contains("--no-wall-clock-budget")) return std::nullopt;

  ServeCommand cmd;
  cmd.module = std::string(seen.at("--module"));
  if (cmd.module.empty()) return std::nullopt;
  const auto max_response = parse_unsigned<std::uint32_t>(seen.at("--max-response-bytes"));
  const auto ceiling = parse_unsigned<std::uint64_t>(seen.at("--memory-ceiling-bytes"));
  const auto processes = parse_unsigned<std::uint64_t>(seen.at("--max-processes"));
  const auto parent = parse_unsigned<std::int64_t>(seen.at("--parent-pid"));
  if (!max_response || !ceiling || !processes || !parent) return std::nullopt;
  cmd.max_response_bytes = *max_response;
  cmd.memory_ceiling_bytes = *ceiling;
  cmd.max_processes = *processes;
  cmd.parent_pid = *parent;
  cmd.self_report = seen.contains("--self-report");
  cmd.deny_network = !seen.contains("--no-deny-network");
  if (seen.contains("--fuel")) {
    cmd.fuel = parse_unsigned<std::uint64_t>(seen.at("--fuel"));
    // An empty `fuel` means unmetered, so a malformed number must end the parse here rather than
    // pass as no limit.
    if (!cmd.fuel) return std::nullopt;
  }
  if (seen.contains("--wall-clock-budget-ms")) {
    cmd.wall_clock_budget_ms = parse_unsigned<std::uint64_t>(seen.at("--wall-clock-budget-ms"));
    if (!cmd.wall_clock_budget_ms) return std::nullopt;
  }

  // Each contains() counts as 0 or 1. The four grammar options go together, so a sum of 1 to 3 is
  // refused.
  const int grammar_parts = seen.contains("--grammar") + seen.contains("--grammar-name") +
                            seen.contains("--grammar-abi-min") + seen.contains("--grammar-abi-max");
  if (grammar_parts != 0 && grammar_parts != 4) return std::nullopt;
  if (grammar_parts == 4) {
    GrammarOptions g;
    g.path = std::string(seen.at("--grammar"));
    std::string_view name = seen.at("--grammar-name");
    // The store adds the prefix back when it looks up the entry point.
    constexpr std::string_view kPrefix = "tree_sitter_";
    // `tree_sitter_python` and `python` both give `python`. The prefix alone leaves an empty name,
    // which is refused below.
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    g.name = std::string(name);
    const auto lo = parse_unsigned<std::uint16_t>(seen.at("--grammar-abi-min"));
    const auto hi = parse_unsigned<std::uint16_t>(seen.at("--grammar-abi-max"));
    if (g.path.empty() || g.name.empty() || !lo || !hi) return std::nullopt;
    g.abi_min = *lo;
    g.abi_max = *hi;
    cmd.grammar = std::move(g);
  }
  return cmd;
}

}  // namespace

std::optional<Command> parse_command_line(const std::vector<std::string_view>& args) {
  const auto seen = collect(args);
  if (!seen) return std::nullopt;
  const int modes = seen->contains("--abi-report") + seen->contains("--precompile") + seen->contains("--serve");
  // Exactly one mode: none gives 0, and `--serve --precompile` gives 2.
  if (modes != 1) return std::nullopt;
  if (seen->contains("--abi-report")) {
    if (seen->size() != 1) return std::nullopt;
    return AbiReportCommand{};
  }
  if (seen->contains("--precompile")) {
    // Three entries are the mode and its two paths. With both paths present, a size of 3 also
    // rules out any further option.
    if (seen->size() != 3 || !seen->contains("--module-in") || !seen->contains("--module-out")) return std::nullopt;
    PrecompileCommand cmd{std::string(seen->at("--module-in")), std::string(seen->at("--module-out"))};
    if (cmd.module_in.empty() || cmd.module_out.empty()) return std::nullopt;
    return cmd;
  }
  auto serve = serve_command(*seen);
  if (!serve) return std::nullopt;
  return std::move(*serve);
}

}  // namespace vossik::plugin_host
