// The VFS of a connection that reads the whole index once (the integrity
// check): its reads leave in the page cache the pages that were there before
// and, once it closes, no other.
//
// The check reads every page of the file (10 GB and more for four copies of
// the mixed corpus), and with the default VFS every page it read stayed
// cached, pushing out what the daemon serving meanwhile had there: its code,
// the pages of the heaviest names' references and the file of those names.
// The first reference page of the heaviest name after the check then waited
// on the disk for them. Through this VFS the kernel's read-ahead is off for
// the main database file's descriptor, and the file is followed in chunks:
// before the first read in a chunk the pages of it the cache lacks are
// looked up and asked of the disk together, and they leave the cache again
// once the chunk is no longer among those read most recently. The reads
// themselves, and every other call, are the default VFS's.
#pragma once

namespace vossik::indexer::db::detail {

// The name to open a read-only connection with, registered on first use;
// null when it could not be (the connection then opens with the default
// VFS).
const char* cache_neutral_vfs();

}  // namespace vossik::indexer::db::detail
