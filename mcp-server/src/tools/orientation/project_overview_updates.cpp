/*
 * Builds two JSON blocks: one on a project's package updates, one on whether the answering daemon
 * is a different build. For updates, control runs from resolving the user's package store, through
 * a check of that store against the project root, to reading the saved record. The first refusal
 * or the loaded record then goes to one function that turns it into JSON. Failures become an
 * "unavailable" block with a reason, so a missing measurement is not mistaken for "no updates".
 * The build block is independent of this path and works from the version result it is handed.
 */
#include <fmt/format.h>

#include "tools/orientation/project_overview_internal.hpp"
#include "vossik/indexer/config/plugins.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/update_assessment.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUpdatesSemantics =
    "`notifications` counts rows in state `available` (a newer version exists and was NOT applied — `blocked_by` says why, naming the capability, bridge, fingerprint or id) plus rows in state `unreachable` (the source could not be reached or served bytes this machine will not verify, so whether an update exists was NOT MEASURED). `up_to_date`, `applied` and `not_approved` never notify. An update is applied automatically only where NOTHING about the authority changed — the same anchored publisher key by fingerprint, a grant that is a subset of the one in force, no new `[[displaces]]`, the same package id — and every other case stops for a human.";
constexpr std::string_view kSkewSemantics =
    "THE ANSWERS IN THIS RESPONSE CAME FROM A DIFFERENT BUILD than the one serving this session. A daemon keeps its own tool set until it exits (it idle-exits on its own after 30 minutes), so newer fields fall through wire-skew shims and read as ABSENT — a degraded three-state field here may be this skew rather than a real gap in your project. Stop the daemon at `daemon_pid` to pick up the upgrade.";
constexpr std::string_view kUnreadableBuildSemantics =
    "This session could NOT read which build answered it. That is not `the builds match`: if they do not, every degraded field below may be a stale daemon rather than a measurement of your project.";

Json unavailable(std::string reason) {
  Json out = Json::object();
  out["availability"] = "unavailable";
  out["reason"] = std::move(reason);
  return out;
}

// An absent value becomes an explicit null, so the key stays in the row and a reader can tell "no
// value" from "field not known to this build".
Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Every row has the same keys whatever its state: optional texts turn into null and a package
// without blockers gets an empty `blocked_by` array.
Json update_row(const package::PackageUpdate& entry) {
  Json out = Json::object();
  out["package_id"] = entry.package_id;
  out["source"] = entry.source;
  out["auto_apply"] = entry.auto_apply;
  out["checked_at_epoch_seconds"] = entry.checked_at;
  out["state"] = entry.state;
  out["current_digest"] = opt_text(entry.current_digest);
  out["available_digest"] = opt_text(entry.available_digest);
  out["available_version"] = opt_text(entry.available_version);
  Json blockers = Json::array();
  for (const auto& blocker : entry.blockers) {
    Json row = Json::object();
    row["reason"] = blocker.reason;
    row["witness"] = blocker.witness;
    blockers.push_back(std::move(row));
  }
  out["blocked_by"] = std::move(blockers);
  out["unreachable"] = opt_text(entry.unreachable);
  out["summary"] = package::render_update_status(entry);
  return out;
}

}  // namespace

// Both pointers may be null. A store refusal wins over any record, because without a store the
// record has no location to be read from.
Json package_updates_block(const package::StoreRefusal* store_refusal, const package::UpdateRecordsLoad* record) {
  if (store_refusal)
    return unavailable(fmt::format("the package store did not resolve ({}: {}), so this project's update record has "
                                   "no location. NOT a measurement that no update exists",
                                   store_refusal->reason, store_refusal->witness));
  // The null test must stay first, since the status is read through the pointer. No record and an
  // absent record give the same answer.
  if (!record || record->status == package::UpdateRecordsStatus::kAbsent)
    return unavailable("UNKNOWN: no update check has run here");
  if (record->status == package::UpdateRecordsStatus::kUnusable)
    return unavailable(fmt::format(
        "this project's update record could not be used: {}. NOT a measurement that no update exists",
        record->message));
  Json packages = Json::array();
  for (const auto& entry : record->record.packages) packages.push_back(update_row(entry));
  // The count comes from the shared pending filter, while `packages` lists every row, so the two
  // numbers need not agree.
  const std::size_t notifications = indexer::config::pending_update_records(record->record).size();
  Json out = Json::object();
  out["availability"] = "reported";
  out["packages"] = std::move(packages);
  out["notifications"] = notifications;
  // The explanation goes out only when something is pending. An empty record gives `packages: []`,
  // `notifications: 0` and no `semantics`.
  if (notifications != 0) out["semantics"] = kUpdatesSemantics;
  return out;
}

// Each step needs the one before it, and either store error ends the read before the record is
// touched.
Json read_package_updates(const std::filesystem::path& project_root) {
  auto store_root = package::resolve_user_store_root();
  if (!store_root.ok()) return package_updates_block(&store_root.error(), nullptr);
  auto disjoint = package::check_store_disjoint(store_root.value(), project_root);
  if (!disjoint.ok()) return package_updates_block(&disjoint.error(), nullptr);
  const package::UpdateRecordsLoad record = package::read_update_records(store_root.value(), project_root);
  return package_updates_block(nullptr, &record);
}

// Returns nothing unless the builds differ or the daemon's build could not be read, so a caller
// can leave the block out.
std::optional<Json> daemon_build_block(const daemon::DaemonVersion& version) {
  if (const auto* differs = std::get_if<daemon::DaemonDiffers>(&version)) {
    Json out = Json::object();
    out["availability"] = "reported";
    out["skew"] = true;
    out["client_version"] = differs->client;
    out["daemon_version"] = differs->daemon;
    out["daemon_pid"] = differs->pid;
    out["semantics"] = kSkewSemantics;
    return out;
  }
  // An unreadable build carries no `skew` key at all; writing false here would claim a match that
  // was not established.
  if (const auto* unknown = std::get_if<daemon::DaemonVersionUnknown>(&version)) {
    Json out = Json::object();
    out["availability"] = "unavailable";
    out["why"] = unknown->reason;
    out["semantics"] = kUnreadableBuildSemantics;
    return out;
  }
  return std::nullopt;
}

}  // namespace vossik::mcp_server
