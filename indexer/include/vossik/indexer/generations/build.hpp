// Building a pending generation beside the active one: the planned files are
// queued in `generation_build_files`, worker passes extract them in bounded
// batches, the validation gates read the result back, and the generation is
// left `ready` for promotion or `failed` with its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/planning.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::generations {

inline constexpr std::int64_t REEXTRACTION_FILE_BUDGET = 200000;
inline constexpr int MAX_BUILD_PASSES = 5;
inline constexpr std::int64_t DEFAULT_GENERATION_ROW_CEILING = 20000000;
inline constexpr std::uint64_t BUILD_BATCH_BYTES = 67108864;
inline constexpr std::int64_t CHURN_REDISPATCH_LIMIT = 4;
inline constexpr std::size_t BUILD_SAMPLE_LIMIT = 8;

struct BuildStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

struct BuildPassReport {
  std::vector<std::pair<std::string, std::string>> samples;
  std::int64_t claimed = 0;
  std::int64_t owed_remaining = 0;
  std::int64_t declined = 0;
  std::int64_t batches = 0;
  std::uint32_t moved = 0;
};

struct BuildTally {
  std::vector<std::pair<std::string, std::string>> samples;  // the first eight
  std::int64_t sampled_total = 0;
  std::int64_t declined_total = 0;
  void add(const BuildPassReport& pass);
};

// What a build needs besides the connection.
struct BuildContext {
  std::filesystem::path root;
  PlanningActivation before;
  PlanningActivation after;
  std::vector<WalkedFile> walked;  // with their active claimers
  std::vector<plugins::ExtractorHandle> extractors;
  std::shared_ptr<const PluginHost> host;  // null: built-ins only
  package::ActivationInputs pinned;        // the requested set, canonical
  std::int64_t row_ceiling = DEFAULT_GENERATION_ROW_CEILING;
  // Runs between a file's extraction and the stat after it (tests edit files there).
  std::function<void(const std::filesystem::path&)> after_extract;
};

db::IndexResult<std::int64_t> count_owed_build_files(db::Connection& conn, std::int64_t generation);
db::IndexResult<std::vector<std::string>> first_owed_build_paths(db::Connection& conn, std::int64_t generation);
std::map<std::string, BuildStat> stat_planned_files(const std::filesystem::path& root,
                                                    const std::vector<PlannedFile>& planned);
db::IndexStatus enqueue_build_files(db::Connection& conn, std::int64_t generation,
                                    const std::vector<PlannedFile>& planned,
                                    const std::map<std::string, BuildStat>& stats);
db::IndexResult<BuildPassReport> build_worker(db::Connection& conn, const BuildContext& context,
                                              std::int64_t generation, std::uint64_t batch_bytes);

struct ValidationReport {
  std::int64_t generation = 0;
  BuildTally tally;
  std::vector<std::pair<std::string, std::string>> refusal_samples;
  std::int64_t refused_files = 0;
  std::optional<std::string> inert_note;
  std::int64_t reparse = 0;
  std::int64_t reresolve = 0;
  std::int64_t unclaimed = 0;
  std::int64_t cause_unobserved = 0;
  std::int64_t deferred = 0;
  std::int64_t contributions = 0;
  std::int64_t symbols = 0;
  std::int64_t refs = 0;
  std::int64_t imports = 0;
  std::int64_t carried = 0;
  std::int64_t admitted = 0;
  std::int64_t batches = 0;
  std::uint32_t moved = 0;
};

struct BuildOutcome {
  enum class Kind { NothingToBuild, Ready, Failed, Refused };
  Kind kind = Kind::NothingToBuild;
  std::optional<ValidationReport> report;  // Ready
  std::string reason;                      // Failed, Refused: the reason word
  std::int64_t generation = 0;             // Failed
  std::string detail;                      // Refused: what to do
};

db::IndexResult<std::int64_t> count_capable_pending_contributions(db::Connection& conn, std::int64_t generation);
db::IndexResult<BuildOutcome> validate_pending_generation(db::Connection& conn, const std::filesystem::path& root,
                                                          std::int64_t generation, const ActiveFingerprint& started,
                                                          std::uint32_t moved, std::int64_t batches,
                                                          const BuildTally& tally);

// `VOSSIK_GENERATION_ROW_CEILING`, 20000000 when unset or not a signed decimal.
std::int64_t read_generation_row_ceiling();
std::int64_t parse_generation_row_ceiling(std::optional<std::string_view> text);
std::string_view classify_build_error(const db::IndexError& error);

db::IndexResult<BuildOutcome> build_pending_generation(db::Connection& conn, const BuildContext& context,
                                                       std::uint64_t batch_bytes = BUILD_BATCH_BYTES);
db::IndexResult<BuildOutcome> resume_pending_generation(db::Connection& conn, const BuildContext& context,
                                                        std::uint64_t batch_bytes = BUILD_BATCH_BYTES);

}  // namespace vossik::indexer::generations
