// Rule 60 through the class hierarchy: the member calls whose receiver's
// class is known although its member is not declared where the other rules
// of the tier look, bound to the member of that class or of the nearest
// ancestor declaring it (class_hierarchy.cpp):
//
// - the object at hand (`self.m()`, `this.m()`, `$this->m()`, PHP's
//   `self::m()` and `static::m()`): the class around the call;
// - `super().m()`, `super.m()`, `base.M()`: the classes the class around the
//   call descends from, never the class itself;
// - `super().x`, `super.x` read: likewise, a member of any kind;
// - a property of the object at hand (`this.store.save()`,
//   `$this->store->save()`): the class the property's declaration names;
// - a receiver whose nearest typed binding is typed by a reference bound to
//   a class on the binding's own line (`o = Order()`, `$o = new Order()`,
//   `var o = new Order();`): that class;
// - a receiver with no binding before it whose own reference is bound to a
//   class (`Base.m(self)`, `Order.create()`) or to a field (C#'s `store.Save()`):
//   that class, or the field's declared type.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/chunked_insert_internal.hpp"
#include "resolve/tiers/class_hierarchy_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

using Wanted = ClassHierarchy::Wanted;

// The names of the calls the stage lists, each held once. The lists grow
// with the tree (the two lists of calls and their names' copies took 98 MB
// of a full pass on the mixed corpus; on four copies of it the stage rose
// 570 MB above the stages before, to the peak of the whole first index),
// the names they hold do not: copies of a tree name alike. An entry points
// at its names; equal names are one pointer.
class Names {
 public:
  const std::string* operator()(std::string_view text) {
    auto at = names_.find(text);
    if (at == names_.end()) at = names_.emplace(text).first;
    return &*at;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Node-based: a name's address stays through every insertion.
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// The receiver text after "this." or "$this->": one property name.
std::optional<std::string_view> property_of(std::string_view recv, std::string_view lang) {
  std::string_view rest;
  const std::string_view family = language_family(lang);
  if ((family == "typescript" || family == "csharp") && recv.starts_with("this.")) {
    rest = recv.substr(5);
  } else if (family == "php" && recv.starts_with("$this->")) {
    rest = recv.substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.find_first_of(".-:[(") != std::string_view::npos) return std::nullopt;
  return rest;
}

}  // namespace

db::IndexStatus decide_through_hierarchy(Pass& pass, ClassHierarchy& h) {
  // The decisions, and the lines of the named calls below, are written in
  // chunks of rows, the decisions in the order they are made and before
  // each statement that reads them (one INSERT per line of the 463,000
  // named calls took 0.26 s of a full pass on the mixed corpus).
  static const db::ChunkedInsert decide(
      "INSERT OR IGNORE INTO temp.recv_decisions (ref_id, target_id, rule) VALUES ", 3, {64, 1});
  std::vector<std::pair<std::int64_t, std::int64_t>> decided;
  auto put = [&](std::int64_t ref, const std::optional<std::int64_t>& target) -> db::IndexStatus {
    if (target) decided.emplace_back(ref, *target);
    return {};
  };
  const std::int64_t rule = rule::kTier1rReceiver.code;
  auto write_decided = [&]() -> db::IndexStatus {
    VOSSIK_TRY(decide.run(pass.conn, decided.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      VOSSIK_TRY(st.bind(p, decided[i].first));
      VOSSIK_TRY(st.bind(p + 1, decided[i].second));
      return st.bind(p + 2, rule);
    }));
    decided.clear();
    return {};
  };

