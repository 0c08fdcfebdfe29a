// Which files a change of the active package set touches: the project walk,
// the packages that contribute each walked file in the active generation,
// re-extraction planning between two activations, and the reindex domain the
// approval commands show before the operator decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::generations {

inline constexpr std::uint32_t EMBEDDED_DISPATCH_SEMANTICS_VERSION = 0;

enum class ReindexCause : std::uint8_t {
  OldClaim = 0,
  NewClaim = 1,
  PriorContribution = 2,
  Precedence = 3,
  ExtractionIdentity = 4,
  Capability = 5,
  Bridge = 6,
  DerivedNames = 7,
  EmbeddedDispatch = 8,
  HostIdentity = 9,
  ProjectConfig = 10,
};
// "old_claim", "new_claim", ...
std::string_view cause_name(ReindexCause cause);

struct WalkedFile {
  std::string path;  // project-relative, '/' separated
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::vector<std::string> active_claimers;  // package keys, ascending, once each
};

// The regular files of the project walk (the index's ignore rules), by path.
Result<std::vector<WalkedFile>> walk_project_files(const std::filesystem::path& root);
// Sets each walked file's package keys from the active generation's contributions.
db::IndexStatus active_package_claims(db::Connection& conn, std::vector<WalkedFile>& walked);
Result<std::vector<WalkedFile>> walk_with_active_claims(db::Connection& conn, const std::filesystem::path& root);

// One side of a planned change: its packages in set order (package key, then
// digest), the index knobs, the host identity and the dispatch version.
struct PlanningActivation {
  std::vector<package::PlannedPackage> packages;
  std::vector<package::IndexKnob> knobs;
  package::EngineIdentity host;
  std::uint32_t dispatch = EMBEDDED_DISPATCH_SEMANTICS_VERSION;
};
// The same view of this run's active packages (every declared bridge).
package::PlannedPackage planned_from_active(const ActivePackage& active);
PlanningActivation planning_activation(std::vector<package::PlannedPackage> packages,
                                       std::vector<package::IndexKnob> knobs, package::EngineIdentity host);

struct PlannedFile {
  std::string path;
  std::vector<ReindexCause> causes;  // ascending, once each
  bool extract = false;              // false: resolve again only
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct ReextractionPlan {
  std::vector<PlannedFile> files;       // by path
  std::vector<ReindexCause> whole_tree;  // ascending
  std::uint64_t walked = 0;
};

ReextractionPlan plan_reextraction(const PlanningActivation& before, const PlanningActivation& after,
                                   const std::vector<WalkedFile>& walked);

// "CROSS " + the fragment, or the empty fragment unchanged.
std::string cross_join_prefix(std::string_view fragment);

struct DomainBasis {
  std::optional<std::string> walked_only;  // the reason; none: recorded contributions were read
  // "walked tree + recorded contributions" or "walked tree only ({reason})".
  std::string text() const;
};

struct DomainPlan {
  std::vector<ReindexCause> causes;
  std::vector<ReindexCause> whole_tree;
  DomainBasis basis;
  std::uint64_t files = 0;
  std::uint64_t walked = 0;
  std::uint64_t reparse = 0;
  std::uint64_t reresolve = 0;
  std::uint64_t changing_hands = 0;
};

struct DomainBasisRead {
  std::vector<WalkedFile> walked;
  DomainBasis basis;
};
DomainBasisRead read_domain_basis(const std::filesystem::path& root, const std::filesystem::path& db_path);
// Measures what approving `after` in place of `before` re-extracts; reads only.
DomainPlan plan_domain(const std::filesystem::path& root, const std::filesystem::path& db_path,
                       const std::vector<package::PlannedPackage>& before,
                       const std::vector<package::PlannedPackage>& after);

}  // namespace vossik::indexer::generations
