/*
 * Follows a file from its path to the extracted records. `builtin_extractors` supplies the list,
 * `taker` picks the first extractor that handles a path, that extractor names the grammar to parse
 * with, and `extract` turns the tree into symbols, references and imports. The PHP declaration and
 * Ruby self-call steps are also driven directly on an `ExtractContext`. The last tests run
 * extraction on a thread with the parse stack size and on several threads at once. Registry order
 * matters throughout, because tests address Python as `list[1]` and TypeScript as `list[2]`.
 */
#include "core/walkers_internal.hpp"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"
#include "core/grammars_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {
namespace {

using testing::Parsed;

TEST(Registry, SixExtractorsInFixedOrder) {
  const auto list = builtin_extractors();
  // Stops the test on a wrong size, as the loops below index the list up to 5.
  ASSERT_EQ(list.size(), 6u);
  const char* names[] = {"rust", "python", "typescript", "csharp", "php", "ruby"};
  const std::vector<std::vector<std::string_view>> extensions = {
      {"rs"},
      {"py", "pyi", "pyw"},
      {"ts", "tsx", "js", "jsx", "mjs", "cjs"},
      {"cs"},
      {"php", "php3", "php4", "php5", "phtml"},
      {"rb", "rake", "gemspec"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list[i]->name(), names[i]);
    const auto ext = list[i]->extensions();
    EXPECT_EQ(std::vector<std::string_view>(ext.begin(), ext.end()), extensions[i]) << names[i];
  }
  // Each call builds a fresh list of equivalent extractors.
  const auto again = builtin_extractors();
  // Both lists are alive here, so different addresses really mean different objects and not reused
  // memory.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NE(list[i].get(), again[i].get());
    EXPECT_EQ(list[i]->name(), again[i]->name());
  }
}

// The first extractor in registry order that takes the path, as the pipeline
// asks them.
const LanguageExtractor* taker(const std::vector<ExtractorHandle>& list, const std::string& path) {
  // The result is borrowed from `list`, which has to outlive it. The second argument is left
  // empty, so the path alone decides.
  for (const auto& e : list) {
    if (e->handles(path, "")) return e.get();
  }
  return nullptr;
}

// Extensions match in any case, but the suffixes of generated C# files do not: `Form1.Designer.cs`
// is refused while `Form1.designer.cs` is taken. `Gemfile` and `Rakefile` count as whole names
// with exact case. Grammar and language can differ, as for `.jsx`, which is parsed as TSX but
// reported as JavaScript.
TEST(Registry, PathRules) {
  struct Case {
    const char* path;
    const char* extractor;  // nullptr: nobody takes it
    const TSLanguage* (*grammar)();
    const char* language;
  };
  const Case cases[] = {
      {"src/main.rs", "rust", tree_sitter_rust, "rust"},
      {"a/b/MOD.RS", "rust", tree_sitter_rust, "rust"},
      {"app.py", "python", tree_sitter_python, "python"},
      {"stubs/x.pyi", "python", tree_sitter_python, "python"},
      {"gui.PYW", "python", tree_sitter_python, "python"},
      {"x.ts", "typescript", tree_sitter_typescript, "typescript"},
      {"types.d.ts", "typescript", tree_sitter_typescript, "typescript"},
      {"view.tsx", "typescript", tree_sitter_tsx, "typescript"},
      {"component.JSX", "typescript", tree_sitter_tsx, "javascript"},
      {"FOO.JSX", "typescript", tree_sitter_tsx, "javascript"},
      {"main.js", "typescript", tree_sitter_javascript, "javascript"},
      {"lib.mjs", "typescript", tree_sitter_javascript, "javascript"},
      {"cfg.cjs", "typescript", tree_sitter_javascript, "javascript"},
      {"/abs/path/x.Js", "typescript", tree_sitter_javascript, "javascript"},
      {"Program.cs", "csharp", tree_sitter_c_sharp, "csharp"},
      {"src/Form1.designer.cs", "csharp", tree_sitter_c_sharp, "csharp"},
      {"obj/Api.G.CS", "csharp", tree_sitter_c_sharp, "csharp"},
      {"src/Form1.Designer.cs", nullptr, nullptr, nullptr},
      {"obj/Api.g.cs", nullptr, nullptr, nullptr},
      {"index.php", "php", tree_sitter_php, "php"},
      {"old.php3", "php", tree_sitter_php, "php"},
      {"v.PHTML", "php", tree_sitter_php, "php"},
      {"lib/a.rb", "ruby", guarded_ruby_grammar, "ruby"},
      {"tasks/db.rake", "ruby", guarded_ruby_grammar, "ruby"},
      {"x.gemspec", "ruby", guarded_ruby_grammar, "ruby"},
      {"Gemfile", "ruby", guarded_ruby_grammar, "ruby"},
      {"sub/Rakefile", "ruby", guarded_ruby_grammar, "ruby"},
      {"gemfile", nullptr, nullptr, nullptr},
      {"Project.Gemfile", nullptr, nullptr, nullptr},
      {".rs", nullptr, nullptr, nullptr},
      {"Makefile.", nullptr, nullptr, nullptr},
      {"Makefile", nullptr, nullptr, nullptr},
      {".eslintrc", nullptr, nullptr, nullptr},
      {"README.md", nullptr, nullptr, nullptr},
      {"dir.rs/..", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"src/", nullptr, nullptr, nullptr},
      {"src/x.py/.", "python", tree_sitter_python, "python"},
      {"x.r\xffs", nullptr, nullptr, nullptr},
  };
  const auto list = builtin_extractors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const LanguageExtractor* e = taker(list, c.path);
    if (c.extractor == nullptr) {
      // The streamed name is evaluated only when the check fails, and then `e` is not null.
      EXPECT_EQ(e, nullptr) << e->name();
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name(), c.extractor);
    // Every grammar is served with its scanner's state bounded; Ruby's guard has that already.
    EXPECT_EQ(e->grammar(c.path), c.grammar == guarded_ruby_grammar ? c.grammar() : bounded_state_grammar(c.grammar()));
    EXPECT_EQ(e->language_id(c.path), c.language);
  }
}

