// What a name alone does not prove, on small projects indexed for real: a
// PHP name written in full or imported from outside the project is not a
// project class sharing its last segment, a class does not extend itself,
// a Ruby or Rust method called through a receiver of unknown type is not
// the nearby project method of its name, and a call on the object at hand
// binds within the calling class's hierarchy or not at all.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using pipeline::testing::LogCapture;
using testing::ResolveTest;

class NameEvidenceTest : public ResolveTest {
 protected:
  // "<rule>:<target path>" ("-" when unbound) of the reference `name` on
  // line `line` of `path`, of the given kind.
  std::string at(std::string_view path, int line, std::string_view name, std::string_view kind) {
    auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) + "' AND r.start_line = " +
        std::to_string(line) + " AND r.kind = '" + std::string(kind) + "' ORDER BY r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  }
  // The target paths alone, without their rules ("-" when unbound).
  std::string target_at(std::string_view path, int line, std::string_view name, std::string_view kind) {
    std::string out;
    const std::string all = at(path, line, name, kind);
    std::string_view rest = all;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const auto colon = item.find(':');
      if (!out.empty()) out += ',';
      out += colon == std::string_view::npos ? item : item.substr(colon + 1);
      if (comma == std::string_view::npos) return out;
      rest.remove_prefix(comma + 1);
    }
  }
  struct Case {
    std::string_view path;
    int line;
    std::string_view name;
    std::string_view kind;
    std::string_view target;  // "-": unbound
  };
  void expect_targets(const std::vector<Case>& cases) {
    for (const Case& c : cases)
      EXPECT_EQ(target_at(c.path, c.line, c.name, c.kind), c.target) << c.path << ":" << c.line << " " << c.name;
  }
  // Whatever the pass left equals a fresh full pass on another connection.
  void expect_as_a_full_pass(std::string_view what) {
    ASSERT_NO_FATAL_FAILURE(expect_as_a_reset_on_another_connection_leaves(what));
  }
};

