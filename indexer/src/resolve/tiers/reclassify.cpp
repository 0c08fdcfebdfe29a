// Stages 33 to 37: references whose kind only becomes clear with their
// target. Afterwards a bound 'read' or 'write' targets a field and a bound
// 'type' a type (or, in type position, a Ruby module); C# 'type' references
// that name a namespace segment, a method, a field or a function are marked
// so that reports leave them out of the unresolved population.
#include <map>
#include <set>

#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

std::string type_kinds() { return "(" + std::string(files::type_kinds_sql_list()) + ")"; }

std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// The unresolved C# type references of the pass with the full name each
// spells (its qualifier's key and its name, or the name alone).
struct NamedTypeRef {
  std::string name;
  std::string qualifier;
  std::string full;
};

db::IndexResult<std::vector<NamedTypeRef>> unresolved_type_refs(Pass& pass) {
  std::vector<NamedTypeRef> out;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT r.name, r.qualifier FROM " +
          std::string(pass.full() ? "refs r JOIN" : "temp.scope_refs s CROSS JOIN refs r ON r.id = s.ref_id CROSS JOIN") +
          " files f ON f.id = r.file_id\n"
          " WHERE f.lang = 'csharp' AND r.kind = 'type' AND +r.target_id IS NULL",
      [&](const db::Statement& row) {
        std::string name = row.column_text(0);
        const std::optional<std::string> qualifier = row.column_optional_text(1);
        std::string full = name;
        if (qualifier && qualifier->find_first_not_of(" \t\r\n") != std::string::npos) {
          auto key = qualified_fqn_key(*qualifier, name);
          if (!key) return;
          full = std::move(*key);
        }
        out.push_back(NamedTypeRef{std::move(name), qualifier.value_or(""), std::move(full)});
      }));
  return out;
}

// Every namespace prefix that a qualified C# reference proves by resolving
// to a type of exactly that full name, and every C# type's full name.
struct ProvenPrefixes {
  std::set<std::string> prefixes;
  std::set<std::string> types;
};

db::IndexResult<ProvenPrefixes> proven_prefixes_of_index(Pass& pass, const std::string& lang_r) {
  ProvenPrefixes out;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT r.qualifier, r.name, t.qualified_name FROM refs r JOIN symbols t ON t.id = r.target_id\n"
      " WHERE " + lang_r + " = 'csharp' AND r.kind = 'type' AND r.qualified = 1 AND r.qualifier IS NOT NULL\n"
      "   AND t.kind IN " + type_kinds() + " AND instr(t.qualified_name, '.') > 0",
      [&](const db::Statement& row) {
        const std::string full = row.column_text(2);
        if (qualified_fqn_key(row.column_text(0), row.column_text(1)) != full) return;
        for (std::size_t at = full.find('.'); at != std::string::npos; at = full.find('.', at + 1))
          out.prefixes.insert(full.substr(0, at));
      }));
  if (out.prefixes.empty()) return out;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT qualified_name FROM symbols WHERE lang = 'csharp' AND kind IN " + type_kinds() +
          " AND qualified_name <> ''",
      [&](const db::Statement& row) { out.types.insert(row.column_text(0)); }));
  return out;
}

// The same two questions asked for one full name only, through the
// qualified-name index: a scoped pass has a few names to ask about, where
// the sets above read every qualified C# type reference of the index.
class PrefixProbe {
 public:
  static db::IndexResult<PrefixProbe> prepare(Pass& pass, const std::string& lang_r) {
    VOSSIK_TRY_ASSIGN(db::Statement type,
                      pass.conn.prepare("SELECT 1 FROM symbols WHERE qualified_name = ?1 AND qualified_name <> ''"
                                        " AND +lang = 'csharp' AND +kind IN " + type_kinds() + " LIMIT 1"));
    // Full names starting with "<prefix>." sort from "<prefix>." up to
    // "<prefix>/" ('/' follows '.'). The unary plus keeps SQLite on the
    // qualified-name index instead of walking every type by kind.
    VOSSIK_TRY_ASSIGN(db::Statement proof,
                      pass.conn.prepare("SELECT r.qualifier, r.name, t.qualified_name FROM symbols t\n"
                                        "  CROSS JOIN refs r ON r.target_id = t.id\n"
                                        " WHERE t.qualified_name >= ?1 AND t.qualified_name < ?2 AND +t.kind IN " +
                                        type_kinds() + "\n   AND " + lang_r +
                                        " = 'csharp' AND r.kind = 'type' AND r.qualified = 1 AND r.qualifier IS NOT NULL"));
    return PrefixProbe(std::move(type), std::move(proof));
  }

