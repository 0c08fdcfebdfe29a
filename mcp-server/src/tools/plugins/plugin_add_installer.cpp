// The plug-in store behind `plugin_add`: the same operations `vossik plugin
// add` runs, each refusal turned into the tool's own. Nothing is written
// before the operator's answer except what loading the approvals file does
// to a record under its legacy name; activation is left to the owner.
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/tool_errors_internal.hpp"
#include "tools/plugins/plugin_add_internal.hpp"
#include "vossik/core/fetch.hpp"
#include "vossik/core/path_text.hpp"
#include "vossik/daemon/activation_owner.hpp"
#include "vossik/indexer/generations/activation_owner.hpp"
#include "vossik/indexer/generations/approval_change.hpp"
#include "vossik/indexer/generations/conformance.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approval_prompt.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/package_file.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;
namespace generations = indexer::generations;

namespace {

// What one call carries from the question to the approval record. The
// planned grant points into `package`, so the state is never copied.
struct InstallState {
  // Taken from the loaded approvals in prepare. The later steps build their own Store from it, so
  // they work on the same store the prompt was made for.
  fs::path store_root;
  fs::path project_root;
  package::OpenedPackage package;
  fs::path bytes_path;  // its signature is this path with "s" appended
  // Filled in prepare and handed to store.install from memory, so the wait for the operator is not
  // followed by another read of the package here.
  std::string bytes;
  // A download's staging directory, removed when the call ends.
  std::optional<core::FetchedPackage> fetched;
  package::CapabilityGrant grant;
  package::Approval approval;     // what approving writes
  package::ApprovalRecord after;  // the record the reindex plan measured
  // Empty until require_worker_host succeeds; run_conformance refuses while it is empty.
  std::optional<fs::path> worker;

