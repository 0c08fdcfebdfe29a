// The indexer's walk rules asked about single paths, so that the file tools
// judge a path exactly as the walker does: these are the indexer's own
// entry points, not a second reading of the ignore files.
#pragma once

#include "vossik/indexer/files/walk_state.hpp"

namespace vossik::mcp_server {

using indexer::files::build_walk_classifier;
using indexer::files::classify_walk_path;
using indexer::files::classify_walk_rules;
using indexer::files::walk_file_size_limit;
using indexer::files::walk_state_name;
using indexer::files::WalkClassifier;
using indexer::files::WalkState;

// Whether the walk proves the path is left out. "unprovable" proves
// nothing and counts as walked.
inline bool walk_excludes(const WalkState& state) {
  return state.kind != WalkState::Kind::Walked && state.kind != WalkState::Kind::Unprovable;
}

}  // namespace vossik::mcp_server
