// The package side of activation: bounded package reads, the worker's
// precompilation of an extractor, the project's in-tree package requests,
// loading a package's payload into a staging directory, the conversion of a
// worker's facts into extraction output, and the worker host probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/record.hpp"
#include "vossik/abi/refusal.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/package/manifest_records.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::indexer::generations {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 268435456;
inline constexpr std::uint64_t MAX_EXTRACTOR_BYTES = 8388608;
inline constexpr std::chrono::milliseconds PRECOMPILE_WALL_CLOCK_BUDGET{30000};
inline constexpr std::chrono::milliseconds PRECOMPILE_POLL_INTERVAL{25};
inline constexpr int PRECOMPILE_REFUSED_EXIT = 23;
inline constexpr std::string_view WORKER_PROGRAM_NAME = "vossik-plugin-host";

// The whole file, or "package.too_large" / "package.malformed" at
// "unreadable". Only a regular file is read, without blocking on a FIFO.
abi::RefusalOr<std::string> read_package_bounded(const std::filesystem::path& path);

// Runs `worker --precompile --module-in <in> --module-out <out>` contained,
// killed at `budget` (the fixed budget outside tests).
abi::RefusalOr<void> precompile_extractor(const std::filesystem::path& worker, const std::filesystem::path& module_in,
                                          const std::filesystem::path& module_out,
                                          std::chrono::milliseconds budget = PRECOMPILE_WALL_CLOCK_BUDGET);

// --- in-tree package requests: <root>/.vossik/plugins/*.qar ---------------

struct InTreePackage {
  std::filesystem::path path;
  std::optional<std::string> digest;        // set when the file is a valid container
  std::optional<package::StoreRefusal> refusal;  // `archive_refused` otherwise
};

// Regular files (links followed) whose extension is exactly "qar", ascending.
std::vector<std::filesystem::path> list_in_tree_packages(const std::filesystem::path& root);
Result<std::string, package::StoreRefusal> read_in_tree_package(const std::filesystem::path& path);
std::vector<InTreePackage> read_in_tree_packages(const std::filesystem::path& root);

// --- payloads -------------------------------------------------------------------

// One activated package; immutable once built and shared.
struct ActivePackage {
  std::string package_id;
  std::string digest;
  std::string extraction_identity;
  std::filesystem::path package_path;
  std::vector<package::Claim> claims;               // one per declared language, in order
  std::vector<package::Displacement> claim_table;   // displacements, sorted
  std::filesystem::path extractor_module;           // extractor.cwasm
  std::filesystem::path grammar_path;               // grammar.wasm
  std::string grammar_exported_name;
  std::uint16_t ts_abi_min = 0;
  std::uint16_t ts_abi_max = 0;
  std::vector<std::string> granted_capabilities;
  std::vector<package::BridgeDecl> bridges;         // every declared bridge
  std::vector<std::string> granted_bridges;         // renderings
  abi::FactLimits fact_limits;
  bool requests_derived_names = false;
  bool derived_names_granted = false;
};
using ActivePackagePtr = std::shared_ptr<const ActivePackage>;

struct PayloadRequest {
  std::filesystem::path package_path;
  std::filesystem::path staging_dir;
  std::filesystem::path worker;
  // The digest the store verified; the bytes read here must hash to it.
  std::optional<std::string> verified_digest;
  std::vector<std::string> granted_capabilities;
  std::vector<std::string> granted_bridges;
  bool derived_names_granted = false;
  std::chrono::milliseconds precompile_budget = PRECOMPILE_WALL_CLOCK_BUDGET;
};

// Validates, stages `grammar.wasm`, `extractor.wasm` and the precompiled
// `extractor.cwasm` under `<staging>/<digest with ':' as '_'>`, and refuses a
// claim that collides with a package already active in this run.
abi::RefusalOr<ActivePackage> load_package_payload(const PayloadRequest& request,
                                                   const std::vector<ActivePackagePtr>& active_so_far);

// --- facts ----------------------------------------------------------------------

// A worker's facts for one file as extraction output.
plugins::ExtractOutput extract_with_package(const abi::DecodedFacts& facts, std::string_view text,
                                            std::string_view path);
// The diagnostic code texts ("extract.#<n>" for an unnamed code), ascending, once each.
std::vector<std::string> diagnostic_codes(const abi::DecodedFacts& facts);

// --- the worker host probe ------------------------------------------------------

// `vossik-plugin-host` beside the running executable, when it is a regular
// file (links followed).
std::optional<std::filesystem::path> locate_worker_host_binary();
// The same beside `executable` (the probe's testable core).
std::optional<std::filesystem::path> worker_host_beside(const std::filesystem::path& executable);

struct WorkerHostProbe {
  enum class Kind { Absent, Unpairable, Paired };
  Kind kind = Kind::Absent;
  std::string fault;                              // Unpairable: the handshake fault's text
  std::optional<plugin_supervisor::AbiReport> report;  // Paired
};

// Computed once per process, on first use.
WorkerHostProbe worker_host_probe();
// The probe of one worker path, uncached.
WorkerHostProbe probe_worker_host(const std::optional<std::filesystem::path>& worker);
// "vossik-plugin-host {version}; build={build or unknown}; {engine}; {flags}".
std::string worker_build_line(const plugin_supervisor::AbiReport& report);
// The paired worker's build line, once per process; none without one.
std::optional<std::string> worker_build_line();

// Whether the project has in-tree package requests or recorded approvals.
bool project_wants_plugins(const std::filesystem::path& root);
// The worker's path for a fixture run, or the text that says why there is none.
Result<std::filesystem::path> require_worker_host();
Result<std::filesystem::path> require_worker_host(const WorkerHostProbe& probe,
                                                  const std::optional<std::filesystem::path>& located);

}  // namespace vossik::indexer::generations
