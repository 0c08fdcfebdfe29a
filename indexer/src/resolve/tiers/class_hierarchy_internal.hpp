// The project's classes as the receiver tier follows them: the innermost
// class around a line, what a class extends (the targets of the supertype
// references in its header and, for Ruby, of its mixins), the order in which
// a member is looked up along its ancestors, and the declared type of a
// field. Read from the index on demand and kept for one pass's stage.
//
// A Ruby class is every declaration of its full name (`class Request` in
// request.rb and again in utils.rb, `class RDoc::CodeObject`): its members
// and supertypes are those of all its declarations, in whichever file; of
// two declaring a member, the one nearer the file at hand (by directories)
// answers, as a project may hold a library twice (vendored copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "resolve/pass/pass_internal.hpp"

namespace vossik::indexer::resolve {

class ClassHierarchy {
 public:
  // What a lookup along the ancestors finds.
  enum class Wanted { Method, Any, Field };

  // `written_back`: read after the receiver tier wrote its decisions back,
  // which a full pass reads from then on (`Pass::target_at_receiver_tier`).
  explicit ClassHierarchy(Pass& pass, bool written_back = false) : pass_(pass), written_back_(written_back) {}
  db::IndexStatus init();
  // The facts read from here on are read after the write-back; those read
  // before stay as a full pass read them then.
  void mark_written_back() { written_back_ = true; }

  // The innermost class (in the language's sense) of `file` around `line`.
  db::IndexResult<std::optional<std::int64_t>> enclosing_class(std::int64_t file, std::int64_t line);
  // The member named `name` of `cls` or of the nearest ancestor declaring
  // one, in the language's lookup order; without `own`, the class's own
  // members are passed over (a super call). A call is answered by a method
  // or, outside PHP, a field (one holding a function, a Ruby attribute).
  // Nothing when the nearest declaring class has more than one member of
  // that name, or one of the wrong kind, and nothing once the walk meets an
  // ancestor outside the project, which may declare it. Of a C# class's
  // overloads, the one method whose parameters admit the argument count of
  // the call `call` answers, where exactly one does.
  // With `on_class` the receiver is the class itself (`Order.create()`):
  // in Ruby only its singleton methods (`def self.create`) answer, which
  // answer nothing else.
  db::IndexResult<std::optional<std::int64_t>> member(std::int64_t cls, std::string_view name, Wanted wanted, bool own,
                                                      bool on_class = false,
                                                      std::optional<std::int64_t> call = std::nullopt);
  // A Python property named `name` (a decorated method) of `cls` or the
  // nearest ancestor declaring one, passing over instance attributes
  // (fields), which a property's setter stores elsewhere: `self.ptr = p` in
  // a subclass assigns the base's `ptr` property. Nothing once a class
  // declares a plain method of the name or the walk leaves the project.
  db::IndexResult<std::optional<std::int64_t>> python_property(std::int64_t cls, std::string_view name);
  // The class a field's declaration names as its type (its one type
  // reference, bound to a class).
  db::IndexResult<std::optional<std::int64_t>> field_type(std::int64_t field);
  // The declarations (the parts of a partial class) of the one C# class or
  // struct named `name` as the code around `line` of `file` sees it: the
  // types nested in the classes around it and the namespaces around those,
  // innermost first, then the namespaces the file imports, where two
  // declaring it make it ambiguous. Empty when none is in the project.
  db::IndexResult<std::vector<std::int64_t>> csharp_visible_class(std::int64_t file, std::int64_t line,
                                                                  const std::string& name);
  // Ruby: the one class of the project named `name` (written after
  // `qualifier`, as in `RDoc::CodeObject`), whose reference (a supertype,
  // a constructor's receiver) was left unbound because it is declared more
  // than once or by a full name; its declaration nearest to `from`.
  db::IndexResult<std::optional<std::int64_t>> ruby_class_named(const std::string& name, std::string_view qualifier,
                                                                std::string_view from);
  // Whether the symbol is a class-like container.
  db::IndexResult<bool> is_class(std::int64_t id);
  // Whether a class's parents were read from the supertype reference `ref`:
  // what the hierarchy holds stands only while such references keep their
  // targets.
  bool read_supertype(std::int64_t ref) const { return supertype_refs_.contains(ref); }
  bool read_any_supertype() const { return !supertype_refs_.empty(); }

