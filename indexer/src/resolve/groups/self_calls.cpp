// Calls on the object at hand (`self.m()`, `$this->m()`, `this.m()`) that
// tiers 1 to 3 bound by the method's name: the method must belong to the
// class around the call or to one it descends from, else the call is
// withheld (temp.shadow_refused). A file that imports a class is no
// evidence that the object at hand is one: `$this->setDefinition()` in a
// console command was bound to the container builder its file imports.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr int kDepth = 8;

// The containers whose members a call on the object at hand reads, by
// language: a class and what a class is made of (Rust's implementation
// blocks, Ruby's reopened modules). Namespaces and TypeScript's modules are
// not objects.
struct ContainerKinds {
  std::string_view lang;
  std::vector<std::string_view> kinds;
};
bool is_lang_named(std::string_view lang, std::string_view name) {
  const auto slash = lang.rfind('/');
  return (slash == std::string_view::npos ? lang : lang.substr(slash + 1)) == name;
}

const std::vector<ContainerKinds>& container_kinds() {
  static const std::vector<ContainerKinds> table = {
      {"python", {"class"}},
      {"php", {"class", "interface", "trait", "enum"}},
      {"typescript", {"class", "interface"}},
      {"javascript", {"class", "interface"}},
      {"ruby", {"class", "module"}},
      {"rust", {"impl", "struct", "trait", "enum"}},
      {"csharp", {"class", "struct", "interface"}},
  };
  return table;
}

std::string quoted_list(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) out += (out.empty() ? "'" : ", '") + std::string(w) + "'";
  return out;
}

// The crate a Rust file belongs to: its path up to its `src/` directory (a
// file outside one is a crate of its own).
std::string rust_crate(std::string_view path) {
  const std::string rooted = "/" + std::string(path);
  const auto src = rooted.find("/src/");
  return src == std::string::npos ? rooted : rooted.substr(0, src + 1);
}

// Whether a Ruby class's signature names `self` as its superclass
// (`class NoArgument < self`).
bool extends_self(std::string_view signature) {
  if (!signature.starts_with("class ")) return false;
  const auto lt = signature.find('<');
  const auto line_end = signature.find('\n');
  if (lt == std::string_view::npos || (line_end != std::string_view::npos && lt > line_end)) return false;
  std::string_view rest = signature.substr(lt + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.starts_with("self")) return false;
  rest.remove_prefix(4);
  return rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';' || rest.front() == '\n' ||
         rest.front() == '\r' || rest.front() == '#';
}

