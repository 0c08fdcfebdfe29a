// How git saw one project's working tree, and the server-wide cache of
// those observations (one entry per project): the daemon library's, which
// the daemon keeps its root's observation with too.
#pragma once

#include "vossik/daemon/tree_state.hpp"

namespace vossik::mcp_server {

using daemon::TreeObservation;
using daemon::TreeStateCache;

}  // namespace vossik::mcp_server
