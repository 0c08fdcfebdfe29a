// The indexer's watcher behind the daemon's view of one.
#include "lifecycle/armed_watcher_internal.hpp"

namespace vossik::daemon {

WatcherStarter indexer_watcher_starter() { return {}; }

}  // namespace vossik::daemon
