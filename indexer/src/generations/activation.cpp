// Activation of a project's approved packages for one index run: each
// approval checked (live digest, form, store, grant) and its payload staged
// and precompiled; in-tree requests judged without ever running them.
#include "vossik/indexer/generations/activation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vossik/package/grants.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = PACKAGES_LOG_TARGET;

std::string joined_or_none(const std::vector<std::string>& items) {
  return items.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(items, ","));
}

std::string record_state_text(const package::ApprovalsFileLoad& load) {
  switch (load.status) {
    case package::ApprovalsFileStatus::kAbsent:
      return "absent";
    case package::ApprovalsFileStatus::kLoaded:
      return "loaded";
    case package::ApprovalsFileStatus::kOtherProject:
      return fmt::format("IGNORED, it records project root {}", load.detail);
    case package::ApprovalsFileStatus::kUnreadable:
      return fmt::format("IGNORED, unreadable: {}", load.detail);
  }
  // Reached only if `status` holds a value that none of the cases names.
  return "absent";
}

// Works through the approvals and records each in one place: `out.active`, `out.failed` when its
// payload does not load, or `out.refused` when it is stopped earlier. One bad package does not
// hold back the others, since its branch ends in `continue`; only a missing staging directory ends
// the whole run.
void activate_approvals(const fs::path& worker, const fs::path& store_root,
                        const package::ApprovalRecord& record, std::chrono::milliseconds budget,
                        ActivationOutcome& out) {
  ReferencedDigests referenced = collect_referenced_digests(store_root, record);
  // An id with the digests [b, a] gives an entry with b as the live digest and [a] as the shadowed
  // rest. An id with a single digest shadows nothing.
  for (const auto& [id, digests] : referenced.digests_by_package) {
    if (digests.size() < 2) continue;
    out.shadowed.push_back(ShadowedApproval{id, digests.front(), {digests.begin() + 1, digests.end()}});
  }

  // Sorting pointers leaves the record untouched. Digest order makes the order of `out.active`
  // independent of how the record lists its approvals, which matters because `claim_for_path`
  // takes the first hit in the list it is given.
  std::vector<const package::Approval*> ordered;
  for (const auto& approval : record.approvals) ordered.push_back(&approval);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const package::Approval* a, const package::Approval* b) { return a->digest < b->digest; });

  auto staging = package::create_staging_dir();
  if (!staging.ok()) {
    VOSSIK_WARN(kTarget, "cannot create a staging directory; approved packages are not active");
    // Without a staging directory each approval still gets its own refusal, flagged as approved,
    // so that `held_digests` can report the digests affected.
    for (const auto* approval : ordered)
      out.refused.push_back(RequestRefusal{package::store_approvals_dir(store_root),
                                           fmt::format("no staging directory: {}", staging.error().one_line()),
                                           "store_unavailable", approval->digest, true});
    return;
  }
  // Shared ownership ties the directory to its holders: the destructor deletes the tree when the
  // last one lets go. The outcome, or a copy of this pointer, must therefore be kept for as long
  // as the staged files are needed.
  out.staging = std::make_shared<const StagingDirectory>(std::move(staging).value());

  for (const auto* approval : ordered) {
    const std::string& digest = approval->digest;
    const fs::path store_path = package::store_package_path(store_root, digest);
    // A digest that is malformed or could not be opened has no package id in `referenced`, so it
    // passes this test and gets its own, more exact reason from the checks below.
    if (auto shadowed = package_id_not_active(referenced, digest)) {
      VOSSIK_WARN(kTarget,
                  "another digest of this package id is the live one here; this approval stands and its bytes were "
                  "not staged, not compiled and not run",
                  log::field("digest", digest), log::field("reason", shadowed->reason),
                  log::field("witness", shadowed->witness));
      out.refused.push_back(RequestRefusal{store_path, shadowed->witness, shadowed->reason, digest, true});
      continue;
    }
    if (!package::is_install_identity(digest)) {
      out.refused.push_back(RequestRefusal{package::store_packages_dir(store_root),
                                           fmt::format("`{}` is not an install identity", digest), "archive_refused",
                                           digest, true});
      continue;
    }
    // The store bytes were already opened by `collect_referenced_digests`, so this step only looks
    // up the result. The fallback refusal covers a digest that is in neither map.
    auto opened_it = referenced.opened.find(digest);
    if (opened_it == referenced.opened.end()) {
      auto refused_it = referenced.unusable.find(digest);
      const package::StoreRefusal refusal =
          refused_it != referenced.unusable.end()
              ? refused_it->second
              : package::StoreRefusal{"package_requested_not_installed", store_path.string()};
      VOSSIK_WARN(kTarget, "an approved package's bytes are not usable; it is not active", log::field("digest", digest),
                  log::field("reason", refusal.reason), log::field("witness", refusal.witness));
      out.refused.push_back(RequestRefusal{store_path, refusal.witness, refusal.reason, digest, true});
      continue;
    }
    const package::OpenedPackage& opened = opened_it->second;
    package::GrantInForce grant = package::replan_approval_grant(opened, *approval);
    // A grant that does not validate does not stop the package. It is replaced by a
    // default-constructed one and loading goes on, so the package can still end up in
    // `out.active`.
    if (grant.refusal) {
      VOSSIK_WARN(kTarget,
                  "an approval does not validate against this package; the grant is EMPTY and the package's rows "
                  "are inert",
                  log::field("digest", digest), log::field("reason", grant.refusal->reason),
                  log::field("witness", grant.refusal->witness));
      grant = package::GrantInForce{};
    }

    PayloadRequest request;
    request.package_path = store_path;
    request.staging_dir = out.staging->path();
    request.worker = worker;
    request.verified_digest = opened.digest;
    request.granted_capabilities = grant.grant.capabilities;
    request.granted_bridges = grant.grant.bridges;
    request.derived_names_granted = grant.derived_names;
    request.precompile_budget = budget;
    // The loader also receives the packages activated so far, so what it is handed for one package
    // depends on that package's place in the digest order.
    auto loaded = load_package_payload(request, out.active);
    if (!loaded.ok()) {
      const abi::Refusal& r = loaded.error();
      VOSSIK_WARN(kTarget, "plugin package refused", log::field("package", store_path.string()),
                  log::field("reason", abi::reason_code_str(r.reason)), log::field("witness", r.witness.value_or("")));
      out.failed.push_back(PackageFailure{store_path, digest, r});
      continue;
    }
    auto active = std::make_shared<const ActivePackage>(std::move(loaded).value());
    VOSSIK_INFO(kTarget, "plugin package active", log::field("package", store_path.string()),
                log::field("digest", digest), log::field("languages", active->claims.size()),
                log::field("grant", joined_or_none(active->granted_capabilities)),
                log::field("bridge_grant", joined_or_none(active->granted_bridges)),
                log::field("derived_names", active->derived_names_granted));
    out.active.push_back(std::move(active));
  }
}

}  // namespace

