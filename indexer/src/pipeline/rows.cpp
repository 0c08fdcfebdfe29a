/*
 * Turns what was extracted from one source file into symbol, reference and import rows, and tells
 * whether rows already stored say the same, so that they can be patched in place instead of
 * rewritten. The insert functions and the comparisons share the helpers that derive column values
 * (qualified names, merged roles, signed attribute lines), so a change to what is written has to
 * reach what is compared. Comparisons walk the stored rows by id against the list in its own
 * order, and hand out line pairs, column moves, a rename or row differences. The update functions
 * then apply those results, which hold only when the comparison succeeded. Nothing here opens a
 * transaction, so callers that need several of these steps to take effect together must hold one.
 * The last function is separate: it queues path names whose dependants must be looked at again.
 */
#include "pipeline/rows_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "vossik/core/language_naming.hpp"
#include "db/chunked_insert_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"

namespace vossik::indexer::pipeline {

namespace {

// The order of these columns is the order in which `insert_symbols` binds its values, counted from
// the row's first parameter. A column added here also needs its bind, the count in
// `symbol_insert`, and a place in the comparison in `symbols_match`.
constexpr std::string_view kSymbolColumns =
    "INSERT INTO symbols (file_id, name, kind, lang, parent_id, signature, doc, start_line, start_col, "
    "end_line, end_col, qualified_name, visibility, is_extension, attr_start_line, contribution_id, "
    "generation_id) VALUES ";
// The same columns with `id` in front, so the shared binder works for both texts when it starts
// one parameter later.
constexpr std::string_view kSymbolWithIdColumns =
    "INSERT INTO symbols (id, file_id, name, kind, lang, parent_id, signature, doc, start_line, start_col, "
    "end_line, end_col, qualified_name, visibility, is_extension, attr_start_line, contribution_id, "
    "generation_id) VALUES ";
constexpr std::string_view kRefColumns =
    "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, roles, qualified, "
    "qualifier, lang, contribution_id, generation_id) VALUES ";
// As for symbols, `id` comes first and shifts the other parameters by one; `insert_ref_rows`
// relies on that.
constexpr std::string_view kRefWithIdColumns =
    "INSERT INTO refs (id, file_id, name, kind, start_line, start_col, end_line, end_col, roles, qualified, "
    "qualifier, lang, contribution_id, generation_id) VALUES ";
constexpr std::string_view kImportColumns =
    "INSERT INTO imports (file_id, module, alias, start_line, bound_name, lang, contribution_id, generation_id) "
    "VALUES ";

using db::ChunkedInsert;

// The number is the count of columns in the text and so of values bound for a row: 17 here, 18
// with the id. It is used with one row per run, because its caller needs the id of each row before
// it binds the next.
const ChunkedInsert& symbol_insert() {
  static const ChunkedInsert ins(kSymbolColumns, 17, {1});
  return ins;
}
const ChunkedInsert& symbol_with_id_insert() {
  static const ChunkedInsert ins(kSymbolWithIdColumns, 18, {128, 16, 4, 1});
  return ins;
}
const ChunkedInsert& ref_insert() {
  static const ChunkedInsert ins(kRefColumns, 13, {256, 64, 16, 4, 1});
  return ins;
}
const ChunkedInsert& ref_with_id_insert() {
  static const ChunkedInsert ins(kRefWithIdColumns, 14, {64, 16, 4, 1});
  return ins;
}
const ChunkedInsert& import_insert() {
  static const ChunkedInsert ins(kImportColumns, 8, {64, 8, 1});
  return ins;
}

// What makes two references the same row: name, kind and full span. The views borrow their text
// from the reference list or from the current row of a statement, so a key may not outlive its
// source.
struct RefKey {
  std::string_view name;
  std::string_view kind;
  std::uint32_t sl, sc, el, ec;
  bool operator==(const RefKey&) const = default;
};

struct RefKeyHash {
  std::size_t operator()(const RefKey& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.name);
    h = h * 1000003u ^ std::hash<std::string_view>{}(k.kind);
    h = h * 1000003u ^ (static_cast<std::size_t>(k.sl) << 32 | k.sc);
    h = h * 1000003u ^ (static_cast<std::size_t>(k.el) << 32 | k.ec);
    return h;
  }
};

}  // namespace

// Folds two optional lines into one column, with the sign telling them apart. Attribute at 10 and
// doc at 8 give 8, an attribute alone at 10 gives 10, a doc alone at 8 gives -8, and neither gives
// NULL. Code that moves or compares this column has to treat the sign apart from the line, as
// `signed_is` and `move_stored_lines` do.
std::optional<std::int64_t> attr_start_line(const plugins::RawSymbol& s) {
  if (s.attr_start_line && s.doc_start_line)
    return static_cast<std::int64_t>(std::min(*s.attr_start_line, *s.doc_start_line));
  if (s.attr_start_line) return static_cast<std::int64_t>(*s.attr_start_line);
  if (s.doc_start_line) return -static_cast<std::int64_t>(*s.doc_start_line);
  return std::nullopt;
}

namespace {

// A module named as a test module (kTestModuleCondition's names).
bool is_test_module(const plugins::RawSymbol& s) {
  // The kind counts as well as the name: a function called `tests` is no test module. Of modules,
  // `io_tests` matches and `latest` does not, since the suffix needs its underscore.
  if (s.kind != "module") return false;
  std::string_view n = s.name;
  return n == "test" || n == "tests" || n.ends_with("_test") || n.ends_with("_tests");
}

}  // namespace

bool has_test_module(const std::vector<plugins::RawSymbol>& symbols) {
  return std::any_of(symbols.begin(), symbols.end(), is_test_module);
}

namespace {

// The qualified name of each symbol, joined by the language's separator
// through its parents; a parent index at or after its own position fails
// with the PluginContract error.
db::IndexResult<std::vector<std::optional<std::string>>> qualified_names(std::string_view lang,
                                                                         const std::vector<plugins::RawSymbol>& symbols) {
  // A language without a naming entry gives no symbol a qualified name, but the loop still runs,
  // since it also checks the parent links.
  auto naming = core::language_naming(lang);
  std::vector<std::optional<std::string>> qnames;
  qnames.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    // Refusing a parent at or after its child keeps `qnames[*s.parent]` in range below. The
    // callers lean on the same check when they index ids or flags by parent without testing again.
    if (s.parent && *s.parent >= i)
      return db::IndexError::plugin_contract(
          "emitted a child before its parent (parent idx " + std::to_string(*s.parent) + " >= self " +
          std::to_string(i) + "); `RawSymbol.parent` must index an EARLIER entry in the same file's symbol vec");
    // Stays empty for a symbol without a name, and so for all that lies beneath it: under `A`, an
    // unnamed child has none, and a `b` inside that child has none either, rather than a name with
    // a gap. With the separator `::`, parent `a::B` and name `c` give `a::B::c`.
    std::optional<std::string> qname;
    if (naming && !s.name.empty()) {
      if (!s.parent) {
        qname = s.name;
      } else if (const auto& pq = qnames[*s.parent]) {
        qname.emplace();
        qname->reserve(pq->size() + naming->qualified_name_separator.size() + s.name.size());
        qname->append(*pq);
        qname->append(naming->qualified_name_separator);
        qname->append(s.name);
      }
    }
    qnames.push_back(std::move(qname));
  }
  return qnames;
}

