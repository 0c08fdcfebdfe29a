/*
 * Finds stored packages that could cover file extensions the index leaves as gaps, and describes
 * each as an offer to enable. Both entry points go through build_activation_offers, which decides
 * per package whether another project's approval can serve as the basis of a grant or which reason
 * stands against it. activation_offers_for only reports, and keeps its answers in a process-wide
 * cache keyed by store and project and checked by a fingerprint of the store's directories.
 * auto_enable_offers bypasses that cache and writes approvals for the offers that carry a grant.
 * An empty optional means the answer could not be determined, while an empty list means there is
 * nothing to offer.
 */
#include "queries/plugins/activation_offers_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

// Another project's approval of one digest: the grant an offer of those
// bytes would copy.
struct ParityBasis {
  std::string project_root;
  std::string digest;
  std::string package_id;
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
};

// Takes its argument by value, so the caller's list keeps its own order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The narrowest grant first: fewer capabilities, fewer bridges, then the
// names and the project root in byte order.
bool narrower(const ParityBasis& a, const ParityBasis& b) {
  // Capability count outranks bridge count: a grant with one capability and five bridges is
  // narrower than one with two capabilities and no bridges.
  if (a.capabilities.size() != b.capabilities.size()) return a.capabilities.size() < b.capabilities.size();
  if (a.bridges.size() != b.bridges.size()) return a.bridges.size() < b.bridges.size();
  // Compared in sorted form, so two grants listing the same names in a different order count as
  // equal and fall through to the next key.
  const auto ca = sorted(a.capabilities), cb = sorted(b.capabilities);
  if (ca != cb) return ca < cb;
  const auto ba = sorted(a.bridges), bb = sorted(b.bridges);
  if (ba != bb) return ba < bb;
  return a.project_root < b.project_root;
}

// What other projects on this machine approved; none when their records
// could not all be read (that is not the same fact as nobody approving).
struct OtherProjects {
  // Ids approved elsewhere under whatever digest. They separate "parity_basis_other_digest" from
  // "no_parity_basis" when the digest itself has no basis.
  std::set<std::string> package_ids;
  std::map<std::string, ParityBasis> basis_by_digest;
};

std::optional<OtherProjects> other_projects(const fs::path& store, const fs::path& project_root) {
  OtherProjects out;
  std::error_code ec;
  fs::directory_iterator it(package::store_approvals_dir(store), ec);
  if (ec) {
    // A store without an approvals directory means that nobody has approved anything yet, which is
    // a valid empty answer; other errors opening it leave the question open.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // ".toml" alone is a dot-file without an extension; "*.toml.tmp" is a
    // record being replaced.
    if (it->path().extension() == ".toml") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the files be visited in the same order on each
  // run.
  std::sort(files.begin(), files.end());
  const fs::path own = package::approvals_file_path(store, project_root);
  for (const auto& file : files) {
    auto record = package::read_approval_record_file(file);
    // One unreadable record voids the whole result, since a partial view could wrongly suggest
    // that nobody approved a digest.
    if (!record) return std::nullopt;
    if (file == own) continue;
    // A file under a name other than its root's, or one that records this
    // project under another spelling, is never evidence.
    if (file != package::approvals_file_path(store, record->project_root)) continue;
    if (package::paths_equal_canonical(record->project_root, project_root)) continue;
    for (const auto& a : record->approvals) {
      out.package_ids.insert(a.package_id);
      ParityBasis candidate{record->project_root, a.digest, a.package_id, a.capabilities, a.bridges};
      // The candidate is passed as an lvalue, so it is still intact for the comparison when the
      // digest already has a basis. If one project granted two capabilities and another grants
      // one, the second replaces the first.
      auto [at, inserted] = out.basis_by_digest.try_emplace(a.digest, candidate);
      if (!inserted && narrower(candidate, at->second)) at->second = std::move(candidate);
    }
  }
  return out;
}

bool approves_digest(const package::ApprovalRecord& record, std::string_view digest) {
  return std::any_of(record.approvals.begin(), record.approvals.end(),
                     [&](const package::Approval& a) { return a.digest == digest; });
}

// The package's extension claims the census holds files for.
std::vector<ClaimPresence> claims_present(const package::OpenedPackage& p,
                                          const std::map<std::string, std::uint64_t>& census) {
  // Keyed by lower-cased extension, so claims on "TS" and "ts" give one entry with the census
  // count taken once. The census must have lower-case keys too, as build_activation_offers
  // prepares it.
  std::map<std::string, std::uint64_t> present;
  for (const auto& claim : p.claims)
    for (const auto& key : claim.include) {
      // Claim keys of other kinds have no counterpart in a census of extensions.
      if (key.kind != package::ClaimKeyKind::kExtension) continue;
      const std::string ext = platform::ascii_lower(key.text);
      if (auto it = census.find(ext); it != census.end()) present.emplace(ext, it->second);
    }
  std::vector<ClaimPresence> out;
  for (const auto& [ext, files] : present) out.push_back({ext, files});
  return out;
}

// Carries over what the basis granted and this package also declares. With a basis of {a, b} and
// declared capabilities {b, c}, just b is passed on. The result is either the rendered grant or
// the reason it was refused.
std::variant<ParityGrant, std::string> parity_of(const package::OpenedPackage& p, const ParityBasis& basis) {
  std::vector<std::string> caps;
  // A package without resolver capabilities gets none, whatever the basis granted.
  if (p.resolver_capabilities)
    for (const auto& c : basis.capabilities)
      if (std::find(p.resolver_capabilities->begin(), p.resolver_capabilities->end(), c) !=
          p.resolver_capabilities->end())
        caps.push_back(c);
  std::vector<std::string> bridges;
  for (const auto& b : basis.bridges)
    if (std::any_of(p.bridges.begin(), p.bridges.end(),
                    [&](const package::BridgeDecl& d) { return package::render_bridge(d) == b; }))
      bridges.push_back(b);
  auto grant = package::plan_grant(p, caps, bridges, false);
  // A refused plan becomes the offer's reason text, so having a basis does not guarantee a grant.
  if (!grant.ok()) return grant.error().reason;
  package::RenderedGrant rendered = package::render_grant(*grant);
  return ParityGrant{std::move(rendered.capabilities), std::move(rendered.bridges), basis.project_root, basis.digest};
}

// The stored package of `digest` when the store loads it under the current
// trust set and its conformance verdict passes on this host.
std::optional<package::OpenedPackage> loadable_package(const package::Store& store, std::string_view digest) {
  auto got = store.get(digest);
  if (!got.ok()) return std::nullopt;
  // A value returned here means the verdict did not pass, hence the inverted-looking test.
  if (package::require_conformance_pass(store.root(), digest)) return std::nullopt;
  return std::move(got).value();
}

}  // namespace

