// `vossik plugin enable`, `disable` and `remove`: change the project's
// approval record in the order check, load, compute, measure, report,
// write, then let the generation build driver bring the index in line (or
// say that the daemon will).
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/support_internal.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

// The report lines every approval command fills the same way.
package::EnableReport report_frame(const std::string& command, const fs::path& root, const fs::path& index,
                                   const LoadedApprovals& loaded, const std::string& digest,
                                   const ActivationOwner& owner, const ApprovalChangeMeasure& measure) {
  package::EnableReport r;
  // Fills what `enable`, `disable` and `remove` have in common. The package, grant and
  // derived-names lines are left to the caller, since they depend on the command and on whether
  // the package could be opened.
  r.command = command;
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  // Describes the file as it was loaded. The report is printed before the write, so this is the
  // state before the change.
  r.record_state = package::describe_approvals_file_state(loaded.file);
  r.package_digest = digest;
  r.reindex_domain = measure.domain;
  r.activation_owner = describe_index_writer(owner);
  r.writer_lock = promotion_switch_notice(index, owner);
  // The notes are copied. A caller that adds to `measure.notes` must do so before this call; later
  // additions belong in the report's own `notes`.
  r.notes = measure.notes;
  return r;
}

// Needs a package that opened. Where the bytes are gone or cannot be parsed, the callers set the
// reason fields instead, so the report says why these lines are missing.
void fill_package_lines(package::EnableReport& r, const package::OpenedPackage& p) {
  r.package = p.package_id + " " + p.version;
  r.language_profile.lines = package::describe_host_profile_adoption(p.language_ids);
  r.displaces_builtin.measured = p.claim_table;
}

// Writes the change into the approvals file as it is now (another command
// may have changed it since it was loaded), then activates what was written.
Status write_and_activate(const fs::path& root, const fs::path& index, const ActivationOwner& owner,
                          const LoadedApprovals& loaded, package::ApprovalRecord after,
                          const std::function<void(package::ApprovalRecord&)>& change,
                          std::string_view written_label, bool write_record, std::ostream& out,
                          const std::function<Status()>& after_write = {}) {
  // `change` is applied again, this time to the record in the file, and the result replaces the
  // caller's `after`. It therefore runs twice, once for the measurement and once here, and must
  // give the same edit on either record. With `write_record` false the file is left alone and
  // `after` is used as passed.
  if (write_record) {
    auto written = package::change_approval_record(loaded.store_root, root, change);
    if (!written.ok()) return Error(written.error().text());
    print_labelled(out, written_label, path_display_string(written.value().path));
    after = std::move(written.value().record);
  }
  // Runs between the write and the activation. If it fails, the activation is not started, but the
  // record already written stays as it is.
  if (after_write) VOSSIK_TRY(after_write());
  VOSSIK_TRY_ASSIGN(ActivationOutcome outcome, drive_generation_build(root, index, owner, loaded.file.record, after));
  print_activation_outcome(outcome, out);
  return activation_result(outcome);
}

}  // namespace