// The rows to write, in list order: the first reference of each key with
// the union of the roles of its duplicates, 0x40000 for "member_access" and
// `extra_roles`.
RefRows ref_rows(const std::vector<plugins::ExtractedRef>& refs, std::uint32_t extra_roles) {
  // Two passes are needed because a later duplicate may add roles to the first one. The rows point
  // into `refs`, which must therefore outlive them.
  std::unordered_map<RefKey, std::uint32_t, RefKeyHash> merged;
  merged.reserve(refs.size());
  auto key_of = [](const plugins::ExtractedRef& r) {
    return RefKey{r.name, r.kind, r.start_line, r.start_col, r.end_line, r.end_col};
  };
  // Duplicates with roles 4 and 8 end up as 12 under their one key.
  for (const auto& r : refs) merged[key_of(r)] |= r.roles;
  RefRows rows;
  rows.reserve(merged.size());
  for (const auto& r : refs) {
    // Erasing a key once its row is out makes the later duplicates miss here, which keeps the
    // first of each key and the order of the list without a second set.
    auto it = merged.find(key_of(r));
    if (it == merged.end()) continue;  // a duplicate of a key already written
    std::uint32_t roles = it->second;
    merged.erase(it);
    // Marks a kind that the writer itself called a member access, so that `reset_kind` can tell it
    // from one that was given that kind afterwards.
    if (r.kind == "member_access") roles |= kMemberAccessRole;
    rows.emplace_back(&r, roles | extra_roles);
  }
  return rows;
}

// What the census rollups' insert doors add for these rows: one per row in
// its language and kind, one per import.
db::IndexStatus count_symbols(db::Connection& conn, std::string_view lang, std::int64_t generation_id,
                              const std::vector<plugins::RawSymbol>& symbols) {
  // Grouping first means one upsert per kind instead of one per symbol: three functions and two
  // classes take two statements, adding 3 and 2.
  std::map<std::string_view, std::int64_t> kinds;
  for (const auto& s : symbols) ++kinds[s.kind];
  for (const auto& [kind, n] : kinds) {
    VOSSIK_TRY(conn.execute("INSERT INTO symbols_rollup (generation_id, lang, kind, symbols) VALUES (?1, ?2, ?3, ?4) "
                            "ON CONFLICT (generation_id, lang, kind) DO UPDATE SET symbols = symbols + excluded.symbols",
                            generation_id, lang, kind, n));
  }
  return {};
}

// Takes the length of the import list as it stands, since imports, unlike references, are written
// without merging duplicates.
db::IndexStatus count_imports(db::Connection& conn, std::int64_t generation_id, std::size_t imports) {
  VOSSIK_TRY(conn.execute("INSERT INTO imports_rollup (generation_id, imports) VALUES (?1, ?2) ON CONFLICT "
                          "(generation_id) DO UPDATE SET imports = imports + excluded.imports",
                          generation_id, static_cast<std::int64_t>(imports)));
  return {};
}

// The census aliases of the rows just written, tested by SQLite's own LIKE
// as the door would: one statement for a file with an aliased import.
db::IndexStatus count_aliases(db::Connection& conn, std::int64_t file_id, std::int64_t contribution_id) {
  // An alias that merely ends its module is not counted: `path` for `os.path` is left out, `np`
  // for `numpy` counts. LIKE ignores ASCII case and reads `_` and `%` in the alias as wildcards,
  // which a plain suffix test in C++ would not reproduce. Because the rows are read back from the
  // table, this has to run after they are inserted, and it counts whatever rows the file has under
  // this contribution.
  VOSSIK_TRY(conn.execute(
      "INSERT INTO import_aliases_rollup (generation_id, alias, imports) SELECT COALESCE(generation_id, -1), alias, "
      "COUNT(*) FROM imports WHERE file_id = ?1 AND contribution_id = ?2 AND alias IS NOT NULL AND alias <> '' AND "
      "module NOT LIKE '%' || alias GROUP BY 1, 2 ON CONFLICT (generation_id, alias) DO UPDATE SET imports = imports "
      "+ excluded.imports",
      file_id, contribution_id));
  return {};
}

}  // namespace

