// The navigation tools against a real index: a small project in Python,
// Rust and C# indexed by the index run and served in-process, with one
// linked project. Counters are held against the rows actually sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "navigation/navigation_test_support.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/core/workspace_identity.hpp"

namespace vossik::mcp_server::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string many_helper_calls() {
  std::string text = "from app.shapes import helper\n\n\ndef many():\n";
  for (int i = 0; i < 205; ++i) text += "    helper(" + std::to_string(i) + ")\n";
  return text;
}

// Line numbers below are part of the tests.
const std::vector<std::pair<std::string, std::string>>& primary_files() {
  // The contents are chosen for the cases below: `size` is declared twice, once as a method, to be
  // ambiguous; `Point` has a struct and two impl blocks; `Shape` is a partial class split over two
  // files; `main` calls functions that no file defines; and `handler` has a decorator on the line
  // above it. Adding a declaration or a reference can change candidates, member counts and
  // unresolved counts in several tests at once.
  static const std::vector<std::pair<std::string, std::string>> files{
      {"app/shapes.py",
       "import os\n"                    // 1
       "\n"                             // 2
       "\n"                             // 3
       "class Widget:\n"                // 4
       "    \"\"\"A widget.\"\"\"\n"    // 5
       "\n"                             // 6
       "    def render(self, depth):\n" // 7
       "        return helper(depth)\n" // 8
       "\n"                             // 9
       "    def size(self):\n"          // 10
       "        return 3\n"             // 11
       "\n"                             // 12
       "\n"                             // 13
       "def helper(x):\n"               // 14
       "    return x * 2\n"             // 15
       "\n"                             // 16
       "\n"                             // 17
       "@decorated\n"                   // 18
       "def handler(event):\n"          // 19
       "    w = Widget()\n"             // 20
       "    w.render(1)\n"              // 21
       "    return helper(2)\n"         // 22
       "\n"                             // 23
       "\n"                             // 24
       "class Gadget:\n"                // 25
       "    def spin(self):\n"          // 26
       "        return 1\n"},           // 27
      {"app/other.py", "def size():\n    return 0\n"},
      {"app/main.py",
       "from app.shapes import Widget, helper\n"
       "\n"
       "\n"
       "def main():\n"
       "    print(helper(1))\n"
       "    Widget().render(2)\n"
       "    missing_call()\n"
       "    other_missing()\n"},
      {"app/many.py", many_helper_calls()},
      {"tests/test_shapes.py",
       "from app.shapes import helper\n\n\ndef test_helper():\n    assert helper(2) == 4\n    assert helper(3) == 6\n"},
      {"src/geo.rs",
       "pub struct Point {\n"
       "    pub x: i32,\n"
       "}\n"
       "\n"
       "impl Point {\n"
       "    pub fn new(x: i32) -> Point {\n"
       "        Point { x }\n"
       "    }\n"
       "}\n"
       "\n"
       "impl Point {\n"
       "    pub fn norm(&self) -> i32 {\n"
       "        self.x\n"
       "    }\n"
       "}\n"
       "\n"
       "pub fn origin() -> i32 {\n"
       "    Point::new(0).norm()\n"
       "}\n"},
      {"cs/Shape.cs",
       "namespace Geo {\n    public partial class Shape {\n        public int Area() { return 1; }\n    }\n}\n"},
      {"cs/ShapeMore.cs",
       "namespace Geo {\n    public partial class Shape {\n        public int Perimeter() { return Area() * 2; }\n"
       "    }\n}\n"},
  };
  return files;
}

// The two indexes are built once for the whole suite and shared, while every test gets its own
// server and its own opened backends. Tests must therefore leave the shared projects' files and
// indexes as they are; one that needs to edit a project builds its own `IndexedFixture`.
class NavigationToolsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. It has to be static, hence the
  // static pointers instead of ordinary members.
  static void SetUpTestSuite() {
    primary_ = new IndexedFixture(primary_files(), "vossik-nav-primary");
    // A single file whose only function has a name the primary project lacks, so a lookup can
    // succeed in this project alone.
    lib_ = new IndexedFixture({{"lib/extra.py", "def lib_only(a, b):\n    return a + b\n"}}, "vossik-nav-lib");
  }
  // Runs once after the last test, when the per-test servers and the backends they hold are
  // already destroyed.
  static void TearDownTestSuite() {
    delete primary_;
    delete lib_;
    primary_ = nullptr;
    lib_ = nullptr;
  }

  // Runs before each test, on a new `server_`. The name `primary` makes `attach_project` set the
  // server's root too, and both names show up in the hints that list the searched projects.
  void SetUp() override {
    attach_project(server_, "primary", primary_->open(), primary_->root());
    attach_project(server_, "lib", lib_->open(), lib_->root());
  }

  ToolAnswer call(std::string_view tool, const Json& args) { return run_tool(server_, tool, args); }

  // Numeric ids are given out by the index, so tests look them up instead of writing them down.
  // The lookup goes through `get_symbol` and follows its rules: a unique name such as `helper`
  // works, while plain `size` is ambiguous and makes this throw.
  std::int64_t id_of(const std::string& target, const std::optional<std::string>& project = std::nullopt) {
    Json args{{"id", target}};
    // Added only when given; without it the name is looked up in both attached projects.
    if (project) args["project"] = *project;
    ToolAnswer a = call("get_symbol", args);
    if (a.is_error || a.mcp_error) throw std::runtime_error("no symbol " + target + ": " + a.text);
    return a.body.at("id").get<std::int64_t>();
  }

  static IndexedFixture* primary_;
  static IndexedFixture* lib_;
  // Belongs to the fixture object, which GoogleTest creates afresh for each test, so projects or
  // wait times that a test changes here do not reach the next one.
  IndexServer server_;
};