// Approves a package that is already in the store. There is no prompt: the grant is planned,
// conformance is required for it, the report is printed, and then the record is written. All
// refusals about the digest, the grant or conformance come before the first write.
Status plugin_enable(const fs::path& root, const fs::path& index, const PluginCommand::Enable& command,
                     std::ostream& out) {
  VOSSIK_TRY(check_install_identity(command.digest));
  const std::string& digest = command.digest;
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const package::Store store(loaded.store_root);
  auto opened = store.get(digest);
  if (!opened.ok()) return Error(shown(opened.error().text()));
  const package::OpenedPackage& pkg = opened.value();

  // `--grant` takes precedence, and the separate capability, bridge and derived-names options are
  // then not read. Without it, those options alone make up the grant.
  const package::GrantSpelling spelling =
      command.grant ? package::parse_grant_spec(*command.grant)
                    : package::grant_new(command.capabilities, command.bridges, command.derived_names);
  auto planned = package::grant_from_spelling(pkg, spelling);
  if (!planned.ok()) return Error(planned.error().text());
  const package::RenderedGrant granted = package::render_grant(planned.value());
  const bool derived = planned.value().derived_names;
  // Asked for the derived-names setting being granted, so a package checked without that authority
  // has to be checked again with it before the grant is accepted.
  if (auto refused = package::require_conformance_for_grant(loaded.store_root, digest, derived))
    return Error(refused->text());

  package::Approval approval;
  approval.digest = digest;
  approval.package_id = pkg.package_id;
  approval.capabilities = granted.capabilities;
  approval.bridges = granted.bridges;
  approval.derived_names = derived;
  // One edit for both the preview and the file. A digest declined earlier must leave the declined
  // list as it gains an approval, or the record would say both things about it.
  const auto change = [&](package::ApprovalRecord& record) {
    package::remove_declined(record, digest);
    package::upsert_approval(record, approval);
  };
  package::ApprovalRecord after = loaded.file.record;
  // A project without a record gets a fresh one for the preview, recognised by its empty
  // `project_root`.
  if (after.project_root.empty()) after = package::fresh_approval_record(root);
  change(after);

  ApprovalChangeMeasure measure = measure_approval_change(root, index, loaded.store_root, loaded.file.record, after);
  const ActivationOwner owner = probe_activation_owner(root);

  package::EnableReport r = report_frame("enable", root, index, loaded, digest, owner, measure);
  fill_package_lines(r, pkg);
  r.capability_grant = granted.capabilities;
  r.bridge_grant = granted.bridges;
  // Lists what the package asks for and does not get. If it requests `a` and `b` and the grant
  // holds `a`, then `b` is withheld. A package that declares no capabilities counts as asking for
  // none.
  for (const auto& cap : pkg.resolver_capabilities.value_or(std::vector<std::string>{}))
    if (std::find(granted.capabilities.begin(), granted.capabilities.end(), cap) == granted.capabilities.end())
      r.capability_withheld.push_back(cap);
  // Granted bridges are held as rendered text, so each requested bridge is rendered the same way
  // before the two are compared.
  for (const auto& bridge : pkg.bridges) {
    const std::string text = package::render_bridge(bridge);
    if (std::find(granted.bridges.begin(), granted.bridges.end(), text) == granted.bridges.end())
      r.bridge_withheld.push_back(text);
  }
  using DN = package::DerivedNamesState::Kind;
  // The grant is tested first, then the request: granted gives `kGranted`, requested but not
  // granted gives `kWithheld`, and neither gives `kNotRequested`.
  r.derived_names.kind = derived ? DN::kGranted : pkg.derived_names ? DN::kWithheld : DN::kNotRequested;
  if (derived) {
    r.notes.emplace_back(
        "derived names: GRANTED. This package may emit a ref whose name was not copied out of the source it points at, "
        "and the index will report those edges to a reader as resolved fact. The conformance verdict was earned under "
        "the same authority");
  } else if (pkg.derived_names) {
    r.notes.emplace_back(
        "derived names: WITHHELD, and this package ASKS for them. Every file it claims that contains a derived name "
        "will be refused whole with `fact.span_name_mismatch`; files without one are unaffected. `--derived-names` "
        "(after `plugin check <digest> --derived-names`) is the grant");
  } else {
    r.notes.emplace_back("derived names: not requested by this package, and not granted");
  }
  // Printed before the write, so the user sees the planned change even when writing or activation
  // fails afterwards.
  out << package::render_enable_report(r) << '\n';
  return write_and_activate(root, index, owner, loaded, std::move(after), change, "approved", true, out);
}

// Withdraws this project's approval and keeps the package in the store. The digest must be
// approved here, but its bytes need not exist any more, so an approval whose package has vanished
// can still be withdrawn.
Status plugin_disable(const fs::path& root, const fs::path& index, const std::string& digest, std::ostream& out) {
  VOSSIK_TRY(check_install_identity(digest));
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const package::Approval* found = package::find_approval(loaded.file.record, digest);
  if (found == nullptr)
    return Error(package::StoreRefusal{"package_requested_not_installed",
                                       fmt::format("{} is not approved for {}; the record is {}", digest,
                                                   path_display_string(root),
                                                   package::describe_approvals_file_state(loaded.file))}
                     .text());
  // `found` points into the loaded record. The copy keeps the old grant at hand for the report,
  // independent of that record.
  const package::Approval approval = *found;
  const auto change = [&](package::ApprovalRecord& record) { package::withdraw_approval(record, digest); };
  package::ApprovalRecord after = loaded.file.record;
  change(after);

  ApprovalChangeMeasure measure = measure_approval_change(root, index, loaded.store_root, loaded.file.record, after);
  const ActivationOwner owner = probe_activation_owner(root);
  // These notes go in before `report_frame` copies the list.
  measure.notes.emplace_back("the package stays installed; `plugin remove` deletes its bytes");
  measure.notes.emplace_back(
      "this digest will not be auto-enabled here again, however good the parity basis; `plugin enable` is what lifts "
      "that");

  package::EnableReport r = report_frame("disable", root, index, loaded, digest, owner, measure);
  const package::Store store(loaded.store_root);
  // A package that cannot be opened does not stop the command. Its id then comes from the
  // approval, and the unreadable lines carry a reason.
  if (auto opened = store.get(digest); opened.ok()) {
    fill_package_lines(r, opened.value());
  } else {
    r.package = approval.package_id + " (bytes no longer in the store)";
    r.language_profile.not_measured_reason =
        "the bytes of " + digest + " are no longer in this store, so its declared languages cannot be read";
    r.displaces_builtin.undetermined_reason =
        "the bytes of " + digest + " are no longer in this store, so its claim table cannot be read";
  }
  // Everything the approval had granted is listed as withheld, which shows the user what the
  // project loses.
  r.capability_withheld = approval.capabilities;
  r.bridge_withheld = approval.bridges;
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere,
                     "this command withdraws the grant; it does not answer it"};
  out << package::render_enable_report(r) << '\n';
  return write_and_activate(root, index, owner, loaded, std::move(after), change, "withdrew", true, out);
}