std::vector<CoverageGap> coverage_gaps_of(const std::vector<FileKindRow>& rows) {
  std::vector<CoverageGap> gaps;
  for (const auto& row : rows) {
    // Any state but this one counts as a gap, including states added later.
    if (row.state != "claimed_and_structurally_indexed") gaps.emplace_back(row.lang, row.files);
  }
  return gaps;
}

std::optional<std::vector<CoverageGap>> coverage_gaps_from_index(const fs::path& db) {
  // An interface taking C strings would stop at an embedded NUL and open a different path from the
  // one given.
  if (db.native().find('\0') != std::string::npos) return std::nullopt;
  auto conn = indexer::db::open_index_db_read_only(db);
  if (!conn.ok()) return std::nullopt;
  auto rows = load_file_kind_census(*conn);
  if (!rows) return std::nullopt;
  return coverage_gaps_of(*rows);
}

// Yields the store path, or the reason there is no usable store. A store that is not disjoint from
// the project root is refused as well.
StoreState resolve_store_state(const fs::path& root) {
  auto store = package::resolve_user_store_root();
  if (!store.ok()) return store.error().reason;
  auto disjoint = package::check_store_disjoint(*store, root);
  if (!disjoint.ok()) return disjoint.error().reason;
  return *store;
}

std::vector<PackageOffer> build_activation_offers(const fs::path& store_root, const fs::path& project_root,
                                                  const package::ApprovalRecord& record,
                                                  const std::vector<CoverageGap>& census) {
  std::map<std::string, std::uint64_t> counts;
  // Spellings that differ in case are added up: "TS" with 2 files and "ts" with 3 become "ts" with
  // 5.
  for (const auto& [ext, files] : census) counts[platform::ascii_lower(ext)] += files;
  std::vector<PackageOffer> offers;
  // Without gaps no package can be relevant, so the store is not read at all.
  if (counts.empty()) return offers;

  const std::optional<OtherProjects> others = other_projects(store_root, project_root);
  const indexer::generations::ReferencedDigests resolvable =
      indexer::generations::collect_referenced_digests(store_root, record);
  const package::Store store(store_root);

  for (const auto& listed : package::list_store_packages(store_root).packages) {
    if (approves_digest(record, listed.digest)) continue;
    // Matching claims against the census comes before loadable_package, so packages with nothing
    // to cover here skip the load and the verdict check.
    std::vector<ClaimPresence> present = claims_present(listed, counts);
    if (present.empty()) continue;
    std::optional<package::OpenedPackage> p = loadable_package(store, listed.digest);
    if (!p) continue;

    // The empty reason is a placeholder; each branch below overwrites it.
    PackageOffer offer{p->digest, p->package_id, std::move(present), std::string()};
    const auto approved = resolvable.digests_by_package.find(p->package_id);
    // True when the same package id is referenced under a digest other than this one. If the id
    // maps to this digest alone, it stays false.
    const bool other_digest_live =
        approved != resolvable.digests_by_package.end() &&
        std::any_of(approved->second.begin(), approved->second.end(), [&](const auto& d) { return d != p->digest; });
    // The order of these cases decides the outcome. A digest declined in this project stays
    // withdrawn even if another project approves it, which also keeps auto_enable_offers from
    // turning it back on.
    if (std::find(record.declined.begin(), record.declined.end(), p->digest) != record.declined.end()) {
      offer.parity = std::string("withdrawn_here");
    } else if (other_digest_live) {
      offer.parity = std::string("package_id_already_active");
    } else if (!others) {
      offer.parity = std::string("store_unavailable");
    } else if (auto basis = others->basis_by_digest.find(p->digest); basis != others->basis_by_digest.end()) {
      offer.parity = parity_of(*p, basis->second);
    } else if (others->package_ids.contains(p->package_id)) {
      offer.parity = std::string("parity_basis_other_digest");
    } else {
      offer.parity = std::string("no_parity_basis");
    }
    offers.push_back(std::move(offer));
  }
  return offers;
}

