// Re-extraction planning between two activations, the walk it runs over,
// and the reindex domain measured from it.
#include "vossik/indexer/generations/planning.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "files/file_times_internal.hpp"
#include "files/paths_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/package/claims.hpp"
#include "walk/walker_internal.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

// The enum value is the index, so the names must stand in the order of the enumerators, and a new
// cause needs its name added at the matching position.
std::string_view cause_name(ReindexCause cause) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "old_claim",      "new_claim", "prior_contribution", "precedence",        "extraction_identity", "capability",
      "bridge",         "derived_names", "embedded_dispatch", "host_identity", "project_config"};
  return kNames[static_cast<std::size_t>(cause)];
}

// Lists the regular files under the root by index path, sorted so that the result does not depend
// on the walker's order. Files with no relative path are left out; claimers are filled in
// separately.
Result<std::vector<WalkedFile>> walk_project_files(const fs::path& root) {
  auto walker = files::Walker::over(root);
  if (!walker.ok()) return std::move(walker).error();
  std::vector<WalkedFile> out;
  while (auto entry = walker->next()) {
    // Only regular files are project files; the root and directories are not.
    if (!entry->is_regular) continue;
    auto rel = files::relative_index_path(entry->path, root);
    if (!rel) continue;
    WalkedFile f;
    f.path = std::move(*rel);
    struct stat st {};
    // A file that disappears or changes type after the walker saw it stays in the list, with its
    // size and times left at their initial values.
    if (::stat(entry->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      f.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
      f.mtime_ns = files::mtime_ns_from_stat(st);
      f.ctime_ns = files::ctime_ns_from_stat(st);
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  return out;
}

// Fills in, for each walked file, the packages whose facts the active generation holds. The rows
// are gathered first and then matched by path, so one query serves the whole tree, and recorded
// files that were not walked are ignored.
db::IndexStatus active_package_claims(db::Connection& conn, std::vector<WalkedFile>& walked) {
  std::unordered_map<std::string, std::vector<std::string>> by_path;
  // The joins are inner joins, so a contribution whose component belongs to no package yields no
  // row. The state condition leaves out contributions of other generations.
  VOSSIK_TRY(conn.for_each_row(
      "SELECT f.path, p.package_key\n"
      "               FROM file_contributions fc\n"
      "               JOIN files f ON f.id = fc.file_id\n"
      "               JOIN extraction_components ec ON ec.id = fc.component_id\n"
      "               JOIN plugin_packages p ON p.id = ec.package_id\n"
      "               JOIN plugin_generations g ON g.id = fc.generation_id AND g.state = 'active'",
      [&](const db::Statement& row) {
        by_path[std::string(row.column_text(0))].push_back(std::string(row.column_text(1)));
      }));
  for (WalkedFile& f : walked) {
    // Clearing first lets the function run again on the same list without keeping old claimers.
    f.active_claimers.clear();
    auto it = by_path.find(f.path);
    if (it == by_path.end()) continue;
    f.active_claimers = it->second;
    // One package may have contributed to a file through several rows; sorting brings equal keys
    // together so that unique leaves each once.
    std::sort(f.active_claimers.begin(), f.active_claimers.end());
    f.active_claimers.erase(std::unique(f.active_claimers.begin(), f.active_claimers.end()), f.active_claimers.end());
  }
  return {};
}

Result<std::vector<WalkedFile>> walk_with_active_claims(db::Connection& conn, const fs::path& root) {
  VOSSIK_TRY_ASSIGN(std::vector<WalkedFile> walked, walk_project_files(root));
  if (auto st = active_package_claims(conn, walked); !st.ok()) return Error(std::move(st).error());
  return walked;
}

package::PlannedPackage planned_from_active(const ActivePackage& active) {
  package::PlannedPackage p;
  // The first claim is enough to find the key, as a loaded package has a single component. With no
  // claims, the key keeps its initial value.
  if (!active.claims.empty()) p.package_key = split_component_key(active.claims.front().language).package_key;
  p.digest = active.digest;
  p.extraction_identity = active.extraction_identity;
  p.claims = active.claims;
  p.displacements = active.claim_table;
  p.capabilities = active.granted_capabilities;
  p.bridges = active.bridges;
  // Grants are what planning compares: a package that asks for derived names without receiving
  // them is planned as having none.
  p.derived_names = active.derived_names_granted;
  return p;
}

// Puts packages and knobs into a fixed order, so that two activations with the same content in a
// different order compare as equal. The comparisons below go position by position and depend on
// this.
PlanningActivation planning_activation(std::vector<package::PlannedPackage> packages,
                                       std::vector<package::IndexKnob> knobs, package::EngineIdentity host) {
  std::stable_sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
    return a.package_key != b.package_key ? a.package_key < b.package_key : a.digest < b.digest;
  });
  std::stable_sort(knobs.begin(), knobs.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  });
  return PlanningActivation{std::move(packages), std::move(knobs), std::move(host)};
}

