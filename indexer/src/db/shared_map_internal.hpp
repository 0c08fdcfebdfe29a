// One map of an index file for every read connection of a process.
//
// SQLite maps the database file once per connection: a daemon's twelve read
// connections would each take their own page faults for the same pages and
// each count the pages it touched as its own resident memory (11 GB of file
// pages after 12,800 lookups on a 2.6 GB index). The VFS named here is SQLite's default
// one but for the main database file's pages: those come from one shared
// read-only map of the file per process, within the same limit
// (`PRAGMA mmap_size`, where SQLite's own cap of 2 GiB stands for the whole
// file) and the same file size checks; everything else (the reads past the
// map, the write-ahead log, its shared memory and the locks) is the default
// VFS's own. The map is made from the default VFS's own descriptor of the
// file and outlives it; no descriptor of the file is opened or closed here,
// since closing any one drops every POSIX lock the process holds on it.
#pragma once

namespace vossik::indexer::db::detail {

// The name to open a read-only connection with, registered on first use;
// null when it could not be (the connection then opens with the default
// VFS).
const char* shared_map_vfs();

}  // namespace vossik::indexer::db::detail