// Whether symbol `s` is a container for a call of language `lang_expr`.
std::string container_predicate(std::string_view lang_expr, std::string_view s) {
  std::vector<std::string_view> all;
  std::string arms;
  for (const ContainerKinds& c : container_kinds()) {
    for (std::string_view k : c.kinds)
      if (std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
    arms += (arms.empty() ? "" : " OR ") + std::string("(") + language_list_predicate(lang_expr, {c.lang}) + " AND " +
            std::string(s) + ".kind IN (" + quoted_list(c.kinds) + "))";
  }
  return "+" + std::string(s) + ".kind IN (" + quoted_list(all) + ") AND (" + arms + ")";
}

const std::vector<std::string_view>* kinds_of(std::string_view lang) {
  const auto slash = lang.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? lang : lang.substr(slash + 1);
  for (const ContainerKinds& c : container_kinds())
    if (c.lang == base) return &c.kinds;
  return nullptr;
}

// The Python classes a class names among its bases, by name (every class of
// the project so named), read once per class and name for the walk below;
// found through the name index (through the kind index SQLite read every
// Python class for each base named).
class PythonBaseEdges {
 public:
  explicit PythonBaseEdges(Pass& pass) : pass_(pass) {}

  db::IndexResult<const std::vector<std::int64_t>*> of(std::int64_t cls) {
    if (auto it = edges_.find(cls); it != edges_.end()) return &it->second;
    std::vector<std::string> names;
    VOSSIK_TRY(pass_.conn.for_each_row(
        "SELECT DISTINCT sr.name FROM symbols uc\n"
        "  JOIN refs sr ON sr.file_id = uc.file_id AND sr.start_line BETWEEN uc.start_line AND\n"
        "       COALESCE((SELECT MIN(m.start_line) FROM symbols m WHERE m.parent_id = uc.id), uc.end_line)\n"
        "   AND (sr.roles & " + kSupertypeRoleSql + ") != 0\n"
        " WHERE uc.id = ?1",
        [&](const db::Statement& row) { names.push_back(row.column_text(0)); }, cls));
    std::vector<std::int64_t> out;
    for (const std::string& name : names) {
      auto it = by_name_.find(name);
      if (it == by_name_.end()) {
        std::vector<std::int64_t> ids;
        VOSSIK_TRY(pass_.conn.for_each_row(
            "SELECT k.id FROM symbols k WHERE k.name = ?1 AND +k.kind = 'class' AND +k.lang = 'python'",
            [&](const db::Statement& row) { ids.push_back(row.column_int64(0)); }, name));
        it = by_name_.emplace(name, std::move(ids)).first;
      }
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return &edges_.emplace(cls, std::move(out)).first->second;
  }

 private:
  Pass& pass_;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> edges_;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_name_;
};

// Every class each enclosing class of the Python calls reaches through its
// bases in at most eight steps (itself included), into
// temp.python_self_call_bases. Walked breadth first from each class with the
// edges read once per class: as a recursive query the walk went on through
// every path to a class (names that many classes bear make many) and read
// each class's bases again per path, 79 s of a full pass on the mixed corpus.
db::IndexStatus fill_python_self_call_bases(Pass& pass) {
  std::vector<std::int64_t> classes;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT cls FROM temp.self_calls WHERE python = 1 AND cls IS NOT NULL ORDER BY cls",
      [&](const db::Statement& row) { classes.push_back(row.column_int64(0)); }));
  if (classes.empty()) return {};
  PythonBaseEdges edges(pass);
  VOSSIK_TRY_ASSIGN(db::Statement insert, pass.conn.prepare(
      "INSERT OR IGNORE INTO temp.python_self_call_bases (cls, ancestor) VALUES (?1, ?2)"));
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> frontier, next;
  for (const std::int64_t cls : classes) {
    VOSSIK_TRY(stop_point(pass));
    seen.clear();
    seen.insert(cls);
    frontier.assign(1, cls);
    for (int depth = 0; depth < kDepth && !frontier.empty(); ++depth) {
      next.clear();
      for (const std::int64_t at : frontier) {
        VOSSIK_TRY_ASSIGN(const std::vector<std::int64_t>* bases, edges.of(at));
        for (const std::int64_t base : *bases)
          if (seen.insert(base).second) next.push_back(base);
      }
      frontier.swap(next);
    }
    for (const std::int64_t ancestor : seen) {
      insert.reset();
      VOSSIK_TRY(insert.bind_all(cls, ancestor));
      VOSSIK_TRY(insert.run());
    }
  }
  return {};
}

// Whether a Rust file imports a name from another crate (`use
// indexmap::IndexMap`; not `std`, `core`, `alloc` nor the own crate), read
// once per file and name for the calls whose type another crate declares.
class RustImports {
 public:
  explicit RustImports(Pass& pass) : pass_(pass) {}

  db::IndexResult<bool> from_another_crate(std::int64_t file_id, const std::string& name) {
    const auto key = std::make_pair(file_id, name);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    bool found = false;
    if (pass_.has_qualifier) {
      VOSSIK_TRY(pass_.conn.for_each_row(
          "SELECT i.qualifier FROM refs i WHERE i.file_id = ?1 AND +i.name = ?2 AND +i.kind = 'import'"
          " AND i.qualifier IS NOT NULL",
          [&](const db::Statement& row) {
            const std::string text = row.column_text(0);
            std::string_view path = text;
            while (path.starts_with(':')) path.remove_prefix(1);
            const std::string_view head = path.substr(0, path.find("::"));
            if (head != "std" && head != "core" && head != "alloc" && head != "crate" && head != "self" &&
                head != "super")
              found = true;
          },
          file_id, name));
    }
    known_.emplace(key, found);
    return found;
  }

 private:
  Pass& pass_;
  std::map<std::pair<std::int64_t, std::string>, bool> known_;
};