// Grammar and language fall back to TypeScript for a name without extension, although `handles`
// refuses it even with a node shebang. Callers therefore have to ask `handles` first if they want
// to know whether the file is taken.
TEST(Registry, TypeScriptWithoutExtensionUsesTypeScriptGrammar) {
  const auto list = builtin_extractors();
  EXPECT_EQ(list[2]->grammar("script"), bounded_state_grammar(tree_sitter_typescript()));
  EXPECT_EQ(list[2]->language_id("script"), "typescript");
  EXPECT_FALSE(list[2]->handles("script", "#!/usr/bin/env node\n"));
}

TEST(Registry, GeneratedCSharpIsStillAListedExtension) {
  // What lets the pipeline report such files "auto-generated (plugin-excluded)".
  const auto list = builtin_extractors();
  for (const char* path : {"src/Form1.Designer.cs", "obj/Api.g.cs"}) {
    // Just the part after the last dot counts, so `Form1.Designer.cs` yields "cs", which is listed
    // even though `handles` turns the path down.
    const auto ext = path_extension_lower(path);
    ASSERT_TRUE(ext.has_value());
    bool listed = false;
    for (const auto& e : list) {
      for (std::string_view x : e->extensions()) listed = listed || x == *ext;
    }
    EXPECT_TRUE(listed) << path;
  }
}

// An extension needs a dot that is not the first character and has something after it: `..rs` has
// "rs", while `.eslintrc` and `Makefile.` have none. A trailing slash and `.` components are
// skipped, so `a/./` is named "a", but a path ending in `..` has no name. The name keeps its case;
// the extension is lowered.
TEST(PathRules, FileNameAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"a/b.TXT", "b.TXT", "txt"},
      {"b", "b", std::nullopt},
      {".eslintrc", ".eslintrc", std::nullopt},
      {"Makefile.", "Makefile.", std::nullopt},
      {"..rs", "..rs", "rs"},
      {"a.tar.GZ", "a.tar.GZ", "gz"},
      {"x/..", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"a/./", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_file_name(c.path), c.name);
    EXPECT_EQ(path_extension_lower(c.path), c.ext);
  }
}

