// An index's stored result keyed by place instead of by row id: every
// symbol, reference (with its target, rule, kind and influence), import,
// reference count and symbol edge named by its file's path and its lines,
// so that two indexes of the same files compare equal whatever ids their
// histories gave. For the test programs that link the indexer.
#pragma once

#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::testing {

// One line a row, sorted; a failed read leaves a line that says so.
inline std::string keyed_index_state(indexer::db::Connection& conn) {
  const auto place = [](std::string_view id) {
    std::string sql =
        "(SELECT sf.path || ':' || s.name || ':' || s.kind || ':' || s.start_line || ':' || s.start_col"
        " FROM symbols s JOIN files sf ON sf.id = s.file_id WHERE s.id = ";
    sql.append(id);
    sql.push_back(')');
    return sql;
  };
  const std::string sql =
      "SELECT line FROM (\n"
      "SELECT 'sym ' || f.path || ':' || s.name || ':' || s.kind || ':' || s.start_line || ':' || s.start_col || ':'"
      " || s.end_line || ':' || s.end_col || ':' || COALESCE(s.signature, '-') || ':' || COALESCE(s.qualified_name, '-')"
      " || ':' || s.visibility || ':' || s.ref_count || ':' || COALESCE(" + place("s.parent_id") + ", '-') AS line"
      " FROM symbols s JOIN files f ON f.id = s.file_id\n"
      "UNION ALL SELECT 'ref ' || f.path || ':' || r.start_line || ':' || r.start_col || ':' || r.end_line || ':'"
      " || r.end_col || ':' || r.name || ':' || r.kind || ':' || r.roles || ':' || r.qualified || ':'"
      " || COALESCE(r.qualifier, '-') || ':' || COALESCE(r.resolved_by, '-') || ':' || r.reclassified || ':'"
      " || COALESCE(r.influence, 'n') || ' -> ' || COALESCE(" + place("r.target_id") + ", '-')"
      " FROM refs r JOIN files f ON f.id = r.file_id\n"
      "UNION ALL SELECT 'imp ' || f.path || ':' || i.module || ':' || COALESCE(i.alias, '-') || ':' || i.start_line"
      " || ':' || COALESCE(i.bound_name, '-') FROM imports i JOIN files f ON f.id = i.file_id\n"
      "UNION ALL SELECT 'edge ' || " + place("e.from_id") + " || ' -> ' || " + place("e.to_id") + " || ':' || e.weight"
      " FROM symbol_edges e\n"
      ") ORDER BY line";
  std::string out;
  auto st = conn.for_each_row(sql, [&](const indexer::db::Statement& row) { out += row.column_text(0) + "\n"; });
  if (!st.ok()) return "the keyed read failed: " + st.error().display() + "\n";
  return out;
}

}  // namespace vossik::testing
