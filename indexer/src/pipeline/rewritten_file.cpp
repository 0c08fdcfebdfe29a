#include "pipeline/rewritten_file_internal.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kSymbolsOfFile =
    "SELECT id, name, kind, visibility, signature, qualified_name, is_extension, parent_id FROM symbols\n"
    " WHERE file_id = ?1 ORDER BY id";

// A file's symbols in file order (ids grow in the order they were written,
// parents first): each one's identity and the facts the resolver reads.
db::IndexResult<std::vector<StoredSymbol>> symbols_of_file(db::Connection& conn, std::int64_t file_id) {
  std::vector<StoredSymbol> out;
  std::unordered_map<std::int64_t, std::size_t> at;  // id -> index
  std::map<std::string, std::size_t> rank;           // identity without rank -> equals so far
  VOSSIK_TRY(conn.for_each_row(
      kSymbolsOfFile,
      [&](const db::Statement& row) {
        StoredSymbol s;
        s.id = row.column_int64(0);
        s.name = row.column_text(1);
        const std::string kind = row.column_text(2);
        std::string chain;       // the parents' names and kinds
        std::string kind_chain;  // the parents' kinds alone
        if (!row.is_null(7)) {
          if (auto p = at.find(row.column_int64(7)); p != at.end()) {
            const StoredSymbol& parent = out[p->second];
            chain = parent.identity;
            kind_chain = parent.facts.substr(0, parent.facts.find('\x1d'));
          }
        }
        std::string identity = chain + '\x1e' + kind + '\x1f' + s.name;
        const std::size_t n = rank[identity]++;
        s.identity = identity + '\x1c' + std::to_string(n);
        // Kinds of the parents first (read back above), then the row's own facts.
        s.facts = kind_chain + '/' + kind + '\x1d' + row.column_text(3) + '\x1f' +
                  (row.is_null(4) ? std::string("\x01") : row.column_text(4)) + '\x1f' +
                  (row.is_null(5) ? std::string("\x01") : row.column_text(5)) + '\x1f' + row.column_text(6);
        at.emplace(s.id, out.size());
        out.push_back(std::move(s));
      },
      file_id));
  return out;
}

struct Imports {
  std::vector<std::string> list;
  std::set<std::string> names;
};

db::IndexResult<Imports> imports_of_file(db::Connection& conn, std::int64_t file_id) {
  Imports out;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT module, alias, bound_name FROM imports WHERE file_id = ?1 ORDER BY id",
      [&](const db::Statement& row) {
        out.list.push_back(row.column_text(0) + '\x1f' + (row.is_null(1) ? std::string("\x01") : row.column_text(1)));
        if (!row.is_null(2)) out.names.insert(row.column_text(2));
      },
      file_id));
  return out;
}

// The facts of a file's symbols by name, each list sorted: two files define
// a name alike when their lists are equal.
std::map<std::string, std::vector<std::string>> facts_by_name(const std::vector<StoredSymbol>& symbols) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& s : symbols) out[s.name].push_back(s.facts);
  for (auto& [name, facts] : out) std::sort(facts.begin(), facts.end());
  return out;
}

}  // namespace

db::IndexResult<RewrittenFile> read_rewritten_file(db::Connection& conn, std::int64_t file_id) {
  RewrittenFile out;
  VOSSIK_TRY_ASSIGN(out.symbols, symbols_of_file(conn, file_id));
  VOSSIK_TRY_ASSIGN(Imports imports, imports_of_file(conn, file_id));
  out.imports = std::move(imports.list);
  out.import_names = std::move(imports.names);
  VOSSIK_TRY(conn.for_each_row(
      "SELECT r.id, r.target_id FROM symbols s CROSS JOIN refs r ON r.target_id = s.id\n"
      " WHERE s.file_id = ?1 AND r.file_id <> ?1",
      [&](const db::Statement& row) { out.incoming.emplace_back(row.column_int64(0), row.column_int64(1)); }, file_id));
  VOSSIK_TRY(conn.for_each_row(
      "SELECT name, kind, qualifier, target_id, resolved_by FROM refs WHERE file_id = ?1",
      [&](const db::Statement& row) {
        out.own.push_back(StoredRefDecision{row.column_text(0), row.column_text(1), row.column_optional_text(2),
                                            row.column_optional_int64(3), row.column_optional_int64(4)});
      },
      file_id));
  return out;
}

db::IndexResult<std::set<std::string>> changed_names(db::Connection& conn, const RewrittenFile& old,
                                                     std::int64_t new_file_id) {
  VOSSIK_TRY_ASSIGN(std::vector<StoredSymbol> now, symbols_of_file(conn, new_file_id));
  VOSSIK_TRY_ASSIGN(Imports imports, imports_of_file(conn, new_file_id));
  std::set<std::string> out;
  if (imports.list != old.imports) {
    for (const auto& s : old.symbols) out.insert(s.name);
    for (const auto& s : now) out.insert(s.name);
    out.insert(old.import_names.begin(), old.import_names.end());
    out.insert(imports.names.begin(), imports.names.end());
    return out;
  }
  const auto before = facts_by_name(old.symbols);
  const auto after = facts_by_name(now);
  for (const auto& [name, facts] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != facts) out.insert(name);
  }
  for (const auto& [name, facts] : after) {
    if (!before.count(name)) out.insert(name);
  }
  return out;
}

