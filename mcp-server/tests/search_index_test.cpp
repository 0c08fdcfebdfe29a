// The search tools over real indexes: projects written to disk, indexed by
// the real index run and read through the in-process index.
#include <gtest/gtest.h>

#include "search_test_support.hpp"
#include "tools/search_symbols_internal.hpp"
#include "tools/search_text_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

constexpr std::string_view kShapes =
    "class Shape:\n"
    "    def area(self):\n"
    "        # widget area\n"
    "        return widget_size(self)\n"
    "\n"
    "\n"
    "def widget_size(shape):\n"
    "    return 3\n";

// Each test writes its files through `disk` first and calls index() afterwards, because the index
// run reads what is on disk at that moment.
class IndexedProjects : public ::testing::Test {
 protected:
  ScratchRoots disk;
  IndexServer server;

  // Builds the project's database with the built-in extractors, reopens it through the in-process
  // backend and puts that into a slot already marked Attached. The search calls therefore find a
  // ready project without any daemon being started.
  void index(const std::string& project) {
    const fs::path root = disk.root(project);
    auto conn = indexer::db::open_index_db(root / ".vossik" / "index.db");
    ASSERT_TRUE(conn.ok());
    auto run = indexer::pipeline::index_path(*conn, root, plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_TRUE(run.ok());
    auto backend = daemon::open_local_index(root / ".vossik" / "index.db", root);
    ASSERT_TRUE(backend.ok());
    ProjectSlot slot = new_attach_slot();
    set_attach_state(slot, Attached{*backend});
    server.projects[project] = slot;
    server.roots[project] = root;
    // Only the project called "primary" becomes the server's own root; others are reachable just
    // through the two maps.
    if (project == "primary") server.root = root;
    server.attach_wait = std::chrono::milliseconds(10);
  }
};

TEST_F(IndexedProjects, TextSearchNamesLinesAndEnclosingSymbols) {
  disk.write("primary", "shapes.py", std::string(kShapes));
  disk.write("primary", "README.md", "widgets everywhere\n");
  disk.write("lib", "util.py", "def widget_size_of(x):\n    return x\n");
  index("primary");
  index("lib");

  SearchTextArgs args;
  args.query = std::string("widget");
  args.project = "primary";
  args.line_text = true;
  args.enclosing_symbol = true;
  Json r = reply_json(search_text_call(server, args));
  // The total counts files, not lines: shapes.py has three matching lines but gives one row, and
  // README.md gives the other. util.py in lib also matches but is outside the requested project.
  ASSERT_EQ(r["total"], 2) << r.dump();
  const Json* shapes = nullptr;
  // The row is looked up by path, so the test does not depend on how the two files rank. `row` has
  // to stay a reference: its address is kept after the loop and must point into `r`, not at a
  // copy.
  for (const auto& row : r["results"]) {
    if (row["path"] == "shapes.py") shapes = &row;
  }
  ASSERT_NE(shapes, nullptr) << r.dump();
  const Json& m = (*shapes)["matches_in_file"];
  EXPECT_EQ(m["lines"], Json::array({3, 4, 7})) << m.dump();
  EXPECT_EQ(m["line_text"][0]["text"], "        # widget area");
  EXPECT_EQ(m["enclosing"][0]["symbol"]["name"], "area");
  EXPECT_EQ(m["enclosing"][0]["symbol"]["kind"], "method");
  EXPECT_EQ(m["enclosing"][2]["symbol"]["name"], "widget_size");

  // Fanned out, both projects answer; whole words drop widget_size and widgets.
  args.project.reset();
  args.line_text = false;
  args.enclosing_symbol = false;
  Json fan = reply_json(search_text_call(server, args));
  // Three files: shapes.py and README.md from primary, util.py from lib.
  EXPECT_EQ(fan["total"], 3) << fan.dump();
  args.whole_word = true;
  Json words = reply_json(search_text_call(server, args));
  ASSERT_EQ(words["total"], 1) << words.dump();
  EXPECT_EQ(words["results"][0]["line"], 3);
  EXPECT_EQ(words["whole_word_window"]["total_exact"], true);
}

TEST_F(IndexedProjects, SymbolSearchRanksAcrossProjectsAndRefusesAbsence) {
  disk.write("primary", "shapes.py", std::string(kShapes));
  disk.write("lib", "util.py", "def widget_size_of(x):\n    return x\n\n\ndef widget(x):\n    return x\n");
  index("primary");
  index("lib");

  SearchSymbolsArgs args;
  args.query = std::string("widget");
  Json r = reply_json(search_symbols_call(server, args));
  // The matches are `widget` and `widget_size_of` in lib and `widget_size` in primary. The exact
  // name comes first although its project was indexed second. The word in the comment of shapes.py
  // is no symbol and adds nothing.
  ASSERT_GE(r["results"].size(), 3u) << r.dump();
  EXPECT_EQ(r["results"][0]["name"], "widget");
  EXPECT_EQ(r["results"][0]["project"], "lib");
  EXPECT_EQ(r["total"], 3);
  EXPECT_TRUE(r["results"][0].contains("stable_handle"));

  args.query = std::string("Shap");
  args.project = "primary";
  args.response_format = "concise";
  Json one = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(one["results"][0]["name"], "Shape");
  EXPECT_FALSE(one["results"][0].contains("lang"));

  args.response_format.reset();
  args.project.reset();
  args.query = std::string("Shapz");
  Json missing = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(missing["error"], "symbol_not_found") << missing.dump();
  // With the project filter cleared, the miss covers both projects, and the hint names them
  // alphabetically, not in the order they were indexed. rfind with position 0 makes this a check
  // of the prefix only.
  EXPECT_EQ(missing["hint"].get<std::string>().rfind("Searched: lib, primary.", 0), 0u);
  EXPECT_EQ(missing["empty_population"]["basis"], "measured");

  // A filter that alone empties the page, and a page past the end.
  args.query = std::string("widget");
  // All three matches are functions, so asking for classes leaves nothing, and the reply blames
  // the filter instead of reporting a measured absence.
  args.kind = "class";
  Json filtered = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(filtered["empty_population"]["basis"], "filtered") << filtered.dump();
  EXPECT_EQ(filtered["empty_population"]["filters"][0]["alone_emptied_the_result"], true);
  args.kind.reset();
  args.project = "lib";
  // lib holds two matches, so position 50 lies beyond them. The kind filter is cleared beforehand,
  // which leaves the cursor as the cause of the empty page.
  args.cursor = "50";
  Json past = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(past["error"], "symbol_not_found") << past.dump();
  EXPECT_EQ(past["empty_population"]["filters"][0]["arg"], "cursor");
  EXPECT_EQ(past["empty_population"]["filters"][0]["alone_emptied_the_result"], true);
}

}  // namespace
}  // namespace vossik::mcp_server
