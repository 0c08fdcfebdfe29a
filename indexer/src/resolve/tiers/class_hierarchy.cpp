// The classes of the project and what each extends, for the receiver tier:
// a class's parents are the targets of the supertype references of its
// header (and Ruby's mixins), and a member is looked up along them in the
// language's own order, nearest declaration first.
#include "resolve/tiers/class_hierarchy_internal.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "resolve/tiers/call_arity_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::int64_t kTypePositionRole = 65536;
// Deeper chains than this are taken as leaving the project.
constexpr int kMaxDepth = 32;

bool is_container_kind(std::string_view kind) {
  return kind == "class" || kind == "interface" || kind == "trait" || kind == "struct" || kind == "enum" ||
         kind == "module" || kind == "impl";
}

// The containers whose instances a method's `self`, `this` or `$this` is.
bool is_class_of(std::string_view lang, std::string_view kind) {
  const std::string_view f = language_family(lang);
  if (f == "python" || f == "typescript") return kind == "class";
  if (f == "php") return kind == "class" || kind == "trait" || kind == "enum";
  if (f == "ruby") return kind == "class" || kind == "module";
  if (f == "csharp") return kind == "class" || kind == "struct";
  return false;
}

// Python bases that add no member a project's code calls through them.
bool is_inert_python_base(std::string_view name) {
  return name == "object" || name == "ABC" || name == "Generic" || name == "Protocol";
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80))
      return false;
  }
  return true;
}

// The one type a field's declared type text names (`Store`, `?Store`,
// `Store | null`, `\App\Store`, `Store<T>`); none for a union of types.
std::optional<std::string> declared_type_name(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('|', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '?' || piece.front() == '\\')) piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (const auto lt = piece.find('<'); lt != std::string_view::npos) piece = piece.substr(0, lt);
    if (const auto cut = piece.find_last_of("\\."); cut != std::string_view::npos) piece = piece.substr(cut + 1);
    if (!(piece == "null" || piece == "undefined" || piece.empty())) {
      if (found || !is_identifier(piece)) return std::nullopt;
      found = std::string(piece);
    }
    start = end + 1;
  }
  return found;
}

// A Ruby declaration's full name: the names of the declarations around it
// and the name it is written with (`class RDoc::CodeObject` at the top is
// `RDoc::CodeObject`, though its qualified name holds the last segment only;
// `class ::Top` is `Top` wherever it stands).
std::string ruby_class_key(std::string_view name, std::string_view qualified, std::string_view signature) {
  if (qualified.empty()) qualified = name;
  std::string_view sig = signature;
  for (std::string_view word : {"class", "module"}) {
    if (sig.starts_with(word) && sig.size() > word.size() && (sig[word.size()] == ' ' || sig[word.size()] == '\t')) {
      sig.remove_prefix(word.size());
      break;
    }
  }
  while (!sig.empty() && (sig.front() == ' ' || sig.front() == '\t')) sig.remove_prefix(1);
  const std::size_t end = sig.find_first_of(" \t\r\n<;(");
  const std::string_view written = sig.substr(0, end == std::string_view::npos ? sig.size() : end);
  if (!qualified.ends_with(name) || written.size() <= name.size() || !written.ends_with(name) ||
      !written.substr(0, written.size() - name.size()).ends_with("::")) {
    return std::string(qualified);
  }
  if (written.starts_with("::")) return std::string(written.substr(2));
  return std::string(qualified.substr(0, qualified.size() - name.size())) + std::string(written);
}

// How many directories lie between two files' directories: those of each
// below the deepest directory they share.
int directory_distance(std::string_view a, std::string_view b) {
  const auto dir = [](std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  };
  a = dir(a);
  b = dir(b);
  std::size_t common = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
    if (a[i] == '/') common = i + 1;
  }
  const auto count = [](std::string_view p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); };
  return count(a.substr(common)) + count(b.substr(common));
}

// C3: the head of the first list that heads no other list's tail, until
// every list is empty; none when no such head exists.
std::optional<std::vector<std::int64_t>> c3_merge(std::vector<std::vector<std::int64_t>> lists) {
  std::vector<std::int64_t> out;
  for (;;) {
    lists.erase(std::remove_if(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); }), lists.end());
    if (lists.empty()) return out;
    std::optional<std::int64_t> next;
    for (const auto& l : lists) {
      const std::int64_t head = l.front();
      const bool in_tail = std::any_of(lists.begin(), lists.end(), [&](const auto& other) {
        return std::find(other.begin() + 1, other.end(), head) != other.end();
      });
      if (!in_tail) {
        next = head;
        break;
      }
    }
    if (!next) return std::nullopt;
    out.push_back(*next);
    for (auto& l : lists) {
      if (l.front() == *next) l.erase(l.begin());
    }
  }
}

