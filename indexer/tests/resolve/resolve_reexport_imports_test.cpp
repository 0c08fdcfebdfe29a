// TypeScript and JavaScript imports of names a module passes on from
// another module: bound to the declaration the chain of re-exports ends at,
// in a full pass and in the scoped passes after the modules on the chain
// change.
#include <gtest/gtest.h>

#include "resolve/resolve_test_support.hpp"
#include "resolve/imports/script_reexports_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class ReexportImportTest : public ResolveTest {
 protected:
  // The path of the file the one import reference `name` in `path` is
  // bound into, "-" when unbound.
  std::string import_target(std::string_view path, std::string_view name) {
    const auto rows = texts_of(
        "SELECT COALESCE(tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.kind = 'import' AND r.name = '" + std::string(name) + "'");
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }
  // The path of the file each reference `name` of `kind` in `path` is bound
  // into, in order ("-" when unbound).
  std::string bound_into(std::string_view path, std::string_view name, std::string_view kind) {
    const auto rows = texts_of(
        "SELECT COALESCE(tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.kind = '" + std::string(kind) + "' AND r.name = '" +
        std::string(name) + "' ORDER BY r.start_line, r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  }
};

// One index file passing names on in every form, and a second copy of each
// declaration elsewhere so that no name tier decides by the name alone.
TEST_F(ReexportImportTest, AnImportBindsWhereTheChainOfReexportsEnds) {
  write("lib/index.ts",
        "export { Base } from './base';\n"
        "export { Widget as Gadget } from './widget';\n"
        "export * from './tools';\n"
        "export * as shapes from './shapes';\n"
        "import { Helper } from './helper';\n"
        "export { Helper };\n"
        "export { Loop } from './loop';\n"
        "export { Own } from './own';\n"
        "export class Own {}\n"
        "import './side';\n"
        "export {\n  Deep,\n  Renamed as Alias,\n} from './nested';\n");
  write("lib/base.ts", "export class Base {\n  run() { return 1; }\n}\n");
  write("lib/widget.ts", "export class Widget {}\n");
  write("lib/tools.ts",
        "export function tool() { return 1; }\nexport function spare() { return 1; }\nexport * from './more';\n");
  write("lib/more.ts", "export function deep() { return 2; }\n");
  write("lib/shapes.ts", "export class Circle {}\n");
  write("lib/helper.ts", "export class Helper {}\n");
  write("lib/loop.ts", "export { Loop } from './index';\n");
  write("lib/own.ts", "export class Own {}\n");
  write("lib/side.ts", "export function sideOnly() { return 3; }\n");
  // An index of a directory below, passing names on again.
  write("lib/nested/index.ts", "export { Deep } from './deep';\nexport { Renamed } from './deep';\n");
  write("lib/nested/deep.ts", "export class Deep {}\nexport class Renamed {}\n");
  write("other/copies.ts",
        "export class Base {\n  run() { return 2; }\n}\nexport class Widget {}\nexport function tool() { return 3; }\n"
        "export function deep() { return 4; }\nexport class Helper {}\nexport class Own {}\n"
        "export function sideOnly() { return 5; }\nexport function spare() { return 6; }\nexport class Deep {}\nexport class Renamed {}\nexport class Loop {}\n");
  write("app/main.ts",
        "import { Base, Gadget, tool, deep, Helper, Loop, Own, sideOnly, Deep, Alias } from '../lib';\n"
        "export class App extends Base {\n"
        "  go() {\n"
        "    super.run();\n"
        "    tool();\n"
        "    spare();\n"
        "    return new Helper();\n"
        "  }\n"
        "}\n");
  // The same in JavaScript and TSX: an index re-exporting an index, and an
  // import passed on by the module's own export list.
  write("web/parts/Button.js", "export class Button {\n  press() { return 1; }\n}\n");
  write("web/parts/index.js", "export * from './Button.js';\n");
  write("web/index.js", "import { Button } from './parts/index.js';\nexport { Button };\n");
  write("web/copy.js", "export class Button {\n  press() { return 2; }\n}\n");
  write("web/App.jsx", "import { Button } from './index.js';\nclass Fancy extends Button {\n  press() { return super.press(); }\n}\n");
  write("ui/View.tsx", "import { Base } from '../lib';\nexport function View() {\n  return <div>{new Base().run()}</div>;\n}\n");
  // A module's default export passed on under a name.
  write("web/nodes/Builder.js", "class Builder {\n  build() { return 1; }\n}\nexport default Builder;\n");
  write("web/nodes/Maker.js", "export default class Maker {}\n");
  write("web/nodes/Anon.js", "export default class extends Maker {}\nexport class Maker {}\n");
  write("web/nodes/index.js",
        "export { default as Builder } from './Builder.js';\nexport { default as Maker } from './Maker.js';\n"
        "export { default as Anon } from './Anon.js';\n");
  write("web/copy2.js", "export class Builder {\n  build() { return 2; }\n}\nexport class Maker {}\nexport class Anon {}\n");
  write("web/Use.js",
        "import { Builder, Maker, Anon } from './nodes/index.js';\nclass Mine extends Builder {\n  go() { return this.build(); }\n}\n");
  run_ok();
  struct Case {
    std::string_view path;
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"app/main.ts", "Base", "lib/base.ts"},
      {"app/main.ts", "Gadget", "lib/widget.ts"},      // `export { Widget as Gadget }`
      {"app/main.ts", "tool", "lib/tools.ts"},         // `export *`
      {"app/main.ts", "deep", "lib/more.ts"},          // a star export of a star export
      {"app/main.ts", "Helper", "lib/helper.ts"},      // imported, then listed
      {"app/main.ts", "Loop", "-"},                       // a cycle ends nowhere
      {"app/main.ts", "Own", "lib/index.ts"},          // declared and re-exported: its own
      {"app/main.ts", "sideOnly", "-"},                   // a bare import passes nothing on
      {"app/main.ts", "Deep", "lib/nested/deep.ts"},   // a statement over several lines
      {"app/main.ts", "Alias", "lib/nested/deep.ts"},  // renamed there, passed on again
      {"web/App.jsx", "Button", "web/parts/Button.js"},
      {"ui/View.tsx", "Base", "lib/base.ts"},
      {"web/Use.js", "Builder", "web/nodes/Builder.js"},  // `export default Builder;`
      {"web/Use.js", "Maker", "web/nodes/Maker.js"},      // `export default class Maker`
      {"web/Use.js", "Anon", "-"},                        // a default naming no declaration
  };
  for (const Case& c : cases) EXPECT_EQ(import_target(c.path, c.name), c.want) << c.path << " " << c.name;
  // The uses reach the same declarations: the supertype, and through it the
  // class hierarchy.
  EXPECT_EQ(bound_into("app/main.ts", "Base", "type"), "lib/base.ts");
  EXPECT_EQ(bound_into("app/main.ts", "run", "method_call"), "lib/base.ts");
  EXPECT_EQ(bound_into("app/main.ts", "tool", "call"), "lib/tools.ts");
  // A name the file does not import reaches nothing through the module
  // that passes `tool` on.
  EXPECT_EQ(bound_into("app/main.ts", "spare", "call"), "-");
  EXPECT_EQ(bound_into("web/App.jsx", "press", "method_call"), "web/parts/Button.js");
  EXPECT_EQ(bound_into("web/Use.js", "build", "method_call"), "web/nodes/Builder.js");
}

