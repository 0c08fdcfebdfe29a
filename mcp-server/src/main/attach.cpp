// Each project's attach task, started detached: the handshake never waits
// for it.
#include "main/attach_internal.hpp"

#include "attach/attach_tasks_internal.hpp"

namespace vossik::mcp_server {

void start_attach(AttachRequest request) {
  run_attach_task(std::move(request.name), std::move(request.root), std::move(request.relationship),
                  std::move(request.db), std::move(request.daemon_bin), request.no_daemon, std::move(request.slot));
}

}  // namespace vossik::mcp_server
