// Python imports: import records, "import" references of from-imports, and
// the rewrite of method calls through module aliases into qualified calls.
#include <string>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::extract_python;
using testing::refs_of;

// Feeds small Python sources through extract_python and compares what comes back with expected
// tables: import records, references of kind "import", and calls whose receiver is an imported
// module. Each table row holds its source and the expected result, and a scoped trace names the
// row when a check fails. Expected records are built by one small helper, so a row shows just
// module, alias and line. The later tests check positions and role bits, which the tables leave
// out.
ExtractedImport imp(std::string module, std::optional<std::string> alias, std::uint32_t line) {
  return ExtractedImport{std::move(module), std::move(alias), line};
}

struct ImportCase {
  const char* what;
  const char* source;
  // Compared whole and in order, so alias and line count too. A dotted import without "as" carries
  // its head as the alias: "import os.path" gives module "os.path" with alias "os", while "import
  // os" has no alias.
  std::vector<ExtractedImport> imports;
  // (name, qualifier) of every "import" reference, in order.
  std::vector<std::pair<std::string, std::string>> refs;
};

TEST(PythonImports, EveryImportForm) {
  const std::vector<ImportCase> cases = {
      {"plain", "import os\n", {imp("os", {}, 1)}, {}},
      {"dotted binds its head", "import os.path\n", {imp("os.path", "os", 1)}, {}},
      {"aliased", "import numpy as np\n", {imp("numpy", "np", 1)}, {}},
      {"dotted and aliased, then plain", "import a.b as c, d\n", {imp("a.b", "c", 1), imp("d", {}, 1)}, {}},
      {"from a module", "from os import path\n", {imp("os.path", {}, 1)}, {{"path", "os"}}},
      {"from a dotted module, aliased",
       "from a.b import (c, d as e)\n",
       {imp("a.b.c", {}, 1), imp("a.b.d", "e", 1)},
       {{"c", "a.b"}, {"d", "a.b"}}},
      {"from the package", "from . import views\n", {imp(".views", {}, 1)}, {}},
      {"from two levels up", "from .. import y\n", {imp("..y", {}, 1)}, {}},
      {"from a relative module, aliased", "from ..pkg import a as b\n", {imp("..pkg.a", "b", 1)},
       {{"a", "..pkg"}}},
      {"wildcard", "from m import *\n", {imp("m.*", {}, 1)}, {}},
      {"relative wildcard", "from ..m import *\n", {imp("..m.*", {}, 1)}, {}},
      {"future", "from __future__ import annotations\n", {imp("__future__.annotations", {}, 1)},
       {{"annotations", "__future__"}}},
      {"conditional",
       "import sys\nif TYPE_CHECKING:\n    from t import T\ntry:\n    import ujson as json\nexcept ImportError:\n"
       "    import json\n",
       {imp("sys", {}, 1), imp("t.T", {}, 3), imp("ujson", "json", 5), imp("json", {}, 7)},
       {{"T", "t"}}},
      {"function and method level",
       "def f():\n    import json\nclass C:\n    def m(self):\n        from x.y import z\n",
       {imp("json", {}, 2), imp("x.y.z", {}, 5)},
       {{"z", "x.y"}}},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExtractOutput out = extract_python(c.source);
    EXPECT_EQ(out.imports, c.imports);
    std::vector<std::pair<std::string, std::string>> refs;
    for (const ExtractedRef& r : out.refs) {
      // Sources with calls or attribute accesses would yield other kinds as well, and the expected
      // pairs list import references alone.
      if (r.kind != "import") continue;
      // The placeholder keeps a reference without a qualifier from matching an expected pair,
      // since no row expects that text.
      refs.emplace_back(r.name, r.qualifier.value_or("<none>"));
      EXPECT_TRUE(r.qualified);
      EXPECT_EQ(r.roles, 0u);
    }
    // An empty expected list is a real check: plain imports, wildcards and "from . import views"
    // must give a record but no import reference.
    EXPECT_EQ(refs, c.refs);
  }
}

