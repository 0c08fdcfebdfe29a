// What an index with no daemon behind it answers for the tree observation:
// none, so the caller runs git itself.
#include "vossik/daemon/index_backend.hpp"

namespace vossik::daemon {

Result<std::optional<AgedTreeObservation>> IndexBackend::tree_state(std::chrono::milliseconds) {
  return std::optional<AgedTreeObservation>();
}

}  // namespace vossik::daemon
