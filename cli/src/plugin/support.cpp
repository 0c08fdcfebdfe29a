// Package file listings of the plug-in commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "plugin/support_internal.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// The extension of a file name: after the last ".", none for a name whose
// only "." is its first character, and only when it is valid UTF-8.
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!platform::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Regular file once links are followed; a status that cannot be read is not.
bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<DirListing> DirListing::open(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::from_errno("opening directory " + dir.string(), errno);
  return DirListing(dir, d);
}

DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::move(other.dir_)), dir_handle_(std::exchange(other.dir_handle_, nullptr)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (dir_handle_ != nullptr) ::closedir(dir_handle_);
    dir_ = std::move(other.dir_);
    dir_handle_ = std::exchange(other.dir_handle_, nullptr);
  }
  return *this;
}

DirListing::~DirListing() {
  if (dir_handle_ != nullptr) ::closedir(dir_handle_);
}

std::optional<std::string> DirListing::next_name() {
  if (dir_handle_ == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir_handle_);
    if (e == nullptr) {
      // An entry the system cannot read is skipped; a repeated failure ends
      // the listing rather than spinning.
      if (errno != 0 && errno != EBADF && ++errors_ < 16) continue;
      return std::nullopt;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

std::optional<fs::path> next_package_file(DirListing& listing) {
  while (auto name = listing.next_name()) {
    auto ext = extension_of(*name);
    if (!ext || *ext != "qar") continue;
    fs::path p = listing.dir() / *name;
    if (is_regular_following_links(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> next_file_with_extension(DirListing& listing, std::string_view ext) {
  while (auto name = listing.next_name()) {
    fs::path p = listing.dir() / *name;
    if (!is_regular_following_links(p)) continue;
    auto e = extension_of(*name);
    if (e && *e == ext) return p;
  }
  return std::nullopt;
}

}  // namespace vossik::cli::plugin
