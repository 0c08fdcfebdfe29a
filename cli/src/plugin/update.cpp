// `vossik plugin update`: checks every configured `[update."<id>"]` entry
// against its source, records what it found, and applies an offered version
// unattended only where the authority is unchanged and `auto_apply` says so.
#include <fmt/format.h>

#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/core/fetch.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/update_assessment.hpp"
#include "vossik/package/update_records.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

package::PackageUpdate new_update_record(const std::string& id, const std::string& source,
                                         const indexer::config::UpdateConfig& config, std::string state) {
  package::PackageUpdate record;
  // Fills the fields that every outcome shares. Digests, version, blockers and the unreachable
  // reason stay at their defaults until the caller sets them.
  record.package_id = id;
  record.source = source;
  record.auto_apply = config.auto_apply;
  record.checked_at = package::epoch_seconds_text();
  // The states used in this file are `not_approved`, `unreachable`, `up_to_date` and `available`,
  // plus `applied`, which replaces `available` after a successful apply.
  record.state = std::move(state);
  return record;
}

// One fetched package in three matching forms: the parsed archive, the exact bytes it was parsed
// from and the file they were read from. `apply_update` passes path, bytes and digest to the store
// together, so they must all describe the same download.
struct Candidate {
  package::OpenedPackage package;
  std::string bytes;
  fs::path path;
};

// The live approved digest of a package id: of its approvals whose bytes are
// in the store, the one approved last.
std::optional<std::string> approved_digest(const fs::path& store_root, const package::ApprovalRecord& record,
                                           const std::string& id) {
  const package::Approval* live = nullptr;
  for (const auto& a : record.approvals) {
    // The shape of the digest is checked before it is used to build a store path.
    if (a.package_id != id || !is_sha256_identity(a.digest)) continue;
    std::error_code ec;
    // The `error_code` overload does not throw; a path that cannot be examined counts as absent,
    // and the approval is skipped.
    if (!fs::is_regular_file(package::store_package_path(store_root, a.digest), ec)) continue;
    // The highest `approved_seq` wins among approvals whose file exists. With sequences 4, 7 and 9
    // where the file for 9 is gone, 7 is chosen. The comparison is strict, so the first one met is
    // kept on a tie.
    if (live == nullptr || a.approved_seq > live->approved_seq) live = &a;
  }
  // Nothing is returned both when the id was never approved and when none of its approved files
  // are present; the caller reports both as `not_approved`.
  if (live == nullptr) return std::nullopt;
  return live->digest;
}