// Writes the symbols in list order, parents before children, so that a parent's id is known when
// its child is bound. The ids are either computed in advance or, near the end of the integer
// range, read back row by row.
db::IndexStatus insert_symbols(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::RawSymbol>& symbols, db::RollupsToCount count) {
  if (symbols.empty()) return {};
  if (count.symbols) VOSSIK_TRY(count_symbols(conn, lang, generation_id, symbols));
  // Parent links and qualified names first, so a refused list writes nothing.
  VOSSIK_TRY_ASSIGN(const std::vector<std::optional<std::string>> qnames, qualified_names(lang, symbols));

  // The ids SQLite would give, one past the largest, taken up front so that a
  // parent's id is known before its row is written.
  VOSSIK_TRY_ASSIGN(std::int64_t max_id, conn.query_int64("SELECT COALESCE(MAX(id), 0) FROM symbols"));
  // Subtracting on the limit's side keeps the test itself from overflowing. With a largest id of
  // 41 and three symbols, the rows get 42, 43 and 44. Nothing else may insert a symbol between
  // this read and the writes, or the ids would collide.
  const bool ids_known = max_id >= 0 && max_id <= std::numeric_limits<std::int64_t>::max() -
                                                      static_cast<std::int64_t>(symbols.size());
  // Binds one row from `file_id` on, where `p` is the parameter of that column. The qualified
  // names come from a vector built outside the lambda, so they stay alive until the whole insert
  // has run.
  auto bind_common = [&](db::Statement& st, int p, std::size_t i,
                         std::optional<std::int64_t> parent_id) -> db::IndexStatus {
    const auto& s = symbols[i];
    VOSSIK_TRY(st.bind(p, file_id));
    VOSSIK_TRY(st.bind_static(p + 1, s.name));
    VOSSIK_TRY(st.bind_static(p + 2, s.kind));
    VOSSIK_TRY(st.bind_static(p + 3, lang));
    VOSSIK_TRY(st.bind(p + 4, parent_id));
    VOSSIK_TRY(st.bind_static(p + 5, s.signature));
    VOSSIK_TRY(st.bind_static(p + 6, s.doc));
    VOSSIK_TRY(st.bind(p + 7, static_cast<std::int64_t>(s.start_line)));
    VOSSIK_TRY(st.bind(p + 8, static_cast<std::int64_t>(s.start_col)));
    VOSSIK_TRY(st.bind(p + 9, static_cast<std::int64_t>(s.end_line)));
    VOSSIK_TRY(st.bind(p + 10, static_cast<std::int64_t>(s.end_col)));
    VOSSIK_TRY(st.bind_static(p + 11, qnames[i]));
    VOSSIK_TRY(st.bind_static(p + 12, plugins::visibility_word(s.visibility)));
    VOSSIK_TRY(st.bind(p + 13, static_cast<std::int64_t>(s.is_extension ? 1 : 0)));
    VOSSIK_TRY(st.bind(p + 14, attr_start_line(s)));
    VOSSIK_TRY(st.bind(p + 15, contribution_id));
    return st.bind(p + 16, generation_id);
  };
  if (ids_known) {
    const std::int64_t first = max_id + 1;
    return symbol_with_id_insert().run(conn, symbols.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      const auto& s = symbols[i];
      std::optional<std::int64_t> parent_id;
      // The parent's id follows from its position alone: with `first` at 42, a parent at index 0
      // is 42, even when its row goes out in the same statement as the child's.
      if (s.parent) parent_id = first + static_cast<std::int64_t>(*s.parent);
      VOSSIK_TRY(st.bind(p, first + static_cast<std::int64_t>(i)));
      return bind_common(st, p + 1, i, parent_id);
    });
  }
  // Ids at the very top of the range: SQLite picks them, one row at a time.
  std::vector<std::int64_t> ids;
  // Holds the id SQLite gave each symbol so far; a parent's entry is already there because parents
  // come earlier in the list.
  ids.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    std::optional<std::int64_t> parent_id;
    if (symbols[i].parent) parent_id = ids[*symbols[i].parent];
    VOSSIK_TRY(symbol_insert().run(conn, 1, [&](db::Statement& st, int p, std::size_t) -> db::IndexStatus {
      return bind_common(st, p, i, parent_id);
    }));
    // Must be read before the connection inserts anything else, and it names only the last row
    // inserted, which is why this path writes a single row per run.
    ids.push_back(conn.last_insert_rowid());
  }
  return {};
}

namespace {

// What the rollups' insert triggers add for these rows: a new row is
// unresolved and not reclassified, so it counts in its bucket's `refs` only,
// and in its file's edges unless a binding or an import.
db::IndexStatus count_into_rollups(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                   std::int64_t generation_id,
                                   const RefRows& rows,
                                   db::RollupsToCount count) {
  // One line of the reference rollup for this file. `qualified` says whether a qualifier was
  // captured, which is not the reference's own `qualified` flag, and an empty qualifier still
  // counts as captured.
  struct Bucket {
    std::string_view kind;
    bool qualified;
    std::int64_t rows;
  };
  // Three calls, one of them with a qualifier, and a binding without one give the buckets call/no
  // 2, call/yes 1 and binding/no 1, and 3 edges.
  std::vector<Bucket> buckets;
  std::int64_t edges = 0;
  for (const auto& [r, roles] : rows) {
    const bool qualified = r->qualifier.has_value();
    auto it = std::find_if(buckets.begin(), buckets.end(),
                           [&](const Bucket& b) { return b.kind == r->kind && b.qualified == qualified; });
    if (it == buckets.end())
      buckets.push_back({r->kind, qualified, 1});
    else
      ++it->rows;
    if (r->kind != "binding" && r->kind != "import") ++edges;
  }
  // Counts are taken from the merged rows, not from the extracted list, so duplicates of a key
  // count once, as the table holds them once.
  if (count.refs) {
    for (const Bucket& b : buckets) {
      VOSSIK_TRY(conn.execute(
          "INSERT INTO refs_rollup (generation_id, lang, ref_kind, qualifier_captured, reclassified, refs, resolved) "
          "VALUES (?1, ?2, ?3, ?4, 0, ?5, 0) ON CONFLICT (generation_id, lang, ref_kind, qualifier_captured, "
          "reclassified) DO UPDATE SET refs = refs + excluded.refs",
          generation_id, lang, b.kind, static_cast<std::int64_t>(b.qualified), b.rows));
    }
  }
  if (count.qualifiers) {
    std::map<std::string_view, std::int64_t> qualifiers;
    for (const auto& [r, roles] : rows) {
      if (r->qualifier) ++qualifiers[*r->qualifier];
    }
    for (const auto& [qualifier, n] : qualifiers) {
      VOSSIK_TRY(conn.execute("INSERT INTO ref_qualifiers_rollup (generation_id, qualifier, refs) VALUES (?1, ?2, ?3) "
                              "ON CONFLICT (generation_id, qualifier) DO UPDATE SET refs = refs + excluded.refs",
                              generation_id, qualifier, n));
    }
  }
  // A file with nothing but bindings and imports gets no row at all. Otherwise the same number is
  // added to both `refs` and `changes`.
  if (count.file_refs && edges > 0) {
    VOSSIK_TRY(conn.execute("INSERT INTO file_refs_rollup (generation_id, file_id, refs, changes) VALUES (?1, ?2, ?3, "
                            "?3) ON CONFLICT (generation_id, file_id) DO UPDATE SET refs = refs + excluded.refs, "
                            "changes = changes + excluded.changes",
                            generation_id, file_id, edges));
  }
  return {};
}

}  // namespace

// Merges duplicates before writing, so fewer rows may be stored than `refs` holds.
db::IndexStatus insert_refs(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                            std::int64_t contribution_id, std::int64_t generation_id,
                            const std::vector<plugins::ExtractedRef>& refs, std::uint32_t extra_roles,
                            db::RollupsToCount count) {
  if (refs.empty()) return {};
  return insert_ref_rows(conn, file_id, lang, contribution_id, generation_id, ref_rows(refs, extra_roles), count);
}

