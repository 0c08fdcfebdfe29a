/*
 * Passes SQLite's file and VFS calls through to the default VFS, so that a wrapper built on this
 * code replaces just the calls it changes. Registration stores the default VFS in `pAppData`,
 * where the `vfs_` functions find it. Opening places the default VFS's file behind the wrapper's
 * own part and stores its address in `real`, where the `fwd_` functions find it. Registration
 * therefore comes before any open, and both must be given the same `file_bytes`. A wrapper can
 * then ask for the descriptor inside the default VFS's file, which is handed out after several
 * checks.
 */
#include "db/wrapped_vfs_internal.hpp"

#include <cstring>

namespace vossik::indexer::db::detail {

namespace {

// The head of the unix VFS's file, a layout its releases have kept: its
// methods, the VFS that opened it, its lock records and its descriptor.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Each `fwd_` function passes the inner file, not `f`, because the default VFS casts the pointer
// it gets to its own file layout. Closing ends the inner file alone; the memory of both parts
// belongs to SQLite.
int fwd_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int fwd_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real_of(f)->pMethods->xRead(real_of(f), p, n, at); }
int fwd_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, at);
}
int fwd_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int fwd_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int fwd_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int fwd_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int fwd_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int fwd_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int fwd_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int fwd_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int fwd_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int fwd_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, p);
}
int fwd_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void fwd_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int fwd_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }
int fwd_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), at, n, p); }
int fwd_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), at, p); }

// Each `vfs_` function hands the default VFS its own structure as the first argument: ours has
// other contents in `pAppData`, a field the default VFS may read for itself.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync) { return default_of(vfs)->xDelete(default_of(vfs), name, sync); }
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return default_of(vfs)->xAccess(default_of(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return default_of(vfs)->xFullPathname(default_of(vfs), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return default_of(vfs)->xDlOpen(default_of(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) { default_of(vfs)->xDlError(default_of(vfs), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return default_of(vfs)->xDlSym(default_of(vfs), lib, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* lib) { default_of(vfs)->xDlClose(default_of(vfs), lib); }
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) { return default_of(vfs)->xRandomness(default_of(vfs), n, out); }
int vfs_sleep(sqlite3_vfs* vfs, int us) { return default_of(vfs)->xSleep(default_of(vfs), us); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return default_of(vfs)->xCurrentTime(default_of(vfs), out); }
int vfs_last_error(sqlite3_vfs* vfs, int n, char* out) { return default_of(vfs)->xGetLastError(default_of(vfs), n, out); }
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return default_of(vfs)->xCurrentTimeInt64(default_of(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return default_of(vfs)->xSetSystemCall(default_of(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return default_of(vfs)->xGetSystemCall(default_of(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return default_of(vfs)->xNextSystemCall(default_of(vfs), name);
}

}  // namespace

// The entries are positional, led by the interface version, and must keep the order of
// `sqlite3_io_methods`. Some neighbours share a signature, such as lock and unlock, so swapping
// them would still compile. The table is returned by value, so a wrapper edits its own copy.
sqlite3_io_methods forwarding_methods() {
  return {
      3,           fwd_close,      fwd_read,        fwd_write,          fwd_truncate,
      fwd_sync,    fwd_file_size,  fwd_lock,        fwd_unlock,         fwd_check_reserved,
      fwd_file_control,            fwd_sector_size, fwd_device_characteristics,
      fwd_shm_map, fwd_shm_lock,   fwd_shm_barrier, fwd_shm_unmap,      fwd_fetch,
      fwd_unfetch,
  };
}

int open_wrapped(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, std::size_t file_bytes,
                 const sqlite3_io_methods* methods, int flags, int* out_flags) {
  auto* file = reinterpret_cast<WrappedFile*>(f);
  // `f` must have room for both parts, which the `szOsFile` set at registration provides. With a
  // `file_bytes` of 16, the default VFS's file starts at byte 16 of the same allocation, so
  // `file_bytes` must also keep that file aligned.
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + file_bytes);
  const int rc = default_of(vfs)->xOpen(default_of(vfs), name, file->real, flags, out_flags);
  // The default VFS's file is closed by the caller only through ours.
  file->base.pMethods = rc == SQLITE_OK || file->real->pMethods != nullptr ? methods : nullptr;
  return rc;
}

const char* register_wrapping_vfs(sqlite3_vfs& vfs, const char* name, std::size_t file_bytes,
                                  int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // The calls forwarded need the default VFS's third version.
  if (base == nullptr || base->iVersion < 3) return nullptr;
  // SQLite keeps the pointers to `vfs` and `name` rather than copies, so both must stay alive and
  // in place for as long as the VFS is registered.
  vfs = sqlite3_vfs{};
  vfs.iVersion = 3;
  // SQLite allocates this many bytes per open file: with 16 for the wrapper and 120 for the
  // default VFS, it reserves 136. A smaller value would let the default VFS write past the end.
  vfs.szOsFile = static_cast<int>(file_bytes) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = name;
  vfs.pAppData = base;
  vfs.xOpen = open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  vfs.xSetSystemCall = vfs_set_system_call;
  vfs.xGetSystemCall = vfs_get_system_call;
  vfs.xNextSystemCall = vfs_next_system_call;
  // The zero keeps the default VFS as the default, so connections that do not ask for `name` are
  // unaffected and a later `sqlite3_vfs_find(nullptr)` does not return this wrapper because of
  // this call.
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? name : nullptr;
}

std::optional<int> sqlite_descriptor(const char* path, sqlite3_file* real, sqlite3_vfs* base, struct stat& out) {
  // Nothing is read through the assumed layout until the name and the size have been checked. The
  // comparison covers four characters, so variants such as "unix-excl" pass as well.
  if (base->zName == nullptr || std::strncmp(base->zName, "unix", 4) != 0) return std::nullopt;
  if (base->szOsFile < static_cast<int>(sizeof(UnixFileHead))) return std::nullopt;
  const auto* head = reinterpret_cast<const UnixFileHead*>(real);
  // The stored VFS pointer serves as a check on the layout: if it is not `base`, the bytes read as
  // a descriptor cannot be relied on.
  if (head->vfs != base || head->fd < 0) return std::nullopt;
  struct stat now {};
  // Comparing device and inode catches a path that was renamed over or recreated after the open,
  // where the descriptor still names the old file. `stat` opens no descriptor, so the process's
  // locks stay. `out` may already be filled when the result is none, so use it only with a
  // descriptor.
  if (::fstat(head->fd, &out) != 0 || !S_ISREG(out.st_mode) || ::stat(path, &now) != 0 || !same_file(out, now))
    return std::nullopt;
  // The descriptor still belongs to SQLite: the caller must not close it, and it is good only
  // while `real` is open.
  return head->fd;
}

}  // namespace vossik::indexer::db::detail