  Names names;
  // The lists of calls are deques: grown by blocks, a list never holds a
  // second copy of itself while it grows, nor room it does not fill (as a
  // vector does up to twice its size).
  struct Call {
    std::int64_t ref = 0, file = 0, line = 0;
    const std::string *name = nullptr, *recv = nullptr, *lang = nullptr;
    bool method = true;
  };
  std::deque<Call> calls;
  // A receiver written as a plain name with no binding of that name before
  // it in its file (`Order.create()`, `store.Save()`), decided below from
  // the reference standing right before the call on its line.
  struct NamedCall {
    std::int64_t ref = 0, file = 0, line = 0, pos = 0;
    const std::string *recv = nullptr, *mname = nullptr;
    bool method = true, python = false;
  };
  std::deque<NamedCall> named_calls;
  const std::string undecided = " AND c.ref_id NOT IN (SELECT ref_id FROM temp.recv_decisions)";
  // The object at hand, super and its properties, and the receivers named
  // by a plain name, in one scan of the calls; whether a receiver is a
  // plain name is tested here rather than by a GLOB on every call (a scan
  // each, the second with the GLOB, took 1.27 s of a full pass on the mixed
  // corpus, this one 0.92 s).
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT c.ref_id, c.file_id, c.line, c.pos, c.mname, c.recv, c.lang, c.pool_class FROM temp.recv_calls c\n"
      " WHERE ((c.pool_class = 1 AND (c.recv IN ('self', 'this', '$this', 'super', 'base') OR c.recv GLOB 'this.*'\n"
          "                              OR c.recv GLOB '$this->*'))\n"
          "     OR (c.recv NOT IN ('self', 'this', '$this', 'super', 'base', 'cls') AND NOT " +
          language_list_predicate("c.lang", {"rust"}) +
          "\n         AND NOT EXISTS (SELECT 1 FROM temp.recv_binds b WHERE b.file_id = c.file_id AND b.name = c.recv\n"
          "                           AND b.pos < c.pos)))" + undecided + "\n"
          " ORDER BY c.ref_id",
      [&](const db::Statement& row) {
        const std::string_view recv = row.column_text_view(5);
        const bool method = row.column_int64(7) == 1;
        if (method && (recv == "self" || recv == "this" || recv == "$this" || recv == "super" || recv == "base" ||
                       recv.starts_with("this.") || recv.starts_with("$this->"))) {
          calls.push_back(Call{row.column_int64(0), row.column_int64(1), row.column_int64(2),
                               names(row.column_text_view(4)), names(recv), names(row.column_text_view(6)), true});
          return;
        }
        if (!std::all_of(recv.begin(), recv.end(), [](char ch) {
              return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
            })) {
          return;
        }
        const bool python = language_family(row.column_text_view(6)) == "python";
        named_calls.push_back(NamedCall{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3),
                                        names(recv), names(row.column_text_view(4)), method, python});
      }));
  // Reads through super, and PHP's `self::m()` and `static::m()`, calls on
  // the object at hand's class as `$this->m()` is (left unbound, they held
  // Symfony's inherited calls to 944 of 1,092; read too, 1,052), listed by
  // the tier's scan of the references (`parent` 3 of temp.recv_named_refs),
  // in the order of the references. (Ruby's calls without a receiver stay
  // to the name tiers: the rows do not tell `m` from `Const.m` or `a.b.m`,
  // whose receivers are not the object at hand.)
  // With them the fields and other members read or written through `this`
  // in a script that the file's own class did not decide (`parent` 0): a
  // member the class inherits from another file (`this.uuid` in a
  // subclass of three.js's `Material`) is its ancestor's, never a member of
  // another class that bears the name.
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT ref_id, file_id, line, name, qualifier, lang, kind = 'call' FROM temp.recv_named_refs\n"
      " WHERE parent = 3\n"
      "    OR (parent = 0 AND qualifier = 'this' AND kind IN ('read', 'write') AND " +
          language_list_predicate("lang", {"typescript", "tsx", "javascript"}) +
          "\n        AND ref_id NOT IN (SELECT ref_id FROM temp.recv_decisions))\n"
          " ORDER BY ref_id",
      [&](const db::Statement& row) {
        calls.push_back(Call{row.column_int64(0), row.column_int64(1), row.column_int64(2),
                             names(row.column_text_view(3)), names(row.column_text_view(4)),
                             names(row.column_text_view(5)), row.column_int64(6) != 0});
      }));
  for (const Call& c : calls) {
    VOSSIK_TRY(stop_point(pass));
    const std::string& recv = *c.recv;
    const std::string& lang = *c.lang;
    const std::string_view family = language_family(lang);
    const bool super = (recv == "super" && (family == "python" || family == "typescript")) ||
                       (recv == "base" && family == "csharp");
    const auto property = property_of(recv, lang);
    const bool self = recv == "self" || recv == "this" || recv == "$this" || (recv == "static" && family == "php");
    if (!super && !property && !self) continue;
    VOSSIK_TRY_ASSIGN(const auto cls, h.enclosing_class(c.file, c.line));
    if (!cls) continue;
    const Wanted wanted = c.method ? Wanted::Method : Wanted::Any;
    const std::optional<std::int64_t> call = c.method ? std::optional<std::int64_t>(c.ref) : std::nullopt;
    std::optional<std::int64_t> target;
    if (property) {
      VOSSIK_TRY_ASSIGN(const auto prop, h.member(*cls, *property, Wanted::Field, true));
      if (!prop) continue;
      VOSSIK_TRY_ASSIGN(const auto type, h.field_type(*prop));
      if (!type) continue;
      VOSSIK_TRY_ASSIGN(target, h.member(*type, *c.name, wanted, true, false, call));
    } else {
      VOSSIK_TRY_ASSIGN(target, h.member(*cls, *c.name, wanted, !super, false, call));
    }
    VOSSIK_TRY(put(c.ref, target));
  }
  calls = std::deque<Call>();

  // A receiver typed by its binding, whose type is the class the references
  // of the type's name on the binding's line are all bound to. Rust's
  // constructors type their bindings through their declared return types
  // alone. The references are joined in SQL: most receivers have none.
  const std::string pos = "((r.start_line << 16) | MIN(r.start_col, 65535))";
  // Each list of calls goes once its calls are decided, and a named call's
  // owner points into the list of named calls instead of copying its names:
  // on the mixed corpus the lists held 176 MB at once, the largest part of a
  // full pass's resident size above SQLite's caches, and twice that on two
  // copies of it.
  struct Typed {
    std::int64_t ref = 0;
    const std::string* name = nullptr;
    bool method = true, several = false;
    std::optional<std::int64_t> owner;
  };
  std::deque<Typed> typed;
  VOSSIK_TRY(write_decided());
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT c.ref_id, c.mname, c.pool_class, " + pass.target_at_receiver_tier("r", false) + " FROM temp.recv_bound c\n"
      "  CROSS JOIN refs r ON r.file_id = c.file_id AND r.start_line = c.bind_line AND r.name = c.ty\n"
      " WHERE c.ty IS NOT NULL AND NOT " + language_list_predicate("c.lang", {"rust"}) + undecided +
          "\n   AND r.kind NOT IN ('binding', 'import') ORDER BY c.ref_id",
      [&](const db::Statement& row) {
        const std::int64_t ref = row.column_int64(0);
        const auto target = row.column_optional_int64(3);
        if (!typed.empty() && typed.back().ref == ref) {
          Typed& o = typed.back();
          if (!target || o.owner != target) o.several = true;
          return;
        }
        typed.push_back(Typed{ref, names(row.column_text_view(1)), row.column_int64(2) == 1, !target, target});
      }));
  // The named receivers' references, read line by line: the lines of their
  // calls are listed once and each line's references read in one join, the
  // nearest reference found per call among that line's rows. (Joined per
  // call, a minified line of 23,000 references was read once for each of
  // its calls: 12.7 s of a full pass on the mixed corpus. With the calls
  // kept in a table of their own, keyed for the join, the table and the
  // join took 2.0 s, the lines and the join 0.6 s.)
  std::sort(named_calls.begin(), named_calls.end(), [](const NamedCall& a, const NamedCall& b) {
    return a.file != b.file ? a.file < b.file : (a.line != b.line ? a.line < b.line : a.ref < b.ref);
  });
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_named_lines;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_named_lines (file_id INTEGER NOT NULL, line INTEGER NOT NULL, name TEXT,\n"
      "  PRIMARY KEY (file_id, line)) WITHOUT ROWID;"));
  {
    // A line whose calls all name one receiver keeps that name: only the
    // references of that name are read back from it, as no other can be the
    // nearest (on the mixed corpus the join handed over 0.53 M rows instead
    // of 1.28 M and took 0.50 s instead of 0.59 s).
    static const db::ChunkedInsert add_lines("INSERT INTO temp.recv_named_lines (file_id, line, name) VALUES ", 3,
                                             {64, 1});
    struct Line {
      std::int64_t file = 0, line = 0;
      const std::string* name = nullptr;  // the one receiver of its calls, if one
    };
    std::vector<Line> lines;
    for (std::size_t i = 0; i < named_calls.size(); ++i) {
      const NamedCall& c = named_calls[i];
      if (i > 0 && named_calls[i - 1].file == c.file && named_calls[i - 1].line == c.line) {
        if (lines.back().name != nullptr && lines.back().name != c.recv) lines.back().name = nullptr;
        continue;
      }
      VOSSIK_TRY(stop_point(pass));
      lines.push_back(Line{c.file, c.line, c.recv});
    }
    VOSSIK_TRY(add_lines.run(pass.conn, lines.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      VOSSIK_TRY(st.bind(p, lines[i].file));
      VOSSIK_TRY(st.bind(p + 1, lines[i].line));
      if (lines[i].name == nullptr) return st.bind(p + 2, nullptr);
      return st.bind(p + 2, *lines[i].name);
    }));
  }
  struct LineRef {
    std::string name;
    std::int64_t pos = 0, id = 0;
    std::optional<std::int64_t> target;
  };
  // A named call (its place in `named_calls`) with the owner its nearest
  // reference is bound to.
  struct Named {
    std::uint32_t call = 0;
    bool several = false;
    std::optional<std::int64_t> owner;
  };
  std::vector<Named> named;
  std::vector<LineRef> line;
  std::int64_t line_file = -1, line_no = -1;
  std::size_t next_call = 0;
  // The calls of the line read last, each with the nearest reference of its
  // receiver's name before it: the one at the greatest position, of those at
  // one position the lowest id.
  const auto decide_line = [&]() {
    while (next_call < named_calls.size() &&
           (named_calls[next_call].file < line_file ||
            (named_calls[next_call].file == line_file && named_calls[next_call].line < line_no))) {
      ++next_call;
    }
    std::size_t end = next_call;
    while (end < named_calls.size() && named_calls[end].file == line_file && named_calls[end].line == line_no) ++end;
    // A long line with many calls (minified code) is searched in order.
    const bool sorted = line.size() > 64 && end - next_call > 4;
    if (sorted) {
      std::sort(line.begin(), line.end(), [](const LineRef& a, const LineRef& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.pos != b.pos ? a.pos < b.pos : a.id > b.id;
      });
    }
    for (; next_call < end; ++next_call) {
      const NamedCall& c = named_calls[next_call];
      const LineRef* nearest = nullptr;
      if (sorted) {
        // The last of the name's references before the call's position.
        const auto after = std::lower_bound(line.begin(), line.end(), c, [](const LineRef& r, const NamedCall& k) {
          return r.name != *k.recv ? r.name < *k.recv : r.pos < k.pos;
        });
        if (after != line.begin() && std::prev(after)->name == *c.recv) nearest = &*std::prev(after);
      } else {
        for (const LineRef& r : line) {
          if (r.pos >= c.pos || r.name != *c.recv) continue;
          if (nearest == nullptr || r.pos > nearest->pos || (r.pos == nearest->pos && r.id < nearest->id)) nearest = &r;
        }
      }
      if (nearest == nullptr) continue;
      named.push_back(Named{static_cast<std::uint32_t>(next_call), !nearest->target, nearest->target});
    }
    line.clear();
  };
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT r.file_id, r.start_line, r.name, " + pos + ", r.id, " + pass.target_at_receiver_tier("r", false) + "\n"
      "  FROM temp.recv_named_lines l CROSS JOIN refs r ON r.file_id = l.file_id AND r.start_line = l.line\n"
      " WHERE r.kind NOT IN ('binding', 'import') AND (l.name IS NULL OR r.name = l.name) ORDER BY l.file_id, l.line",
      [&](const db::Statement& row) -> db::IndexStatus {
        const std::int64_t file = row.column_int64(0), at = row.column_int64(1);
        if (file != line_file || at != line_no) {
          VOSSIK_TRY(stop_point(pass));
          decide_line();
          line_file = file;
          line_no = at;
        }
        line.push_back(LineRef{row.column_text(2), row.column_int64(3), row.column_int64(4), row.column_optional_int64(5)});
        return {};
      }));
  decide_line();
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.recv_named_lines;"));
  std::sort(named.begin(), named.end(),
            [&](const Named& a, const Named& b) { return named_calls[a.call].ref < named_calls[b.call].ref; });
  for (const Typed& t : typed) {
    VOSSIK_TRY(stop_point(pass));
    if (t.several) continue;
    VOSSIK_TRY_ASSIGN(const bool container, h.is_class(*t.owner));
    if (!container) continue;
    VOSSIK_TRY_ASSIGN(const auto target, h.member(*t.owner, *t.name, t.method ? Wanted::Method : Wanted::Any, true, false,
                                                  t.method ? std::optional<std::int64_t>(t.ref) : std::nullopt));
    VOSSIK_TRY(put(t.ref, target));
  }
  typed = std::deque<Typed>();
  // A local whose type's name no reference on its line is bound to, in C#
  // and Ruby. In C#: a partial class declared in several files, whose name
  // binds to none of its parts (`new WebTest(...)` in Mono's System.Web
  // tests), or a name the extractor does not record because it is the
  // standard library's (`Stopwatch`, `JArray`), which a project may declare
  // itself; the class is the one the name means where the local is (as the
  // compiler looks it up), the member its parts' one answer. In Ruby: a
  // class declared in copies of one tree side by side (`Gem::RequestSet` in
  // the two copies of RubyGems in the Ruby corpus: 63 of the 109 calls on
  // such locals left unbound there); the class is the one of that full
  // name, its declaration nearest to the calling file.
  struct NamedTyped {
    std::int64_t ref = 0, file = 0, line = 0;
    std::string ty, name, qualifier, path;
    bool method = true, ruby = false;
  };
  std::vector<NamedTyped> named_typed;
  VOSSIK_TRY(write_decided());
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT c.ref_id, c.file_id, c.bind_line, c.ty, c.mname, c.pool_class, " +
          language_list_predicate("c.lang", {"ruby"}) + ",\n"
          "       (SELECT r.qualifier FROM refs r WHERE r.file_id = c.file_id AND r.start_line = c.bind_line\n"
          "           AND r.name = c.ty AND r.kind = 'type' ORDER BY r.start_col LIMIT 1),\n"
          "       (SELECT f.path FROM files f WHERE f.id = c.file_id) FROM temp.recv_bound c\n"
          " WHERE c.ty IS NOT NULL AND " + language_list_predicate("c.lang", {"csharp", "ruby"}) + undecided +
          "\n   AND NOT EXISTS (SELECT 1 FROM refs r WHERE r.file_id = c.file_id AND r.start_line = c.bind_line\n"
          "                     AND r.name = c.ty AND r.kind NOT IN ('binding', 'import')\n"
          "                     AND " + pass.target_at_receiver_tier("r", false) + " IS NOT NULL)\n"
          " ORDER BY c.ref_id",
      [&](const db::Statement& row) {
        named_typed.push_back(NamedTyped{row.column_int64(0), row.column_int64(1), row.column_int64(2),
                                         row.column_text(3), row.column_text(4), row.column_optional_text(7).value_or(""),
                                         row.column_text(8), row.column_int64(5) == 1, row.column_int64(6) != 0});
      }));
  VOSSIK_TRY_ASSIGN(db::Statement parent_of, pass.conn.prepare(
      "SELECT p.id, p.kind, m.kind FROM symbols m JOIN symbols p ON p.id = m.parent_id WHERE m.id = ?1"));
  VOSSIK_TRY_ASSIGN(db::Statement declared, pass.conn.prepare("SELECT 1 FROM symbols WHERE name = ?1 AND parent_id = ?2"));
  // Both asked once per member and per (name, part): the locals of a type
  // ask about the same few (36,000 and 18,800 lookups, 0.76 s of a full pass
  // on the mixed corpus, each asked again per local).
  struct MemberParent {
    bool found = false;
    std::int64_t parent = 0;
    bool interface = false, method = false;
  };
  std::unordered_map<std::int64_t, MemberParent> parents;
  std::map<std::pair<std::string, std::int64_t>, bool> declares;
  for (const NamedTyped& t : named_typed) {
    VOSSIK_TRY(stop_point(pass));
    std::vector<std::int64_t> parts;
    if (t.ruby) {
      VOSSIK_TRY_ASSIGN(const auto cls, h.ruby_class_named(t.ty, t.qualifier, t.path));
      if (cls) parts.push_back(*cls);
    } else {
      VOSSIK_TRY_ASSIGN(parts, h.csharp_visible_class(t.file, t.line, t.ty));
    }
    // Where a part declares the name, the member is a part's: another part's
    // walk to a base would find the base's declaration. An interface's
    // declaration answers no call on a C# class: the class implements it, in
    // a part or a base the project may not hold (`System.Type`'s methods
    // found on its `_Type` interface in Mono's corlib, whose main part is
    // elsewhere).
    bool own = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> answers;  // (member, its class)
    for (const std::int64_t part : parts) {
      auto [declare, fresh_declare] = declares.try_emplace({t.name, part}, false);
      if (fresh_declare) {
        declared.reset();
        VOSSIK_TRY(declared.bind_all(t.name, part));
        VOSSIK_TRY_ASSIGN(declare->second, declared.step());
      }
      own = own || declare->second;
      VOSSIK_TRY_ASSIGN(const auto target, h.member(part, t.name, t.method ? Wanted::Method : Wanted::Any, true, false,
                                                    t.method ? std::optional<std::int64_t>(t.ref) : std::nullopt));
      if (!target || std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.first == *target; })) continue;
      auto [at, fresh_parent] = parents.try_emplace(*target);
      MemberParent& p = at->second;
      if (fresh_parent) {
        parent_of.reset();
        VOSSIK_TRY(parent_of.bind_all(*target));
        VOSSIK_TRY_ASSIGN(p.found, parent_of.step());
        if (p.found) {
          p.parent = parent_of.column_int64(0);
          p.interface = parent_of.column_text(1) == "interface";
          p.method = parent_of.column_text(2) == "method";
        }
      }
      if (!p.found || (!t.ruby && p.interface)) continue;
      // A C# property answers no call (`type.IsInterface()` is an extension method).
      if (!t.ruby && t.method && !p.method) continue;
      answers.emplace_back(*target, p.parent);
    }
    if (own && parts.size() > 1) {
      std::erase_if(answers, [&](const auto& a) { return std::find(parts.begin(), parts.end(), a.second) == parts.end(); });
    }
    if (answers.size() == 1) VOSSIK_TRY(put(t.ref, answers.front().first));
  }
  named_typed = std::vector<NamedTyped>();
  // A Python name the file both imports and assigns (`class common:` as the
  // fallback of `from ... import common`) is the class only where its import
  // leads there too, as for the bound receivers.
  VOSSIK_TRY_ASSIGN(db::Statement shadowed, pass.conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM temp.python_import_origin o WHERE o.file_id = c.file_id AND o.binding = c.recv\n"
      "                 AND o.shadowed = 1)\n"
      "   AND NOT EXISTS (SELECT 1 FROM temp.python_import_origin o JOIN symbols t ON t.file_id = o.target_file\n"
      "                    WHERE o.file_id = c.file_id AND o.binding = c.recv AND o.shadowed = 1 AND t.id = ?2)\n"
      "  FROM temp.recv_calls c WHERE c.ref_id = ?1"));
  // Asked once per (file, receiver, class): the calls on one name in a file
  // ask alike.
  std::map<std::tuple<std::int64_t, std::string, std::int64_t>, bool> shadowed_in;
  for (const Named& n : named) {
    VOSSIK_TRY(stop_point(pass));
    if (n.several) continue;
    const NamedCall& c = named_calls[n.call];
    std::optional<std::int64_t> owner = n.owner;
    if (c.python) {
      auto [known, fresh] = shadowed_in.try_emplace({c.file, *c.recv, *owner}, false);
      if (fresh) {
        shadowed.reset();
        VOSSIK_TRY(shadowed.bind_all(c.ref, *owner));
        VOSSIK_TRY_ASSIGN(bool row, shadowed.step());
        known->second = row && shadowed.column_int64(0) != 0;
      }
      if (known->second) continue;
    }
    VOSSIK_TRY_ASSIGN(const bool container, h.is_class(*owner));
    if (!container) {
      VOSSIK_TRY_ASSIGN(owner, h.field_type(*owner));
      if (!owner) continue;
    }
    VOSSIK_TRY_ASSIGN(const auto target,
                      h.member(*owner, *c.mname, c.method ? Wanted::Method : Wanted::Any, true, container,
                               c.method ? std::optional<std::int64_t>(c.ref) : std::nullopt));
    VOSSIK_TRY(put(c.ref, target));
  }
  return write_decided();
}

