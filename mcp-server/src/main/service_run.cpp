/*
 * Runs one client session, from the handshake to the end of serving, and appends one line to the
 * log about how it ended. The same `SessionState` goes through `handshake` and then
 * `serve_session`, so serving must not start unless the handshake succeeded.
 */
#include "main/service_run_internal.hpp"

#include <unistd.h>

#include <thread>

#include "main/exit_records_internal.hpp"
#include "server/request_handler_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/log_file.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

ServeOptions program_serve_options() {
  ServeOptions options;
  options.handler = handle_request;
  options.on_request_panic = [](std::string_view what) {
    daemon::write_panic_record(platform::current_thread_name(), "<request task>", what);
  };
  // `hardware_concurrency` may return 0 when the count is unknown, so four is the floor: 2 gives 4
  // workers, 16 gives 16.
  options.workers = std::max(4u, std::thread::hardware_concurrency());
  return options;
}

Status run_mcp_service(const IndexServer& server, TolerantStdio& transport, const platform::PathBeneath& log_path,
                       const ServeOptions& options) {
  const long pid = static_cast<long>(::getpid());
  SessionState session;
  Status handshaken = handshake(server, session, transport, options);
  if (!handshaken.ok()) {
    transport.close(options.drain_limit);
    log::append_log_line(log_path, "WARN", handshake_failed_record(pid, handshaken.error().message()));
    return std::move(handshaken).error().context("starting MCP service");
  }
  std::string reason;
  bool failed = false;
  std::string failure;
  try {
    QuitReason quit = serve_session(server, session, transport, options);
    reason = std::string(quit_reason_name(quit)) + "; `Closed` means the client closed stdin";
  } catch (const std::exception& e) {
    // The exception is kept as text, so that the exit record can be written before the error is
    // returned.
    failed = true;
    failure = e.what();
    reason = "service task failed: " + failure;
  }
  log::append_log_line(log_path, "INFO", service_ended_record(pid, reason));
  if (failed) return Error(failure).context("MCP service exited");
  return ok_status();
}

}  // namespace vossik::mcp_server
