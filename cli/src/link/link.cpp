#include "vossik/cli/link.hpp"

namespace vossik::cli::link {

Status run(const std::filesystem::path&, const LinkCommand&, Streams) {
  return Error("`link` is not available in this build yet");
}

}  // namespace vossik::cli::link
