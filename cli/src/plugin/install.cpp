// `vossik plugin install`: a package into the user store, pinned by digest,
// from a file, a URL or the distribution catalogue. It grants nothing and
// activates nothing; the report printed before the write says so.
//
// Choices where the rule is open:
// - a registry id's two "not measured" reasons go to the lines they speak
//   of: the catalogue's-claims reason to `displaces_builtin`, the
//   no-`[[languages]]` reason to `language_profile`;
// - inside a project the reindex domain is not walked: installing leaves the
//   approval record as it is, so the record before and after are one and
//   the same, and the domain line says that instead of walking the tree to
//   count nothing.
#include <sys/stat.h>

#include <fmt/format.h>

#include <variant>

#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/core/fetch.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// The kind decides where the pin comes from: a URL or a file needs `--sha256` from the operator,
// while a registry id takes its digest from the catalogue.
enum class SourceKind { kUrl, kFile, kRegistry };

// The URL test comes first, so such a source is not looked up on disk. lstat does not follow
// links, so a symlink counts as a registry id, as do a directory and a path that does not exist.
// With a directory `foo` in the working directory, `foo` still means the registry package.
SourceKind classify_source(const std::string& source) {
  if (core::is_http_url(source)) return SourceKind::kUrl;
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return SourceKind::kFile;
  return SourceKind::kRegistry;
}

// Builds the message through `StoreRefusal`, so refusals made in this file read like those that
// come from the store.
Error refusal_error(std::string reason, std::string witness) {
  return Error(package::StoreRefusal{std::move(reason), std::move(witness)}.text());
}

// Used when the package itself has been opened, that is for a URL or a file. Capabilities and
// bridges go into the withheld fields because installing grants none of them. An absent capability
// set leaves `capability_withheld` as it was.
void fill_from_package(package::EnableReport& report, const package::OpenedPackage& p) {
  report.package_digest = p.digest;
  report.package = p.package_id + " " + p.version;
  if (p.resolver_capabilities) report.capability_withheld = *p.resolver_capabilities;
  for (const auto& b : p.bridges) report.bridge_withheld.push_back(package::render_bridge(b));
  report.derived_names.kind =
      p.derived_names ? package::DerivedNamesState::Kind::kWithheld : package::DerivedNamesState::Kind::kNotRequested;
  report.language_profile.lines = package::describe_host_profile_adoption(p.language_ids);
  // A real claim table exists here because the container was read. The registry path sets
  // `undetermined_reason` in its place.
  report.displaces_builtin.measured = p.claim_table;
}

}  // namespace