// Writes rows that are merged already, such as those `ref_row_changes` reports as added. When
// `ids` is given it must hold one id for each row, in the same order, as it is indexed without a
// check; without it SQLite picks the ids. The references the rows point to must still be alive.
db::IndexStatus insert_ref_rows(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                std::int64_t contribution_id, std::int64_t generation_id, const RefRows& rows,
                                db::RollupsToCount count, const std::vector<std::int64_t>* ids) {
  if (rows.empty()) return {};
  const ChunkedInsert& insert = ids ? ref_with_id_insert() : ref_insert();
  VOSSIK_TRY(insert.run(conn, rows.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    const plugins::ExtractedRef& r = *rows[i].first;
    // Advancing `p` past the id lets the binds below use the same offsets for both statements.
    if (ids) VOSSIK_TRY(st.bind(p++, (*ids)[i]));
    VOSSIK_TRY(st.bind(p, file_id));
    VOSSIK_TRY(st.bind_static(p + 1, r.name));
    VOSSIK_TRY(st.bind_static(p + 2, r.kind));
    VOSSIK_TRY(st.bind(p + 3, static_cast<std::int64_t>(r.start_line)));
    VOSSIK_TRY(st.bind(p + 4, static_cast<std::int64_t>(r.start_col)));
    VOSSIK_TRY(st.bind(p + 5, static_cast<std::int64_t>(r.end_line)));
    VOSSIK_TRY(st.bind(p + 6, static_cast<std::int64_t>(r.end_col)));
    VOSSIK_TRY(st.bind(p + 7, static_cast<std::int64_t>(rows[i].second)));
    VOSSIK_TRY(st.bind(p + 8, static_cast<std::int64_t>(r.qualified ? 1 : 0)));
    VOSSIK_TRY(st.bind_static(p + 9, r.qualifier));
    VOSSIK_TRY(st.bind_static(p + 10, lang));
    VOSSIK_TRY(st.bind(p + 11, contribution_id));
    return st.bind(p + 12, generation_id);
  }));
  if (!count.refs && !count.file_refs && !count.qualifiers) return {};
  return count_into_rollups(conn, file_id, lang, generation_id, rows, count);
}

db::IndexStatus insert_imports(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::ExtractedImport>& imports, db::RollupsToCount count) {
  if (imports.empty()) return {};
  if (count.imports) VOSSIK_TRY(count_imports(conn, generation_id, imports.size()));
  // Uses the same test for an alias as the query in `count_aliases`, so that query is skipped when
  // it could find nothing.
  const bool aliased = count.aliases && std::any_of(imports.begin(), imports.end(), [](const auto& imp) {
    return imp.alias && !imp.alias->empty();
  });
  // Computed before the insert and kept until it has finished, because the values are bound from
  // this vector rather than from temporaries inside the lambda.
  std::vector<std::string> bound;
  bound.reserve(imports.size());
  for (const auto& imp : imports) {
    std::optional<std::string_view> alias;
    if (imp.alias) alias = *imp.alias;
    bound.push_back(db::import_bound_name(imp.module, alias));
  }
  VOSSIK_TRY(import_insert().run(conn, imports.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    const auto& imp = imports[i];
    VOSSIK_TRY(st.bind(p, file_id));
    VOSSIK_TRY(st.bind_static(p + 1, imp.module));
    VOSSIK_TRY(st.bind_static(p + 2, imp.alias));
    VOSSIK_TRY(st.bind(p + 3, static_cast<std::int64_t>(imp.line)));
    VOSSIK_TRY(st.bind_static(p + 4, bound[i]));
    VOSSIK_TRY(st.bind_static(p + 5, lang));
    VOSSIK_TRY(st.bind(p + 6, contribution_id));
    return st.bind(p + 7, generation_id);
  }));
  // Has to come after the insert above, since it counts from the stored rows.
  if (aliased) VOSSIK_TRY(count_aliases(conn, file_id, contribution_id));
  return {};
}

namespace {

// A stored column against the value the writer would bind: NULL matches
// none, and a value only one of the same type.
bool text_is(const db::Statement& row, int col, std::optional<std::string_view> want) {
  // Looks at the stored type first, because SQLite would otherwise convert: an integer 1 would
  // read as the text "1" and pass for equal. Absent and empty also stay apart, so NULL does not
  // match "".
  sqlite3_stmt* st = row.raw();
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) return !want;
  if (!want || type != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  // Compares by the stored byte length, so text with a NUL inside is compared to its end.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) == *want;
}
bool text_is(const db::Statement& row, int col, const std::optional<std::string>& want) {
  return text_is(row, col, want ? std::optional<std::string_view>(*want) : std::nullopt);
}
bool text_is(const db::Statement& row, int col, std::string_view want) {
  return text_is(row, col, std::optional<std::string_view>(want));
}
// A plain string converts to each of the parameter types above, so without this overload such a
// call would be ambiguous.
bool text_is(const db::Statement& row, int col, const std::string& want) {
  return text_is(row, col, std::optional<std::string_view>(want));
}
// A stored real does not match either: 1.0 is not taken for 1.
bool int_is(const db::Statement& row, int col, std::optional<std::int64_t> want) {
  sqlite3_stmt* st = row.raw();
  const int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) return !want;
  return want && type == SQLITE_INTEGER && sqlite3_column_int64(st, col) == *want;
}

// A reference's kind as the resolver's reset leaves it before it decides
// (resolve/pass/frame.cpp): a member access the writer did not mark goes back to
// a type, then a type, member access, read or write with a read or write
// role to its read or write.
std::string_view reset_kind(std::string_view kind, std::int64_t roles) {
  // The order of the two steps matters. An unmarked `member_access` with role 8 first becomes
  // `type` and then `read`; with neither role bit it stops at `type`. Where both bits are set, 4
  // wins and the kind is `write`. A marked member access passes through unchanged, and so does a
  // kind such as `call`.
  if (kind == "member_access" && (roles & kMemberAccessRole) == 0) kind = "type";
  if ((kind == "type" || kind == "member_access" || kind == "read" || kind == "write") && (roles & 12) != 0 &&
      (roles & kMemberAccessRole) == 0)
    kind = (roles & 4) != 0 ? "write" : "read";
  return kind;
}

// Steps `st` over its rows while `same` holds for each; true when it held
// for exactly `expected` rows.
template <typename F>
db::IndexResult<bool> rows_match(db::Statement& st, std::size_t expected, F&& same) {
  std::size_t n = 0;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return n == expected;
    // The count is tested before `same` is called, so a surplus stored row ends the walk and the
    // callbacks can index their lists by `n` without a check of their own. Too few rows are caught
    // at the end; no rows against an empty list is a match.
    if (n == expected || !same(st, n)) return false;
    ++n;
  }
}

