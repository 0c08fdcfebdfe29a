/*
 * Makes the stored path of a file, converts its time to Unix nanoseconds and reads it within the
 * size limit. Paths are first cut by relative_below, then checked piece by piece. Both time
 * converters use the same "unavailable" value and warning, and both clamp at the top of the 64-bit
 * range.
 */
#include "files/paths_internal.hpp"

#include <cerrno>

#include "files/fs_util_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vossik_indexer::index";
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t unavailable() {
  VOSSIK_WARN(kTarget, "mtime unavailable, file will always be reparsed");
  return kMtimeUnavailable;
}
}  // namespace

std::optional<std::string> relative_index_path(const fs::path& path, const fs::path& root) {
  auto rel = relative_below(path, root);
  if (!rel) return std::nullopt;
  if (rel->empty()) {
    // The root itself: its own name.
    fs::path name;
    // Keeps the last component that is a real name: "/home/proj/." gives "proj", while "/" gives
    // none.
    for (const auto& c : path)
      if (!c.empty() && c != "." && c != "/") name = c;
    if (name.empty() || name == ".." || !platform::is_valid_utf8(name.native()))
      return std::nullopt;
    return name.native();
  }
  std::string_view rest = *rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    // A ".." step could leave the root: such a path is not ours to store.
    if (comp == "..") return std::nullopt;
    if (!platform::is_valid_utf8(comp)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

std::int64_t file_time_to_unix_ns(std::uint32_t low, std::uint32_t high) {
  const auto t = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  if (t < kUnixEpochFileTime) return unavailable();
  const std::int64_t d = t - kUnixEpochFileTime;
  const std::int64_t secs = d / kTicksPerSecond;
  // What is left after whole seconds is in 100 ns ticks: 10000001 ticks after the epoch give 1
  // second and 100 ns, so 1000000100.
  const std::int64_t rem_ns = (d % kTicksPerSecond) * 100;
  if (secs > (std::numeric_limits<std::int64_t>::max() - rem_ns) / kNsPerSecond)
    return std::numeric_limits<std::int64_t>::max();
  return secs * kNsPerSecond + rem_ns;
}

std::int64_t timespec_to_unix_ns(const struct timespec& ts) {
  if (ts.tv_sec < 0) return unavailable();
  const std::int64_t secs = ts.tv_sec;
  const std::int64_t ns = ts.tv_nsec;
  // The limit is divided rather than the seconds multiplied, because a signed overflow would be
  // undefined behaviour.
  if (secs > (std::numeric_limits<std::int64_t>::max() - ns) / kNsPerSecond)
    return std::numeric_limits<std::int64_t>::max();
  return secs * kNsPerSecond + ns;
}

Result<std::optional<std::string>> read_file_capped(const fs::path& path) {
  return read_file_capped(path, effective_file_size_limit());
}

Result<std::optional<std::string>> read_file_capped(const fs::path& path, std::uint64_t limit) {
  // The extra byte lets the caller tell a file at the limit from one beyond it. At the largest
  // limit the sum would wrap to 0 and nothing would be read, so the limit is used unchanged.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto r = read_regular_prefix(path, cap);
  if (!r.ok()) {
    int e = r.error().sys_errno();
    // A missing file is a success holding none, distinct from an empty file, which holds an empty
    // string. Other errors are returned with their errno.
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>();
    return std::move(r).error();
  }
  return std::optional<std::string>(std::move(r).value());
}

std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = text.find('/');
    out.push_back(text.substr(0, slash));
    // The piece is stored before this test, so the text after the last slash is included and the
    // result has at least one piece. The pieces point into the caller's text, which must outlive
    // them.
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace vossik::indexer::files