// PHP reads a class name by its file's namespace and imports: the global
// `\Exception`, Amp's `Stream` and a class's own global namesake are none of
// the project's classes that share their last segment; what the file's
// namespace or a project import names still binds.
TEST_F(NameEvidenceTest, PhpNamesMeanWhatTheirNamespaceAndImportsSay) {
  write("src/Config/Exception.php", "<?php\nnamespace App\\Config;\n\nclass Exception extends \\Exception\n{\n}\n");
  write("src/Config/LogicException.php",
        "<?php\nnamespace App\\Config;\n\nclass LogicException extends \\LogicException\n{\n}\n");
  write("src/Http/Stream.php",
        "<?php\nnamespace App\\Http;\n\nclass Stream\n{\n    public static function open() {}\n}\n");
  write("src/Http/Body.php",
        "<?php\nnamespace App\\Http;\n\nclass Body\n{\n    public function wrap(Stream $s) { return new Stream(); }\n}\n");
  write("src/Client/Amp.php",
        "<?php\nnamespace App\\Client;\n\nuse Amp\\Http\\Stream;\n\nclass Amp\n{\n"
        "    public function read(Stream $s)\n"    // 8
        "    {\n"
        "        try {\n"
        "            Stream::open();\n"            // 11
        "        } catch (\\Exception $e) {\n"     // 12
        "            throw new \\LogicException();\n"  // 13
        "        }\n    }\n}\n");
  write("src/Doctrine/ManagerRegistry.php", "<?php\nnamespace App\\Doctrine;\n\nclass ManagerRegistry\n{\n}\n");
  write("src/Client/Registry.php",
        "<?php\nnamespace App\\Client;\n\nuse Doctrine\\Persistence\\ManagerRegistry;\n\nclass Registry\n{\n"
        "    public function get(ManagerRegistry $r) {}\n}\n");  // 8
  write("src/Client/Uses.php",
        "<?php\nnamespace App\\Client;\n\nuse App\\Http\\Stream;\n\nclass Uses\n{\n"
        "    public function go(Stream $s, \\App\\Http\\Body $b)\n"  // 8
        "    {\n"
        "        Stream::open();\n"  // 10
        "        return new Stream();\n"  // 11
        "    }\n}\n");
  run_ok();
  expect_targets({
      // A class never extends itself, and `\Exception` is not App\Config's.
      {"src/Config/Exception.php", 4, "Exception", "type", "-"},
      {"src/Config/LogicException.php", 4, "LogicException", "type", "-"},
      // Names from outside the project.
      {"src/Client/Registry.php", 8, "ManagerRegistry", "type", "-"},
      {"src/Client/Amp.php", 8, "Stream", "type", "-"},
      {"src/Client/Amp.php", 11, "Stream", "type", "-"},
      {"src/Client/Amp.php", 11, "open", "call", "-"},
      {"src/Client/Amp.php", 12, "Exception", "type", "-"},
      {"src/Client/Amp.php", 13, "LogicException", "call", "-"},
      {"src/Client/Amp.php", 13, "LogicException", "type", "-"},
      // The file's own namespace, a project import, a name written in full.
      {"src/Http/Body.php", 6, "Stream", "type", "src/Http/Stream.php,src/Http/Stream.php"},
      {"src/Http/Body.php", 6, "Stream", "call", "src/Http/Stream.php"},
      {"src/Client/Uses.php", 8, "Stream", "type", "src/Http/Stream.php"},
      {"src/Client/Uses.php", 8, "Body", "type", "src/Http/Body.php"},
      {"src/Client/Uses.php", 10, "open", "call", "src/Http/Stream.php"},
      {"src/Client/Uses.php", 11, "Stream", "call", "src/Http/Stream.php"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("php names"));
  // The import moves into the project: the same names now bind, in a scoped pass.
  write("src/Client/Amp.php",
        "<?php\nnamespace App\\Client;\n\nuse App\\Http\\Stream;\n\nclass Amp\n{\n"
        "    public function read(Stream $s)\n    {\n        try {\n            Stream::open();\n"
        "        } catch (\\Exception $e) {\n            throw new \\LogicException();\n        }\n    }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_targets({
      {"src/Client/Amp.php", 8, "Stream", "type", "src/Http/Stream.php"},
      {"src/Client/Amp.php", 11, "open", "call", "src/Http/Stream.php"},
      {"src/Client/Amp.php", 12, "Exception", "type", "-"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("the import moved into the project"));
}

// A TypeScript or JavaScript name qualified by an import (`Kernel.Runs`
// after `import * as Kernel`) is the export of the module the import names,
// written with or without its file's extension, never the file's own
// declaration of that name; through a module outside the project it binds
// nothing. A namespace the file declares still names its own members.
TEST_F(NameEvidenceTest, TypeScriptNamesQualifiedByAnImportMeanThatModulesExport) {
  write("src/kernel.ts", "export interface Runs {\n  run(): void;\n}\nexport function make() { return 1; }\n");
  write("src/commandRun.ts",
        "import * as Kernel from './kernel.ts';\n"
        "export class Runs implements Kernel.Runs {\n"      // 2
        "  run() {}\n}\n"
        "export let k: Kernel.Runs = new Runs();\n"         // 5
        "export const m = Kernel.make();\n");               // 6
  write("src/view.tsx", "import * as Kernel from './kernel';\nexport class Runs implements Kernel.Runs {\n  run() {}\n}\n");
  write("src/kernel.js", "export class Runs {}\n");
  write("src/run.js", "import * as Kernel from './kernel.js';\nexport class Runs extends Kernel.Runs {}\n");
  write("src/http.ts",
        "import * as Http from 'node:http';\nexport interface IncomingMessage extends Http.IncomingMessage {}\n");
  write("src/ns.ts",
        "export declare namespace visibility {\n  type Check = number;\n}\n"
        "export type C = visibility.Check;\n");  // 4
  run_ok();
  expect_targets({
      {"src/commandRun.ts", 2, "Runs", "type", "src/kernel.ts"},
      {"src/commandRun.ts", 5, "Runs", "type", "src/kernel.ts,src/commandRun.ts"},
      {"src/commandRun.ts", 6, "make", "call", "src/kernel.ts"},
      {"src/view.tsx", 2, "Runs", "type", "src/kernel.ts"},
      {"src/run.js", 2, "Runs", "type", "src/kernel.js"},
      {"src/http.ts", 2, "IncomingMessage", "type", "-"},
      {"src/ns.ts", 4, "Check", "type", "src/ns.ts"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("typescript qualified names"));
  // The module leaves the project: its names no longer bind, in a scoped pass.
  remove("src/kernel.ts");
  run_ok();
  expect_targets({
      {"src/commandRun.ts", 2, "Runs", "type", "-"},
      {"src/commandRun.ts", 6, "make", "call", "-"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("the module removed"));
}

// A short name several project classes share binds the class its full name
// denotes by the file's imports or namespace, as a parent too, so that the
// calls the subclass inherits through it bind (`$this->`, `self::`,
// `static::`); the same name imported from
// outside the project still binds none of them.
TEST_F(NameEvidenceTest, PhpAnImportedOrNamespacedNameAmongNamesakesBindsItsClass) {
  for (const char* ns : {"Config", "Routing", "Translation"})
    write(std::string("src/") + ns + "/FileLoader.php",
          std::string("<?php\nnamespace App\\") + ns +
              ";\n\nclass FileLoader\n{\n    public function locate() {}\n    public static function glob() {}\n}\n");
  write("src/Routing/YamlLoader.php",
        "<?php\nnamespace App\\Routing;\n\nuse App\\Config\\FileLoader;\n\n"
        "class YamlLoader extends FileLoader\n{\n"  // 6
        "    public function go()\n    {\n"
        "        $this->locate();\n"  // 10
        "        self::glob();\n"  // 11
        "        static::glob();\n"  // 12
        "        return new FileLoader();\n"  // 13
        "    }\n}\n");
  write("src/Routing/PhpLoader.php",
        "<?php\nnamespace App\\Routing;\n\n"
        "class PhpLoader extends FileLoader\n{\n"  // 4
        "    public function go() { $this->locate(); }\n}\n");  // 6
  write("src/Client/Remote.php",
        "<?php\nnamespace App\\Client;\n\nuse Vendor\\Loader\\FileLoader;\n\n"
        "class Remote extends FileLoader\n{\n"  // 6
        "    public function go() { $this->locate(); }\n}\n");  // 8
  run_ok();
  expect_targets({
      {"src/Routing/YamlLoader.php", 6, "FileLoader", "type", "src/Config/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 10, "locate", "method_call", "src/Config/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 11, "glob", "call", "src/Config/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 12, "glob", "call", "src/Config/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 13, "FileLoader", "call", "src/Config/FileLoader.php"},
      {"src/Routing/PhpLoader.php", 4, "FileLoader", "type", "src/Routing/FileLoader.php"},
      {"src/Routing/PhpLoader.php", 6, "locate", "method_call", "src/Routing/FileLoader.php"},
      {"src/Client/Remote.php", 6, "FileLoader", "type", "-"},
      {"src/Client/Remote.php", 8, "locate", "method_call", "-"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("php names among namesakes"));
  // The import turns to another namesake: a scoped pass follows it.
  write("src/Routing/YamlLoader.php",
        "<?php\nnamespace App\\Routing;\n\nuse App\\Translation\\FileLoader;\n\n"
        "class YamlLoader extends FileLoader\n{\n"
        "    public function go()\n    {\n        $this->locate();\n        self::glob();\n        static::glob();\n"
        "        return new FileLoader();\n    }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_targets({
      {"src/Routing/YamlLoader.php", 6, "FileLoader", "type", "src/Translation/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 10, "locate", "method_call", "src/Translation/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 11, "glob", "call", "src/Translation/FileLoader.php"},
      {"src/Routing/YamlLoader.php", 13, "FileLoader", "call", "src/Translation/FileLoader.php"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("the import turned to another namesake"));
}

// A PHP name bound by its full name before the group tiers write back is
// theirs no more: the pass's count per tier stays what the write-back
// bound, in a full pass and in a scoped one.
TEST_F(NameEvidenceTest, PhpNamesBoundByTheirFullNameLeaveTheTierCountsExact) {
  for (const char* ns : {"Config", "Routing"})
    write(std::string("src/") + ns + "/FileLoader.php",
          std::string("<?php\nnamespace App\\") + ns + ";\n\nclass FileLoader\n{\n}\n");
  const std::string loader =
      "<?php\nnamespace App\\Routing;\n\nclass PhpLoader extends FileLoader\n{\n"  // 4
      "    public function go() { return new FileLoader(); }\n}\n";  // 6
  write("src/Routing/PhpLoader.php", loader);
  const std::string_view disagrees = "tier 1/2/3 attribution disagrees";
  {
    LogCapture log;
    run_ok();
    EXPECT_EQ(log.count(disagrees), 0u) << log.text();
  }
  expect_targets({
      {"src/Routing/PhpLoader.php", 4, "FileLoader", "type", "src/Routing/FileLoader.php"},
      {"src/Routing/PhpLoader.php", 6, "FileLoader", "type", "src/Routing/FileLoader.php"},
  });
  // A rewrite that moves the lines and renames a method, so a scoped pass
  // decides the file again.
  std::string rewritten = "<?php\n\n" + loader.substr(6);
  rewritten.replace(rewritten.find("go()"), 4, "run()");
  write("src/Routing/PhpLoader.php", rewritten);
  {
    LogCapture log;
    EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
    EXPECT_EQ(log.count(disagrees), 0u) << log.text();
  }
  EXPECT_EQ(target_at("src/Routing/PhpLoader.php", 5, "FileLoader", "type"), "src/Routing/FileLoader.php");
}

// Ruby: a class named like the one it extends extends another class of that
// name; a constant written from the root binds only what carries that full
// name.
TEST_F(NameEvidenceTest, RubySuperclassesAreNeverTheClassItself) {
  write("ar/abstract/schema_creation.rb", "module AR\n  class SchemaCreation\n  end\nend\n");
  write("ar/mysql/schema_creation.rb",
        "module AR\n  module MySQL\n    class SchemaCreation < SchemaCreation\n      def go\n        SchemaCreation.new\n"
        "      end\n    end\n  end\nend\n");
  write("rails/railtie.rb", "module Rails\n  class Railtie\n  end\nend\n");
  write("sprockets/railtie.rb", "module Sprockets\n  class Railtie < ::Rails::Railtie\n  end\nend\n");
  write("loofah/html.rb", "module Loofah\n  module HTML\n    class Document\n    end\n  end\nend\n");
  write("loofah/user.rb",
        "class User\n  def go\n    ::HTML::Document.new\n    ::Loofah::HTML::Document.new\n    HTML::Document.new\n"
        "  end\nend\n");
  run_ok();
  expect_targets({
      {"ar/mysql/schema_creation.rb", 3, "SchemaCreation", "type", "-"},
      // Inside the class its name is the class.
      {"ar/mysql/schema_creation.rb", 5, "SchemaCreation", "type", "ar/mysql/schema_creation.rb"},
      {"sprockets/railtie.rb", 2, "Railtie", "type", "rails/railtie.rb"},
      // No `HTML` stands at the root; relative, it may be the one in Loofah.
      {"loofah/user.rb", 3, "Document", "type", "-"},
      {"loofah/user.rb", 4, "Document", "type", "loofah/html.rb"},
      {"loofah/user.rb", 5, "Document", "type", "loofah/html.rb"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby superclasses"));
}

// C#: a supertype of another arity than its class is another declaration
// (`AuditRule<T> : AuditRule`, `ISubject<T> : ISubject<T, T>`), bound
// where the project declares one of that arity and else left unbound; a
// type argument of the class's own arity is the class itself.
TEST_F(NameEvidenceTest, CsharpGenericSupertypesOfAnotherArityAreNotTheClassItself) {
  write("Sec/AuditRule.cs", "namespace Sec\n{\n    public abstract class AuditRule\n    {\n    }\n}\n");
  write("Sec/AuditRuleOfT.cs",
        "namespace Sec\n{\n    public abstract class AuditRule<T> : AuditRule\n    {\n    }\n}\n");
  write("Rx/ISubject.cs", "namespace Rx\n{\n    public interface ISubject<TSource, TResult>\n    {\n    }\n}\n");
  write("Rx/ISubjectOfT.cs",
        "namespace Rx\n{\n    [Serializable]\n    public interface ISubject<T>\n"
        "        : ISubject<T, T>, IEquatable<ISubject<T>>\n    {\n    }\n}\n");  // 3, 5
  write("Sched/WorkItem.cs",
        "namespace Sched\n{\n    abstract class WorkItem : IComparable<WorkItem>\n    {\n    }\n\n"
        "    sealed class WorkItem<TState> : WorkItem\n    {\n    }\n}\n");  // 3, 7
  write("Util/Box.cs", "namespace Util\n{\n    public class Box<T> : Box\n    {\n    }\n}\n");
  write("Shop/Order.cs", "namespace Shop\n{\n    public class Order : IComparable<Order>\n    {\n    }\n}\n");
  run_ok();
  // "<target path>:<target line>" of each reference on the line, in order.
  const auto targets = [&](std::string_view path, int line, std::string_view name) {
    std::string out;
    for (const auto& r : texts_of("SELECT COALESCE(tf.path || ':' || t.start_line, '-') FROM refs r"
                                  " JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
                                  " LEFT JOIN files tf ON tf.id = t.file_id WHERE f.path = '" + std::string(path) +
                                  "' AND r.name = '" + std::string(name) + "' AND r.start_line = " +
                                  std::to_string(line) + " AND r.kind = 'type' ORDER BY r.start_col"))
      out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  };
  EXPECT_EQ(targets("Sec/AuditRuleOfT.cs", 3, "AuditRule"), "Sec/AuditRule.cs:3");
  EXPECT_EQ(targets("Rx/ISubjectOfT.cs", 5, "ISubject"), "Rx/ISubject.cs:3,Rx/ISubjectOfT.cs:3");
  EXPECT_EQ(targets("Util/Box.cs", 3, "Box"), "-");
  // Both in one file.
  EXPECT_EQ(targets("Sched/WorkItem.cs", 7, "WorkItem"), "Sched/WorkItem.cs:3");
  EXPECT_EQ(targets("Shop/Order.cs", 3, "Order"), "Shop/Order.cs:3");
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("csharp generic supertypes"));
  // In a scoped pass: the declaration of the other arity goes, or gains a
  // namesake of its arity; the class is still not its own supertype.
  remove("Sec/AuditRule.cs");
  write("Other/ISubject.cs", "namespace Other\n{\n    public interface ISubject<A, B>\n    {\n    }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(targets("Sec/AuditRuleOfT.cs", 3, "AuditRule"), "-");
  EXPECT_EQ(targets("Rx/ISubjectOfT.cs", 5, "ISubject"), "-,Rx/ISubjectOfT.cs:3");
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("csharp generic supertypes, scoped"));
}

// Ruby and Rust: a method called through a named receiver of unknown type
// is not the project method of that name, however few the project defines
// and wherever they lie (the calling file included); a receiver the file
// constructs binds through the receiver tier.
TEST_F(NameEvidenceTest, RubyAndRustMethodsThroughOtherReceiversNeedTheReceiversType) {
  write("rb/lib/proxy.rb", "class MiddlewareStackProxy\n  def delete(x)\n  end\n\n  def any_at_all?\n  end\nend\n");
  write("rb/lib/config.rb",
        "class Cache\n  def delete(k)\n  end\nend\n\n"
        "class Config\n  def merge_into(configuration, conditionals)\n"
        "    configuration.delete(:aliases)\n"  // 8
        "    conditionals.any_at_all?\n"        // 9
        "    store = Cache.new\n"
        "    store.delete(:k)\n"                // 11
        "  end\nend\n");
  write("rs/Cargo.toml", "[package]\nname = \"demo\"\n");
  write("rs/src/state.rs",
        "pub struct StateMap {}\n\nimpl StateMap {\n"
        "    pub fn new() -> StateMap { StateMap {} }\n"
        "    pub fn len(&self) -> usize { 0 }\n"
        "    pub fn distinctive_count(&self) -> usize { self.len() }\n"  // 6
        "}\n\npub fn measure(text: &str, m: &StateMap) -> usize {\n"
        "    let own = StateMap::new();\n"
        "    text.len() + m.distinctive_count() + own.len()\n"  // 11
        "}\n");
  write("rs/src/other.rs", "pub struct Other {}\n\nimpl Other {\n    pub fn len(&self) -> usize { 1 }\n}\n");
  run_ok();
  EXPECT_EQ(at("rb/lib/config.rb", 8, "delete", "method_call"), "-");
  EXPECT_EQ(at("rb/lib/config.rb", 9, "any_at_all?", "method_call"), "-");
  EXPECT_EQ(at("rb/lib/config.rb", 11, "delete", "method_call"), "60:rb/lib/config.rb");
  // `text.len()`, `m.distinctive_count()`, `own.len()` in that order.
  EXPECT_EQ(at("rs/src/state.rs", 11, "len", "method_call"), "-,60:rs/src/state.rs");
  // A parameter of a declared type is the receiver tier's.
  EXPECT_EQ(at("rs/src/state.rs", 11, "distinctive_count", "method_call"), "60:rs/src/state.rs");
  EXPECT_EQ(target_at("rs/src/state.rs", 6, "len", "method_call"), "rs/src/state.rs");
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("receivers of other types"));
}

// Ruby: a call with no receiver written is a call on `self`, and binds a
// method of a class only within the calling class's hierarchy (or, in a
// module, of a class mixing the module in); at a file's top level no
// class's method. A receiver that is an expression (`@cache.x`) or a name
// of unknown type binds no method by name, however unique; a constant
// receiver and top-level functions still bind.
TEST_F(NameEvidenceTest, RubyCallsBindAClassesMethodOnlyThroughTheirReceiver) {
  write("rb/lib/csv.rb", "class CSV\n  def puts(x)\n  end\nend\n");
  write("rb/lib/image.rb", "class ImageItem\n  def height=(v)\n  end\nend\n");
  write("rb/lib/clock.rb", "class Clock\n  def tick_count\n  end\nend\n");
  write("rb/ext/numeric.rb", "class Numeric\n  def hour\n  end\nend\n");
  write("rb/lib/greeting.rb", "module Greeting\n  def greet\n    name_of_guest\n  end\nend\n");  // 3
  write("rb/lib/host.rb", "class Host\n  include Greeting\n\n  def name_of_guest\n  end\nend\n");
  write("rb/lib/util.rb", "module Util\n  def self.fmt(x)\n  end\n\n  def self.run\n    fmt(1)\n  end\nend\n");  // 6
  const auto report = [](std::string_view base) {
    return "require_relative '../ext/numeric'\n"
           "def top_helper(x)\nend\n"
           "class Base\n  def base_m(x)\n  end\nend\n"
           "class Report < " + std::string(base) + "\n  def go(rows, now)\n"
           "    puts(rows)\n"             // 10
           "    base_m(1)\n"              // 11
           "    top_helper(2)\n"          // 12
           "    now.hour\n"               // 13
           "    @cache.hour\n"            // 14
           "    self.height = 3\n"        // 15
           "    Util.fmt(3)\n"            // 16
           "    tick_count\n"             // 17
           "    now.own_tick\n"           // 18
           "  end\n\n  def own_tick\n  end\nend\n"
           "puts(1)\n";                   // 24
  };
  write("rb/lib/report.rb", report("Base"));
  run_ok();
  expect_targets({
      // Kernel's `puts`, in a class and at top level, is no other class's.
      {"rb/lib/report.rb", 10, "puts", "call", "-"},
      {"rb/lib/report.rb", 24, "puts", "call", "-"},
      {"rb/lib/report.rb", 17, "tick_count", "method_call", "-"},
      {"rb/lib/report.rb", 15, "height=", "method_call", "-"},
      // Receivers of unknown type: a name, an instance variable.
      {"rb/lib/report.rb", 13, "hour", "method_call", "-"},
      {"rb/lib/report.rb", 14, "hour", "method_call", "-"},
      {"rb/lib/report.rb", 18, "own_tick", "method_call", "-"},
      // Kept: the own hierarchy, a module function, a top-level function,
      // a module named as the receiver, the class mixing a module in.
      {"rb/lib/report.rb", 11, "base_m", "call", "rb/lib/report.rb"},
      {"rb/lib/util.rb", 6, "fmt", "call", "rb/lib/util.rb"},
      {"rb/lib/report.rb", 12, "top_helper", "call", "rb/lib/report.rb"},
      {"rb/lib/report.rb", 16, "fmt", "method_call", "rb/lib/util.rb"},
      {"rb/lib/greeting.rb", 3, "name_of_guest", "method_call", "rb/lib/host.rb"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby calls by receiver"));
  // The report comes to extend the clock: its bare call binds, in a scoped pass.
  write("rb/lib/clock.rb", "class Clock < Base\n  def tick_count\n  end\nend\n");
  write("rb/lib/report.rb", report("Clock"));
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_targets({
      {"rb/lib/report.rb", 17, "tick_count", "method_call", "rb/lib/clock.rb"},
      {"rb/lib/report.rb", 11, "base_m", "call", "rb/lib/report.rb"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby calls by receiver, scoped"));
}

// Ruby: a receiver that is a literal or an expression in brackets is of
// unknown type, not the object at hand, though no reference stands before
// the name; and the object of a class nested in another is no instance of
// the outer class (but for `class Inner < self`; a module nested in one,
// a concern's `ClassMethods`, makes blocks that run on its instances).
TEST_F(NameEvidenceTest, RubyLiteralReceiversAndNestedClassesAreNotTheObjectAtHand) {
  // The class reopened in another file, whose methods the bare call binds.
  write("rb/lib/units.rb", "class Units\n  def kilobyte\n  end\n\n  def flat\n  end\n\n  def presence\n  end\nend\n");
  const auto uses = [](std::string_view last) {
    return "require_relative 'units'\n\nclass Units\n  def go(a, b)\n"
           "    1.kilobyte\n"            // 5
           "    [a, b].flat\n"           // 6
           "    \"x#{a}\".presence\n"  // 7
           "    (a || b).flat\n"         // 8
           "    %w[a b].flat\n"          // 9
           "    {a: 1}.presence\n"       // 10
           "    ENV['X'].presence\n"     // 11
           "    go(1, 2).flat\n"         // 12
           "    " + std::string(last) + "\n"  // 13
           "  end\nend\n";
  };
  write("rb/lib/units_use.rb", uses("kilobyte"));
  write("rb/lib/client.rb",
        "class ThreadClient\n  def puts(s)\n  end\n\n  def self.new(app)\n  end\n\n  def conv_arg(x)\n  end\n\n"
        "  class Recorder\n    def current\n      puts 'here'\n"    // 13
        "    end\n\n    def self.from(v)\n      new(v)\n"          // 17
        "    end\n  end\n\n  class NoArgument < self\n    def parse(x)\n"
        "      conv_arg(x)\n"                                       // 23
        "    end\n  end\nend\n");
  // A concern's `ClassMethods` make blocks that run on the instances.
  write("rb/lib/store.rb",
        "module Store\n  module ClassMethods\n    def store_accessor(name)\n"
        "      define_method(name) { read_store_attribute(name) }\n"  // 4
        "    end\n  end\n\n  def read_store_attribute(name)\n  end\nend\n");
  run_ok();
  const std::vector<Case> literal_receivers = {
      {"rb/lib/units_use.rb", 5, "kilobyte", "method_call", "-"},
      {"rb/lib/units_use.rb", 6, "flat", "method_call", "-"},
      {"rb/lib/units_use.rb", 7, "presence", "method_call", "-"},
      {"rb/lib/units_use.rb", 8, "flat", "method_call", "-"},
      {"rb/lib/units_use.rb", 9, "flat", "method_call", "-"},
      {"rb/lib/units_use.rb", 10, "presence", "method_call", "-"},
      {"rb/lib/units_use.rb", 11, "presence", "method_call", "-"},
      {"rb/lib/units_use.rb", 12, "flat", "method_call", "-"},
  };
  expect_targets(literal_receivers);
  expect_targets({
      {"rb/lib/units_use.rb", 13, "kilobyte", "method_call", "rb/lib/units.rb"},
      {"rb/lib/client.rb", 13, "puts", "call", "-"},
      {"rb/lib/client.rb", 17, "new", "call", "-"},
      {"rb/lib/client.rb", 23, "conv_arg", "call", "rb/lib/client.rb"},
      {"rb/lib/store.rb", 4, "read_store_attribute", "call", "rb/lib/store.rb"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby literal receivers and nested classes"));
  // An edit of the calling file: a scoped pass decides the same.
  write("rb/lib/units_use.rb", uses("flat"));
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_targets(literal_receivers);
  expect_targets({{"rb/lib/units_use.rb", 13, "flat", "method_call", "rb/lib/units.rb"}});
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby literal receivers, scoped"));
}

// Rust: a type is its own crate's. `self` in an implementation for the
// standard `Vec` is no other crate's `Vec`; a type the file imports from
// another crate is that crate's.
TEST_F(NameEvidenceTest, RustSelfCallsBindTheTypeOfTheCallersCrate) {
  write("rs/a/Cargo.toml", "[package]\nname = \"a\"\n");
  // A file of another crate with a `Vec` of its own, which the caller's
  // import reaches.
  write("rs/a/src/bytes.rs",
        "pub struct Vec<T> { t: T }\n\nimpl<T> Vec<T> {\n    pub fn extend_from_slice(&mut self, x: &[T]) {}\n}\n\n"
        "pub struct Bytes {}\n\nimpl Bytes {\n    pub fn split_to(&mut self) {}\n}\n");
  write("rs/b/Cargo.toml", "[package]\nname = \"b\"\n");
  write("rs/b/src/lib.rs",
        "use a::bytes::Bytes;\n\npub trait Sink {\n    fn put(&mut self);\n}\n\n"
        "impl Sink for Vec<u8> {\n    fn put(&mut self) { self.extend_from_slice(&[]) }\n}\n\n"  // 8
        "impl Sink for Bytes {\n    fn put(&mut self) { self.split_to() }\n}\n\n"             // 12
        "pub struct Own {}\n\nimpl Own {\n    fn helper(&self) {}\n}\n\n"
        "impl Sink for Own {\n    fn put(&mut self) { self.helper() }\n}\n");                  // 22
  // A type its own crate's blocks give another's methods (through `Deref`).
  write("rs/b/src/num.rs",
        "pub struct NumRef {}\n\nimpl NumRef {\n    pub fn to_dec(&self) {}\n}\n\npub struct Num {}\n\n"
        "impl AsRef<NumRef> for Num {\n    fn as_ref(&self) -> &NumRef { &NumRef {} }\n}\n\n"
        "impl Drop for Num {\n    fn drop(&mut self) { self.to_dec() }\n}\n");  // 14
  run_ok();
  expect_targets({
      {"rs/b/src/lib.rs", 8, "extend_from_slice", "method_call", "-"},
      {"rs/b/src/lib.rs", 12, "split_to", "method_call", "rs/a/src/bytes.rs"},
      {"rs/b/src/lib.rs", 22, "helper", "method_call", "rs/b/src/lib.rs"},
      {"rs/b/src/num.rs", 14, "to_dec", "method_call", "rs/b/src/num.rs"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("rust self calls by crate"));
}

// A supertype is read from where it is written, not by its name alone:
// in Ruby the constant the nesting reaches (else, as for a constant of an
// ancestor, every class of its name), in Rust a type of the crate of the
// block naming it. A same-named class elsewhere lends the caller nothing.
TEST_F(NameEvidenceTest, SupertypesAreReadWhereTheyAreWritten) {
  // Ruby: the project reopens the top-level `Module`; a gem has a `Module`
  // of its own that mixes in a `Callbacks`, and another `Callbacks` module
  // calls `included`, which a class extending the top-level `Module` declares.
  write("rb/lib/module.rb", "class Module\n  def mattr(name)\n  end\nend\n");
  write("rb/lib/decl.rb", "module Rbs\n  class Module\n    include Callbacks\n  end\nend\n");
  write("rb/lib/lazy.rb", "class Lazy < Module\n  def included(klass)\n  end\nend\n");
  write("rb/lib/callbacks.rb",
        "module Validations\n  module Callbacks\n    def setup\n      included\n"  // 4
        "    end\n  end\nend\n");
  // A base its nesting does not reach is a constant of an ancestor's.
  write("rb/lib/items.rb",
        "class ItemsBase\n  class ItemBase\n    def set?\n    end\n  end\nend\n\n"
        "class Items < ItemsBase\n  class Item < ItemBase\n    def go\n      set?\n"  // 11
        "    end\n  end\nend\n");
  // Rust: the crate's type names the standard `Ipv4Addr`, which another
  // crate's type of that name is not; its blocks lead through the standard
  // `Ipv6Addr` to the crate's `ArchivedV6`.
  write("rs/other/Cargo.toml", "[package]\nname = \"other\"\n");
  write("rs/other/src/lib.rs",
        "pub struct Ipv4Addr {}\n\nimpl AsRef<Ipv6Addr> for Ipv4Addr {\n    fn as_ref(&self) -> &Ipv6Addr { todo!() }\n}\n");
  write("rs/net/Cargo.toml", "[package]\nname = \"net\"\n");
  write("rs/net/src/lib.rs",
        "use std::net::{Ipv4Addr, Ipv6Addr};\n\npub struct ArchivedV4 {}\npub struct ArchivedV6 {}\n\n"
        "impl ArchivedV6 {\n    pub fn octets(&self) -> [u8; 16] { [0; 16] }\n}\n\n"
        "impl PartialEq<ArchivedV6> for Ipv6Addr {\n    fn eq(&self, _: &ArchivedV6) -> bool { true }\n}\n\n"
        "impl PartialEq<Ipv4Addr> for ArchivedV4 {\n    fn eq(&self, _: &Ipv4Addr) -> bool { true }\n}\n\n"
        "impl ArchivedV4 {\n    pub fn first(&self) -> u8 { self.octets()[0] }\n}\n");  // 19
  run_ok();
  expect_targets({
      {"rb/lib/callbacks.rb", 4, "included", "method_call", "-"},
      {"rb/lib/items.rb", 11, "set?", "call", "rb/lib/items.rb"},
      {"rs/net/src/lib.rs", 19, "octets", "method_call", "-"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("supertypes read where written"));
}

// What every Ruby object, class and module is: a method of the project's
// `Module` or `Class` binds a call on a class or module itself (its body, a
// `def self.m`, a module's method), not one in an instance method; what the
// project's `Object` or `Kernel` mixes in binds anywhere; a module mixed in
// lends its `ClassMethods` to the class.
TEST_F(NameEvidenceTest, RubyClassesAndModulesAreObjectsOfModule) {
  write("rb/ext/module.rb", "class Module\n  def mattr_accessor(*names)\n  end\nend\n");
  write("rb/ext/kernel.rb", "module Trap\n  def trap(sig)\n  end\nend\n\nmodule ::Kernel\n  prepend Trap\nend\n");
  write("rb/lib/base.rb",
        "module Base\n  module ClassMethods\n    def class_options\n    end\n  end\nend\n");
  write("rb/lib/conf.rb",
        "require_relative '../ext/module'\nrequire_relative '../ext/kernel'\n\n"
        "class Conf\n  include Base\n  mattr_accessor :x\n"  // 6
        "  class_options\n\n"                                   // 7
        "  def self.build\n    mattr_accessor :y\n  end\n\n"    // 10
        "  def go\n    mattr_accessor :z\n"                      // 14
        "    trap(1)\n  end\nend\n");                             // 15
  write("rb/lib/util.rb",
        "require_relative '../ext/module'\n\nmodule Util\n  def helper\n    mattr_accessor :w\n  end\nend\n");  // 5
  write("rb/lib/other.rb", "class Other\n  class_options\nend\n");  // 2
  run_ok();
  expect_targets({
      {"rb/lib/conf.rb", 6, "mattr_accessor", "call", "rb/ext/module.rb"},
      {"rb/lib/conf.rb", 10, "mattr_accessor", "call", "rb/ext/module.rb"},
      {"rb/lib/util.rb", 5, "mattr_accessor", "call", "rb/ext/module.rb"},
      {"rb/lib/conf.rb", 14, "mattr_accessor", "call", "-"},
      {"rb/lib/conf.rb", 15, "trap", "call", "rb/ext/kernel.rb"},
      {"rb/lib/conf.rb", 7, "class_options", "method_call", "rb/lib/base.rb"},
      {"rb/lib/other.rb", 2, "class_options", "method_call", "-"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("ruby classes as objects"));
}

// A call on the object at hand binds a method of the calling class, of a
// class or trait it descends from or takes in, or nothing: a file importing
// another class with a method of that name is no evidence.
TEST_F(NameEvidenceTest, CallsOnTheObjectAtHandStayInTheCallersHierarchy) {
  // PHP: a console command whose file imports a container builder; a trait
  // the command takes in.
  write("src/Base/Command.php",
        "<?php\nnamespace App\\Base;\n\nabstract class Command\n{\n    public function setDefinition($d) {}\n}\n");
  write("src/Cmd/AbstractCommand.php",
        "<?php\nnamespace App\\Cmd;\n\nuse App\\Base\\Command;\n\nabstract class AbstractCommand extends Command\n{\n}\n");
  write("src/Cmd/Helpers.php", "<?php\nnamespace App\\Cmd;\n\ntrait Helpers\n{\n    public function describe() {}\n}\n");
  write("src/Di/ContainerBuilder.php",
        "<?php\nnamespace App\\Di;\n\nclass ContainerBuilder\n{\n    public function setDefinition($id) {}\n"
        "    public function compile() {}\n}\n");
  write("src/Cmd/DebugCommand.php",
        "<?php\nnamespace App\\Cmd;\n\nuse App\\Di\\ContainerBuilder;\n\nclass DebugCommand extends AbstractCommand\n{\n"
        "    use Helpers;\n\n    protected function configure()\n    {\n"
        "        $this->setDefinition([]);\n"  // 12
        "        $this->describe();\n"         // 13
        "        $this->compile();\n"          // 14
        "    }\n}\n");
  write("src/Di/Dumper.php",
        "<?php\nnamespace App\\Di;\n\nclass Dumper extends ContainerBuilder\n{\n"
        "    public function dump() { $this->compile(); }\n}\n");  // 6
  // TypeScript: the imported class is no base of the caller's.
  write("ts/other.ts", "export class Other {\n  run() { return 2; }\n}\n");
  write("ts/child.ts", "import { Other } from './other';\nexport class Child extends Base {\n  go() { return this.run(); }\n}\n");
  write("ts/kid.ts", "import { Other } from './other';\nexport class Kid extends Other {\n  go() { return this.run(); }\n}\n");
  // A base named through an alias of the project leaves the hierarchy open.
  write("ts/alias.ts", "export class Syntax {\n  unexpected() { return 1; }\n}\nconst ParserBase = Syntax;\n"
                       "export class Parser extends ParserBase {\n  go() { return this.unexpected(); }\n}\n");
  // Ruby: a method of another class beside the caller, and one of its superclass.
  write("rb/lib/other.rb", "class Other\n  def reset\n  end\nend\n");
  write("rb/lib/config.rb", "class Config\n  def go\n    self.reset\n  end\n\n  def merge_into(x)\n  end\nend\n");
  write("rb/lib/child.rb", "class Child < Config\n  def go\n    self.merge_into(1)\n  end\nend\n");
  // Rust: a method of another type of the file, and a trait's provided method.
  write("rs/Cargo.toml", "[package]\nname = \"demo\"\n");
  write("rs/src/shape.rs", "pub trait Shape {\n    fn area(&self) -> f64;\n    fn provided(&self) -> f64 { 1.0 }\n}\n");
  write("rs/src/sq.rs",
        "use crate::shape::Shape;\n\npub struct Sq;\npub struct Unrelated;\n\n"
        "impl Unrelated {\n    pub fn helper(&self) -> f64 { 0.0 }\n}\n\n"
        "impl Shape for Sq {\n    fn area(&self) -> f64 { self.helper() + self.provided() }\n}\n");  // 11
  // C#: a method of another class of the directory, and one of the base class.
  write("cs/B.cs", "namespace App {\n  class B {\n    public void Save() { }\n  }\n}\n");
  write("cs/A.cs", "namespace App {\n  class A {\n    void Run() { this.Save(); }\n  }\n}\n");
  write("cs/C.cs", "namespace App {\n  class C : B {\n    void Run() { this.Save(); }\n  }\n}\n");
  run_ok();
  expect_targets({
      // The base of its base declares it, whatever the imported builder has.
      {"src/Cmd/DebugCommand.php", 12, "setDefinition", "method_call", "src/Base/Command.php"},
      {"src/Cmd/DebugCommand.php", 13, "describe", "method_call", "src/Cmd/Helpers.php"},
      {"src/Cmd/DebugCommand.php", 14, "compile", "method_call", "-"},
      {"src/Di/Dumper.php", 6, "compile", "method_call", "src/Di/ContainerBuilder.php"},
      {"ts/child.ts", 3, "run", "method_call", "-"},
      {"ts/kid.ts", 3, "run", "method_call", "ts/other.ts"},
      {"ts/alias.ts", 6, "unexpected", "method_call", "ts/alias.ts"},
      {"rb/lib/config.rb", 3, "reset", "method_call", "-"},
      {"rb/lib/child.rb", 3, "merge_into", "method_call", "rb/lib/config.rb"},
      {"rs/src/sq.rs", 11, "helper", "method_call", "-"},
      {"rs/src/sq.rs", 11, "provided", "method_call", "rs/src/shape.rs"},
      {"cs/A.cs", 3, "Save", "method_call", "-"},
      {"cs/C.cs", 3, "Save", "method_call", "cs/B.cs"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("calls on the object at hand"));
  // The command comes to extend the builder: the call binds, in a scoped pass.
  write("src/Cmd/DebugCommand.php",
        "<?php\nnamespace App\\Cmd;\n\nuse App\\Di\\ContainerBuilder;\n\nclass DebugCommand extends ContainerBuilder\n{\n"
        "    use Helpers;\n\n    protected function configure()\n    {\n"
        "        $this->setDefinition([]);\n        $this->describe();\n        $this->compile();\n    }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  expect_targets({
      {"src/Cmd/DebugCommand.php", 12, "setDefinition", "method_call", "src/Di/ContainerBuilder.php"},
      {"src/Cmd/DebugCommand.php", 14, "compile", "method_call", "src/Di/ContainerBuilder.php"},
  });
  ASSERT_NO_FATAL_FAILURE(expect_as_a_full_pass("the command extends the builder"));
}

}  // namespace
}  // namespace vossik::indexer::resolve