ActivationOffer activation_offer_of(const PackageOffer& offer) {
  ActivationOffer out;
  out.package_id = offer.package_id;
  out.digest = offer.digest;
  out.claims_present = offer.claims_present;
  // The variant decides which fields are filled: a grant fills the basis, capabilities and
  // bridges, a reason fills no_parity_reason, and the other side keeps its defaults.
  if (const auto* grant = std::get_if<ParityGrant>(&offer.parity)) {
    out.new_grant = false;
    out.parity_basis_project = grant->basis_project;
    out.parity_basis_digest = grant->basis_digest;
    out.capabilities = grant->capabilities;
    out.bridges = grant->bridges;
  } else {
    out.new_grant = true;
    out.no_parity_reason = std::get<std::string>(offer.parity);
  }
  // `plugin enable` takes the digest.
  out.enable_command = "vossik plugin enable " + offer.digest;
  return out;
}

namespace {

// FNV-1a over everything the offers depend on that can change without the
// census changing: directory listings with each entry's size and times.
class Fingerprint {
 public:
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ ^= c;
      h_ *= 1099511628211ull;
    }
    // Marks where one value ends, so adding "ab" then "c" feeds different input from adding "a"
    // then "bc".
    h_ ^= 0xff;  // separator
    h_ *= 1099511628211ull;
  }
  void add(std::uint64_t n) { add(std::to_string(n)); }
  void add_listing(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A directory that cannot be opened still contributes, so its later appearance changes the
      // fingerprint.
      add("absent");
      return;
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // Iteration order is unspecified and the hash depends on order, so unsorted entries could
    // change the fingerprint of an unchanged directory.
    std::sort(entries.begin(), entries.end());
    add(entries.size());
    for (const auto& e : entries) {
      add(e.filename().native());
      struct stat st {};
      if (::stat(e.c_str(), &st) != 0) {
        add("unreadable");
        continue;
      }
      add(static_cast<std::uint64_t>(st.st_size));
      add(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
      add(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
      // The inode reveals a file swapped for another one that has the same name, size and
      // modification time.
      add(static_cast<std::uint64_t>(st.st_ino));
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

// One entry per store and project pair, holding the fingerprint it was computed under and the
// result. A new fingerprint overwrites the entry, so store changes do not make the map grow.
// Access to entries requires mu.
struct OfferCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::optional<std::vector<ActivationOffer>>>>
      entries;
};

OfferCache& offer_cache() {
  // A function-local static is built on first use, and its initialization is thread-safe.
  static OfferCache cache;
  return cache;
}

std::optional<std::vector<ActivationOffer>> compute_offers(const fs::path& store, const fs::path& root,
                                                           const std::vector<CoverageGap>& gaps) {
  const package::ApprovalsFileLoad load = package::load_approvals_file(store, root);
  // Going on with an unreadable record could offer packages this project has already approved or
  // declined.
  if (load.status == package::ApprovalsFileStatus::kUnreadable) return std::nullopt;
  std::vector<ActivationOffer> out;
  for (const auto& offer : build_activation_offers(store, root, load.record, gaps))
    out.push_back(activation_offer_of(offer));
  return out;
}

}  // namespace

std::optional<std::vector<ActivationOffer>> activation_offers_for(const std::string& project_root,
                                                                  const std::vector<CoverageGap>& gaps) {
  const StoreState state = resolve_store_state(project_root);
  const auto* store = std::get_if<fs::path>(&state);
  if (!store) return std::nullopt;
  Fingerprint f;
  // The gaps are hashed in the order given. The same gaps in another order give another
  // fingerprint, which costs a recomputation but not a wrong answer.
  f.add(gaps.size());
  for (const auto& [ext, files] : gaps) {
    f.add(ext);
    f.add(files);
  }
  f.add(store->native());
  f.add_listing(package::store_packages_dir(*store));
  f.add_listing(package::store_approvals_dir(*store));
  f.add_listing(package::store_verdicts_dir(*store));
  f.add_listing(package::store_trust_dir(*store));
  // Taken before the offers are computed. If a listed directory changes during the computation,
  // the entry is stored under the older fingerprint and the next call computes again.
  const std::uint64_t print = f.value();
  const auto key = std::make_pair(store->native(), project_root);
  OfferCache& cache = offer_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end() && it->second.first == print)
      return it->second.second;
  }
  // Runs without the lock so that slow store reads do not block other projects. Two threads may
  // compute the same entry at once, and the later one to finish overwrites it.
  auto offers = compute_offers(*store, project_root, gaps);
  std::lock_guard lock(cache.mu);
  cache.entries[key] = {print, offers};
  return offers;
}

