// Package file listings, the bounded package read and the generation rows
// of the plug-in reports.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vossik/cli/plugin_support.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

Refusal too_large(std::uint64_t limit, std::uint64_t observed) {
  Refusal r;
  r.reason = ReasonCode::kPackageTooLarge;
  r.limit = "MAX_PACKAGE_BYTES";
  r.limit_value = limit;
  r.observed = observed;
  return r;
}

Refusal malformed() {
  Refusal r;
  r.reason = ReasonCode::kPackageMalformed;
  return r;
}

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

BoundedRead read_package_file_bounded(platform::UniqueFd file, std::uint64_t stated_length,
                                      std::uint64_t limit) {
  if (stated_length > limit) return too_large(limit, stated_length);
  std::string bytes;
  // Never more than limit + 1 bytes in memory, whatever the file claims.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated_length, cap)));
  char buf[65536];
  for (;;) {
    std::uint64_t room = cap - bytes.size();
    if (room == 0) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
    ssize_t n = ::read(file.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return malformed();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  file.reset();
  if (bytes.size() > limit) return too_large(limit, limit + 1);
  return bytes;
}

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

Result<std::vector<std::string>> generation_status_lines(indexer::db::Statement& rows) {
  std::vector<std::string> lines;
  for (;;) {
    auto step = rows.step();
    if (!step.ok()) return Error(std::move(step).error());
    if (!*step) break;
    sqlite3_stmt* raw = rows.raw();
    const int want[] = {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT};
    for (int col = 0; col < 3; ++col) {
      if (sqlite3_column_type(raw, col) != want[col])
        return Error(fmt::format("invalid column type at index {} of plugin_generations", col));
    }
    int reason_type = sqlite3_column_type(raw, 3);
    if (reason_type != SQLITE_TEXT && reason_type != SQLITE_NULL)
      return Error("invalid column type at index 3 of plugin_generations");
    std::int64_t id = rows.column_int64(0);
    std::string state = rows.column_text(1);
    std::string digest = rows.column_text(2);
    std::optional<std::string> reason = rows.column_optional_text(3);
    lines.push_back(reason ? fmt::format("generation {} {} ({})  {}", id, state, *reason, digest)
                           : fmt::format("generation {} {}  {}", id, state, digest));
  }
  return lines;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> generation_id_state_rows(
    indexer::db::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  auto st = conn.for_each_row("SELECT id, state FROM plugin_generations ORDER BY id",
                              [&](const indexer::db::Statement& row) -> indexer::db::IndexStatus {
                                if (sqlite3_column_type(row.raw(), 0) != SQLITE_INTEGER ||
                                    sqlite3_column_type(row.raw(), 1) != SQLITE_TEXT)
                                  return indexer::db::IndexError::refusal(
                                      "invalid column type in plugin_generations");
                                out.emplace_back(row.column_int64(0), row.column_text(1));
                                return {};
                              });
  if (!st.ok()) return Error(std::move(st).error());
  return out;
}

}  // namespace vossik::cli::plugin
