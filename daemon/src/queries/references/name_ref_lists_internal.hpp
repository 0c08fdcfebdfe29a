// The references of the heaviest names (the language and name pairs with
// the most unresolved references), read once after the daemon's start and
// kept in page order for that snapshot. A symbol of such a name has its
// whole population among them (checked against its resolved count), so its
// first page of references picks its rows out of the kept ones instead of
// reading and sorting its population from the index (113,000 rows take
// 187-386 ms on the 35,000-file corpus).
//
// After a commit the names kept for the state before are checked against
// the new one instead of read again whole: their reference ids, their
// unresolved references and the ids bound to each of their targets come
// from covering index reads, and only the rows those show changed (or that
// lie in a file whose row changed) are read again by id. The names are
// chosen by the first read; a carry-over keeps the names it had.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyses/snapshot/snapshot_memo_internal.hpp"
#include "queries/references/heavy_names_file_internal.hpp"
#include "queries/references/ref_rows_internal.hpp"
#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

class RefList;

// Every file of one snapshot in path order (paths compare bytewise, as the
// page statement's ORDER BY does), each with what its row held: a file
// written again gets a new row (and its references new rows), so a
// reference of a file whose row is the same is the same reference.
struct FileOrder {
  std::unordered_map<std::int64_t, std::uint32_t> place;  // by file id
  std::vector<std::int64_t> id_at;                        // by place
  std::vector<std::string> row_at;                        // by place: path, hash, size, mtime, indexed_at
};

// Every reference of one name in one language, in page order but for the
// resolved ones first: by path, line, column and id.
struct NameRefs {
  enum Kind : std::uint8_t { kOther, kCall, kMethodCall, kBinding, kNoKind };
  static constexpr std::uint32_t kNoQualifier = 0xffffffff;
  struct Ref {
    std::int64_t id = 0;
    std::int64_t target = 0;  // 0: unresolved
    std::uint32_t file = 0;   // the file's place in path order
    std::uint32_t line = 0, col = 0;
    std::uint32_t qualifier = kNoQualifier;  // its place in `qualifiers`
    std::uint16_t kind_text = kNoKindText;   // its place in `kinds`
    std::uint8_t kind = kOther;
    bool test = false;
  };
  static constexpr std::uint16_t kNoKindText = 0xffff;
  std::string name, lang;
  std::vector<Ref> refs;
  // False when only the name's unresolved references but its bindings were
  // read (`read_unresolved_name`): `by_id`, `files` and `resolved` are then
  // empty, and a reference's `file` is its file's place among the files of
  // `refs`.
  bool resolved_kept = true;
  // The places in `refs` by id.
  std::vector<std::uint32_t> by_id;
  std::vector<std::string> qualifiers;
  std::vector<std::string> kinds;
  // The snippets of the rows a page showed, by place in `refs`, for the
  // lists of every symbol of the name (the same rows open the name
  // fallbacks of each).
  struct Snippets {
    std::mutex mu;
    std::unordered_map<std::uint32_t, std::optional<std::string>> at;
  };
  std::shared_ptr<Snippets> snippets = std::make_shared<Snippets>();
  // Every file of the snapshot they were read on.
  std::shared_ptr<const FileOrder> files;
  // The references resolved to each target: their places in `refs`, how
  // many by call kind and test role, and how many the whole index has.
  struct Resolved {
    std::vector<std::uint32_t> at;
    std::uint64_t count[2][2] = {{0, 0}, {0, 0}};  // [a call][a test reference]
    std::uint64_t in_index = 0;
  };
  std::map<std::int64_t, Resolved> resolved;
  // The unresolved references by kind and test role, and those of the plain
  // calls with a qualifier by qualifier (the qualifiers of no unresolved
  // plain call are left out): a symbol's name fallbacks are counted from
  // them without a pass over `refs`.
  std::uint64_t unresolved[kNoKind + 1][2] = {};
  struct QualifiedCalls {
    std::uint32_t qualifier = 0;
    std::uint64_t count[2] = {0, 0};  // by test role
  };
  std::vector<QualifiedCalls> qualified_calls;
};

// The name fallbacks of one symbol among the kept references of its name:
// the unresolved ones its kind filter admits (`ref_kind_filter_for`), shared
// with the list of every symbol of the same name instead of copied into each
// (the heaviest name of four copies of the mixed corpus has 1.22 million,
// which the first page of each of its symbols copied).
struct NameFallbacks {
  std::shared_ptr<const NameRefs> refs;
  bool member = false;
  // For a member, per qualifier: whether a plain call so qualified names its
  // container.
  std::vector<bool> names_container;
  // How many there are, by test role, of every kind and of the calls alone.
  std::uint64_t rows[2] = {0, 0};
  std::uint64_t calls[2] = {0, 0};

