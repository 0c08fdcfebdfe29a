// The lines `vossik-mcp` leaves in the project's daemon.log when it ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vossik/platform/beneath.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

std::string handshake_failed_record(long pid, std::string_view error);
std::string service_ended_record(long pid, std::string_view reason);
std::string termination_record(long pid);

// SIGINT, SIGTERM and SIGHUP append the termination record (WARN) to
// `log_path` and end the process with status 130.
Status install_termination_record(platform::PathBeneath log_path);

}  // namespace vossik::mcp_server