// The other languages' classes, by name within the language: a class is
// every container of its name (Ruby reopens a class in many files, Rust
// spreads a type over implementation blocks, C# over partial declarations),
// and its supertypes are the supertype references at its own level in any
// of them (an implemented trait, a mixed-in module, a PHP trait it uses).
// A name that several unrelated classes bear lends each the others'
// supertypes: the walk may keep a wrong binding, never withhold a right one.
// In Ruby and Rust a supertype is read from where it is written, not by its
// name alone: in Rust it is a type of the crate of the block naming it (or,
// imported from another crate, of its name anywhere); in Ruby the constant
// the nesting of the class naming it reaches (`Base` in
// `RBS::AST::Declarations::Module` is that namespace's `Base`, not
// `ActionCable::Channel::Base`). On the Ruby and Rust corpora the walk by
// name alone went from `Module` through a gem's `Declarations::Module` and
// `ActionCable`'s `Base` to a `Callbacks` module, and from syn's `Ident`
// through `Parse`, `Display`, `Value` and `Number` of four other crates to
// js-sys's `BigInt`, keeping their methods for the calls on `self`.
class NamedHierarchy {
 public:
  NamedHierarchy(Pass& pass, RustImports& imports) : pass_(pass), imports_(imports) {}

  struct Ancestors {
    std::unordered_set<std::string> names;
    // Some name on the way names no class but another symbol of the
    // project (`const BaseParser = SyntaxParser`): what lies beyond it is
    // not known by name. A name the project does not hold at all is a base
    // from outside it, which leads back to no project class.
    bool open = false;
  };

  // Every name `name` reaches in `lang` in at most eight steps, itself
  // included; with a `crate`, the class itself is only its containers in
  // the files of that crate (see rust_crate), what it reaches as written
  // (`by_name`: by its name alone).
  db::IndexResult<const Ancestors*> ancestors(const std::string& lang, const std::string& name,
                                              const std::string& crate = {}, bool by_name = false) {
    const std::string key = lang + '\n' + name + '\n' + crate + (by_name ? "\n*" : "\n");
    if (auto it = ancestors_.find(key); it != ancestors_.end()) return &it->second;
    Ancestors out;
    out.names.insert(name);
    std::set<Written> seen{Written{name, crate, {}}};
    std::vector<Written> frontier{Written{name, crate, {}}}, next;
    for (int depth = 0; depth < kDepth && !frontier.empty(); ++depth) {
      next.clear();
      for (const Written& at : frontier) {
        VOSSIK_TRY_ASSIGN(const Supertypes* supers, supertypes(lang, at));
        out.open = out.open || supers->alias;
        for (const Written& s : supers->names) {
          out.names.insert(s.name);
          Written step = by_name ? Written{s.name, {}, {}} : s;
          if (seen.insert(step).second) next.push_back(std::move(step));
        }
      }
      frontier.swap(next);
    }
    return &ancestors_.emplace(key, std::move(out)).first->second;
  }

 private:
  // A class as a supertype reference writes it: its name, where it is read
  // from (Rust: the crate whose containers of the name are the class, none
  // for all of them; Ruby: the full name of the class or module whose
  // nesting the constant is looked up through, none for every container of
  // the name) and, in Ruby, the path written before the name (`Nokogiri::XML`).
  struct Written {
    std::string name, scope, path;
    auto operator<=>(const Written&) const = default;
  };
  struct Supertypes {
    std::vector<Written> names;
    bool alias = false;  // no container of the name, but another symbol of it
  };

  // The full names a Ruby constant written as `path::name` in the class or
  // module of full name `scope` may denote, nearest first: the nesting's
  // namespaces outwards, then the top level (`::X` the top level alone).
  static std::vector<std::string> ruby_candidates(const Written& w) {
    const std::string written = w.path.empty() ? w.name : w.path + "::" + w.name;
    if (written.starts_with("::")) return {written.substr(2)};
    std::vector<std::string> out;
    std::string_view nest = w.scope;
    while (!nest.empty()) {
      out.push_back(std::string(nest) + "::" + written);
      const auto sep = nest.rfind("::");
      nest = sep == std::string_view::npos ? std::string_view() : nest.substr(0, sep);
    }
    out.push_back(written);
    return out;
  }

