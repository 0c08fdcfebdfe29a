#include "rules/beneath_root_internal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::rules {

namespace fs = std::filesystem;

namespace {

// Rule files are small; anything near this is not one.
constexpr std::uint64_t kReadCap = 16u * 1024 * 1024;

bool is_strictly_beneath(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

Error outside_refusal(const fs::path& root, std::string_view relative) {
  return Error("refusing to write " + (root / relative).string() + ": it leads outside the project");
}

Error system_error(int err, std::string context) { return Error(std::strerror(err), err).context(std::move(context)); }

}  // namespace

Result<fs::path> resolve_beneath(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(root / relative, ec);
  if (ec) return Error(ec.message(), ec.value()).context("resolving " + (root / relative).string());
  if (!is_strictly_beneath(resolved, root)) return outside_refusal(root, relative);
  return resolved;
}

Result<std::optional<std::string>> read_text_if_present(const fs::path& resolved) {
  Result<std::string> bytes = platform::read_regular_file_capped(resolved, kReadCap);
  if (!bytes.ok()) {
    if (bytes.error().sys_errno() == ENOENT) return std::optional<std::string>{};
    return Error(bytes.error().root_cause(), bytes.error().sys_errno());
  }
  if (!platform::is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8", EILSEQ);
  return std::optional<std::string>{std::move(bytes).value()};
}

Status write_beneath(const fs::path& root, std::string_view relative, std::string_view text,
                     std::string_view write_context) {
  // Create the parent's missing directories one at a time, each beneath the
  // root: an existing link is followed only when it stays inside.
  fs::path parent_relative = fs::path(relative).parent_path();
  fs::path built;
  for (const fs::path& part : parent_relative) {
    built /= part;
    VOSSIK_TRY_ASSIGN(fs::path dir, resolve_beneath(root, built.string()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR, "creating directory " + dir.string());
      continue;
    }
    if (errno != ENOENT) return system_error(errno, "creating directory " + dir.string());
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return system_error(errno, "creating directory " + dir.string());
  }

  VOSSIK_TRY_ASSIGN(fs::path target, resolve_beneath(root, relative));
  const std::string shown = (root / relative).string();
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return system_error(EISDIR, std::string(write_context) + " " + shown);
    options.mode = st.st_mode & 07777;
  }
  Status written = platform::write_file_atomic(target, text, options);
  if (!written.ok())
    return Error(written.error().root_cause(), written.error().sys_errno())
        .context(std::string(write_context) + " " + shown);
  return ok_status();
}

}  // namespace vossik::cli::rules