IndexedFixture* NavigationToolsTest::primary_ = nullptr;
IndexedFixture* NavigationToolsTest::lib_ = nullptr;

// Every row of a reference page, as a key that tells two rows apart.
std::tuple<std::string, std::uint32_t, std::uint32_t, std::string> row_key(const Json& row) {
  // A row without `col` gets column 0. Concise rows have no column, so two hits of the same kind
  // on one line would then share a key; the key suits detailed rows.
  return {row.at("file").get<std::string>(), row.at("line").get<std::uint32_t>(),
          row.value("col", std::uint32_t{0}), row.at("kind").get<std::string>()};
}

// Recounts the rows of a page and compares them with what its `confidence` block claims. It works
// for references, callers and callees alike, on full, partial and empty pages.
void expect_counters_agree(const Json& page) {
  const Json& rows = page.at("results");
  const Json& confidence = page.at("confidence");
  std::uint64_t resolved = 0, fallback = 0;
  for (const Json& r : rows) {
    // Each comparison adds 0 or 1. A row marked `unresolved`, as callees can have, counts in
    // neither sum but still counts in `page_rows`.
    resolved += r.at("resolution") == "resolved";
    fallback += r.at("resolution") == "name_fallback";
  }
  EXPECT_EQ(confidence.at("page_rows").get<std::uint64_t>(), rows.size());
  EXPECT_EQ(confidence.at("page_resolved").get<std::uint64_t>(), resolved);
  // Replies about callees leave this counter out, so it is compared only when present.
  if (confidence.contains("page_name_fallback")) {
    EXPECT_EQ(confidence.at("page_name_fallback").get<std::uint64_t>(), fallback);
  }
  // Expected on every page that passes through here, even one whose rows are all resolved.
  EXPECT_FALSE(confidence.at("authoritative_for_refactor").get<bool>());
  // An upper bound and not an equality, because a page may hold fewer rows than the total: with
  // limit 37 it holds at most 37 of more than 200.
  EXPECT_LE(rows.size(), page.at("total").get<std::uint64_t>());
}

// --- get_symbol -------------------------------------------------------------

TEST_F(NavigationToolsTest, GetSymbolByIntegerAndStringIdAnswerTheSameRowWithAVersion3Handle) {
  // A number sent as text must be read as an id and not as a symbol name.
  const std::int64_t id = id_of("helper");
  ToolAnswer by_int = call("get_symbol", {{"id", id}});
  ToolAnswer by_text = call("get_symbol", {{"id", std::to_string(id)}});
  ASSERT_FALSE(by_int.is_error) << by_int.text;
  // Comparing the raw text covers the key order and every field, not just the ones checked below.
  EXPECT_EQ(by_int.text, by_text.text);
  EXPECT_EQ(by_int.body.at("name"), "helper");
  EXPECT_EQ(by_int.body.at("path"), "app/shapes.py");
  // The `resolved_symbol` note explains how a name or position led to a symbol. A numeric id needs
  // no such step, so neither note may appear.
  EXPECT_FALSE(by_int.body.contains("resolved_symbol"));
  EXPECT_FALSE(by_int.body.contains("resolved_from"));
  const std::string handle = by_int.body.at("stable_handle").get<std::string>();
  // Fatal, because decoding a handle with another prefix would make the checks after it pointless.
  ASSERT_TRUE(handle.starts_with("vsh3_")) << handle;
  auto decoded = core::decode_stable_handle(handle);
  ASSERT_TRUE(std::holds_alternative<core::StableHandle>(decoded));
  EXPECT_EQ(std::get<core::StableHandle>(decoded).project, "primary");
  // The handle must carry the identity stored for this project's root, which is what later lets
  // `resolve_handle` recognise a handle from another checkout.
  EXPECT_EQ(std::get<core::StableHandle>(decoded).workspace_id, core::read_or_create_workspace_id(primary_->root()));
}

TEST_F(NavigationToolsTest, GetSymbolRefusesIdsThatAreNotPositiveOrNotInTheProject) {
  // Zero and negative values are refused in both spellings; the text "-3" must not slip through as
  // a name to search for.
  for (const Json& id : {Json(0), Json(-3), Json("0"), Json("-3")}) {
    ToolAnswer a = call("get_symbol", {{"id", id}});
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.body.at("error"), "invalid_symbol_id") << id;
    // Numeric refusals leave out `query`, unlike those for text that holds no name at all, which
    // repeat it.
    EXPECT_FALSE(a.body.contains("query"));
  }
  // A well-formed id that no row has, so the answer is "not found" and not "invalid".
  ToolAnswer missing = call("get_symbol", {{"id", 987654321}});
  ASSERT_TRUE(missing.is_error);
  // The whole text is compared, which fixes the key order as well. The id was sent as a number but
  // comes back in `query` as a string.
  EXPECT_EQ(missing.text,
            "{\"error\":\"symbol_not_found\",\"query\":\"987654321\",\"hint\":\"Use search_symbols to find candidate "
            "ids, or get_symbol with \\\"path:line\\\".\"}");
  // A boolean is neither of the accepted JSON types, so the call fails at protocol level with
  // -32602, the JSON-RPC code for invalid parameters, and no tool body is produced.
  ToolAnswer bad_type = call("get_symbol", {{"id", true}});
  ASSERT_TRUE(bad_type.mcp_error);
  EXPECT_EQ(bad_type.mcp_error->code, -32602);
}