  bool admits(const NameRefs::Ref& r) const {
    if (r.target != 0) return false;
    switch (r.kind) {
      case NameRefs::kOther: return true;
      case NameRefs::kCall:
        return !member || (r.qualifier != NameRefs::kNoQualifier && names_container[r.qualifier]);
      case NameRefs::kMethodCall: return member;
      default: return false;
    }
  }
};

// The most resolved references a heavy name's symbol has listed for a page
// before its name is read (sympy's `S` has 302,000 on the mixed corpus);
// the first references of a symbol with more are kept beside the index
// (`HeavyNamesFile::first_references`).
inline constexpr std::size_t kResolvedAhead = 20'000;

class NameRefLists {
 public:
  // The rows kept for every name together, the fewest unresolved references
  // that make a name worth keeping (the statements answer a lighter one
  // within a few milliseconds), and the fewest resolved references of a
  // symbol of one whose first references are kept beside the index.
  explicit NameRefLists(std::size_t max_rows = 4'000'000, std::size_t min_unresolved = 20'000,
                        std::size_t resolved_ahead = kResolvedAhead)
      : max_rows_(max_rows), min_unresolved_(min_unresolved), resolved_ahead_(resolved_ahead) {}

  // Reads the heaviest names of the snapshot `conn` reads, heaviest first,
  // while they fit the row budget, replacing what was kept (nothing when
  // they were read for that state already). Stops early
  // (keeping nothing) once `stop` is set; an index read in generations is
  // not read (its population is scoped per generation). `before_name` runs
  // before each name's rows are read, that name then the one `find` waits
  // for.
  Status read(indexer::db::Connection& conn, const std::atomic<bool>& stop,
              const std::function<void()>& before_name = {});

