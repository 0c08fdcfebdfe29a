// Reading a package file from disk: the whole file, never more than the
// package size limit in memory, and only a regular file (a FIFO or device
// would block or never end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vossik/abi/refusal.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::package {

// Either the bytes of a package file or the refusal.
class BoundedRead {
 public:
  BoundedRead(std::string bytes) : bytes_(std::move(bytes)) {}         // NOLINT
  BoundedRead(abi::Refusal refusal) : refusal_(std::move(refusal)) {}  // NOLINT
  bool ok() const { return !refusal_.has_value(); }
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  const abi::Refusal& refusal() const { return *refusal_; }

 private:
  std::string bytes_;
  std::optional<abi::Refusal> refusal_;
};

// Reads an open file whole, never taking in more than `limit` + 1 bytes. A
// stated length above the limit is refused before any read; a file that grows
// past the limit while read is refused with `observed` = limit + 1. Refusals
// name the limit `limit_name`. The file is closed before returning.
BoundedRead read_package_file_bounded(platform::UniqueFd file, std::uint64_t stated_length,
                                      std::uint64_t limit, std::string_view limit_name);

// The whole file, bounded by MAX_PACKAGE_BYTES; a directory, FIFO or device
// is refused before it is opened. Errors: "reading {path}" over the system's
// text or the refusal's, or "{path} is not a regular file. ...".
Result<std::string> read_package_file(const std::filesystem::path& path);

}  // namespace vossik::package