TEST_F(NavigationToolsTest, APositionOnADecoratorLineAnswersTheFunctionWithResolvedFrom) {
  ToolAnswer decorator = call("get_symbol", {{"id", "app/shapes.py:18"}});
  ASSERT_FALSE(decorator.is_error) << decorator.text;
  EXPECT_EQ(decorator.body.at("name"), "handler");
  EXPECT_EQ(decorator.body.at("resolved_from"),
            "leading_annotation_line: the queried line sits in this symbol's leading annotation region \u2014 its "
            "documentation block, its attribute/decorator block, or both \u2014 which is why it is below "
            "`start_line`");
  const Json& note = decorator.body.at("resolved_symbol");
  EXPECT_EQ(note.at("query"), "app/shapes.py:18");
  EXPECT_EQ(note.at("via"), "path_line");
  EXPECT_EQ(note.at("project"), "primary");
  // resolved_from sits after the row, resolved_symbol last.
  auto it = decorator.body.end();
  // The iterator starts past the last key and each `--it` steps back by one, so these three checks
  // read the reply's end backwards and must stay in this order.
  EXPECT_EQ((--it).key(), "resolved_symbol");
  EXPECT_EQ((--it).key(), "resolved_from");
  EXPECT_EQ((--it).key(), "stable_handle");

  // Asking for the start line itself finds the same symbol without a detour through its
  // annotations, so `resolved_from` has to be absent.
  ToolAnswer first_line = call("get_symbol", {{"id", "app/shapes.py:19"}});
  ASSERT_FALSE(first_line.is_error);
  EXPECT_EQ(first_line.body.at("id"), decorator.body.at("id"));
  EXPECT_FALSE(first_line.body.contains("resolved_from"));
  EXPECT_EQ(first_line.body.at("resolved_symbol").at("via"), "path_line");

  // An absolute path below a known project root must mean the same file as the project-relative
  // path.
  ToolAnswer absolute = call("get_symbol", {{"id", (primary_->root() / "app/shapes.py").string() + ":19"}});
  ASSERT_FALSE(absolute.is_error) << absolute.text;
  EXPECT_EQ(absolute.body.at("id"), decorator.body.at("id"));
}

TEST_F(NavigationToolsTest, APositionOnNoSymbolIsRefused) {
  // (This index answers an import line with no row at all.)
  for (const char* target : {"app/main.py:1", "app/shapes.py:2"}) {
    ToolAnswer a = call("get_symbol", {{"id", target}});
    ASSERT_TRUE(a.is_error);
    EXPECT_EQ(a.body.at("error"), "symbol_not_found");
    EXPECT_EQ(a.body.at("query"), target);
    EXPECT_FALSE(a.body.contains("resolved_symbol"));
  }
  ToolAnswer blank = call("get_symbol", {{"id", "app/shapes.py:2"}});
  ASSERT_TRUE(blank.is_error);
  // Same hint as for an unknown numeric id, not the one for unknown names that lists the searched
  // projects.
  EXPECT_EQ(blank.body.at("hint"), "Use search_symbols to find candidate ids, or get_symbol with \"path:line\".");
}

TEST_F(NavigationToolsTest, NamesResolveExactlyOrAreRefusedWithCandidatesOrSuggestions) {
  // The spaces are ignored for the lookup, but the note repeats the query exactly as it was sent.
  ToolAnswer unique = call("get_symbol", {{"id", " helper "}});
  ASSERT_FALSE(unique.is_error) << unique.text;
  EXPECT_EQ(unique.body.at("name"), "helper");
  EXPECT_EQ(unique.body.at("resolved_symbol").at("query"), " helper ");
  EXPECT_EQ(unique.body.at("resolved_symbol").at("via"), "name");

  // `size` is both a method of `Widget` and a function in `app/other.py`. The tool must refuse and
  // list both instead of picking one.
  ToolAnswer ambiguous = call("get_symbol", {{"id", "size"}});
  ASSERT_TRUE(ambiguous.is_error);
  EXPECT_EQ(ambiguous.body.at("error"), "ambiguous_symbol");
  EXPECT_EQ(ambiguous.body.at("candidates").size(), 2u);
  EXPECT_EQ(ambiguous.body.at("candidates_truncated"), false);
  EXPECT_EQ(ambiguous.body.at("hint"),
            "2 declarations match `size`; nothing was picked. Retry with one candidate's `id` or `path_line` (and its "
            "`project`), or a qualified name such as `Container::size`.");
  std::set<std::string> lines;
  for (const Json& c : ambiguous.body.at("candidates")) lines.insert(c.at("path_line").get<std::string>());
  EXPECT_EQ(lines, (std::set<std::string>{"app/shapes.py:10", "app/other.py:1"}));

  // Naming the container removes the ambiguity. The dot and the double colon must lead to the same
  // symbol, whatever separator the file's own language uses.
  ToolAnswer qualified = call("get_symbol", {{"id", "Widget.size"}});
  ASSERT_FALSE(qualified.is_error) << qualified.text;
  EXPECT_EQ(qualified.body.at("path"), "app/shapes.py");
  ToolAnswer scoped = call("get_symbol", {{"id", "Widget::size"}});
  ASSERT_FALSE(scoped.is_error) << scoped.text;
  EXPECT_EQ(scoped.body.at("id"), qualified.body.at("id"));

  // One letter short of `helper`: close enough for a suggestion, yet never accepted as a match.
  ToolAnswer typo = call("get_symbol", {{"id", "helpr"}});
  ASSERT_TRUE(typo.is_error);
  EXPECT_EQ(typo.body.at("error"), "symbol_not_found");
  EXPECT_EQ(typo.body.at("hint"),
            "No declaration is named exactly `helpr` in: primary, lib. The argument takes a numeric id, "
            "\"path:line\", or an EXACT name; search_symbols finds names by prefix.");
  ASSERT_TRUE(typo.body.contains("did_you_mean")) << typo.text;
  const auto suggestions = typo.body.at("did_you_mean").get<std::vector<std::string>>();
  // Looks for `helper` among the suggestions and does not fix the whole list, so other similar
  // names may appear next to it.
  EXPECT_NE(std::find(suggestions.begin(), suggestions.end(), "helper"), suggestions.end());
}

