// What the indexing pipeline uses of the plug-in generations: the project's
// plug-in host (routing of the active generation and the service lane that
// runs package extraction), the capability sync, the activation digest, the
// attribution of rows to contributions, and the generation rows the plug-in
// reports show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::indexer::generations {

// A plug-in package activated for this run (packages.hpp); everything but
// the plug-in host passes it on by handle.
struct ActivePackage;
using PackageHandle = std::shared_ptr<const ActivePackage>;

// A plug-in package's claim on a path: the claiming component and the package.
struct PluginClaim {
  std::string component;
  PackageHandle package;
};

// The plug-in routing state of a project, as eligibility asks it.
class PluginRouting {
 public:
  virtual ~PluginRouting() = default;
  // A claim by a package that displaces built-in handling of the path.
  virtual std::optional<PluginClaim> displacing_claim_for_path(std::string_view path) const = 0;
  // Any other claim of an active package.
  virtual std::optional<PluginClaim> claim_for_path(std::string_view path) const = 0;
};

// A package's refusal of one file: the dotted reason code
// ("host.worker_unavailable") and an optional detail.
struct PackageRefusal {
  std::string code;
  std::optional<std::string> detail;
};

// A package's facts for one file, positions computed against the text.
struct PackageExtraction {
  plugins::ExtractOutput output;
  std::vector<std::string> diagnostic_codes;  // sorted, de-duplicated "extract.<name>"
};

// The project's plug-in host, shared by the index run and its tasks.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // The routing of the active generation.
  virtual const PluginRouting& routing() const = 0;
  // Sends one file to the claiming package over the service lane and waits
  // for its reply. Called from many pool threads at once.
  virtual std::variant<PackageExtraction, PackageRefusal> extract(
      const PackageHandle& package, std::string_view stored_path,
      std::string_view text) const = 0;
  // The packages active in this run, in activation order.
  virtual const std::vector<PackageHandle>& active_packages() const = 0;
  // Digests of approved packages that failed to activate for a reason that
  // may pass; the files their active contributions cover keep their rows,
  // and the run does not re-pin the generation's package set.
  virtual const std::vector<std::string>& held_digests() const = 0;
};

struct CapabilitySync {
  bool capabilities_moved = false;
  bool bridges_moved = false;
};

// The active generation's grants as two comparable texts: "{component}:{capability}"
// lines and one line per bridge row (its ten columns joined by ':').
struct GrantSet {
  std::string capabilities;
  std::string bridges;
  friend bool operator==(const GrantSet&, const GrantSet&) = default;
};
db::IndexResult<GrantSet> read_grant_set(db::Connection& conn);

// Gives each active package's components exactly its granted capabilities
// and rewrites its bridges in the active generation; says what moved. Runs
// inside the caller's transaction.
db::IndexResult<CapabilitySync> sync_active_capabilities(db::Connection& conn,
                                                         const std::vector<PackageHandle>& active);
db::IndexResult<CapabilitySync> sync_active_capabilities(db::Connection& conn,
                                                         const PluginHost& host);

// The paths whose active contributions come from the packages pinned into
// the active generation with one of `digests`; one WARN per package names it
// and the number of files it holds.
db::IndexResult<std::unordered_set<std::string>> held_package_paths(db::Connection& conn,
                                                                    const std::vector<std::string>& digests);

// Whether one path is among `held_package_paths` (the watcher asks per path).
db::IndexResult<bool> is_held_package_path(db::Connection& conn, const std::vector<std::string>& digests,
                                           std::string_view path);

// Pins the active generation to this run's package set and activation
// digest, in its own transaction. Without a host the set is the built-ins
// only one; a host holding a package that failed for a reason that may pass
// leaves the pin as it is.
db::IndexStatus record_activation_digest(db::Connection& conn, std::string_view root,
                                         const PluginHost* host);

// "generation <id> <state>  <digest>" or "generation <id> <state> (<reason>)  <digest>"
// for each row of `plugin_generations` (id, state, activation digest, failure
// reason or NULL), by id.
Result<std::vector<std::string>> generation_status_lines(db::Connection& conn);
// The (id, state) pairs of the generations, by id.
Result<std::vector<std::pair<std::int64_t, std::string>>> generation_id_state_rows(
    db::Connection& conn);

// --- admission: SQL text builders and probes through which index readers
// admit only the contributions and capability grants of the right plug-in
// generation. Every text is assembled from fixed fragments, integers and
// column names the caller writes into its own code; no value read from data
// is spliced in.

// Which generation a query admits: the active one, one given generation, or
// a pending generation that falls back to the active one for files it does
// not extract again.
enum class AdmissionMode : std::uint8_t { Active = 0, Given = 1, Pending = 2 };

// SELECT (fc.id AS contribution_id, cc.capability AS capability) of the
// granted contribution/capability pairs of the admitted generations.
std::string capability_admission_clause(AdmissionMode mode, std::int64_t generation, bool grants_generation_scoped);

// The predicate over generation column `generation_column` (written with a
// unary plus so SQLite never drives the statement by a generation index)
// and file column `file_column`. Both columns are names fixed in the
// caller's code.
std::string generation_admission_predicate(std::string_view generation_column, std::string_view file_column,
                                           AdmissionMode mode, std::int64_t generation, bool has_active,
                                           std::int64_t active_generation);

// " AND <a>.generation_id = <b>.id" when grants are generation-scoped, else "".
std::string generation_join_clause(std::string_view alias_a, std::string_view alias_b, bool generation_scoped);

// Whether a granted language bridge of the active generation exists whose
// source component holds the capability 'bridge_source'; false without the
// `language_bridges` table or its `granted` column.
db::IndexResult<bool> granted_bridge_exists(db::Connection& conn);

}  // namespace vossik::indexer::generations
