// The distinct symbol names of one index state, kept in memory for the two
// scans a symbol search that finds nothing makes: the similar names it
// suggests and the name-token tier's candidates. Scanning every symbol name
// with LIKE costs 0.3 s per call on the 35,000-file corpus (362,000 names),
// which an agent polling for a name a save has not yet brought pays each
// time; the kept list answers in a few milliseconds. It is read whole behind
// the calls once (about 0.3 s), then carried over by the calls themselves to
// each state whose symbols changed from the files written since (15-20 ms at
// p50 with saves every 200 ms; a resolve pass changes no symbol, so the list
// is kept for the state it commits). A call that finds a whole read under
// way asks the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

struct NameList {
  SnapshotKey key;
  // Every name, in SQLite's BINARY order, one after another; `folded` the
  // same bytes with ASCII upper case made lower (as LIKE folds, and only
  // ASCII); `ends[i]` where name i ends; `chars[i]` its length as SQLite's
  // length() counts it.
  std::string bytes;
  std::string folded;
  std::vector<std::uint32_t> ends;
  std::vector<std::uint32_t> chars;
  // What the list of a later state is carried over from. Each name has an
  // id that stays while the name does (`id_at` by place; `place_of_id`,
  // UINT32_MAX for a name gone); each file its indexing time (the writer
  // gives a file written again a new row, new symbols and a new indexing
  // time; the row may take the old id) and its symbols' name ids, one per
  // symbol, shared with the lists carried from this one; `uses` counts the
  // symbols holding each id.
  struct FileNames {
    std::int64_t indexed_at = 0;
    std::shared_ptr<const std::vector<std::uint32_t>> names;
  };
  std::unordered_map<std::int64_t, FileNames> files;
  std::vector<std::uint32_t> id_at;
  std::vector<std::uint32_t> place_of_id;
  std::vector<std::uint32_t> uses;
};

// What `query_similar_symbol_names` answers, from the list.
std::vector<std::string> similar_names_in(const NameList& list, const std::string& query, std::uint64_t n);
// The names holding every word (as `LIKE '%word%'` does), in the list's order.
std::vector<std::string> names_holding_words(const NameList& list, const std::vector<std::string>& words);
// Whether the list answers `query` exactly as the statement would: LIKE reads
// a text up to its first NUL, and matches UTF-8 character by character.
bool list_answers(const std::string& query);

class KeptNames {
 public:
  // The list kept for `key` (read at its state or at one with the same
  // symbols), or none.
  std::shared_ptr<const NameList> of(const SnapshotKey& key) const;
  // Whether the list kept is of another state than `key` (or none is kept).
  bool stale(const SnapshotKey& key) const;
  // Reads the list of the connection's snapshot (in one read transaction):
  // carried over from the list kept when few files changed since, else read
  // whole; keeps nothing for a scoped generation view, whose calls ask the
  // index.
  Status read(indexer::db::Connection& conn, const std::atomic<bool>& stop);
  // The list of the connection's snapshot when it can be carried over from
  // the one kept (and is then kept), else none: what a call may do itself.
  Result<std::shared_ptr<const NameList>> carry(indexer::db::Connection& conn);

 private:
  // Carrying over and reading are done one at a time.
  std::mutex work_mu_;
  std::optional<SnapshotKey> refused_;  // a state the list could not be carried to (under work_mu_)
  std::atomic<bool> reading_whole_{false};
  mutable std::mutex mu_;
  std::shared_ptr<const NameList> list_;
};

}  // namespace vossik::daemon
