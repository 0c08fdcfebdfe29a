#include "vossik/indexer/pipeline/rows.hpp"

#include <unordered_map>

#include "vossik/core/language_naming.hpp"
#include "vossik/indexer/db/schema_helpers.hpp"
#include "vossik/indexer/resolve/path_evidence.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kInsertSymbol =
    "INSERT INTO symbols (file_id, name, kind, lang, parent_id, signature, doc, start_line, start_col, "
    "end_line, end_col, qualified_name, visibility, is_extension, attr_start_line, contribution_id, "
    "generation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

constexpr std::string_view kInsertRef =
    "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, roles, qualified, "
    "qualifier, lang, contribution_id, generation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

constexpr std::string_view kInsertImport =
    "INSERT INTO imports (file_id, module, alias, start_line, bound_name, lang, contribution_id, generation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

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

std::optional<std::int64_t> attr_start_line(const plugins::RawSymbol& s) {
  if (s.attr_start_line && s.doc_start_line)
    return static_cast<std::int64_t>(std::min(*s.attr_start_line, *s.doc_start_line));
  if (s.attr_start_line) return static_cast<std::int64_t>(*s.attr_start_line);
  if (s.doc_start_line) return -static_cast<std::int64_t>(*s.doc_start_line);
  return std::nullopt;
}

bool has_test_module(const std::vector<plugins::RawSymbol>& symbols) {
  for (const auto& s : symbols) {
    if (s.kind != "module") continue;
    std::string_view n = s.name;
    if (n == "test" || n == "tests" || n.ends_with("_test") || n.ends_with("_tests")) return true;
  }
  return false;
}

db::IndexStatus insert_symbols(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::RawSymbol>& symbols) {
  if (symbols.empty()) return {};
  auto naming = core::language_naming(lang);
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kInsertSymbol));
  std::vector<std::int64_t> ids;
  std::vector<std::optional<std::string>> qnames;
  ids.reserve(symbols.size());
  qnames.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    std::optional<std::int64_t> parent_id;
    if (s.parent) {
      const std::size_t p = *s.parent;
      if (p >= i)
        return db::IndexError::plugin_contract(
            "emitted a child before its parent (parent idx " + std::to_string(p) + " >= self " +
            std::to_string(i) + "); `RawSymbol.parent` must index an EARLIER entry in the same file's symbol vec");
      parent_id = ids[p];
    }
    std::optional<std::string> qname;
    if (naming && !s.name.empty()) {
      if (!s.parent) {
        qname = s.name;
      } else if (const auto& pq = qnames[*s.parent]) {
        qname = *pq;
        qname->append(naming->qualified_name_separator);
        qname->append(s.name);
      }
    }
    st.reset();
    VOSSIK_TRY(st.bind_all(file_id, s.name, s.kind, lang, parent_id, s.signature, s.doc,
                           static_cast<std::int64_t>(s.start_line), static_cast<std::int64_t>(s.start_col),
                           static_cast<std::int64_t>(s.end_line), static_cast<std::int64_t>(s.end_col), qname,
                           plugins::visibility_word(s.visibility), static_cast<std::int64_t>(s.is_extension ? 1 : 0),
                           attr_start_line(s), contribution_id, generation_id));
    VOSSIK_TRY(st.run());
    ids.push_back(conn.last_insert_rowid());
    qnames.push_back(std::move(qname));
  }
  return {};
}

db::IndexStatus insert_refs(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                            std::int64_t contribution_id, std::int64_t generation_id,
                            const std::vector<plugins::ExtractedRef>& refs, std::uint32_t extra_roles) {
  if (refs.empty()) return {};
  std::unordered_map<RefKey, std::uint32_t, RefKeyHash> merged;
  merged.reserve(refs.size());
  auto key_of = [](const plugins::ExtractedRef& r) {
    return RefKey{r.name, r.kind, r.start_line, r.start_col, r.end_line, r.end_col};
  };
  for (const auto& r : refs) merged[key_of(r)] |= r.roles;
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kInsertRef));
  for (const auto& r : refs) {
    auto it = merged.find(key_of(r));
    if (it == merged.end()) continue;  // a duplicate of a key already written
    std::uint32_t roles = it->second;
    merged.erase(it);
    if (r.kind == "member_access") roles |= kMemberAccessRole;
    roles |= extra_roles;
    st.reset();
    VOSSIK_TRY(st.bind_all(file_id, r.name, r.kind, static_cast<std::int64_t>(r.start_line),
                           static_cast<std::int64_t>(r.start_col), static_cast<std::int64_t>(r.end_line),
                           static_cast<std::int64_t>(r.end_col), static_cast<std::int64_t>(roles),
                           static_cast<std::int64_t>(r.qualified ? 1 : 0), r.qualifier, lang, contribution_id,
                           generation_id));
    VOSSIK_TRY(st.run());
  }
  return {};
}

db::IndexStatus insert_imports(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::ExtractedImport>& imports) {
  if (imports.empty()) return {};
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(kInsertImport));
  for (const auto& imp : imports) {
    std::optional<std::string_view> alias;
    if (imp.alias) alias = *imp.alias;
    std::string bound = db::import_bound_name(imp.module, alias);
    st.reset();
    VOSSIK_TRY(st.bind_all(file_id, imp.module, imp.alias, static_cast<std::int64_t>(imp.line), bound, lang,
                           contribution_id, generation_id));
    VOSSIK_TRY(st.run());
  }
  return {};
}

db::IndexStatus record_stale_path_evidence(db::Connection& conn, std::string_view path) {
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare("INSERT OR IGNORE INTO stale_path_evidence (key) VALUES (?1)"));
  for (const auto& key : resolve::path_evidence_names(path)) {
    st.reset();
    VOSSIK_TRY(st.bind_all(key));
    VOSSIK_TRY(st.run());
  }
  return {};
}

}  // namespace vossik::indexer::pipeline
