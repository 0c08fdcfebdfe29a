// The heaviest names of an index (the language and name pairs with the most
// references), kept in a small file beside it for the daemon's first start.
// Without it a daemon started on an index it has not read before weighs
// every unresolved reference first (1.3-1.5 s on the 35,000-file corpus),
// and a page of a heavy name asked meanwhile lists its whole population
// itself; with the names kept by the run that wrote the index, it reads
// them at once, as after a restart on the state it kept them for.
// The file says which names to read, how many name fallbacks each has
// (which a page of one of them counts before the name is read) and how its
// unresolved references group for a symbol row's name-fallback counts (which
// a row of one of them would count off the index: 300-500 ms for C# `Assert`
// on four copies of the mixed corpus), only for the state it was written for.
#pragma once

#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// Weighs the heaviest names of the state `conn` reads, under the daemon's
// limits, and keeps them beside the index; a file already kept for that
// state is left as it is (a run that committed nothing weighs nothing).
// Nothing is kept for an index read in generations or while its secondary
// indexes are deferred.
Status keep_heaviest_names(indexer::db::Connection& conn);

}  // namespace vossik::daemon
