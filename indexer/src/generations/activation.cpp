#include "vossik/indexer/generations/activation.hpp"

namespace vossik::indexer::generations {

Result<Activation> builtins_only_reason(const std::filesystem::path&) {
  Activation out;
  out.text = "builtins only (no plugin package is active)";
  return out;
}

}  // namespace vossik::indexer::generations