  // A proven prefix that names no type.
  db::IndexResult<bool> is_namespace_segment(const std::string& full) {
    if (auto it = known_.find(full); it != known_.end()) return it->second;
    VOSSIK_TRY(type_.bind_all(full));
    VOSSIK_TRY_ASSIGN(bool is_type, type_.step());
    type_.reset();
    bool proven = false;
    if (!is_type) {
      VOSSIK_TRY(proof_.bind_all(full + ".", full + "/"));
      for (;;) {
        VOSSIK_TRY_ASSIGN(bool row, proof_.step());
        if (!row) break;
        if (qualified_fqn_key(proof_.column_text(0), proof_.column_text(1)) == proof_.column_text(2)) {
          proven = true;
          break;
        }
      }
      proof_.reset();
    }
    known_.emplace(full, proven);
    return proven;
  }

 private:
  PrefixProbe(db::Statement type, db::Statement proof) : type_(std::move(type)), proof_(std::move(proof)) {}
  db::Statement type_;
  db::Statement proof_;
  std::map<std::string, bool> known_;
};

// The (name, qualifier) of the unresolved references naming a namespace
// prefix proven by qualified references that resolved to a type of exactly
// that full name, in temp.cs_seg_reclass; false when there is none.
db::IndexResult<bool> namespace_prefix_hits(Pass& pass) {
  const std::string lang_r = pass.has_lang ? "r.lang" : "(SELECT f_lang.lang FROM files f_lang WHERE f_lang.id = r.file_id)";
  std::vector<std::pair<std::string, std::string>> hits;
  if (pass.full()) {
    VOSSIK_TRY_ASSIGN(ProvenPrefixes proven, proven_prefixes_of_index(pass, lang_r));
    if (proven.prefixes.empty()) return false;
    VOSSIK_TRY_ASSIGN(std::vector<NamedTypeRef> refs, unresolved_type_refs(pass));
    for (auto& r : refs)
      if (proven.prefixes.contains(r.full) && !proven.types.contains(r.full))
        hits.emplace_back(std::move(r.name), std::move(r.qualifier));
  } else {
    VOSSIK_TRY_ASSIGN(std::vector<NamedTypeRef> refs, unresolved_type_refs(pass));
    if (refs.empty()) return false;
    VOSSIK_TRY_ASSIGN(PrefixProbe probe, PrefixProbe::prepare(pass, lang_r));
    for (auto& r : refs) {
      VOSSIK_TRY(stop_point(pass));
      VOSSIK_TRY_ASSIGN(bool segment, probe.is_namespace_segment(r.full));
      if (segment) hits.emplace_back(std::move(r.name), std::move(r.qualifier));
    }
  }
  if (hits.empty()) return false;
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.cs_seg_reclass;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE cs_seg_reclass (name TEXT NOT NULL, qualifier TEXT NOT NULL, PRIMARY KEY (name, qualifier)) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(db::Statement insert,
                    pass.conn.prepare("INSERT OR IGNORE INTO temp.cs_seg_reclass (name, qualifier) VALUES (?1, ?2)"));
  for (const auto& [name, qualifier] : hits) {
    VOSSIK_TRY(insert.bind_all(name, qualifier));
    VOSSIK_TRY(insert.run());
    insert.reset();
  }
  return true;
}

}  // namespace

