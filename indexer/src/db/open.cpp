#include "vossik/indexer/db/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "db/deferred_indexes_internal.hpp"
#include "db/migrations_internal.hpp"
#include "db/path_links_internal.hpp"
#include "vossik/indexer/files/git_layout.hpp"
#include "vossik/platform/beneath.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/stage_clock.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_indexer::db";
constexpr std::string_view kExcludeEntry = "/.vossik/";
constexpr std::string_view kExcludeBlock =
    "# added by vossik: the on-disk index lives here and must not be\n"
    "# stashed or committed (git stash -u on a locked db half-fails)\n"
    "/.vossik/\n";
// An exclude file is a short list; anything larger is not one we rewrite.
constexpr std::uint64_t kExcludeReadCap = 16u << 20;

// The last component, ignoring trailing separators ("a/.vossik/" -> ".vossik").
std::string last_component(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool has_entry(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line == kExcludeEntry) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The exclude file as text; nothing when it cannot be read as text.
vossik::Result<std::string> read_text(const fs::path& file) {
  vossik::platform::ReadOptions options;
  options.no_follow = true;
  VOSSIK_TRY_ASSIGN(std::string text, vossik::platform::read_regular_file_capped(file, kExcludeReadCap, options));
  if (!vossik::platform::is_valid_utf8(text)) return vossik::Error("not UTF-8 text", EILSEQ);
  return text;
}

std::string quote_for_shell(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

// A cold index run that died left its secondary indexes dropped: they are
// created again before anything else reads or writes. A busy database means
// a live writer holds the lock (a live cold run restores them itself); the
// answers stay correct meanwhile, only slower.
IndexStatus restore_indexes_of_cold_run(Connection& conn) {
  IndexResult<std::size_t> restored = restore_deferred_indexes(conn);
  if (restored.ok()) {
    if (*restored > 0)
      VOSSIK_INFO(kTarget, "created the indexes an interrupted first index left out",
                  log::field("indexes", *restored));
    return {};
  }
  if (!restored.error().is_busy()) return std::move(restored).error();
  VOSSIK_WARN(kTarget, "indexes left out by a first index are not restored: another writer holds the index",
              log::field("error", restored.error()));
  return {};
}

// Some lock waits SQLite does not hand to the busy handler: while another
// opener of a fresh file switches it to write-ahead logging, reading the
// schema can fail at once. Those are retried for about as long as the busy
// timeout would have waited.
template <class F>
IndexStatus retry_while_busy(F&& attempt) {
  constexpr int kTries = 250;
  for (int i = 1;; ++i) {
    IndexStatus st = attempt();
    if (st.ok() || !st.error().is_busy() || i == kTries) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void ensure_index_dir(const fs::path& dir) {
  if (last_component(dir) != ".vossik") return;
  (void)create_index_dir(dir);
}

void add_git_exclude(const fs::path& index_dir) {
  fs::path dir = index_dir;
  while (dir.native().size() > 1 && dir.native().back() == '/') dir = fs::path(dir.native().substr(0, dir.native().size() - 1));
  if (dir == dir.root_path()) return;
  fs::path root = dir.parent_path();
  if (root.empty()) root = ".";
  const files::GitLayoutFound found = files::git_layout_of(root);
  if (const auto* refused = std::get_if<files::GitLayoutRefused>(&found)) {
    VOSSIK_WARN(kTarget, "the index directory is not added to git's exclude file",
                log::field("reason", files::git_layout_refusal_text(*refused)));
    return;
  }
  const auto* layout = std::get_if<files::GitLayout>(&found);
  // git reads info/exclude from the common directory only, also in a linked
  // worktree; one that is no repository is not ours to write in.
  if (layout == nullptr || !layout->common_is_repository) return;
  const vossik::platform::PathBeneath exclude_file{layout->common_dir, "info/exclude"};
  const fs::path exclude = exclude_file.full();

  vossik::Result<std::string> first = read_text(exclude);
  if (first.ok() && has_entry(*first)) return;

  if (!vossik::platform::open_dir_beneath(exclude_file.parent(), 0777).ok()) return;

  std::string text;
  vossik::Result<std::string> second = read_text(exclude);
  if (second.ok()) {
    text = std::move(second).value();
  } else if (second.error().sys_errno() != ENOENT) {
    // An exclude file we cannot read as text is left as it is, not replaced.
    VOSSIK_DEBUG(kTarget,
                 "could not add the index directory to .git/info/exclude; `git stash -u` in this repo may "
                 "half-fail on the locked database",
                 log::field("path", exclude), log::field("error", second.error()));
    return;
  }
  if (has_entry(text)) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kExcludeBlock;

  vossik::platform::AtomicWriteOptions options;
  struct stat st {};
  options.mode = (::lstat(exclude.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777) : 0644;
  if (vossik::Status written = vossik::platform::write_file_atomic(exclude_file, text, options); !written.ok()) {
    VOSSIK_DEBUG(kTarget,
                 "could not add the index directory to .git/info/exclude; `git stash -u` in this repo may "
                 "half-fail on the locked database",
                 log::field("path", exclude), log::field("error", written.error()));
  }
}

vossik::Status set_owner_only_acl(const fs::path& path) { return vossik::platform::restrict_to_owner(path); }

void restrict_index_permissions(const fs::path& db_path) {
  const std::string base = db_path.native();
  for (const std::string& file : {base, base + "-wal", base + "-shm"}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;  // as a rule: the file does not exist
    if (vossik::Status st2 = set_owner_only_acl(file); !st2.ok()) {
      VOSSIK_WARN(kTarget, "could not restrict index permissions; other local users may be able to read it",
                  log::field("path", file), log::field("error", st2.error()));
    }
  }
}

std::uint64_t temp_memory_mib() {
  const auto text = vossik::platform::env_text("VOSSIK_TEMP_MEMORY_MB");
  if (!text) return kDefaultTempMemoryMib;
  const auto mib = vossik::platform::parse_u64_strict(*text);
  // A page cache of more than 2^31 - 1 KiB cannot be asked for.
  if (!mib || *mib == 0 || *mib > (std::uint64_t{1} << 21)) return kDefaultTempMemoryMib;
  return *mib;
}

IndexStatus apply_connection_pragmas(Connection& conn) {
  {
    VOSSIK_TRY(retry_while_busy([&] { return conn.execute_batch("SELECT 1 FROM sqlite_master LIMIT 1"); }));
    // Only a file with no page yet takes a page size; an index keeps the one
    // it was made with. Asked like the pragmas around it: another opener may
    // be creating the same file.
    VOSSIK_TRY(retry_while_busy([&]() -> IndexStatus {
      VOSSIK_TRY_ASSIGN(const std::int64_t pages, conn.query_int64("PRAGMA page_count"));
      if (pages != 0) return {};
      return conn.execute_batch("PRAGMA page_size=" + std::to_string(kIndexPageSize));
    }));
    std::string mode;
    VOSSIK_TRY(retry_while_busy([&]() -> IndexStatus {
      VOSSIK_TRY_ASSIGN(Statement st, conn.prepare("PRAGMA journal_mode=WAL"));
      VOSSIK_TRY_ASSIGN(bool row, st.step());
      mode = row ? st.column_text(0) : std::string();
      return {};
    }));
    if (mode != "wal") {
      // Without the write-ahead log readers block the writer.
      VOSSIK_WARN(kTarget, "the index database did not switch to write-ahead logging",
                  log::field("journal_mode", mode), log::field("path", conn.main_filename()));
    }
  }
  static const char* const kPragmas[] = {
      "PRAGMA synchronous=NORMAL", "PRAGMA temp_store=FILE",  "PRAGMA mmap_size=268435456",
      "PRAGMA cache_size=-65536",  "PRAGMA foreign_keys=ON",  "PRAGMA busy_timeout=5000",
  };
  for (const char* pragma : kPragmas) VOSSIK_TRY(retry_while_busy([&] { return conn.execute_batch(pragma); }));
  const std::string temp_cache = "PRAGMA temp.cache_size=-" + std::to_string(temp_memory_mib() * 1024);
  VOSSIK_TRY(retry_while_busy([&] { return conn.execute_batch(temp_cache); }));
  // A SQLite built with SECURE_DELETE (Debian's) zeroes every page a DROP or
  // DELETE frees, and the temporary file then writes them all: the resolver's
  // scratch tables, dropped at the end of each pass, take 10.9 s of a full
  // pass on the mixed corpus that way. Those pages belong to a file deleted on close;
  // the index file keeps the setting the library was built with.
  VOSSIK_TRY(retry_while_busy([&] { return conn.execute_batch("PRAGMA temp.secure_delete=OFF"); }));
  conn.set_statement_cache_capacity(INDEX_STATEMENT_CACHE);
  return {};
}

IndexStatus check_index_integrity(Connection& conn) {
  VOSSIK_TRY_ASSIGN(Statement st, conn.prepare("PRAGMA quick_check"));
  std::size_t rows = 0;
  std::vector<std::string> problems;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    ++rows;
    std::string text = st.column_text(0);
    if (text != "ok") problems.push_back(std::move(text));
  }
  if (rows == 0) return IndexError::integrity("integrity_check returned no rows");
  std::string joined;
  for (const std::string& p : problems) {
    if (!not_lock_message(p)) continue;
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  if (!joined.empty()) return IndexError::integrity(joined);
  return {};
}

namespace {

// The database files this process has checked: the check reads the whole
// file (15.8 s on a 10 GB index, 30 to 46 s out of the page cache), and a
// daemon opens its index twice as it starts (its own open, then the watcher's
// writer). A file is known by its device, inode and birth time: a file
// created since, even one given a freed inode again, is checked. Without a
// birth time (a file system that keeps none) every open checks.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t born_s = 0;
  std::uint32_t born_ns = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::mutex checked_mu;
std::set<FileIdentity> checked_files;

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_BTIME) == 0 || (st.stx_mask & STATX_INO) == 0) return std::nullopt;
  return FileIdentity{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino, st.stx_btime.tv_sec,
                      st.stx_btime.tv_nsec};
}

}  // namespace

IndexStatus check_index_integrity_once(Connection& conn, const fs::path& db_path) {
  const auto identity = file_identity(db_path);
  if (identity) {
    std::lock_guard lock(checked_mu);
    if (checked_files.contains(*identity)) return {};
  }
  VOSSIK_TRY(check_index_integrity(conn));
  if (identity) {
    std::lock_guard lock(checked_mu);
    checked_files.insert(*identity);
  }
  return {};
}

IndexResult<Connection> open_index_db_for_check(const fs::path& db_path) {
  VOSSIK_TRY_ASSIGN(Connection conn, Connection::open(db_path, OpenMode::ReadOnlyWholeFile));
  VOSSIK_TRY(conn.execute_batch("PRAGMA mmap_size=0; PRAGMA cache_size=-65536"));
  return conn;
}

std::string rebuild_hint_error(const Connection& conn) {
  std::string p = conn.main_filename();
  if (p.empty() || p == ":memory:") {
    return "the index is a cache and can always be rebuilt from the working tree — to recover, stop the daemon "
           "and delete the project's `.vossik/index.db` (plus its `-wal`/`-shm` sidecars); the next tool call "
           "re-indexes from scratch";
  }
  // Quoted for a POSIX shell, so the command stays one command for any path.
  const std::string q = quote_for_shell(p);
  return "the index is a cache and can always be rebuilt from the working tree — to recover, stop the daemon (or "
         "your editor/MCP client) and delete it: rm -f '" +
         q + "' '" + q + "-wal' '" + q + "-shm'; the next tool call re-indexes from scratch";
}

namespace {

// A missing index file is made owner-only under a name of its own and moved
// into place, so the descriptor closed here is never one of a file a
// connection of this process may hold locks on (closing any descriptor of a
// file drops them all). An existing file is opened as it is; a file system
// that cannot move without replacing leaves the file to SQLite, and the
// permissions are restricted right after the open.
void create_private_index_file(const fs::path& db_path) {
  const vossik::platform::PathBeneath at = whole_path(db_path);
  auto dir = vossik::platform::open_dir_beneath(at.parent());
  if (!dir.ok()) return;  // the open below names the failure
  const std::string name = at.name();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  const std::string made = name + ".new-" + std::to_string(::getpid());
  const int fd = ::openat(dir->get(), made.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  (void)::renameat2(dir->get(), made.c_str(), dir->get(), name.c_str(), RENAME_NOREPLACE);
  (void)::unlinkat(dir->get(), made.c_str(), 0);
}

IndexResult<Connection> open_and_migrate(const fs::path& db_path, const MigrationProgressFn& progress) {
  fs::path dir = db_path.parent_path();
  if (!dir.empty()) {
    ensure_index_dir(dir);
    if (vossik::Status made = create_index_dir(dir); !made.ok()) {
      return IndexError::io(made.error());
    }
    if (last_component(dir) == ".vossik") add_git_exclude(dir);
  }
  const std::string& native = db_path.native();
  if (!vossik::platform::is_valid_utf8(native) || native.find('\0') != std::string::npos) {
    // Connection::open refuses it with the exact text.
    return Connection::open(db_path, OpenMode::ReadWriteCreate).error();
  }
  // SQLite refuses a linked sidecar only when it first reads, and then as
  // "unable to open database file"; say which file it is. (A linked database
  // file is named by Connection::open.)
  for (const std::string& file : {native + "-wal", native + "-shm"}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return symlink_open_error(file);
    }
  }
  // Owner-only from the first byte; SQLite gives the sidecars the file's mode.
  create_private_index_file(db_path);
  VOSSIK_TRY_ASSIGN(Connection conn, Connection::open(db_path, OpenMode::ReadWriteCreate));
  restrict_index_permissions(db_path);
  VOSSIK_TRY(apply_connection_pragmas(conn));
  restrict_index_permissions(db_path);
  VOSSIK_TRY(run_migrations(conn, progress));
  VOSSIK_TRY(restore_indexes_of_cold_run(conn));
  return conn;
}

}  // namespace

IndexResult<Connection> open_index_db(const fs::path& db_path, const MigrationProgressFn& progress) {
  VOSSIK_TRY_ASSIGN(Connection conn, open_and_migrate(db_path, progress));
  vossik::platform::stage_clock::mark(vossik::platform::stage_clock::Stage::IntegrityBegin);
  VOSSIK_TRY(check_index_integrity_once(conn, db_path));
  vossik::platform::stage_clock::mark(vossik::platform::stage_clock::Stage::IntegrityEnd);
  return conn;
}

IndexResult<Connection> open_index_db_check_deferred(const fs::path& db_path, const MigrationProgressFn& progress) {
  return open_and_migrate(db_path, progress);
}

IndexResult<Connection> open_index_db_read_only(const fs::path& db_path) {
  return Connection::open(db_path, OpenMode::ReadOnly);
}

}  // namespace vossik::indexer::db