TEST(PhpExtract, StatementNamespacesParentTheDeclarationsAfterThem) {
  Parsed parsed(tree_sitter_php(),
                "<?php\nnamespace App\\Models;\nclass X {}\nnamespace B;\n/** B docs */\nclass Y {}\n");
  const ExtractOutput out = php_extract(parsed.tree(), parsed.source());
  // Positions of the two namespaces in `out.symbols`; a symbol's `parent` is such a position.
  std::optional<std::size_t> a, b;
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    const RawSymbol& s = out.symbols[i];
    if (s.kind != "module") continue;
    EXPECT_EQ(s.parent, std::nullopt);
    if (s.name == "App\\Models") a = i;
    if (s.name == "B") b = i;
  }
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  const RawSymbol& ma = out.symbols[*a];
  EXPECT_EQ(ma.signature, "namespace App\\Models");
  // The span includes the semicolon, the signature does not: `namespace App\Models;` has 21
  // characters, so the exclusive end column is 22.
  EXPECT_EQ(ma.span(), (Span{2, 1, 2, 22}));
  EXPECT_EQ(ma.visibility, Visibility::Exported);
  // The doc comment in the snippet stands after `namespace B`, so it must not be credited to the
  // first namespace.
  EXPECT_EQ(ma.doc_start_line, std::nullopt);
  // Whatever the walker appends for the classes hangs under its namespace.
  for (const RawSymbol& s : out.symbols) {
    if (s.name == "X") {
      EXPECT_EQ(s.parent, a);
    }
    if (s.name == "Y") {
      EXPECT_EQ(s.parent, b);
    }
  }
}

TEST(PhpExtract, BracedNamespaceIsLeftToTheWalkerAndDocLinesAreFound) {
  Parsed parsed(tree_sitter_php(), "<?php\n/** about A */\nnamespace A;\nnamespace B { class Z {} }\n");
  const ExtractOutput out = php_extract(parsed.tree(), parsed.source());
  ASSERT_FALSE(out.symbols.empty());
  EXPECT_EQ(out.symbols[0].name, "A");
  EXPECT_EQ(out.symbols[0].doc_start_line, 2u);
}

TEST(PhpExtract, PushDeclarationWithoutNameAppendsNothing) {
  Parsed parsed(tree_sitter_php(), "<?php\nnamespace { function f() {} }\n");
  const auto chain = testing::chain_to(parsed.root(), "namespace_definition");
  // An empty chain would leave the `PathTo` at the root, and the call below would then be asked
  // about the wrong node.
  ASSERT_FALSE(chain.empty());
  testing::PathTo path(parsed.root(), chain, true);
  ExtractContext ctx(parsed.source());
  // Without a name there is no symbol and hence no index that could serve as a parent.
  EXPECT_EQ(php_push_declaration(ctx, path.leaf(), "module", std::nullopt), std::nullopt);
  EXPECT_TRUE(ctx.symbols.empty());
}

ExtractedRef call_ref(const char* name) {
  ExtractedRef r;
  r.name = name;
  r.kind = "method_call";
  return r;
}

// `parent` is the index of an earlier symbol in the context, or nullopt at top level.
RawSymbol symbol(const char* name, const char* kind, std::optional<std::size_t> parent) {
  RawSymbol s;
  s.name = name;
  s.kind = kind;
  s.parent = parent;
  return s;
}

TEST(RubySelfCalls, QualifiedOnlyWhenTheEnclosingTypeDefinesTheMethod) {
  const std::string source;
  ExtractContext ctx(source);
  // The push order fixes the indexes in the trailing comments, which the parents and the pending
  // calls below rely on.
  ctx.push_symbol_record(symbol("User", "class", std::nullopt));   // 0
  ctx.push_symbol_record(symbol("save", "method", 0));             // 1
  ctx.push_symbol_record(symbol("Post", "class", std::nullopt));   // 2
  ctx.push_symbol_record(symbol("helper", "function", std::nullopt));  // 3
  ctx.push_symbol_record(symbol("Tag", "class", std::nullopt));    // 4
  ctx.push_symbol_record(symbol("save", "const", 4));              // 5: not a method
  ctx.push_ref_record(call_ref("save"));    // 0: inside User
  ctx.push_ref_record(call_ref("save"));    // 1: inside Post
  ctx.push_ref_record(call_ref("helper"));  // 2: top level
  ctx.push_ref_record(call_ref("helper"));  // 3: inside User
  ctx.push_ref_record(call_ref("save"));    // 4: inside Tag
  ctx.push_ref_record(call_ref("save"));    // 5: never recorded
  // Each pair holds a reference index and the index of the enclosing type, nullopt at top level.
  // {0, 0} finds the method `save` under User and gets qualified; {1, 2} finds none under Post.
  // {3, 0} stays unqualified because `helper` is defined at top level and not in User. {99, 0}
  // points past the six references and must be ignored.
  ctx.pending_self_calls = {{0, 0}, {1, 2}, {2, std::nullopt}, {3, 0}, {4, 4}, {99, 0}};
  ruby_qualify_self_calls(ctx);

  const bool expect_self[] = {true, false, true, false, false, false};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ctx.refs[i].qualified, expect_self[i]);
    EXPECT_EQ(ctx.refs[i].qualifier, expect_self[i] ? std::optional<std::string>("self") : std::nullopt);
  }
}