std::string bound_self_call_predicate(const Pass& pass) {
  if (!pass.has_resolved_by || !pass.has_qualifier) return "0";
  return "(refs.target_id IS NOT NULL AND refs.resolved_by BETWEEN " + rule_sql(rule::kTier1aUniqueOwnFile) + " AND " +
         rule_sql(rule::kTier1qAlias) + "\n"
         "    AND ((refs.kind = 'method_call' AND refs.qualified = 0 AND refs.qualifier IN ('self', 'this', '$this'))\n"
         "      OR (refs.kind IN ('read', 'write') AND refs.qualifier = 'self' AND " +
         language_list_predicate(pass.lang_expr, {"python"}) + ")))";
}

// A name tier binds `self.m()` by the name alone: to the one candidate in
// its file or reach, which may be an interface's declaration or another
// class's member while the class around the call inherits `m` from a base
// (rxjs's `this.now()` in a scheduler, bound to the `now` of an interface
// beside it instead of the base scheduler's). Where the hierarchy gives the
// member, that member is the call's.
db::IndexResult<std::uint64_t> rebind_through_hierarchy(Pass& pass, ClassHierarchy& read_before) {
  struct Bound {
    std::int64_t ref = 0, file = 0, line = 0, target = 0;
    std::string name;
    bool call = true, to_field = false;
  };
  std::vector<Bound> bound;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT b.ref_id, b.file_id, b.line, b.name, refs.target_id, refs.kind = 'method_call', t.kind = 'field'\n"
      "  FROM temp.recv_named_refs b CROSS JOIN refs ON refs.id = b.ref_id JOIN symbols t ON t.id = refs.target_id\n"
      " WHERE b.parent = 2 OR (b.parent = 0 AND " + language_list_predicate("b.lang", {"python"}) + ")",
      [&](const db::Statement& row) {
        bound.push_back(Bound{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(4),
                              row.column_text(3), row.column_int64(5) != 0, row.column_int64(6) != 0});
      }));
  if (bound.empty()) return std::uint64_t{0};
  read_before.mark_written_back();
  // The classes read before the write-back serve, unless a supertype
  // reference they were read from is one the write-back bound or one of
  // these calls (read afresh, they took 0.45 s of a full pass on the mixed
  // corpus).
  bool stale = std::any_of(bound.begin(), bound.end(), [&](const Bound& b) { return read_before.read_supertype(b.ref); });
  if (!stale && read_before.read_any_supertype()) {
    VOSSIK_TRY(pass.conn.for_each_row("SELECT ref_id FROM temp.recv_decisions", [&](const db::Statement& row) {
      stale = stale || read_before.read_supertype(row.column_int64(0));
    }));
  }
  std::optional<ClassHierarchy> fresh;
  if (stale) {
    fresh.emplace(pass, true);
    VOSSIK_TRY(fresh->init());
  }
  ClassHierarchy& h = stale ? *fresh : read_before;
  VOSSIK_TRY_ASSIGN(db::Statement rebind, pass.conn.prepare("UPDATE refs SET " + pass.write_back("?2", rule_sql(rule::kTier1rReceiver)) +
                                                            " WHERE id = ?1 AND target_id = ?3"));
  std::uint64_t changed = 0;
  for (const Bound& b : bound) {
    VOSSIK_TRY(stop_point(pass));
    // A Python attribute bound to an instance attribute (`self.ptr = p` made
    // a field of the class) is a property's where a class on the line of
    // ancestors declares one.
    if (!b.call && !b.to_field) continue;
    VOSSIK_TRY_ASSIGN(const auto cls, h.enclosing_class(b.file, b.line));
    if (!cls) continue;
    std::optional<std::int64_t> member;
    if (b.call) {
      VOSSIK_TRY_ASSIGN(member, h.member(*cls, b.name, Wanted::Method, true, false, b.ref));
    } else {
      VOSSIK_TRY_ASSIGN(member, h.python_property(*cls, b.name));
    }
    if (!member || *member == b.target) continue;
    rebind.reset();
    VOSSIK_TRY(rebind.bind_all(b.ref, *member, b.target));
    VOSSIK_TRY_ASSIGN(const std::int64_t n, rebind.run());
    changed += static_cast<std::uint64_t>(n);
  }
  return changed;
}

}  // namespace vossik::indexer::resolve