TEST_F(NavigationToolsTest, ANameFoundOnlyInTheLinkedProjectAnswersWithThatProjectsHandle) {
  // No project is named, so the lookup also reaches the linked project. The handle must then name
  // `lib`, not the primary project the server is rooted in.
  ToolAnswer a = call("get_symbol", {{"id", "lib_only"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("path"), "lib/extra.py");
  EXPECT_EQ(a.body.at("resolved_symbol").at("project"), "lib");
  auto decoded = core::decode_stable_handle(a.body.at("stable_handle").get<std::string>());
  ASSERT_TRUE(std::holds_alternative<core::StableHandle>(decoded));
  const auto& handle = std::get<core::StableHandle>(decoded);
  EXPECT_EQ(handle.version, 3);
  EXPECT_EQ(handle.project, "lib");
  EXPECT_EQ(handle.workspace_id, core::read_or_create_workspace_id(lib_->root()));
  // The two roots have different identities; if they were equal, the check above could not tell
  // whose identity the handle carries.
  EXPECT_NE(handle.workspace_id, core::read_or_create_workspace_id(primary_->root()));

  // Named to the primary only, it is not there.
  ToolAnswer scoped = call("get_symbol", {{"id", "lib_only"}, {"project", "primary"}});
  ASSERT_TRUE(scoped.is_error);
  EXPECT_EQ(scoped.body.at("error"), "symbol_not_found");
}

TEST_F(NavigationToolsTest, PathsWithoutALineAndIndexedFileNamesAreRefused) {
  struct Case {
    std::string target;
    std::string hint;
  };
  const std::string path_hint =
      "A path needs a line: pass \"path:line\" with a non-negative integer line, a numeric id, or a symbol name.";
  // Each text looks like a path but gives no usable line. A colon with nothing after it, a drive
  // letter's colon and a trailing space after the number all count as having no line. 4294967296
  // is 2 to the power 32, one more than the largest unsigned 32-bit value, and gets a hint of its
  // own. The bare `shapes.py` has no directory but matches an indexed file, so its hint names the
  // full path.
  const std::vector<Case> cases{
      {"app/shapes.py", path_hint},
      {"C:\\a.rs", path_hint},
      {"app/shapes.py:", path_hint},
      {"app/shapes.py:12 ", path_hint},
      {"a.rs:4294967296", "The line in \"path:line\" must fit a non-negative 32-bit integer."},
      {"shapes.py",
       "`shapes.py` names the indexed file `app/shapes.py`, not a symbol. Pass \"app/shapes.py:<line>\" for the "
       "symbol on a line, a numeric id, or a symbol name."},
  };
  for (const Case& c : cases) {
    ToolAnswer a = call("get_symbol", {{"id", c.target}});
    ASSERT_TRUE(a.is_error) << c.target;
    EXPECT_EQ(a.body.at("error"), "invalid_target") << c.target;
    // The query comes back untrimmed, including the trailing space in one of the cases.
    EXPECT_EQ(a.body.at("query"), c.target);
    EXPECT_EQ(a.body.at("hint"), c.hint) << c.target;
  }
  // Text made up of separators alone contains no name to look for, so it is refused as an invalid
  // id and not reported as a symbol that was not found.
  for (const std::string target : {"::", "...", ""}) {
    ToolAnswer a = call("get_symbol", {{"id", target}});
    ASSERT_TRUE(a.is_error);
    EXPECT_EQ(a.body.at("error"), "invalid_symbol_id") << target;
    EXPECT_EQ(a.body.at("query"), target);
  }
  // The position is well formed, but the path lies under neither project's root. That gets its own
  // error, so it cannot be mistaken for a line without a symbol.
  ToolAnswer outside = call("get_symbol", {{"id", "/nowhere/x.py:3"}});
  ASSERT_TRUE(outside.is_error);
  EXPECT_EQ(outside.body.at("error"), "path_outside_known_roots");
}

// --- find_references ---------------------------------------------------------

TEST_F(NavigationToolsTest, FindReferencesPagesToTheEndListingEveryRowOnceAndCountersAgree) {
  const std::int64_t id = id_of("helper");
  // Asks for 500 rows and must get 200: a limit that is too large is cut down, not refused, and
  // the cursor shows that more rows follow.
  ToolAnswer first = call("find_references", {{"symbol_id", id}, {"limit", 500}});
  ASSERT_FALSE(first.is_error) << first.text;
  const std::uint64_t total = first.body.at("total").get<std::uint64_t>();
  // Fatal, because with 200 references or fewer the first page would hold them all and nothing
  // here would test the cut.
  ASSERT_GT(total, 200u);
  EXPECT_EQ(first.body.at("results").size(), 200u);
  EXPECT_TRUE(first.body.at("next_cursor").is_string());
  expect_counters_agree(first.body);

  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> seen;
  std::uint64_t rows = 0;
  Json cursor = nullptr;
  int pages = 0;
  do {
    // The id goes as text this time, so both accepted forms are used. With limit 37, a total a
    // little above 200 takes about six pages.
    Json args{{"symbol_id", std::to_string(id)}, {"limit", 37}};
    if (!cursor.is_null()) args["cursor"] = cursor;
    ToolAnswer page = call("find_references", args);
    ASSERT_FALSE(page.is_error) << page.text;
    // The total must stay the same on every page and must not shrink to what is left.
    EXPECT_EQ(page.body.at("total").get<std::uint64_t>(), total);
    expect_counters_agree(page.body);
    for (const Json& r : page.body.at("results")) {
      ++rows;
      // The insert reports false for a key already seen, so a row repeated on a later page fails
      // here and prints itself.
      EXPECT_TRUE(seen.insert(row_key(r)).second) << r.dump();
    }
    cursor = page.body.at("next_cursor");
    // Stops a cursor that never becomes null: the twentieth page fails the test instead of looping
    // forever. Nineteen pages of 37 leave room for 703 rows.
    ASSERT_LT(++pages, 20);
  } while (!cursor.is_null());
  // Together the two checks rule out both faults of paging: a smaller row count means rows were
  // skipped, a smaller set means rows were repeated.
  EXPECT_EQ(rows, total);
  EXPECT_EQ(seen.size(), total);
}

TEST_F(NavigationToolsTest, DetailedAndConciseRepliesAgreeOnEveryTotal) {
  for (const std::string name : {"helper", "render", "Widget", "size"}) {
    // Plain `size` would be refused as ambiguous, so the qualified name stands in for it; the
    // other names are unique.
    Json target = name == "size" ? Json("Widget.size") : Json(name);
    for (const bool exclude : {false, true}) {
      ToolAnswer detailed =
          call("find_references", {{"symbol_id", target}, {"exclude_tests", exclude}, {"include_definition", true}});
      // The format is given with spaces and in capitals, so this also checks that it is trimmed
      // and compared without regard to case.
      ToolAnswer concise = call("find_references", {{"symbol_id", target},
                                                    {"exclude_tests", exclude},
                                                    {"include_definition", true},
                                                    {"response_format", " CONCISE "}});
      ASSERT_FALSE(detailed.is_error) << detailed.text;
      ASSERT_FALSE(concise.is_error) << concise.text;
      EXPECT_EQ(detailed.body.at("total"), concise.body.at("total")) << name;
      // The total may be absent. Both sides then fall back to a null value and compare equal, but
      // its presence in just one of the replies fails.
      EXPECT_EQ(detailed.body.value("total_resolved", Json()), concise.body.value("total_resolved", Json()));
      EXPECT_EQ(detailed.body.at("results").size(), concise.body.at("results").size());
      EXPECT_EQ(detailed.body.at("confidence").at("page_resolved"), concise.body.at("confidence").at("page_resolved"));
      // The block must be there exactly when tests were excluded, even if nothing was actually
      // left out.
      EXPECT_EQ(detailed.body.contains("excluded_test_refs"), exclude);
      EXPECT_FALSE(detailed.body.contains("provenance_omitted"));
      // Concise rows drop the column and the snippet, and leave out a field without a value
      // instead of sending null.
      for (const Json& row : concise.body.at("results")) {
        EXPECT_FALSE(row.contains("col"));
        EXPECT_FALSE(row.contains("snippet"));
        for (const auto& [k, v] : row.items()) EXPECT_FALSE(v.is_null()) << k;
      }
      expect_counters_agree(detailed.body);
      expect_counters_agree(concise.body);
    }
  }
}

TEST_F(NavigationToolsTest, ResolutionFilterAndTestExclusionArithmetic) {
  const std::int64_t id = id_of("helper");
  // Limit 0 asks for the counts alone. It is valid, returns no rows and, despite a total above
  // zero, gives no cursor, so a paging loop would end at once.
  ToolAnswer all = call("find_references", {{"symbol_id", id}, {"limit", 0}});
  ASSERT_FALSE(all.is_error) << all.text;
  EXPECT_EQ(all.body.at("results").size(), 0u);
  EXPECT_TRUE(all.body.at("next_cursor").is_null());
  const std::uint64_t t = all.body.at("total").get<std::uint64_t>();
  ASSERT_TRUE(all.body.contains("total_resolved")) << all.text;
  const std::uint64_t r = all.body.at("total_resolved").get<std::uint64_t>();

  // The capital letter checks that the value is matched without regard to case.
  ToolAnswer resolved = call("find_references", {{"symbol_id", id}, {"limit", 0}, {"resolution", "Resolved"}});
  ASSERT_FALSE(resolved.is_error) << resolved.text;
  EXPECT_EQ(resolved.body.at("total").get<std::uint64_t>(), r);
  EXPECT_EQ(resolved.body.at("total_resolved").get<std::uint64_t>(), r);
  // The filter splits the total `t` into `r` resolved rows and the rest. If `t` were 210 and `r`
  // 208, this reply would give total 208 with 2 excluded, and the fallback reply below total 2
  // with 208 excluded.
  EXPECT_EQ(resolved.body.at("excluded_by_resolution").get<std::uint64_t>(), t - r);

  ToolAnswer fallback = call("find_references", {{"symbol_id", id}, {"limit", 0}, {"resolution", "name_fallback"}});
  ASSERT_FALSE(fallback.is_error);
  EXPECT_EQ(fallback.body.at("total").get<std::uint64_t>(), t - r);
  // Must be a plain 0 and not the unfiltered count, since the total it belongs to now covers
  // fallback rows only.
  EXPECT_EQ(fallback.body.at("total_resolved").get<std::uint64_t>(), 0u);
  EXPECT_EQ(fallback.body.at("excluded_by_resolution").get<std::uint64_t>(), r);

  ToolAnswer production = call("find_references", {{"symbol_id", id}, {"limit", 0}, {"exclude_tests", true}});
  ASSERT_FALSE(production.is_error);
  const Json& excluded = production.body.at("excluded_test_refs");
  // `tests/test_shapes.py` calls `helper` on two lines, so at least two are excluded; the bound
  // leaves room for its import to count as well.
  EXPECT_GE(excluded.at("total").get<std::uint64_t>(), 2u);
  // Nothing may get lost: the rows kept and the rows excluded have to add up to the unfiltered
  // total.
  EXPECT_EQ(production.body.at("total").get<std::uint64_t>() + excluded.at("total").get<std::uint64_t>(), t);
  if (excluded.contains("resolved")) {
    EXPECT_EQ(excluded.at("resolved").get<std::uint64_t>() + excluded.at("name_fallback").get<std::uint64_t>(),
              excluded.at("total").get<std::uint64_t>());
  }

  // Asking for both arms is done by leaving the argument out; `both` is not a value it takes.
  ToolAnswer bad = call("find_references", {{"symbol_id", id}, {"resolution", "both"}});
  ASSERT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text,
            "{\"error\":\"invalid_resolution\",\"query\":\"both\",\"hint\":\"`resolution` must be \\\"resolved\\\" or "
            "\\\"name_fallback\\\". Omit it for both arms.\"}");
}

TEST_F(NavigationToolsTest, AFileEditedBetweenTwoPagesMakesTheNextCursorStale) {
  // Uses its own project and server because it edits a file and indexes again, which would disturb
  // the other tests if done on the shared project.
  IndexedFixture project(primary_files(), "vossik-nav-stale");
  IndexServer server;
  attach_project(server, "primary", project.open(), project.root());
  ToolAnswer first = run_tool(server, "find_references", {{"symbol_id", "helper"}, {"limit", 10}});
  ASSERT_FALSE(first.is_error) << first.text;
  const std::string cursor = first.body.at("next_cursor").get<std::string>();
  // The cursor has to carry more than an offset; the part marked by `@` ties it to the state of
  // the index.
  ASSERT_NE(cursor.find('@'), std::string::npos) << cursor;
  // Shows that the cursor works while the index is unchanged, and that the later refusal comes
  // from the edit. The same cursor is sent again afterwards.
  ToolAnswer second = run_tool(server, "find_references", {{"symbol_id", "helper"}, {"limit", 10}, {"cursor", cursor}});
  ASSERT_FALSE(second.is_error) << second.text;

  // The edited file does not mention `helper` at all. The cursor still has to become stale,
  // because it is bound to the index as a whole and not to the rows being listed.
  project.write("app/other.py", "def size():\n    return 1\n");
  // The already opened backend is kept: the server must notice the new index content without
  // attaching the project again.
  project.reindex();
  ToolAnswer stale = run_tool(server, "find_references", {{"symbol_id", "helper"}, {"limit", 10}, {"cursor", cursor}});
  ASSERT_TRUE(stale.is_error);
  EXPECT_EQ(stale.body.at("error"), "invalid_cursor");
  EXPECT_EQ(stale.body.at("query"), cursor);
  EXPECT_TRUE(stale.body.at("hint").get<std::string>().starts_with("This cursor belongs to a DIFFERENT index snapshot"));
  EXPECT_FALSE(stale.body.contains("resolved_symbol"));
}

TEST_F(NavigationToolsTest, ANameTargetEndsTheReplyWithItsNoteAndARefusalAfterItCarriesNone) {
  ToolAnswer ok = call("find_references", {{"symbol_id", "helper"}, {"limit", 1}});
  ASSERT_FALSE(ok.is_error);
  // Walks back from the end of the reply, so `resolved_symbol` has to be last with `confidence`
  // just before it.
  auto last = ok.body.end();
  EXPECT_EQ((--last).key(), "resolved_symbol");
  EXPECT_EQ((--last).key(), "confidence");

  // The name itself resolves, but the reply is a refusal, so the note about the resolved name must
  // not be attached to it.
  ToolAnswer cursor = call("find_references", {{"symbol_id", "helper"}, {"cursor", "abc"}});
  ASSERT_TRUE(cursor.is_error);
  EXPECT_EQ(cursor.body.at("error"), "invalid_cursor");
  EXPECT_FALSE(cursor.body.contains("resolved_symbol"));
  // The target is checked before the cursor.
  ToolAnswer both = call("find_references", {{"symbol_id", "no_such_name_here"}, {"cursor", "abc"}});
  EXPECT_EQ(both.body.at("error"), "symbol_not_found");
  // The target is valid here, so the refusal can only come from the unknown format.
  ToolAnswer format = call("find_references", {{"symbol_id", "helper"}, {"response_format", "terse"}});
  EXPECT_EQ(format.body.at("error"), "invalid_response_format");
}

// --- find_callers -------------------------------------------------------------

TEST_F(NavigationToolsTest, FindCallersOfAMethodHasRowsAndNoCensus) {
  // `helper` is a function with callers, so none of the keys that explain an empty result or a
  // type may appear.
  ToolAnswer a = call("find_callers", {{"symbol_id", "helper"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_GT(a.body.at("total").get<std::uint64_t>(), 0u);
  EXPECT_FALSE(a.body.contains("target_is_type"));
  EXPECT_FALSE(a.body.contains("definition"));
  EXPECT_FALSE(a.body.contains("zero_unmeasured"));
  expect_counters_agree(a.body);
  // Rows are calls of one kind or the other. Imports of `helper`, which the project also has, must
  // not be listed as callers.
  for (const Json& r : a.body.at("results")) {
    const std::string kind = r.at("kind").get<std::string>();
    EXPECT_TRUE(kind == "call" || kind == "method_call") << kind;
  }
}

TEST_F(NavigationToolsTest, FindCallersOnATypeWithoutCallersTakesTheMemberCensus) {
  struct Case {
    std::string target;
    std::string kind;
    std::uint64_t declarations;
    std::uint64_t members;
  };
  // Expected counts per type. `Gadget` has one declaration and the method `spin`. `Point` has the
  // struct and two impl blocks, so 3 declarations, with the members `x`, `new` and `norm`. `Shape`
  // is declared in two files, with `Area` in one and `Perimeter` in the other; the census must
  // find both when started from the first.
  const std::vector<Case> cases{
      {"Gadget", "class", 1, 1},
      {"src/geo.rs:1", "struct", 3, 3},  // the field and both impls' methods
      {"cs/Shape.cs:2", "class", 2, 2},
  };
  for (const Case& c : cases) {
    ToolAnswer a = call("find_callers", {{"symbol_id", c.target}});
    ASSERT_FALSE(a.is_error) << a.text;
    // A fatal precondition: the census stands in for an empty caller list, so a type that has
    // callers would not test it.
    ASSERT_EQ(a.body.at("total"), 0) << c.target << ": " << a.text;
    ASSERT_TRUE(a.body.contains("target_is_type")) << c.target << ": " << a.text;
    const Json& census = a.body.at("target_is_type");
    EXPECT_EQ(census.at("kind"), c.kind) << c.target;
    EXPECT_EQ(census.at("declarations_counted").get<std::uint64_t>(), c.declarations) << c.target << ": " << a.text;
    EXPECT_EQ(census.at("member_count").get<std::uint64_t>(), c.members) << c.target << ": " << a.text;
    EXPECT_EQ(census.at("members_complete"), true) << c.target << ": " << a.text;
    EXPECT_FALSE(census.contains("members_unmeasured"));
    // The list must be as long as its stated total, meaning that nothing was cut for these small
    // types.
    EXPECT_EQ(census.at("members_with_callers").size(), census.at("members_with_callers_total").get<std::uint64_t>());
  }
}

// --- find_callees -------------------------------------------------------------

TEST_F(NavigationToolsTest, FindCalleesReportsUnresolvedCallsInItsCountAndConfidence) {
  const std::int64_t id = id_of("main");
  ToolAnswer resolved = call("find_callees", {{"symbol_id", id}});
  ASSERT_FALSE(resolved.is_error) << resolved.text;
  const std::uint64_t unresolved = resolved.body.at("unresolved_count").get<std::uint64_t>();
  // `missing_call` and `other_missing` are defined in no file, which gives at least two. `print`
  // is not defined in the project either, so the test sets a lower bound and not an exact number.
  EXPECT_GE(unresolved, 2u);
  EXPECT_EQ(resolved.body.at("confidence").at("symbol_unresolved_calls").get<std::uint64_t>(), unresolved);
  EXPECT_FALSE(resolved.body.at("confidence").contains("page_name_fallback"));
  for (const Json& r : resolved.body.at("results")) EXPECT_EQ(r.at("resolution"), "resolved");
  expect_counters_agree(resolved.body);

  // With unresolved calls listed as rows, the separate count disappears from the top level, but
  // the figure under `confidence` must stay the same.
  ToolAnswer all = call("find_callees", {{"symbol_id", id}, {"include_unresolved", true}});
  ASSERT_FALSE(all.is_error);
  EXPECT_FALSE(all.body.contains("unresolved_count"));
  EXPECT_EQ(all.body.at("confidence").at("symbol_unresolved_calls").get<std::uint64_t>(), unresolved);
  std::uint64_t listed_unresolved = 0;
  for (const Json& r : all.body.at("results")) listed_unresolved += r.at("resolution") == "unresolved";
  // Every unresolved call has to show up as a row, matching the number that the default reply only
  // reported.
  EXPECT_EQ(listed_unresolved, unresolved);

  // This tool takes integers only: the text form of an id that `get_symbol` accepts is a protocol
  // error here.
  ToolAnswer text_id = call("find_callees", {{"symbol_id", std::to_string(id)}});
  ASSERT_TRUE(text_id.mcp_error);
  EXPECT_EQ(text_id.mcp_error->code, -32602);
  // The id and the project are both wrong. The answer shows that the id is checked first.
  ToolAnswer negative = call("find_callees", {{"symbol_id", -3}, {"project", "nowhere"}});
  EXPECT_EQ(negative.body.at("error"), "invalid_symbol_id");
  ToolAnswer unknown = call("find_callees", {{"symbol_id", 987654321}});
  EXPECT_EQ(unknown.body.at("error"), "symbol_not_found");
}

// --- resolve_handle -----------------------------------------------------------

TEST_F(NavigationToolsTest, ResolveHandleMatchesTheWorkspaceThatMintedIt) {
  ToolAnswer row = call("get_symbol", {{"id", "helper"}});
  const std::string handle = row.body.at("stable_handle").get<std::string>();
  ToolAnswer a = call("resolve_handle", {{"handle", handle}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("status"), "exact") << a.text;
  // The round trip has to end at the very symbol that the handle was taken from.
  EXPECT_EQ(a.body.at("symbol_id"), row.body.at("id"));
  EXPECT_EQ(a.body.at("project"), "primary");
  EXPECT_EQ(a.body.at("handle_version"), "vsh3");
  EXPECT_EQ(a.body.at("workspace_verified"), true);
  EXPECT_EQ(a.body.at("workspace_evidence"), "workspace_match");

  // The same project in another checkout mints a handle with its own identity.
  IndexedFixture copy(primary_files(), "vossik-nav-copy");
  IndexServer elsewhere;
  attach_project(elsewhere, "primary", copy.open(), copy.root());
  const std::string foreign_handle =
      run_tool(elsewhere, "get_symbol", {{"id", "helper"}}).body.at("stable_handle").get<std::string>();
  ToolAnswer foreign = call("resolve_handle", {{"handle", foreign_handle}});
  ASSERT_FALSE(foreign.is_error);
  EXPECT_EQ(foreign.body.at("status"), "foreign_workspace");
  EXPECT_EQ(foreign.body.at("workspace_verified"), false);
  // No id may be given, since an id from this index could be mistaken for the symbol in the other
  // checkout.
  EXPECT_FALSE(foreign.body.contains("symbol_id"));
  EXPECT_TRUE(foreign.body.at("note").get<std::string>().starts_with("This handle was minted in a DIFFERENT checkout"));

  // A version-2 handle carries no checkout.
  const std::string v2 = core::encode_stable_handle(std::nullopt, "primary", "app/shapes.py", "helper", "function",
                                                    row.body.at("signature").is_string()
                                                        ? std::optional<std::string>(row.body.at("signature"))
                                                        : std::nullopt);
  ToolAnswer old = call("resolve_handle", {{"handle", v2}});
  ASSERT_FALSE(old.is_error) << old.text;
  EXPECT_EQ(old.body.at("handle_version"), "vsh2");
  // The handle is accepted, yet the reply has to say that the checkout could not be confirmed, and
  // give the reason.
  EXPECT_EQ(old.body.at("workspace_verified"), false);
  EXPECT_EQ(old.body.at("workspace_evidence"), "handle_predates_workspace_binding");
}

TEST_F(NavigationToolsTest, ResolveHandleRefusesBadTextsAndNeverCrossRoutes) {
  struct Case {
    std::string handle;
    std::string error;
  };
  // The first text is very long and has no known prefix, but must be called malformed and not
  // unsupported. `vsh3` without its underscore is no known prefix at all, while `vsh3_` is one
  // with nothing after it. `@` does not belong to the base64url alphabet. The last payload does
  // decode, but its contents do not make up a handle.
  const std::vector<Case> cases{
      {std::string(4097, 'a'), "malformed_handle"},
      {"vsh3", "unsupported_handle_version"},
      {"xyz9_abc", "unsupported_handle_version"},
      {"vsh3_", "malformed_handle"},
      {"vsh3_@@@@", "malformed_handle"},
      {"vsh2_" + core::base64url_encode(std::vector<std::uint8_t>{'a', 0x1F, 'b'}), "malformed_handle"},
  };
  for (const Case& c : cases) {
    ToolAnswer a = call("resolve_handle", {{"handle", c.handle}});
    ASSERT_TRUE(a.is_error) << c.handle;
    EXPECT_EQ(a.body.at("error"), c.error) << c.handle;
    EXPECT_EQ(a.body.at("query"), c.handle);
    // Exactly three keys, so no extra field such as a project or a symbol id can slip into a
    // refusal.
    EXPECT_EQ(a.body.size(), 3u);
  }
  // A well-formed handle whose project is not attached. This is an ordinary answer with status
  // `missing`, not an error, and the other projects are not searched in its place.
  const std::string absent = core::encode_stable_handle(std::nullopt, "gone", "a.py", "f", "function", std::nullopt);
  ToolAnswer missing = call("resolve_handle", {{"handle", absent}});
  ASSERT_FALSE(missing.is_error);
  EXPECT_EQ(missing.text,
            "{\"status\":\"missing\",\"project\":\"gone\",\"handle_version\":\"vsh2\",\"note\":\"project 'gone' is "
            "not available in this workspace; handles never cross-route to a different project\"}");
}

TEST_F(NavigationToolsTest, AHandleOfAProjectStillAttachingIsAskedToRetryNotReportedMissing) {
  // The slot is never given a backend, so the project is known to the server but stays in the
  // state of still attaching.
  server_.projects["late"] = new_attach_slot();
  server_.roots["late"] = "/dev/null/late";
  // Shortens the wait for an attaching project to 30 milliseconds; the slot never becomes ready,
  // so the test would otherwise sit out the server's normal wait.
  server_.attach_wait = std::chrono::milliseconds(30);
  const std::string handle = core::encode_stable_handle(std::nullopt, "late", "a.py", "f", "function", std::nullopt);
  ToolAnswer a = call("resolve_handle", {{"handle", handle}});
  // Unlike the unattached project in the test above, this must be an error: reporting `missing`
  // would tell the caller that the symbol is gone when it may be there a moment later.
  ASSERT_TRUE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("error"), "warming_up");
  // The query names the project being waited for, not the handle that was sent.
  EXPECT_EQ(a.body.at("query"), "late");
}

}  // namespace
}  // namespace vossik::mcp_server::testing
