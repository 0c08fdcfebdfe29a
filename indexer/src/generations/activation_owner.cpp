// The activation owner's texts.
#include "vossik/indexer/generations/activation_owner.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "vossik/indexer/db/open.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";
// The cost per row behind the predicted switch time: 1,000,000 rows × 9000 ns is 9,000,000,000 ns,
// shown as 9.0 s.
constexpr std::int64_t kPromotionNanosPerRow = 9000;

// Every row a generation switch rewrites, whatever its generation.
std::optional<std::int64_t> promotion_row_count(const fs::path& index) {
  // An index that is missing, cannot be opened or fails the query gives no value instead of 0, so
  // the notice can say that the size is unknown and not that the switch is free.
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return std::nullopt;
  auto conn = db::open_index_db_read_only(index);
  if (!conn.ok()) return std::nullopt;
  auto rows = conn->query_int64(
      "SELECT (SELECT COUNT(*) FROM file_contributions) + (SELECT COUNT(*) FROM symbols) + "
      "(SELECT COUNT(*) FROM refs) + (SELECT COUNT(*) FROM imports)");
  if (!rows.ok()) return std::nullopt;
  return std::max<std::int64_t>(*rows, 0);
}

}  // namespace

// The last return takes `Undetermined` without testing for it. An alternative added to the variant
// needs its own branch above, or `std::get` throws `std::bad_variant_access`.
std::string describe_index_writer(const ActivationOwner& owner) {
  if (std::holds_alternative<NoDaemon>(owner)) return "this command (no daemon is serving this project)";
  if (const auto* d = std::get_if<DaemonOwner>(&owner))
    return fmt::format("the running daemon (pid {}, port {}) {} this command writes the approval record ONLY and "
                       "takes no writer lock on the index",
                       d->pid, d->port, kDash);
  return fmt::format("UNDETERMINED ({}) {} this command writes the approval record ONLY, because a second writer on a "
                     "daemon-owned database is not recoverable",
                     std::get<Undetermined>(owner).message, kDash);
}

// Only a command that runs without a daemon gets an estimate; for the other owners the function
// returns before it touches the index file. The estimate counts the rows of all generations in the
// four tables, not just those of the generation being switched to.
std::string promotion_switch_notice(const fs::path& index, const ActivationOwner& owner) {
  if (!std::holds_alternative<NoDaemon>(owner)) return "not taken by this command (see activation_owner above)";
  const auto rows = promotion_row_count(index);
  if (!rows)
    return fmt::format("IF this command reaches a switch, the promotion transaction takes it for an UNKNOWN duration: "
                       "{} could not be read, so the row count the estimate needs is unavailable (not zero)",
                       index.string());
  const std::int64_t nanos = *rows * kPromotionNanosPerRow;
  return fmt::format("IF this command reaches a switch, the promotion transaction takes it over {} generation row(s) "
                     "{} PREDICTED about {:.1f} s at the measured {} ns/row (`promotion`, `tests/bench_promotion_lock`). "
                     "Every watcher tick, resolve and tool write queues behind it",
                     *rows, kDash, static_cast<double>(nanos) / 1e9, kPromotionNanosPerRow);
}

}  // namespace vossik::indexer::generations