TEST(Extract, NullTreeGivesEmptyOutput) {
  for (const auto& e : builtin_extractors()) {
    const ExtractOutput out = e->extract(nullptr, "x");
    EXPECT_TRUE(out.symbols.empty() && out.refs.empty() && out.imports.empty()) << e->name();
  }
}

// Runs `body` on a thread with the parse stack size, as parse pools do.
void run_on_parse_stack(const std::function<void()>& body) {
  // Uses pthreads directly because `std::thread` has no way to choose a stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kParseThreadStackBytes), 0);
  pthread_t thread;
  // `pthread_create` takes a plain function pointer, so the lambda captures nothing and receives
  // `body` through the void pointer.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  // Joining before the return keeps `body` and the locals it refers to alive while the thread
  // runs.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Puts `depth` copies of `open` before `inner` and as many of `close` after it: `nest("[", "z",
// "]", 2)` gives `[[z]]`.
std::string nest(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Extract, DeeplyNestedFilesOnAParseThread) {
  struct Case {
    const char* path;
    std::string source;
  };
  const int d = 3000;  // far past the 512-deep walk limit
  // The rows with longer delimiters use d / 4 = 750 levels, which is still beyond the walk limit.
  const std::vector<Case> cases = {
      {"deep.rs", "fn f() { let x = " + nest("(", "1", ")", d) + "; " + nest("{", "g();", "}", d) + " }\n"},
      {"deep.py", "x = " + nest("[", "f(a.b)", "]", d) + "\n" + nest("(", "y", ")", d) + "\n"},
      {"deep.ts", "const x = " + nest("(", "a.b()", ")", d) + ";\n" + nest("{", "f();", "}", d) + "\n"},
      {"deep.js", "let y = " + nest("[", "z", "]", d) + ";\n"},
      {"deep.tsx", "const e = " + nest("<div>", "{a.b}", "</div>", d / 4) + ";\n"},
      {"deep.cs", "class A { void F() { var x = " + nest("(", "o.P", ")", d) + "; } }\n"},
      {"deep.php", "<?php\n$a = " + nest("[", "$b->c", "]", d) + ";\n"},
      {"deep.rb", "x = " + nest("[", "save", "]", d) + "\n" + nest("begin\n", "foo\n", "end\n", d / 4)},
  };
  const auto list = builtin_extractors();
  // Counts the rows that went through completely. A row without an extractor is skipped and a bad
  // parent index leaves the lambda early, so either one keeps the total below the number of cases.
  std::atomic<int> done{0};
  run_on_parse_stack([&] {
    for (const Case& c : cases) {
      const LanguageExtractor* e = taker(list, c.path);
      if (e == nullptr) continue;
      Parsed parsed(e->grammar(c.path), c.source);
      const ExtractOutput out = e->extract(parsed.tree(), parsed.source());
      for (std::size_t i = 0; i < out.symbols.size(); ++i) {
        // A parent has to precede its child, so a symbol at index 4 may name 0 to 3 as its parent
        // but not itself.
        if (out.symbols[i].parent && *out.symbols[i].parent >= i) return;  // parent must come first
      }
      ++done;
    }
  });
  EXPECT_EQ(done.load(), static_cast<int>(cases.size()));
}

TEST(Extract, SharedExtractorsRunConcurrently) {
  const auto list = builtin_extractors();
  const std::string source = "def f(x):\n    return x.y\nclass C:\n    pass\n";
  Parsed reference(tree_sitter_python(), source);
  // Computed before the threads start; from then on they just read it.
  const ExtractOutput expected = list[1]->extract(reference.tree(), source);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the extractors, but each iteration parses a tree of its own. Differences
    // are counted in an atomic and judged on the main thread after 4 × 50 extractions.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Parsed parsed(tree_sitter_python(), source);
        const ExtractOutput out = list[1]->extract(parsed.tree(), source);
        if (out.symbols != expected.symbols || out.refs != expected.refs || out.imports != expected.imports) {
          ++mismatches;
        }
      }
    });
  }
  // All threads must finish before the count is read and before the locals they capture by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vossik::plugins
