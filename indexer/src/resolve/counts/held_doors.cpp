#include "resolve/counts/held_doors_internal.hpp"

// The pre-update hook is declared only under this option (the system library
// is built with it).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vossik::indexer::resolve {

namespace {

constexpr std::string_view kTallyFunction = "vossik_held_door_tally";

// What one statement of a door's body adds to a rollup row: the statement
// that adds a tally to that row (?1.. the key, then the amounts).
struct PartDef {
  std::string_view add;
  int keys;
  int amounts;
};

// The parts in the order their tallies reach the rollups: the rows a moved
// reference is counted into first, since a move may make a row that a later
// firing of another door adds to, then the rows a door only adds to.
constexpr std::array<PartDef, 6> kParts = {{
    {"INSERT INTO refs_rollup (generation_id, lang, ref_kind, qualifier_captured, reclassified, refs, resolved)\n"
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
     "ON CONFLICT (generation_id, lang, ref_kind, qualifier_captured, reclassified) DO UPDATE\n"
     "SET refs = refs + excluded.refs, resolved = resolved + excluded.resolved",
     5, 2},
    {"INSERT INTO file_refs_rollup (generation_id, file_id, refs, changes) VALUES (?1, ?2, ?3, ?3)\n"
     "ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + excluded.refs, changes = changes + excluded.changes",
     2, 1},
    {"UPDATE file_refs_rollup SET changes = changes + ?3 WHERE generation_id = ?1 AND file_id = ?2", 2, 1},
    {"UPDATE refs_rollup SET resolved = resolved + ?6 WHERE generation_id = ?1 AND lang = ?2 AND ref_kind = ?3 AND "
     "qualifier_captured = ?4 AND reclassified = ?5",
     5, 1},
    {"UPDATE refs_rollup SET refs = refs - ?6, resolved = resolved - ?7 WHERE generation_id = ?1 AND lang = ?2 AND "
     "ref_kind = ?3 AND qualifier_captured = ?4 AND reclassified = ?5",
     5, 2},
    {"UPDATE file_refs_rollup SET refs = refs - ?3, changes = changes + ?3 WHERE generation_id = ?1 AND file_id = ?2", 2, 1},
}};

// One call of the tally function in a stand-in: the part it tallies and the
// arguments after the part's index (the key, then the amounts).
struct TallyCall {
  int part;
  std::string_view args;
};

// A door, the body it is known by, and what stands in for it while held:
// the temporary trigger's calls, one per statement of the body.
struct DoorDef {
  std::string_view name;
  std::string_view body;
  std::array<TallyCall, 2> calls;
  int call_count;
  // A column of the door's event and the condition that does not read it:
  // with that condition, an UPDATE that sets no other column of the event
  // leaves the condition false, so the stand-in leaves the column out and
  // is not run for every bind and forget (4.4 M rows of a full pass on the
  // mixed corpus).
  std::string_view unread = {};
  std::string_view unread_when = {};
};

// Each firing of the two binding doors (every bind and forget of a full
// pass) and of the two moving doors (a kind or a mark changed: the pass's
// reset of the re-kinded references and its re-kinding of them again, some
// 460,000 firings on the mixed corpus) adds to rows that the tallies reach
// the same way.
constexpr std::array<DoorDef, 4> kDoors = {{
    {"file_refs_rollup_on_edit",
     "BEGIN\n    UPDATE file_refs_rollup SET changes = changes + 1\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id;\nEND",
     {{{2, "COALESCE(OLD.generation_id, -1), OLD.file_id, 1"}, {}}},
     1},
    {"refs_rollup_on_bind",
     "BEGIN\n    UPDATE refs_rollup SET resolved = resolved + (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL)\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND ref_kind = OLD.kind AND "
     "qualifier_captured = (OLD.qualifier IS NOT NULL) AND reclassified = OLD.reclassified;\nEND",
     {{{3, "COALESCE(OLD.generation_id, -1), OLD.lang, OLD.kind, OLD.qualifier IS NOT NULL, OLD.reclassified,\n"
           "  (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL)"},
       {}}},
     1},
    {"refs_rollup_on_move",
     "BEGIN\n    UPDATE refs_rollup SET refs = refs - 1, resolved = resolved - (OLD.target_id IS NOT NULL)\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND ref_kind = OLD.kind AND "
     "qualifier_captured = (OLD.qualifier IS NOT NULL) AND reclassified = OLD.reclassified;\n"
     "    INSERT INTO refs_rollup (generation_id, lang, ref_kind, qualifier_captured, reclassified, refs, resolved)\n"
     "    VALUES (COALESCE(NEW.generation_id, -1), NEW.lang, NEW.kind, NEW.qualifier IS NOT NULL, NEW.reclassified, 1, "
     "NEW.target_id IS NOT NULL)\n"
     "    ON CONFLICT (generation_id, lang, ref_kind, qualifier_captured, reclassified) DO UPDATE\n"
     "    SET refs = refs + 1, resolved = resolved + excluded.resolved;\nEND",
     {{{4, "COALESCE(OLD.generation_id, -1), OLD.lang, OLD.kind, OLD.qualifier IS NOT NULL, OLD.reclassified, 1,\n"
           "  OLD.target_id IS NOT NULL"},
       {0, "COALESCE(NEW.generation_id, -1), NEW.lang, NEW.kind, NEW.qualifier IS NOT NULL, NEW.reclassified, 1,\n"
           "  NEW.target_id IS NOT NULL"}}},
     2, "target_id",
     "WHEN NOT (NEW.kind = OLD.kind AND NEW.lang = OLD.lang AND NEW.reclassified = OLD.reclassified AND "
     "(NEW.qualifier IS NOT NULL) = (OLD.qualifier IS NOT NULL) AND "
     "COALESCE(NEW.generation_id, -1) = COALESCE(OLD.generation_id, -1))"},
    {"file_refs_rollup_on_move",
     "BEGIN\n    UPDATE file_refs_rollup SET refs = refs - 1, changes = changes + 1\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id AND "
     "(OLD.kind NOT IN ('binding','import') AND OLD.reclassified = 0);\n"
     "    INSERT INTO file_refs_rollup (generation_id, file_id, refs, changes)\n"
     "    SELECT COALESCE(NEW.generation_id, -1), NEW.file_id, 1, 1 WHERE (NEW.kind NOT IN ('binding','import') AND "
     "NEW.reclassified = 0)\n"
     "    ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + 1, changes = changes + 1;\nEND",
     {{{5, "COALESCE(OLD.generation_id, -1), OLD.file_id, (OLD.kind NOT IN ('binding','import') AND OLD.reclassified = 0)"},
       {1, "COALESCE(NEW.generation_id, -1), NEW.file_id, (NEW.kind NOT IN ('binding','import') AND NEW.reclassified = 0)"}}},
     2},
}};

// The columns of `refs` the doors read, found by name when the doors are
// held.
enum Column { kFile, kName, kTarget, kKind, kQualifier, kReclassified, kLang, kGeneration, kQualified, kColumns };
constexpr std::array<std::string_view, kColumns> kColumnNames = {
    "file_id", "name", "target_id", "kind", "qualifier", "reclassified", "lang", "generation_id", "qualified"};

// SQL's three-valued truth, for conditions over values that may be NULL.
enum class Truth { False, True, Unknown };
Truth operator&&(Truth a, Truth b) {
  if (a == Truth::False || b == Truth::False) return Truth::False;
  return a == Truth::True && b == Truth::True ? Truth::True : Truth::Unknown;
}
Truth operator!(Truth a) { return a == Truth::Unknown ? a : (a == Truth::True ? Truth::False : Truth::True); }
Truth truth(bool b) { return b ? Truth::True : Truth::False; }

bool is_null(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }

// `a = b` of two column values (binary collation; the columns' affinity
// leaves numbers and texts apart).
Truth equal(sqlite3_value* a, sqlite3_value* b) {
  const int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
  if (ta == SQLITE_NULL || tb == SQLITE_NULL) return Truth::Unknown;
  const bool na = ta == SQLITE_INTEGER || ta == SQLITE_FLOAT, nb = tb == SQLITE_INTEGER || tb == SQLITE_FLOAT;
  if (na || nb) {
    if (!(na && nb)) return Truth::False;
    if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) return truth(sqlite3_value_int64(a) == sqlite3_value_int64(b));
    return truth(sqlite3_value_double(a) == sqlite3_value_double(b));
  }
  if ((ta == SQLITE_TEXT) != (tb == SQLITE_TEXT)) return Truth::False;
  const void* pa = ta == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
  const void* pb = tb == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
  const int la = sqlite3_value_bytes(a), lb = sqlite3_value_bytes(b);
  return truth(la == lb && (la == 0 || std::memcmp(pa, pb, static_cast<std::size_t>(la)) == 0));
}