// Whether some number of arguments is admitted by exactly one of the
// overloads `ranges`: the number admitting one changes only where a range
// begins or ends, so those numbers (and none) are the ones to try.
bool one_admits_some_count(const std::vector<std::pair<std::int64_t, ParameterRange>>& ranges) {
  const auto admitted_once = [&](int n) {
    return std::count_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.second.admits(n); }) == 1;
  };
  if (admitted_once(0)) return true;
  for (const auto& [id, range] : ranges) {
    if (admitted_once(range.required) || (range.most && admitted_once(*range.most + 1))) return true;
  }
  return false;
}

}  // namespace

db::IndexStatus ClassHierarchy::init() {
  VOSSIK_TRY_ASSIGN(admitted_, admitted_contributions(pass_, "member_candidate"));
  return {};
}

db::IndexResult<const ClassHierarchy::FileFacts*> ClassHierarchy::file(std::int64_t file_id) {
  if (auto it = files_.find(file_id); it != files_.end()) return &it->second;
  FileFacts facts;
  VOSSIK_TRY(pass_.conn.for_each_row("SELECT lang FROM files WHERE id = ?1",
                                     [&](const db::Statement& row) { facts.lang = row.column_text(0); }, file_id));
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT id, name, kind, start_line, end_line FROM symbols WHERE file_id = ?1\n"
      "   AND kind IN " + std::string(kClassKindsSql) + " ORDER BY start_line, id",
      [&](const db::Statement& row) {
        facts.containers.push_back(Container{row.column_int64(0), row.column_text(1), row.column_text(2),
                                             row.column_int64(3), row.column_int64(4)});
      },
      file_id));
  if (language_family(facts.lang) == "python" || language_family(facts.lang) == "ruby") {
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT start_line, end_line, parent_id FROM symbols WHERE file_id = ?1 AND kind IN ('function', 'method')",
        [&](const db::Statement& row) {
          facts.functions.push_back(Function{row.column_int64(0), row.column_int64(1), row.column_optional_int64(2)});
        },
        file_id));
    // Known per container, where a lookup of the class around a line asked
    // it of every function of the file for each call.
    for (Container& c : facts.containers) {
      c.in_function = std::any_of(facts.functions.begin(), facts.functions.end(), [&](const Function& fn) {
        return fn.start_line < c.start_line && fn.end_line >= c.end_line;
      });
    }
  }
  return &files_.emplace(file_id, std::move(facts)).first->second;
}

db::IndexResult<ClassHierarchy::ClassFacts*> ClassHierarchy::cls(std::int64_t id) {
  auto [it, fresh] = classes_.try_emplace(id);
  ClassFacts& c = it->second;
  if (fresh) {
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT file_id, name, kind, lang, start_line, end_line FROM symbols WHERE id = ?1",
        [&](const db::Statement& row) {
          c.known = is_container_kind(row.column_text(2));
          c.file_id = row.column_int64(0);
          c.name = row.column_text(1);
          c.kind = row.column_text(2);
          c.lang = row.column_text(3);
          c.start_line = row.column_int64(4);
          c.end_line = row.column_int64(5);
        },
        id));
  }
  return &c;
}

db::IndexResult<const std::vector<ClassHierarchy::RubyBlock>*> ClassHierarchy::ruby_blocks(const std::string& name) {
  if (auto it = ruby_blocks_.find(name); it != ruby_blocks_.end()) return &it->second;
  std::vector<RubyBlock> blocks;
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT s.id, s.file_id, s.start_line, s.end_line, s.qualified_name, s.signature, s.lang, f.path\n"
      "  FROM symbols s JOIN files f ON f.id = s.file_id WHERE s.name = ?1 AND s.kind IN ('class', 'module')\n"
      " ORDER BY f.path, s.start_line, s.id",
      [&](const db::Statement& row) {
        if (language_family(row.column_text(6)) != "ruby") return;
        blocks.push_back(RubyBlock{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3),
                                   ruby_class_key(name, row.column_optional_text(4).value_or(name),
                                                  row.column_optional_text(5).value_or("")),
                                   row.column_text(7)});
      },
      name));
  return &ruby_blocks_.emplace(name, std::move(blocks)).first->second;
}

