#include "queries/text/span_internal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

bool path_is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator leaves an empty last component in the root.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::optional<std::string>> read_span_text(const std::string& path, const fs::path& canonical_root,
                                                  std::uint32_t start_line, std::uint32_t end_line,
                                                  std::uint32_t context_lines) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::from_errno(path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  if (!canonical_root.empty()) {
    char real[PATH_MAX + 1];
    std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    ssize_t n = ::readlink(link.c_str(), real, PATH_MAX);
    const fs::path opened(std::string(real, n < 0 ? 0 : static_cast<std::size_t>(n)));
    if (n < 0 || !path_is_under(opened, canonical_root)) {
      return Error("abs_path " + platform::lossy_utf8(path) + " is not under project root");
    }
    // The project's own state (the index, the daemon's registration with
    // its token, logs) is not its code, however a path reaches it.
    if (path_is_under(opened, canonical_root / ".vossik"))
      return Error("abs_path " + platform::lossy_utf8(path) + " is in the project's state directory .vossik/, which is not served");
  }
  const std::uint64_t limit = indexer::files::effective_file_size_limit();
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, st.st_size > 0 ? st.st_size + 1 : 65536)));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
    }
    ssize_t r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(path, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  if (got > limit) {
    return Error("file exceeds " + std::to_string(limit) + "-byte read limit (was indexed but grew or has stale row)");
  }
  std::optional<std::string> text;
  if (platform::is_valid_utf8(bytes)) {
    text = std::move(bytes);
  } else {
    text = indexer::files::decode_utf16_with_bom(bytes);
  }
  if (!text) return std::optional<std::string>();

  std::vector<std::string_view> lines;
  std::string_view all(*text);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    std::string_view line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::uint64_t first = std::max<std::int64_t>(static_cast<std::int64_t>(start_line) - context_lines, 1);
  const std::uint64_t last = std::min<std::uint64_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(end_line) + context_lines, 4294967295ull), lines.size());
  std::string out;
  for (std::uint64_t n = first; n <= last; ++n) {
    if (n > first) out += '\n';
    out.append(lines[n - 1]);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace vossik::daemon
