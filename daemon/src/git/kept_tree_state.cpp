/*
 * Keeps one process-wide cache, built on first call and shared afterwards.
 */
#include "git/kept_tree_state_internal.hpp"

namespace vossik::daemon {

TreeStateCache& kept_root_tree_state() {
  static TreeStateCache kept;
  return kept;
}

}  // namespace vossik::daemon
