#include "analyses/freshness/index_freshness_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "queries/plugins/path_claim_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/resolution_pending_internal.hpp"
#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/indexer/files/project_walk.hpp"

namespace vossik::daemon {

namespace {

struct Stored {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};

// Threads that list the project ahead of a comparison. On 15 cores 20,000
// files of the mixed corpus take 180 ms on the comparison's own thread, 118
// ms with 4 threads listing, 80 to 95 ms with 6 or 8, and 135 ms with 15
// (their calls into the kernel then wait on one another).
constexpr unsigned kWalkThreads = 6;

void push_lagging(Freshness& f, const std::string& path, const char* change) {
  if (f.lagging_paths->size() >= kMaxLaggingPaths) {
    f.lagging_paths_truncated = true;
    return;
  }
  f.lagging_paths->push_back(LaggingPath{path, change});
}

}  // namespace

Result<Freshness> compare_index_with_disk(indexer::db::Connection& conn, const ProjectPluginState& state,
                                          const FreshnessBudgets& budgets) {
  const auto start = std::chrono::steady_clock::now();
  auto out_of_time = [&] { return std::chrono::steady_clock::now() - start >= budgets.time; };
  Freshness f;
  f.state = "metadata_agrees";
  f.lagging_paths.emplace();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  f.observed_at_ms = wall.count() < 0
                         ? 0
                         : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  f.content = load_content_revision(conn);
  // Of the same snapshot as the comparison; a failed read leaves it out.
  if (auto pending = read_resolution_pending(conn); pending.ok()) f.resolution_pending = std::move(pending).value();

  std::unordered_map<std::string, Stored> stored;
  stored.reserve(static_cast<std::size_t>(budgets.stored_rows) + 1);
  {
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT path, mtime_ns, size FROM files LIMIT ?1"));
    VOSSIK_TRY(st.bind_values(static_cast<std::int64_t>(budgets.stored_rows + 1)));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      VOSSIK_TRY_ASSIGN(std::string path, st.text(0));
      Stored s;
      VOSSIK_TRY_ASSIGN(s.mtime_ns, st.i64(1));
      VOSSIK_TRY_ASSIGN(s.size, st.i64(2));
      stored.insert_or_assign(std::move(path), s);
    }
  }
  // A map cut at the row budget does not say a walked file has no row: such
  // a file is looked up by its path before it may count as added.
  const bool map_cut = stored.size() > budgets.stored_rows;
  if (map_cut) f.incomplete = true;
  auto stored_row = [&](const std::string& rel) -> Result<std::optional<Stored>> {
    if (auto it = stored.find(rel); it != stored.end()) {
      const Stored s = it->second;
      stored.erase(it);
      return std::optional<Stored>(s);
    }
    if (!map_cut) return std::optional<Stored>();
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT mtime_ns, size FROM files WHERE path = ?1"));
    VOSSIK_TRY(st.bind_values(rel));
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Stored>();
    Stored s;
    VOSSIK_TRY_ASSIGN(s.mtime_ns, st.i64(0));
    VOSSIK_TRY_ASSIGN(s.size, st.i64(1));
    return std::optional<Stored>(s);
  };

  const std::filesystem::path root(state.name);
  ProjectPluginState::SlotView slot = state.slot();
  std::uint64_t walked = 0, reads = 0, bytes = 0;
  Status failed;
  auto compare_file = [&](const indexer::files::StatedFile& file) -> bool {
    if (++walked > budgets.walked_files || out_of_time()) {
      f.incomplete = true;
      return false;
    }
    const std::string& rel = file.rel;
    if (rel.empty() || rel.starts_with("../") || rel == ".." || rel.front() == '/') {
      failed = Error("walked path " + (root / rel).string() + " is not under the project root " + root.string());
      return false;
    }
    if (file.stat_errno != 0) {
      f.incomplete = true;
      return true;
    }
    const struct stat& st = file.st;
    auto row = stored_row(rel);
    if (!row.ok()) {
      failed = std::move(row).error();
      return false;
    }
    if (*row) {
      ++f.compared;
      const Stored s = **row;
      const bool before_epoch = st.st_mtim.tv_sec < 0;
      const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (before_epoch || s.size != static_cast<std::int64_t>(st.st_size) || s.mtime_ns != mtime) {
        ++f.changed;
        push_lagging(f, rel, "changed");
      }
      return true;
    }
    // A file the index lacks: counted only when the indexer would take it.
    if (!slot.set) {
      f.incomplete = true;
      return true;
    }
    PathClaim claim = classify_path_claim(root, rel, *slot.set);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (claim.kind == "ineligible" || size > file.file_size_limit) return true;
    if (reads >= budgets.new_file_reads || size > budgets.new_file_bytes - bytes) {
      f.incomplete = true;
      return true;
    }
    auto check = indexer::files::describe_read_failure(root / rel, claim.kind == "text");
    ++reads;
    bytes += size;
    using Kind = indexer::files::ReadCheck::Kind;
    if (check.kind == Kind::Vanished || check.kind == Kind::Unreadable) {
      f.incomplete = true;
    } else if (check.kind == Kind::Readable) {
      ++f.added;
      push_lagging(f, rel, "added");
    }
    return true;
  };
  // The directories are listed and their files stat-ed on a few threads
  // ahead of the comparison, which takes them in the walk's order: on its
  // own thread the walk and its stat calls are 180 ms of the 250 ms budget
  // for 20,000 files of the mixed corpus, which every empty answer after a
  // commit waits for.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kWalkThreads);
  auto walked_end = indexer::files::walk_files_in_order(root, threads, start + budgets.time, compare_file);
  VOSSIK_TRY(failed);
  if (!walked_end.ok() || walked_end->stopped || walked_end->incomplete) f.incomplete = true;

  // Indexed files the walk did not meet: gone, or no longer walked.
  std::string full = root.native();
  if (!full.empty() && full.back() != '/') full.push_back('/');
  const std::size_t root_len = full.size();
  for (const auto& [path, s] : stored) {
    if (out_of_time()) {
      f.incomplete = true;
      break;
    }
    struct stat st {};
    full.resize(root_len);
    full += path;
    if (::stat(full.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        ++f.deleted;
        push_lagging(f, path, "deleted");
      } else {
        f.incomplete = true;
      }
      continue;
    }
    if (!f.incomplete) {
      ++f.changed;
      push_lagging(f, path, "changed");
    }
  }

  if (f.added + f.changed + f.deleted > 0) {
    f.state = "lagging";
  } else if (!f.content || f.incomplete) {
    f.state = "unmeasured";
  }
  return f;
}

}  // namespace vossik::daemon