  db::IndexResult<const Supertypes*> supertypes(const std::string& lang, const Written& at) {
    const std::string key = lang + '\n' + at.name + '\n' + at.scope + '\n' + at.path;
    if (auto it = supertypes_.find(key); it != supertypes_.end()) return &it->second;
    Supertypes out;
    const std::vector<std::string_view>* kinds = kinds_of(lang);
    if (kinds != nullptr) {
      struct Container {
        std::int64_t id, file_id, start, end;
        std::optional<std::string> qualified;
        std::string path;
        std::optional<std::string> outer, outer_qualified;
        bool extends_self = false;
      };
      std::vector<Container> containers;
      // Ruby's `class NoArgument < self` in the body of `class Switch`
      // extends Switch, which no supertype reference names.
      const bool ruby = is_lang_named(lang, "ruby");
      const bool rust = is_lang_named(lang, "rust");
      VOSSIK_TRY(pass_.conn.for_each_row(
          "SELECT uc.id, uc.file_id, uc.start_line, uc.end_line, uc.signature,\n"
          "       (SELECT o.name FROM symbols o WHERE o.id = uc.parent_id AND o.kind = 'class'),\n"
          "       (SELECT f.path FROM files f WHERE f.id = uc.file_id), uc.qualified_name,\n"
          "       (SELECT o.qualified_name FROM symbols o WHERE o.id = uc.parent_id AND o.kind = 'class')\n"
          "  FROM symbols uc WHERE uc.name = ?1 AND +uc.lang = ?2 AND +uc.kind IN (" + quoted_list(*kinds) + ")",
          [&](const db::Statement& row) {
            std::string path = row.column_optional_text(6).value_or("");
            if (rust && !at.scope.empty() && rust_crate(path) != at.scope) return;
            containers.push_back(Container{row.column_int64(0), row.column_int64(1), row.column_int64(2),
                                           row.column_int64(3), row.column_optional_text(7), std::move(path),
                                           row.column_optional_text(5), row.column_optional_text(8),
                                           ruby && extends_self(row.column_optional_text(4).value_or(""))});
          },
          at.name, lang));
      if (ruby && !at.scope.empty()) {
        // The nearest full name some container bears exactly; a container
        // written with a path (`class Net::HTTP` at the top, whose full name
        // holds `HTTP` only) is the class of each name its own ends. A name
        // the nesting reaches no class by may be a constant of an ancestor
        // of the nesting (`class Item < ItemBase` in `Items < ItemsBase`,
        // whose `ItemBase` is nested in `ItemsBase`): every class of its
        // name, as by name alone.
        const std::vector<std::string> candidates = ruby_candidates(at);
        const auto tail_of = [](const std::string& full, const std::string& q) {
          return full == q || (full.size() > q.size() + 2 && full.ends_with(q) &&
                               full.compare(full.size() - q.size() - 2, 2, "::") == 0);
        };
        std::optional<std::string> nearest;
        for (const std::string& c : candidates) {
          if (std::any_of(containers.begin(), containers.end(),
                          [&](const Container& uc) { return uc.qualified == c; })) {
            nearest = c;
            break;
          }
        }
        if (nearest) {
          std::erase_if(containers,
                        [&](const Container& uc) { return uc.qualified && !tail_of(*nearest, *uc.qualified); });
        }
      }
      const auto add = [&](Written w) {
        if (std::find(out.names.begin(), out.names.end(), w) == out.names.end()) out.names.push_back(std::move(w));
      };
      for (const Container& uc : containers)
        if (uc.extends_self && uc.outer) add(Written{*uc.outer, uc.outer_qualified.value_or(""), {}});
      if (containers.empty()) {
        VOSSIK_TRY_ASSIGN(out.alias, pass_.conn.exists("SELECT 1 FROM symbols s WHERE s.name = ?1 AND +s.lang = ?2",
                                                       at.name, lang));
      }
      for (const Container& uc : containers) {
        // The containers nested in this one: what stands in them is theirs.
        std::vector<std::pair<std::int64_t, std::int64_t>> nested;
        VOSSIK_TRY(pass_.conn.for_each_row(
            "SELECT n.start_line, n.end_line FROM symbols n WHERE n.file_id = ?1 AND n.start_line BETWEEN ?2 AND ?3\n"
            "   AND n.id <> ?4 AND +n.kind IN (" + quoted_list(*kinds) + ")",
            [&](const db::Statement& row) { nested.emplace_back(row.column_int64(0), row.column_int64(1)); },
            uc.file_id, uc.start, uc.end, uc.id));
        std::vector<Written> found;
        VOSSIK_TRY(pass_.conn.for_each_row(
            "SELECT sr.name, sr.start_line, " + std::string(pass_.has_qualifier ? "sr.qualifier" : "NULL") +
                " FROM refs sr WHERE sr.file_id = ?1 AND sr.start_line BETWEEN ?2 AND ?3\n"
                "   AND (sr.roles & " + kSupertypeRoleSql + ") != 0",
            [&](const db::Statement& row) {
              const std::int64_t line = row.column_int64(1);
              for (const auto& [start, end] : nested)
                if ((start > uc.start || end < uc.end) && start <= line && line <= end) return;
              found.push_back(Written{row.column_text(0), {}, ruby ? row.column_optional_text(2).value_or("") : ""});
            },
            uc.file_id, uc.start, uc.end));
        for (Written& w : found) {
          if (ruby) {
            w.scope = uc.qualified.value_or("");
          } else if (rust) {
            VOSSIK_TRY_ASSIGN(const bool imported, imports_.from_another_crate(uc.file_id, w.name));
            if (!imported) w.scope = rust_crate(uc.path);
          }
          add(std::move(w));
        }
      }
    }
    return &supertypes_.emplace(key, std::move(out)).first->second;
  }

