// The project family's frame: the dispatcher with its closing line, who may
// write the index, the project's approvals, the measurement an approval
// command prints before it writes, and the generation build driver with its
// outcome lines.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/generation_reads.hpp"
#include "vossik/indexer/generations/planning.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

// Routes each project command to its function and supplies helpers for approvals, queue
// measurements and activation results. The dispatcher visits the command variant, keeps the status
// it gets, prints the closing line and then returns that status. The helpers turn results of the
// package, database and generation layers into the Status, Result or report values used here.
Status check_install_identity(const std::string& digest) {
  if (!is_sha256_identity(digest)) return not_an_install_identity(digest);
  return {};
}

Result<LoadedApprovals> load_project_approvals(const fs::path& root) {
  auto loaded = package::load_project_approvals(root);
  // Converts the package layer's refusal into this layer's Error, so callers can pass it on with
  // the usual macros.
  if (!loaded.ok()) return Error(loaded.error().text());
  return std::move(loaded).value();
}

package::ReportDomain generation_work_counts(const fs::path& index, std::int64_t acts_on, std::int64_t queue_of) {
  // Built up front because each failure below returns the same answer. A failed read must not look
  // like zero work, so the caller gets a reason instead of counts.
  const package::NoDomain unavailable{
      fmt::format("generation {}'s build queue could not be read from {}; that is UNAVAILABLE, not an empty queue",
                  queue_of, path_display_string(index))};
  struct stat st {};
  // Tested first, so a missing index is reported as unavailable without an attempt to open a
  // database.
  if (::stat(index.c_str(), &st) != 0) return unavailable;
  auto conn = indexer::db::open_index_db_read_only(index);
  if (!conn.ok()) return unavailable;
  auto counts = indexer::generations::build_queue_counts(*conn, queue_of);
  if (!counts.ok()) return unavailable;
  // The two generations may differ: `acts_on` is the one the command changes, `queue_of` the one
  // whose queue was counted. Swapping them would compile, as both are plain 64-bit integers.
  return package::DurableQueueDomain{acts_on, queue_of, counts->files, counts->reparse, counts->reresolve, counts->owed};
}

Status activation_result(const ActivationOutcome& outcome) {
  // Just these three outcomes become an error; any other kind counts as success. A new failing
  // kind must be added here or the command will report success. The text relies on the caller
  // having printed the `activation` line already.
  if (std::holds_alternative<ActivationOutcome::Refused>(outcome.kind) ||
      std::holds_alternative<ActivationOutcome::Failed>(outcome.kind) ||
      std::holds_alternative<ActivationOutcome::RollbackRefused>(outcome.kind))
    return Error("the activation did not complete \xE2\x80\x94 see the `activation` line above");
  return {};
}

Status run_plugin_project_command(const fs::path& root, const fs::path& index, const PluginCommand& command,
                                  std::ostream& out) {
  using P = PluginCommand;
  // The branch is chosen at compile time for each alternative, so x has its concrete type and its
  // fields can be used directly. The result is stored, not returned, so the closing line below
  // follows failures as well as successes.
  Status result = std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::Enable>) {
          return plugin_enable(root, index, x, out);
        } else if constexpr (std::is_same_v<T, P::Disable>) {
          return plugin_disable(root, index, x.digest, out);
        } else if constexpr (std::is_same_v<T, P::Remove>) {
          return plugin_remove(root, index, x.digest, out);
        } else if constexpr (std::is_same_v<T, P::Check>) {
          return plugin_check(root, x, out);
        } else if constexpr (std::is_same_v<T, P::Add>) {
          return plugin_add_command(root, index, x, out);
        } else if constexpr (std::is_same_v<T, P::Status>) {
          return plugin_status(root, index, out);
        } else if constexpr (std::is_same_v<T, P::Update>) {
          return plugin_update(root, index, x.check, out);
        } else if constexpr (std::is_same_v<T, P::Retry>) {
          return plugin_retry(root, index, out);
        } else if constexpr (std::is_same_v<T, P::Rollback>) {
          return plugin_rollback(root, index, out);
        } else if constexpr (std::is_same_v<T, P::Doctor>) {
          const DoctorReport report = plugin_doctor(root, index);
          // The report goes out before the verdict, since the error text points the reader back to
          // the `Repair:` lines in it.
          out << report.text;
          if (!report.no_fail)
            return Error("at least one check is FAIL \xE2\x80\x94 see the `Repair:` line under it. A WARN does not "
                         "reach here");
          return Status{};
        } else if constexpr (std::is_same_v<T, P::Gc>) {
          return plugin_gc(root, index, x.dry_run, out);
        } else {
          // Catches the file and user commands. An alternative newly added to the variant also
          // compiles into this branch and fails when run, so it needs its own case above.
          return Error("`" + debug_text(command) + "` is not a project command");
        }
      },
      command.v);
  out << stability_line();
  return result;
}

}  // namespace vossik::cli::plugin