// `a IS b`.
bool same(sqlite3_value* a, sqlite3_value* b) {
  if (is_null(a) || is_null(b)) return is_null(a) && is_null(b);
  return equal(a, b) == Truth::True;
}

// `v = 0`.
Truth is_zero(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return Truth::Unknown;
    case SQLITE_INTEGER: return truth(sqlite3_value_int64(v) == 0);
    case SQLITE_FLOAT: return truth(sqlite3_value_double(v) == 0.0);
    default: return Truth::False;
  }
}

// `kind NOT IN ('binding','import')`.
Truth edge_kind(sqlite3_value* kind) {
  if (is_null(kind)) return Truth::Unknown;
  if (sqlite3_value_type(kind) != SQLITE_TEXT) return Truth::True;
  const std::string_view k(reinterpret_cast<const char*>(sqlite3_value_text(kind)),
                           static_cast<std::size_t>(sqlite3_value_bytes(kind)));
  return truth(k != "binding" && k != "import");
}

// The values of one row of `refs`, before or after an update.
struct RowValues {
  std::array<sqlite3_value*, kColumns> v{};
  sqlite3_value* operator[](Column c) const { return v[c]; }
  bool bound() const { return !is_null(v[kTarget]); }
  bool qualifier_captured() const { return !is_null(v[kQualifier]); }
  // `kind NOT IN ('binding','import') AND reclassified = 0`
  Truth edge() const { return edge_kind(v[kKind]) && is_zero(v[kReclassified]); }
};