  Pass& pass_;
  RustImports& imports_;
  std::unordered_map<std::string, Supertypes> supertypes_;
  std::unordered_map<std::string, Ancestors> ancestors_;
};

// A method call on the object at hand in a language other than Python:
// `self` names it only where the language says so (a TypeScript `self` is
// a variable like any other).
std::string self_word_sql(const Pass& pass) {
  const std::string q = pass.qualifier_expr;
  return "(" + q + " = '$this' AND " + language_list_predicate(pass.lang_expr, {"php"}) + ") OR (" + q + " = 'this' AND " +
         language_list_predicate(pass.lang_expr, {"typescript", "javascript", "csharp"}) + ") OR (" + q + " = 'self' AND " +
         language_list_predicate(pass.lang_expr, {"ruby", "rust"}) + ")";
}

}  // namespace

std::string ruby_written_receiver_sql(std::string_view r, std::string_view kind) {
  const std::string a(r);
  // `.` or `&.` between them (`::` too); a bare call's argument
  // (`puts name`) follows a call of kind 'call', never a receiver.
  const std::string before =
      "EXISTS (SELECT 1 FROM refs rv WHERE rv.file_id = " + a + ".file_id AND rv.start_line = " + a +
      ".start_line\n             AND rv.end_line = " + a + ".start_line AND rv.end_col BETWEEN " + a +
      ".start_col - 2 AND " + a + ".start_col - 1\n             AND rv.kind IN ('method_call', 'read', 'type', 'member_access')";
  const std::string constant = "rv.kind <> 'method_call' AND rv.name GLOB '[A-Z]*'";
  // A receiver that ends in no reference of its own (`1.kilobyte`,
  // `[a, b].m`) is marked as written on the call itself.
  const std::string marked = a + ".qualified = 1";
  if (kind == "none") return "(" + a + ".qualified = 0 AND NOT " + before + "))";
  if (kind == "constant") return before + " AND " + constant + ")";
  return "(" + marked + " OR " + before + " AND NOT (" + constant + ")))";
}

std::string arity_overload_language_sql(std::string_view lang_expr) {
  return language_list_predicate(lang_expr, {"csharp"});
}

std::string supertype_arity_sql(std::string_view r, std::string_view t) {
  const std::string a(r), c(t);
  // Columns count from 1; the signature's first line starts at the class's.
  return "vossik_type_arity(" + c + ".signature, " + a + ".name, " + a + ".start_line - " + c +
         ".start_line, CASE WHEN " + a + ".start_line = " + c + ".start_line THEN " + a + ".start_col - " + c +
         ".start_col ELSE " + a + ".start_col - 1 END)";
}

std::string self_extension_sql(std::string_view r, std::string_view lang_expr, std::string_view t) {
  const std::string a(r), c(t);
  // Where a supertype clause holds type arguments, the class may be one
  // (`class Node<T> : IEquatable<Node<T>>`); in C# a name of the class's
  // with another arity is not the class: `AuditRule<T> : AuditRule` and
  // `ISubject<T> : ISubject<T, T>` name other declarations. The header is
  // the class's signature, which starts where the class does.
  const std::string written_arity = supertype_arity_sql(r, t);
  const std::string own_arity = "vossik_type_arity(" + c + ".signature, " + c + ".name, NULL, NULL)";
  return "(" + a + ".roles & " + kSupertypeRoleSql + ") != 0 AND (" +
         language_list_predicate(lang_expr, {"php", "ruby", "python"}) + " OR " +
         arity_overload_language_sql(lang_expr) + ")" +
         " AND " + c + ".name = " + a + ".name AND " + c + ".file_id = " + a + ".file_id\n" +
         "       AND " + a + ".start_line BETWEEN " + c + ".start_line AND " + c + ".end_line\n" +
         "       AND NOT EXISTS (SELECT 1 FROM symbols ch WHERE ch.parent_id = " + c + ".id AND ch.start_line <= " + a +
         ".start_line)\n" +
         "       AND (" + language_list_predicate(lang_expr, {"php", "ruby", "python"}) + " OR " + written_arity +
         " <> " + own_arity + ")";
}

