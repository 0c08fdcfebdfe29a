#include "db/shared_map_internal.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/wrapped_vfs_internal.hpp"

namespace vossik::indexer::db::detail {

namespace {

// SQLite's own cap on a connection's map: no limit a connection sets goes
// past it. A connection that asks for the cap asks for all it can have, and
// this map serves it the whole file: past the cap the default VFS copied
// each page into the connection's cache with a read call. On the mixed
// corpus the index is 2.6 GB, and what lies past 2 GiB is what the first
// index writes last, the indexes of the references built after its first
// pass: every reference page and name-fallback read of the 64 clients went
// through those copies.
constexpr sqlite3_int64 kSqliteMapCap = 2147418112;
// The address space reserved for a file's map when the whole file is
// served (pages past the file's end are never handed out), and the cap's
// own size where that much cannot be reserved.
constexpr sqlite3_int64 kWholeFileBytes = sqlite3_int64{1} << 40;

// The map of one file (by device and inode) and the files open on it.
struct Region {
  dev_t dev = 0;
  ino_t ino = 0;
  void* base = nullptr;
  sqlite3_int64 reserved = 0;  // the map's length
  // The file's size as last read: no page past it is handed out, since a
  // page of the map past the end of the file cannot be read.
  std::atomic<sqlite3_int64> size{0};
  std::size_t files = 0;  // under `regions_mu`
};

std::mutex regions_mu;
std::vector<std::unique_ptr<Region>>& regions() {
  static std::vector<std::unique_ptr<Region>> all;
  return all;
}

// A file of this VFS: the default VFS's file after it, and the region its
// pages come from (none for every file but a main database, and for one
// whose map could not be shared: it then maps itself as before).
struct MapFile {
  WrappedFile wrapped;
  Region* region;
  sqlite3_int64 limit;  // the connection's map limit, as the default VFS holds it
};

// The shared region of the file the default VFS opened as `real` at `path`:
// used only when SQLite's descriptor names the file at the path and the file
// did not move since it was opened, else none.
Region* attach(const char* path, sqlite3_file* real, sqlite3_vfs* base) {
  struct stat mine {};
  const std::optional<int> fd = sqlite_descriptor(path, real, base, mine);
  if (!fd) return nullptr;
  int moved = 1;
  if (real->pMethods->xFileControl(real, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) return nullptr;
  std::lock_guard lock(regions_mu);
  for (const auto& r : regions()) {
    if (r->dev == mine.st_dev && r->ino == mine.st_ino) {
      ++r->files;
      return r.get();
    }
  }
  // Only reserved address space past the file's end; the map keeps the
  // file, not the descriptor, so it outlives the connection it came from.
  sqlite3_int64 reserved = kWholeFileBytes;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(reserved), PROT_READ, MAP_SHARED, *fd, 0);
  if (map == MAP_FAILED) {
    reserved = kSqliteMapCap;
    map = ::mmap(nullptr, static_cast<std::size_t>(reserved), PROT_READ, MAP_SHARED, *fd, 0);
  }
  if (map == MAP_FAILED) return nullptr;
  auto region = std::make_unique<Region>();
  region->dev = mine.st_dev;
  region->ino = mine.st_ino;
  region->base = map;
  region->reserved = reserved;
  region->size.store(mine.st_size);
  region->files = 1;
  regions().push_back(std::move(region));
  return regions().back().get();
}

void detach(Region* region) {
  std::lock_guard lock(regions_mu);
  if (--region->files > 0) return;
  ::munmap(region->base, static_cast<std::size_t>(region->reserved));
  std::erase_if(regions(), [&](const auto& r) { return r.get() == region; });
}

// --- the file's methods: the default VFS's but for the map ----------------

int map_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<MapFile*>(f);
  if (file->region) detach(file->region);
  file->region = nullptr;
  return real_of(f)->pMethods->xClose(real_of(f));
}
int map_file_control(sqlite3_file* f, int op, void* arg) {
  auto* file = reinterpret_cast<MapFile*>(f);
  const int rc = real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
  // The limit is the default VFS's after the change (it caps and keeps
  // it); a negative one only asks for it.
  if (op == SQLITE_FCNTL_MMAP_SIZE && file->region) {
    sqlite3_int64 now = -1;
    if (real_of(f)->pMethods->xFileControl(real_of(f), SQLITE_FCNTL_MMAP_SIZE, &now) == SQLITE_OK) file->limit = now;
  }
  return rc;
}
// The file's size now, kept as its region's; none when it cannot be read.
std::optional<sqlite3_int64> read_size(MapFile& file) {
  sqlite3_int64 size = 0;
  if (file.wrapped.real->pMethods->xFileSize(file.wrapped.real, &size) != SQLITE_OK) return std::nullopt;
  file.region->size.store(size, std::memory_order_relaxed);
  return size;
}

// A page of the shared map when it lies within the limit and the file;
// else none, and the pager reads the page itself.
int map_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  auto* file = reinterpret_cast<MapFile*>(f);
  if (!file->region) return real_of(f)->pMethods->xFetch(real_of(f), at, n, p);
  *p = nullptr;
  const sqlite3_int64 end = at + n;
  // Below the cap a limit lies within the map, whatever its length.
  const sqlite3_int64 limit = file->limit >= kSqliteMapCap ? file->region->reserved : file->limit;
  if (at < 0 || end > limit) return SQLITE_OK;
  if (end > file->region->size.load(std::memory_order_relaxed)) {
    // The file grew since its size was read (a checkpoint writes into it).
    const std::optional<sqlite3_int64> size = read_size(*file);
    if (!size || end > *size) return SQLITE_OK;
  }
  *p = static_cast<char*>(file->region->base) + at;
  return SQLITE_OK;
}

// Giving a page back costs nothing. With no page, the pager asks for the
// map to follow a changed file: its size is read again.
int map_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  auto* file = reinterpret_cast<MapFile*>(f);
  if (!file->region) return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
  if (p == nullptr) (void)read_size(*file);
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = [] {
  sqlite3_io_methods methods = forwarding_methods();
  methods.xClose = map_close;
  methods.xFileControl = map_file_control;
  methods.xFetch = map_fetch;
  methods.xUnfetch = map_unfetch;
  return methods;
}();

// --- the VFS: the default one with this open --------------------------------

int map_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<MapFile*>(f);
  file->region = nullptr;
  file->limit = 0;
  const int rc = open_wrapped(vfs, name, f, sizeof(MapFile), &kMethods, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && file->wrapped.real->pMethods->iVersion >= 3)
    file->region = attach(name, file->wrapped.real, default_of(vfs));
  return SQLITE_OK;
}

}  // namespace

const char* shared_map_vfs() {
  static sqlite3_vfs vfs{};
  static const char* const name = register_wrapping_vfs(vfs, "vossik-shared-map", sizeof(MapFile), map_open);
  return name;
}

}  // namespace vossik::indexer::db::detail
