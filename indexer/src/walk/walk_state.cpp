/*
 * Builds a classifier for a root once, then names the walk state of single relative paths with it.
 */
#include "vossik/indexer/files/walk_state.hpp"

#include "walk/ignore_rules_internal.hpp"

namespace vossik::indexer::files {

SkipContext index_skip_context(const std::filesystem::path& root) { return build_walk_classifier(root); }

std::string_view path_walk_state(const SkipContext& context, std::string_view rel_path) {
  return walk_state_name(classify_walk_path(*context, rel_path));
}

}  // namespace vossik::indexer::files