// `COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1)`
bool same_generation(const RowValues& o, const RowValues& n) {
  const bool on = is_null(o[kGeneration]), nn = is_null(n[kGeneration]);
  if (on || nn) {
    sqlite3_value* other = on ? n[kGeneration] : o[kGeneration];
    if (on && nn) return true;
    return (sqlite3_value_type(other) == SQLITE_INTEGER && sqlite3_value_int64(other) == -1) ||
           (sqlite3_value_type(other) == SQLITE_FLOAT && sqlite3_value_double(other) == -1.0);
  }
  return equal(o[kGeneration], n[kGeneration]) == Truth::True;
}

// The bind and move doors' condition: the row stays in its bucket.
Truth same_bucket(const RowValues& o, const RowValues& n) {
  return equal(n[kKind], o[kKind]) && equal(n[kLang], o[kLang]) && equal(n[kReclassified], o[kReclassified]) &&
         truth(n.qualifier_captured() == o.qualifier_captured()) && truth(same_generation(o, n));
}

// `a = b` of two truths as SQL values (NULL when either is).
Truth equal(Truth a, Truth b) {
  if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
  return truth(a == b);
}

// The doors in `kDoors`' order.
enum Door { kEditDoor, kBindDoor, kMoveDoor, kFileMoveDoor };

