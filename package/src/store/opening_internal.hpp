// Opening a container whose digest the caller has already computed (the
// store holds bytes to their digest before it opens them), so the bytes are
// hashed once for the digest, not twice.
#pragma once

#include <filesystem>
#include <string>

#include "vossik/package/container.hpp"
#include "vossik/package/store.hpp"

namespace vossik::package::store_opening {

StoreResult<OpenedPackage> open_read_container(const std::filesystem::path& source_path,
                                               const PackageContainer& container, std::string digest);

}  // namespace vossik::package::store_opening
