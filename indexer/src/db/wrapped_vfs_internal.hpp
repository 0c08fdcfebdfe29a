// What the VFSs of this folder share: each is SQLite's default VFS with a
// few of its file's methods changed, every other call forwarded to it.
//
// No descriptor of an index file is opened or closed beside SQLite's own:
// closing any one drops every POSIX lock the process holds on the file
// (SQLite's of every connection), and another process's SQLite, seeing none,
// then takes itself for the last user and deletes the write-ahead log and its
// shared memory under the live connections. A wrapping VFS that needs the
// file's descriptor uses the default VFS's (`sqlite_descriptor`).
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>

namespace vossik::indexer::db::detail {

// The head of a wrapping VFS's file: the default VFS's file lies right
// after the wrapper's own, and `real` points at it.
struct WrappedFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WrappedFile*>(f)->real; }
inline sqlite3_vfs* default_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The file methods (third version) that forward every call to the default
// VFS's file; a wrapper replaces those it changes.
sqlite3_io_methods forwarding_methods();

// Opens `name` with the default VFS into the file after `f` (`file_bytes`
// into it, the wrapper's own part) and gives `f` the wrapper's `methods`;
// a failed open leaves them only when the default VFS's file needs closing.
int open_wrapped(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, std::size_t file_bytes,
                 const sqlite3_io_methods* methods, int flags, int* out_flags);

// Registers `vfs` as `name`: the default VFS's calls but `open`, for files
// of `file_bytes` before the default VFS's own. The name, or null when the
// default VFS lacks its third version or the registration fails.
const char* register_wrapping_vfs(sqlite3_vfs& vfs, const char* name, std::size_t file_bytes,
                                  int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*));

// The descriptor the default VFS `base` holds for `real`, which it opened at
// `path`, with the file's status in `out`: none unless `base` is the unix
// one and the descriptor names the file at `path`.
std::optional<int> sqlite_descriptor(const char* path, sqlite3_file* real, sqlite3_vfs* base, struct stat& out);

}  // namespace vossik::indexer::db::detail
