/*
 * Compares paths by component and reads regular files up to a byte limit. Both readers share one
 * route: read_regular_prefix checks, opens and loops, and read_regular_nonblocking drops its error
 * for callers that only need to know whether bytes came back.
 */
#include "files/fs_util_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {

// The root directory "/" stays a component, so an absolute path never matches a relative root.
// "/a/./b/" gives "/", "a", "b".
std::vector<std::string> plain_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

Error type_error(const fs::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return Error(path.native() + " is a directory, not a regular file", EISDIR);
  return Error(path.native() + " is not a regular file", EINVAL);
}

}  // namespace

std::optional<std::string> relative_below(const fs::path& path, const fs::path& root) {
  auto pc = plain_components(path);
  auto rc = plain_components(root);
  if (rc.size() > pc.size()) return std::nullopt;
  // Whole components are compared, so "/r/src2" is not below "/r/src", though its text starts the
  // same.
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (pc[i] != rc[i]) return std::nullopt;
  std::string out;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += pc[i];
  }
  return out;
}

Result<std::string> read_regular_prefix(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno("opening " + path.native(), errno);
  if (!S_ISREG(st.st_mode)) return type_error(path, st.st_mode);
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return Error::from_errno("opening " + path.native(), errno);
  platform::UniqueFd fd(raw);
  // The path may name something else since the stat above; this check judges the file that was
  // really opened.
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno("reading " + path.native(), errno);
  if (!S_ISREG(st.st_mode)) return type_error(path, st.st_mode);
  std::string out;
  // The size only sets the reservation; the loop below decides how much is read, so a file that
  // grew or reports size 0 is still read.
  if (st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buf[65536];
  while (out.size() < max_bytes) {
    // With max_bytes 100000, the first read asks for at most 65536 bytes and, if that is filled,
    // the next for 34464.
    std::uint64_t want = std::min<std::uint64_t>(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd.get(), buf, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("reading " + path.native(), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<ReadBytes> read_regular_nonblocking(const fs::path& path, std::uint64_t max_bytes) {
  auto r = read_regular_prefix(path, max_bytes);
  if (!r.ok()) return std::nullopt;
  return ReadBytes{std::move(r).value()};
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vossik::indexer::files