// Carries out one accepted update in a fixed order: plan the approvals, measure and print the
// effect, install, run the fixtures, require conformance, record the approval, then build. The
// caller's `record` is never modified; the new one is returned only if every step succeeds.
Result<package::ApprovalRecord> apply_update(const fs::path& root, const fs::path& index, const fs::path& store_root,
                                             const package::ApprovalRecord& record, const ActivationOwner& owner,
                                             const Candidate& candidate, const package::AutoApplyDecision& decision,
                                             std::ostream& out) {
  package::ApprovalRecord planned = record;
  package::Approval approval;
  approval.digest = candidate.package.digest;
  approval.package_id = candidate.package.package_id;
  // The grant comes from the decision of `assess_auto_apply`, not from what the candidate package
  // asks for.
  approval.capabilities = decision.grant.capabilities;
  approval.bridges = decision.grant.bridges;
  approval.derived_names = decision.derived_names;
  // The approval of the same package id gives way to the new digest.
  std::erase_if(planned.approvals, [&](const package::Approval& a) { return a.package_id == approval.package_id; });
  package::upsert_approval(planned, std::move(approval));
  // Compares the approvals in force with the planned ones, and runs before the install so that the
  // reindex domain is printed while the store is still untouched.
  const ApprovalChangeMeasure measure = measure_approval_change(root, index, store_root, record, planned);

  print_labelled(out, "update_apply",
                 fmt::format("{} -> {} (version {})", candidate.package.package_id, candidate.package.digest,
                             candidate.package.version));
  print_labelled(out, "update_grant", join_or_none(decision.grant.capabilities));
  print_labelled(out, "update_bridge_grant", join_or_none(decision.grant.bridges));
  print_labelled(out, "update_derived_names", decision.derived_names ? "true" : "false");
  // `domain` is a variant: either measured figures or a reason why there are none. The basis text
  // also says when only the walked tree was used.
  if (const auto* m = std::get_if<package::MeasuredDomain>(&measure.domain)) {
    print_labelled(out, "update_reindex_domain",
                   fmt::format("{} of {} walked files (reparse {}, reresolve {}, CHANGING HANDS {}); basis {}", m->files,
                               m->walked, m->reparse, m->reresolve, m->changing_hands,
                               m->walked_tree_only_reason
                                   ? fmt::format("walked tree only ({})", *m->walked_tree_only_reason)
                                   : std::string("walked tree + recorded contributions")));
  } else if (const auto* none = std::get_if<package::NoDomain>(&measure.domain)) {
    print_labelled(out, "update_reindex_domain", fmt::format("(none) {} {}", kDash, none->reason));
  }
  for (const auto& note : measure.notes) print_labelled(out, "update_note", note);

  // The worker is needed by the fixtures below. Resolving it ahead of `install` means a machine
  // without one stops here, before any bytes enter the store.
  VOSSIK_TRY_ASSIGN(fs::path worker, indexer::generations::require_worker_host());
  const package::Store store(store_root);
  auto installed = store.install(candidate.path, candidate.bytes, candidate.package.digest);
  if (!installed.ok()) return Error(shown(installed.error().text()));
  print_labelled(out, "installed",
                 path_display_string(package::store_package_path(store_root, candidate.package.digest)));
  // Finds the package by store root and digest, so it has to follow the install.
  VOSSIK_TRY(print_fixture_results(store_root, candidate.package.digest, worker, decision.derived_names, out));
  // This is the gate in front of the approval. A refusal returns before `record_approval`, so the
  // installed package stays unapproved and the previous approval remains the recorded one.
  if (auto refused =
          package::require_conformance_for_grant(store_root, candidate.package.digest, decision.derived_names))
    return Error(refused->text());
  // The approval is written before the build is driven, and the build is given both the old and
  // the planned record.
  auto written = package::record_approval(store_root, root, planned);
  if (!written.ok()) return Error(written.error().text());
  print_labelled(out, "approved", path_display_string(written.value()));
  print_labelled(out, "update_active",
                 fmt::format("{} {} this digest is the one that activates for `{}`", candidate.package.digest, kDash,
                             candidate.package.package_id));
  VOSSIK_TRY_ASSIGN(ActivationOutcome outcome, drive_generation_build(root, index, owner, record, planned));
  // The outcome is printed before `activation_result` turns it into a status, so a failed
  // activation is still described in the output.
  print_activation_outcome(outcome, out);
  VOSSIK_TRY(activation_result(outcome));
  return planned;
}

}  // namespace