std::string held_name(const DoorDef& door) { return "held_" + std::string(door.name); }

// The temporary trigger of a door from its stored text: the same event and
// condition, the tally for a body. None when the text is not the door's
// known one.
std::optional<std::string> stand_in(const DoorDef& door, std::string_view stored) {
  const std::string head = "CREATE TRIGGER " + std::string(door.name) + " ";
  constexpr std::string_view kOn = " ON refs\n";
  const std::size_t begin = stored.find("\nBEGIN\n");
  if (stored.substr(0, head.size()) != head || begin == std::string_view::npos ||
      stored.substr(begin + 1) != door.body)
    return std::nullopt;
  const std::string_view event = stored.substr(head.size(), begin - head.size());
  const std::size_t on = event.find(kOn);
  if (on == std::string_view::npos || event.find(kOn, on + 1) != std::string_view::npos) return std::nullopt;
  std::string calls;
  for (int i = 0; i < door.call_count; ++i) {
    const TallyCall& call = door.calls[static_cast<std::size_t>(i)];
    calls += (i == 0 ? "" : ", ") + std::string(kTallyFunction) + "(" + std::to_string(call.part) + ", " +
             std::string(call.args) + ")";
  }
  std::string timing(event.substr(0, on));
  const std::string condition(event.substr(on + kOn.size()));
  if (!door.unread.empty() && condition == door.unread_when) {
    // "AFTER UPDATE OF a, b, c": the column dropped from the list.
    constexpr std::string_view kOf = "UPDATE OF ";
    if (const auto of = timing.find(kOf); of != std::string::npos) {
      std::string kept;
      std::string_view columns = std::string_view(timing).substr(of + kOf.size());
      while (!columns.empty()) {
        const auto comma = columns.find(", ");
        const std::string_view column = columns.substr(0, comma);
        if (column != door.unread) kept += (kept.empty() ? "" : ", ") + std::string(column);
        columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 2);
      }
      if (!kept.empty()) timing = timing.substr(0, of + kOf.size()) + kept;
    }
  }
  return "CREATE TEMP TRIGGER " + held_name(door) + " " + timing + " ON main.refs\n" + condition + "\nBEGIN SELECT " +
         calls + "; END";
}

// The event and condition each door is known by, as the migrations declare
// them: the pre-update hook below evaluates exactly these conditions. A
// door's column list only narrows which statements it fires for: each
// condition is false for a row whose listed columns keep their values.
constexpr std::array<std::string_view, 4> kDoorHeads = {
    "AFTER UPDATE OF target_id, name, lang, kind, qualified, qualifier ON refs\n"
    "WHEN OLD.file_id = NEW.file_id AND COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1) AND "
    "(OLD.kind NOT IN ('binding','import') AND OLD.reclassified = 0) AND (NEW.kind NOT IN ('binding','import') AND "
    "NEW.reclassified = 0) AND ((NEW.target_id IS NULL) <> (OLD.target_id IS NULL) OR NEW.name IS NOT OLD.name OR "
    "NEW.lang IS NOT OLD.lang OR NEW.kind IS NOT OLD.kind OR NEW.qualified IS NOT OLD.qualified OR (NEW.qualifier IS "
    "NULL) <> (OLD.qualifier IS NULL))",
    "AFTER UPDATE OF target_id, kind, qualifier, reclassified, lang, generation_id ON refs\n"
    "WHEN NEW.kind = OLD.kind AND NEW.lang = OLD.lang AND NEW.reclassified = OLD.reclassified AND (NEW.qualifier IS "
    "NOT NULL) = (OLD.qualifier IS NOT NULL) AND COALESCE(NEW.generation_id, -1) = COALESCE(OLD.generation_id, -1) "
    "AND (NEW.target_id IS NOT NULL) <> (OLD.target_id IS NOT NULL)",
    "AFTER UPDATE OF target_id, kind, qualifier, reclassified, lang, generation_id ON refs\n"
    "WHEN NOT (NEW.kind = OLD.kind AND NEW.lang = OLD.lang AND NEW.reclassified = OLD.reclassified AND "
    "(NEW.qualifier IS NOT NULL) = (OLD.qualifier IS NOT NULL) AND COALESCE(NEW.generation_id, -1) = "
    "COALESCE(OLD.generation_id, -1))",
    "AFTER UPDATE OF kind, reclassified, file_id, generation_id ON refs\n"
    "WHEN NOT (OLD.file_id = NEW.file_id AND COALESCE(OLD.generation_id, -1) = COALESCE(NEW.generation_id, -1) AND "
    "(OLD.kind NOT IN ('binding','import') AND OLD.reclassified = 0) = (NEW.kind NOT IN ('binding','import') AND "
    "NEW.reclassified = 0))",
};

