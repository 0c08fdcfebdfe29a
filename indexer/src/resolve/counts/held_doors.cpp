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

// A door, the body it is known by, and what stands in for it while held:
// the temporary trigger's call (the door's index, the key of the row its
// body updates, the amount it adds) and the statement that adds a tally to
// that row (?1.. the key, then the amount).
struct DoorDef {
  std::string_view name;
  std::string_view body;
  std::string_view tally;
  std::string_view add;
  int keys;
};

constexpr std::array<DoorDef, 2> kDoors = {{
    {"file_refs_rollup_on_edit",
     "BEGIN\n    UPDATE file_refs_rollup SET changes = changes + 1\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND file_id = OLD.file_id;\nEND",
     "(0, COALESCE(OLD.generation_id, -1), OLD.file_id, 1)",
     "UPDATE file_refs_rollup SET changes = changes + ?3 WHERE generation_id = ?1 AND file_id = ?2", 2},
    {"refs_rollup_on_bind",
     "BEGIN\n    UPDATE refs_rollup SET resolved = resolved + (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL)\n"
     "     WHERE generation_id = COALESCE(OLD.generation_id, -1) AND lang = OLD.lang AND ref_kind = OLD.kind AND "
     "qualifier_captured = (OLD.qualifier IS NOT NULL) AND reclassified = OLD.reclassified;\nEND",
     "(1, COALESCE(OLD.generation_id, -1), OLD.lang, OLD.kind, OLD.qualifier IS NOT NULL, OLD.reclassified,\n"
     "  (NEW.target_id IS NOT NULL) - (OLD.target_id IS NOT NULL))",
     "UPDATE refs_rollup SET resolved = resolved + ?6 WHERE generation_id = ?1 AND lang = ?2 AND ref_kind = ?3 AND "
     "qualifier_captured = ?4 AND reclassified = ?5",
     5},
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
  return "CREATE TEMP TRIGGER " + held_name(door) + " " + std::string(event.substr(0, on)) + " ON main.refs\n" +
         std::string(event.substr(on + kOn.size())) + "\nBEGIN SELECT " + std::string(kTallyFunction) +
         std::string(door.tally) + "; END";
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
    std::unordered_map<std::string, std::int64_t> amounts;
    std::string last_key;
    std::int64_t* last = nullptr;
  };
  std::vector<Door> doors;
  std::array<int, kDoors.size()> held_at{-1, -1};  // index in `doors` by kDoors index

  static void tally(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* self = static_cast<HeldDoorTallies*>(sqlite3_user_data(ctx));
    const std::int64_t which = sqlite3_value_int64(argv[0]);
    const int at = which >= 0 && which < static_cast<std::int64_t>(kDoors.size()) ? self->held_at[which] : -1;
    if (at < 0 || argc != kDoors[which].keys + 2) {
      sqlite3_result_error(ctx, "a held rollup door was tallied with the wrong arguments", -1);
      return;
    }
    Door& door = self->doors[at];
    self->key_.clear();
    for (int i = 1; i <= door.def->keys; ++i) {
      // A NULL in the key matches no row: the door's body changes nothing.
      if (!append_value(self->key_, argv[i])) return;
    }
    const std::int64_t amount = sqlite3_value_int64(argv[argc - 1]);
    if (door.last == nullptr || door.last_key != self->key_) {
      door.last = &door.amounts[self->key_];
      door.last_key = self->key_;
    }
    *door.last += amount;
  }

  // Adds each tally to its row, as the door's body would have one firing at
  // a time.
  db::IndexStatus add_to_rollups(db::Connection& conn) {
    for (Door& door : doors) {
      VOSSIK_TRY_ASSIGN(db::Statement add, conn.prepare(door.def->add));
      for (const auto& [key, amount] : door.amounts) {
        if (amount == 0) continue;
        add.reset();
        std::size_t at = 0;
        for (int i = 1; i <= door.def->keys; ++i) VOSSIK_TRY(bind_value(add, i, key, at));
        VOSSIK_TRY(add.bind(door.def->keys + 1, amount));
        VOSSIK_TRY(add.run());
      }
      door.amounts.clear();
      door.last = nullptr;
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
    tallies.held_at[i] = static_cast<int>(tallies.doors.size());
    tallies.doors.push_back(HeldDoorTallies::Door{&door, std::move(*stored), {}, {}, nullptr});
  }
  return held;
}

db::IndexStatus HeldRollupDoors::release() {
  for (const auto& door : tallies_->doors)
    VOSSIK_TRY(conn_.execute_batch("DROP TRIGGER temp." + held_name(*door.def)));
  VOSSIK_TRY(tallies_->add_to_rollups(conn_));
  for (const auto& door : tallies_->doors) VOSSIK_TRY(conn_.execute_batch(door.stored));
  tallies_->doors.clear();
  tallies_->held_at.fill(-1);
  return {};
}

}  // namespace vossik::indexer::resolve
