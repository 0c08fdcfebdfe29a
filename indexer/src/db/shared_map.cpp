#include "db/shared_map_internal.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  sqlite3_file base;
  sqlite3_file* real;
  Region* region;
  sqlite3_int64 limit;  // the connection's map limit, as the default VFS holds it
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<MapFile*>(f)->real; }
sqlite3_vfs* default_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The head of the unix VFS's file, a layout its releases have kept: its
// methods, the VFS that opened it, its lock records and its descriptor.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// The descriptor the default VFS holds for `real`, which it opened from
// `base`: the map is made from SQLite's own descriptor, never from one of
// ours. Opening the file a second time and closing that descriptor would
// drop every POSIX lock this process holds on the file (SQLite's of every
// connection), and another process's SQLite, seeing none, then takes itself
// for the last user and deletes the write-ahead log and its shared memory
// under the live connections. None unless the default VFS is the unix one
// and the descriptor names the file at `path`.
std::optional<int> sqlite_descriptor(const char* path, sqlite3_file* real, sqlite3_vfs* base, struct stat& out) {
  if (base->zName == nullptr || std::strncmp(base->zName, "unix", 4) != 0) return std::nullopt;
  if (base->szOsFile < static_cast<int>(sizeof(UnixFileHead))) return std::nullopt;
  const auto* head = reinterpret_cast<const UnixFileHead*>(real);
  if (head->vfs != base || head->fd < 0) return std::nullopt;
  struct stat now {};
  if (::fstat(head->fd, &out) != 0 || !S_ISREG(out.st_mode) || ::stat(path, &now) != 0 || !same_file(out, now))
    return std::nullopt;
  return head->fd;
}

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
  return file->real->pMethods->xClose(file->real);
}
int map_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real_of(f)->pMethods->xRead(real_of(f), p, n, at); }
int map_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, at);
}
int map_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int map_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int map_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int map_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int map_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int map_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int map_file_control(sqlite3_file* f, int op, void* arg) {
  auto* file = reinterpret_cast<MapFile*>(f);
  const int rc = file->real->pMethods->xFileControl(file->real, op, arg);
  // The limit is the default VFS's after the change (it caps and keeps
  // it); a negative one only asks for it.
  if (op == SQLITE_FCNTL_MMAP_SIZE && file->region) {
    sqlite3_int64 now = -1;
    if (file->real->pMethods->xFileControl(file->real, SQLITE_FCNTL_MMAP_SIZE, &now) == SQLITE_OK) file->limit = now;
  }
  return rc;
}
int map_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int map_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int map_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, p);
}
int map_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void map_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int map_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }

// The file's size now, kept as its region's; none when it cannot be read.
std::optional<sqlite3_int64> read_size(MapFile& file) {
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK) return std::nullopt;
  file.region->size.store(size, std::memory_order_relaxed);
  return size;
}

// A page of the shared map when it lies within the limit and the file;
// else none, and the pager reads the page itself.
int map_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  auto* file = reinterpret_cast<MapFile*>(f);
  if (!file->region) return file->real->pMethods->xFetch(file->real, at, n, p);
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
  if (!file->region) return file->real->pMethods->xUnfetch(file->real, at, p);
  if (p == nullptr) (void)read_size(*file);
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,          map_close,      map_read,        map_write,          map_truncate,
    map_sync,   map_file_size,  map_lock,        map_unlock,         map_check_reserved,
    map_file_control,           map_sector_size, map_device_characteristics,
    map_shm_map, map_shm_lock,  map_shm_barrier, map_shm_unmap,      map_fetch,
    map_unfetch,
};

// --- the VFS: the default one with this open --------------------------------

int map_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<MapFile*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->region = nullptr;
  file->limit = 0;
  const int rc = default_of(vfs)->xOpen(default_of(vfs), name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The default VFS's file is closed by the caller only through ours.
    file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }
  file->base.pMethods = &kMethods;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && file->real->pMethods->iVersion >= 3)
    file->region = attach(name, file->real, default_of(vfs));
  return SQLITE_OK;
}
int map_delete(sqlite3_vfs* vfs, const char* name, int sync) { return default_of(vfs)->xDelete(default_of(vfs), name, sync); }
int map_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return default_of(vfs)->xAccess(default_of(vfs), name, flags, out);
}
int map_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return default_of(vfs)->xFullPathname(default_of(vfs), name, n, out);
}
void* map_dl_open(sqlite3_vfs* vfs, const char* name) { return default_of(vfs)->xDlOpen(default_of(vfs), name); }
void map_dl_error(sqlite3_vfs* vfs, int n, char* out) { default_of(vfs)->xDlError(default_of(vfs), n, out); }
void (*map_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return default_of(vfs)->xDlSym(default_of(vfs), lib, symbol);
}
void map_dl_close(sqlite3_vfs* vfs, void* lib) { default_of(vfs)->xDlClose(default_of(vfs), lib); }
int map_randomness(sqlite3_vfs* vfs, int n, char* out) { return default_of(vfs)->xRandomness(default_of(vfs), n, out); }
int map_sleep(sqlite3_vfs* vfs, int us) { return default_of(vfs)->xSleep(default_of(vfs), us); }
int map_current_time(sqlite3_vfs* vfs, double* out) { return default_of(vfs)->xCurrentTime(default_of(vfs), out); }
int map_last_error(sqlite3_vfs* vfs, int n, char* out) { return default_of(vfs)->xGetLastError(default_of(vfs), n, out); }
int map_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return default_of(vfs)->xCurrentTimeInt64(default_of(vfs), out);
}
int map_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return default_of(vfs)->xSetSystemCall(default_of(vfs), name, call);
}
sqlite3_syscall_ptr map_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return default_of(vfs)->xGetSystemCall(default_of(vfs), name);
}
const char* map_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return default_of(vfs)->xNextSystemCall(default_of(vfs), name);
}

constexpr const char* kName = "vossik-shared-map";

const char* register_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // The calls forwarded need the default VFS's third version.
  if (base == nullptr || base->iVersion < 3) return nullptr;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(sizeof(MapFile)) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = base;
  vfs.xOpen = map_open;
  vfs.xDelete = map_delete;
  vfs.xAccess = map_access;
  vfs.xFullPathname = map_full_pathname;
  vfs.xDlOpen = map_dl_open;
  vfs.xDlError = map_dl_error;
  vfs.xDlSym = map_dl_sym;
  vfs.xDlClose = map_dl_close;
  vfs.xRandomness = map_randomness;
  vfs.xSleep = map_sleep;
  vfs.xCurrentTime = map_current_time;
  vfs.xGetLastError = map_last_error;
  vfs.xCurrentTimeInt64 = map_current_time_int64;
  vfs.xSetSystemCall = map_set_system_call;
  vfs.xGetSystemCall = map_get_system_call;
  vfs.xNextSystemCall = map_next_system_call;
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kName : nullptr;
}

}  // namespace

const char* shared_map_vfs() {
  static const char* const name = register_vfs();
  return name;
}

}  // namespace vossik::indexer::db::detail