// Deletes the package from the store and drops this project's approval if there is one. Unlike
// `disable`, it accepts a digest that the project never approved.
Status plugin_remove(const fs::path& root, const fs::path& index, const std::string& digest, std::ostream& out) {
  VOSSIK_TRY(check_install_identity(digest));
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const package::Store store(loaded.store_root);
  auto opened = store.get(digest);
  // Only a package that is not installed ends the command. Other failures to open it are carried
  // into the report, so bytes this build cannot parse can still be removed.
  if (!opened.ok() && opened.error().reason == "package_requested_not_installed") return Error(shown(opened.error().text()));

  std::optional<package::Approval> approval;
  if (const auto* a = package::find_approval(loaded.file.record, digest)) approval = *a;
  const auto change = [&](package::ApprovalRecord& record) { package::remove_approval(record, digest); };
  package::ApprovalRecord after = loaded.file.record;
  // `removed` records whether the project had an approval. It selects the note below and decides
  // whether the approvals file is written at all.
  const bool removed = package::remove_approval(after, digest);

  ApprovalChangeMeasure measure = measure_approval_change(root, index, loaded.store_root, loaded.file.record, after);
  const ActivationOwner owner = probe_activation_owner(root);

  // Other projects' records that approve the same bytes.
  std::size_t others = 0;
  // The project's own record is skipped by comparing canonical paths, so another spelling of the
  // same path is not counted as a different project.
  const fs::path own = package::approvals_file_path(loaded.store_root, root);
  if (auto listing = DirListing::open(package::store_approvals_dir(loaded.store_root)); listing.ok()) {
    while (auto file = next_file_with_extension(*listing, "toml")) {
      if (package::paths_equal_canonical(*file, own)) continue;
      auto record = package::read_approval_record_file(*file);
      // Records that cannot be read are passed over, and an unreadable directory leaves the count
      // at zero, so the number is a minimum. With three files, namely this project's, one that
      // approves the digest and one that does not, `others` is 1. The other files are read here,
      // not edited.
      if (record && package::find_approval(*record, digest) != nullptr) ++others;
    }
  }
  if (others > 0)
    measure.notes.push_back(
        fmt::format("{} other project record(s) in this store approve this digest and will lose it", others));
  if (!removed) measure.notes.emplace_back("this project had not approved it; only the stored bytes go");

  package::EnableReport r = report_frame("remove", root, index, loaded, digest, owner, measure);
  if (opened.ok()) {
    fill_package_lines(r, opened.value());
  } else {
    const std::string refusal = shown(opened.error().text());
    r.package = "(this build cannot parse these bytes: " + refusal + ")";
    r.language_profile.not_measured_reason =
        "this build cannot parse these bytes, so its declared languages cannot be read: " + refusal;
    r.displaces_builtin.undetermined_reason =
        "this build cannot parse these bytes, so its claim table cannot be read: " + refusal;
  }
  // Without an approval in this project the withheld lists stay empty, as there was no grant to
  // lose.
  if (approval) {
    r.capability_withheld = approval->capabilities;
    r.bridge_withheld = approval->bridges;
  }
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere,
                     "this command removes the package and every grant with it"};
  out << package::render_enable_report(r) << '\n';
  // With `removed` false the record is not written, yet the deletion and the activation step still
  // run.
  return write_and_activate(root, index, owner, loaded, std::move(after), change, "withdrew", removed, out,
                            [&]() -> Status {
    // Runs after the record has been written, so this project's approval is gone before the bytes
    // are. If the deletion is refused, the approval stays withdrawn and no activation follows.
    if (auto refused = package::remove_store_package(loaded.store_root, digest)) return Error(refused->text());
    print_labelled(out, "removed", path_display_string(package::store_package_path(loaded.store_root, digest)));
    return {};
  });
}

}  // namespace vossik::cli::plugin
