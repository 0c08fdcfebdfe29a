// The worker program's command line: the build report, the precompilation
// of an extractor module, or serving requests for one package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vossik::plugin_host {

inline constexpr std::string_view USAGE_LINE =
    "usage: vossik-plugin-host --abi-report | --precompile --module-in IN --module-out OUT | --serve --module "
    "PATH --max-response-bytes N --memory-ceiling-bytes N --max-processes N [--grammar PATH --grammar-name NAME "
    "--grammar-abi-min N --grammar-abi-max N] [--self-report] --parent-pid PID [--no-deny-network] (--fuel N | "
    "--no-fuel-budget) (--wall-clock-budget-ms N | --no-wall-clock-budget)";

struct AbiReportCommand {};

struct PrecompileCommand {
  std::filesystem::path module_in;
  std::filesystem::path module_out;
};

struct GrammarOptions {
  std::filesystem::path path;
  // The manifest's exported name, with any leading "tree_sitter_" dropped.
  std::string name;
  std::uint16_t abi_min = 0;
  std::uint16_t abi_max = 0;
};

struct ServeCommand {
  std::filesystem::path module;
  std::uint32_t max_response_bytes = 0;
  std::uint64_t memory_ceiling_bytes = 0;
  std::uint64_t max_processes = 0;
  std::optional<GrammarOptions> grammar;
  bool self_report = false;
  std::int64_t parent_pid = 0;
  bool deny_network = true;
  std::optional<std::uint64_t> fuel;  // absent: unmetered
  std::optional<std::uint64_t> wall_clock_budget_ms;  // absent: none
};

using Command = std::variant<AbiReportCommand, PrecompileCommand, ServeCommand>;

// The arguments after the program name; none for anything this program does
// not accept (the caller prints `USAGE_LINE` and exits 2).
std::optional<Command> parse_command_line(const std::vector<std::string_view>& args);

// The `--abi-report` text: one `key=value` line per key, from the constants
// this build shares with the supervisor.
std::string abi_report_text();

}  // namespace vossik::plugin_host
