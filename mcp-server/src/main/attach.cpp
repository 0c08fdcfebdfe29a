// Attaching a project to its daemon (or its index in-process) is not built
// yet: every slot stays attaching, and the start is logged.
#include "main/attach_internal.hpp"

#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

void start_attach(AttachRequest request) {
  VOSSIK_DEBUG("vossik_mcp::attach", "attach requested; the project stays attaching",
               log::field("name", request.name), log::field("root", request.root),
               log::field("no_daemon", request.no_daemon));
}

}  // namespace vossik::mcp_server