// Whether `stored` is the door's known text, event and condition included.
bool known_door(std::size_t door, std::string_view stored) {
  const DoorDef& def = kDoors[door];
  return stored == "CREATE TRIGGER " + std::string(def.name) + " " + std::string(kDoorHeads[door]) + "\n" +
                       std::string(def.body);
}

}  // namespace

// What each held door would have added, by the key of the row it updates.
// A key is its values written out with their types, so that the row is
// found again by the same comparisons the door's body makes.
class HeldDoorTallies {
 public:
  struct Door {
    const DoorDef* def = nullptr;
    std::size_t index = 0;
    std::string stored;    // the door's CREATE TRIGGER text
    std::string stand_in;  // its temporary trigger's
    bool known = false;    // `stored` is the text the hook evaluates
  };
  using Amounts = std::array<std::int64_t, 2>;
  struct Part {
    std::unordered_map<std::string, Amounts> amounts;
    std::string last_key;
    Amounts* last = nullptr;
  };
  std::vector<Door> doors;
  std::array<bool, kDoors.size()> held{};
  std::array<int, kColumns> columns{};
  bool columns_found = false;
  std::array<Part, kParts.size()> parts;
  // A row the hook could not read: the tallies are not what the doors would
  // have written, and the statement fails.
  bool unread = false;

  static void tally(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<HeldDoorTallies*>(sqlite3_user_data(ctx));
    const std::int64_t which = sqlite3_value_int64(argv[0]);
    if (which < 0 || which >= static_cast<std::int64_t>(kParts.size()) ||
        argc != 1 + kParts[static_cast<std::size_t>(which)].keys + kParts[static_cast<std::size_t>(which)].amounts) {
      sqlite3_result_error(ctx, "a held rollup door was tallied with the wrong arguments", -1);
      return;
    }
    const PartDef& def = kParts[static_cast<std::size_t>(which)];
    self->start_key();
    for (int i = 1; i <= def.keys; ++i) self->append_value(argv[i]);
    self->add(static_cast<std::size_t>(which), sqlite3_value_int64(argv[1 + def.keys]),
              def.amounts > 1 ? sqlite3_value_int64(argv[2 + def.keys]) : 0);
  }

