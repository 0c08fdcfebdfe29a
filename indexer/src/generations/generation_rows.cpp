// The generation rows as the plug-in reports show them.
#include <fmt/format.h>
#include <sqlite3.h>

#include "vossik/indexer/generations/generations.hpp"

namespace vossik::indexer::generations {

// Steps the statement by hand so that the raw column types can be checked on each row. One bad row
// fails the whole call; the lines gathered so far are dropped.
Result<std::vector<std::string>> generation_status_lines(db::Connection& conn) {
  auto prepared = conn.prepare("SELECT id, state, digest, reason FROM plugin_generations ORDER BY id");
  if (!prepared.ok()) return Error(std::move(prepared).error());
  db::Statement& rows = *prepared;
  std::vector<std::string> lines;
  for (;;) {
    auto step = rows.step();
    if (!step.ok()) return Error(std::move(step).error());
    if (!*step) break;
    sqlite3_stmt* raw = rows.raw();
    // SQLite lets a column hold a value of another type and converts it on reading. The types are
    // checked before the column reads below, because SQLite leaves the reported type undefined
    // after a conversion.
    const int want[] = {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT};
    for (int col = 0; col < 3; ++col) {
      if (sqlite3_column_type(raw, col) != want[col])
        return Error(fmt::format("invalid column type at index {} of plugin_generations", col));
    }
    // The reason is checked apart from the others because it is the one column here that may be
    // null.
    int reason_type = sqlite3_column_type(raw, 3);
    if (reason_type != SQLITE_TEXT && reason_type != SQLITE_NULL)
      return Error("invalid column type at index 3 of plugin_generations");
    std::int64_t id = rows.column_int64(0);
    std::string state = rows.column_text(1);
    std::string digest = rows.column_text(2);
    std::optional<std::string> reason = rows.column_optional_text(3);
    // Generation 7 in state `failed` with reason `x` and digest `ab` reads `generation 7 failed
    // (x)  ab`; without a reason the parentheses go too.
    lines.push_back(reason ? fmt::format("generation {} {} ({})  {}", id, state, *reason, digest)
                           : fmt::format("generation {} {}  {}", id, state, digest));
  }
  return lines;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> generation_id_state_rows(
    db::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  auto st = conn.for_each_row("SELECT id, state FROM plugin_generations ORDER BY id",
                              [&](const db::Statement& row) -> db::IndexStatus {
                                // A row of the wrong type returns a refusal instead of adding a
                                // converted value to the list.
                                if (sqlite3_column_type(row.raw(), 0) != SQLITE_INTEGER ||
                                    sqlite3_column_type(row.raw(), 1) != SQLITE_TEXT)
                                  return db::IndexError::refusal(
                                      "invalid column type in plugin_generations");
                                out.emplace_back(row.column_int64(0), row.column_text(1));
                                return {};
                              });
  if (!st.ok()) return Error(std::move(st).error());
  return out;
}

}  // namespace vossik::indexer::generations