// The lines of stored rows against the lines the writer would bind: equal,
// or with `moved`, pairs of a map checked once every row matched.
class LineMatch {
 public:
  // The list belongs to the caller and is emptied here, so pairs from an earlier comparison cannot
  // leak into this one.
  explicit LineMatch(MovedLines* moved) : moved_(moved) {
    if (moved_) moved_->clear();
  }

  // With a list to fill, a differing line is accepted for now and only recorded; a match of the
  // rows is then not final until `keeps_order` has agreed. A NULL on one side only is refused at
  // once in either mode.
  bool is(const db::Statement& row, int col, std::optional<std::int64_t> want) {
    if (!moved_) return int_is(row, col, want);
    sqlite3_stmt* st = row.raw();
    const int type = sqlite3_column_type(st, col);
    if (type == SQLITE_NULL) return !want;
    if (!want || type != SQLITE_INTEGER) return false;
    const std::int64_t stored = sqlite3_column_int64(st, col);
    if (stored != *want) any_moved_ = true;
    moved_->emplace_back(stored, *want);
    return true;
  }
  // A line stored with its sign for what starts there (attr_start_line):
  // the sign compares, the line may move.
  bool signed_is(const db::Statement& row, int col, std::optional<std::int64_t> want) {
    // Only a wanted doc line, which is negative, needs its own handling. Wanted -8 against stored
    // -5 records the pair 5 to 8, in the same positive lines as the other columns; a stored 5 is
    // refused, because the sign carries meaning.
    if (!moved_ || !want || *want >= 0) return is(row, col, want);
    sqlite3_stmt* st = row.raw();
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER || sqlite3_column_int64(st, col) >= 0) return false;
    const std::int64_t stored = -sqlite3_column_int64(st, col);
    if (stored != -*want) any_moved_ = true;
    moved_->emplace_back(stored, -*want);
    return true;
  }

  // Whether the pairs are one map that keeps the order of lines: each
  // stored line goes to one new line, and a later line to a later one. The
  // rows then stand in the same order to one another as before, which is
  // all a decision of the resolver reads of their lines.
  bool keeps_order() {
    if (!moved_) return true;
    // Equal lines were recorded too, so the list is emptied when none differed. An empty list
    // after a successful comparison thus means there is nothing to move.
    if (!any_moved_) {
      moved_->clear();
      return true;
    }
    // Many rows share a line, so the same pair may occur often. Dropping the repeats leaves one
    // entry for each stored line, which the primary key in `move_stored_lines` depends on.
    std::sort(moved_->begin(), moved_->end());
    moved_->erase(std::unique(moved_->begin(), moved_->end()), moved_->end());
    for (std::size_t i = 1; i < moved_->size(); ++i) {
      // The pairs (3,5) and (7,9) pass. (3,5) with (3,6) splits one line in two, and (3,5) with
      // (7,5) joins two lines into one; both are refused.
      if ((*moved_)[i].first == (*moved_)[i - 1].first || (*moved_)[i].second <= (*moved_)[i - 1].second) return false;
    }
    return true;
  }

 private:
  MovedLines* moved_;
  bool any_moved_ = false;
};

}  // namespace

