/*
 * Opens a project's index inside this process, either read-only beside another owner or writable
 * with one reconcile of the project. open_single_process first settles whose state directory and
 * index it has, then hands over to open_read_only or open_writable. open_writable can still fall
 * back to open_read_only, when the writer lock turns out to be held by a daemon or a long-running
 * writer. Both paths end by moving their connection into local_index_over_connection, whose result
 * the caller gets.
 */
#include "attach/single_process_internal.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/writer_lock.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::mcp_server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vossik_mcp";

// The parts are views into `text`, which must outlive them. The loop runs one step past the last
// character so that a final part with no separator after it is still pushed: `/a//./b` gives `a`
// and `b`. A `..` is kept as a part, and a leading `/` leaves no trace.
std::vector<std::string_view> path_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    std::string_view part = text.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

// The one resolve control of this process's in-process reconciles, made on
// first use.
const std::shared_ptr<indexer::pipeline::ResolveControl>& process_resolve_control() {
  static const std::shared_ptr<indexer::pipeline::ResolveControl> control = indexer::pipeline::ResolveControl::create();
  return control;
}

bool usable_path_text(const fs::path& db) {
  const std::string& text = db.native();
  return platform::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

// `owner` keeps the index current: "a live daemon", "`vossik watch` (pid 42)".
Result<std::shared_ptr<daemon::IndexBackend>> open_read_only(const fs::path& db, const fs::path& root,
                                                             const std::string& owner) {
  VOSSIK_WARN(kTarget,
              owner + " owns this index — opening READ-ONLY and skipping both the migration and the startup "
              "reconcile. Migrating or writing here would corrupt the index it is writing, in a way no later "
              "reconcile repairs.",
              log::field("root", root));
  const std::string context = "opening " + db.string() + " read-only (" + owner + " owns it)";
  if (!usable_path_text(db)) return Error("the path is not valid UTF-8 or holds a NUL character").context(context);
  auto conn = indexer::db::open_index_db_read_only(db);
  if (!conn.ok()) return std::move(conn).to_result().error().context(context);

  // Left empty, this says that the extractor set is unknown, which differs from a set known to be
  // the built-ins alone.
  std::optional<std::vector<plugins::ExtractorHandle>> extractors;
  if (indexer::generations::project_wants_plugins(root)) {
    VOSSIK_WARN(kTarget,
                "this project installs plugin packages and " + owner + " owns the index, so this read-only leg cannot "
                "consult them — path eligibility is reported UNAVAILABLE rather than answered from the compiled-in "
                "set alone",
                log::field("root", root));
  } else {
    extractors = plugins::builtin_extractors();
  }
  return daemon::local_index_over_connection(std::move(conn).value(), root, {std::move(extractors), nullptr, {}});
}

Result<std::shared_ptr<daemon::IndexBackend>> open_writable(const fs::path& db, const fs::path& root,
                                                            const std::function<void(bool)>& opening) {
  const std::string context = "opening database " + db.string();
  if (!usable_path_text(db)) return Error("the path is not valid UTF-8 or holds a NUL character").context(context);
  // One writer at a time, taken before the index is opened and let go
  // once the reconcile is done (this index writes nothing after it). A run
  // or another in-process open under way is waited for; a daemon or a
  // watcher, which write for as long as they run, are read beside instead:
  // waiting for them would never end.
  if (opening) opening(true);
  // Set by the callback below when it gives up, so after the acquire it tells a refusal to wait
  // from a lock obtained, and it names the owner for the read-only open.
  std::optional<std::string> owner;
  bool said = false;
  auto locked = indexer::db::WriterLock::acquire(
      db, indexer::db::WriterRole::InProcess, [&](const indexer::db::WriterLock::Holder& holder) {
        // The daemon test runs first, so a daemon holding the lock is reported as a daemon. It is
        // repeated on each call, so a daemon that comes up during the wait ends it. A holder that
        // will finish matches neither branch.
        if (live_daemon_owns_index(db, root)) owner = "a live daemon";
        else if (holder.keeps_writing()) owner = holder.text();
        if (owner) return indexer::db::WriterLock::WhileHeld::GiveUp;
        if (!said) {
          VOSSIK_INFO(kTarget, "another program is writing the index; waiting for it to finish before the in-process "
                               "reconcile",
                      log::field("holder", holder.text()), log::field("db", db));
          said = true;
        }
        return indexer::db::WriterLock::WhileHeld::Wait;
      });
  // Both tests are needed before the lock is dereferenced further down: the acquire may have
  // failed, or the callback may have given up.
  if (!locked.ok() || owner) {
    if (opening) opening(false);
    if (!locked.ok()) return std::move(locked).error().context(context);
    return open_read_only(db, root, *owner);
  }
  indexer::db::WriterLock writer = std::move(**locked);
  // The index directory, git exclude, permissions, pragmas, migrations and
  // the integrity check.
  auto opened = indexer::db::open_index_db(db);
  // Called before the error test, so that a failed open also ends the period that `opening(true)`
  // began.
  if (opening) opening(false);
  if (!opened.ok()) return std::move(opened).to_result().error().context(context);
  indexer::db::Connection conn = std::move(opened).value();

  // The list is copied into `plugins` and used again by the reconcile, so the reconcile and the
  // returned index work with the same extractors.
  std::vector<plugins::ExtractorHandle> extractors = plugins::builtin_extractors();
  // Offers this project's coverage gaps qualify for are enabled before the
  // activation, so the reconcile below already indexes with them.
  daemon::InProcessPlugins plugins{extractors, nullptr, {daemon::report_plugin_activation(conn, root)}};
  auto activation = indexer::generations::builtins_only_reason(root);
  if (!activation.ok()) return std::move(activation).error().context("this project's plugin packages could not be carried");
  VOSSIK_INFO(kTarget, "single-process reconcile activation", log::field("activation", activation.value().text));
  plugins.lane = activation.value().lane;

  auto run = indexer::pipeline::index_path(conn, root, extractors, plugins.lane,
                                           process_resolve_control());
  if (!run.ok()) return vossik::Error(std::move(run).error()).context("startup reconcile failed");
  writer.release();
  VOSSIK_INFO(kTarget, "single-process reconcile complete",
              log::debug("stats", indexer::pipeline::debug_string(run.value())));
  // The index now holds the project, so the coverage gaps may differ.
  plugins.reports.push_back(daemon::report_plugin_activation(conn, root));

  // The connection is moved away here, so whatever still needs `conn`, such as the second
  // activation report, has to come earlier.
  return daemon::local_index_over_connection(std::move(conn), root, std::move(plugins));
}

}  // namespace

