#include "queries/references/name_fallback_internal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "queries/snapshot/snapshot_watch_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/unresolved_names.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon::local_index";
constexpr std::string_view kCallShape = "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'call')";
constexpr std::string_view kMethodShape = "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'method_call')";
constexpr std::string_view kCallOther = "r.kind = 'method_call'";
constexpr std::string_view kMethodOther = "r.kind = 'call'";

// Runs `run` once per consecutive batch of at most 400 values.
template <class T, class F>
Status in_batches(const std::vector<T>& values, F&& run) {
  for (std::size_t at = 0; at < values.size(); at += NAME_FALLBACK_BATCH) {
    std::size_t end = std::min(values.size(), at + NAME_FALLBACK_BATCH);
    VOSSIK_TRY(run(std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(at),
                                  values.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return {};
}

template <class T>
std::vector<sql::Value> as_values(const std::vector<T>& items) {
  std::vector<sql::Value> out;
  out.reserve(items.size());
  for (const auto& v : items) out.emplace_back(v);
  return out;
}

// The ids as the values of an `IN` list, padded (sql::pad_in_list) up to a
// batch.
std::vector<sql::Value> padded_ids(const std::vector<std::int64_t>& ids) {
  std::vector<sql::Value> out = as_values(ids);
  sql::pad_in_list(out, NAME_FALLBACK_BATCH);
  return out;
}

using NameLang = std::pair<std::string, std::string>;

// One group of a name's references: language, kind, whether unresolved, the
// qualifier of an unresolved plain call, and how many.
struct RefGroup {
  std::string lang, kind;
  bool unresolved = false;
  std::optional<std::string> qualifier;
  std::uint64_t count = 0;
};
// A name's groups in one language, with what every lookup of the name reads
// of them worked out once: the kinds present and the unresolved references
// per kind, and, when a member first asks, the references of the qualified
// calls per segment of their qualifiers. An outline's common names (`get`,
// `name`, `__init__`) have thousands of qualified call groups, which every
// outline walked to sum the kinds and again for each member of a type: 15 %
// of the server's time for 64 clients each asking about a symbol of its own
// on the mixed corpus. Never copied or moved: the views point into `list_`.
class NameGroups {
 public:
  NameGroups() = default;
  explicit NameGroups(std::vector<RefGroup> list) : list_(std::move(list)) {
    for (const RefGroup& g : list_) {
      if (std::find(kinds_.begin(), kinds_.end(), g.kind) == kinds_.end()) kinds_.emplace_back(g.kind);
      if (!g.unresolved) continue;
      auto at = std::find_if(unresolved_.begin(), unresolved_.end(),
                             [&](const auto& entry) { return entry.first == g.kind; });
      if (at == unresolved_.end()) unresolved_.emplace_back(g.kind, g.count);
      else at->second += g.count;
    }
  }
  NameGroups(const NameGroups&) = delete;
  NameGroups& operator=(const NameGroups&) = delete;

  std::size_t size() const { return list_.size(); }
  // Reference kind -> unresolved references, in the order the kinds first come.
  const std::vector<std::pair<std::string_view, std::uint64_t>>& unresolved() const { return unresolved_; }
  // The reference kinds present at all.
  const std::vector<std::string_view>& kinds() const { return kinds_; }
  // The references of the groups whose qualifier names `container`: has a
  // segment equal to it, the qualifier cut at . / : \ , blank { }.
  std::uint64_t naming(std::string_view container) const {
    if (container.empty()) return 0;
    std::call_once(segments_once_, [this] { count_segments(); });
    auto it = by_segment_.find(container);
    return it == by_segment_.end() ? 0 : it->second;
  }

 private:
  // Each group counted once under every distinct segment of its qualifier.
  void count_segments() const {
    std::vector<std::string_view> seen;
    for (const RefGroup& g : list_) {
      if (!g.qualifier) continue;
      const std::string_view q = *g.qualifier;
      seen.clear();
      std::size_t start = 0;
      for (std::size_t i = 0; i <= q.size(); ++i) {
        if (i < q.size() && std::string_view("./:\\, {}").find(q[i]) == std::string_view::npos) continue;
        const std::string_view segment = q.substr(start, i - start);
        start = i + 1;
        if (segment.empty() || std::find(seen.begin(), seen.end(), segment) != seen.end()) continue;
        seen.push_back(segment);
        by_segment_[segment] += g.count;
      }
    }
  }

  std::vector<RefGroup> list_;
  std::vector<std::pair<std::string_view, std::uint64_t>> unresolved_;
  std::vector<std::string_view> kinds_;
  mutable std::once_flag segments_once_;
  mutable std::unordered_map<std::string_view, std::uint64_t> by_segment_;
};
// A name's groups are kept once and shared by every call that reads them:
// a common name has many groups, and each call copied them all.
using SharedGroups = std::shared_ptr<const NameGroups>;
// Groups by "<name>\0<language>".
using GroupsByKey = std::map<std::string, SharedGroups>;

using ChangedKeys = std::shared_ptr<const indexer::db::UnresolvedNameKeys>;

// The names whose unresolved references differ between the state `from`
// and the later state `to` (the writer's links, unresolved_names.hpp): what
// was kept of the others for `from` holds for `to`. None when unknown, and
// for an index read in generations.
std::optional<ChangedKeys> changed_between(const SnapshotTicket& from, const SnapshotTicket& to) {
  if (from.file != to.file || from.scoped || to.scoped || from.active != to.active || from.epoch != to.epoch ||
      from.revision.incarnation != to.revision.incarnation)
    return std::nullopt;
  return indexer::db::unresolved_names_changed_between(to.revision.incarnation, from.revision.commit_nonce,
                                                       to.revision.commit_nonce);
}

// The grouped references of the names asked about, shared by every
// connection that reads the same committed state of an index (one
// `SnapshotWatch` ticket): pages of the same file and the same common names
// are asked for again and again, and a common name has thousands of
// references whose rows must each be read. A name one call is reading is
// waited for by the others instead of being read by each of them at once, as
// the pooled connections of a fresh daemon all did.
class NameGroupCache {
 public:
  // Hands the kept names' groups to `out` and returns the names this call
  // must read itself; `finish` must follow, whether the read succeeded or not.
  // A call claims nothing while it waits, so two calls never wait on each other.
  std::vector<std::string> take(const SnapshotTicket& ticket, const std::vector<std::string>& names,
                                std::map<std::string, SharedGroups>& out) {
    Slot dropped;  // freed once the lock is let go
    std::unique_lock lock(mu_);
    for (;;) {
      // A call on a state older than the one kept reads its names itself.
      if (kept_newer(ticket)) return names;
      Slot& slot = slot_for(ticket, dropped);
      const bool busy = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return slot.reading.count(name) > 0 && slot.names.count(name) == 0;
      });
      if (!busy) {
        std::vector<std::string> mine;
        for (const auto& name : names) {
          if (auto it = slot.names.find(name); it != slot.names.end()) {
            out[name] = it->second;
          } else {
            slot.reading.insert(name);
            mine.push_back(name);
          }
        }
        return mine;
      }
      read_done_.wait(lock);
    }
  }

  // Keeps what was read of `mine` (nothing after a failure) and lets the
  // calls waiting for those names go on.
  void finish(const SnapshotTicket& ticket, const std::vector<std::string>& mine,
              const std::map<std::string, SharedGroups>& fresh) {
    {
      std::lock_guard lock(mu_);
      Slot& slot = slots_[ticket.file];
      if (slot.ticket == ticket) {
        for (const auto& name : mine) slot.reading.erase(name);
        for (const auto& [name, groups] : fresh) {
          if (slot.groups + groups->size() + 1 > kKeptGroups) {
            slot.names.clear();
            slot.groups = 0;
          }
          slot.groups += groups->size() + 1;
          slot.names[name] = groups;
        }
      }
    }
    read_done_.notify_all();
  }

 private:
  static constexpr std::size_t kKeptGroups = 200000;
  struct Slot {
    std::optional<SnapshotTicket> ticket;
    std::unordered_map<std::string, SharedGroups> names;
    std::set<std::string> reading;  // names a call is reading now
    std::size_t groups = 0;
  };
  // The index file's slot for the state of `ticket`: the names kept for an
  // earlier state that the commits since left alone stay, the others go.
  // A commit of a saved file changes a few hundred names' groups, and a
  // common name's (`get`, `name`) walked thousands of references after
  // every commit while the calls that asked for it beside waited.
  Slot& slot_for(const SnapshotTicket& ticket, Slot& dropped) {
    Slot& slot = slots_[ticket.file];
    if (slot.ticket == ticket) return slot;
    std::optional<ChangedKeys> changed = slot.ticket ? changed_between(*slot.ticket, ticket) : std::nullopt;
    if (!changed) {
      dropped = std::move(slot);
      slot = Slot{ticket, {}, {}, 0};
      return slot;
    }
    const auto drop = [&](auto it) {
      slot.groups -= it->second->size() + 1;
      return slot.names.erase(it);
    };
    if ((*changed)->size() < slot.names.size()) {
      for (const auto& key : **changed)
        if (auto it = slot.names.find(key); it != slot.names.end()) drop(it);
    } else {
      for (auto it = slot.names.begin(); it != slot.names.end();) it = (*changed)->count(it->first) ? drop(it) : std::next(it);
    }
    // What the calls on the earlier state read is not kept.
    slot.reading.clear();
    slot.ticket = ticket;
    return slot;
  }
  bool kept_newer(const SnapshotTicket& ticket) {
    auto it = slots_.find(ticket.file);
    return it != slots_.end() && it->second.ticket && *it->second.ticket != ticket &&
           (earlier_state(ticket, *it->second.ticket) || changed_between(ticket, *it->second.ticket).has_value());
  }
  std::mutex mu_;
  std::condition_variable read_done_;
  std::map<std::string, Slot> slots_;
};

// The names read by this call, handed back to the cache on every path.
class NameReads {
 public:
  NameReads(NameGroupCache& cache, std::optional<SnapshotTicket> ticket) : cache_(cache), ticket_(std::move(ticket)) {}
  NameReads(const NameReads&) = delete;
  NameReads& operator=(const NameReads&) = delete;
  ~NameReads() { finish({}); }
  // The names of `names` this call must read; the others' groups go to `out`.
  std::vector<std::string> take(const std::vector<std::string>& names, std::map<std::string, SharedGroups>& out) {
    mine_ = ticket_ ? cache_.take(*ticket_, names, out) : names;
    return mine_;
  }
  // Keeps what was read (nothing after a failure); once only.
  void finish(const std::map<std::string, SharedGroups>& fresh) {
    if (ticket_) cache_.finish(*ticket_, mine_, fresh);
    ticket_.reset();
  }

 private:
  NameGroupCache& cache_;
  std::optional<SnapshotTicket> ticket_;
  std::vector<std::string> mine_;
};

NameGroupCache& name_group_cache() {
  static NameGroupCache cache;
  return cache;
}

// A name's groups in one language are kept under "<name>\0<language>".
std::string key_for(std::string_view name, std::string_view lang) {
  std::string key(name);
  key += '\0';
  key += lang;
  return key;
}

// The groups of every name's unresolved references, read in one pass over
// the index of unresolved references and kept for the state they were read
// on, so that a first lookup of a name reads nothing: an outline of a
// hundred symbols read about 1,400 grouped rows, and the 2,560 distinct
// lookups of the benchmark's clients 3.8 million, where the whole index
// holds 4.7 million in 355,000 groups of 264,000 names (mixed corpus),
// read in about 2 s and kept in 34 MB (the server process grew so).
class NameTally {
  struct Kept;
  struct Held;
  struct Named;

 public:
  // What the tally holds for one state, taken once for all the names a call
  // looks up: taken per name, the lock and the two shared counts were
  // contended by every read connection at once (a third of the counts' time
  // for 64 clients over twelve connections).
  struct View {
    std::shared_ptr<const Held> held;
    std::shared_ptr<const Named> named;
  };
  View view(const SnapshotTicket& ticket) {
    View v;
    std::lock_guard lock(mu_);
    v.held = held_for(ticket);
    v.named = named_for(ticket);
    return v;
  }

  // The groups of `key` in the state `v` was taken for: empty for a name
  // without unresolved references; none when not kept.
  std::optional<SharedGroups> find(const View& v, const std::string& key) const {
    const Kept* kept = v.held ? v.held->kept.get() : nullptr;
    const Named* named = v.named.get();
    if (!kept || !kept->whole || (!kept->unknown.empty() && kept->unknown.count(key) > 0) ||
        (v.held->changed && v.held->changed->count(key) > 0)) {
      if (named && !(named->changed && named->changed->count(key) > 0)) {
        if (auto it = named->groups->find(key); it != named->groups->end()) return it->second;
      }
      return std::nullopt;
    }
    auto at = kept->at.find(key);
    if (at == kept->at.end()) return no_groups();
    // A name's groups are built once per state and shared: an outline's
    // common names (`get`, `name`, `__init__`) came back on call after call,
    // each time built again from the tally.
    const Span& span = at->second;
    std::mutex& mu = kept->built_locks->of(&span);
    {
      std::lock_guard lock(mu);
      if (span.built) return span.built;
    }
    std::vector<RefGroup> list;
    const std::string lang = key.substr(key.find('\0') + 1);
    for (std::uint32_t g = span.first; g < span.end; ++g) {
      const Group& group = kept->groups[g];
      RefGroup out;
      out.lang = lang;
      out.kind = kept->kinds[group.kind];
      out.unresolved = true;
      if (group.qualifier != kNone) out.qualifier = kept->qualifiers[group.qualifier];
      out.count = group.count;
      list.push_back(std::move(out));
    }
    auto groups = std::make_shared<const NameGroups>(std::move(list));
    // Past the bound a name's groups are built for the call alone.
    const std::size_t charge = groups->size() + 1;
    if (kept->built_locks->groups.fetch_add(charge) + charge > kMostBuiltGroups) {
      kept->built_locks->groups.fetch_sub(charge);
      return groups;
    }
    std::lock_guard lock(mu);
    if (span.built) {
      kept->built_locks->groups.fetch_sub(charge);
      return span.built;
    }
    span.built = std::move(groups);
    return span.built;
  }

  // Keeps the groups of some names, read for `ticket` by another reader,
  // in place of those kept so for the same index file.
  void keep_named(const SnapshotTicket& ticket, std::unordered_map<std::string, SharedGroups> groups) {
    auto named = std::make_shared<const Named>(
        Named{ticket, std::make_shared<const std::unordered_map<std::string, SharedGroups>>(std::move(groups)), nullptr});
    std::lock_guard lock(mu_);
    named_[ticket.file] = std::move(named);
  }

  // Whether nothing is kept for the state of `ticket`, or only what was
  // read so many commits before that most of the names it is asked for
  // are read by name.
  bool stale(const SnapshotTicket& ticket) {
    std::lock_guard lock(mu_);
    return held_for(ticket) == nullptr;
  }

  Status read(indexer::db::Connection& conn, const std::atomic<bool>& stop) {
    const GenerationScope scope = read_generation_scope(conn);
    std::optional<SnapshotTicket> ticket = pooled_snapshot_watch().observe(conn, scope);
    if (!ticket) return {};
    auto kept = std::make_shared<Kept>();
    kept->ticket = *ticket;
    // An index read in generations scopes its references per generation,
    // and while a first index is written the index of unresolved
    // references is gone: nothing is kept, every name is read by name.
    bool deferred = true;
    if (auto d = indexer::db::indexes_deferred(conn); d.ok()) deferred = *d;
    if (scope.scoped || deferred) {
      keep(std::move(kept));
      return {};
    }
    // A failed read is not tried again on the same state.
    Status read = read_groups(conn, *kept, stop);
    if (stop.load()) return {};
    if (!read.ok()) {
      keep(std::make_shared<Kept>(Kept{*ticket, {}, {}, {}, {}, {}, false}));
      return read;
    }
    kept->whole = true;
    keep(std::move(kept));
    return {};
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  static constexpr std::size_t kNone16 = 0xffff;
  struct Group {
    std::uint32_t qualifier = kNone;  // its place in `qualifiers`
    std::uint16_t kind = 0;           // its place in `kinds`
    std::uint64_t count = 1;
  };
  // A name's groups once built, kept in its own entry of the tally: the
  // 64 clients' outlines each look up some 60 names, and a second map of the
  // names built so far cost a second hash lookup (and its cache misses) per
  // name on top of the tally's own. The groups of every name looked up stay
  // for the state, about every group of the tally at most (355,000 on the
  // mixed corpus), and never more than `kMostBuiltGroups` together (a
  // larger tree's tally holds more; the built groups take about 100 bytes
  // each). The locks are shared by entries, by address: one lock for all of
  // them was contended.
  static constexpr std::size_t kBuiltLocks = 32;
  static constexpr std::size_t kMostBuiltGroups = 400000;
  struct BuiltLocks {
    std::array<std::mutex, kBuiltLocks> locks;
    std::atomic<std::size_t> groups{0};  // built and kept
    std::mutex& of(const void* entry) {
      return locks[(reinterpret_cast<std::uintptr_t>(entry) >> 4) % kBuiltLocks];
    }
  };
  struct Span {
    std::uint32_t first = 0, end = 0;  // its groups' places in `groups`
    mutable SharedGroups built;        // under its lock in `built_locks`
  };
  static SharedGroups no_groups() {
    static const SharedGroups none = std::make_shared<const NameGroups>();
    return none;
  }
  struct Kept {
    SnapshotTicket ticket;
    std::vector<std::string> kinds, qualifiers;
    std::vector<Group> groups;
    std::unordered_map<std::string, Span> at;  // key -> its groups
    std::set<std::string> unknown;  // keys the statements read
    bool whole = false;             // every name was read (else none is known)
    std::shared_ptr<BuiltLocks> built_locks = std::make_shared<BuiltLocks>();
  };
  // A tally kept for the state of `ticket`, read on an earlier state when
  // `changed` names the keys whose groups the commits since changed (read
  // by name instead).
  struct Held {
    SnapshotTicket ticket;
    std::shared_ptr<const Kept> kept;
    ChangedKeys changed;
  };
  struct Named {
    SnapshotTicket ticket;
    std::shared_ptr<const std::unordered_map<std::string, SharedGroups>> groups;  // by key
    ChangedKeys changed;  // as a tally's
  };
  // Past this many changed names a tally carried over commits is read again
  // (in the background): a save changes a few hundred names.
  static constexpr std::size_t kMostChangedKeys = 20000;

  // `changed` and the keys changed between the states `from` and `to`;
  // none when those are not known or too many.
  static std::optional<ChangedKeys> carried(const SnapshotTicket& from, const ChangedKeys& changed,
                                            const SnapshotTicket& to) {
    std::optional<ChangedKeys> since = changed_between(from, to);
    if (!since) return std::nullopt;
    if (!changed || changed->empty()) return *since;
    if ((*since)->empty()) return changed;
    auto all = std::make_shared<indexer::db::UnresolvedNameKeys>(*changed);
    all->insert((*since)->begin(), (*since)->end());
    if (all->size() > kMostChangedKeys) return std::nullopt;
    return ChangedKeys(std::move(all));
  }
  // What is kept for the state of `ticket` (a tally or the groups read by
  // name), carried over the commits since the state it was read on (with
  // `mu_` held); a state older than the one kept finds nothing and leaves it.
  template <class Record>
  std::shared_ptr<const Record> carried_to(std::map<std::string, std::shared_ptr<const Record>>& records,
                                           const SnapshotTicket& ticket) {
    auto it = records.find(ticket.file);
    if (it == records.end()) return nullptr;
    if (it->second->ticket == ticket) return it->second;
    std::optional<ChangedKeys> changed = carried(it->second->ticket, it->second->changed, ticket);
    if (!changed) return nullptr;
    Record next = *it->second;
    next.ticket = ticket;
    next.changed = std::move(*changed);
    it->second = std::make_shared<const Record>(std::move(next));
    return it->second;
  }
  std::shared_ptr<const Held> held_for(const SnapshotTicket& ticket) { return carried_to(kept_, ticket); }
  std::shared_ptr<const Named> named_for(const SnapshotTicket& ticket) { return carried_to(named_, ticket); }

  static Status read_groups(indexer::db::Connection& conn, Kept& into, const std::atomic<bool>& stop) {
    Kept* kept = &into;
    // In the index's order, so each name's rows and each group's come
    // together.
    VOSSIK_TRY_ASSIGN(sql::Stmt st,
                      sql::prepare_bound(conn,
                                         "SELECT lang, name, kind, qualifier FROM refs "
                                         "INDEXED BY idx_refs_unresolved_name "
                                         "WHERE target_id IS NULL ORDER BY lang, name, kind, qualifier",
                                         {}));
    std::unordered_map<std::string, std::uint16_t> kind_at;
    std::unordered_map<std::string, std::uint32_t> qualifier_at;
    std::string key, kind, qualifier;
    bool in_key = false, key_unknown = false, has_qualifier = false;
    std::uint32_t first = 0;
    const auto end_key = [&] {
      if (!in_key) return;
      if (key_unknown) {
        kept->groups.resize(first);
        kept->unknown.insert(key);
      } else {
        kept->at.emplace(key, Span{first, static_cast<std::uint32_t>(kept->groups.size()), nullptr});
      }
      in_key = false;
    };
    for (std::uint64_t row = 0;; ++row) {
      if ((row & 0xffff) == 0 && stop.load()) return {};
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) break;
      // A reference whose language or name is not text is never asked for
      // by a symbol's (text) name and language.
      if (st.column_class(0) != sql::ColumnClass::Text || st.column_class(1) != sql::ColumnClass::Text) continue;
      const std::string_view lang = st.raw_view(0), name = st.raw_view(1);
      if (!in_key || key.size() != name.size() + 1 + lang.size() || key.compare(0, name.size(), name) != 0 ||
          key[name.size()] != '\0' || key.compare(name.size() + 1, std::string::npos, lang) != 0) {
        end_key();
        key = key_for(name, lang);
        in_key = true;
        key_unknown = false;
        first = static_cast<std::uint32_t>(kept->groups.size());
      }
      if (key_unknown) continue;
      // What the statements by name would fail to read (a kind that is not
      // valid text, a plain call's qualifier that is neither text nor
      // null) is not kept: they read it and fail as before.
      if (st.column_class(2) != sql::ColumnClass::Text || !platform::is_valid_utf8(st.raw_view(2))) {
        key_unknown = true;
        continue;
      }
      const std::string_view row_kind = st.raw_view(2);
      const bool call = row_kind == "call";
      const bool qualified = call && st.column_class(3) != sql::ColumnClass::Null;
      if (qualified && (st.column_class(3) != sql::ColumnClass::Text || !platform::is_valid_utf8(st.raw_view(3)))) {
        key_unknown = true;
        continue;
      }
      const std::string_view row_qualifier = qualified ? st.raw_view(3) : std::string_view();
      const bool same_group = kept->groups.size() > first && row_kind == kind && qualified == has_qualifier &&
                              (!qualified || row_qualifier == qualifier);
      if (same_group) {
        ++kept->groups.back().count;
        continue;
      }
      kind.assign(row_kind);
      has_qualifier = qualified;
      qualifier.assign(row_qualifier);
      Group g;
      auto [k, new_kind] = kind_at.try_emplace(kind, static_cast<std::uint16_t>(kept->kinds.size()));
      if (new_kind) {
        if (kept->kinds.size() >= kNone16) return Error("too many reference kinds to tally");
        kept->kinds.push_back(kind);
      }
      g.kind = k->second;
      if (qualified) {
        const auto next = static_cast<std::uint32_t>(kept->qualifiers.size());
        auto [q, new_qualifier] = qualifier_at.try_emplace(qualifier, next);
        if (new_qualifier) kept->qualifiers.push_back(qualifier);
        g.qualifier = q->second;
      }
      kept->groups.push_back(g);
    }
    end_key();
    kept->groups.shrink_to_fit();
    return {};
  }

  void keep(std::shared_ptr<const Kept> kept) {
    auto held = std::make_shared<const Held>(Held{kept->ticket, kept, nullptr});
    std::lock_guard lock(mu_);
    kept_[kept->ticket.file] = std::move(held);
  }
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Held>> kept_;  // by index file
  std::map<std::string, std::shared_ptr<const Named>> named_;  // by index file
};

NameTally& name_tally() {
  static NameTally tally;
  return tally;
}

// Whether a use reference of a symbol kind in a language exists at all, per
// state of each index file: every page with a zero row asked it again.
class ChannelMemo {
 public:
  using Key = std::pair<std::string, std::string>;  // symbol kind, language
  std::optional<bool> find(const SnapshotTicket& ticket, const Key& key) {
    std::lock_guard lock(mu_);
    auto slot = slots_.find(ticket.file);
    if (slot == slots_.end() || slot->second.first != ticket) return std::nullopt;
    auto it = slot->second.second.find(key);
    if (it == slot->second.second.end()) return std::nullopt;
    return it->second;
  }
  void keep(const SnapshotTicket& ticket, const Key& key, bool present) {
    std::lock_guard lock(mu_);
    auto& slot = slots_[ticket.file];
    if (slot.first != ticket) slot = {ticket, {}};
    slot.second[key] = present;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<SnapshotTicket, std::map<Key, bool>>> slots_;
};

ChannelMemo& channel_memo() {
  static ChannelMemo memo;
  return memo;
}

}  // namespace

Status read_name_fallback_tally(indexer::db::Connection& conn, const std::atomic<bool>& stop) {
  return name_tally().read(conn, stop);
}

bool name_fallback_tally_stale(const SnapshotTicket& ticket) { return name_tally().stale(ticket); }

void keep_name_fallback_groups(const SnapshotTicket& ticket, NameFallbackGroups groups) {
  std::unordered_map<std::string, SharedGroups> kept;
  for (auto& [name_lang, list] : groups) {
    std::vector<RefGroup> out;
    out.reserve(list.size());
    for (auto& g : list) {
      RefGroup group;
      group.lang = name_lang.second;
      group.kind = std::move(g.kind);
      group.unresolved = true;
      group.qualifier = std::move(g.qualifier);
      group.count = g.count;
      out.push_back(std::move(group));
    }
    kept.emplace(key_for(name_lang.first, name_lang.second), std::make_shared<const NameGroups>(std::move(out)));
  }
  name_tally().keep_named(ticket, std::move(kept));
}

std::vector<std::string_view> use_reference_kinds(std::string_view kind) {
  for (std::string_view t : {"enum", "type", "class", "trait", "struct", "record", "interface", "type_alias", "enum_variant"}) {
    if (kind == t) return {"type"};
  }
  if (kind == "function" || kind == "constructor" || kind == "macro") return {"call"};
  if (kind == "method") return {"method_call", "call"};
  if (kind == "field" || kind == "property") return {"read", "write"};
  return {};
}

namespace {

// The unresolved references of a name whose kind suits a symbol's shape (a
// member of a type or not): any kind but the other shape's call kind and
// bindings.
std::uint64_t shape_fallbacks(const NameGroups& groups, bool method) {
  std::uint64_t n = 0;
  for (const auto& [kind, count] : groups.unresolved()) {
    if (kind == "binding" || kind == (method ? "call" : "method_call")) continue;
    n += count;
  }
  return n;
}

// Whether the secondary indexes are being written (a first index), asked
// once and only when a statement needs it.
class DeferredIndexes {
 public:
  explicit DeferredIndexes(indexer::db::Connection& conn) : conn_(conn) {}
  bool operator()() {
    if (!known_) {
      known_ = false;
      if (auto d = indexer::db::indexes_deferred(conn_); d.ok()) known_ = *d;
    }
    return *known_;
  }

 private:
  indexer::db::Connection& conn_;
  std::optional<bool> known_;
};

// The groups of the names of `keys` (each "<name>\0<language>", its name and
// language in `key_of`): those the tally or another call kept for the state
// of `ticket`, the others read now off the index of unresolved references
// and kept for that state.
Result<GroupsByKey> name_groups(indexer::db::Connection& conn, const std::string& r_clause,
                                const std::optional<SnapshotTicket>& ticket, const std::map<std::string, NameLang>& key_of,
                                std::vector<std::string> keys, DeferredIndexes& deferred) {
  GroupsByKey groups;
  // The names the tally kept for this state need no statement.
  if (ticket) {
    const NameTally::View tally = name_tally().view(*ticket);
    std::erase_if(keys, [&](const std::string& key) {
      std::optional<SharedGroups> kept = name_tally().find(tally, key);
      if (kept) groups.emplace(key, std::move(*kept));
      return kept.has_value();
    });
  }
  NameReads reads(name_group_cache(), ticket);
  const std::vector<std::string> missing = reads.take(keys, groups);
  std::map<std::string, std::vector<RefGroup>> fresh;
  std::map<std::string, std::vector<std::string>> missing_names;  // language -> names
  for (const auto& key : missing) {
    fresh[key];
    const NameLang& name_lang = key_of.at(key);
    missing_names[name_lang.second].push_back(name_lang.first);
  }
  // The unresolved references of the names, each group read off the
  // covering index of the unresolved references alone: a resolved reference
  // of the name is never read (sympy's `S` has 310,000 references). While a
  // first index is written that index is gone, and the references are
  // scanned instead. The language is the reference row's own, the writer's
  // copy of its file's, so no reference costs a read of its file row.
  // Asked only when a statement below needs it: the tally usually leaves
  // none to run. Grouped in the index's own order, the qualifiers of the
  // kinds other than plain calls are summed here: grouped by the qualifier
  // of plain calls alone, SQLite sorted every row first (C# `Assert`'s
  // 113,000 unresolved references: 80-105 ms, 42-45 ms in index order).
  // The group of each name's kind other than a plain call, by key and kind.
  std::map<std::pair<std::string, std::string>, std::size_t> kind_group;
  for (const auto& [lang, names] : missing_names) {
    const std::string by_name = deferred() ? "" : "INDEXED BY idx_refs_unresolved_name ";
    VOSSIK_TRY(in_batches(names, [&](const std::vector<std::string>& batch) -> Status {
      std::vector<sql::Value> values{lang};
      for (const auto& name : batch) values.emplace_back(name);
      VOSSIK_TRY_ASSIGN(sql::Stmt st,
                        sql::prepare_bound(conn,
                                           "SELECT r.name, r.lang, r.kind, r.qualifier, COUNT(*) FROM refs r " +
                                               by_name + "WHERE r.lang = ?1 AND r.name IN (" +
                                               sql::numbered_marks(batch.size(), 2) + ") AND r.target_id IS NULL " +
                                               r_clause + " GROUP BY r.lang, r.name, r.kind, r.qualifier",
                                           values));
      return sql::each_row(st, [&](const sql::Stmt& row) -> Status {
        VOSSIK_TRY_ASSIGN(std::string name, row.text(0));
        RefGroup g;
        VOSSIK_TRY_ASSIGN(g.lang, row.text(1));
        VOSSIK_TRY_ASSIGN(g.kind, row.text(2));
        g.unresolved = true;
        VOSSIK_TRY_ASSIGN(g.count, row.u64(4));
        std::string key = key_for(name, g.lang);
        std::vector<RefGroup>& list = fresh[key];
        if (g.kind == "call") {
          VOSSIK_TRY_ASSIGN(g.qualifier, row.opt_text(3));
          list.push_back(std::move(g));
          return {};
        }
        auto [at, added] = kind_group.try_emplace(std::make_pair(std::move(key), g.kind), list.size());
        if (added) list.push_back(std::move(g));
        else list[at->second].count += g.count;
        return {};
      });
    }));
  }
  std::map<std::string, SharedGroups> read_now;
  for (auto& [key, list] : fresh) read_now.emplace(key, std::make_shared<const NameGroups>(std::move(list)));
  reads.finish(read_now);
  groups.merge(read_now);
  return groups;
}

}  // namespace

Result<std::uint64_t> unresolved_outside_type(indexer::db::Connection& conn, const GenerationScope& scope,
                                              const std::string& name, const std::string& lang) {
  const std::string key = key_for(name, lang);
  const std::optional<SnapshotTicket> ticket = pooled_snapshot_watch().observe(conn, scope);
  DeferredIndexes deferred(conn);
  VOSSIK_TRY_ASSIGN(const GroupsByKey groups,
                    name_groups(conn, active_generation_clause(scope, "r.generation_id"), ticket,
                                {{key, NameLang{name, lang}}}, {key}, deferred));
  const auto it = groups.find(key);
  return it == groups.end() ? 0 : shape_fallbacks(*it->second, false);
}

Status count_name_fallbacks(indexer::db::Connection& conn, const GenerationScope& scope, std::vector<SymbolRow>& rows) {
  bool any = false;
  for (const auto& r : rows) any = any || r.ref_count.has_value();
  if (!any) return {};
  const std::string s_clause = active_generation_clause(scope, "s.generation_id");
  const std::string r_clause = active_generation_clause(scope, "r.generation_id");

  // Parents. An outline holds most of its rows' parents itself (rows read
  // off the same snapshot and generations): only the others are read.
  std::map<std::int64_t, std::pair<std::string, std::string>> parents;  // id -> (kind, name)
  std::vector<std::int64_t> parent_ids;
  {
    std::set<std::int64_t> seen;
    for (const auto& r : rows) {
      if (r.ref_count && r.parent_id) seen.insert(*r.parent_id);
    }
    for (const auto& r : rows) {
      if (r.id && seen.erase(*r.id) > 0) parents[*r.id] = {r.kind, r.name};
    }
    parent_ids.assign(seen.begin(), seen.end());
  }
  VOSSIK_TRY(in_batches(parent_ids, [&](const std::vector<std::int64_t>& ids) -> Status {
    const std::vector<sql::Value> values = padded_ids(ids);
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.id, s.kind, s.name FROM symbols s WHERE s.id IN (" +
                                                              sql::numbered_marks(values.size()) + ") " + s_clause));
    VOSSIK_TRY(st.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) return {};
      VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
      VOSSIK_TRY_ASSIGN(std::string kind, st.text(1));
      VOSSIK_TRY_ASSIGN(std::string name, st.text(2));
      parents[id] = {std::move(kind), std::move(name)};
    }
  }));

  // Shapes.
  std::vector<bool> method_shape(rows.size(), false);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    if (!r.ref_count) continue;
    if (r.parent_id) {
      auto it = parents.find(*r.parent_id);
      method_shape[k] = it != parents.end() && is_type_kind(it->second.first);
    }
  }

  // One pass over the references of every row's name in the row's own
  // language, grouped by kind, resolution and (for unresolved plain calls)
  // qualifier: the shape counts, the qualified member calls and the names seen
  // on use references all come from it, instead of one pass over the same rows
  // per figure. A common name's references in other languages are never read.
  // A name's groups in one language are kept under "<name>\0<language>".
  std::map<std::string, NameLang> key_of;  // of each (name, language) the rows bear
  std::vector<std::string> keys;
  for (const auto& r : rows) {
    if (!r.ref_count) continue;
    std::string key = key_for(r.name, r.lang);
    if (key_of.emplace(key, NameLang{r.name, r.lang}).second) keys.push_back(std::move(key));
  }
  const std::optional<SnapshotTicket> ticket = pooled_snapshot_watch().observe(conn, scope);
  // Asked once for both the groups' statement and the probes below.
  DeferredIndexes deferred(conn);
  VOSSIK_TRY_ASSIGN(GroupsByKey groups, name_groups(conn, r_clause, ticket, key_of, std::move(keys), deferred));

  // Each row's groups, found once (the kinds and counts are the groups' own).
  std::vector<const NameGroups*> row_groups(rows.size(), nullptr);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!rows[k].ref_count) continue;
    if (auto it = groups.find(key_for(rows[k].name, rows[k].lang)); it != groups.end()) row_groups[k] = it->second.get();
  }
  auto unresolved_of = [&](std::size_t k, std::string_view kind) -> std::uint64_t {
    if (!row_groups[k]) return 0;
    for (const auto& [of, count] : row_groups[k]->unresolved())
      if (of == kind) return count;
    return 0;
  };
  auto shape_count = [&](std::size_t k, bool method) -> std::uint64_t {
    return row_groups[k] ? shape_fallbacks(*row_groups[k], method) : 0;
  };

  // Per row.
  std::vector<std::size_t> zero_rows;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto& r = rows[k];
    if (!r.ref_count) continue;
    const int shape = method_shape[k] ? 1 : 0;
    std::uint64_t count = shape_count(k, shape == 1);
    std::uint64_t matched = 0;
    // A member's qualified calls: each qualifier is one group of its name.
    if (method_shape[k] && row_groups[k]) {
      matched = row_groups[k]->naming(parents.at(*r.parent_id).second);
      count += matched;
    }
    std::uint64_t others = unresolved_of(k, shape == 1 ? "call" : "method_call");
    r.name_fallback_count = count;
    r.name_fallback_shape_excluded = matched > others ? 0 : others - matched;
    if (count == 0) zero_rows.push_back(k);
  }
  if (zero_rows.empty()) return {};

  // Attributed zero rows (a decorator or attribute above the symbol).
  std::set<std::int64_t> attributed;
  std::vector<std::int64_t> zero_ids;
  for (std::size_t k : zero_rows) {
    if (rows[k].id) zero_ids.push_back(*rows[k].id);
  }
  VOSSIK_TRY(in_batches(zero_ids, [&](const std::vector<std::int64_t>& ids) -> Status {
    const std::vector<sql::Value> values = padded_ids(ids);
    VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.id FROM symbols s WHERE s.id IN (" +
                                                              sql::numbered_marks(values.size()) +
                                                              ") AND s.attr_start_line > 0 " + s_clause));
    VOSSIK_TRY(st.bind(values));
    for (;;) {
      VOSSIK_TRY_ASSIGN(bool more, st.step());
      if (!more) return {};
      VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
      attributed.insert(id);
    }
  }));
  auto is_attributed = [&](const SymbolRow& r) { return r.id && attributed.count(*r.id) > 0; };

  // Use channel per (kind, language), kept for the state it was read on.
  std::map<std::pair<std::string, std::string>, bool> channel;
  for (std::size_t k : zero_rows) {
    const auto& r = rows[k];
    auto key = std::make_pair(r.kind, r.lang);
    if (channel.count(key)) continue;
    auto uses = use_reference_kinds(r.kind);
    if (uses.empty()) {
      channel[key] = false;
      continue;
    }
    if (auto kept = ticket ? channel_memo().find(*ticket, key) : std::nullopt) {
      channel[key] = *kept;
      continue;
    }
    std::vector<sql::Value> values{r.kind, r.lang};
    for (auto u : uses) values.emplace_back(std::string(u));
    VOSSIK_TRY_ASSIGN(bool present,
                      sql::query_row(conn,
                                     "SELECT EXISTS( SELECT 1 FROM refs r JOIN symbols s ON r.target_id = s.id WHERE s.kind "
                                     "= ?1 AND s.lang = ?2 AND r.kind IN (" +
                                         sql::numbered_marks(uses.size(), 3) + ") " + s_clause + " " + r_clause + ")",
                                     values, [](const sql::Stmt& st) { return st.boolean(0); }));
    channel[key] = present;
    if (ticket) channel_memo().keep(*ticket, key, present);
  }

  // Whether the name occurs on a use reference of the row's kind, resolved
  // or not: the unresolved groups tell at once; for the other zero rows, one
  // statement per batch of (name, language, kind) asks whether any
  // reference of them exists, each probe ending at the first it finds.
  using UseKey = std::tuple<std::string, std::string, std::string>;  // name, language, reference kind
  std::set<UseKey> use_seen;
  std::vector<UseKey> to_probe;
  auto unresolved_use = [&](std::size_t k) {
    const NameGroups* of = row_groups[k];
    if (!of) return false;
    for (auto u : use_reference_kinds(rows[k].kind))
      if (std::find(of->kinds().begin(), of->kinds().end(), u) != of->kinds().end()) return true;
    return false;
  };
  {
    std::set<UseKey> asked;
    for (std::size_t k : zero_rows) {
      const auto& r = rows[k];
      // Where the kind has a use channel the verdict keeps the zero
      // whatever the probe finds: only the others are probed.
      if (is_attributed(r) || unresolved_use(k) || channel[{r.kind, r.lang}]) continue;
      for (auto u : use_reference_kinds(r.kind)) {
        UseKey key{r.name, r.lang, std::string(u)};
        if (asked.insert(key).second) to_probe.push_back(std::move(key));
      }
    }
  }
  VOSSIK_TRY(in_batches(to_probe, [&](const std::vector<UseKey>& batch) -> Status {
    std::vector<sql::Value> values;
    std::string triples;
    for (const auto& [name, lang, kind] : batch) {
      if (!triples.empty()) triples += ",";
      triples += "(" + sql::numbered_marks(3, values.size() + 1) + ")";
      values.emplace_back(name);
      values.emplace_back(lang);
      values.emplace_back(kind);
    }
    VOSSIK_TRY_ASSIGN(sql::Stmt st,
                      sql::prepare_bound(conn,
                                         "WITH q(name, lang, kind) AS (VALUES " + triples +
                                             ")\nSELECT q.name, q.lang, q.kind FROM q WHERE EXISTS (SELECT 1 FROM refs r " +
                                             (deferred() ? "" : "INDEXED BY idx_refs_name_lang ") +
                                             "WHERE r.name = q.name AND r.lang = q.lang AND r.kind = q.kind " + r_clause + ")",
                                         values));
    return sql::each_row(st, [&](const sql::Stmt& row) -> Status {
      VOSSIK_TRY_ASSIGN(std::string name, row.text(0));
      VOSSIK_TRY_ASSIGN(std::string lang, row.text(1));
      VOSSIK_TRY_ASSIGN(std::string kind, row.text(2));
      use_seen.emplace(std::move(name), std::move(lang), std::move(kind));
      return {};
    });
  }));
  auto known = [&](std::size_t k) {
    if (unresolved_use(k)) return true;
    const SymbolRow& r = rows[k];
    for (auto u : use_reference_kinds(r.kind))
      if (use_seen.count(UseKey{r.name, r.lang, std::string(u)})) return true;
    return false;
  };

  // Verdicts. A zero is withheld where the index could not have seen a use:
  // no use reference of the symbol's kind and language exists at all and its
  // name is on none, or a leading attribute or decorator block may generate
  // calls no extractor sees. An unattributed symbol whose kind does have a
  // use channel keeps its zero, whether or not its name occurs on a use
  // reference: nothing above it generates uses, so the zero is measured.
  for (std::size_t k : zero_rows) {
    auto& r = rows[k];
    const bool has_channel = channel[{r.kind, r.lang}];
    if (!is_attributed(r) && (known(k) || has_channel)) continue;
    r.name_fallback_count.reset();
    r.name_fallback_shape_excluded.reset();
    r.name_fallback_unmeasured = is_attributed(r) && has_channel ? "uses_may_be_generated" : "no_use_reference_channel";
  }
  return {};
}

namespace {
thread_local std::uint64_t t_failures = 0;
}  // namespace

std::uint64_t name_fallback_failures_on_this_thread() { return t_failures; }

void fill_name_fallback_counts(indexer::db::Connection& conn, const GenerationScope& scope, std::vector<SymbolRow>& rows) {
  Status st = count_name_fallbacks(conn, scope, rows);
  if (st.ok()) return;
  ++t_failures;
  VOSSIK_WARN(kTarget, "name_fallback_count unavailable; rows ship with ref_count only (absent = not reported, never zero)",
              log::field("error", st.error()));
  for (auto& r : rows) {
    r.name_fallback_count.reset();
    r.name_fallback_shape_excluded.reset();
  }
}

}  // namespace vossik::daemon