 private:
  struct Container {
    std::int64_t id = 0;
    std::string name, kind;
    std::int64_t start_line = 0, end_line = 0;
    bool in_function = false;  // nested in a function of its file (Python and Ruby files)
  };
  struct Function {
    std::int64_t start_line = 0, end_line = 0;
    std::optional<std::int64_t> parent;
  };
  struct FileFacts {
    std::vector<Container> containers;  // ordered by start line, then id
    std::vector<Function> functions;    // functions and methods (Python and Ruby files)
    std::string lang;
  };
  // A Ruby class or module declaration: its full name and where it lies.
  struct RubyBlock {
    std::int64_t id = 0, file_id = 0, start_line = 0, end_line = 0;
    std::string key, path;
    int distance = 0;  // directories between its file and the one at hand
  };
  struct ClassFacts {
    bool known = false;
    // Ruby: the declarations of the class, nearest to this one's file
    // first, then by path and line (an order that, unlike their ids, is the
    // same in every pass).
    bool blocks_read = false;
    std::vector<RubyBlock> blocks;
    std::int64_t file_id = 0;
    std::string name, kind, lang;
    std::int64_t start_line = 0, end_line = 0;
    bool parents_read = false;
    std::vector<std::int64_t> parents;  // in lookup order; negative: outside the project
    bool members_read = false;
    using Members = std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;  // name -> (id, kind)
    Members members;
    Members singleton_members;  // Ruby's `def self.m`
    std::unordered_set<std::int64_t> decorated;  // members with decorators
    // Ruby attributes that have no writer (`attr_reader`) or no reader
    // (`attr_writer`).
    std::unordered_set<std::int64_t> read_only, write_only;
    std::unordered_map<std::int64_t, std::string> signatures;  // C# methods: their declarations' heads
    bool lin_read = false;
    std::vector<std::int64_t> lin;
  };

  db::IndexResult<const FileFacts*> file(std::int64_t file_id);
  db::IndexResult<ClassFacts*> cls(std::int64_t id);
  db::IndexStatus read_parents(std::int64_t id, ClassFacts& c);
  db::IndexStatus read_members(std::int64_t id, ClassFacts& c);
  db::IndexResult<const std::vector<std::int64_t>*> linearization(std::int64_t id, int depth);
  // Ruby: the declarations named `name`, and those of the class `c` is.
  db::IndexResult<const std::vector<RubyBlock>*> ruby_blocks(const std::string& name);
  db::IndexStatus read_blocks(std::int64_t id, ClassFacts& c);
  // The C# class an unbound supertype reference `ref` of class `cls` names
  // by the namespaces around `cls`.
  db::IndexResult<std::optional<std::int64_t>> csharp_enclosing_base(std::int64_t cls, std::int64_t ref);
  using Candidates = std::vector<std::pair<std::int64_t, std::string>>;
  db::IndexResult<std::optional<std::int64_t>> overload(const ClassFacts& c, const Candidates& candidates,
                                                        std::string_view name, std::optional<std::int64_t> call);
  db::IndexResult<std::optional<int>> argument_count(std::int64_t call);
  std::int64_t outside() { return --outside_; }

  Pass& pass_;
  bool written_back_ = false;
  AdmittedContributions admitted_;
  std::unordered_map<std::int64_t, FileFacts> files_;
  std::unordered_map<std::int64_t, ClassFacts> classes_;
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> field_types_;
  std::unordered_map<std::string, std::vector<RubyBlock>> ruby_blocks_;
  // The C# classes and structs of a name, per (language, name), in id
  // order: asked again for every local typed by the name.
  struct NamedClass {
    std::int64_t id = 0;
    std::string qualified_name;
    std::int64_t file_id = 0;
    bool file_visible = false;
  };
  std::unordered_map<std::string, std::vector<NamedClass>> named_classes_;
  // A C# file's namespaces imported without an alias, in order: asked again
  // for every local of the file (23,500 reads, 0.07 s of a full pass on the
  // mixed corpus).
  std::unordered_map<std::int64_t, std::vector<std::string>> file_imports_;
  std::unordered_set<std::int64_t> supertype_refs_;
  // The text of the file whose calls were counted last (calls come in file
  // order): the file's id and its text when the index keeps all of it.
  std::int64_t text_file_ = 0;
  std::optional<std::string> text_;
  std::vector<std::size_t> line_starts_;
  std::int64_t outside_ = 0;
};

// Inside stage "tier1r", after the receiver origins: the calls the class
// hierarchy `h` decides (inherited_members.cpp), into temp.recv_decisions; the
// tier's references through `super`, `self::` and `static::` are read from
// temp.recv_named_refs.
db::IndexStatus decide_through_hierarchy(Pass& pass, ClassHierarchy& h);
// A `refs` row: a call on the object at hand (`self.m()`, `this.m()`,
// `$this->m()`) that a name tier bound.
std::string bound_self_call_predicate(const Pass& pass);
// After the tier's write-back: the calls on the object at hand a name tier
// bound and the Python accesses through `self` (temp.recv_named_refs) bound again
// (rule 60) to the member the class hierarchy gives, where it gives one that
// differs; their number. The classes are those `h` read before the
// write-back, unless the write-back or these calls bind a supertype
// reference it read.
db::IndexResult<std::uint64_t> rebind_through_hierarchy(Pass& pass, ClassHierarchy& h);

}  // namespace vossik::indexer::resolve