namespace {

// Compares stored symbols with the extracted ones, as strictly as the caller asks. Without
// `columns` a moved column is a mismatch, and with it the move is collected; without `rename` a
// changed name is a mismatch, and with it one symbol may differ. Both outputs may be partly filled
// when the result is false.
db::IndexResult<bool> symbols_match(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                    std::int64_t contribution_id, std::int64_t generation_id,
                                    const plugins::ExtractOutput& out, LineMatch& line,
                                    std::vector<SymbolColumns>* columns = nullptr,
                                    std::optional<SymbolRename>* rename = nullptr) {
  auto qnames = qualified_names(lang, out.symbols);
  if (!qnames.ok()) return false;  // the ordinary write reports it
  std::vector<std::int64_t> ids;
  ids.reserve(out.symbols.size());
  // Marks symbols that have children. Indexing by parent is in range here because
  // `qualified_names` has accepted the list.
  std::vector<bool> parents(out.symbols.size(), false);
  for (const auto& s : out.symbols)
    if (s.parent) parents[*s.parent] = true;
  // The one symbol that may differ by its name: no container, no module,
  // its signature and qualified name those of its old name with the new one.
  const auto renamed = [&](const db::Statement& row, std::size_t i) {
    const plugins::RawSymbol& s = out.symbols[i];
    // A symbol with children is excluded because their qualified names contain its own, so
    // changing its row alone would leave theirs behind. A second changed name in the same file is
    // refused as well.
    if (!rename || rename->has_value() || parents[i] || s.kind == "module" || s.name.empty()) return false;
    if (sqlite3_column_type(row.raw(), 1) != SQLITE_TEXT) return false;
    const std::string old_name = row.column_text(1);
    if (old_name.empty() || old_name == s.name) return false;
    // Rebuilds the stored text with the new name in place of the old: at its first occurrence for
    // a signature, at its very end for a qualified name. From `foo` to `bar`, `int foo(int)`
    // becomes `int bar(int)` and `a::foo` becomes `a::bar`. If the old name occurs earlier inside
    // another word, as in `food foo()`, the result `bard foo()` does not equal the new signature
    // and the rename is refused.
    const auto with_new_name = [&](int col, bool at_end) -> std::optional<std::string> {
      std::string text = row.column_text(col);
      const auto at = at_end ? (text.size() >= old_name.size() && text.ends_with(old_name) ? text.size() - old_name.size()
                                                                                             : std::string::npos)
                             : text.find(old_name);
      if (at == std::string::npos) return std::nullopt;
      return text.replace(at, old_name.size(), s.name);
    };
    std::optional<std::string> signature;
    if (s.signature) {
      if (sqlite3_column_type(row.raw(), 5) != SQLITE_TEXT) return false;
      signature = with_new_name(5, false);
      // Also false when the old name is not in the stored signature, because the helper then
      // returns nothing while a signature is wanted.
      if (signature != s.signature) return false;
    } else if (sqlite3_column_type(row.raw(), 5) != SQLITE_NULL) {
      return false;
    }
    const std::optional<std::string>& qname = (*qnames)[i];
    if (qname) {
      if (sqlite3_column_type(row.raw(), 11) != SQLITE_TEXT || with_new_name(11, true) != qname) return false;
    } else if (sqlite3_column_type(row.raw(), 11) != SQLITE_NULL) {
      return false;
    }
    *rename = SymbolRename{ids.back(), old_name, s.name, s.signature, qname};
    return true;
  };
  // Ordering by id gives back list order, because `insert_symbols` hands out rising ids along the
  // list when it computes them itself.
  VOSSIK_TRY_ASSIGN(db::Statement st,
                    conn.prepare("SELECT id, name, kind, lang, parent_id, signature, doc, start_line, start_col,\n"
                                 "       end_line, end_col, qualified_name, visibility, is_extension, attr_start_line,\n"
                                 "       contribution_id, generation_id\n"
                                 "  FROM symbols WHERE file_id = ?1 ORDER BY id"));
  VOSSIK_TRY(st.bind_all(file_id));
  return rows_match(st, out.symbols.size(), [&](const db::Statement& row, std::size_t i) {
    const plugins::RawSymbol& s = out.symbols[i];
    // Pushed before anything is compared, since `renamed` and the column moves take the current
    // row's id from the back of this list, and later children look up their parent in it.
    ids.push_back(row.column_int64(0));
    std::optional<std::int64_t> parent;
    if (s.parent) parent = ids[*s.parent];  // an earlier row (qualified_names checked)
    bool cols = int_is(row, 8, s.start_col) && int_is(row, 10, s.end_col);
    // A difference in either column records both, as the update sets them together. The values
    // must still be integers; a NULL or another type remains a mismatch.
    if (!cols && columns && sqlite3_column_type(row.raw(), 8) == SQLITE_INTEGER &&
        sqlite3_column_type(row.raw(), 10) == SQLITE_INTEGER) {
      columns->push_back(SymbolColumns{ids.back(), static_cast<std::int64_t>(s.start_col),
                                       static_cast<std::int64_t>(s.end_col)});
      cols = true;
    }
    // The rename is tried only when the exact comparison failed. If the name is the same and just
    // the signature differs, `renamed` refuses, so that case stays a mismatch.
    const bool named = (text_is(row, 1, s.name) && text_is(row, 5, s.signature) && text_is(row, 11, (*qnames)[i])) ||
                       renamed(row, i);
    return cols && named && text_is(row, 2, s.kind) && text_is(row, 3, lang) && int_is(row, 4, parent) &&
           text_is(row, 6, s.doc) && line.is(row, 7, s.start_line) &&
           line.is(row, 9, s.end_line) && text_is(row, 12, plugins::visibility_word(s.visibility)) &&
           int_is(row, 13, s.is_extension ? 1 : 0) && line.signed_is(row, 14, attr_start_line(s)) &&
           int_is(row, 15, contribution_id) && int_is(row, 16, generation_id);
  });
}

// The reference rows insert_refs writes for `out`, with the batch's
// test-module mark (queue_for_resolution) in their roles.
RefRows marked_ref_rows(const plugins::ExtractOutput& out, std::uint32_t extra_roles) {
  // Collected first so that a file without test modules skips the nested loop.
  std::vector<const plugins::RawSymbol*> test_modules;
  for (const auto& s : out.symbols) {
    if (is_test_module(s)) test_modules.push_back(&s);
  }
  RefRows rows = ref_rows(out.refs, extra_roles);
  if (test_modules.empty()) return rows;
  for (auto& [r, roles] : rows) {
    for (const plugins::RawSymbol* m : test_modules) {
      if (m->start_line <= r->start_line && m->end_line >= r->end_line) roles |= kTestRole;
    }
  }
  return rows;
}

// The positions are used by number: `ref_row_is` reads 0 to 11, and `ref_row_changes` takes the id
// from 12. A new column therefore belongs after the id, or those numbers must change too.
constexpr std::string_view kStoredRefRows =
    "SELECT name, kind, start_line, start_col, end_line, end_col, roles, qualified,\n"
    "       qualifier, lang, contribution_id, generation_id, id\n"
    "  FROM refs WHERE file_id = ?1 ORDER BY id";

// Whether a stored reference row (kStoredRefRows) is the row the writer
// would write for `r` with `roles`, its lines taken by `line`.
bool ref_row_is(const db::Statement& row, const plugins::ExtractedRef& r, std::int64_t roles, std::string_view lang,
                std::int64_t contribution_id, std::int64_t generation_id, LineMatch& line) {
  // Roles come first because both kinds are then reset with the same roles. Kinds are compared
  // only after that reset, as a resolve pass may have changed the stored kind of a reference that
  // is itself unchanged.
  if (!int_is(row, 6, roles) || sqlite3_column_type(row.raw(), 1) != SQLITE_TEXT) return false;
  const std::string_view kind = row.column_text_view(1);
  return text_is(row, 0, r.name) && reset_kind(kind, roles) == reset_kind(r.kind, roles) &&
         line.is(row, 2, r.start_line) && int_is(row, 3, r.start_col) && line.is(row, 4, r.end_line) &&
         int_is(row, 5, r.end_col) && int_is(row, 7, r.qualified ? 1 : 0) && text_is(row, 8, r.qualifier) &&
         text_is(row, 9, lang) && int_is(row, 10, contribution_id) && int_is(row, 11, generation_id);
}

// Rows and imports are paired by position, so the same imports in another order do not match. The
// bound name is derived again from module and alias, as the writer does it.
db::IndexResult<bool> imports_match(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                    std::int64_t contribution_id, std::int64_t generation_id,
                                    const plugins::ExtractOutput& out, LineMatch& line) {
  VOSSIK_TRY_ASSIGN(db::Statement st,
                    conn.prepare("SELECT module, alias, start_line, bound_name, lang, contribution_id, generation_id\n"
                                 "  FROM imports WHERE file_id = ?1 ORDER BY id"));
  VOSSIK_TRY(st.bind_all(file_id));
  return rows_match(st, out.imports.size(), [&](const db::Statement& row, std::size_t i) {
    const plugins::ExtractedImport& imp = out.imports[i];
    std::optional<std::string_view> alias;
    if (imp.alias) alias = *imp.alias;
    return text_is(row, 0, imp.module) && text_is(row, 1, alias) && line.is(row, 2, imp.line) &&
           text_is(row, 3, db::import_bound_name(imp.module, alias)) && text_is(row, 4, lang) &&
           int_is(row, 5, contribution_id) && int_is(row, 6, generation_id);
  });
}

}  // namespace

