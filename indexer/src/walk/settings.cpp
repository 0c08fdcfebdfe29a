/*
 * Keeps one process-wide file size limit and logs the ignore settings of a walk. The limit is
 * fixed once, by whichever comes first: a setter call that carries a value, or the first read,
 * which fixes the built-in default. Configuration must therefore be applied before the limit is
 * read, or it has no effect beyond a warning.
 */
#include "vossik/indexer/files/settings.hpp"

#include <atomic>

#include "walk/walk_rules_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::files {

namespace {
constexpr std::string_view kTarget = "vossik_indexer::config";
constexpr std::uint64_t kMiB = 1048576;

// 0 = not fixed yet. The first setter or reader fixes it with one CAS, so the
// race between a setter and the first reader has exactly one winner.
std::atomic<std::uint64_t> g_limit{0};

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::debug_quote(items[i]);
  }
  out += "]";
  return out;
}
}  // namespace

std::uint64_t effective_file_size_limit() {
  std::uint64_t v = g_limit.load(std::memory_order_acquire);
  if (v != 0) return v;
  std::uint64_t expected = 0;
  if (g_limit.compare_exchange_strong(expected, DEFAULT_FILE_SIZE_LIMIT_BYTES,
                                      std::memory_order_acq_rel))
    return DEFAULT_FILE_SIZE_LIMIT_BYTES;
  // A failed exchange loads the stored value into `expected`, so the loser of the race returns the
  // winner's limit.
  return expected;
}

void set_effective_file_size_limit(std::optional<std::uint64_t> max_file_size_mb) {
  if (!max_file_size_mb) {
    VOSSIK_DEBUG(kTarget, "max_file_size_mb absent from .vossik.toml; using built-in default",
                 log::field("default_bytes", DEFAULT_FILE_SIZE_LIMIT_BYTES));
    // The limit stays unfixed here, so a later call that carries a value can still set it.
    return;
  }
  const std::uint64_t mb = *max_file_size_mb;
  // The division tests for overflow before multiplying. The quotient is 2^44 - 1, so an `mb` of
  // 2^44, whose product would wrap to 0, becomes the largest 64-bit value instead.
  const std::uint64_t requested =
      mb > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max()
                                                            : mb * kMiB;
  // Both bounds are inclusive. A value outside them gets the default, not the nearest bound.
  const std::uint64_t stored =
      requested >= FILE_SIZE_LIMIT_FLOOR_BYTES && requested <= FILE_SIZE_LIMIT_CEILING_BYTES
          ? requested
          : DEFAULT_FILE_SIZE_LIMIT_BYTES;
  std::uint64_t expected = 0;
  // This also fails when a reader has already fixed the default.
  if (!g_limit.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) {
    VOSSIK_WARN(kTarget,
                "set_effective_file_size_limit called more than once; second call ignored (first call wins)");
    return;
  }
  // Only the call that fixed the limit gets here, so the messages below describe the value in
  // force.
  if (stored != requested) {
    VOSSIK_WARN(kTarget, "max_file_size_mb out of bounds; using built-in default",
                log::field("requested_bytes", requested), log::field("stored_bytes", stored),
                log::field("floor", FILE_SIZE_LIMIT_FLOOR_BYTES),
                log::field("ceiling", FILE_SIZE_LIMIT_CEILING_BYTES));
  } else {
    VOSSIK_INFO(kTarget, "max_file_size_mb applied from .vossik.toml",
                log::field("effective_file_size_bytes", stored));
  }
}

void set_effective_file_size_limit(const config::Config& config) {
  set_effective_file_size_limit(config.index.max_file_size_mb);
}

// Changes no state: the skip names are worked out from the directory contents just for this
// message.
void effective_ignore_set(const std::filesystem::path& root,
                          const std::vector<std::string>& extra_ignores) {
  VOSSIK_INFO(kTarget, "effective walker ignore set",
              log::debug("skip_dirs", list_text(effective_skip_dirs(root))),
              log::debug("extra_ignores", list_text(extra_ignores)));
}

void effective_ignore_set(const std::filesystem::path& root, const config::IndexConfig& index) {
  effective_ignore_set(root, index.extra_ignores);
}

}  // namespace vossik::indexer::files