  // The references of `name` in `lang` kept for the snapshot of `key` (its
  // argument aside), or none. While the reader is reading that very name
  // for that snapshot, waits for it (at most `wait`); a name that comes
  // after another is not waited for, so that a call never waits behind
  // another name's read (the heaviest name of four copies of the mixed
  // corpus takes 2 s).
  std::shared_ptr<const NameRefs> find(const SnapshotKey& key, const std::string& name, const std::string& lang,
                                       std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // Marks the state of `key` as read next (a reader is started for it):
  // until it is, a call for the first of the names kept now waits for it in
  // `find` (a moment only until the reader has its connection).
  // `forget_expected` undoes it (no reader could start).
  void expect(const SnapshotKey& key);
  void forget_expected();
  std::size_t kept_names() const;
  // Keeps the names read in a file beside the index (`heavy_names_path`),
  // and reads those kept for the state a first read finds instead of
  // weighing every name again (their name-fallback groups kept for the
  // counts at once, before the names are read).
  void keep_across_restarts() { across_restarts_ = true; }
  // Whether names were read for another snapshot than that of `key` (none
  // read yet is not stale).
  bool stale(const SnapshotKey& key) const;
  // The name fallbacks outside a type (`count_fallbacks_outside_type`) of
  // `name` in `lang` as the file beside the index at `db` holds them for the
  // state of `key` and these limits, or none (not kept across restarts, no
  // such file or name, or one for another state).
  std::optional<std::uint64_t> kept_fallbacks(const std::string& db, const SnapshotKey& key, const std::string& name,
                                              const std::string& lang) const;
  // The first references of symbol `id` the same file holds for the state of
  // `key` and these limits, or none.
  std::optional<FirstReferences> kept_first(const std::string& db, const SnapshotKey& key, std::int64_t id) const;
  // The symbols whose first references that file holds for the state of
  // `key`, in its order.
  std::vector<std::int64_t> kept_first_symbols(const std::string& db, const SnapshotKey& key) const;

 private:
  const std::size_t max_rows_;
  const std::size_t min_unresolved_;
  const std::size_t resolved_ahead_;
  std::atomic<bool> across_restarts_{false};
  using Name = std::pair<std::string, std::string>;  // (name, language)
  // Keeps `lists` (heaviest first in `order`) for the state of `key`.
  void publish(const SnapshotKey& key, const std::optional<SnapshotTicket>& ticket,
               std::map<Name, std::shared_ptr<const NameRefs>> lists, std::vector<Name> order);
  // Writes the names kept for `key` (`lists`, heaviest first in `order`)
  // with their name-fallback groups (`groups`; a name left out has none) and
  // the first references of their heaviest symbols (listed from `lists` on
  // `conn`, which reads that state) to the file beside the index at `db`.
  void keep_in_file(indexer::db::Connection& conn, const std::string& db, const SnapshotKey& key,
                    const std::vector<Name>& order, const std::map<Name, std::shared_ptr<const NameRefs>>& lists,
                    const NameFallbackGroups& groups) const;

  mutable std::mutex mu_;
  std::optional<SnapshotKey> snapshot_;
  std::optional<SnapshotTicket> ticket_;  // the one the names' groups were kept for
  std::map<Name, std::shared_ptr<const NameRefs>> lists_;
  std::vector<Name> order_;  // the kept names, heaviest first
  // The state being read and the names still to come for it (those kept
  // for the state before), which a call for one of them waits for.
  std::optional<SnapshotKey> reading_;
  bool started_ = false;  // the reader has its connection (not only `expect`ed)
  std::set<std::pair<std::string, std::string>> pending_;
  // The same names in the order the reader reads them: the first of them
  // still pending is the one it reads now (or next, between two).
  std::vector<Name> upcoming_;
  // The name of `upcoming_` the reader reads now: the only one a call waits
  // for.
  std::optional<Name> awaited() const;
  mutable std::condition_variable read_cv_;
  // With `file_mu_` held: the file beside the index for `key`'s state, read
  // once per state; none for a scoped snapshot, with nothing kept across
  // restarts, or when the file has nothing for that state.
  const HeavyNamesFile* kept_file(const std::string& db, const SnapshotKey& key) const;
  // The file last read by `kept_file`, for the state it was read for
  // (none when it had nothing for that state).
  mutable std::mutex file_mu_;
  mutable std::optional<ContentRevision> file_state_;
  mutable std::optional<HeavyNamesFile> file_;
};

// How many unresolved references of `name` in `lang` are name fallbacks of a
// symbol outside a type (the kinds its filter admits, `ref_kind_filter_for`),
// off the partial index of unresolved references.
Result<std::uint64_t> count_fallbacks_outside_type(indexer::db::Connection& conn, const std::string& name,
                                                   const std::string& lang);

// `keep_heaviest_names` (vossik/daemon/heavy_names.hpp) under the limits
// of a `NameRefLists(max_rows, min_unresolved, resolved_ahead)`.
Status keep_heaviest_names(indexer::db::Connection& conn, std::size_t max_rows, std::size_t min_unresolved,
                           std::size_t resolved_ahead = kResolvedAhead);

// The unresolved references of `name` in `lang` on the snapshot `conn`
// reads but its bindings, which no symbol's list holds, in page order (a
// `NameRefs` without `resolved_kept`), for the lists of every symbol of that
// name: none when they are more than `max_rows`, or when one cannot be kept
// or read (the caller then lists the population from the index).
std::shared_ptr<const NameRefs> read_unresolved_name(indexer::db::Connection& conn, const std::string& name,
                                                     const std::string& lang, std::size_t max_rows);

// The name fallbacks of a symbol of the name of `refs` (its container's kind
// and name given when it has one) among them, as `ref_kind_filter_for` words
// the kind filter, counted from the name's tallies: a qualifier is tested
// once.
std::shared_ptr<const NameFallbacks> name_fallbacks(std::shared_ptr<const NameRefs> refs,
                                                    const std::optional<std::string>& parent_kind,
                                                    const std::optional<std::string>& parent_name);

// The population of symbol `id` (of the name and language of `refs`, its
// container's kind and name given when it has one), listed from the kept
// references of its name (every one of them: none for `refs` without
// `resolved_kept`): its resolved ones (with those resolved to it under
// another name or language, read by the target index) in page order, then
// its name fallbacks, taken from the kept references as they are. The
// extraction `components` are read when none are given. None when reading
// failed: the caller lists it from the index then.
std::shared_ptr<RefList> population_from_name_refs(indexer::db::Connection& conn,
                                                   std::shared_ptr<const NameRefs> refs, std::int64_t id,
                                                   const std::optional<std::string>& parent_kind,
                                                   const std::optional<std::string>& parent_name,
                                                   std::shared_ptr<const ComponentNames> components = nullptr);

}  // namespace vossik::daemon