// The index file and the module at the chain's end change: each scoped
// pass binds the importer as a full pass over the same tree does.
TEST_F(ReexportImportTest, AScopedPassRebindsTheImporterWhenTheChainChanges) {
  write("src/a.ts", "export class Store {\n  save() { return 1; }\n}\n");
  write("src/b.ts", "export class Store {\n  save() { return 2; }\n}\n");
  write("src/index.ts", "export { Store } from './a';\n");
  write("app/use.ts",
        "import { Store } from '../src';\nexport class Local extends Store {\n  go() { return super.save(); }\n}\n");
  run_ok();
  EXPECT_EQ(import_target("app/use.ts", "Store"), "src/a.ts");
  struct Step {
    std::string_view path;
    std::string_view text;  // empty: the file is deleted
    std::string_view want;
  };
  const Step steps[] = {
      {"src/index.ts", "export * from './b';\n", "src/b.ts"},
      {"src/b.ts", "export class Other {}\n", "-"},
      {"src/b.ts", "export class Store {\n  save() { return 3; }\n}\n", "src/b.ts"},
      // A star export whose module goes leaves every name of the module
      // passing it on unknown, and one that comes back completes it.
      {"src/c.ts", "export class Other {}\n", "src/b.ts"},
      {"src/index.ts", "export * from './b';\nexport * from './c';\n", "src/b.ts"},
      {"src/c.ts", "", "-"},
      {"src/c.ts", "export class Other {}\n", "src/b.ts"},
      {"src/index.ts", "export { Store as Store } from './a';\n", "src/a.ts"},
      {"src/a.ts", "", "-"},
      {"src/index.ts", "export class Store {\n  save() { return 4; }\n}\n", "src/index.ts"},
  };
  for (const Step& s : steps) {
    if (s.text.empty()) {
      remove(s.path);
    } else {
      write(s.path, s.text);
    }
    run_ok();
    EXPECT_EQ(import_target("app/use.ts", "Store"), s.want) << s.path << ": " << s.text;
    ASSERT_NO_FATAL_FAILURE(expect_as_a_reset_on_another_connection_leaves(std::string(s.path) + ": " + std::string(s.text)));
  }
}