  // Declaring the copy constructor removes the implicit default one, hence this line. It also
  // suppresses the implicit moves, so the object stays at one address and the grant's pointers
  // into `package` keep their target.
  InstallState() = default;
  InstallState(const InstallState&) = delete;
  InstallState& operator=(const InstallState&) = delete;
};

bool is_plain_file(const fs::path& path) {
  // stat follows symbolic links, so a link to a regular file counts. A missing path or any other
  // stat failure gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The I/O error of a failed package read, without the "reading <path>" the
// read puts in front of it.
std::string io_error(const Error& error) {
  const auto& chain = error.chain();
  // Element 0 is the outer context and is dropped. A chain of "reading /p", "open failed",
  // "denied" gives "open failed: denied"; a chain with a single element has nothing beneath it, so
  // the whole message is used.
  if (chain.size() < 2) return error.message();
  std::string out = chain[1];
  for (std::size_t i = 2; i < chain.size(); ++i) out += ": " + chain[i];
  return out;
}

// `query` names what the refusal is about, here a digest or the package spec as given. Left out,
// the error carries no query at all.
ToolError coded(std::string_view code, std::string_view hint, std::optional<std::string_view> query = std::nullopt) {
  ToolError record = tool_error_new(std::string(code));
  if (query) record = tool_error_with_query(std::move(record), *query);
  return tool_error_with_hint(std::move(record), hint);
}

// The cast is unchecked. It is valid solely for a PreparedInstall filled by
// StoreInstaller::prepare; a null state or one from another installer is undefined behaviour. The
// reference lives as long as `install` or another owner holds the state.
InstallState& state_of(PreparedInstall& install) { return *static_cast<InstallState*>(install.state.get()); }

// The steps share their data through the InstallState inside PreparedInstall; the installer itself
// holds nothing but the hooks. prepare must come first, as the other steps cast its state.
// require_worker_host must precede run_conformance, which needs the worker path, and install must
// precede it too, since the run finds the package by store root and digest. record_approval checks
// none of this itself, so the caller has to keep it behind a passing conformance step.
class StoreInstaller final : public PluginInstaller {
 public:
  explicit StoreInstaller(StoreInstallerHooks hooks) : hooks_(std::move(hooks)) {}

  std::variant<PreparedInstall, ToolError> prepare(const PluginAddRequest& request) override {
    // Loaded first because the store root comes from it, and obtaining the bytes, checking the
    // signature and measuring the reindex all need that root.
    auto loaded = package::load_project_approvals(request.project_root);
    if (!loaded.ok()) return tool_error_from_store_error(loaded.error());
    auto state = std::make_shared<InstallState>();
    InstallState& s = *state;
    s.store_root = loaded.value().store_root;
    s.project_root = request.project_root;
    const package::Store store(s.store_root);

    if (auto refused = obtain_bytes(request, store, s)) return std::move(*refused);
    // A reference into the shared state, not a copy. The grant made below points into the same
    // object, so s.package must not be reassigned after this line.
    const package::OpenedPackage& pkg = s.package;

    // Runs before any grant is planned, so a refused signature ends the call without a question to
    // the operator. The result is also what the prompt states about the publisher.
    auto publisher = package::check_package_signature_file(s.store_root, store.first_party_key(), s.bytes_path,
                                                           pkg.digest);
    if (!publisher.ok()) return tool_error_from_store_error(publisher.error());

    auto grant = package::grant_from_spelling(pkg, spelling_of(request));
    if (!grant.ok()) return tool_error_from_store_error(grant.error());
    s.grant = std::move(grant).value();
    const package::RenderedGrant rendered = package::render_grant(s.grant);

    const package::ApprovalRecord& before = loaded.value().file.record;
    // `before` stays as loaded while `after` receives the change, because the measurement below
    // compares the two. An empty project_root is taken to mean that no record exists yet, and a
    // fresh one for this project replaces the copy.
    s.after = before;
    if (s.after.project_root.empty()) s.after = package::fresh_approval_record(s.project_root);
    package::remove_declined(s.after, pkg.digest);
    package::Approval approval;
    approval.digest = pkg.digest;
    approval.package_id = pkg.package_id;
    approval.capabilities = rendered.capabilities;
    approval.bridges = rendered.bridges;
    approval.derived_names = s.grant.derived_names;
    // This copy is what record_approval later writes. It has to be made here because the next
    // statement moves `approval` into the record used for the measurement.
    s.approval = approval;
    package::upsert_approval(s.after, std::move(approval));

    const generations::ApprovalChangeMeasure measure =
        generations::measure_approval_change(s.project_root, request.index_path, s.store_root, before, s.after,
                                             &pkg);
    // Probed once and reused for the writer text, the promotion notice and the daemon fields, so
    // the prompt and the reply describe the same owner even if it changes meanwhile.
    const generations::ActivationOwner owner = daemon::probe_activation_owner(s.project_root);
    const std::string writer = generations::describe_index_writer(owner);
    const package::ApprovalPrompt prompt =
        package::prompt_add_install(pkg, publisher.value(), s.grant, measure.domain, store, s.project_root, writer,
                                    generations::promotion_switch_notice(request.index_path, owner));

    PreparedInstall p;
    p.digest = pkg.digest;
    p.package_label = pkg.package_id + " " + pkg.version;
    p.capability_grant = rendered.capabilities;
    p.bridge_grant = rendered.bridges;
    p.derived_names = s.grant.derived_names;
    // If the domain could not be measured, both counts keep their default of 0, so a 0 here does
    // not by itself mean that nothing would be reindexed.
    if (const auto* measured = std::get_if<package::MeasuredDomain>(&measure.domain)) {
      p.reindex_domain_files = measured->files;
      p.reindex_universe = measured->walked;
    }
    p.activation_owner = writer;
    // Process id and port stay empty unless the probe found a daemon as owner.
    if (const auto* live = std::get_if<generations::DaemonOwner>(&owner)) {
      p.daemon_pid = live->pid;
      p.daemon_port = live->port;
    }
    p.prompt = package::approval_prompt_text(prompt);
    // Moving the pointer does not move the object, so `s` and `pkg` stay valid. From here
    // PreparedInstall keeps the package, its bytes and any download's staging directory alive
    // while the operator decides.
    p.state = std::move(state);
    return p;
  }

  std::optional<ToolError> require_worker_host(PreparedInstall& install) override {
    auto worker = generations::require_worker_host();
    if (!worker.ok()) return coded("plugin_host_unavailable", error_text(worker.error()));
    // Kept for run_conformance, so the host that was checked is the one that runs the package.
    state_of(install).worker = std::move(worker).value();
    return std::nullopt;
  }

  std::variant<std::string, ToolError> install(PreparedInstall& install) override {
    InstallState& s = state_of(install);
    const package::Store store(s.store_root);
    // The digest of the opened package goes along with the bytes, and the path returned below is
    // derived from that same digest. Approvals are not touched, which is what lets an inert
    // install stop after this step.
    auto installed = store.install(s.bytes_path, s.bytes, s.package.digest);
    if (!installed.ok()) return tool_error_from_store_error(installed.error());
    return core::path_display_string(package::store_package_path(s.store_root, s.package.digest));
  }

  std::variant<ConformanceOutcome, ToolError> run_conformance(PreparedInstall& install) override {
    InstallState& s = state_of(install);
    const std::string& digest = s.package.digest;
    if (!s.worker) return coded("plugin_host_unavailable", "no plug-in worker host was paired for this call");
    // The derived-names flag is the one from the planned grant, and the gate below receives it
    // too, so the run and the gate judge the same authority.
    auto run = generations::run_conformance(s.store_root, digest, *s.worker, s.grant.derived_names);
    // This branch means the run itself could not be carried out. A run that finishes with a bad
    // verdict is not an error here and goes on to the gate.
    if (!run.ok())
      return coded("conformance_not_gradable", "C1 could not be run: " + run.error().text() + ". The grant was NOT written.",
                   digest);
    // The gate takes the store root and digest and not the `run` result above. Its refusal leaves
    // the bytes installed but ends the call before the approval record is written.
    if (auto refused = package::require_conformance_for_grant(s.store_root, digest, s.grant.derived_names))
      return coded(refused->reason,
                   "the bytes are installed and the grant was NOT written \u2014 a package failing C1 cannot be "
                   "enabled");
    return ConformanceOutcome{run.value().outcome == package::VerdictOutcome::kPassed, run.value().engine};
  }

  std::variant<std::string, ToolError> record_approval(PreparedInstall& install) override {
    InstallState& s = state_of(install);
    // Into the file as it is now, not the copy taken before the question:
    // the operator may have approved something else meanwhile.
    auto written = package::record_added_approval(s.store_root, s.project_root, s.approval);
    if (!written.ok()) return tool_error_from_store_error(written.error());
    return core::path_display_string(written.value().path);
  }

 private:
  static package::GrantSpelling spelling_of(const PluginAddRequest& request) {
    using Kind = package::GrantSpelling::Kind;
    switch (request.grant) {
      case PluginAddRequest::Grant::requested: return package::GrantSpelling{Kind::kRequested, {}, {}, false};
      case PluginAddRequest::Grant::none: return package::GrantSpelling{Kind::kNone, {}, {}, false};
      // Explicit names leave the switch and are built by grant_new, with no bridges and derived
      // names off. An empty name list takes this path too and is not turned into `none` here.
      case PluginAddRequest::Grant::explicit_names: break;
    }
    return package::grant_new(request.grant_names, {}, false);
  }

  // An installed package by digest: verified by the store, then its bytes.
  std::optional<ToolError> from_store(const package::Store& store, std::string_view digest, InstallState& s) const {
    auto got = store.get(digest);
    if (!got.ok()) return tool_error_from_store_error(got.error());
    const fs::path path = package::store_package_path(s.store_root, digest);
    // Runs after the store's check and before the file is read; an empty hook is skipped, since
    // calling it would throw.
    if (hooks_.after_store_get) hooks_.after_store_get(path);
    auto bytes = package::read_package_file(path);
    if (!bytes.ok())
      return coded("store_unavailable", core::path_display_string(path) + ": " + io_error(bytes.error()), digest);
    // The state is assigned once both the lookup and the read have succeeded, so a refusal above
    // leaves it unchanged.
    s.package = std::move(got).value();
    s.bytes_path = path;
    s.bytes = std::move(bytes).value();
    return std::nullopt;
  }

  static std::optional<ToolError> open_read_bytes(const fs::path& path, std::string bytes, InstallState& s) {
    // The archive is opened from the bytes already in memory, with the path passed alongside. The
    // bytes are moved into the state after that, because opening still needs them.
    auto opened = package::open_package_archive(path, bytes);
    if (!opened.ok()) return tool_error_from_store_error(opened.error());
    s.package = std::move(opened).value();
    s.bytes_path = path;
    s.bytes = std::move(bytes);
    return std::nullopt;
  }

  std::optional<ToolError> obtain_bytes(const PluginAddRequest& request, const package::Store& store,
                                        InstallState& s) const {
    // Each way that succeeds ends with package, bytes_path and bytes all set, which the rest of
    // prepare relies on. The digest and file cases return from inside the switch; a package spec
    // continues below through the catalogue.
    switch (request.selector) {
      case PluginAddRequest::Selector::digest: return from_store(store, request.value, s);
      case PluginAddRequest::Selector::file: {
        // The operator's own path, possibly outside the project: read as a
        // regular file only, bounded, and none of its bytes echoed.
        auto bytes = package::read_package_file(request.value);
        if (!bytes.ok()) return coded("invalid_arguments", "`file` could not be read: " + io_error(bytes.error()));
        return open_read_bytes(request.value, std::move(bytes).value(), s);
      }
      case PluginAddRequest::Selector::package: break;
    }
    const std::string& spec = request.value;
    auto catalog = package::registry_catalog(store, std::nullopt);
    if (!catalog.ok())
      return coded("registry_unavailable",
                   "the distribution catalog could not be loaded or did not verify: " +
                       package::catalog_error_text(catalog.error()) + ". Nothing was fetched, installed or granted.",
                   spec);
    auto found = package::find_catalog_version(catalog.value(), spec);
    // A spec the catalogue does not hold is reported as a bad argument, unlike the failure above,
    // where the catalogue itself could not be used.
    if (!found.ok()) return coded("invalid_arguments", found.error().message);
    const core::PluginVersionEntry& entry = *found.value().version;
    const std::string pinned = entry.package_digest;
    // The form is checked before `pinned` is used, because it goes on to name a path in the store
    // and to be compared with the downloaded package's digest.
    if (!package::parse_package_digest(pinned))
      return coded("registry_unavailable",
                   fmt::format("the catalog entry for `{}` states package_digest `{}`, which is not "
                               "`sha256:<64 lowercase hex>`, so the bytes it names could not be pinned to it. "
                               "Nothing was fetched.",
                               spec, pinned),
                   spec);
    // Bytes already in the store are not downloaded again.
    if (is_plain_file(package::store_package_path(s.store_root, pinned))) return from_store(store, pinned, s);
    // Reached when the store has no regular file for the pinned digest.
    auto fetched = core::fetch_package(entry.url, entry.signature_url);
    if (!fetched.ok())
      return coded("package_fetch_failed",
                   core::describe_fetch_error(fetched.error()) + ". Nothing was installed, run or granted.", spec);
    // Moved into the state before anything is read. Held in a local, the staging directory would
    // be removed on return, and install would later be given a bytes_path that no longer exists.
    s.fetched.emplace(std::move(fetched).value());
    const fs::path path = s.fetched->package_file();
    auto bytes = package::read_package_file(path);
    if (!bytes.ok())
      return coded("package_fetch_failed",
                   "the fetched package at " + core::path_display_string(path) +
                       " could not be read: " + io_error(bytes.error()),
                   spec);
    // The package is opened before the comparison because its digest is known only from the opened
    // archive.
    if (auto refused = open_read_bytes(path, std::move(bytes).value(), s)) return refused;
    // With a catalogue pin of `sha256:aa…` and served bytes of `sha256:bb…` the call ends here.
    // The state is already filled by then, but prepare returns the refusal and drops it, which
    // also removes the staging directory.
    if (s.package.digest != pinned)
      return coded("digest_mismatch",
                   fmt::format("{} served bytes whose digest is {}, and the catalog pins `{}` to {}. The operator was "
                               "NOT asked, nothing was installed and nothing was granted.",
                               entry.url, s.package.digest, spec, pinned),
                   spec);
    return std::nullopt;
  }

  StoreInstallerHooks hooks_;
};

}  // namespace

// With the default hooks after_store_get is empty and from_store goes straight from the check to
// the read.
std::unique_ptr<PluginInstaller> production_plugin_installer(StoreInstallerHooks hooks) {
  return std::make_unique<StoreInstaller>(std::move(hooks));
}

}  // namespace vossik::mcp_server
