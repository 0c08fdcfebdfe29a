#include "pipeline/rewritten_file_internal.hpp"

#include "db/writer_notes_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vossik::indexer::pipeline {

db::IndexResult<FileImports> read_file_imports(db::Connection& conn, std::int64_t file_id) {
  FileImports out;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT module, alias, bound_name, start_line FROM imports WHERE file_id = ?1 ORDER BY id",
      [&](const db::Statement& row) {
        out.list.push_back(row.column_text(0) + '\x1f' + (row.is_null(1) ? std::string("\x01") : row.column_text(1)));
        if (!row.is_null(2)) out.names.insert(row.column_text(2));
        if (row.is_null(1) && row.is_null(2)) return;
        std::string binding = row.is_null(1) ? row.column_text(2) : row.column_text(1);
        out.bindings[binding].push_back(row.column_text(0));
        if (!binding.empty()) out.walked.push_back(WalkedImport{std::move(binding), row.column_text(0), row.column_int64(3)});
      },
      file_id));
  return out;
}

namespace {

// The facts of a file's symbols by name, each list sorted: two files define
// a name alike when their lists are equal.
std::map<std::string, std::vector<std::string>> facts_by_name(const std::vector<StoredSymbol>& symbols) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& s : symbols) out[s.name].push_back(s.facts);
  for (auto& [name, facts] : out) std::sort(facts.begin(), facts.end());
  return out;
}

// The names of the file's module symbols: with its stem, the keys the
// import-key relation imports the file by (a Rust file's inline `mod
// convert`, which `use core::convert::TryFrom` names).
std::set<std::string> module_names(const std::vector<StoredSymbol>& symbols) {
  std::set<std::string> names;
  for (const auto& s : symbols)
    if (s.kind == "module") names.insert(s.name);
  return names;
}

}  // namespace

// Ids grow in the order the symbols were written, parents first.
db::IndexResult<std::vector<StoredSymbol>> read_file_symbols(db::Connection& conn, std::int64_t file_id) {
  std::vector<StoredSymbol> out;
  std::unordered_map<std::int64_t, std::size_t> at;  // id -> index
  std::map<std::string, std::size_t> rank;           // identity without rank -> equals so far
  VOSSIK_TRY(conn.for_each_row(
      "SELECT id, name, kind, visibility, signature, qualified_name, is_extension, parent_id FROM symbols\n"
      " WHERE file_id = ?1 ORDER BY id",
      [&](const db::Statement& row) {
        StoredSymbol s;
        s.id = row.column_int64(0);
        s.name = row.column_text(1);
        s.kind = row.column_text(2);
        const std::string visibility = row.column_text(3);
        s.exported = visibility != "file" && visibility != "local";
        std::string chain;       // the parents' names and kinds
        std::string kind_chain;  // the parents' kinds alone
        const StoredSymbol* parent = nullptr;
        if (!row.is_null(7)) {
          if (auto p = at.find(row.column_int64(7)); p != at.end()) parent = &out[p->second];
        }
        if (parent) {
          chain = parent->identity.substr(0, parent->identity.rfind('\x1c'));
          kind_chain = parent->facts.substr(0, parent->facts.find('\x1d'));
          s.ancestors.push_back(parent->name);
          s.ancestors.insert(s.ancestors.end(), parent->ancestors.begin(), parent->ancestors.end());
        }
        s.excluded = s.kind == "impl" || (parent && parent->kind == "impl" &&
                                          (s.kind == "type_alias" || s.kind == "const" || s.kind == "constant"));
        std::string identity = chain + '\x1e' + s.kind + '\x1f' + s.name;
        const std::size_t n = rank[identity]++;
        s.identity = identity + '\x1c' + std::to_string(n);
        // Kinds of the parents first (read back above), then the row's own facts.
        s.facts = kind_chain + '/' + s.kind + '\x1d' + visibility + '\x1f' +
                  (row.is_null(4) ? std::string("\x01") : row.column_text(4)) + '\x1f' +
                  (row.is_null(5) ? std::string("\x01") : row.column_text(5)) + '\x1f' + row.column_text(6);
        at.emplace(s.id, out.size());
        out.push_back(std::move(s));
      },
      file_id));
  return out;
}

