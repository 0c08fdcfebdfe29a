// The answers read once after the daemon's start: the first
// `project_overview` of a large index read the whole census and the index
// health itself (4.1 s on the 35,000-file corpus, 14 s on four copies of
// it), and the first reference page of a heavy name its whole population;
// read behind the start, the call finds them kept for the snapshot.
#include <chrono>
#include <filesystem>
#include <thread>

#include "queries/backend/local_index_internal.hpp"
#include "queries/pool/call_scope_internal.hpp"
#include "queries/references/references_internal.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon::local_index";

std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// VOSSIK_HEAVY_NAMES_GATE: a file the heaviest names' reader waits for
// before it reads a name's rows, which lets a test ask pages while the
// read-ahead is on its first name.
void wait_for_names_gate(const std::atomic<bool>& stop) {
  auto gate = platform::env_text("VOSSIK_HEAVY_NAMES_GATE");
  if (!gate || gate->empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(*gate, ec)) return;
  VOSSIK_INFO(kTarget, "the heaviest names' reader waits for its gate");
  while (!stop.load() && !std::filesystem::exists(*gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Reads the heaviest names' references on a connection of `pool`, logging
// `done` or `failed`; first the first pages kept beside the index. Those are
// what a client asks first: read here, the first such page asked once the
// integrity check passed finds what they share already read (the file
// beside the index, the component names) and their pages cached. On four
// copies of the mixed corpus, the index in the page cache, the first page of
// sympy's `S` took 4 ms in the daemon that way against 8-15 ms without.
void read_heavy_names(ReadPool& pool, RefListCache& cache, const std::atomic<bool>& stop,
                      const CallContext& context, const char* done, const char* failed) {
  const auto t0 = std::chrono::steady_clock::now();
  auto lease = pool.checkout();
  if (!lease.ok()) return;
  const std::size_t pages = read_first_pages_ahead(lease->connection(), cache, stop);
  VOSSIK_INFO(kTarget, "the first reference pages kept beside the index read ahead",
              log::field("pages", static_cast<std::uint64_t>(pages)), log::field("elapsed_ms", ms_since(t0)));
  NameRefLists& names = cache.names();
  if (Status read = names.read(lease->connection(), stop, [&] { wait_for_names_gate(stop); }); !read.ok()) {
    VOSSIK_WARN(kTarget, failed, log::field("error", read.error()));
    return;
  }
  VOSSIK_INFO(kTarget, done, log::field("names", static_cast<std::uint64_t>(names.kept_names())),
              log::field("elapsed_ms", ms_since(t0)), log::field("stopped", context.expired()));
}

}  // namespace

bool LocalIndex::read_behind(BehindReader& reader, const char* name, void (LocalIndex::*read)()) {
  if (reader.running) {
    // The running reader reads once more when it is done.
    reader.again = true;
    return true;
  }
  // A finished reader is only returning.
  if (reader.thread.joinable()) (void)reader.thread.join();
  auto spawned = platform::Thread::spawn(name, [this, &reader, read] {
    for (;;) {
      (this->*read)();
      std::lock_guard again(start_mu_);
      if (!reader.again || start_stop_.load()) {
        reader.running = false;
        return;
      }
      reader.again = false;
    }
  });
  if (!spawned.ok()) return false;
  reader.running = true;
  reader.thread = std::move(spawned).value();
  return true;
}

void LocalIndex::read_start_answers() {
  std::lock_guard lock(start_mu_);
  // Without the thread each call reads its own answer.
  if (!start_stop_.load() && !read_behind(start_reader_, "vossik-overview", &LocalIndex::read_start_answers_now))
    VOSSIK_WARN(kTarget, "could not start reading the overview ahead");
}

void LocalIndex::read_start_answers_now() {
  // A call of its own, so that each read sees one snapshot as a call's
  // would; stopped when the index closes.
  CallContext context(start_stop_);
  CallScope scope(context);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t ms[4] = {0, 0, 0, 0};
  // A call waits only for an answer being read: one still to come it reads
  // itself (the reader then finds it kept).
  const auto read = [&](StartAnswer which, int slot, auto&& body) {
    {
      std::lock_guard lock(start_mu_);
      start_pending_ |= which;
    }
    const auto t = std::chrono::steady_clock::now();
    if (!start_stop_.load()) (void)body();
    ms[slot] = ms_since(t);
    start_answer_read(which);
  };
  // The heaviest names' references beside them on a thread of their own
  // when the pool has a connection to spare for them besides the two long
  // reads and a call: after them, a reference page of a heavy name asked
  // 4.5 s after the start read its population itself (465 ms for sympy's
  // `S` on the 35,000-file corpus).
  bool names_beside = false;
  if (pool_->size() >= 4) {
    std::lock_guard lock(start_mu_);
    names_beside = !start_stop_.load() && read_behind(names_reader_, "vossik-names", &LocalIndex::read_names_now);
  }
  // The short ones first, then the two long reads side by side, each on a
  // connection of its own (1.6 and 1.7 s on the 35,000-file corpus).
  read(kStartTop, 2, [&] { return read_top_referenced(kOverviewTopSymbols); });
  read(kStartEntries, 3, [&] { return read_entry_points(); });
  auto beside = platform::Thread::spawn("vossik-overview", [&] {
    CallContext health_context(start_stop_);
    CallScope health_scope(health_context);
    read(kStartHealth, 1, [&] { return read_index_health(kOverviewHealthAsked); });
  });
  read(kStartStats, 0, [&] { return read_stats(); });
  if (beside.ok()) {
    (void)beside.value().join();
  } else {
    read(kStartHealth, 1, [&] { return read_index_health(kOverviewHealthAsked); });
  }
  VOSSIK_INFO(kTarget, "overview read ahead", log::field("stats_ms", ms[0]), log::field("index_health_ms", ms[1]),
              log::field("top_referenced_ms", ms[2]), log::field("entry_points_ms", ms[3]),
              log::field("elapsed_ms", ms_since(t0)), log::field("stopped", context.expired()));
  // Else the references of the heaviest names now; a call for one of them
  // meanwhile reads its population itself, as it would without them.
  if (start_stop_.load() || names_beside) return;
  read_heavy_names(*pool_, *ref_lists_, start_stop_, context, "heaviest names' references read ahead",
                   "the heaviest names' references could not be read ahead");
}

void LocalIndex::start_answer_read(unsigned which) {
  std::lock_guard lock(start_mu_);
  start_pending_ &= ~which;
  start_read_.notify_all();
}

void LocalIndex::wait_for_start_answer(StartAnswer which) {
  std::unique_lock lock(start_mu_);
  const auto read = [&] { return (start_pending_ & which) == 0; };
  if (read()) return;
  const CallContext* call = current_call();
  if (call && call->deadline()) {
    // Past its deadline the call reads for itself (and is stopped as usual).
    (void)start_read_.wait_until(lock, *call->deadline(), read);
  } else {
    start_read_.wait(lock, read);
  }
}

void LocalIndex::read_names_behind(indexer::db::Connection& conn) {
  const std::optional<SnapshotKey> key = snapshot_key(conn, 0);
  if (!key || !ref_lists_->names().stale(*key)) return;
  std::lock_guard lock(start_mu_);
  // Without the thread the pages are read from the index meanwhile.
  if (start_stop_.load()) return;
  NameRefLists& names = ref_lists_->names();
  names.expect(*key);
  if (!read_behind(names_reader_, "vossik-names", &LocalIndex::read_names_now)) names.forget_expected();
}

void LocalIndex::read_health_behind() {
  // While the index is still being reconciled every commit would have it
  // read again for nobody; the read after the reconcile covers that.
  if (serving_ && serving_->arm_state().state != ArmState::Armed) return;
  std::lock_guard lock(start_mu_);
  if (start_stop_.load()) return;
  // Marked before the thread runs, so the overview's call for it waits
  // instead of reading beside it.
  start_pending_ |= kStartHealth;
  if (!read_behind(health_reader_, "vossik-health", &LocalIndex::read_health_now)) start_pending_ &= ~kStartHealth;
}

void LocalIndex::read_health_now() {
  CallContext context(start_stop_);
  CallScope scope(context);
  {
    std::lock_guard lock(start_mu_);
    start_pending_ |= kStartHealth;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!start_stop_.load()) (void)read_index_health(kOverviewHealthAsked);
  start_answer_read(kStartHealth);
  VOSSIK_DEBUG(kTarget, "the overview's index health read behind its census", log::field("elapsed_ms", ms_since(t0)),
               log::field("stopped", context.expired()));
}

void LocalIndex::read_names_now() {
  CallContext context(start_stop_);
  CallScope scope(context);
  read_heavy_names(*pool_, *ref_lists_, start_stop_, context,
                   "heaviest names' references read behind the calls",
                   "the heaviest names' references could not be read behind the calls");
}

}  // namespace vossik::daemon
