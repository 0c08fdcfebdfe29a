/*
 * Words the log records that say why the process exits, and installs the handler that writes the
 * one for a termination signal before ending the process.
 */
#include "main/exit_records_internal.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "vossik/platform/log_file.hpp"
#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::mcp_server {

std::string handshake_failed_record(long pid, std::string_view error) {
  return fmt::format("process=vossik-mcp pid={} exiting: the MCP handshake did not complete ({})", pid, error);
}

std::string service_ended_record(long pid, std::string_view reason) {
  return fmt::format("process=vossik-mcp pid={} exiting: MCP service ended ({})", pid, reason);
}

std::string termination_record(long pid) {
  return fmt::format(
      "process=vossik-mcp pid={} exiting: received a termination signal (SIGINT/SIGTERM, or on Windows a console "
      "control event)",
      pid);
}

Status install_termination_record(platform::PathBeneath log_path) {
  // The handler owns its copy of the path, since it outlives this call.
  return platform::install_termination_handler([log_path = std::move(log_path)](int) {
    log::append_log_line(log_path, "WARN", termination_record(static_cast<long>(::getpid())));
    platform::remove_registered_paths();  // a package download in flight
    ::_exit(130);
  });
}

}  // namespace vossik::mcp_server
