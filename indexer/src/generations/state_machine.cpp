/*
 * Keeps each plug-in generation's state as a word in plugin_generations and converts between those
 * words and the enum. A generation starts as requested and moves through set_generation_state,
 * while a failure also stores its reason and detail. next_action tells a worker what to take up
 * next: the oldest generation in flight, or else the oldest awaiting deletion. Only
 * fail_generation opens a transaction; a caller who wants other writes to stand or fall together
 * must supply one.
 */
#include "vossik/indexer/generations/state_machine.hpp"

#include <fmt/format.h>

#include "vossik/indexer/generations/components.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::generations {

// The enum value is the index into the table, so the enumerators and the words must stay in the
// same order.
std::string_view state_word(GenerationState state) { return GENERATION_STATES[static_cast<std::size_t>(state)]; }

// The reverse of state_word, with the same dependence on order. A word not in the table gives an
// empty result, which next_action turns into an error.
std::optional<GenerationState> parse_state_word(std::string_view word) {
  for (std::size_t i = 0; i < GENERATION_STATES.size(); ++i) {
    if (GENERATION_STATES[i] == word) return static_cast<GenerationState>(i);
  }
  return std::nullopt;
}

// Indexes its table by enum value as state_word does, so a new reason needs its word at the
// matching position.
std::string_view reason_word(GenerationFailureReason reason) {
  return GENERATION_FAILURE_REASONS[static_cast<std::size_t>(reason)];
}

// Adds a generation in the requested state and returns its id. created_at is written as 0, so age
// has to be judged by id.
db::IndexResult<std::int64_t> create_generation(db::Connection& conn, std::string_view activation_digest) {
  VOSSIK_TRY(conn.execute(
      "INSERT INTO plugin_generations (created_at, state, activation_digest)\n"
      "         VALUES (0, ?1, ?2)",
      state_word(GenerationState::Requested), activation_digest));
  // Read straight after the insert, because a later insert on this connection would change it.
  const std::int64_t id = conn.last_insert_rowid();
  VOSSIK_TRY_ASSIGN(bool scoped, capabilities_have_generation_column(conn));
  // Reserved components get their grants per generation only where the capabilities table has a
  // generation column.
  if (scoped) VOSSIK_TRY(grant_reserved_components(conn, id));
  return id;
}

// Does not check whether the move is allowed or the word is known; that is up to the caller.
// SQLite counts matched rows even when the value stays the same, so zero changes means the id is
// missing, and setting the current state again succeeds.
db::IndexStatus set_generation_state(db::Connection& conn, std::int64_t id, std::string_view state) {
  VOSSIK_TRY_ASSIGN(std::int64_t changed,
                    conn.execute("UPDATE plugin_generations SET state = ?2 WHERE id = ?1", id, state));
  if (changed == 0)
    return db::IndexError::refusal(fmt::format("generation {} does not exist, so it cannot move to {}", id, state));
  return {};
}

// Shortens by bytes without splitting a UTF-8 character. With a limit of 10 and a three-byte
// character at bytes 8 to 10, the cut steps from 10 to 8 and bytes 0 to 7 are kept.
std::string bound_failure_detail(std::string_view detail) {
  if (detail.size() <= MAX_FAILURE_DETAIL_BYTES) return std::string(detail);
  std::size_t cut = MAX_FAILURE_DETAIL_BYTES;
  // Back off continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
  return std::string(detail.substr(0, cut));
}

// Needs a surrounding transaction: the failure row is written before the state change, which
// refuses an unknown id. A second failure of the same generation replaces the first one's reason
// and detail.
db::IndexStatus fail_generation_in_transaction(db::Connection& conn, std::int64_t id, std::string_view reason,
                                               std::string_view detail) {
  VOSSIK_TRY(conn.execute(
      "INSERT OR REPLACE INTO generation_failures (generation_id, reason, detail)\n"
      "         VALUES (?1, ?2, ?3)",
      id, reason, bound_failure_detail(detail)));
  return set_generation_state(conn, id, state_word(GenerationState::Failed));
}