TEST(PythonImports, MultiLineImportKeepsTheFirstLineAndOwnRefSpans) {
  const ExtractOutput out = extract_python(
      "from pkg.mod import (\n"
      "    alpha,\n"
      "    beta as b,\n"
      ")\n");
  EXPECT_EQ(out.imports, (std::vector<ExtractedImport>{imp("pkg.mod.alpha", {}, 1), imp("pkg.mod.beta", "b", 1)}));
  const auto alpha = refs_of(out, "import", "alpha");
  ASSERT_EQ(alpha.size(), 1u);
  // Spans are one-based with an exclusive end: four blanks put "alpha" at column 5, and its five
  // letters end before column 10. For "beta as b" the span covers "beta" alone, columns 5 to 9.
  EXPECT_EQ(alpha[0].span(), (Span{2, 5, 2, 10}));
  const auto beta = refs_of(out, "import", "beta");
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].span(), (Span{3, 5, 3, 9}));
}

struct RewriteCase {
  const char* what;
  const char* source;
  const char* method;
  // Expected after the rewrite: kind, qualifier ("" for none), qualified.
  const char* kind;
  const char* qualifier;
  bool qualified;
};

// The rewrite needs a receiver that is a plain name standing for exactly one module. Importing os
// twice still qualifies, but np for both numpy and jax.numpy does not. A competing binding blocks
// it even from another scope: "json = load()" inside f leaves the module-level json.dumps(1) a
// method call with qualifier "json".
TEST(PythonImports, CallsThroughModuleAliasesBecomeQualifiedCalls) {
  const std::vector<RewriteCase> cases = {
      {"plain module", "import os\nos.getcwd()\n", "getcwd", "call", "os", true},
      {"alias", "import numpy as np\nnp.zeros(3)\n", "zeros", "call", "numpy", true},
      {"dotted alias", "import a.b as ab\nab.run()\n", "run", "call", "a.b", true},
      {"dotted import binds its head", "import os.path\nos.getcwd()\n", "getcwd", "call", "os", true},
      {"receiver is not a plain name", "import os.path\nos.path.join(a, b)\n", "join", "method_call", "",
       false},
      {"import inside a function", "def f(x):\n    import json\n    return json.dumps(x)\n", "dumps", "call",
       "json", true},
      {"same module twice", "import os\nimport os\nos.getcwd()\n", "getcwd", "call", "os", true},
      {"two modules under one alias", "import numpy as np\nimport jax.numpy as np\nnp.zeros()\n", "zeros",
       "method_call", "np", false},
      {"shadowed by a local binding", "import json\ndef f():\n    json = load()\njson.dumps(1)\n", "dumps",
       "method_call", "json", false},
      {"shadowed by a symbol", "import json\ndef json():\n    pass\njson.dumps(1)\n", "dumps", "method_call",
       "json", false},
      {"from-imports bind nothing here", "from os import path\npath.join()\n", "join", "method_call", "path",
       false},
      {"not an imported name", "obj.run()\n", "run", "method_call", "obj", false},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExtractOutput out = extract_python(c.source);
    std::vector<ExtractedRef> hits;
    for (const ExtractedRef& r : out.refs) {
      // Both kinds are collected so that the size check below also fails when a call is reported
      // twice, once in each form.
      if (r.name == c.method && (r.kind == "call" || r.kind == "method_call")) hits.push_back(r);
    }
    // Must be fatal, because the lines after it index hits[0].
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].kind, c.kind);
    EXPECT_EQ(hits[0].qualifier.value_or(""), c.qualifier);
    EXPECT_EQ(hits[0].qualified, c.qualified);
  }
}

TEST(PythonImports, RewriteKeepsNameSpanAndRoles) {
  const ExtractOutput out = extract_python("import os\nos.getcwd()\n");
  const auto calls = refs_of(out, "call", "getcwd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].span(), (Span{2, 4, 2, 10}));
  EXPECT_EQ(calls[0].roles, 0u);
  // The receiver is still reported as a name.
  EXPECT_EQ(refs_of(out, "type", "os").size(), 1u);
}

}  // namespace
}  // namespace vossik::plugins