db::IndexStatus carry_decisions(db::Connection& conn, const RewrittenFile& old, std::int64_t new_file_id) {
  VOSSIK_TRY_ASSIGN(std::vector<StoredSymbol> now, symbols_of_file(conn, new_file_id));
  std::unordered_map<std::string, std::int64_t> new_by_identity;
  for (const auto& s : now) new_by_identity.emplace(s.identity, s.id);
  std::unordered_map<std::int64_t, std::int64_t> renumbered;  // old symbol id -> new one
  std::unordered_set<std::int64_t> old_ids;
  for (const auto& s : old.symbols) {
    old_ids.insert(s.id);
    if (auto it = new_by_identity.find(s.identity); it != new_by_identity.end()) renumbered.emplace(s.id, it->second);
  }
  bool carried = false;

  // Other files' references bound into the old symbols (their targets are
  // NULL since the old row went).
  if (!old.incoming.empty() && !renumbered.empty()) {
    VOSSIK_TRY_ASSIGN(db::Statement bind,
                      conn.prepare("UPDATE refs SET target_id = ?1 WHERE id = ?2 AND target_id IS NULL"));
    for (const auto& [ref, target] : old.incoming) {
      auto it = renumbered.find(target);
      if (it == renumbered.end()) continue;
      bind.reset();
      VOSSIK_TRY(bind.bind_all(it->second, ref));
      VOSSIK_TRY(bind.run());
      carried = true;
    }
  }

  // The file's own references: one decision per key, when the old
  // references of that key all had it.
  struct Decision {
    std::optional<std::int64_t> target, rule;
    bool mixed = false;
  };
  std::map<std::tuple<std::string, std::string, std::optional<std::string>>, Decision> by_key;
  for (const auto& r : old.own) {
    auto key = std::make_tuple(r.name, r.kind, r.qualifier);
    std::optional<std::int64_t> target = r.target;
    if (target) {
      if (auto it = renumbered.find(*target); it != renumbered.end()) {
        target = it->second;
      } else if (old_ids.count(*target)) {
        target.reset();  // a symbol of the old file that did not come back
      }
    }
    auto [it, fresh] = by_key.try_emplace(key, Decision{target, r.target ? r.rule : std::nullopt, false});
    if (!fresh && (it->second.target != target || it->second.rule != (r.target ? r.rule : std::nullopt)))
      it->second.mixed = true;
  }
  bool any_own = false;
  for (const auto& [key, d] : by_key) any_own = any_own || (!d.mixed && d.target);
  if (any_own) {
    VOSSIK_TRY(conn.execute_batch(
        "CREATE TEMP TABLE IF NOT EXISTS carried_ref_decisions (name TEXT NOT NULL, kind TEXT NOT NULL, qualifier TEXT,\n"
        "  target_id INTEGER NOT NULL, rule INTEGER);\n"
        "CREATE INDEX IF NOT EXISTS temp.ix_carried_ref_decisions ON carried_ref_decisions (name, kind, qualifier);\n"
        "DELETE FROM temp.carried_ref_decisions;"));
    VOSSIK_TRY_ASSIGN(db::Statement put,
                      conn.prepare("INSERT INTO temp.carried_ref_decisions (name, kind, qualifier, target_id, rule)"
                                   " VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (const auto& [key, d] : by_key) {
      if (d.mixed || !d.target) continue;
      put.reset();
      VOSSIK_TRY(put.bind_all(std::get<0>(key), std::get<1>(key), std::get<2>(key), *d.target, d.rule));
      VOSSIK_TRY(put.run());
    }
    VOSSIK_TRY(conn.execute(
        "UPDATE refs SET (target_id, resolved_by) = (c.target_id, c.rule) FROM temp.carried_ref_decisions c\n"
        " WHERE refs.file_id = ?1 AND refs.target_id IS NULL AND c.name = refs.name AND c.kind = refs.kind\n"
        "   AND c.qualifier IS refs.qualifier",
        new_file_id));
    VOSSIK_TRY(conn.execute_batch("DELETE FROM temp.carried_ref_decisions;"));
    carried = true;
  }

  // The counts readers see on the new symbols until the pass recounts.
  if (carried) {
    VOSSIK_TRY(conn.execute(
        "UPDATE symbols SET ref_count = (SELECT COUNT(*) FROM refs WHERE refs.target_id = symbols.id)\n"
        " WHERE file_id = ?1",
        new_file_id));
  }
  return {};
}

}  // namespace vossik::indexer::pipeline