// The source is resolved to a pin, the full report is written, and only then is the store changed.
// For a URL the bytes are downloaded and checked before the report; for a registry id the report
// rests on the catalogue, and the package is installed from there afterwards. Errors up to the
// report leave `out` untouched, while a failed install leaves a report with no `installed` line.
Status plugin_install(const PluginCommand::Install& command, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(UserScope scope, current_project_for_disclosure());
  const package::Store store(scope.store_root);
  const std::string& source = command.source;

  std::optional<package::ApprovalsFileLoad> approvals;
  // Loaded only inside a project, so `approvals` being set implies that `scope.project_root` is
  // set, which a later dereference relies on.
  if (scope.project_root) approvals = package::load_approvals_file(scope.store_root, *scope.project_root);
  const std::string record_state = approvals ? package::describe_approvals_file_state(*approvals)
                                             : std::string("no project, so no approval record was read");
  // Checks only the form of the digest, before the source is classified or anything is fetched.
  // Whether it matches is decided in the branch for each kind of source.
  if (command.sha256 && !is_sha256_identity(*command.sha256)) return not_an_install_identity(*command.sha256);

  std::vector<std::string> notes;
  if (scope.project_root) {
    notes.push_back("store resolved from the environment and checked disjoint from the project " +
                    path_display_string(*scope.project_root) +
                    " \xE2\x80\x94 a store inside the repository would let the repository grant itself every "
                    "capability");
  } else {
    notes.emplace_back(
        "store resolved from the environment; this directory is inside no project, so there was no tree to check it "
        "against and no approval record to name. A package store is machine-wide either way");
  }
  notes.emplace_back("installing grants nothing; `plugin enable <digest> --capabilities \xE2\x80\xA6` is the grant");

  package::EnableReport report;
  report.command = "install";
  report.header_tail = "installing grants nothing; `plugin enable` is the grant";

  const SourceKind kind = classify_source(source);
  // After the branches below, either `pinned` or `catalog` is set, and the rest of the function
  // tests `pinned` to tell which. `fetched` is declared first at this level so that it outlives
  // `pinned`, which is opened from its file and whose path is used again by `store.install`.
  std::optional<core::FetchedPackage> fetched;
  std::optional<PinnedPackage> pinned;
  std::optional<package::CatalogLoad> catalog;
  std::string source_note;
  if (kind == SourceKind::kUrl) {
    // Tested before the download, so a missing pin is reported without touching the network.
    if (!command.sha256)
      return Error(
          "a URL SOURCE requires `--sha256 sha256:<64 hex>`. The detached signature already decides WHO published "
          "the bytes and is verified before anything is rendered \xE2\x80\x94 but the bytes at a URL are chosen by "
          "whoever controls the URL and the network, so a VALIDLY SIGNED BUT DIFFERENT package can be served: an "
          "older version with a known defect, or another package by the same publisher. The digest is the only thing "
          "that closes that, and it is why the flag is optional for a file you picked off your own disk and required "
          "here. Get it from the publisher's release notes, or from `vossik plugin digest <file.qar>` on bytes you "
          "already trust");
    auto got = core::fetch_package(source, std::nullopt);
    if (!got.ok()) return Error(core::describe_fetch_error(got.error()));
    fetched.emplace(std::move(got).value());
    // The downloaded file passes through the same digest check as a local one, so from here on the
    // two kinds are handled alike.
    VOSSIK_TRY_ASSIGN(PinnedPackage p, open_package_expecting_digest(fetched->package_file(), *command.sha256));
    pinned.emplace(std::move(p));
  } else if (kind == SourceKind::kFile) {
    if (!command.sha256)
      return refusal_error(
          "digest_mismatch",
          source + " is a file on this disk and `--sha256` was not given. The digest is the whole of an operator's "
                   "evidence about a package they did not build, so it is required for a file and for a URL; only a "
                   "REGISTRY id may omit it, because the catalog carries the pin");
    VOSSIK_TRY_ASSIGN(PinnedPackage p, open_package_expecting_digest(source, *command.sha256));
    pinned.emplace(std::move(p));
  } else {
    auto loaded = package::load_registry_catalog(store, command.registry_url);
    if (!loaded.ok())
      return Error(catalog_error_text(loaded.error()))
          .context("`" + source +
                   "` is neither a URL nor a file on this disk, so it was read as a registry package id and the "
                   "catalog had to be loaded");
    // Kept for the rest of the function because both the lookup for the report and the install
    // read this same loaded catalogue.
    catalog.emplace(std::move(loaded).value());
  }

  std::optional<package::CatalogVersion> version;
  if (pinned) {
    fill_from_package(report, pinned->package);
    source_note = pinned->source_note;
  } else {
    auto found = package::find_catalog_version(catalog->catalog, source);
    if (!found.ok()) return Error(catalog_error_text(found.error()));
    version = found.value();
    // Reads as `*(version->version)`: the entry is reached through a pointer inside the lookup
    // result and is not copied.
    const core::PluginVersionEntry& entry = *version->version;
    // For a registry id the flag is optional and serves as a cross-check. The strings must be
    // equal; leaving the flag out skips the test, and a mismatch stops before the package is
    // fetched.
    if (command.sha256 && *command.sha256 != entry.package_digest)
      return refusal_error("digest_mismatch",
                           fmt::format("`--sha256 {}` disagrees with the catalog, which pins `{}` at {}. The catalog "
                                       "is the pin for a registry id; nothing was fetched",
                                       *command.sha256, source, entry.package_digest));
    report.package_digest = entry.package_digest;
    report.package = source + " (as the catalog names it)";
    if (entry.capabilities) {
      // Taken from the catalogue entry, as no container has been opened on this path, but still
      // listed as withheld like those of an opened package.
      report.capability_withheld = entry.capabilities->resolver;
      report.bridge_withheld = entry.capabilities->bridges;
    }
    report.derived_names.kind = entry.derived_names ? package::DerivedNamesState::Kind::kWithheld
                                                    : package::DerivedNamesState::Kind::kNotRequested;
    report.displaces_builtin.undetermined_reason =
        "nothing has been fetched yet; these are the CATALOG's claims. The bytes are held to the catalog's pinned "
        "digest and to this machine's trust anchors by `Store::install`, after this block";
    report.language_profile.not_measured_reason =
        "nothing has been fetched yet, so no `[[languages]]` entry has been read out of a container";
    source_note = fmt::format("resolved through the distribution catalog, which pins `{}` at {} and serves it from {}",
                              source, entry.package_digest, entry.url);
  }

  if (scope.project_root) {
    const fs::path& root = *scope.project_root;
    report.project = path_display_string(root);
    report.project_key = package::project_key_for_root(root);
    report.approval_record = path_display_string(package::approvals_file_path(scope.store_root, root));
    // Gives a reason in place of a count, so the zero is not mistaken for the result of a walk.
    report.reindex_domain = package::NoDomain{
        "installing leaves this project's approval record as it is, so the approved set before and after is the "
        "same and the domain is zero; the tree was not walked to count it"};
  } else {
    // The project lines are filled with a parenthesised reason, so the report has the same lines
    // inside and outside a project.
    report.project = "(none \xE2\x80\x94 this directory is inside no project)";
    report.project_key =
        "(none \xE2\x80\x94 a project key is derived from a project root and there is no project here)";
    report.approval_record =
        "(none \xE2\x80\x94 an approval record is a PROJECT's answer about a package, and installing asks no such "
        "question)";
    report.reindex_domain = package::NoDomain{
        "this directory is inside no project, so there is no index to reindex and no activation to compare against. "
        "Installing changes no project's activation in any case \xE2\x80\x94 the domain is zero wherever it is "
        "measured"};
  }
  report.package_store = path_display_string(package::store_packages_dir(scope.store_root));
  report.record_state = record_state;
  report.activation_owner = "nobody \xE2\x80\x94 installing changes no activation";
  report.writer_lock = "not taken; this command writes only the package store";
  report.notes = notes;
  // Goes after the general notes and before those of the approval measurement, so the origin of
  // the pin has the same place for all three kinds of source.
  report.notes.push_back(source_note);
  if (approvals) {
    // The same record before and after: only the measurement's notes apply.
    const fs::path& root = *scope.project_root;
    // Passing one record as both before and after describes a change of nothing, and only the
    // notes of the result are used.
    for (auto& note : measure_approval_change(root, root / ".vossik" / "index.db", scope.store_root,
                                              approvals->record, approvals->record)
                          .notes)
      report.notes.push_back(std::move(note));
  }
  // Printed before the store is written, so the operator has the disclosure even if the install
  // below fails.
  out << package::render_enable_report(report) << '\n';

  std::string installed_digest;
  if (pinned) {
    // Hands over the bytes already read and checked, together with their path and the pin they
    // were checked against.
    auto installed = store.install(pinned->path, pinned->bytes, pinned->pinned);
    if (!installed.ok()) return Error(shown(installed.error().text()));
    installed_digest = installed->digest;
  } else {
    // Looks `source` up again in the catalogue object the report was built from, so the package
    // installed and the one described come from the same catalogue data.
    auto installed = package::install_from_registry(store, catalog->catalog, source);
    if (!installed.ok()) return Error(catalog_error_text(installed.error()));
    installed_digest = installed->digest;
  }
  // Built from the digest the install returned, not from the one requested, and reached only when
  // the install succeeded.
  print_labelled(out, "installed", path_display_string(package::store_package_path(scope.store_root, installed_digest)));
  return {};
}

}  // namespace vossik::cli::plugin
