// Each project's attach task, started detached: the handshake never waits
// for it. Under `--no-daemon` the project would be opened in-process, which
// this build does not do yet: the slot stays attaching.
#include "main/attach_internal.hpp"

#include "attach/attach_tasks_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

void start_attach(AttachRequest request) {
  if (request.no_daemon) {
    VOSSIK_DEBUG("vossik_mcp::attach", "in-process index not available; the project stays attaching",
                 log::field("name", request.name), log::field("root", request.root));
    return;
  }
  run_attach_task(std::move(request.name), std::move(request.root), std::move(request.relationship),
                  std::move(request.db), std::move(request.daemon_bin), false, std::move(request.slot));
}

}  // namespace vossik::mcp_server