  // The pre-update hook while a statement runs without the stand-ins:
  // called before each row an UPDATE writes (after its constraints held, in
  // the statement and in any trigger or foreign-key action, as the doors
  // fire), it evaluates each held door's condition on the reference's old
  // and new values and tallies what its body would have added.
  static void before_change(void* self_ptr, sqlite3* db, int op, const char* schema, const char* table,
                            sqlite3_int64, sqlite3_int64) {
    if (op != SQLITE_UPDATE || std::strcmp(table, "refs") != 0 || std::strcmp(schema, "main") != 0) return;
    auto* self = static_cast<HeldDoorTallies*>(self_ptr);
    RowValues o, n;
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (sqlite3_preupdate_old(db, self->columns[c], &o.v[c]) != SQLITE_OK ||
          sqlite3_preupdate_new(db, self->columns[c], &n.v[c]) != SQLITE_OK) {
        self->unread = true;
        return;
      }
    }
    self->count(o, n);
  }

  // Adds each tally to its row, as the door's body would have one firing at
  // a time.
  db::IndexStatus add_to_rollups(db::Connection& conn) {
    for (std::size_t p = 0; p < kParts.size(); ++p) {
      const PartDef& def = kParts[p];
      Part& part = parts[p];
      if (part.amounts.empty()) continue;
      VOSSIK_TRY_ASSIGN(db::Statement add, conn.prepare(def.add));
      for (const auto& [key, amounts] : part.amounts) {
        if (amounts[0] == 0 && amounts[1] == 0) continue;
        add.reset();
        std::size_t at = 0;
        for (int i = 1; i <= def.keys; ++i) VOSSIK_TRY(bind_value(add, i, key, at));
        for (int i = 0; i < def.amounts; ++i) VOSSIK_TRY(add.bind(def.keys + 1 + i, amounts[static_cast<std::size_t>(i)]));
        VOSSIK_TRY(add.run());
      }
      part.amounts.clear();
      part.last = nullptr;
    }
    return {};
  }

 private:
  void count(const RowValues& o, const RowValues& n) {
    const Truth bucket = same_bucket(o, n);
    if (held[kBindDoor] && (bucket && truth(n.bound() != o.bound())) == Truth::True) {
      bucket_key(o);
      add(3, (n.bound() ? 1 : 0) - (o.bound() ? 1 : 0));
    }
    if (held[kMoveDoor] && (!bucket) == Truth::True) {
      bucket_key(o);
      add(4, 1, o.bound() ? 1 : 0);
      bucket_key(n);
      add(0, 1, n.bound() ? 1 : 0);
    }
    const Truth same_file = equal(o[kFile], n[kFile]) && truth(same_generation(o, n));
    const Truth old_edge = o.edge(), new_edge = n.edge();
    if (held[kFileMoveDoor] && (!(same_file && equal(old_edge, new_edge))) == Truth::True) {
      file_key(o);
      add(5, old_edge == Truth::True ? 1 : 0);
      file_key(n);
      add(1, new_edge == Truth::True ? 1 : 0);
    }
    if (held[kEditDoor] && (same_file && old_edge && new_edge) == Truth::True &&
        (n.bound() != o.bound() || !same(n[kName], o[kName]) || !same(n[kLang], o[kLang]) ||
         !same(n[kKind], o[kKind]) || !same(n[kQualified], o[kQualified]) ||
         n.qualifier_captured() != o.qualifier_captured())) {
      file_key(o);
      add(2, 1);
    }
  }

  // The parts' keys, as the stand-ins' calls pass them: a bucket of
  // `refs_rollup` and a file of `file_refs_rollup`.
  void bucket_key(const RowValues& r) {
    generation_key(r);
    append_value(r[kLang]);
    append_value(r[kKind]);
    append_int(r.qualifier_captured() ? 1 : 0);
    append_value(r[kReclassified]);
  }
  void file_key(const RowValues& r) {
    generation_key(r);
    append_value(r[kFile]);
  }
  void generation_key(const RowValues& r) {
    start_key();
    if (is_null(r[kGeneration])) append_int(-1);
    else append_value(r[kGeneration]);
  }

  void start_key() {
    key_.clear();
    key_has_null_ = false;
  }
  // A NULL in the key matches no row: the door's body changes nothing.
  void add(std::size_t part_index, std::int64_t first, std::int64_t second = 0) {
    if (key_has_null_) return;
    Part& part = parts[part_index];
    if (part.last == nullptr || part.last_key != key_) {
      part.last = &part.amounts.try_emplace(key_, Amounts{0, 0}).first->second;
      part.last_key = key_;
    }
    (*part.last)[0] += first;
    (*part.last)[1] += second;
  }

  void append_value(sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    key_.push_back(static_cast<char>(type));
    switch (type) {
      case SQLITE_INTEGER: {
        const std::int64_t i = sqlite3_value_int64(v);
        key_.append(reinterpret_cast<const char*>(&i), sizeof i);
        return;
      }
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        key_.append(reinterpret_cast<const char*>(&d), sizeof d);
        return;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
        const auto bytes = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
        key_.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
        if (bytes > 0) key_.append(static_cast<const char*>(p), bytes);
        return;
      }
      default:
        key_has_null_ = true;
    }
  }
  void append_int(std::int64_t i) {
    key_.push_back(static_cast<char>(SQLITE_INTEGER));
    key_.append(reinterpret_cast<const char*>(&i), sizeof i);
  }

  static db::IndexStatus bind_value(db::Statement& st, int index, const std::string& key, std::size_t& at) {
    const int type = static_cast<unsigned char>(key[at++]);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
      std::int64_t i = 0;
      double d = 0;
      if (type == SQLITE_INTEGER) std::memcpy(&i, key.data() + at, sizeof i);
      else std::memcpy(&d, key.data() + at, sizeof d);
      at += 8;
      return type == SQLITE_INTEGER ? st.bind(index, i) : st.bind(index, d);
    }
    std::uint32_t n = 0;
    std::memcpy(&n, key.data() + at, sizeof n);
    at += sizeof n;
    const std::string_view bytes(key.data() + at, n);
    at += n;
    if (type == SQLITE_TEXT) return st.bind(index, bytes);
    return st.bind(index, db::BlobView{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }

  std::string key_;
  bool key_has_null_ = false;
};