db::IndexStatus type_ref_reclassify(Pass& pass) {
  VOSSIK_TRY_ASSIGN(bool has_column, db::column_exists(pass.conn, "refs", "reclassified"));
  if (!has_column) return {};
  // The marking below asks only about the names of the C# type references in
  // scope: a scoped pass lists those names first and takes the symbols of
  // just those names, instead of every C# type, method, field and function.
  std::string symbols = "symbols s";
  if (!pass.full()) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DROP TABLE IF EXISTS temp.cs_ref_names;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE cs_ref_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
        "INSERT OR IGNORE INTO temp.cs_ref_names SELECT refs.name FROM temp.scope_refs s CROSS JOIN refs ON refs.id = s.ref_id\n"
        " WHERE refs.kind = 'type' AND refs.file_id IN (SELECT f.id FROM files f WHERE f.lang = 'csharp');"));
    symbols = "temp.cs_ref_names n CROSS JOIN symbols s ON s.name = n.name";
  }
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.cs_type_names; DROP TABLE IF EXISTS temp.cs_nontype_names;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE cs_type_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE cs_nontype_names (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.cs_type_names SELECT s.name FROM " + symbols +
      " WHERE s.lang = 'csharp' AND s.kind IN " + type_kinds() + " AND s.name <> '';\n"
      "INSERT OR IGNORE INTO temp.cs_nontype_names SELECT s.name FROM " + symbols +
      " WHERE s.lang = 'csharp' AND s.kind IN ('method', 'field', 'function') AND s.name <> '';"));
  // The namespaces' segments are names for the marking alone, which takes
  // only C# type references in scope: a scoped pass without any (a Python
  // edit's) reads no namespace, where the read of every C# namespace cost
  // each pass 0.07 s on the mixed corpus.
  bool any_marked = true;
  if (!pass.full()) {
    VOSSIK_TRY_ASSIGN(any_marked, pass.conn.exists("SELECT 1 FROM temp.cs_ref_names"));
  }
  std::vector<std::string> namespaces;
  if (any_marked) {
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT DISTINCT name FROM symbols WHERE lang = 'csharp' AND kind = 'module' AND name <> ''",
        [&](const db::Statement& row) { namespaces.push_back(row.column_text(0)); }));
  }
  VOSSIK_TRY_ASSIGN(db::Statement insert, pass.conn.prepare("INSERT OR IGNORE INTO temp.cs_nontype_names (name) VALUES (?1)"));
  for (const auto& ns : namespaces) {
    for (const auto& segment : split_trimmed(ns)) {
      VOSSIK_TRY(insert.bind_all(segment));
      VOSSIK_TRY(insert.run());
      insert.reset();
    }
  }
  VOSSIK_TRY_ASSIGN(bool segments, namespace_prefix_hits(pass));
  VOSSIK_TRY(pass.conn.execute_batch("UPDATE refs SET reclassified = 0 WHERE kind = 'type' AND reclassified = 1 " +
                                     pass.scope_filter + ";"));
  // One walk marks both kinds of reference. With every mark cleared just
  // above, the rows it marks are all the marked type references in scope.
  VOSSIK_TRY_ASSIGN(
      std::uint64_t n,
      execute_single(pass.conn,
                     "UPDATE refs SET reclassified = 1 WHERE kind = 'type' AND " + pass.unresolved() + " " + pass.scope_filter +
                         // Reached through the C# files' references, not by reading every reference.
                         "\n   AND refs.file_id IN (SELECT f.id FROM files f WHERE f.lang = 'csharp') AND reclassified = 0\n"
                         "   AND ((refs.name NOT IN (SELECT name FROM temp.cs_type_names)\n"
                         "         AND refs.name IN (SELECT name FROM temp.cs_nontype_names))" +
                         std::string(segments ? "\n        OR EXISTS (SELECT 1 FROM temp.cs_seg_reclass c WHERE c.name = refs.name\n"
                                                "                     AND c.qualifier = COALESCE(refs.qualifier, ''))"
                                              : "") +
                         ")"));
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE temp.cs_type_names; DROP TABLE temp.cs_nontype_names; DROP TABLE IF EXISTS temp.cs_ref_names;\n"
      "DROP TABLE IF EXISTS temp.cs_seg_reclass;"));
  pass.counts.type_ref_reclassified = static_cast<std::uint64_t>(n);
  return {};
}

// What each of stages 34 to 37 takes from temp.bound_kind_refs, by the
// list's columns (a read or write for the last three).
constexpr std::string_view kTypeToMemberAccess =
    "kind = 'type' AND NOT to_type AND NOT ((roles & 65536) != 0 AND to_ruby_module)";
