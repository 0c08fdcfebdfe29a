// How many directory watches a watcher of a root needs: the notifier's own
// count, under the options `start_watcher` gives it.
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch {

WatchSetCount count_watch_set(const std::filesystem::path& root) {
  return platform::count_watch_set(root, watch_set_options(files::build_ignore_context(root), root));
}

}  // namespace vossik::indexer::watch