namespace {

constexpr std::string_view kHeldState = "held_rollup_doors";

// Clears the hook however the statement ends.
class HookWhile {
 public:
  HookWhile(sqlite3* db, HeldDoorTallies& tallies) : db_(db) {
    sqlite3_preupdate_hook(db_, &HeldDoorTallies::before_change, &tallies);
  }
  ~HookWhile() { sqlite3_preupdate_hook(db_, nullptr, nullptr); }
  HookWhile(const HookWhile&) = delete;
  HookWhile& operator=(const HookWhile&) = delete;

 private:
  sqlite3* db_;
};

}  // namespace

HeldRollupDoors::HeldRollupDoors(db::Connection& conn) : conn_(conn), tallies_(std::make_unique<HeldDoorTallies>()) {}

HeldRollupDoors::~HeldRollupDoors() {
  // After a failed pass the rollback took the stand-ins with it; after any
  // other end none may outlive the function they call.
  for (const auto& door : tallies_->doors)
    (void)conn_.execute_batch("DROP TRIGGER IF EXISTS temp." + held_name(*door.def));
  sqlite3_create_function_v2(conn_.raw(), kTallyFunction.data(), -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
  if (conn_.kept_state(kHeldState).get() == this) conn_.keep_state(kHeldState, nullptr);
}

db::IndexResult<std::unique_ptr<HeldRollupDoors>> HeldRollupDoors::hold(db::Connection& conn) {
  std::unique_ptr<HeldRollupDoors> held(new HeldRollupDoors(conn));
  HeldDoorTallies& tallies = *held->tallies_;
  if (sqlite3_create_function_v2(conn.raw(), kTallyFunction.data(), -1, SQLITE_UTF8, &tallies, &HeldDoorTallies::tally,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return held;  // nothing held: the doors fire as ever
  std::array<int, kColumns> found{};
  found.fill(-1);
  VOSSIK_TRY(conn.for_each_row("SELECT cid, name FROM pragma_table_info('refs')", [&](const db::Statement& row) {
    for (std::size_t c = 0; c < kColumnNames.size(); ++c)
      if (row.column_text(1) == kColumnNames[c]) found[c] = static_cast<int>(row.column_int64(0));
  }));
  tallies.columns = found;
  tallies.columns_found = std::find(found.begin(), found.end(), -1) == found.end();
  for (std::size_t i = 0; i < kDoors.size(); ++i) {
    const DoorDef& door = kDoors[i];
    std::optional<std::string> stored;
    VOSSIK_TRY(conn.for_each_row("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                 [&](const db::Statement& row) { stored = row.column_text(0); }, door.name));
    if (!stored) continue;
    std::optional<std::string> temp = stand_in(door, *stored);
    if (!temp) continue;
    VOSSIK_TRY(conn.execute_batch("DROP TRIGGER " + std::string(door.name) + ";\n" + *temp));
    const bool known = known_door(i, *stored);
    tallies.held[i] = true;
    tallies.doors.push_back(HeldDoorTallies::Door{&door, i, std::move(*stored), std::move(*temp), known});
  }
  // Not owned: the state names the doors while they are held.
  conn.keep_state(kHeldState, std::shared_ptr<void>(held.get(), [](void*) {}));
  return held;
}

db::IndexStatus HeldRollupDoors::release() {
  for (const auto& door : tallies_->doors)
    VOSSIK_TRY(conn_.execute_batch("DROP TRIGGER temp." + held_name(*door.def)));
  VOSSIK_TRY(tallies_->add_to_rollups(conn_));
  for (const auto& door : tallies_->doors) VOSSIK_TRY(conn_.execute_batch(door.stored));
  tallies_->doors.clear();
  tallies_->held = {};
  if (conn_.kept_state(kHeldState).get() == this) conn_.keep_state(kHeldState, nullptr);
  return {};
}

bool HeldRollupDoors::counted_by_hook() const {
  bool known = tallies_->columns_found && !tallies_->doors.empty();
  for (const auto& door : tallies_->doors) known = known && door.known;
  return known;
}

db::IndexResult<std::uint64_t> HeldRollupDoors::update_counted_by_hook(std::string_view sql) {
  HeldDoorTallies& t = *tallies_;
  bool hooked = counted_by_hook();
  // The hook is the connection's only one: none other of the project sets
  // one, and with one set it is left to it.
  if (hooked && sqlite3_preupdate_hook(conn_.raw(), nullptr, nullptr) != nullptr) hooked = false;
  if (hooked) {
    for (const auto& door : t.doors) VOSSIK_TRY(conn_.execute_batch("DROP TRIGGER temp." + held_name(*door.def)));
  }
  auto run = [&]() -> db::IndexResult<std::uint64_t> {
    VOSSIK_TRY_ASSIGN(db::Statement st, conn_.prepare(sql));
    std::optional<HookWhile> hook;
    if (hooked) hook.emplace(conn_.raw(), t);
    VOSSIK_TRY_ASSIGN(const bool row, st.step());
    if (row) return db::IndexError::refusal("an update counted by the pre-update hook yielded rows");
    return static_cast<std::uint64_t>(conn_.changes());
  };
  VOSSIK_TRY_ASSIGN(const std::uint64_t changed, run());
  if (!hooked) return changed;
  if (t.unread) return db::IndexError::sqlite(SQLITE_ERROR, "a reference updated while the rollup doors were held could not be read");
  for (const auto& door : t.doors) VOSSIK_TRY(conn_.execute_batch(door.stand_in));
  return changed;
}

db::IndexResult<std::uint64_t> update_counted_by_hook(db::Connection& conn, std::string_view sql) {
  if (auto* held = static_cast<HeldRollupDoors*>(conn.kept_state(kHeldState).get()))
    return held->update_counted_by_hook(sql);
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(sql));
  VOSSIK_TRY_ASSIGN(const bool row, st.step());
  if (row) return db::IndexError::refusal("an update of references yielded rows");
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace vossik::indexer::resolve