// Errors go to an error code and a debug log, because an exception that leaves a destructor ends
// the process. A directory that cannot be removed is left behind.
StagingDirectory::~StagingDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec)
    VOSSIK_DEBUG(kTarget, "a staging directory could not be removed", log::field("path", path_.string()),
                 log::field("error", ec.message()));
}

// Lists the approved digests that are not active, leaving out those that are merely shadowed,
// those refused for an untrusted signature and those that are not install identities. With
// well-formed digests, a failed c, a refused as `store_unavailable` and b refused as
// `package_id_already_active` give [a, c].
std::vector<std::string> ActivationOutcome::held_digests() const {
  std::vector<std::string> out;
  for (const auto& f : failed) out.push_back(f.digest);
  for (const auto& r : refused) {
    if (!r.approved || !r.digest) continue;
    if (r.reason == "package_id_already_active") continue;
    if (r.reason == package::signature_reason_str(package::SignatureReason::kUntrusted)) continue;
    if (!package::is_install_identity(*r.digest)) continue;
    out.push_back(*r.digest);
  }
  // `std::unique` removes only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

fs::path project_plugins_dir(const fs::path& root) { return root / ".vossik" / "plugins"; }

// Activation goes ahead only when the user's store resolves and is disjoint from the project tree.
// Otherwise nothing is activated, and the in-tree requests are refused with the reason the store
// gave.
ActivationOutcome activate_for_project(const fs::path& root, const fs::path& worker,
                                       std::chrono::milliseconds precompile_budget) {
  auto store_root = package::resolve_user_store_root();
  std::optional<package::StoreRefusal> refusal;
  if (store_root.ok()) {
    auto disjoint = package::check_store_disjoint(*store_root, root);
    if (disjoint.ok()) return activate_requested_packages(root, worker, *store_root, precompile_budget);
    refusal = disjoint.error();
  } else {
    refusal = store_root.error();
  }
  ActivationOutcome out;
  // Reaching this point means that one of the two branches above has set `refusal`, which is why
  // it is dereferenced below without a test. A project with no in-tree packages returns an empty
  // outcome and logs no warning.
  const std::vector<fs::path> in_tree = list_in_tree_packages(root);
  if (in_tree.empty()) return out;
  VOSSIK_WARN(kTarget, "this project requests plugin packages and the operator store cannot be resolved; NO package is "
                       "active",
              log::field("reason", refusal->reason), log::field("witness", refusal->witness),
              log::field("requests", in_tree.size()));
  for (const fs::path& p : in_tree)
    out.refused.push_back(RequestRefusal{p, refusal->witness, refusal->reason, std::nullopt});
  return out;
}

// The approval record alone decides what is activated. In-tree packages are read only to learn
// their digest, which is then compared with the record; they add refusals to the outcome but no
// active package.
ActivationOutcome activate_requested_packages(const fs::path& root, const fs::path& worker, const fs::path& store_root,
                                              std::chrono::milliseconds precompile_budget) {
  ActivationOutcome out;
  const std::vector<fs::path> in_tree = list_in_tree_packages(root);
  const package::ApprovalsFileLoad load = package::load_approvals_file(store_root, root);
  const package::ApprovalRecord& record = load.record;
  if (record.approvals.empty() && in_tree.empty()) return out;
  if (!record.approvals.empty()) activate_approvals(worker, store_root, record, precompile_budget, out);

  for (const fs::path& p : in_tree) {
    auto read = read_in_tree_package(p);
    if (!read.ok()) {
      const package::StoreRefusal& r = read.error();
      VOSSIK_WARN(kTarget,
                  "a package this project requests cannot be read; it was not staged, not compiled and not run",
                  log::field("request", p.string()), log::field("reason", r.reason),
                  log::field("witness", r.witness));
      // The recorded reason is the fixed `archive_refused`, while the reader's own reason appears
      // only in the log line above.
      out.refused.push_back(RequestRefusal{p, r.witness, "archive_refused", std::nullopt});
      continue;
    }
    const std::string& digest = *read;
    // Approved means listed in the record, not active. If the store's copy was refused or failed,
    // `activate_approvals` has already recorded that, so the request adds no second entry.
    const bool approved = std::any_of(record.approvals.begin(), record.approvals.end(),
                                      [&](const package::Approval& a) { return a.digest == digest; });
    if (approved) {
      VOSSIK_INFO(kTarget, "an in-tree package request is approved; the store's copy is what runs",
                  log::field("request", p.string()), log::field("digest", digest));
      continue;
    }
    // The digest is passed on with the refusal here, unlike for an unreadable package, where none
    // is known. The text also gives the state of the approval record, so an ignored record can be
    // told from an absent one.
    out.refused.push_back(RequestRefusal{
        p,
        fmt::format("{0} requests {1}, which is not approved for {2} (approval record: {3}); `vossik plugin install "
                    "<file> --sha256 {1}` then `vossik plugin enable {1}` is the grant",
                    p.string(), digest, root.string(), record_state_text(load)),
        "package_requested_not_installed", digest});
    VOSSIK_WARN(kTarget,
                "a package this project requests is NOT approved; it was not staged, not compiled and not run",
                log::field("request", p.string()), log::field("digest", digest),
                log::field("reason", "package_requested_not_installed"));
  }
  return out;
}

// Opens the store bytes behind the approvals and groups their digests by package id, the live one
// first. Digests that do not open go to `unusable` and join no group, so they neither become live
// nor shadow another digest.
ReferencedDigests collect_referenced_digests(const fs::path& store_root, const package::ApprovalRecord& record) {
  ReferencedDigests out;
  const package::Store store(store_root);
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> by_id;
  for (const auto& approval : record.approvals) {
    if (!package::is_install_identity(approval.digest)) continue;
    auto it = out.opened.find(approval.digest);
    if (it == out.opened.end()) {
      // A digest that failed once is not tried again when the record names it a second time.
      if (out.unusable.contains(approval.digest)) continue;
      auto loaded = store.get(approval.digest);
      if (!loaded.ok()) {
        out.unusable.emplace(approval.digest, std::move(loaded).error());
        continue;
      }
      it = out.opened.emplace(approval.digest, std::move(loaded).value()).first;
    }
    by_id[it->second.package_id].emplace_back(approval.approved_seq, approval.digest);
    out.package_of_digest[approval.digest] = it->second.package_id;
  }
  for (auto& [id, list] : by_id) {
    // The highest `approved_seq` comes first, and the smaller digest breaks a tie, so the front
    // does not depend on record order. With a approved at 5 and b at 7 the list is [b, a] and b is
    // live.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string>& digests = out.digests_by_package[id];
    for (const auto& entry : list)
      if (digests.empty() || digests.back() != entry.second) digests.push_back(entry.second);
  }
  return out;
}

// Returns a refusal when another digest of the same package id is at the front of its list. The
// answer rests on the collected lists, not on whether the front digest later loads, so an older
// digest does not step in when the live one's payload fails.
std::optional<package::StoreRefusal> package_id_not_active(const ReferencedDigests& referenced,
                                                           std::string_view digest) {
  auto id = referenced.package_of_digest.find(std::string(digest));
  if (id == referenced.package_of_digest.end()) return std::nullopt;
  auto list = referenced.digests_by_package.find(id->second);
  if (list == referenced.digests_by_package.end() || list->second.empty() || list->second.front() == digest)
    return std::nullopt;
  const std::string& live = list->second.front();
  return package::StoreRefusal{
      "package_id_already_active",
      fmt::format("`{0}` is already active here as {1}, and two digests of one package id would mint the same "
                  "`<package id>/<local id>` language. Both grants stand; this one is not staged, not compiled and "
                  "not run. `vossik plugin enable {2}` approves it again and makes it the active one, keeping both "
                  "grants; `vossik plugin disable {1}` withdraws the other instead",
                  id->second, live, digest)};
}

namespace {

// Claims are tried in the package's own order and the first one that takes the path supplies the
// language.
std::optional<std::pair<std::string, ActivePackagePtr>> first_claim(const ActivePackagePtr& package,
                                                                    std::string_view path) {
  for (const auto& claim : package->claims)
    if (package::claim_takes(claim, path)) return std::make_pair(claim.language, package);
  return std::nullopt;
}

}  // namespace

// When several packages claim a path, the earliest in `active` wins.
std::optional<std::pair<std::string, ActivePackagePtr>> claim_for_path(const std::vector<ActivePackagePtr>& active,
                                                                       std::string_view path) {
  for (const auto& package : active)
    if (auto hit = first_claim(package, path)) return hit;
  return std::nullopt;
}

// Considers only packages whose `claim_table` has a key matching the path. Such a package must
// also claim the path; if it does not, the search moves on to the next one.
std::optional<std::pair<std::string, ActivePackagePtr>> displacing_claim_for_path(
    const std::vector<ActivePackagePtr>& active, std::string_view path) {
  for (const auto& package : active) {
    const bool displaces = std::any_of(package->claim_table.begin(), package->claim_table.end(),
                                       [&](const package::Displacement& d) { return package::claim_key_matches(d.key, path); });
    if (!displaces) continue;
    if (auto hit = first_claim(package, path)) return hit;
  }
  return std::nullopt;
}

}  // namespace vossik::indexer::generations
