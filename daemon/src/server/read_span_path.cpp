/*
 * Sorts a requested path into three outcomes: its canonical form under the project root, missing,
 * or refused with a message. Root and candidate both go through `realpath` before they are
 * compared, so symbolic links and `..` are resolved on both sides. A root that cannot be resolved
 * is a refusal, even if the candidate is missing too.
 */
#include "server/read_span_path_internal.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vossik/platform/env.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

struct Canonical {
  fs::path path;
  int err = 0;
};

Canonical canonicalize(const fs::path& path) {
  // With a null buffer `realpath` allocates the result by malloc, hence `free` as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {{}, errno};
  return {fs::path(resolved.get()), 0};
}

}  // namespace

std::string path_display_string(const fs::path& path) { return platform::lossy_utf8(path.native()); }

SpanPath resolve_span_path(const fs::path& project_root, const std::string& abs_path) {
  fs::path given(abs_path);
  fs::path candidate = given.is_absolute() ? given : project_root / given;
  Canonical root = canonicalize(project_root);
  if (root.err != 0) {
    return SpanPathRefused{"project_root canonicalize failed: " + std::string(std::strerror(root.err))};
  }
  Canonical canonical = canonicalize(candidate);
  // Only ENOENT counts as missing; ENOTDIR (`file.txt/x`) or EACCES is refused below.
  if (canonical.err == ENOENT) return SpanPathMissing{};
  std::string shown = path_display_string(candidate);
  if (canonical.err != 0) {
    return SpanPathRefused{"abs_path canonicalize failed for " + shown + ": " + std::strerror(canonical.err)};
  }
  if (!path_is_under(canonical.path, root.path)) {
    return SpanPathRefused{"abs_path " + shown + " is not under project root"};
  }
  return canonical.path;
}

std::optional<std::chrono::milliseconds> read_span_test_delay() {
  static const std::optional<std::chrono::milliseconds> delay = []() -> std::optional<std::chrono::milliseconds> {
    auto ms = platform::env_u64("VOSSIK_READ_SPAN_TOCTOU_DELAY_MS");
    if (!ms || *ms == 0) return std::nullopt;
    // Far beyond any test's wish; keeps the duration representable.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    // Clamped while still unsigned, so the signed cast cannot turn negative: 2^63 becomes 2^40.
    return std::chrono::milliseconds(static_cast<std::int64_t>(*ms < kCap ? *ms : kCap));
  }();
  return delay;
}

}  // namespace vossik::daemon
