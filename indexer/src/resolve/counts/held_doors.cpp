#include "resolve/counts/held_doors_internal.hpp"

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

}  // namespace

// What each held door would have added, by the key of the row it updates.
// A key is its values written out with their types, so that the row is
// found again by the same comparisons the door's body makes.
class HeldDoorTallies {
 public:
  struct Door {
    const DoorDef* def = nullptr;
    std::string stored;  // the door's CREATE TRIGGER text
  };
  using Amounts = std::array<std::int64_t, 2>;
  struct Part {
    std::unordered_map<std::string, Amounts> amounts;
    std::string last_key;
    Amounts* last = nullptr;
  };
  std::vector<Door> doors;
  std::array<Part, kParts.size()> parts;

  static void tally(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<HeldDoorTallies*>(sqlite3_user_data(ctx));
    const std::int64_t which = sqlite3_value_int64(argv[0]);
    if (which < 0 || which >= static_cast<std::int64_t>(kParts.size()) ||
        argc != 1 + kParts[static_cast<std::size_t>(which)].keys + kParts[static_cast<std::size_t>(which)].amounts) {
      sqlite3_result_error(ctx, "a held rollup door was tallied with the wrong arguments", -1);
      return;
    }
    const PartDef& def = kParts[static_cast<std::size_t>(which)];
    Part& part = self->parts[static_cast<std::size_t>(which)];
    self->key_.clear();
    for (int i = 1; i <= def.keys; ++i) {
      // A NULL in the key matches no row: the door's body changes nothing.
      if (!append_value(self->key_, argv[i])) return;
    }
    if (part.last == nullptr || part.last_key != self->key_) {
      part.last = &part.amounts.try_emplace(self->key_, Amounts{0, 0}).first->second;
      part.last_key = self->key_;
    }
    for (int i = 0; i < def.amounts; ++i) (*part.last)[static_cast<std::size_t>(i)] += sqlite3_value_int64(argv[1 + def.keys + i]);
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
  static bool append_value(std::string& key, sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    key.push_back(static_cast<char>(type));
    switch (type) {
      case SQLITE_INTEGER: {
        const std::int64_t i = sqlite3_value_int64(v);
        key.append(reinterpret_cast<const char*>(&i), sizeof i);
        return true;
      }
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        key.append(reinterpret_cast<const char*>(&d), sizeof d);
        return true;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
        const auto n = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        if (n > 0) key.append(static_cast<const char*>(p), n);
        return true;
      }
      default:
        return false;
    }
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
};

HeldRollupDoors::HeldRollupDoors(db::Connection& conn) : conn_(conn), tallies_(std::make_unique<HeldDoorTallies>()) {}

HeldRollupDoors::~HeldRollupDoors() {
  // After a failed pass the rollback took the stand-ins with it; after any
  // other end none may outlive the function they call.
  for (const auto& door : tallies_->doors)
    (void)conn_.execute_batch("DROP TRIGGER IF EXISTS temp." + held_name(*door.def));
  sqlite3_create_function_v2(conn_.raw(), kTallyFunction.data(), -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
}

db::IndexResult<std::unique_ptr<HeldRollupDoors>> HeldRollupDoors::hold(db::Connection& conn) {
  std::unique_ptr<HeldRollupDoors> held(new HeldRollupDoors(conn));
  HeldDoorTallies& tallies = *held->tallies_;
  if (sqlite3_create_function_v2(conn.raw(), kTallyFunction.data(), -1, SQLITE_UTF8, &tallies, &HeldDoorTallies::tally,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return held;  // nothing held: the doors fire as ever
  for (std::size_t i = 0; i < kDoors.size(); ++i) {
    const DoorDef& door = kDoors[i];
    std::optional<std::string> stored;
    VOSSIK_TRY(conn.for_each_row("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                                 [&](const db::Statement& row) { stored = row.column_text(0); }, door.name));
    if (!stored) continue;
    const std::optional<std::string> temp = stand_in(door, *stored);
    if (!temp) continue;
    VOSSIK_TRY(conn.execute_batch("DROP TRIGGER " + std::string(door.name) + ";\n" + *temp));
    tallies.doors.push_back(HeldDoorTallies::Door{&door, std::move(*stored)});
  }
  return held;
}

db::IndexStatus HeldRollupDoors::release() {
  for (const auto& door : tallies_->doors)
    VOSSIK_TRY(conn_.execute_batch("DROP TRIGGER temp." + held_name(*door.def)));
  VOSSIK_TRY(tallies_->add_to_rollups(conn_));
  for (const auto& door : tallies_->doors) VOSSIK_TRY(conn_.execute_batch(door.stored));
  tallies_->doors.clear();
  return {};
}

}  // namespace vossik::indexer::resolve
