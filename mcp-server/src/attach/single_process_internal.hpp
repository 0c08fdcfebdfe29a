// The in-process index of a project that no daemon serves: under
// `--no-daemon`, and for the primary project when its daemon cannot be
// reached. Nothing runs beside it (no watcher, no periodic work); the index
// is brought up to date once at open, or not at all when a live daemon owns
// it, until the upgrade loop hands the project to a daemon.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "vossik/platform/error.hpp"

namespace vossik::daemon {
class IndexBackend;
}

namespace vossik::mcp_server {

// Whether a running daemon serves `db`: `db` must be the project's default
// index `<root>/.vossik/index.db`, the registration must name our own
// daemon of `root` (look_up_own_daemon) and its port must accept a
// connection within 250 ms. Every failure along the way means no.
bool live_daemon_owns_index(const std::filesystem::path& db, const std::filesystem::path& root);

// Refuses a state directory that is not ours (state_dir_is_ours); opens
// `db` read-only when a live daemon owns it (no migration, no
// reconcile: a second writer would corrupt the index the daemon serves);
// otherwise opens it for writing with its migrations and runs one reconcile
// of the whole project. Blocks for as long as that run takes. `opening` is
// told true before the writable open (migrations, integrity check) and false
// once it has ended, before the reconcile.
Result<std::shared_ptr<daemon::IndexBackend>> open_single_process(
    const std::filesystem::path& db, const std::filesystem::path& root,
    const std::function<void(bool opening)>& opening = {});

// The ownership test's path comparison: by components, `/` and `\` alike,
// empty and `.` components ignored, case-sensitive.
bool same_index_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vossik::mcp_server
