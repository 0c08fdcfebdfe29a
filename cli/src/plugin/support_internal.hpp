// Support routines of the `plugin` commands: package file listings, the
// bounded package read and the refusal record it returns.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/package_file.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::cli::plugin {

// ---------------------------------------------------------------------------
// Refusals: the plug-in refusal record of the fact format

using abi::ReasonCode;
using abi::Refusal;

// The largest package file, and the largest entry `plugin pack` reads.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 268435456;
inline constexpr std::uint64_t MAX_PACKAGE_ENTRY_BYTES = 67108864;

// The bounded read lives with the package format.
using package::BoundedRead;
using package::read_package_file_bounded;

// ---------------------------------------------------------------------------
// Directory listings

// An open listing of one directory.
class DirListing {
 public:
  // Error: "opening directory <dir>" over the system error.
  static Result<DirListing> open(const std::filesystem::path& dir);
  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  const std::filesystem::path& dir() const { return dir_; }
  // The next entry name other than "." and "..", or nothing at the end.
  // Entries the system cannot read are skipped.
  std::optional<std::string> next_name();

 private:
  DirListing(std::filesystem::path dir, DIR* d) : dir_(std::move(dir)), dir_handle_(d) {}
  std::filesystem::path dir_;
  DIR* dir_handle_ = nullptr;
  int errors_ = 0;
};

// The next regular file (links followed) named "*.qar", or nothing.
std::optional<std::filesystem::path> next_package_file(DirListing& listing);
// The next regular file (links followed) whose extension is exactly `ext`.
std::optional<std::filesystem::path> next_file_with_extension(DirListing& listing,
                                                              std::string_view ext);

}  // namespace vossik::cli::plugin
