// Whether a name is bound by a local scope at a reference: the scopes of one
// file built from its function symbols and binding references, the readers
// of parameter names out of stored signatures, and the lookup of the pytest
// fixture a fixture parameter receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

using NameSet = std::unordered_set<std::string>;

// The names a parameter list binds: the list is the first '(' outside angle
// brackets; quoted literals and nested brackets are skipped, and a list cut
// off before its ')' keeps only the pieces a comma ended.
NameSet parse_parameter_names(std::string_view signature);
// The parameters of callables written inside a signature (arrow functions,
// function expressions, function types in type parameters).
NameSet nested_parameter_names(std::string_view signature);

struct LocalScope {
  std::int64_t symbol_id = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::int64_t signature_end_line = 0;
  bool has_body_column = false;
  std::int64_t body_column = 0;
  NameSet parameters;
  NameSet nested_parameters;
};

struct BodyBinding {
  std::int64_t scope_id = 0;
  std::int64_t line = 0;
  std::int64_t column = 0;
};

// The model of one file. JavaScript and TypeScript read parameter names from
// signatures and keep body bindings by position; other languages know only
// the bindings that stand in a signature region.
class FileScopes {
 public:
  explicit FileScopes(bool script) : script_(script) {}
  void add_scope(std::int64_t id, std::int64_t start_line, std::int64_t end_line,
                 const std::optional<std::string>& signature, std::int64_t start_col);
  void offer_binding(const std::string& name, std::int64_t line, std::int64_t column);
  bool empty() const { return scopes_.empty(); }
  const std::vector<LocalScope>& scopes() const { return scopes_; }
  const std::unordered_map<std::string, std::vector<BodyBinding>>& body_bindings() const { return body_bindings_; }

 private:
  bool script_;
  std::vector<LocalScope> scopes_;
  std::unordered_map<std::string, std::vector<BodyBinding>> body_bindings_;
};

// The innermost scope holding the line: greatest start, then smallest end,
// then the later one in the list.
const LocalScope* innermost_scope_at_line(const std::vector<LocalScope>& scopes, std::int64_t line);

inline constexpr std::int64_t kRoleTypePosition = 65536;
inline constexpr std::int64_t kRoleLocallyBound = 2097152;
inline constexpr std::int64_t kRolePytestFixture = 4194304;

// Python answers from the extractor's role bit; every other language from
// the file's scopes.
bool is_shadowed_at_line(bool is_python, std::int64_t line, std::int64_t column, std::int64_t roles,
                         const FileScopes& model, const std::string& name);

// Identifier characters: ASCII letters and digits, '_', '$', and non-ASCII
// letters and digits. `pos` is a byte offset; returns the byte length of the
// character there when it is one, else 0.
std::size_t identifier_char_at(std::string_view text, std::size_t pos);

// What the facts stage reports: the rows written to the table of each name.
struct LocalScopeCounts {
  std::uint64_t shadow_local = 0;
  std::uint64_t shadow_alias = 0;
  std::uint64_t local_head = 0;
  std::uint64_t fixture_bind = 0;
  std::string text() const;
};

struct LineSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The text after the last '.', '/', ':' or backslash once trailing ones are removed.
std::string_view module_last_segment(std::string_view module);
// The innermost span holding `line` past its first line; none when none does.
std::optional<LineSpan> innermost_enclosing_span(const std::vector<LineSpan>& spans, std::int64_t line);
// The leading identifier run of a qualifier; none when empty or a relative marker.
std::optional<std::string_view> qualifier_head(std::string_view qualifier);

// --- pytest fixtures -------------------------------------------------------------

struct PyFunctionScope {
  std::int64_t symbol_id = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> class_name;
  NameSet parameters;
};

struct FixtureDefinition {
  std::string name;
  std::optional<std::int64_t> symbol_id;
  std::optional<std::string> class_name;
};

// Read once per facts pass: the pass's transaction does not change the tables
// they come from.
struct FixtureCaches {
  std::unordered_map<std::int64_t, std::vector<PyFunctionScope>> functions_by_file;
  std::unordered_map<std::int64_t, std::vector<FixtureDefinition>> fixtures_by_file;
  std::unordered_map<std::string, std::optional<std::int64_t>> conftest_files;
};

// The fixture symbol a consumer parameter `name` at `line` receives: its
// class's fixture, then its module's, then the nearest conftest.py's above.
db::IndexResult<std::optional<std::int64_t>> resolve_pytest_fixture(FixtureCaches& caches, db::Connection& conn,
                                                                    std::int64_t file_id, std::string_view path,
                                                                    const std::string& name, std::int64_t line);

}  // namespace vossik::indexer::resolve