db::IndexStatus ClassHierarchy::read_blocks(std::int64_t id, ClassFacts& c) {
  c.blocks_read = true;
  if (!c.known || language_family(c.lang) != "ruby") return {};
  const std::string name = c.name;
  VOSSIK_TRY_ASSIGN(const std::vector<RubyBlock>* blocks, ruby_blocks(name));
  const auto own = std::find_if(blocks->begin(), blocks->end(), [&](const RubyBlock& b) { return b.id == id; });
  if (own == blocks->end()) return {};
  std::vector<RubyBlock> same;
  for (const RubyBlock& b : *blocks) {
    if (b.key != own->key) continue;
    same.push_back(b);
    same.back().distance = directory_distance(own->path, b.path);
  }
  std::stable_sort(same.begin(), same.end(), [](const RubyBlock& x, const RubyBlock& y) { return x.distance < y.distance; });
  classes_.at(id).blocks = std::move(same);
  return {};
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::ruby_class_named(const std::string& name,
                                                                              std::string_view qualifier,
                                                                              std::string_view from) {
  VOSSIK_TRY_ASSIGN(const std::vector<RubyBlock>* blocks, ruby_blocks(name));
  const bool absolute = qualifier.starts_with("::");
  if (absolute) qualifier.remove_prefix(2);
  const std::string written = qualifier.empty() ? name : std::string(qualifier) + "::" + name;
  const RubyBlock* found = nullptr;
  int nearest = 0;
  for (const RubyBlock& b : *blocks) {
    const bool fits = b.key == written || (!absolute && b.key.size() > written.size() && b.key.ends_with(written) &&
                                           b.key.substr(0, b.key.size() - written.size()).ends_with("::"));
    if (!fits) continue;
    if (found != nullptr && found->key != b.key) return std::optional<std::int64_t>();
    const int d = directory_distance(from, b.path);
    if (found == nullptr || d < nearest) {
      found = &b;
      nearest = d;
    }
  }
  if (found == nullptr) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(found->id);
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::enclosing_class(std::int64_t file_id, std::int64_t line) {
  VOSSIK_TRY_ASSIGN(const FileFacts* f, file(file_id));
  std::vector<const Container*> around;
  for (const Container& c : f->containers) {
    if (c.start_line > line) break;
    if (c.end_line >= line) around.push_back(&c);
  }
  // Innermost first; a Python class nested in a function is the object's
  // class only inside its own methods (receiver_tier.cpp, `in_function_sql`).
  for (auto it = around.rbegin(); it != around.rend(); ++it) {
    const Container& c = **it;
    const auto holds = [&](const Function& fn) { return fn.start_line <= line && fn.end_line >= line; };
    if (c.in_function && !std::any_of(f->functions.begin(), f->functions.end(), [&](const Function& fn) {
          return fn.parent && *fn.parent == c.id && holds(fn);
        })) {
      continue;
    }
    if (!is_class_of(f->lang, c.kind)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(c.id);
  }
  return std::optional<std::int64_t>();
}

db::IndexStatus ClassHierarchy::read_parents(std::int64_t id, ClassFacts& c) {
  c.parents_read = true;
  const std::string_view lang = language_family(c.lang);
  if (!c.blocks_read) VOSSIK_TRY(read_blocks(id, c));
  // The declarations read: a Ruby class's every one, else the class's own.
  std::vector<RubyBlock> spans = classes_.at(id).blocks;
  if (spans.empty()) spans.push_back(RubyBlock{id, c.file_id, c.start_line, c.end_line, {}, {}, 0});
  std::vector<std::int64_t> header, mixins;
  const std::string sql =
      "SELECT r.start_line, r.name, r.qualifier, t.id, t.kind, r.id FROM refs r\n"
      "  LEFT JOIN symbols t ON t.id = " + pass_.target_at_receiver_tier("r", written_back_) + "\n"
      " WHERE r.file_id = ?1 AND r.start_line BETWEEN ?2 AND ?3 AND (r.roles & " + kSupertypeRoleSql +
      ") != 0\n   AND r.kind NOT IN ('import', 'binding') ORDER BY r.start_line, r.start_col";
  for (const RubyBlock& block : spans) {
    VOSSIK_TRY_ASSIGN(const FileFacts* f, file(block.file_id));
    struct Entry {
      std::int64_t line;
      std::string name;
      std::optional<std::string> qualifier;
      std::optional<std::int64_t> target;
      bool target_is_class;
      std::int64_t ref;
    };
    std::vector<Entry> entries;
    VOSSIK_TRY(pass_.conn.for_each_row(
        sql,
        [&](const db::Statement& row) {
          entries.push_back(Entry{row.column_int64(0), row.column_text(1), row.column_optional_text(2),
                                  row.column_optional_int64(3), is_container_kind(row.column_text(4)),
                                  row.column_int64(5)});
          supertype_refs_.insert(row.column_int64(5));
        },
        block.file_id, block.start_line, block.end_line));
    bool first = true;
    for (const Entry& e : entries) {
      // The supertypes of a nested class are its own.
      const Container* inner = nullptr;
      for (const Container& k : f->containers) {
        if (k.start_line > e.line) break;
        if (k.end_line >= e.line) inner = &k;
      }
      if (inner == nullptr || inner->id != block.id) continue;
      // A Ruby module mixed in by a method's body (`def self.parallelize_me!`
      // with `include`) is mixed in when the method runs, if ever.
      if (lang == "ruby" && std::any_of(f->functions.begin(), f->functions.end(), [&](const Function& fn) {
            return fn.start_line > block.start_line && fn.start_line <= e.line && fn.end_line >= e.line;
          })) {
        continue;
      }
      const bool is_first = first;
      first = false;
      std::int64_t parent;
      if (e.target && e.target_is_class) {
        parent = *e.target;
      } else if (e.target) {
        parent = outside();  // something that is no class of the project
      } else if (lang == "python" && is_inert_python_base(e.name)) {
        continue;
      } else if ((lang == "typescript" || lang == "php" || lang == "csharp") && !is_first) {
        // Only the first supertype of these can be a class; the rest are
        // interfaces, which hold no implementation.
        continue;
      } else if (lang == "csharp" && e.name.size() > 1 && e.name[0] == 'I' && std::isupper(static_cast<unsigned char>(e.name[1]))) {
        continue;
      } else if (lang == "csharp") {
        VOSSIK_TRY_ASSIGN(const auto base, csharp_enclosing_base(id, e.ref));
        parent = base ? *base : outside();
      } else if (lang == "ruby") {
        // Left unbound because the class is declared more than once
        // (reopened) or by its full name: the one class of that name.
        VOSSIK_TRY_ASSIGN(const auto named, ruby_class_named(e.name, e.qualifier.value_or(""), block.path));
        parent = named ? *named : outside();
      } else {
        parent = outside();
      }
      // Ruby: the superclass stands in the class's first line, the modules it
      // mixes in below it, and the last module mixed in is asked first.
      if (lang == "ruby" && e.line > block.start_line) {
        mixins.push_back(parent);
      } else {
        header.push_back(parent);
      }
    }
  }
  std::reverse(mixins.begin(), mixins.end());
  ClassFacts& again = classes_.at(id);
  again.parents = std::move(mixins);
  again.parents.insert(again.parents.end(), header.begin(), header.end());
  return {};
}

db::IndexResult<std::vector<std::int64_t>> ClassHierarchy::csharp_visible_class(std::int64_t file, std::int64_t line,
                                                                                const std::string& name) {
  std::vector<std::int64_t> parts;
  VOSSIK_TRY_ASSIGN(const auto around, enclosing_class(file, line));
  if (!around) return parts;
  std::optional<std::string> own, lang;
  std::int64_t own_file = 0;
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT qualified_name, lang, file_id FROM symbols WHERE id = ?1",
      [&](const db::Statement& row) {
        own = row.column_optional_text(0);
        lang = row.column_optional_text(1);
        own_file = row.column_int64(2);
      },
      *around));
  if (!own || !lang) return parts;
  // The classes of the name are read once per language and name: a query
  // per local read every symbol of the name again (0.3 s of a full pass on
  // the mixed corpus).
  std::string key = *lang;
  key.push_back('\0');
  key += name;
  auto named = named_classes_.find(key);
  if (named == named_classes_.end()) {
    std::vector<NamedClass> rows;
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT id, qualified_name, file_id, visibility IS 'file' FROM symbols\n"
        " WHERE name = ?1 AND lang = ?2 AND kind IN ('class', 'struct') AND qualified_name IS NOT NULL ORDER BY id",
        [&](const db::Statement& row) {
          rows.push_back(NamedClass{row.column_int64(0), row.column_text(1), row.column_int64(2), row.column_int64(3) != 0});
        },
        name, *lang));
    named = named_classes_.emplace(std::move(key), std::move(rows)).first;
  }
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  for (const NamedClass& s : named->second) {
    if (!s.file_visible || s.file_id == own_file) candidates.emplace_back(s.id, s.qualified_name);
  }
  if (candidates.empty()) return parts;
  const auto declared_in = [&](const std::string& scope) {
    const std::string wanted = scope.empty() ? name : scope + "." + name;
    std::vector<std::int64_t> found;
    for (const auto& [id, qualified] : candidates)
      if (qualified == wanted) found.push_back(id);
    return found;
  };
  // The class itself first: a type nested in it is seen by its name.
  for (std::string scope = *own;;) {
    parts = declared_in(scope);
    if (!parts.empty() || scope.empty()) break;
    const auto dot = scope.rfind('.');
    scope = dot == std::string::npos ? std::string() : scope.substr(0, dot);
  }
  if (!parts.empty()) return parts;
  auto [imports, fresh] = file_imports_.try_emplace(file);
  if (fresh) {
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT DISTINCT module FROM imports WHERE file_id = ?1 AND alias IS NULL ORDER BY module",
        [&](const db::Statement& row) { imports->second.push_back(row.column_text(0)); }, file));
  }
  for (const std::string& scope : imports->second) {
    auto found = declared_in(scope);
    if (found.empty()) continue;
    if (!parts.empty()) return std::vector<std::int64_t>();
    parts = std::move(found);
  }
  return parts;
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::csharp_enclosing_base(std::int64_t cls, std::int64_t ref) {
  // The classes of the name and of the arity written, with the qualified
  // name of the class whose header names them.
  std::string own;
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT s.id, s.qualified_name, c.qualified_name FROM refs r CROSS JOIN symbols c ON c.id = ?2\n"
      "  CROSS JOIN symbols s ON s.name = r.name AND s.lang = c.lang\n"
      " WHERE r.id = ?1 AND s.kind IN ('class', 'struct') AND s.id <> c.id AND s.qualified_name IS NOT NULL\n"
      "   AND (s.visibility IS NOT 'file' OR s.file_id = c.file_id)\n"
      "   AND vossik_type_arity(s.signature, s.name, NULL, NULL) = " + supertype_arity_sql("r", "c"),
      [&](const db::Statement& row) {
        candidates.emplace_back(row.column_int64(0), row.column_text(1));
        own = row.column_text(2);
      },
      ref, cls));
  if (candidates.empty()) return std::optional<std::int64_t>();
  // C# looks a type name up in the namespaces (and classes) around the
  // declaration, innermost first, then in the namespaces its file imports
  // (`using System.Web.UI;`), where two declaring it make it ambiguous. The
  // first scope that declares the name decides, when it declares it once.
  const std::string name = candidates.front().second.substr(candidates.front().second.rfind('.') + 1);
  const auto declared_in = [&](const std::string& scope, std::optional<std::int64_t>& found) {
    const std::string wanted = scope.empty() ? name : scope + "." + name;
    std::size_t n = 0;
    for (const auto& [id, qualified] : candidates) {
      if (qualified != wanted || found == id) continue;
      found = id;
      ++n;
    }
    return n;
  };
  for (std::string scope = own;;) {
    const auto dot = scope.rfind('.');
    scope = dot == std::string::npos ? std::string() : scope.substr(0, dot);
    std::optional<std::int64_t> found;
    const std::size_t n = declared_in(scope, found);
    if (n == 1) return found;
    if (n > 1) return std::optional<std::int64_t>();
    if (scope.empty()) break;
  }
  std::vector<std::string> imported;
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT DISTINCT i.module FROM imports i JOIN symbols c ON c.file_id = i.file_id WHERE c.id = ?1 AND i.alias IS NULL",
      [&](const db::Statement& row) { imported.push_back(row.column_text(0)); }, cls));
  std::optional<std::int64_t> found;
  std::size_t n = 0;
  for (const std::string& scope : imported) n += declared_in(scope, found);
  return n == 1 ? found : std::optional<std::int64_t>();
}