namespace {

// Everything that one side holds under a single package key, merged, since a key can occur with
// more than one digest. A key that is absent gives empty lists.
struct PackageView {
  std::vector<std::pair<std::string, std::string>> identities;
  std::vector<package::Claim> claims;
  std::vector<std::string> capabilities;
  std::vector<package::BridgeDecl> bridges;
  std::map<std::string, bool> derived_names;  // by digest
};

PackageView view_of(const PlanningActivation& a, const std::string& key) {
  PackageView v;
  for (const auto& p : a.packages) {
    if (p.package_key != key) continue;
    // The packages arrive sorted by digest within a key, so the concatenated lists can be compared
    // directly between two views.
    v.identities.emplace_back(p.digest, p.extraction_identity);
    v.claims.insert(v.claims.end(), p.claims.begin(), p.claims.end());
    v.capabilities.insert(v.capabilities.end(), p.capabilities.begin(), p.capabilities.end());
    v.bridges.insert(v.bridges.end(), p.bridges.begin(), p.bridges.end());
    v.derived_names[p.digest] = p.derived_names;
  }
  return v;
}

bool claims_path(const std::vector<package::Claim>& claims, std::string_view path) {
  return std::any_of(claims.begin(), claims.end(), [&](const package::Claim& c) { return package::claim_takes(c, path); });
}

// One differing field is enough to make the hosts unequal, and plan_reextraction then marks the
// whole tree.
bool same_host(const package::EngineIdentity& a, const package::EngineIdentity& b) {
  return a.program_version == b.program_version && a.fact_abi_major == b.fact_abi_major &&
         a.guest_abi_major == b.guest_abi_major && a.engine == b.engine && a.host_number == b.host_number;
}

// Compares by position, which is valid because planning_activation has sorted both lists.
bool same_knobs(const std::vector<package::IndexKnob>& a, const std::vector<package::IndexKnob>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

// Renders a claim as text for comparison. The bars keep includes and excludes apart: key `k` on
// language `x` gives `x|k,|` as an include and `x||k,` as an exclude.
std::string claim_text(const package::Claim& c) {
  std::string out = c.language + "|";
  for (const auto& k : c.include) out += package::claim_key_text(k) + ",";
  out += "|";
  for (const auto& k : c.exclude) out += package::claim_key_text(k) + ",";
  return out;
}

// Tells whether both sides have equal claims and displacements at each position. Digests and
// identities are left out, because they cannot change which component a path is routed to.
bool same_claim_shape(const PlanningActivation& a, const PlanningActivation& b) {
  if (a.packages.size() != b.packages.size()) return false;
  for (std::size_t i = 0; i < a.packages.size(); ++i) {
    const auto& x = a.packages[i];
    const auto& y = b.packages[i];
    if (x.claims.size() != y.claims.size() || x.displacements.size() != y.displacements.size()) return false;
    for (std::size_t j = 0; j < x.claims.size(); ++j)
      if (claim_text(x.claims[j]) != claim_text(y.claims[j])) return false;
    for (std::size_t j = 0; j < x.displacements.size(); ++j)
      if (package::compare_displacements(x.displacements[j], y.displacements[j]) != 0) return false;
  }
  return true;
}

// The component that routes the path: a displacing package claim, else the
// built-in language.
std::optional<ComponentKey> route_path(const PlanningActivation& a, std::string_view path) {
  // Packages are tried in sorted order. One that displaces the path but has no claim taking it
  // does not end the search; the next package is tried, and the built-in language comes last.
  for (const auto& p : a.packages) {
    const bool displaces = std::any_of(p.displacements.begin(), p.displacements.end(),
                                       [&](const package::Displacement& d) { return package::claim_key_matches(d.key, path); });
    if (!displaces) continue;
    for (const auto& c : p.claims)
      if (package::claim_takes(c, path)) return split_component_key(c.language);
  }
  if (auto lang = package::builtin_claim_for_path(path)) return split_component_key(*lang);
  return std::nullopt;
}

// Two paths that nothing routes count as the same; otherwise package, component and language must
// all agree.
bool same_route(const std::optional<ComponentKey>& a, const std::optional<ComponentKey>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->package_key == b->package_key && a->component == b->component && a->lang == b->lang;
}

// Collects, for each path, the set of causes and whether the file must be extracted again. The
// ordered containers remove duplicates and fix the order of the plan.
struct Marks {
  std::map<std::string, std::pair<std::set<ReindexCause>, bool>> files;
  std::set<ReindexCause> whole_tree;
  void mark(const std::string& path, ReindexCause cause, bool extract) {
    auto& entry = files[path];
    entry.first.insert(cause);
    // The flag can only go from false to true. A file marked for extraction by a changed identity
    // stays so when a capability change later marks it with false.
    entry.second = entry.second || extract;
  }
  // The cause is recorded as tree-wide even when the walk found no files.
  void mark_all(const std::vector<WalkedFile>& walked, ReindexCause cause, bool extract) {
    for (const auto& f : walked) mark(f.path, cause, extract);
    whole_tree.insert(cause);
  }
};

}  // namespace

// Compares two activations and lists the walked files affected, with the causes and whether stored
// facts can be kept. Both sides must come from planning_activation, and only walked paths can
// enter the plan. A file touched by several changes appears once with all its causes.
ReextractionPlan plan_reextraction(const PlanningActivation& before, const PlanningActivation& after,
                                   const std::vector<WalkedFile>& walked) {
  Marks m;
  // The first three tests do not depend on a package key, and each marks the whole tree for
  // extraction.
  if (before.dispatch != after.dispatch) m.mark_all(walked, ReindexCause::EmbeddedDispatch, true);
  // A side without a package ran no worker: its engine text says nothing
  // about any file's facts.
  if (!before.packages.empty() && !after.packages.empty() && !same_host(before.host, after.host))
    m.mark_all(walked, ReindexCause::HostIdentity, true);
  if (!same_knobs(before.knobs, after.knobs)) m.mark_all(walked, ReindexCause::ProjectConfig, true);

  // The union of both sides is needed so that added and removed packages are compared as well.
  std::set<std::string> keys;
  for (const auto& p : before.packages) keys.insert(p.package_key);
  for (const auto& p : after.packages) keys.insert(p.package_key);
  for (const std::string& key : keys) {
    const PackageView old_view = view_of(before, key);
    const PackageView new_view = view_of(after, key);
    // A key one side lacks is an empty claim list, never an unknown one.
    const package::ClaimDifferenceBound bound = package::claim_difference_bound(&old_view.claims, &new_view.claims);
    // Without a bound, no file can be ruled out, so the whole tree is marked for both the old and
    // the new claims.
    if (bound.no_bound) {
      m.mark_all(walked, ReindexCause::NewClaim, true);
      m.mark_all(walked, ReindexCause::OldClaim, true);
    } else if (!bound.keys.empty()) {
      for (const auto& f : walked) {
        // The bound only narrows the candidates; the claims themselves decide. A file taken by the
        // old claims alone gets OldClaim, one taken by both gets both causes, and one taken by
        // neither is not marked here.
        const bool in_bound = std::any_of(bound.keys.begin(), bound.keys.end(),
                                          [&](const package::ClaimKey& k) { return package::claim_key_matches(k, f.path); });
        if (!in_bound) continue;
        if (claims_path(old_view.claims, f.path)) m.mark(f.path, ReindexCause::OldClaim, true);
        if (claims_path(new_view.claims, f.path)) m.mark(f.path, ReindexCause::NewClaim, true);
      }
    }
    // An identity is compared together with its digest, so a new digest counts as a change even if
    // the extraction identity is equal. Adding or removing a package also counts.
    const bool identity_changed = old_view.identities != new_view.identities;
    bool derived_changed = false;
    // Only digests present on both sides are compared; one that appears or disappears already
    // shows up as a changed identity.
    for (const auto& [digest, flag] : old_view.derived_names) {
      auto it = new_view.derived_names.find(digest);
      if (it != new_view.derived_names.end() && it->second != flag) derived_changed = true;
    }
    if (identity_changed || derived_changed) {
      for (const auto& f : walked) {
        if (claims_path(old_view.claims, f.path) || claims_path(new_view.claims, f.path)) {
          if (identity_changed) m.mark(f.path, ReindexCause::ExtractionIdentity, true);
          if (derived_changed) m.mark(f.path, ReindexCause::DerivedNames, true);
        }
        // The index may hold facts from this package for a file that neither claim list takes.
        // Such a file must be extracted again too, or the old facts would remain.
        if (std::find(f.active_claimers.begin(), f.active_claimers.end(), key) != f.active_claimers.end())
          m.mark(f.path, ReindexCause::PriorContribution, true);
      }
    }
    // Capabilities and bridges mark the tree without extraction: the stored facts are kept, and
    // plan_domain counts these files as resolved again unless another cause needs a parse.
    if (old_view.capabilities != new_view.capabilities) m.mark_all(walked, ReindexCause::Capability, false);
    if (old_view.bridges != new_view.bridges) m.mark_all(walked, ReindexCause::Bridge, false);
  }

  // Routes depend on claims and displacements, so equal shapes make the check for each path
  // unnecessary.
  if (!same_claim_shape(before, after)) {
    for (auto& [path, entry] : m.files) {
      // Precedence is added only to files that are already marked, and it leaves their extract
      // flag as it is.
      if (!same_route(route_path(before, path), route_path(after, path))) {
        entry.first.insert(ReindexCause::Precedence);
      }
    }
  }

  ReextractionPlan plan;
  plan.walked = walked.size();
  // The map yields paths in sorted order and the sets yield causes in enum order, so equal input
  // gives an identical plan.
  for (auto& [path, entry] : m.files)
    plan.files.push_back(PlannedFile{path, std::vector<ReindexCause>(entry.first.begin(), entry.first.end()), entry.second});
  plan.whole_tree.assign(m.whole_tree.begin(), m.whole_tree.end());
  return plan;
}

// `JOIN t` becomes `CROSS JOIN t`, while an empty fragment stays empty so that no lone CROSS ends
// up in a query.
std::string cross_join_prefix(std::string_view fragment) {
  if (fragment.empty()) return std::string();
  return "CROSS " + std::string(fragment);
}

// An unset reason means that the recorded contributions were used; a set one explains why only the
// walk counts.
std::string DomainBasis::text() const {
  if (!walked_only) return "walked tree + recorded contributions";
  return fmt::format("walked tree only ({})", *walked_only);
}

// Reports problems with the index through the basis and not as an error: a missing, unopenable or
// incomplete index still leaves the walked files to plan with, and `walked_only` says why.
DomainBasisRead read_domain_basis(const fs::path& root, const fs::path& db_path) {
  DomainBasisRead out;
  auto walked = walk_project_files(root);
  if (walked.ok()) out.walked = std::move(walked).value();
  struct stat st {};
  // Testing for the file first gives a missing index its own message, separate from one that
  // exists but cannot be opened.
  if (::stat(db_path.c_str(), &st) != 0) {
    out.basis.walked_only = fmt::format("no index at {}", db_path.string());
    return out;
  }
  auto conn = db::open_index_db_read_only(db_path);
  if (!conn.ok()) {
    out.basis.walked_only = fmt::format("{} is not readable: {}", db_path.string(), conn.error().display());
    return out;
  }
  if (auto st2 = active_package_claims(*conn, out.walked); !st2.ok()) {
    // Claimers are emptied so that the list agrees with a basis that says only the walk was used.
    for (auto& f : out.walked) f.active_claimers.clear();
    out.basis.walked_only =
        fmt::format("{} has no readable contribution provenance: {}", db_path.string(), st2.error().display());
  }
  return out;
}

// Estimates how much of the tree a change of packages would touch, without writing to the index,
// which is opened read-only.
DomainPlan plan_domain(const fs::path& root, const fs::path& db_path, const std::vector<package::PlannedPackage>& before,
                       const std::vector<package::PlannedPackage>& after) {
  DomainBasisRead read = read_domain_basis(root, db_path);
  // Knobs and host are read once and given to both sides, so ProjectConfig and HostIdentity cannot
  // appear among the causes; the plan shows the effect of the packages alone.
  const auto knobs = index_knobs_text(root);
  const auto host = host_identity(ENGINE_IDENTITY_TEXT);
  const ReextractionPlan plan =
      plan_reextraction(planning_activation(before, knobs, host), planning_activation(after, knobs, host), read.walked);
  DomainPlan d;
  d.basis = std::move(read.basis);
  d.whole_tree = plan.whole_tree;
  d.files = plan.files.size();
  d.walked = plan.walked;
  std::set<ReindexCause> causes;
  for (const auto& f : plan.files) {
    causes.insert(f.causes.begin(), f.causes.end());
    // Each planned file falls into exactly one of the two counts, so together they equal `files`.
    // Changing hands is counted separately and overlaps them: 5 planned files with 2 to parse give
    // 3 to resolve, however many change hands.
    if (f.extract) ++d.reparse;
    else ++d.reresolve;
    if (std::find(f.causes.begin(), f.causes.end(), ReindexCause::Precedence) != f.causes.end()) ++d.changing_hands;
  }
  // The set has merged the causes of all files, so each is listed once, in enum order.
  d.causes.assign(causes.begin(), causes.end());
  return d;
}

}  // namespace vossik::indexer::generations
