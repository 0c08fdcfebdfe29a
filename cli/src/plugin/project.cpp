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
#include "vossik/package/store_paths.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";
constexpr std::int64_t kPromotionNanosPerRow = 9000;

Error not_available(std::string_view name) {
  return Error("`plugin " + std::string(name) + "` is not available in this build yet");
}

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
  (void)root;
  (void)index;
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
  // Re-extraction planning over the walked tree is not part of this build:
  // the domain is named as unmeasured, never as empty.
  measure.domain = package::NoDomain{
      "NOT MEASURED: this build cannot plan re-extraction between the two approved package sets, so the files this "
      "change reindexes are not counted here. That is not a domain of zero files"};
  return measure;
}

Result<ActivationOutcome> drive_generation_build(const fs::path& root, const fs::path& index,
                                                 const ActivationOwner& owner, const package::ApprovalRecord& before,
                                                 const package::ApprovalRecord& after) {
  (void)root;
  (void)before;
  (void)after;
  ActivationOutcome outcome;
  if (!std::holds_alternative<NoDaemon>(owner)) {
    outcome.kind = ActivationOutcome::NotPerformedHere{owner};
    return outcome;
  }
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) {
    outcome.kind = ActivationOutcome::NotNeeded{index};
    return outcome;
  }
  // The in-process generation build is not part of this build: the approval
  // record is written, and the activation is not claimed.
  return Error("the in-process generation build is not available in this build yet; the approval record above is "
               "written and no generation was built")
      .context("building the generation");
}

void print_activation_outcome(const ActivationOutcome& o, std::ostream& out) {
  if (o.host_problem)
    print_labelled(out, "package_host",
                   fmt::format("{} ({}); no approved package can run, and the generation below was built without them",
                               *o.host_problem, "vossik-plugin-host"));
  for (const auto& line : o.unloadable) print_labelled(out, "package_unloadable", line);
  if (o.package_set_note) print_labelled(out, "activation_identity", *o.package_set_note);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ActivationOutcome::NotPerformedHere>) {
          print_labelled(out, "activation", fmt::format("NOT PERFORMED HERE {} {}", kDash, describe_index_writer(k.owner)));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NotNeeded>) {
          print_labelled(out, "activation",
                         fmt::format("NOT NEEDED {} there is no index at {}; the first `vossik index` builds under this "
                                     "activation",
                                     kDash, path_display_string(k.index)));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NothingToBuild>) {
          print_labelled(out, "activation",
                         fmt::format("NOTHING TO BUILD {} the dirty domain was empty, so no generation was requested",
                                     kDash));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Refused>) {
          print_labelled(out, "activation",
                         fmt::format("REFUSED ({}) before any durable write; the active generation is untouched and no "
                                     "attempt identity was spent",
                                     k.reason));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::Failed>) {
          print_labelled(out, "activation",
                         fmt::format("FAILED ({}) {} generation {} holds the diagnostics; the previously active "
                                     "generation still answers every query. `vossik plugin retry` starts a new attempt",
                                     k.reason, kDash, k.generation));
        } else if constexpr (std::is_same_v<K, ActivationOutcome::NothingOwed>) {
          print_labelled(out, "activation",
                         fmt::format("NOTHING OWED {} durable state records no in-flight generation and nothing "
                                     "awaiting collection",
                                     kDash));
        } else {
          print_labelled(
              out, "activation",
              fmt::format("ROLLBACK REFUSED {} no superseded generation is retained, so there is nothing to return to. "
                          "Nothing was written and the active generation is unchanged. This command EXITS NON-ZERO: "
                          "gate a script on `vossik plugin status` reporting `rollback: available` rather than on this "
                          "command's status, because `rollback: UNDETERMINED` is a third state",
                          kDash));
        }
      },
      o.kind);
  if (o.still_owed) print_labelled(out, "still_owed", *o.still_owed);
}

Status print_fixture_results(const fs::path& store_root, const std::string& digest, const fs::path& worker,
                             bool derived_names, std::ostream& out) {
  (void)store_root;
  (void)digest;
  (void)worker;
  (void)derived_names;
  (void)out;
  return Error("the conformance run (`plugin check`) is not available in this build yet");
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
          VOSSIK_TRY(check_install_identity(x.digest));
          return not_available("check");
        } else if constexpr (std::is_same_v<T, P::Add>) {
          return plugin_add_command(root, index, x, out);
        } else if constexpr (std::is_same_v<T, P::Status>) {
          return plugin_status(root, index, out);
        } else if constexpr (std::is_same_v<T, P::Update>) {
          return plugin_update(root, index, x.check, out);
        } else if constexpr (std::is_same_v<T, P::Retry>) {
          return not_available("retry");
        } else if constexpr (std::is_same_v<T, P::Rollback>) {
          return not_available("rollback");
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