// Answers whether a rewrite would store the same facts, apart from lines when `moved` is given.
// Use `moved` only after a true result, since a failed comparison can leave pairs in it.
db::IndexResult<bool> stored_facts_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                         std::int64_t contribution_id, std::int64_t generation_id,
                                         const plugins::ExtractOutput& out, std::uint32_t extra_roles,
                                         MovedLines* moved) {
  // One object serves symbols, references and imports, so their lines form a single map: a symbol
  // and a reference that shared a line must still share one afterwards.
  LineMatch line(moved);
  VOSSIK_TRY_ASSIGN(const bool symbols, symbols_match(conn, file_id, lang, contribution_id, generation_id, out, line));
  if (!symbols) return false;
  {
    // The stored rows carry the test mark, so the wanted rows need it before roles are compared.
    const RefRows rows = marked_ref_rows(out, extra_roles);
    VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kStoredRefRows));
    VOSSIK_TRY(st.bind_all(file_id));
    VOSSIK_TRY_ASSIGN(bool same, rows_match(st, rows.size(), [&](const db::Statement& row, std::size_t i) {
      return ref_row_is(row, *rows[i].first, rows[i].second, lang, contribution_id, generation_id, line);
    }));
    if (!same) return false;
  }
  VOSSIK_TRY_ASSIGN(const bool same, imports_match(conn, file_id, lang, contribution_id, generation_id, out, line));
  return same && line.keeps_order();
}

// The looser check for a file whose symbols can keep their rows, and with them their ids, though
// its references may have changed. Lines must be equal; moved columns go to `columns` for
// `move_symbol_columns`, and one changed name goes to `rename` for `rename_symbol`.
db::IndexResult<bool> stored_symbols_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                           std::int64_t contribution_id, std::int64_t generation_id,
                                           const plugins::ExtractOutput& out, std::vector<SymbolColumns>& columns,
                                           std::optional<SymbolRename>* rename) {
  LineMatch line(nullptr);
  columns.clear();
  if (rename) rename->reset();
  VOSSIK_TRY_ASSIGN(const bool same,
                    symbols_match(conn, file_id, lang, contribution_id, generation_id, out, line, &columns, rename));
  // A rename is recorded as soon as its row fits, and a later row can still fail. Clearing it
  // keeps a caller from applying a rename of a list that did not match.
  if (!same && rename) rename->reset();
  return same;
}

// The id stays, so rows that point at this symbol remain attached. No other symbol needs an
// update, as `symbols_match` reports a rename only for a symbol without children.
db::IndexStatus rename_symbol(db::Connection& conn, const SymbolRename& rename) {
  VOSSIK_TRY(conn.execute("UPDATE symbols SET name = ?2, signature = ?3, qualified_name = ?4 WHERE id = ?1", rename.id,
                          rename.name, rename.signature, rename.qualified_name));
  return {};
}

db::IndexStatus move_symbol_columns(db::Connection& conn, const std::vector<SymbolColumns>& columns) {
  if (columns.empty()) return {};
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare("UPDATE symbols SET start_col = ?2, end_col = ?3 WHERE id = ?1"));
  for (const SymbolColumns& c : columns) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset, so this
    // precedes the binds in each round.
    st.reset();
    VOSSIK_TRY(st.bind_all(c.id, c.start_col, c.end_col));
    VOSSIK_TRY(st.run());
  }
  return {};
}

db::IndexResult<bool> stored_imports_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                           std::int64_t contribution_id, std::int64_t generation_id,
                                           const plugins::ExtractOutput& out) {
  LineMatch line(nullptr);
  return imports_match(conn, file_id, lang, contribution_id, generation_id, out, line);
}

// Splits the file's references into stored rows that can stay, ids of stored rows that no longer
// apply, and new rows to write. With stored A, B and wanted B, C, the result is one kept, the id
// of A gone and C added. The added rows point into `out.refs`, so `out` must outlive the result.
db::IndexResult<RefRowChanges> ref_row_changes(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                               std::int64_t contribution_id, std::int64_t generation_id,
                                               const plugins::ExtractOutput& out, std::uint32_t extra_roles) {
  RefRowChanges changes;
  RefRows rows = marked_ref_rows(out, extra_roles);
  // A row is one of a (name, kind, span) (ref_rows), so each stored row
  // matches at most the one new row of its name and span.
  std::unordered_map<RefKey, std::size_t, RefKeyHash> wanted;
  wanted.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const plugins::ExtractedRef& r = *rows[i].first;
    // Keyed by the reset kind, because the lookup below resets the stored one. Should two wanted
    // rows fall on one key, such as a `type` and a `read` at the same span both with role 8, the
    // first holds it and the other ends up in `added`.
    wanted.emplace(RefKey{r.name, reset_kind(r.kind, rows[i].second), r.start_line, r.start_col, r.end_line, r.end_col}, i);
  }
  // Lets each wanted row be claimed once; a second stored row with the same key goes to `gone`.
  std::vector<bool> matched(rows.size(), false);
  LineMatch line(nullptr);
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kStoredRefRows));
  VOSSIK_TRY(st.bind_all(file_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    const std::int64_t id = st.column_int64(12);
    std::optional<std::size_t> at;
    if (sqlite3_column_type(st.raw(), 1) == SQLITE_TEXT && sqlite3_column_type(st.raw(), 0) == SQLITE_TEXT) {
      // The key holds 32-bit values, so a stored 4294967297 would wrap to 1 in the cast and look
      // up the wrong row.
      const auto in_range = [&](int col) {
        const std::int64_t v = st.column_int64(col);
        return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
      };
      if (in_range(2) && in_range(3) && in_range(4) && in_range(5)) {
        const std::string_view name = st.column_text_view(0);
        const std::string_view kind = reset_kind(st.column_text_view(1), st.column_int64(6));
        const auto it = wanted.find(RefKey{name, kind, static_cast<std::uint32_t>(st.column_int64(2)),
                                           static_cast<std::uint32_t>(st.column_int64(3)),
                                           static_cast<std::uint32_t>(st.column_int64(4)),
                                           static_cast<std::uint32_t>(st.column_int64(5))});
        // Finding the key is not enough: roles, qualifier, language, contribution and generation
        // must agree too. A row that differs in one of them is reported as gone, and its new form
        // as added.
        if (it != wanted.end() && !matched[it->second] &&
            ref_row_is(st, *rows[it->second].first, rows[it->second].second, lang, contribution_id, generation_id,
                       line))
          at = it->second;
      }
    }
    if (at) {
      matched[*at] = true;
      ++changes.kept;
    } else {
      changes.gone.push_back(id);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!matched[i]) changes.added.push_back(rows[i]);
  }
  return changes;
}

