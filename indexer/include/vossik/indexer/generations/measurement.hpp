// A staged package run over a real repository tree (`plugin check --repo`):
// what it claims there, how much extracts, what it refuses and which
// diagnostics it reports, with the lines that say what the probe did not
// establish. Nothing is recorded and no capability is granted;
// `derived_names` is the one authority the run may hold (names not copied
// from the source are admitted), as `plugin check --derived-names` asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/store_refusal.hpp"

namespace vossik::indexer::generations {

struct RefusalTally {
  std::string reason;
  std::string first_path;
  std::uint64_t files = 0;
};

struct DiagnosticTally {
  std::string code;
  std::string first_path;
  std::uint64_t files = 0;
};

struct ComponentTally {
  std::uint64_t claimed = 0;
  std::uint64_t extracted = 0;
  std::uint64_t symbols = 0;
  std::uint64_t refs = 0;
  std::uint64_t imports = 0;
};

struct MeasurementOutcome {
  enum class Kind { ClaimedNothing, RanWithoutRefusal, RefusedSome, NotStaged };
  Kind kind = Kind::ClaimedNothing;
  std::string not_staged;  // the staging refusal's dotted reason code
};

struct PackageMeasurement {
  std::string package;
  std::string engine_identity;
  std::string repository_root;
  std::vector<RefusalTally> refusals;
  std::vector<DiagnosticTally> diagnostics;
  std::uint64_t census_files = 0;
  std::uint64_t files_with_diagnostics = 0;
  std::vector<std::string> disclosures;
  MeasurementOutcome outcome;
  std::uint64_t walked = 0;
  std::uint64_t claimed = 0;
  std::uint64_t extracted = 0;
  std::uint64_t over_limit = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t not_relative = 0;
  std::uint64_t symbols = 0;
  std::uint64_t refs = 0;
  std::uint64_t imports = 0;
  std::map<std::string, ComponentTally> components;  // by the claim's qualified language id
};

package::StoreResult<PackageMeasurement> measure_package_against_tree(const std::filesystem::path& store_root,
                                                                      std::string_view digest,
                                                                      const std::filesystem::path& worker,
                                                                      const std::filesystem::path& repository_root,
                                                                      bool derived_names);

// What the probe did not establish, from its counts.
std::vector<std::string> repo_probe_disclosures(const PackageMeasurement& measurement);

}  // namespace vossik::indexer::generations