db::IndexResult<RewrittenFile> read_rewritten_file(db::Connection& conn, std::int64_t file_id, bool decisions) {
  RewrittenFile out;
  VOSSIK_TRY_ASSIGN(out.symbols, read_file_symbols(conn, file_id));
  VOSSIK_TRY_ASSIGN(FileImports imports, read_file_imports(conn, file_id));
  out.imports = std::move(imports.list);
  out.import_names = std::move(imports.names);
  out.import_bindings = std::move(imports.bindings);
  out.walked_imports = std::move(imports.walked);
  if (!decisions) {
    VOSSIK_TRY_ASSIGN(out.supertypes, read_class_supertypes(conn, file_id));
    return out;
  }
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
  VOSSIK_TRY_ASSIGN(out.supertypes, read_class_supertypes(conn, file_id));
  return out;
}

db::IndexResult<ClassSupertypes> read_class_supertypes(db::Connection& conn, std::int64_t file_id) {
  // The class around a supertype is the innermost container holding its
  // line, as the hierarchy reads it (resolve/tiers/class_hierarchy.cpp).
  ClassSupertypes out;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT (SELECT c.name FROM symbols c WHERE c.file_id = r.file_id AND c.start_line <= r.start_line\n"
      "          AND c.end_line >= r.start_line\n"
      "          AND c.kind IN " + std::string(resolve::kClassKindsSql) + "\n"
      "        ORDER BY c.start_line DESC, c.id DESC LIMIT 1),\n"
      "       r.name || char(31) || COALESCE(r.qualifier, '')\n"
      "  FROM refs r WHERE r.file_id = ?1 AND (r.roles & " + resolve::kSupertypeRoleSql + ") != 0 AND r.kind NOT IN ('import', 'binding')\n"
      " ORDER BY r.start_line, r.start_col, r.id",
      [&](const db::Statement& row) {
        if (row.is_null(0)) return;
        out[row.column_text(0)].push_back(row.column_text(1));
      },
      file_id));
  return out;
}

std::set<std::string> classes_with_moved_supertypes(const ClassSupertypes& before, const ClassSupertypes& after) {
  std::set<std::string> out;
  for (const auto& [name, list] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != list) out.insert(name);
  }
  for (const auto& [name, list] : after)
    if (!before.contains(name)) out.insert(name);
  return out;
}

std::set<std::string> changed_names(const RewrittenFile& old, const std::vector<StoredSymbol>& now,
                                    const FileImports& now_imports, bool python) {
  std::set<std::string> out;
  if (now_imports.list != old.imports) {
    const auto stars = [](const std::map<std::string, std::vector<std::string>>& bindings) {
      const auto it = bindings.find("*");
      return it == bindings.end() ? std::vector<std::string>{} : it->second;
    };
    if (!python || stars(old.import_bindings) != stars(now_imports.bindings)) {
      for (const auto& s : old.symbols) out.insert(s.name);
      for (const auto& s : now) out.insert(s.name);
      out.insert(old.import_names.begin(), old.import_names.end());
      out.insert(now_imports.names.begin(), now_imports.names.end());
      return out;
    }
    // A Python module's import rows decide, for other files, only what a
    // walk asking the module for a name finds (the names they bind, which
    // the walk notes follow from here): a definition's candidates and its
    // references elsewhere stay as they were. A file renaming one import
    // (`from sympy import sqrt` to another name) had made every name it
    // defines or imports stale: 64,000 to 560,000 references taken back and
    // decided again, 1 to 10 s a pass, for one to ten such files on the
    // Python corpus.
    for (const auto& [name, modules] : old.import_bindings) {
      const auto it = now_imports.bindings.find(name);
      if (it == now_imports.bindings.end() || it->second != modules) out.insert(name);
    }
    for (const auto& [name, modules] : now_imports.bindings)
      if (!old.import_bindings.contains(name)) out.insert(name);
    for (const auto& name : old.import_names)
      if (!now_imports.names.contains(name)) out.insert(name);
    for (const auto& name : now_imports.names)
      if (!old.import_names.contains(name)) out.insert(name);
  }
  out.merge(redefined_names(old.symbols, now));
  return out;
}

