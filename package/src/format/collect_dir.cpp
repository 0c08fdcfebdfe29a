/*
 * Walks a directory tree with an explicit stack and returns each regular file with its relative
 * path and bytes. The first entry that is a link, a special file, too large or badly named ends
 * the walk with an error, and no partial list is returned. Empty directories leave no entry, and
 * the entries come in listing order, which is not sorted.
 */
#include "vossik/package/collect_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace {

namespace fs = std::filesystem;

Error refusal_error(const Refusal& refusal) { return Error(abi::refusal_text(refusal)); }

Error system_error(const std::error_code& ec) { return Error(ec.message(), ec.value()); }

// Expects a mode already known to be no link, directory or regular file.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

Result<std::vector<PackageEntry>> collect_package_directory(const fs::path& dir) {
  std::error_code ec;
  // This test follows links, so `dir` itself may be one; entries below it may not. A failed lookup
  // gives the same message.
  if (!fs::is_directory(dir, ec)) return Error(dir.string() + " is not a directory");

  std::vector<PackageEntry> entries;
  // Directories still to list, each with its relative prefix.
  std::vector<std::pair<fs::path, std::string>> pending = {{dir, ""}};
  while (!pending.empty()) {
    auto [current, prefix] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) return system_error(ec).context("reading " + current.string());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& full = it->path();
      const std::string name = full.filename().native();
      if (!platform::is_valid_utf8(name)) return Error(full.string() + ": entry paths must be UTF-8");
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;

      struct stat st {};
      // `lstat` describes the entry itself. `stat` would follow a link, and the link test below
      // could never succeed.
      if (::lstat(full.c_str(), &st) != 0) return Error::from_errno(full.string(), errno);
      if (S_ISLNK(st.st_mode))
        return Error(relative + " is a symlink; a package has no field for one, and following it would pack "
                                "content from outside " + dir.string());
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(full, relative);
        continue;
      }
      // A FIFO or device would block or never end; it is refused unopened,
      // like a link.
      if (!S_ISREG(st.st_mode))
        return Error(relative + " is " + special_kind(st.st_mode) +
                     "; a package has no field for one, and following it would pack content from outside " +
                     dir.string());
      if (static_cast<std::uint64_t>(st.st_size) > MAX_ENTRY_BYTES)
        return refusal_error(Refusal{abi::ReasonCode::kPackageTooLarge, "MAX_ENTRY_BYTES", MAX_ENTRY_BYTES,
                                     static_cast<std::uint64_t>(st.st_size), {}})
            .context("reading " + relative);
      // The file may have changed since `lstat`, so the cap and the refusal of links are applied
      // again on reading.
      auto bytes = platform::read_regular_file_capped(full, MAX_ENTRY_BYTES, {.no_follow = true});
      if (!bytes.ok()) return std::move(bytes).error();
      auto path = validate_entry_path(relative);
      if (!path.ok()) return refusal_error(path.error());
      entries.push_back(PackageEntry{std::move(path).value(), std::move(bytes).value()});
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop normally.
    // Without this test a cut-off listing would pass as complete.
    if (ec) return system_error(ec).context("reading " + current.string());
  }
  return entries;
}

}  // namespace vossik::package