// Uses the caller's transaction if one is open, and otherwise its own, so the failure row and the
// failed state are stored together or not at all.
db::IndexStatus fail_generation(db::Connection& conn, std::int64_t id, std::string_view reason,
                                std::string_view detail) {
  if (!conn.is_autocommit()) return fail_generation_in_transaction(conn, id, reason, detail);
  VOSSIK_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  db::IndexStatus st = fail_generation_in_transaction(conn, id, reason, detail);
  if (!st.ok()) {
    (void)conn.execute_batch("ROLLBACK");
    return st;
  }
  return conn.execute_batch("COMMIT");
}

// Returns the stored word unparsed, or empty when the id does not exist.
db::IndexResult<std::optional<std::string>> generation_state(db::Connection& conn, std::int64_t id) {
  std::optional<std::string> out;
  VOSSIK_TRY(conn.for_each_row("SELECT state FROM plugin_generations WHERE id = ?1",
                               [&](const db::Statement& row) { out = row.column_text(0); }, id));
  return out;
}

// Builds the list from the constant table, so the words are quoted in place instead of bound.
// Words a and b would give state IN ('a', 'b').
std::string in_flight_state_predicate() {
  std::string out = "state IN (";
  for (std::size_t i = 0; i < IN_FLIGHT_STATES.size(); ++i) {
    if (i) out += ", ";
    out += "'" + std::string(IN_FLIGHT_STATES[i]) + "'";
  }
  return out + ")";
}

db::IndexResult<std::optional<NextAction>> next_action(db::Connection& conn) {
  std::optional<NextAction> out;
  // The row callback cannot return an error, so a word that does not parse is carried out and
  // reported after the query.
  std::optional<std::string> unknown;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT id, state FROM plugin_generations WHERE " + in_flight_state_predicate() + " ORDER BY id LIMIT 1",
      [&](const db::Statement& row) {
        std::string word = row.column_text(1);
        if (auto s = parse_state_word(word)) out = NextAction{row.column_int64(0), *s};
        else unknown = word;
      }));
  if (unknown) return db::IndexError::integrity("unknown plugin generation state " + *unknown);
  if (out) return out;
  // Deletion is offered only when nothing is in flight.
  VOSSIK_TRY_ASSIGN(auto deleting,
                    conn.query_optional_int64("SELECT id FROM plugin_generations WHERE state = ?1 ORDER BY id LIMIT 1",
                                              state_word(GenerationState::Deleting)));
  if (deleting) return std::optional<NextAction>(NextAction{*deleting, GenerationState::Deleting});
  return std::optional<NextAction>();
}

// Should several rows be active, the one with the highest id is taken.
db::IndexResult<std::int64_t> current_generation(db::Connection& conn) {
  return conn.query_int64("SELECT id FROM plugin_generations WHERE state = 'active' ORDER BY id DESC LIMIT 1");
}

// Returns the ids in the deleting state only, oldest first.
db::IndexResult<std::vector<std::int64_t>> generation_ids_in_state(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  VOSSIK_TRY(conn.for_each_row("SELECT id FROM plugin_generations WHERE state = ?1 ORDER BY id",
                               [&](const db::Statement& row) { ids.push_back(row.column_int64(0)); },
                               state_word(GenerationState::Deleting)));
  return ids;
}

db::IndexResult<bool> has_generations_table(db::Connection& conn) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'plugin_generations'");
}

// The left join keeps generations that have no failure row; their reason is empty.
db::IndexResult<std::vector<GenerationListing>> list_generations(db::Connection& conn) {
  std::vector<GenerationListing> rows;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT g.id, g.state, f.reason FROM plugin_generations g LEFT JOIN generation_failures f ON "
      "f.generation_id = g.id ORDER BY g.id",
      [&](const db::Statement& row) {
        rows.push_back(GenerationListing{row.column_int64(0), row.column_text(1), row.column_optional_text(2)});
      }));
  return rows;
}

}  // namespace vossik::indexer::generations