bool same_index_path(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

bool live_daemon_owns_index(const fs::path& db, const fs::path& root) {
  const fs::path default_db = root / ".vossik" / "index.db";
  std::error_code ec_default, ec_db;
  const fs::path canonical_default = fs::canonical(default_db, ec_default);
  const fs::path canonical_db = fs::canonical(db, ec_db);
  // Canonical paths see through symlinks but need both files to exist. Before the index is first
  // created they fail, and the spelling is compared instead, where `/p/.vossik/index.db` equals
  // `/p//.vossik/./index.db`.
  const bool same = !ec_default && !ec_db ? canonical_default == canonical_db : same_index_path(default_db, db);
  if (!same) return false;  // an index anywhere else is never a daemon's

  auto lookup = daemon::look_up_own_daemon(root);
  if (!lookup.ok() || lookup->kind != daemon::DaemonLookup::Kind::Own) return false;
  return daemon::port_accepts_connection(lookup->read.registration.port, daemon::kProbeConnectTimeout);
}

Result<std::shared_ptr<daemon::IndexBackend>> open_single_process(const fs::path& db, const fs::path& root,
                                                                   const std::function<void(bool)>& opening) {
  VOSSIK_TRY(daemon::state_dir_is_ours(root));
  // Tested before the lock is touched, so a daemon already running costs no wait and `opening` is
  // not called. One that starts later and holds the lock is met in open_writable's callback.
  if (live_daemon_owns_index(db, root)) return open_read_only(db, root, "a live daemon");
  return open_writable(db, root, opening);
}

}  // namespace vossik::mcp_server