db::IndexStatus ClassHierarchy::read_members(std::int64_t id, ClassFacts& c) {
  c.members_read = true;
  const bool ruby = language_family(c.lang) == "ruby";
  const bool csharp = language_family(c.lang) == "csharp";
  if (ruby && !c.blocks_read) VOSSIK_TRY(read_blocks(id, c));
  ClassFacts& k = classes_.at(id);
  // The class's declarations with their distance: a Ruby class's in every
  // file, else the blocks of the same name in its file (a reopened class, a
  // partial one, an implementation block).
  std::vector<std::pair<std::int64_t, int>> blocks;
  if (!k.blocks.empty()) {
    for (const RubyBlock& b : k.blocks) blocks.emplace_back(b.id, b.distance);
  } else {
    VOSSIK_TRY_ASSIGN(const FileFacts* f, file(k.file_id));
    for (const Container& block : f->containers) {
      if (block.name == k.name && (block.kind == k.kind || block.kind == "impl")) blocks.emplace_back(block.id, 0);
    }
  }
  // name -> the distance of the nearest declarations of a member of it.
  std::unordered_map<std::string, int> nearest;
  for (const auto& [block, distance] : blocks) {
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT id, name, kind, contribution_id, signature, attr_start_line IS NOT NULL FROM symbols WHERE parent_id = ?1",
        [&](const db::Statement& row) {
          if (!admits(admitted_, row.column_optional_int64(3))) return;
          if (row.column_int64(5) != 0) k.decorated.insert(row.column_int64(0));
          const std::string signature = row.column_text(4);
          if (ruby && row.column_text(2) == "field") {
            if (signature.starts_with("attr_reader ")) k.read_only.insert(row.column_int64(0));
            if (signature.starts_with("attr_writer ")) k.write_only.insert(row.column_int64(0));
          }
          if (csharp && row.column_text(2) == "method") k.signatures.emplace(row.column_int64(0), signature);
          const bool singleton = ruby && row.column_text(2) == "method" &&
                                 (signature.starts_with("def self.") || signature.starts_with("def " + k.name + "."));
          std::string name = row.column_text(1);
          ClassFacts::Members& members = singleton ? k.singleton_members : k.members;
          const auto [at, fresh] = nearest.try_emplace((singleton ? "." : "#") + name, distance);
          if (!fresh && distance > at->second) return;  // a farther copy's (blocks come nearest first)
          members[std::move(name)].emplace_back(row.column_int64(0), row.column_text(2));
        },
        block));
  }
  return {};
}

