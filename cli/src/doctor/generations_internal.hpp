// The plug-in generations line: what state the index's generations are in,
// and the two repairs it makes itself when no live daemon owns the project
// (promoting a ready generation, collecting a deleting one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::cli::doctor {

using GenerationRow = indexer::generations::GenerationListing;

// "generation {id} {state}[ ({reason})]" joined with "; ", or "no generations".
std::string describe_generations(const std::vector<GenerationRow>& rows);
bool has_active_generation(const std::vector<GenerationRow>& rows);

struct Promotion {
  std::optional<std::int64_t> superseded;
  std::uint64_t refs_resolved = 0;
};
struct Collection {
  std::uint64_t contributions = 0, symbols = 0, refs = 0, imports = 0, batches = 0;
};

// The recovery `vossik plugin retry` runs, reached through one interface.
// Each answers none when nothing was owed.
class GenerationRepairs {
 public:
  virtual ~GenerationRepairs() = default;
  virtual indexer::db::IndexResult<std::optional<Promotion>> retry_promotion(indexer::db::Connection& conn,
                                                                             std::int64_t generation) = 0;
  virtual indexer::db::IndexResult<std::optional<Collection>> retry_collection(indexer::db::Connection& conn,
                                                                               std::int64_t generation) = 0;
};

// The repairs of the generations code itself.
std::unique_ptr<GenerationRepairs> production_generation_repairs();
// Tests substitute the repairs (null restores production).
void set_generation_repairs_for_tests(std::function<std::unique_ptr<GenerationRepairs>()> factory);

}  // namespace vossik::cli::doctor