// Applies the pairs that `stored_facts_equal` produced for the same file, and depends on them
// covering each of its stored lines: in the general case below, a line without a pair would find
// no new value and become NULL.
db::IndexStatus move_stored_lines(db::Connection& conn, std::int64_t file_id, const MovedLines& moved) {
  if (moved.empty()) return {};
  // If the pairs all move by one distance, plain arithmetic does the work: 3 to 5 and 7 to 9 is a
  // shift of 2. A doc line moves away from zero, so -8 becomes -10, and a NULL attribute line
  // stays NULL.
  const std::int64_t shift = moved.front().second - moved.front().first;
  const bool uniform = std::all_of(moved.begin(), moved.end(), [&](const auto& p) { return p.second - p.first == shift; });
  if (uniform) {
    // Every line by the same count (lines added or removed above every row).
    VOSSIK_TRY(conn.execute("UPDATE symbols SET start_line = start_line + ?2, end_line = end_line + ?2,\n"
                            "       attr_start_line = CASE WHEN attr_start_line < 0 THEN attr_start_line - ?2 ELSE attr_start_line + ?2 END\n"
                            " WHERE file_id = ?1",
                            file_id, shift));
    VOSSIK_TRY(conn.execute("UPDATE refs SET start_line = start_line + ?2, end_line = end_line + ?2 WHERE file_id = ?1",
                            file_id, shift));
    VOSSIK_TRY(conn.execute("UPDATE imports SET start_line = start_line + ?2 WHERE file_id = ?1", file_id, shift));
    return {};
  }
  // The table lives as long as the connection, so it may exist already and hold pairs from a call
  // that stopped halfway; those would clash with the new keys.
  VOSSIK_TRY(conn.execute_batch("CREATE TEMP TABLE IF NOT EXISTS moved_lines (old INTEGER PRIMARY KEY, new INTEGER NOT NULL);"
                                "DELETE FROM temp.moved_lines;"));
  VOSSIK_TRY_ASSIGN(db::Statement ins, conn.prepare("INSERT INTO temp.moved_lines (old, new) VALUES (?1, ?2)"));
  for (const auto& [from, to] : moved) {
    ins.reset();
    VOSSIK_TRY(ins.bind_all(from, to));
    VOSSIK_TRY(ins.run());
  }
  // An unfinished subquery: each use below appends the column to look up and the closing bracket.
  const std::string to = "(SELECT m.new FROM temp.moved_lines m WHERE m.old = ";
  // SQL evaluates the right-hand sides on the row as it was, so the columns do not disturb one
  // another. A doc line is looked up without its sign and negated again: with 8 going to 11, -8
  // becomes -11. For a NULL attribute line the lookup finds nothing and the result is NULL.
  VOSSIK_TRY(conn.execute("UPDATE symbols SET start_line = " + to + "symbols.start_line), end_line = " + to +
                              "symbols.end_line),\n       attr_start_line = CASE WHEN symbols.attr_start_line < 0 THEN -" + to +
                              "-symbols.attr_start_line) ELSE " + to + "symbols.attr_start_line) END WHERE file_id = ?1",
                          file_id));
  VOSSIK_TRY(conn.execute("UPDATE refs SET start_line = " + to + "refs.start_line), end_line = " + to +
                              "refs.end_line) WHERE file_id = ?1",
                          file_id));
  VOSSIK_TRY(conn.execute("UPDATE imports SET start_line = " + to + "imports.start_line) WHERE file_id = ?1", file_id));
  return conn.execute_batch("DELETE FROM temp.moved_lines;");
}

// Queues each name of `path` as stale, and with `beside` also notes that the change is of a
// limited sort. A bare key asks for more work than a marked one, so marks may be added only while
// no bare key is pending, and a change that is not `beside` takes them away again.
db::IndexStatus record_stale_path_evidence(db::Connection& conn, std::string_view path, bool beside,
                                          std::string_view lang) {
  // Adds the bare key at the end of each round. It has to come last, because the branches ask
  // whether the key was pending before this call.
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)"));
  const std::string_view stem = resolve::path_file_stem(path);
  for (const auto& key : resolve::path_evidence_names(path)) {
    const std::string mark = std::string(resolve::kBesideTailKey) + key;
    const auto [stems_from, stems_to] = resolve::beside_stem_mark_range(key);
    // The file's own stem gets a finer mark with language and directory, provided a language is
    // given and the key has no glob characters. A stem failing either condition falls to the last
    // branch and is queued without marks.
    if (beside && key == stem && !lang.empty() && !resolve::has_glob_chars(key)) {
      // Pending already without a mark: another change needs its importers whole.
      VOSSIK_TRY_ASSIGN(const bool pending, conn.exists("SELECT 1 FROM stale_path_evidence WHERE key = ?1", key));
      // A new key may be marked, and so may one pending with a mark of either form. One that is
      // pending bare stays bare.
      bool marked = !pending;
      if (pending) {
        VOSSIK_TRY_ASSIGN(marked, conn.exists("SELECT 1 FROM stale_path_evidence WHERE key = ?1 OR (key > ?2 AND key < ?3)",
                                              mark, stems_from, stems_to));
      }
      if (marked) {
        const auto slash = path.rfind('/');
        // Keeps the trailing slash: `a/b/foo.py` gives `a/b/`, and a path without a slash gives an
        // empty directory.
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
        VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)",
                                resolve::beside_stem_mark(key, lang, dir)));
      }
    } else if (beside && key != stem) {
      // Pending already without the mark: another change needs its importers.
      VOSSIK_TRY_ASSIGN(const bool pending, conn.exists("SELECT 1 FROM stale_path_evidence WHERE key = ?1", key));
      // No look for an existing mark is needed: if the key is pending with its mark there is
      // nothing to add, and if it is pending bare nothing may be added.
      if (!pending) VOSSIK_TRY(conn.execute("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)", mark));
    } else {
      // Removes the plain mark and all stem marks of this key, whose range excludes both ends, so
      // that the key inserted below stands bare even if earlier changes had marked it.
      VOSSIK_TRY(conn.execute("DELETE FROM stale_path_evidence WHERE key = ?1 OR (key > ?2 AND key < ?3)", mark,
                              stems_from, stems_to));
    }
    st.reset();
    VOSSIK_TRY(st.bind_all(key));
    VOSSIK_TRY(st.run());
  }
  return {};
}

}  // namespace vossik::indexer::pipeline