constexpr std::string_view kAccessUnbound = "(roles & 131072) != 0 AND NOT to_field";
constexpr std::string_view kAccessToType = "to_type";
constexpr std::string_view kAccessToMemberAccess = "NOT to_field";

// The bound type, read and write references of the pass with what their
// targets are, read once for stages 34 to 37 (temp.bound_kind_refs): each
// stage then visits only the references it may change instead of reading
// every reference. The stages change only kinds to 'type' or
// 'member_access' and unbind, so no reference becomes one a later stage
// would change without being listed here; each stage still tests the
// reference's kind and target as they are at its turn. Only the references
// some stage takes are listed: a type bound to a type and a read or write
// bound to a field are most of them (970,000 of 1.16 M on the mixed corpus).
db::IndexStatus type_ref_member_access(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.bound_kind_refs;\n" +
      std::string(table::kBoundKindRefs.create) + "\n"
      "INSERT INTO temp.bound_kind_refs (ref_id, kind, roles, to_type, to_field, to_ruby_module)\n"
      "SELECT ref_id, kind, roles, to_type, to_field, to_ruby_module FROM (\n"
      "  SELECT refs.id AS ref_id, refs.kind AS kind, refs.roles AS roles, s.kind IN " + type_kinds() + " AS to_type,\n"
      "         s.kind = 'field' AS to_field, " + ruby_module_predicate() + " AS to_ruby_module\n"
      "    FROM refs CROSS JOIN symbols s ON s.id = refs.target_id\n"
      "   WHERE refs.kind IN ('type', 'read', 'write') AND +refs.target_id IS NOT NULL " + pass.scope_filter + ")\n"
      " WHERE (" + std::string(kTypeToMemberAccess) + ")\n"
      "    OR (kind IN ('read', 'write') AND ((" + std::string(kAccessUnbound) + ") OR (" + std::string(kAccessToType) +
      ") OR (" + std::string(kAccessToMemberAccess) + ")));"));
  VOSSIK_TRY_ASSIGN(pass.counts.type_ref_member_access,
                    execute_single(pass.conn,
                                   "UPDATE refs SET kind = 'member_access'\n"
                                   " WHERE refs.id IN (SELECT ref_id FROM temp.bound_kind_refs WHERE " +
                                       std::string(kTypeToMemberAccess) + ")\n"
                                   "   AND kind = 'type' AND target_id IS NOT NULL"));
  return {};
}

namespace {

// The listed read and write references that `test` (over the list's
// columns) picks and that are still bound reads or writes.
std::string bound_access_refs(std::string_view test) {
  return " WHERE refs.id IN (SELECT ref_id FROM temp.bound_kind_refs WHERE kind IN ('read', 'write') AND " +
         std::string(test) + ")\n   AND kind IN ('read', 'write') AND target_id IS NOT NULL";
}

}  // namespace

db::IndexStatus access_ref_unbound(Pass& pass) {
  // A member of an object or struct can only mean a field.
  VOSSIK_TRY_ASSIGN(pass.counts.access_ref_unbound,
                    execute_single(pass.conn,
                                   "UPDATE refs SET " + std::string(pass.has_resolved_by ? "target_id = NULL, resolved_by = NULL"
                                                                                       : "target_id = NULL") +
                                       "\n" + bound_access_refs(kAccessUnbound)));
  return {};
}

db::IndexStatus access_ref_to_type(Pass& pass) {
  VOSSIK_TRY_ASSIGN(pass.counts.access_ref_to_type,
                    execute_single(pass.conn, "UPDATE refs SET kind = 'type'\n" + bound_access_refs(kAccessToType)));
  return {};
}

db::IndexStatus access_ref_to_member_access(Pass& pass) {
  VOSSIK_TRY_ASSIGN(pass.counts.access_ref_to_member_access,
                    execute_single(pass.conn, "UPDATE refs SET kind = 'member_access'\n" + bound_access_refs(kAccessToMemberAccess)));
  return pass.conn.execute_batch("DROP TABLE temp.bound_kind_refs;");
}

}  // namespace vossik::indexer::resolve