db::IndexResult<const std::vector<std::int64_t>*> ClassHierarchy::linearization(std::int64_t id, int depth) {
  VOSSIK_TRY_ASSIGN(ClassFacts* c, cls(id));
  if (c->lin_read) return &c->lin;
  if (!c->known) {
    c->lin_read = true;
    c->lin = {outside()};
    return &c->lin;
  }
  if (depth > kMaxDepth) return nullptr;
  // Marked before the parents are read: a class met again on its own chain
  // (a cycle through wrong bindings) finds it and leaves the project.
  c->lin_read = true;
  c->lin = {id, outside()};
  if (!c->parents_read) VOSSIK_TRY(read_parents(id, *c));
  const std::vector<std::int64_t> parents = c->parents;
  std::vector<std::vector<std::int64_t>> lists;
  for (std::int64_t p : parents) {
    if (p < 0) {
      lists.push_back({p});
      continue;
    }
    VOSSIK_TRY_ASSIGN(const std::vector<std::int64_t>* lp, linearization(p, depth + 1));
    if (lp == nullptr) return nullptr;
    lists.push_back(*lp);
  }
  std::vector<std::int64_t> lin = {id};
  if (language_family(c->lang) == "python") {
    lists.push_back(parents);
    auto merged = c3_merge(std::move(lists));
    if (merged) {
      lin.insert(lin.end(), merged->begin(), merged->end());
    } else {
      lin.push_back(outside());
    }
  } else {
    std::unordered_set<std::int64_t> seen = {id};
    for (const auto& l : lists) {
      for (std::int64_t x : l) {
        if (seen.insert(x).second) lin.push_back(x);
      }
    }
  }
  ClassFacts* again = &classes_.at(id);
  again->lin = std::move(lin);
  return &again->lin;
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::member(std::int64_t id, std::string_view name, Wanted wanted,
                                                                    bool own, bool on_class,
                                                                    std::optional<std::int64_t> call) {
  VOSSIK_TRY_ASSIGN(const std::vector<std::int64_t>* lin_ptr, linearization(id, 0));
  if (lin_ptr == nullptr) return std::optional<std::int64_t>();
  const std::vector<std::int64_t> lin = *lin_ptr;
  for (std::size_t i = own ? 0 : 1; i < lin.size(); ++i) {
    if (lin[i] < 0) return std::optional<std::int64_t>();
    VOSSIK_TRY_ASSIGN(ClassFacts* c, cls(lin[i]));
    if (!c->members_read) VOSSIK_TRY(read_members(lin[i], *c));
    // Ruby's attributes (`attr_accessor :size`) are fields that answer the
    // calls `size` and `size=` (an `attr_reader` the first only, an
    // `attr_writer` the second only); elsewhere a field holding a function answers
    // a call of its name (`logFrame: () => number;` in a TypeScript class),
    // but in PHP, where `$this->f()` calls a method only.
    const bool ruby = language_family(c->lang) == "ruby";
    const bool callable_fields = language_family(c->lang) != "php";
    const ClassFacts::Members& members = ruby && on_class ? c->singleton_members : c->members;
    auto it = members.find(std::string(name));
    bool writer = false;
    if (it == members.end() && ruby && !on_class && name.size() > 1 && name.back() == '=') {
      it = members.find(std::string(name.substr(0, name.size() - 1)));
      if (it != members.end() && !(it->second.size() == 1 && it->second.front().second == "field")) it = members.end();
      writer = it != members.end();
    }
    if (it == members.end()) continue;
    if (it->second.size() != 1) {
      if (wanted == Wanted::Field) return std::optional<std::int64_t>();
      return overload(*c, it->second, name, call);
    }
    const auto& [member_id, kind] = it->second.front();
    if ((writer ? c->read_only : c->write_only).contains(member_id)) return std::optional<std::int64_t>();
    const bool fits = wanted == Wanted::Any || (wanted == Wanted::Method ? kind == "method" || (callable_fields && kind == "field")
                                                                         : kind == "field");
    return fits ? std::optional<std::int64_t>(member_id) : std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>();
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::overload(const ClassFacts& c, const Candidates& candidates,
                                                                      std::string_view name,
                                                                      std::optional<std::int64_t> call) {
  if (!call || language_family(c.lang) != "csharp") return std::optional<std::int64_t>();
  if (!std::all_of(candidates.begin(), candidates.end(), [](const auto& m) { return m.second == "method"; })) {
    return std::optional<std::int64_t>();
  }
  // Every candidate's parameters are read before the call's arguments: an
  // overload whose parameters are not read might be the one called, and
  // where no number of arguments is admitted by exactly one overload the
  // arguments cannot choose, so the call's file is not read for them (on
  // the mixed corpus 5,172 of 21,200 such calls; the texts read took 0.9 s
  // of a full pass).
  std::vector<std::pair<std::int64_t, ParameterRange>> ranges;
  for (const auto& [id, kind] : candidates) {
    const auto signature = c.signatures.find(id);
    if (signature == c.signatures.end()) return std::optional<std::int64_t>();
    const auto range = csharp_parameter_range(signature->second, name);
    if (!range) return std::optional<std::int64_t>();
    if (!range->explicit_implementation) ranges.emplace_back(id, *range);
  }
  if (!one_admits_some_count(ranges)) return std::optional<std::int64_t>();
  VOSSIK_TRY_ASSIGN(const std::optional<int> arguments, argument_count(*call));
  if (!arguments) return std::optional<std::int64_t>();
  std::optional<std::int64_t> chosen;
  for (const auto& [id, range] : ranges) {
    if (!range.admits(*arguments)) continue;
    if (chosen) return std::optional<std::int64_t>();
    chosen = id;
  }
  return chosen;
}

db::IndexResult<std::optional<int>> ClassHierarchy::argument_count(std::int64_t call) {
  std::int64_t file_id = 0, line = 0, col = 0;
  VOSSIK_TRY(pass_.conn.for_each_row("SELECT file_id, end_line, end_col FROM refs WHERE id = ?1",
                                     [&](const db::Statement& row) {
                                       file_id = row.column_int64(0);
                                       line = row.column_int64(1);
                                       col = row.column_int64(2);
                                     },
                                     call));
  if (file_id == 0 || line < 1 || col < 1) return std::optional<int>();
  if (file_id != text_file_) {
    text_file_ = file_id;
    text_.reset();
    // Only the whole current text: one cut short or out of date would
    // place the call elsewhere.
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT ft.content FROM files_fts ft WHERE ft.rowid = ?1\n"
        "   AND length(CAST(ft.content AS BLOB)) = (SELECT f.size FROM files f WHERE f.id = ?1)",
        [&](const db::Statement& row) { text_ = row.column_text(0); }, file_id));
    line_starts_.clear();
    if (text_) {
      line_starts_.push_back(0);
      for (std::size_t i = text_->find('\n'); i != std::string::npos; i = text_->find('\n', i + 1)) {
        line_starts_.push_back(i + 1);
      }
    }
  }
  if (!text_ || static_cast<std::size_t>(line) > line_starts_.size()) return std::optional<int>();
  const std::string_view text = *text_;
  std::size_t at = line_starts_[static_cast<std::size_t>(line - 1)];
  // Columns count characters: step over the continuation bytes of UTF-8.
  for (std::int64_t k = 1; k < col && at < text.size(); ++k) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  // An argument list longer than this is not read.
  constexpr std::size_t kMostArgumentText = 64 * 1024;
  return csharp_argument_count(text.substr(at, kMostArgumentText));
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::python_property(std::int64_t id, std::string_view name) {
  VOSSIK_TRY_ASSIGN(const std::vector<std::int64_t>* lin_ptr, linearization(id, 0));
  if (lin_ptr == nullptr) return std::optional<std::int64_t>();
  const std::vector<std::int64_t> lin = *lin_ptr;
  for (const std::int64_t at : lin) {
    if (at < 0) return std::optional<std::int64_t>();
    VOSSIK_TRY_ASSIGN(ClassFacts* c, cls(at));
    if (!c->members_read) VOSSIK_TRY(read_members(at, *c));
    const auto it = c->members.find(std::string(name));
    if (it == c->members.end()) continue;
    std::optional<std::int64_t> property;
    bool plain_method = false;
    for (const auto& [member, kind] : it->second) {
      if (kind != "method") continue;
      // A getter and its setter share the name; the first declared answers.
      if (c->decorated.contains(member)) {
        if (!property || member < *property) property = member;
      } else {
        plain_method = true;
      }
    }
    if (property) return property;
    if (plain_method) return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>();
}

db::IndexResult<std::optional<std::int64_t>> ClassHierarchy::field_type(std::int64_t field) {
  if (auto it = field_types_.find(field); it != field_types_.end()) return it->second;
  std::optional<std::int64_t> out;
  std::int64_t file_id = 0, start = 0, end = 0;
  std::optional<std::string> signature;
  bool is_field = false;
  VOSSIK_TRY(pass_.conn.for_each_row(
      "SELECT file_id, start_line, end_line, signature, kind FROM symbols WHERE id = ?1",
      [&](const db::Statement& row) {
        file_id = row.column_int64(0);
        start = row.column_int64(1);
        end = row.column_int64(2);
        signature = row.column_optional_text(3);
        is_field = row.column_text(4) == "field";
      },
      field));
  if (is_field) {
    // The declared type by its text where the declaration keeps one, else
    // the one type its lines name; either way the class its reference is
    // bound to.
    std::optional<std::string> type;
    if (signature) {
      type = declared_type_name(*signature);
    }
    if (!signature || type) {
      std::int64_t named = 0;
      std::optional<std::int64_t> target;
      bool several = false;
      VOSSIK_TRY(pass_.conn.for_each_row(
          "SELECT name, " + pass_.target_at_receiver_tier("refs", written_back_) + " FROM refs WHERE file_id = ?1 AND start_line BETWEEN ?2 AND ?3\n"
          "   AND (roles & " + std::to_string(kTypePositionRole) + ") != 0 AND kind NOT IN ('import', 'binding')",
          [&](const db::Statement& row) {
            if (type && row.column_text(0) != *type) return;
            ++named;
            const auto t = row.column_optional_int64(1);
            if (!t || (target && *target != *t)) several = true;
            target = t;
          },
          file_id, start, end));
      // A declaration that gives its type no reference of its own (PHP's
      // promoted constructor parameter) names the class every reference of
      // that name in its file is bound to, when they agree.
      if (named == 0 && type) {
        VOSSIK_TRY(pass_.conn.for_each_row(
            "SELECT " + pass_.target_at_receiver_tier("refs", written_back_) + " FROM refs WHERE file_id = ?1 AND name = ?2 AND kind <> 'binding'",
            [&](const db::Statement& row) {
              ++named;
              const auto t = row.column_optional_int64(0);
              if (!t || (target && *target != *t)) several = true;
              target = t;
            },
            file_id, *type));
      }
      if (named > 0 && !several && target && (type || named == 1)) {
        VOSSIK_TRY_ASSIGN(bool container, is_class(*target));
        if (container) out = target;
      }
    }
  }
  field_types_.emplace(field, out);
  return out;
}

db::IndexResult<bool> ClassHierarchy::is_class(std::int64_t id) {
  VOSSIK_TRY_ASSIGN(ClassFacts* c, cls(id));
  return c->known;
}

}  // namespace vossik::indexer::resolve
