// The indexing run as the `index` command sees it: the activation state of
// plug-in packages and one run over the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli {

struct Activation {
  std::string text;  // "builtins only (no plugin package is active)"
};

// Whether approved plug-in packages take part in runs of this process. No
// package can be active in this build.
Result<Activation> builtins_only_reason(const std::filesystem::path& root);

// One run of the indexer over `root` with the built-in extractors; a failure
// keeps the stage that failed.
indexer::pipeline::IndexRunResult index_once(indexer::db::Connection& conn, const std::filesystem::path& root);

}  // namespace vossik::cli
