// Which fixture a pytest fixture parameter receives: a fixture of the test's
// own class, then one of its module, then one of the nearest conftest.py in
// the directories above.
#include <algorithm>

#include "resolve/local_scope/local_scope_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// The file's functions are read from the database once; later calls answer from the map. The
// result points into the cache, so the caches must outlive its use. The cache entry is made last,
// so a failed statement leaves none and the next call reads again.
db::IndexResult<const std::vector<PyFunctionScope>*> python_local_scopes(FixtureCaches& caches, db::Connection& conn,
                                                                         std::int64_t file_id) {
  if (auto it = caches.functions_by_file.find(file_id); it != caches.functions_by_file.end()) return &it->second;
  std::vector<PyFunctionScope> scopes;
  // The left join keeps functions without a parent. The class name comes from the direct parent
  // only, so a function nested in a method has none.
  VOSSIK_TRY_ASSIGN(db::Statement st,
                    conn.prepare("SELECT s.id, s.start_line, s.end_line, s.signature,\n"
                                 "       CASE WHEN p.kind = 'class' THEN p.name END\n"
                                 "  FROM symbols s LEFT JOIN symbols p ON p.id = s.parent_id\n"
                                 " WHERE s.file_id = ?1 AND s.kind IN ('function', 'method')"));
  VOSSIK_TRY(st.bind_all(file_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    PyFunctionScope s;
    s.symbol_id = st.column_int64(0);
    s.start_line = st.column_int64(1);
    s.end_line = st.column_int64(2);
    if (auto sig = st.column_optional_text(3)) s.parameters = parse_parameter_names(*sig);
    s.class_name = st.column_optional_text(4);
    scopes.push_back(std::move(s));
  }
  // Innermost first.
  std::stable_sort(scopes.begin(), scopes.end(), [](const PyFunctionScope& a, const PyFunctionScope& b) {
    return a.start_line != b.start_line ? a.start_line > b.start_line : a.end_line < b.end_line;
  });
  return &caches.functions_by_file.emplace(file_id, std::move(scopes)).first->second;
}

db::IndexResult<const std::vector<FixtureDefinition>*> file_fixtures(FixtureCaches& caches, db::Connection& conn,
                                                                     std::int64_t file_id) {
  if (auto it = caches.fixtures_by_file.find(file_id); it != caches.fixtures_by_file.end()) return &it->second;
  std::vector<FixtureDefinition> fixtures;
  // The symbol is matched by file, name and start line. HAVING turns the id into NULL when two
  // symbols share all three, so an ambiguous definition still counts as a candidate but names no
  // symbol.
  VOSSIK_TRY_ASSIGN(
      db::Statement st,
      conn.prepare("SELECT r.name, r.qualifier,\n"
                   "  (SELECT MIN(s.id) FROM symbols s WHERE s.file_id = r.file_id AND s.name = r.name\n"
                   "      AND s.start_line = r.start_line AND s.kind IN ('function', 'method') HAVING COUNT(*) = 1),\n"
                   "  (SELECT p.name FROM symbols s JOIN symbols p ON p.id = s.parent_id\n"
                   "    WHERE s.file_id = r.file_id AND s.name = r.name AND s.start_line = r.start_line\n"
                   "      AND s.kind IN ('function', 'method') AND p.kind = 'class' LIMIT 1)\n"
                   "  FROM refs r WHERE r.file_id = ?1 AND r.kind = 'binding' AND (r.roles & 4194304) != 0"));
  VOSSIK_TRY(st.bind_all(file_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    FixtureDefinition f;
    auto qualifier = st.column_optional_text(1);
    // A qualifier replaces the binding's name as the name parameters are matched against. A
    // binding "a" with qualifier "b" serves the parameter "b", while its symbol was looked up as
    // "a".
    f.name = qualifier ? *qualifier : st.column_text(0);
    f.symbol_id = st.column_optional_int64(2);
    f.class_name = st.column_optional_text(3);
    fixtures.push_back(std::move(f));
  }
  return &caches.fixtures_by_file.emplace(file_id, std::move(fixtures)).first->second;
}

// A path with no file row is cached too, as an absent id, so tests that share parent directories
// don't repeat the query for a conftest.py that isn't there.
db::IndexResult<std::optional<std::int64_t>> conftest_file(FixtureCaches& caches, db::Connection& conn,
                                                           const std::string& path) {
  if (auto it = caches.conftest_files.find(path); it != caches.conftest_files.end()) return it->second;
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> id,
                    conn.query_optional_int64("SELECT id FROM files WHERE path = ?1 AND lang = 'python'", path));
  caches.conftest_files.emplace(path, id);
  return id;
}

// The answer of one level: nothing when no candidate, else the one
// candidate's symbol (possibly absent), absent for several.
struct Level {
  std::size_t candidates = 0;
  std::optional<std::int64_t> symbol;
};

template <class Pred>
Level pick(const std::vector<FixtureDefinition>& fixtures, Pred accept) {
  Level out;
  for (const auto& f : fixtures) {
    if (!accept(f)) continue;
    ++out.candidates;
    // A second match clears the symbol and later ones keep it clear. Callers test the count, not
    // the symbol, so an ambiguous level ends the search instead of passing it outward.
    out.symbol = out.candidates == 1 ? f.symbol_id : std::nullopt;
  }
  return out;
}

}  // namespace

