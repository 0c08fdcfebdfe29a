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
#include "vossik/indexer/generations/planning.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";
constexpr std::int64_t kPromotionNanosPerRow = 9000;

// Every row a generation switch rewrites, whatever its generation.
std::optional<std::int64_t> promotion_row_count(const fs::path& index) {
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return std::nullopt;
  auto conn = indexer::db::open_index_db_read_only(index);
  if (!conn.ok()) return std::nullopt;
  auto rows = conn->query_int64(
      "SELECT (SELECT COUNT(*) FROM file_contributions) + (SELECT COUNT(*) FROM symbols) + "
      "(SELECT COUNT(*) FROM refs) + (SELECT COUNT(*) FROM imports)");
  if (!rows.ok()) return std::nullopt;
  return std::max<std::int64_t>(*rows, 0);
}

}  // namespace

ActivationOwner probe_activation_owner(const fs::path& root) {
  auto probed = daemon::live_daemon_or_message(root);
  if (probed.message) return Undetermined{*probed.message};
  if (probed.live) return DaemonOwner{probed.live->pid, probed.live->port};
  return NoDaemon{};
}

std::string describe_index_writer(const ActivationOwner& owner) {
  if (std::holds_alternative<NoDaemon>(owner)) return "this command (no daemon is serving this project)";
  if (const auto* d = std::get_if<DaemonOwner>(&owner))
    return fmt::format("the running daemon (pid {}, port {}) {} this command writes the approval record ONLY and "
                       "takes no writer lock on the index",
                       d->pid, d->port, kDash);
  return fmt::format("UNDETERMINED ({}) {} this command writes the approval record ONLY, because a second writer on a "
                     "daemon-owned database is not recoverable",
                     std::get<Undetermined>(owner).message, kDash);
}

std::string promotion_switch_notice(const fs::path& index, const ActivationOwner& owner) {
  if (!std::holds_alternative<NoDaemon>(owner)) return "not taken by this command (see activation_owner above)";
  const auto rows = promotion_row_count(index);
  if (!rows)
    return fmt::format("IF this command reaches a switch, the promotion transaction takes it for an UNKNOWN duration: "
                       "{} could not be read, so the row count the estimate needs is unavailable (not zero)",
                       path_display_string(index));
  const std::int64_t nanos = *rows * kPromotionNanosPerRow;
  return fmt::format("IF this command reaches a switch, the promotion transaction takes it over {} generation row(s) "
                     "{} PREDICTED about {:.1f} s at the measured {} ns/row (`promotion`, `tests/bench_promotion_lock`). "
                     "Every watcher tick, resolve and tool write queues behind it",
                     *rows, kDash, static_cast<double>(nanos) / 1e9, kPromotionNanosPerRow);
}

Status check_install_identity(const std::string& digest) {
  if (!is_sha256_identity(digest)) return not_an_install_identity(digest);
  return {};
}

Result<LoadedApprovals> load_project_approvals(const fs::path& root) {
  auto store = package::resolve_user_store_root();
  if (!store.ok()) return Error(store.error().text());
  auto disjoint = package::check_store_disjoint(store.value(), root);
  if (!disjoint.ok()) return Error(disjoint.error().text());
  return LoadedApprovals{store.value(), package::load_approvals_file(store.value(), root)};
}

std::vector<std::string> duplicate_package_notes(const package::ApprovedCollection& collection,
                                                 bool with_domain_sentence) {
  std::vector<std::string> notes;
  for (const auto& [id, digests] : collection.digests_by_package) {
    if (digests.size() < 2) continue;
    std::vector<std::string> others(digests.begin() + 1, digests.end());
    notes.push_back(fmt::format(
        "TWO OR MORE VERSIONS OF `{0}` ARE APPROVED HERE. Both grants stand and neither is dropped, but only ONE "
        "digest of a package id can be live {1} the wire language is `{0}/<local id>` either way {1} so {2} is what "
        "activates and {3} is NOT staged, compiled or run ({4}).{5} `vossik plugin disable <the digest you do not "
        "want>` resolves it",
        id, kDash, digests.front(), join(others, ", "), "package_id_already_active",
        with_domain_sentence ? " The domain above counts the active one only." : ""));
  }
  return notes;
}