std::optional<std::vector<SilentEnable>> auto_enable_offers(const StoreState& state, const fs::path& project_root,
                                                           const std::optional<std::vector<CoverageGap>>& gaps) {
  // Unknown gaps are not the same as no gaps: an empty list continues and ends with an empty
  // result.
  if (!gaps) return std::nullopt;
  const auto* store_root = std::get_if<fs::path>(&state);
  if (!store_root) return std::nullopt;
  const package::ApprovalsFileLoad load = package::load_approvals_file(*store_root, project_root);
  // Just an absent or a fully loaded record will do, because this path goes on to write to it;
  // compute_offers rejects only the unreadable status.
  if (load.status != package::ApprovalsFileStatus::kAbsent && load.status != package::ApprovalsFileStatus::kLoaded)
    return std::nullopt;
  const package::Store store(*store_root);
  std::vector<SilentEnable> records;
  std::vector<package::Approval> approvals;
  for (const auto& offer : build_activation_offers(*store_root, project_root, load.record, *gaps)) {
    const auto* grant = std::get_if<ParityGrant>(&offer.parity);
    // Offers that hold a reason instead of a grant are left for the user to decide, as are digests
    // that do not parse.
    if (!grant || !package::parse_package_digest(offer.digest)) continue;
    // The package was loaded while the offer was built; it is loaded and its verdict checked again
    // shortly before its approval is written.
    if (!loadable_package(store, offer.digest)) continue;
    package::Approval a;
    a.digest = offer.digest;
    a.package_id = offer.package_id;
    a.capabilities = grant->capabilities;
    a.bridges = grant->bridges;
    // The approval stores the basis path without its verbatim prefix, while the SilentEnable below
    // keeps the path as the offer gave it.
    a.auto_enabled_from = package::strip_verbatim_prefix(grant->basis_project);
    approvals.push_back(std::move(a));
    records.push_back(SilentEnable{offer.package_id, offer.digest, grant->basis_project, grant->basis_digest,
                                   grant->capabilities, grant->bridges,
                                   // `plugin disable` takes the digest.
                                   "vossik plugin disable " + offer.digest});
  }
  // Nothing to approve returns the empty list without touching the record on disk.
  if (approvals.empty()) return records;
  // Written under the record's lock over the record as it is then, so an
  // approval another command wrote meanwhile is kept.
  auto written = package::change_approval_record(*store_root, project_root, [&](package::ApprovalRecord& record) {
    for (const auto& a : approvals) package::upsert_approval(record, a);
  });
  // If the write fails, the collected records are dropped, so no package is reported as enabled
  // without a saved approval.
  if (!written.ok()) return std::nullopt;
  return records;
}

}  // namespace vossik::daemon