// An absent result means that no function around the line declares the parameter, that no level
// has a candidate, or that the nearest level with candidates gives no single symbol. Database
// errors are passed on as errors.
db::IndexResult<std::optional<std::int64_t>> resolve_pytest_fixture(FixtureCaches& caches, db::Connection& conn,
                                                                    std::int64_t file_id, std::string_view path,
                                                                    const std::string& name, std::int64_t line) {
  VOSSIK_TRY_ASSIGN(const std::vector<PyFunctionScope>* scopes, python_local_scopes(caches, conn, file_id));
  const PyFunctionScope* consumer = nullptr;
  for (const auto& s : *scopes) {
    // Both ends are inclusive. An inner function that doesn't declare the name is passed over, so
    // a use inside it can still belong to the parameter of an outer function.
    if (s.start_line <= line && line <= s.end_line && s.parameters.contains(name)) {
      consumer = &s;
      break;
    }
  }
  if (consumer == nullptr) return std::optional<std::int64_t>{};

  VOSSIK_TRY_ASSIGN(const std::vector<FixtureDefinition>* own, file_fixtures(caches, conn, file_id));
  // A fixture may take a parameter of its own name to extend the one it overrides. Leaving out the
  // consumer itself lets the search go on to the outer fixture instead of binding it to itself.
  const auto not_self = [&](const FixtureDefinition& f) { return f.name == name && f.symbol_id != consumer->symbol_id; };
  if (consumer->class_name) {
    Level in_class = pick(*own, [&](const FixtureDefinition& f) { return f.class_name == consumer->class_name && not_self(f); });
    if (in_class.candidates > 0) return in_class.symbol;
  }
  // Fixtures defined in a class are left out here, so those of another class in the file are not
  // offered.
  Level in_module = pick(*own, [&](const FixtureDefinition& f) { return !f.class_name && not_self(f); });
  if (in_module.candidates > 0) return in_module.symbol;

  // For "tests/unit/test_a.py" the candidates are "tests/unit/conftest.py", "tests/conftest.py"
  // and "conftest.py", in that order.
  std::string dir(path);
  for (;;) {
    const auto slash = dir.rfind('/');
    std::string candidate;
    if (slash == std::string::npos) {
      dir.clear();
      candidate = "conftest.py";
    } else {
      dir.resize(slash);
      candidate = dir + "/conftest.py";
    }
    // When the consumer's file is itself a conftest.py, its fixtures were already tried above with
    // the consumer left out. Trying them again without that test could bind a fixture to itself.
    if (candidate != path) {
      VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> conftest, conftest_file(caches, conn, candidate));
      if (conftest) {
        VOSSIK_TRY_ASSIGN(const std::vector<FixtureDefinition>* fixtures, file_fixtures(caches, conn, *conftest));
        Level level = pick(*fixtures, [&](const FixtureDefinition& f) { return !f.class_name && f.name == name; });
        if (level.candidates > 0) return level.symbol;
      }
    }
    // Tested last, so that the top-level conftest.py is tried before the search gives up.
    if (slash == std::string::npos) return std::optional<std::int64_t>{};
  }
}

}  // namespace vossik::indexer::resolve