ApprovalChangeMeasure measure_approval_change(const fs::path& root, const fs::path& index, const fs::path& store_root,
                                              const package::ApprovalRecord& before,
                                              const package::ApprovalRecord& after) {
  const package::Store store(store_root);
  const auto collected_before = package::collect_approved_packages(store, before);
  const auto collected_after = package::collect_approved_packages(store, after);
  std::vector<std::string> missing = collected_before.unusable;
  missing.insert(missing.end(), collected_after.unusable.begin(), collected_after.unusable.end());
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  ApprovalChangeMeasure measure;
  if (!missing.empty())
    measure.notes.push_back(fmt::format("{} approved digest(s) have no bytes in this store and are absent from the "
                                        "domain above: {}",
                                        missing.size(), join(missing, ", ")));
  for (auto& note : duplicate_package_notes(collected_after, true)) measure.notes.push_back(std::move(note));
  const auto plan = indexer::generations::plan_domain(root, index, collected_before.planned, collected_after.planned);
  package::MeasuredDomain domain;
  for (auto c : plan.causes) domain.causes.push_back(static_cast<std::uint8_t>(c));
  for (auto c : plan.whole_tree) domain.whole_tree_causes.push_back(static_cast<std::uint8_t>(c));
  domain.walked_tree_only_reason = plan.basis.walked_only;
  domain.files = plan.files;
  domain.walked = plan.walked;
  domain.reparse = plan.reparse;
  domain.reresolve = plan.reresolve;
  domain.changing_hands = plan.changing_hands;
  measure.domain = domain;
  measure.before = collected_before.planned;
  measure.after = collected_after.planned;
  return measure;
}

package::ReportDomain generation_work_counts(const fs::path& index, std::int64_t acts_on, std::int64_t queue_of) {
  const package::NoDomain unavailable{
      fmt::format("generation {}'s build queue could not be read from {}; that is UNAVAILABLE, not an empty queue",
                  queue_of, path_display_string(index))};
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return unavailable;
  auto conn = indexer::db::open_index_db_read_only(index);
  if (!conn.ok()) return unavailable;
  auto counts = conn->prepare(
      "SELECT COUNT(*), COALESCE(SUM(work = 'reparse'), 0), COALESCE(SUM(work = 'reresolve'), 0), "
      "COALESCE(SUM(state = 'owed'), 0) FROM generation_build_files WHERE generation_id = ?1");
  if (!counts.ok() || !counts->bind_all(queue_of).ok()) return unavailable;
  auto row = counts->step();
  if (!row.ok() || !*row) return unavailable;
  return package::DurableQueueDomain{acts_on,
                                     queue_of,
                                     counts->column_int64(0),
                                     counts->column_int64(1),
                                     counts->column_int64(2),
                                     counts->column_int64(3)};
}

Status activation_result(const ActivationOutcome& outcome) {
  if (std::holds_alternative<ActivationOutcome::Refused>(outcome.kind) ||
      std::holds_alternative<ActivationOutcome::Failed>(outcome.kind) ||
      std::holds_alternative<ActivationOutcome::RollbackRefused>(outcome.kind))
    return Error("the activation did not complete \xE2\x80\x94 see the `activation` line above");
  return {};
}

Status run_plugin_project_command(const fs::path& root, const fs::path& index, const PluginCommand& command,
                                  std::ostream& out) {
  using P = PluginCommand;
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
          out << report.text;
          if (!report.no_fail)
            return Error("at least one check is FAIL \xE2\x80\x94 see the `Repair:` line under it. A WARN does not "
                         "reach here");
          return Status{};
        } else if constexpr (std::is_same_v<T, P::Gc>) {
          return plugin_gc(root, index, x.dry_run, out);
        } else {
          return Error("`" + debug_text(command) + "` is not a project command");
        }
      },
      command.v);
  out << stability_line();
  return result;
}

}  // namespace vossik::cli::plugin