std::set<std::string> redefined_names(const std::vector<StoredSymbol>& old, const std::vector<StoredSymbol>& now) {
  std::set<std::string> out;
  // A module that came or went changes which files reach every name the
  // file defines.
  if (module_names(old) != module_names(now)) {
    for (const auto& s : old) out.insert(s.name);
    for (const auto& s : now) out.insert(s.name);
    return out;
  }
  const auto before = facts_by_name(old);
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

namespace {

// Kinds that never type a receiver: anything else may be a declared type.
bool is_value_kind(std::string_view kind) {
  for (std::string_view k : {"function", "method", "field", "variable", "const", "constant", "static", "property",
                             "parameter", "constructor", "macro"}) {
    if (kind == k) return true;
  }
  return false;
}

// The words an import or a qualifier names a file by: its path's evidence
// names and every directory of its path.
std::vector<std::string> path_words(std::string_view path) {
  std::vector<std::string> out = resolve::path_evidence_names(path);
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

db::IndexStatus note_stale_names(db::Connection& conn, std::string_view path, std::string_view lang,
                                 const std::vector<StoredSymbol>& before, const std::vector<StoredSymbol>& after,
                                 const std::set<std::string>& names) {
  std::vector<std::string> words = path_words(path);
  // A use in a file importing one of the file's module names reaches this
  // one, and tier 3 may now find one candidate there, or another. Left out,
  // the deletion of gimli's `write/line.rs` on the mixed corpus left 8
  // unresolved `is_empty` calls a full pass bound.
  for (const auto* symbols : {&before, &after})
    for (const std::string& name : module_names(*symbols))
      if (!name.empty() && !resolve::has_glob_chars(name)) words.push_back(name);
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  // Fixtures of a conftest.py serve the tests of its whole directory tree.
  const bool subtree = path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "conftest.py";
  std::map<std::string, db::NameChange> changes;
  for (const std::string& name : names) {
    db::NameChange& c = changes[name];
    c.name = name;
    c.lang = std::string(lang);
    c.dir = dir;
    c.subtree = subtree;
    c.keys = words;
  }
  auto count = [&](const std::vector<StoredSymbol>& symbols, bool added) {
    for (const StoredSymbol& s : symbols) {
      auto it = changes.find(s.name);
      if (it == changes.end()) continue;
      db::NameChange& c = it->second;
      c.shapes |= db::kNameShapeDefined;
      if (!is_value_kind(s.kind)) c.shapes |= db::kNameShapeType;
      if (!s.ancestors.empty()) c.shapes |= db::kNameShapeMember;
      c.keys.insert(c.keys.end(), s.ancestors.begin(), s.ancestors.end());
      if (!s.exported || s.excluded) continue;
      const std::int64_t method = s.kind == "method" ? 1 : 0;
      // A C# constructor is no candidate beside its class (kCsharpConstructor).
      const bool constructor = s.kind == "method" && lang == "csharp" && !s.ancestors.empty() && s.ancestors.front() == s.name;
      const std::int64_t value = s.kind == "field" || constructor ? 0 : 1;
      (added ? c.methods_added : c.methods_removed) += method;
      (added ? c.values_added : c.values_removed) += value;
    }
  };
  count(before, false);
  count(after, true);
  // A Python name the file only imported or referred to is reached through
  // the file by a qualifier that names its module (its stem, or for a
  // package's __init__.py its directory); a qualifier naming only a
  // directory or package above it names another module, and a chain of
  // re-exports through the file is what the walks at risk follow. Every
  // directory's word and the package's met far more: "py" and "sympy" in
  // every qualified use of sympy's names after a test file of its printing
  // went.
  if (lang == "python") {
    std::vector<std::string> named_by;
    if (const std::string_view stem = resolve::path_file_stem(path); !stem.empty()) named_by.emplace_back(stem);
    const std::string_view file = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (slash != std::string_view::npos && slash > 0 && (file == "__init__.py" || file == "__init__.pyi")) {
      const auto up = path.rfind('/', slash - 1);
      const std::size_t from = up == std::string_view::npos ? 0 : up + 1;
      if (slash > from) named_by.emplace_back(path.substr(from, slash - from));
    }
    for (auto& [name, change] : changes)
      if ((change.shapes & db::kNameShapeDefined) == 0) change.keys = named_by;
  }
  for (const auto& [name, change] : changes) VOSSIK_TRY(db::note_name_change(conn, change));
  return {};
}

// A walk asking the file for a name ends in the file where the file
// defines it, follows the file's imports of it, and else falls through its
// star imports. So the walk moves only for a name whose definition came or
// went, whose imports changed, or that may fall through a star import, and
// all of them when the star imports changed; past a definition alone it
// ends in this file or nowhere. Adding an import to a module changes every
// name it defines in the stale names, none of them here.
db::IndexStatus note_rewritten_python_names(db::Connection& conn, std::string_view path, const RewrittenFile& old,
                                            const std::vector<StoredSymbol>& now, const FileImports& now_imports,
                                            const std::set<std::string>& stale) {
  const auto modules_of = [](const std::map<std::string, std::vector<std::string>>& bindings, const std::string& name) {
    const auto it = bindings.find(name);
    return it == bindings.end() ? std::vector<std::string>{} : it->second;
  };
  const std::vector<std::string> stars_before = modules_of(old.import_bindings, "*");
  const std::vector<std::string> stars_after = modules_of(now_imports.bindings, "*");
  const bool star = !stars_before.empty() || !stars_after.empty();
  const auto defined = [](const std::vector<StoredSymbol>& symbols) {
    std::pair<std::set<std::string>, std::set<std::string>> any_and_top;
    for (const auto& s : symbols) {
      any_and_top.first.insert(s.name);
      if (s.ancestors.empty()) any_and_top.second.insert(s.name);
    }
    return any_and_top;
  };
  const auto before = defined(old.symbols);
  const auto after = defined(now);
  std::vector<std::string> names;
  std::vector<bool> passed_on;
  if (stars_before != stars_after) {
    names.emplace_back("*");
    passed_on.push_back(true);
  }
  for (const std::string& name : stale) {
    if (name == "*") continue;
    const std::vector<std::string> imported_before = modules_of(old.import_bindings, name);
    const std::vector<std::string> imported_after = modules_of(now_imports.bindings, name);
    const bool definition_moved = before.first.contains(name) != after.first.contains(name) ||
                                  before.second.contains(name) != after.second.contains(name);
    if (!definition_moved && imported_before == imported_after) continue;
    names.push_back(name);
    passed_on.push_back(star || !imported_before.empty() || !imported_after.empty());
  }
  if (names.empty()) return {};
  return db::note_walked_names(conn, path, names, passed_on);
}

db::IndexStatus note_prior_python_imports(db::Connection& conn, std::string_view path,
                                          const std::vector<WalkedImport>& before) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(before.size());
  for (const WalkedImport& r : before) rows.emplace_back(r.binding, r.module);
  return db::note_prior_imports(conn, path, rows);
}

bool python_exports_moved(const resolve::ModuleFacts& before, const resolve::ModuleFacts& after) {
  return before.exports_known != after.exports_known || before.exports != after.exports;
}

// A walk asking the file for a name follows its import rows that stand at
// its top level (and in a package's __init__.py, the submodules their
// modules pass through), and a star importer asks it only for the names its
// `__all__` lists (every public name without one; none it knows when the
// list is not static). So the names to note are those whose top-level rows
// changed, and those whose asking by a star importer changed: where the
// file has a star import of its own a missing name falls through it, so
// then every name. All as passed on: the answer may come from another file.
db::IndexStatus note_python_module_facts(db::Connection& conn, std::string_view path, const resolve::ModuleFacts& before,
                                         const resolve::ModuleFacts& after, const std::vector<WalkedImport>& imports_before,
                                         const std::vector<WalkedImport>& imports_after,
                                         const std::vector<StoredSymbol>& symbols_before,
                                         const std::vector<StoredSymbol>& symbols_after,
                                         const std::set<std::string>& stale) {
  const bool package = path.ends_with("/__init__.py") || path == "__init__.py";
  // Each name's top-level rows: the modules it binds, and in a package the
  // modules that may pass through a submodule of that name (every segment
  // of the module as written holds it).
  using Placed = std::map<std::string, std::set<std::string>>;
  const auto placed = [&](const resolve::ModuleFacts& facts, const std::vector<WalkedImport>& rows) {
    Placed out;
    for (const WalkedImport& r : rows) {
      if (!facts.import_lines.contains(r.line)) continue;
      out[r.binding].insert(r.module);
      if (!package) continue;
      for (std::size_t at = 0; at <= r.module.size();) {
        const std::size_t dot = std::min(r.module.find('.', at), r.module.size());
        if (dot > at) out[r.module.substr(at, dot - at)].insert('\x1f' + r.module);
        at = dot + 1;
      }
    }
    return out;
  };
  const Placed rows_before = placed(before, imports_before);
  const Placed rows_after = placed(after, imports_after);
  std::set<std::string> names;
  bool every = false;
  for (const Placed* side : {&rows_before, &rows_after}) {
    const Placed& other = side == &rows_before ? rows_after : rows_before;
    for (const auto& [name, modules] : *side) {
      const auto it = other.find(name);
      if (it != other.end() && it->second == modules) continue;
      if (name == "*") every = true;
      names.insert(name);
    }
  }
  if (python_exports_moved(before, after)) {
    if (!before.exports_known || !after.exports_known || rows_before.contains("*") || rows_after.contains("*")) {
      every = true;
    } else {
      // The names either side may be asked for, and whose asking changed.
      std::set<std::string> asked;
      const auto add_side = [&](const resolve::ModuleFacts& facts, const Placed& rows,
                                const std::vector<StoredSymbol>& symbols) {
        if (facts.exports) {
          asked.insert(facts.exports->begin(), facts.exports->end());
          return;
        }
        for (const auto& [name, modules] : rows) asked.insert(name);
        for (const auto& s : symbols)
          if (s.ancestors.empty()) asked.insert(s.name);
      };
      add_side(before, rows_before, symbols_before);
      add_side(after, rows_after, symbols_after);
      const auto follows = [](const resolve::ModuleFacts& facts, const std::string& name) {
        return facts.exports ? facts.exports->contains(name) : !name.empty() && name[0] != '_';
      };
      for (const std::string& name : asked)
        if (follows(before, name) != follows(after, name)) names.insert(name);
    }
  }
  if (every) names = {"*"};
  if (names.empty()) return {};
  const std::vector<std::string> noted(names.begin(), names.end());
  // A stale name's qualified uses are the stale names' to take back.
  if (!every) {
    std::vector<std::string> asked;
    for (const std::string& name : noted)
      if (!stale.contains(name)) asked.push_back(name);
    VOSSIK_TRY(db::note_asked_names(conn, asked));
  }
  return db::note_walked_names(conn, path, noted, std::vector<bool>(noted.size(), true));
}

db::IndexStatus note_python_module_names(db::Connection& conn, std::string_view path,
                                         const std::vector<StoredSymbol>& symbols, const FileImports& imports) {
  std::map<std::string, bool> passed_on;
  for (const auto& s : symbols) passed_on.emplace(s.name, false);
  for (const auto& [name, modules] : imports.bindings) passed_on[name] = true;
  std::vector<std::string> names;
  std::vector<bool> flags;
  for (const auto& [name, on] : passed_on) {
    names.push_back(name);
    flags.push_back(on);
  }
  return db::note_walked_names(conn, path, names, flags);
}

db::IndexStatus park_incoming_refs(db::Connection& conn, std::int64_t file_id) {
  // Unbound by the deletion and bound again one by one, the 305,257
  // references into sympy's `core/singleton.py` took its rewrite 6.2 s: each
  // went through the target index twice and ran the rollups' doors twice.
  // Parked and moved, a reference keeps a target throughout and no door
  // opens.
  VOSSIK_TRY(conn.execute_batch("PRAGMA defer_foreign_keys = ON"));
  VOSSIK_TRY(conn.execute(
      "UPDATE refs SET target_id = -target_id WHERE target_id IN (SELECT id FROM symbols WHERE file_id = ?1)", file_id));
  return {};
}

db::IndexStatus carry_decisions(db::Connection& conn, const RewrittenFile& old, const std::vector<StoredSymbol>& now,
                                std::int64_t new_file_id) {
  std::unordered_map<std::string, std::int64_t> new_by_identity;
  for (const auto& s : now) new_by_identity.emplace(s.identity, s.id);
  std::unordered_map<std::int64_t, std::int64_t> renumbered;  // old symbol id -> new one
  std::unordered_set<std::int64_t> old_ids;
  for (const auto& s : old.symbols) {
    old_ids.insert(s.id);
    if (auto it = new_by_identity.find(s.identity); it != new_by_identity.end()) renumbered.emplace(s.id, it->second);
  }
  bool carried = false;

  // Other files' references bound into the old symbols, parked on their
  // negated ids (park_incoming_refs). Those with no new symbol to go to are
  // unbound and noted for the next pass, which alone can bind them again.
  std::vector<std::int64_t> uncarried;
  if (!old.incoming.empty()) {
    std::set<std::int64_t> targets;
    for (const auto& [ref, target] : old.incoming) {
      targets.insert(target);
      if (renumbered.contains(target)) {
        carried = true;
      } else {
        uncarried.push_back(ref);
      }
    }
    VOSSIK_TRY_ASSIGN(db::Statement move, conn.prepare("UPDATE refs SET target_id = ?1 WHERE target_id = ?2"));
    for (const std::int64_t target : targets) {
      const auto it = renumbered.find(target);
      move.reset();
      VOSSIK_TRY(move.bind_all(it == renumbered.end() ? std::nullopt : std::optional<std::int64_t>(it->second), -target));
      VOSSIK_TRY(move.run());
    }
    VOSSIK_TRY(conn.execute_batch("PRAGMA defer_foreign_keys = OFF"));
  }
  VOSSIK_TRY(db::note_uncarried_refs(conn, uncarried));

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