// Works in three phases: print a report of the configuration before any fetch, settle each
// configured entry in turn, then write the update records. Loading the approvals or the manifest
// can end the command early; trouble with a single entry is recorded for that entry and the loop
// moves on.
Status plugin_update(const fs::path& root, const fs::path& index, bool check, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  auto config = indexer::config::Config::load(root);
  if (!config.ok()) return std::move(config).error().context("reading the manifest of " + path_display_string(root));
  const auto& entries = config->update;
  // Probed once and used for both the report and every apply in the loop.
  const ActivationOwner owner = probe_activation_owner(root);
  const package::Store store(loaded.store_root);

  std::vector<std::string> notes;
  if (entries.empty())
    notes.emplace_back(
        "this project's `.vossik.toml` declares no `[update.\"<package id>\"]` section, so nothing was checked. THAT "
        "IS A MEASUREMENT AND NOT A CLEAN BILL: an absent entry means no package updates itself into a project that "
        "never asked");
  // Only decides whether the `--check` note below is worth printing; the loop consults each
  // entry's own `auto_apply`.
  bool any_auto = false;
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries) {
    ids.push_back(id);
    any_auto = any_auto || entry.auto_apply;
    const std::string from(indexer::config::to_string(entry.from));
    const std::string origin =
        entry.source ? fmt::format("`{}` (from = \"{}\")", *entry.source, from)
                     : fmt::format("the catalog this machine is configured with (from = \"{}\")", from);
    notes.push_back(fmt::format("configured: {} from {} (auto_apply {})", id, origin, entry.auto_apply ? "true" : "false"));
  }
  if (check && any_auto) notes.emplace_back("`--check` is set, so NOTHING is applied however the config reads");
  notes.emplace_back(
      "the auto-apply conditions are evaluated in ONE place \xE2\x80\x94 `vossik_indexer::update::assess_auto_apply` "
      "\xE2\x80\x94 and a changed `extraction_identity` BLOCKS auto-apply in this build "
      "(`update::EXTRACTION_IDENTITY_BLOCKS_AUTO_APPLY`)");

  package::EnableReport r;
  r.command = check ? "update --check" : "update";
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  r.record_state = package::describe_approvals_file_state(loaded.file);
  // The digest, language profile and displacement fields carry explanations instead of values,
  // because this report is rendered before anything has been downloaded.
  r.package_digest = fmt::format("(none yet {} this command names {} configured package id(s) and learns their digests "
                                 "by fetching; each apply prints its own below)",
                                 kDash, entries.size());
  r.package = ids.empty() ? std::string("(none configured)") : join(ids, ", ");
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere, "an update re-applies the grant already on record"};
  r.reindex_domain = package::NoDomain{
      "the check measures no domain and takes no writer lock. An apply measures its own with `approval::plan_domain` "
      "and prints it on an `update_reindex_domain` line BEFORE it installs anything"};
  r.language_profile.not_measured_reason =
      "no candidate has been fetched yet, so nothing was measured; each apply names its own package below";
  r.displaces_builtin.undetermined_reason =
      "no candidate has been fetched yet, so nothing was measured. A candidate that displaces anything the approved "
      "version does not is REFUSED \xE2\x80\x94 see `update::AUTHORITY_DISPLACEMENT_ADDED`";
  r.activation_owner = describe_index_writer(owner);
  r.writer_lock = fmt::format("NOT TAKEN BY THE CHECK. It reads the approval record, the package store and this "
                              "project's manifest, and fetches over HTTP; it opens {} read-only, to measure a domain, "
                              "and only once a candidate has already passed every condition. An APPLY takes it "
                              "through the ordinary activation: {}",
                              path_display_string(index), promotion_switch_notice(index, owner));
  r.notes = notes;
  out << package::render_enable_report(r) << '\n';

  package::ApprovalRecord record = loaded.file.record;
  std::vector<package::PackageUpdate> records;
  std::vector<std::string> failures;
  for (const auto& [id, entry] : entries) {
    // The registry setting takes precedence: an entry with `from` set to the registry is recorded
    // as `registry` even if it also names a `source`.
    const std::string source = entry.from == indexer::config::UpdateFrom::registry ? std::string("registry")
                               : entry.source                                     ? *entry.source
                                                                                  : std::string("(no source configured)");
    // Every path through the loop body calls this exactly once, directly or through `unreachable`.
    // `records` therefore ends with one row per configured entry, which the closing summary relies
    // on for its total. The status is printed before the record is moved away.
    auto settle = [&](package::PackageUpdate update) {
      print_labelled(out, "update", package::render_update_status(update));
      records.push_back(std::move(update));
    };
    // `available` is passed only once a candidate has been downloaded and its digest is known; the
    // earlier failures leave it empty.
    auto unreachable = [&](const std::string& current, std::string why, std::optional<std::string> available = {}) {
      auto u = new_update_record(id, source, entry, "unreachable");
      u.current_digest = current;
      u.available_digest = std::move(available);
      u.unreachable = std::move(why);
      settle(std::move(u));
    };
    // Looks in `record`, not `loaded.file.record`, so approvals made by earlier iterations count.
    const auto approved = approved_digest(loaded.store_root, record, id);
    if (!approved) {
      settle(new_update_record(id, source, entry, "not_approved"));
      continue;
    }
    // The approved package is read back because the assessment compares the candidate with its
    // contents, not just with its digest.
    auto current = store.get(*approved);
    if (!current.ok()) {
      unreachable(*approved, fmt::format("the APPROVED version's own bytes could not be re-read from this store ({}): "
                                         "{}. Nothing was compared",
                                         current.error().reason, current.error().witness));
      continue;
    }
    // The approved version is verified again on each run. If its key has since been withdrawn,
    // there is no signer left to compare the candidate's signer with, and the entry ends as
    // unreachable.
    auto signer = package::check_package_signature_file(loaded.store_root, store.first_party_key(),
                                                        package::store_package_path(loaded.store_root, *approved),
                                                        *approved);
    std::optional<package::StoreRefusal> signer_refusal;
    std::string approved_fingerprint;
    // Two failures share one variable: a signature that does not verify, and a key text that does
    // not parse. The fingerprint is filled only when both steps succeed.
    if (!signer.ok()) {
      signer_refusal = signer.error();
    } else if (auto key = package::parse_public_key_hex(signer.value()); !key.ok()) {
      signer_refusal = key.error();
    } else {
      approved_fingerprint = package::publisher_key_fingerprint(key.value());
    }
    if (signer_refusal) {
      unreachable(*approved, fmt::format("the APPROVED version's own signature no longer names a key this machine "
                                         "anchors ({}): {}. Nothing was compared",
                                         signer_refusal->reason, signer_refusal->witness));
      continue;
    }
    const package::Approval* approval = package::find_approval(record, *approved);
    if (approval == nullptr) {
      settle(new_update_record(id, source, entry, "not_approved"));
      continue;
    }
    // A copy, because `approval` points into `record`, which a successful apply further down
    // replaces.
    const package::Approval approval_in_force = *approval;

    std::string fetch_url;
    std::optional<std::string> signature_url;
    // Set only on the registry path. A direct source has no digest to hold the download against,
    // so its package is judged by signature and assessment alone.
    std::optional<std::string> pinned;
    if (entry.from == indexer::config::UpdateFrom::registry) {
      auto catalog = package::registry_catalog(store, std::nullopt);
      if (!catalog.ok()) {
        unreachable(*approved, "failed to load registry catalog: " + catalog_error_text(catalog.error()));
        continue;
      }
      const auto plugin = catalog->plugins.find(id);
      if (plugin == catalog->plugins.end()) {
        unreachable(*approved, fmt::format("package `{}` not found in distribution registry", id));
        continue;
      }
      // `latest_version` is only a key into `versions`, so the lookup can miss even for a listed
      // package.
      const auto latest = plugin->second.versions.find(plugin->second.latest_version);
      if (latest == plugin->second.versions.end()) {
        unreachable(*approved, fmt::format("package `{}` has no latest version in registry", id));
        continue;
      }
      // The catalog already states the digest, so an unchanged package is settled here without a
      // download.
      if (latest->second.package_digest == *approved) {
        auto u = new_update_record(id, source, entry, "up_to_date");
        u.current_digest = *approved;
        settle(std::move(u));
        continue;
      }
      fetch_url = latest->second.url;
      // An empty URL in the catalog means no separate signature location; the optional then stays
      // unset instead of passing an empty URL to the fetch.
      if (!latest->second.signature_url.empty()) signature_url = latest->second.signature_url;
      pinned = latest->second.package_digest;
    } else {
      if (!entry.source) {
        unreachable(*approved,
                    "this entry names no `source` and `from` is not \"registry\", so there is nowhere to fetch from and "
                    "NOTHING WAS CHECKED. `Config::load` refuses that manifest, so reaching this row means a caller "
                    "built an `UpdateConfig` by hand");
        continue;
      }
      fetch_url = *entry.source;
    }
    auto fetched = core::fetch_package(fetch_url, signature_url);
    if (!fetched.ok()) {
      unreachable(*approved, core::describe_fetch_error(fetched.error()));
      continue;
    }
    Candidate candidate;
    candidate.path = fetched->package_file();
    auto bytes = read_package_file(candidate.path);
    // Collects the reason from either step, reading or opening, so that both end in the single
    // report below.
    std::optional<std::string> unusable;
    if (!bytes.ok()) {
      unusable = bytes.error().one_line();
    } else {
      auto opened = package::open_package_archive(candidate.path, bytes.value());
      if (!opened.ok()) {
        unusable = shown(opened.error().text());
      } else {
        candidate.package = std::move(opened).value();
        // The bytes are moved only after the archive has been opened from them; on failure
        // `candidate.package` and `candidate.bytes` stay empty and are not used.
        candidate.bytes = std::move(bytes).value();
      }
    }
    if (unusable) {
      unreachable(*approved, "the source served bytes this host will not accept as a package: " + *unusable);
      continue;
    }
    const std::string& digest = candidate.package.digest;
    // Compares the digest of what was downloaded with the one the catalog promised. It comes
    // before the signature check and the assessment, so a mismatched package is never considered
    // for an apply.
    if (pinned && *pinned != digest) {
      unreachable(*approved,
                  fmt::format("the candidate package digest `{}` does not match the registry pinned digest `{}`",
                              digest, *pinned),
                  digest);
      continue;
    }
    // Reached with equal digests only for a direct source, where the digest is unknown until the
    // download. A registry entry with this digest was settled before the fetch.
    if (digest == *approved) {
      auto u = new_update_record(id, source, entry, "up_to_date");
      u.current_digest = *approved;
      settle(std::move(u));
      continue;
    }
    // Uses the same store root and first-party key as the check of the approved version, so both
    // signers are judged against the same anchors.
    auto candidate_signer =
        package::check_package_signature_file(loaded.store_root, store.first_party_key(), candidate.path, digest);
    std::optional<package::StoreRefusal> candidate_refusal;
    std::string candidate_fingerprint;
    if (!candidate_signer.ok()) {
      candidate_refusal = candidate_signer.error();
    } else if (auto key = package::parse_public_key_hex(candidate_signer.value()); !key.ok()) {
      candidate_refusal = key.error();
    } else {
      candidate_fingerprint = package::publisher_key_fingerprint(key.value());
    }
    if (candidate_refusal) {
      unreachable(*approved,
                  fmt::format("the source served a package this machine will not verify ({}): {}",
                              candidate_refusal->reason, candidate_refusal->witness),
                  digest);
      continue;
    }
    // Weighs both packages, both signer fingerprints, the approval in force and the declined
    // entries of the record. Its `apply` flag says only that the conditions hold; the entry's
    // `auto_apply` and `--check` are considered separately below.
    const package::AutoApplyDecision decision =
        package::assess_auto_apply(current.value(), approved_fingerprint, approval_in_force, candidate.package,
                                   candidate_fingerprint, record.declined);
    // Starts as `available` and stays so unless an apply succeeds. Failed conditions, `--check`
    // and a failed apply add blockers; an entry with `auto_apply` off whose conditions all hold is
    // left without any.
    auto u = new_update_record(id, source, entry, "available");
    u.current_digest = *approved;
    u.available_digest = digest;
    u.available_version = candidate.package.version;
    if (!decision.apply) {
      u.blockers = decision.blockers;
    } else if (entry.auto_apply && check) {
      u.blockers.push_back({"update_deferred_by_check",
                            "`--check` was given, so nothing was applied however the config reads. Nothing about the "
                            "authority stopped it"});
    } else if (entry.auto_apply) {
      auto applied = apply_update(root, index, loaded.store_root, record, owner, candidate, decision, out);
      if (applied.ok()) {
        u.state = "applied";
        // The next entry must plan on top of this result. If A is updated and then B, B's plan
        // starts from the record that already holds A's new approval; from the old one, writing B
        // would put A's previous approval back.
        record = std::move(applied).value();
      } else {
        // A failed apply does not stop the loop. It is kept twice: as a blocker in this entry's
        // record, and in `failures` for the exit status.
        u.blockers.push_back({"update_apply_failed", applied.error().message()});
        failures.push_back(id + ": " + applied.error().message());
      }
    }
    settle(std::move(u));
  }

  package::UpdateRecord update_record;
  update_record.schema = 1;
  update_record.project_root = package::canonical_path_string(root);
  // Copied, not moved, because the size of `records` is still needed for the summary line.
  update_record.packages = records;
  // Runs once after the loop, also under `--check` and after failed applies, so the stored record
  // reflects this run in either case.
  auto written = package::write_update_records(update_record, loaded.store_root, root);
  if (!written.ok()) return Error(written.error().text());
  print_labelled(out, "update_record", path_display_string(written.value()));
  const std::size_t pending = indexer::config::pending_update_records(update_record).size();
  print_labelled(out, "update_notifications",
                 fmt::format("{} of {} configured package(s) have something to act on", pending, records.size()));
  // Checked last, so the record and the summary are already out when the command fails. Only
  // failed applies count here: entries that ended as `unreachable` or `not_approved` are reported
  // in their rows and leave the status successful.
  if (!failures.empty())
    return Error(fmt::format("{} update(s) could not be applied: {}", failures.size(), join(failures, "; ")));
  return {};
}

}  // namespace vossik::cli::plugin