// The walk's first round read off the specifiers that may name a noted
// path, against every relative script import read with its file: the same
// answer for specifiers that spell the path's name, that climb to a
// directory of it (`..`, `../`, `./y/../..`, `.`), that climb out of a
// directory of their own and into another (`./lib/../../tools`), and for
// imports of other languages.
TEST_F(ReexportImportTest, TheImportsANotedPathMayNameAreFoundAsByAWholeRead) {
  write("web/sub/up.js", "export * from '..';\n");
  write("app/sub/slash.js", "export * from '../';\n");
  write("lib/sub/x/back.js", "export * from './y/../..';\n");
  write("web/sub/deep.js", "export * from './lib/../../tools';\n");
  write("web/dot/here.js", "export * from '.';\n");
  write("web/app.js", "import { a } from './helpers';\n");
  write("ui/page.ts", "import { b } from '../web/helpers.js';\n");
  write("py/pkg/use.py", "from .tools import c\nfrom .. import d\n");
  run_ok();
  // Every relative script import read with its file, as the walk reads them.
  const auto whole_read = [&](const std::vector<std::string>& keys) {
    bool named = false;
    EXPECT_TRUE(conn().for_each_row(
        "SELECT f.path, i.module FROM imports i JOIN files f ON f.id = i.file_id"
        " WHERE i.module GLOB '.*' AND f.lang IN ('typescript', 'tsx', 'javascript')",
        [&](const db::Statement& row) {
          for (const std::string& base : relative_import_bases(row.column_text(0), row.column_text(1)))
            named = named || std::find(keys.begin(), keys.end(), relative_base_key(base)) != keys.end();
        }).ok());
    return named;
  };
  struct Case {
    std::string_view noted;
    bool named;
  };
  const std::vector<Case> cases = {
      {"web.py", true},               // up.js's '..'
      {"web/index.ts", true},         // the same, by the directory's key
      {"app.rb", true},               // slash.js's '../'
      {"lib/sub.py", true},           // back.js's './y/../..'
      {"web/sub/index.js", false},    // no specifier stays in web/sub
      {"web/dot.py", true},           // here.js's '.'
      {"web/helpers.py", true},       // app.js, page.ts
      {"web/tools.py", true},         // deep.js
      {"web/sub/tools.py", false},    // deep.js climbs out of web/sub
      {"py/pkg/tools.py", false},     // a Python import only
      {"none/at/all.rs", false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> keys = relative_base_keys_naming(c.noted);
    auto narrowed = some_script_import_names(conn(), keys);
    ASSERT_TRUE(narrowed.ok()) << c.noted;
    EXPECT_EQ(whole_read(keys), c.named) << c.noted;
    EXPECT_EQ(*narrowed, c.named) << c.noted;
  }
}

}  // namespace
}  // namespace vossik::indexer::resolve