std::string self_call_terms_sql(const Pass& pass) {
  const std::string python = language_list_predicate(pass.lang_expr, {"python"});
  // A Ruby call with no receiver written is a call on `self` as well.
  const std::string ruby_bare =
      "(" + pass.qualifier_expr + " IS NULL AND " + language_list_predicate(pass.lang_expr, {"ruby"}) +
      " AND (refs.kind = 'call' OR " + ruby_written_receiver_sql("refs", "none") + "))";
  return "(refs.kind IN ('method_call', 'call')\n"
         "   AND ((refs.kind = 'method_call' AND ((" + pass.qualifier_expr + " IN ('self', 'cls') AND " + python + ") OR " +
         self_word_sql(pass) + "))\n        OR " + ruby_bare + "))";
}

db::IndexStatus refuse_foreign_self_calls(Pass& pass) {
  const std::string python = language_list_predicate(pass.lang_expr, {"python"});
  // Python's `self.m()` bound by a same-directory, file-key, same-file or
  // import rule; elsewhere any decision of tiers 1 to 3 on `self`, `this`
  // or `$this`. In Python a member of a class around the call is that
  // class's (a nested class's call may still read its outer class: Python's
  // classes say so); elsewhere the object of a nested class is no instance
  // of the class around it (`puts` in a class nested in one that declares
  // `puts` is Kernel's, `new` in a nested class's `def self.m` its own
  // class's), so a call within the owner is its own only where the
  // innermost class around it is the owner itself; the others are walked
  // from their innermost class below. A Ruby module nested in the owner is
  // the exception: a concern's
  // `ClassMethods` define methods and callbacks whose blocks run on the
  // owner's instances (`before_action { authenticate }`, `define_method`):
  // on the Ruby corpus 10 of the 11 such calls read right. The calls are read off the decisions first, and the bases
  // walked once per enclosing class: walked per call, a full pass over the
  // mixed corpus takes 164 s instead of 23 s.
  const std::string filter =
      " WHERE d.self_call = 1\n"
      "   AND (d.rule IN " +
      rule_list_sql({rule::kTier1bSameDirectory, rule::kTier1bFileKeyImport, rule::kTier2SameFile, rule::kTier3ImportBoost}) +
      " OR NOT " + python + ")\n"
      "   AND NOT (p.file_id = refs.file_id AND refs.start_line BETWEEN p.start_line AND p.end_line\n"
      "            AND ((p.kind = 'class' AND " + python + ")\n"
      "                 OR (NOT " + python + "\n"
      "                     AND (SELECT c.id = p.id OR (c.kind = 'module' AND " +
      language_list_predicate(pass.lang_expr, {"ruby"}) + ")\n"
      "                            FROM symbols c WHERE c.file_id = refs.file_id AND " + container_predicate(pass.lang_expr, "c") +
      "\n                             AND c.start_line <= refs.start_line AND c.end_line >= refs.start_line\n"
      "                           ORDER BY c.start_line DESC, c.id DESC LIMIT 1))));\n";
  // Read off the references the decisions would bind (temp.tier_matches,
  // groups/apply_decisions.cpp; `d` stands for the group's decision): a
  // scan of the references of its own, probing every group again, took
  // 1.0 s of a full pass on the mixed corpus.
  const std::string from =
      "  FROM temp.tier_matches d CROSS JOIN refs ON refs.id = d.ref_id\n"
      "  CROSS JOIN symbols t ON t.id = d.target_id CROSS JOIN symbols p ON p.id = t.parent_id\n";
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.self_calls; DROP TABLE IF EXISTS temp.python_self_call_bases;\n" +
      std::string(table::kSelfCalls.create) + "\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE python_self_call_bases (cls INTEGER NOT NULL, ancestor INTEGER NOT NULL,\n"
      "  PRIMARY KEY (cls, ancestor)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.self_calls (ref_id, cls, owner, python)\n"
      "SELECT refs.id, (SELECT c.id FROM symbols c WHERE c.file_id = refs.file_id AND " +
      container_predicate(pass.lang_expr, "c") +
      "\n                   AND c.start_line <= refs.start_line AND c.end_line >= refs.start_line\n"
      "                 ORDER BY c.start_line DESC, c.id DESC LIMIT 1), t.parent_id, " + python + "\n" + from + filter));
  VOSSIK_TRY(fill_python_self_call_bases(pass));
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.shadow_refused (ref_id)\n"
      "SELECT sc.ref_id FROM temp.self_calls sc\n"
      " WHERE sc.python = 1\n"
      "   AND NOT EXISTS (SELECT 1 FROM temp.python_self_call_bases b WHERE b.cls = sc.cls AND b.ancestor = sc.owner);"));

  // The other languages by name. A call outside any class is left as it
  // was decided: a JavaScript function's `this` is whatever it is called
  // on (`Parser.prototype.parseX = function () { this.unexpected(); }`).
  // Ruby's top level is an object of no project class: a method of a class
  // or module is none of its own (Kernel's `puts` is no `CSV#puts`). A Ruby
  // module's method runs on the object of a class that mixes it in, so a
  // method of a class whose ancestors hold the module is its own too. A
  // Ruby or Rust supertype named by a symbol that is no class does not open
  // the walk: on the Ruby corpus that let 378 bare calls through, half of
  // those read wrong (`warn` in a text helper bound to `Options#warn`); on
  // the Rust one 192 `self` calls, most in an `impl` for a type from outside
  // (`self.len()` in `impl Encodable for LinkedList<T>` bound to `Stack::len`).
  // A Rust type is its own crate's: `impl WritableBuffer for Vec<u8>` is
  // for the standard library's `Vec`, not for another crate's `Vec` (nor
  // does that one's `impl PartialEq<ArchivedString> for String` lend the
  // standard `String` its traits); on the Rust corpus 28 of 36 such `self`
  // calls bound by name to a same-named type of another crate, or to a
  // trait another crate implements for it, read wrong. A type the calling
  // file imports from another crate (`use indexmap::IndexMap`) is that
  // crate's, whose declarations of its name are the type's.
  struct Call {
    std::int64_t ref_id;
    std::string lang;
    std::optional<std::string> cls;
    bool module = false;
    std::string owner;
    std::string owner_kind;
    std::string owner_path;
    std::string caller_path;
    std::int64_t caller_file = 0;
    std::optional<std::string> cls_qualified, owner_qualified;
    bool class_level = false;  // Ruby: outside the class's methods, or in a `def self.m`
  };
  std::vector<Call> calls;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT sc.ref_id, o.lang, c.name, c.kind = 'module', o.name, o.kind, ofl.path, rf.path, r.file_id,\n"
      "       c.qualified_name, o.qualified_name,\n"
      "       (SELECT COALESCE(m.signature, '') FROM symbols m WHERE m.parent_id = c.id AND m.kind = 'method'\n"
      "           AND r.start_line BETWEEN m.start_line AND m.end_line ORDER BY m.start_line DESC LIMIT 1)\n"
      "  FROM temp.self_calls sc JOIN symbols o ON o.id = sc.owner JOIN files ofl ON ofl.id = o.file_id\n"
      "  JOIN refs r ON r.id = sc.ref_id JOIN files rf ON rf.id = r.file_id\n"
      "  LEFT JOIN symbols c ON c.id = sc.cls WHERE sc.python = 0 ORDER BY sc.ref_id",
      [&](const db::Statement& row) {
        calls.push_back(Call{row.column_int64(0), row.column_text(1), row.column_optional_text(2),
                             row.column_int64(3) != 0, row.column_text(4), row.column_text(5), row.column_text(6),
                             row.column_text(7), row.column_int64(8), row.column_optional_text(9),
                             row.column_optional_text(10)});
        const std::optional<std::string> method = row.column_optional_text(11);
        const std::string name = calls.back().cls.value_or("");
        calls.back().class_level = !method || method->starts_with("def self.") ||
                                   (!name.empty() && method->starts_with("def " + name + "."));
      }));
  if (calls.empty()) return {};
  const auto namespace_of = [](std::string_view q) {
    const auto sep = q.rfind("::");
    return sep == std::string_view::npos ? std::string_view() : q.substr(0, sep);
  };
  // In Ruby every object is an Object (and so a Kernel), and a class or
  // module is itself an object of the project's reopened `Class` and
  // `Module`: a method of those binds a call in a class or module body
  // outside its methods, in a `def self.m`, and in a module's methods (a
  // module a class extends runs them on the class: `mattr_accessor`,
  // `class_attribute`).
  const auto ruby_object_method = [&](const Call& call) {
    if (!call.owner_qualified) return false;
    const std::string& owner = *call.owner_qualified;
    if (owner == "Object" || owner == "Kernel" || owner == "BasicObject") return true;
    return (owner == "Module" || owner == "Class") && (call.module || call.class_level);
  };
  RustImports imports(pass);
  NamedHierarchy hierarchy(pass, imports);
  VOSSIK_TRY_ASSIGN(db::Statement refuse, pass.conn.prepare("INSERT OR IGNORE INTO temp.shadow_refused (ref_id) VALUES (?1)"));
  for (const Call& call : calls) {
    VOSSIK_TRY(stop_point(pass));
    const bool ruby = is_lang_named(call.lang, "ruby");
    const bool rust = is_lang_named(call.lang, "rust");
    if (!call.cls && !ruby) continue;
    if (rust && call.cls) {
      const std::string crate = rust_crate(call.caller_path);
      VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* ancestors, hierarchy.ancestors(call.lang, *call.cls, crate));
      // A trait's method is reached through what the type implements; an
      // implementation block's is the type's own, or one its own crate's
      // blocks name (`impl AsRef<BigNumRef> for BigNum`, whose `Deref`
      // gives it `BigNumRef`'s methods), in that crate.
      if (ancestors->names.contains(call.owner) &&
          (call.owner_kind == "trait" || rust_crate(call.owner_path) == crate)) {
        continue;
      }
      VOSSIK_TRY_ASSIGN(const bool imported, imports.from_another_crate(call.caller_file, *call.cls));
      if (imported) {
        VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* anywhere, hierarchy.ancestors(call.lang, *call.cls));
        if (anywhere->names.contains(call.owner)) continue;
      }
    } else if (call.cls) {
      VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* ancestors, hierarchy.ancestors(call.lang, *call.cls));
      if ((ancestors->open && !ruby && !rust) || ancestors->names.contains(call.owner)) continue;
      if (ruby && call.module) {
        VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* mixers, hierarchy.ancestors(call.lang, call.owner));
        if (mixers->names.contains(*call.cls)) continue;
        // A module's method runs on the object of a class mixing it in,
        // whose other modules the module alone does not name: another
        // module's method is read by the names alone (`Dirty` calls
        // `Read`'s `_read_attribute`, which `ActiveRecord::Base` mixes in
        // with it).
        if (call.owner_kind == "module") {
          VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* by_name,
                            hierarchy.ancestors(call.lang, *call.cls, {}, true));
          VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* owner_by_name,
                            hierarchy.ancestors(call.lang, call.owner, {}, true));
          if (by_name->names.contains(call.owner) || owner_by_name->names.contains(*call.cls)) continue;
        }
      }
      if (ruby && call.owner_qualified) {
        if (ruby_object_method(call)) continue;
        // What the project's `Object` or `Kernel` mixes in (`module
        // ::Kernel; prepend TrapInterceptor`) every object has.
        bool everywhere = false;
        for (const char* root : {"Object", "Kernel", "BasicObject"}) {
          VOSSIK_TRY_ASSIGN(const NamedHierarchy::Ancestors* object, hierarchy.ancestors(call.lang, root));
          everywhere = everywhere || (call.owner_kind == "module" && object->names.contains(call.owner));
        }
        if (everywhere) continue;
      }
      // A module lends the class mixing it in its own `ClassMethods`
      // (`base.extend ClassMethods` in its `included`, a concern's way):
      // a call in the class binds them wherever it stands, since the index
      // keeps the methods of a `class << self` as the class's own (Thor's
      // `class << self` calls `Thor::Base::ClassMethods#all_commands`).
      if (ruby && call.owner_qualified && call.owner_qualified->ends_with("::ClassMethods")) {
        const std::string_view lender = namespace_of(*call.owner_qualified);
        const auto sep = lender.rfind("::");
        const std::string name(sep == std::string_view::npos ? lender : lender.substr(sep + 2));
        if (ancestors->names.contains(name)) continue;
      }
    }
    refuse.reset();
    VOSSIK_TRY(refuse.bind_all(call.ref_id));
    VOSSIK_TRY(refuse.run());
  }
  return {};
}

}  // namespace vossik::indexer::resolve
