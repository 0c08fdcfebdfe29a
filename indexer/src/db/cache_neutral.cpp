#include "db/cache_neutral_internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/wrapped_vfs_internal.hpp"

namespace vossik::indexer::db::detail {

namespace {

// The file is followed in chunks; the pages a chunk lacked when the
// connection first read in it are what it brought in. Those of the chunks
// read least recently leave the cache once more than `kKeptChunks` chunks
// are followed, and all of them when the file is closed: the check walks
// several trees side by side, whose pages a first index wrote interleaved,
// and a page dropped at once was read again from the disk when its
// neighbours were asked (a check of an 11.1 GB index took 68-98 s that way,
// against 22-48 s so). At most 256 MiB of the cache is the check's.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;
constexpr std::size_t kKeptChunks = 256;

// The runs of pages (offset, length) a chunk brought into the cache.
using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct Followed {
  // Most recently read first.
  std::list<std::pair<std::int64_t, Runs>> chunks;
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, Runs>>::iterator> by_chunk;
  std::vector<unsigned char> resident;
};

struct NeutralFile {
  WrappedFile wrapped;
  int fd;              // the default VFS's descriptor of a main database file, else -1
  Followed* followed;  // with `fd`
};

NeutralFile& file_of(sqlite3_file* f) { return *reinterpret_cast<NeutralFile*>(f); }

const long kSystemPage = ::sysconf(_SC_PAGESIZE);

// The pages of [at, at + length) the page cache lacks, as runs.
bool missing_pages(int fd, std::int64_t at, std::int64_t length, std::vector<unsigned char>& resident, Runs& out) {
  void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, at);
  if (map == MAP_FAILED) return false;
  resident.resize(static_cast<std::size_t>((length + kSystemPage - 1) / kSystemPage));
  const bool ok = ::mincore(map, static_cast<std::size_t>(length), resident.data()) == 0;
  ::munmap(map, static_cast<std::size_t>(length));
  if (!ok) return false;
  for (std::size_t i = 0; i < resident.size();) {
    if (resident[i] & 1) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < resident.size() && !(resident[end] & 1)) ++end;
    out.emplace_back(at + static_cast<std::int64_t>(i) * kSystemPage, static_cast<std::int64_t>(end - i) * kSystemPage);
    i = end;
  }
  return true;
}

// A page another reader brought in among them goes too, and is read again
// when next asked.
void drop(int fd, const Runs& runs) {
  for (const auto& [at, length] : runs) (void)::posix_fadvise(fd, at, length, POSIX_FADV_DONTNEED);
}

// Before a read in `chunk`: the chunk is followed, the pages it lacks asked
// of the disk together.
void follow(NeutralFile& file, std::int64_t chunk) {
  Followed& followed = *file.followed;
  if (auto it = followed.by_chunk.find(chunk); it != followed.by_chunk.end()) {
    followed.chunks.splice(followed.chunks.begin(), followed.chunks, it->second);
    return;
  }
  Runs runs;
  if (!missing_pages(file.fd, chunk * kChunkBytes, kChunkBytes, followed.resident, runs)) return;
  for (const auto& [from, length] : runs) (void)::posix_fadvise(file.fd, from, length, POSIX_FADV_WILLNEED);
  followed.chunks.emplace_front(chunk, std::move(runs));
  followed.by_chunk[chunk] = followed.chunks.begin();
  if (followed.chunks.size() > kKeptChunks) {
    drop(file.fd, followed.chunks.back().second);
    followed.by_chunk.erase(followed.chunks.back().first);
    followed.chunks.pop_back();
  }
}

int neutral_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  NeutralFile& file = file_of(f);
  if (file.followed != nullptr && n > 0 && at >= 0)
    for (std::int64_t chunk = at / kChunkBytes; chunk <= (at + n - 1) / kChunkBytes; ++chunk) follow(file, chunk);
  return real_of(f)->pMethods->xRead(real_of(f), p, n, at);
}

int neutral_close(sqlite3_file* f) {
  NeutralFile& file = file_of(f);
  if (file.followed != nullptr) {
    for (const auto& chunk : file.followed->chunks) drop(file.fd, chunk.second);
    // SQLite may keep the descriptor for a later open of the same file.
    (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_NORMAL);
    delete file.followed;
    file.followed = nullptr;
  }
  return real_of(f)->pMethods->xClose(real_of(f));
}

const sqlite3_io_methods kMethods = [] {
  sqlite3_io_methods methods = forwarding_methods();
  methods.xClose = neutral_close;
  methods.xRead = neutral_read;
  return methods;
}();

int neutral_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  NeutralFile& file = file_of(f);
  file.fd = -1;
  file.followed = nullptr;
  const int rc = open_wrapped(vfs, name, f, sizeof(NeutralFile), &kMethods, flags, out_flags);
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr || kSystemPage <= 0 ||
      kChunkBytes % kSystemPage != 0)
    return rc;
  struct stat st {};
  const std::optional<int> fd = sqlite_descriptor(name, file.wrapped.real, default_of(vfs), st);
  // Without read-ahead the kernel reads what is asked and no more: no page
  // comes in that this file does not follow.
  if (!fd || ::posix_fadvise(*fd, 0, 0, POSIX_FADV_RANDOM) != 0) return rc;
  file.fd = *fd;
  file.followed = new Followed();
  return rc;
}

}  // namespace

const char* cache_neutral_vfs() {
  static sqlite3_vfs vfs{};
  static const char* const name = register_wrapping_vfs(vfs, "vossik-cache-neutral", sizeof(NeutralFile), neutral_open);
  return name;
}

}  // namespace vossik::indexer::db::detail
