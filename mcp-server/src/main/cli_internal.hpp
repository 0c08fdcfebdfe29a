// The command line of `vossik-mcp` and how it picks its log filter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossik/core/cmdline.hpp"
#include "vossik/platform/log_filter.hpp"

namespace vossik::mcp_server {

struct Cli {
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> db;
  bool no_daemon = false;
  bool one_shot = false;
  std::optional<std::filesystem::path> daemon_bin;
  std::optional<std::string> log;
};

const cmdline::Command& mcp_command();

// Parses the arguments (without the program path); an exit request for
// help, version and usage errors.
std::variant<Cli, cmdline::ExitRequest> parse_cli(const std::vector<std::string>& args);

// The filter from `--log`, else `VOSSIK_LOG`, else "info"; bad pieces are
// reported on standard error and dropped, and a text that yields no
// directive lets nothing through.
log::LogFilter mcp_log_filter(const std::optional<std::string>& log_option, const char* env_value);

// Installs logging to standard error with that filter (colours unless
// NO_COLOR is set).
void init_mcp_logging(const std::optional<std::string>& log_option);

}  // namespace vossik::mcp_server
