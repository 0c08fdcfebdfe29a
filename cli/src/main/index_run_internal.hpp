// The indexing run as the `index` command sees it: the activation state of
// plug-in packages and one run over the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli {

// Whether approved plug-in packages take part in runs of this process (one
// decision, shared with the daemon).
using indexer::generations::Activation;
using indexer::generations::builtins_only_reason;

// One run of the indexer over `root` with the built-in extractors and, when
// packages are active, the plug-in lane; a failure keeps the stage that failed.
indexer::pipeline::IndexRunResult index_once(indexer::db::Connection& conn, const std::filesystem::path& root,
                                             std::shared_ptr<const indexer::generations::PluginHost> lane = nullptr);

}  // namespace vossik::cli
