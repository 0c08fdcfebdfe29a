// Collecting a directory tree into the entries of a package container, as
// `plugin pack` does: every regular file below the directory becomes one
// entry named by its relative path with "/" separators.
#pragma once

#include <filesystem>
#include <vector>

#include "vossik/package/container.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::package {

// Refuses (nothing collected) a directory that is not one, a name that is
// not UTF-8, a symbolic link anywhere below it, a file over the entry cap
// (64 MiB) and a relative path that `validate_entry_path` refuses; special
// files (FIFOs, devices, sockets) are refused unopened, worded like a link. The
// entries come in walk order; `write_container` sorts them.
Result<std::vector<PackageEntry>> collect_package_directory(const std::filesystem::path& dir);

}  // namespace vossik::package
