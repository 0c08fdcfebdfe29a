// The daemon's tree observation of its root, kept for the life of the
// process: `tree_state` answers every client of the project from it, and
// the watcher ends it whenever it sees a change under the root, so what a
// client is handed never predates the last change the watcher applied.
#pragma once

#include "vossik/daemon/tree_state.hpp"

namespace vossik::daemon {

// Keyed by the project root's native path text.
TreeStateCache& kept_root_tree_state();

}  // namespace vossik::daemon
