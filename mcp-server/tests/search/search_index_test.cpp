// The search tools over real indexes: projects written to disk, indexed by
// the real index run and read through the in-process index.
#include <gtest/gtest.h>

#include "search/search_test_support.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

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

// A test first writes its files through `disk` and then calls index() for each project. index()
// makes one pass over what is on disk at that moment, so a file written later would not be found
// by the searches.
class IndexedProjects : public ::testing::Test {
 protected:
  ScratchRoots disk;
  IndexServer server;

  void index(const std::string& project) {
    const fs::path root = disk.root(project);
    // The index run writes through this connection, while the backend below opens the same file by
    // its path. The run therefore has to finish before the backend is opened and put in the slot.
    auto conn = indexer::db::open_index_db(root / ".vossik" / "index.db");
    ASSERT_TRUE(conn.ok());
    auto run = indexer::pipeline::index_path(*conn, root, plugins::builtin_extractors(), nullptr, nullptr);
    ASSERT_TRUE(run.ok());
    auto backend = daemon::open_local_index(root / ".vossik" / "index.db", root);
    ASSERT_TRUE(backend.ok());
    // The slot goes straight into the attached state with the in-process backend, so a search
    // finds the project ready and does not have to wait for it.
    ProjectSlot slot = new_attach_slot();
    set_attach_state(slot, Attached{*backend});
    server.projects[project] = slot;
    server.roots[project] = root;
    // Only `primary` also becomes the server's own root. Other projects are entered by name in
    // `projects` and `roots` alone.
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
  // The total counts files, not matching lines: shapes.py with its three lines and README.md make
  // 2. util.py matches too but lies in the other project.
  ASSERT_EQ(r["total"], 2) << r.dump();
  // The order of the two rows is not part of the test, so the row is looked up by path. The
  // pointer leads into `r`, which must stay unchanged while it is used.
  const Json* shapes = nullptr;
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
  // The third file is util.py of `lib`, where the word occurs inside `widget_size_of`.
  EXPECT_EQ(fan["total"], 3) << fan.dump();
  args.whole_word = true;
  Json words = reply_json(search_text_call(server, args));
  ASSERT_EQ(words["total"], 1) << words.dump();
  EXPECT_EQ(words["results"][0]["line"], 3);
  EXPECT_EQ(words["whole_word_window"]["total_exact"], true);
}

TEST_F(IndexedProjects, WholeWordPagesFromTheIndexsBareFilesAsFromItsFullRows) {
  // Many candidates that hold the word only inside longer words, and whole
  // words in a few files among them, at multi-byte neighbours too.
  for (int i = 0; i < 40; ++i) {
    // Odd numbers go to `primary` and even ones to `lib`; multiples of 3 become .md files and the
    // rest .py. No number below 40 meets two of the conditions that follow, so none of them
    // overwrites the body set by another.
    std::string body = "gadgetry = " + std::to_string(i) + "\n";
    if (i % 9 == 4) body = "# gadgetry\nx = \u00abgadget\u00bb  # note " + std::to_string(i) + "\n";
    // The accented e and the sharp s are letters that take two bytes each in UTF-8. A boundary
    // check that knew only ASCII letters would keep these four files (6, 15, 24, 33) and raise the
    // totals below.
    if (i % 9 == 6) body = "y = \u00e9gadget + gadget\u00df\n";
    if (i % 13 == 12) body = "def gadget():\n    return gadget\n";
    disk.write(i % 2 ? "primary" : "lib", "m" + std::to_string(i) + (i % 3 ? ".py" : ".md"), body);
  }
  index("primary");
  index("lib");

  // Follows next_cursor to the last page and keeps each reply as its full dump, so a comparison
  // covers totals, order and cursors as well as rows. `args` is taken by value: the cursor set
  // here does not reach the caller, and the second walk starts at page one again. The bound of 40
  // pages ends the loop even if cursors kept coming; 7 matches at limit 1 need far fewer.
  auto walk = [&](SearchTextArgs args, bool complete) {
    std::vector<std::string> replies;
    for (int page = 0; page < 40; ++page) {
      Json r = reply_json(search_text_query(server, args, "gadget", complete));
      replies.push_back(r.dump());
      if (!r.contains("next_cursor") || r["next_cursor"].is_null()) break;
      args.cursor = r["next_cursor"].get<std::string>();
    }
    return replies;
  };
  for (std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>("primary")}) {
    for (std::uint64_t limit : {1u, 3u, 20u}) {
      SearchTextArgs args;
      args.query = std::string("gadget");
      args.whole_word = true;
      args.project = project;
      args.limit = limit;
      args.context_tokens = 6;
      // Each limit brings its own option: 1 the enclosing symbols, 3 the line text, 20 the concise
      // format. All three are thus compared in both scopes with six combinations.
      args.line_text = limit == 3;
      args.enclosing_symbol = limit == 1;
      args.response_format = limit == 20 ? std::optional<std::string>("concise") : std::nullopt;
      const auto bare = walk(args, false);
      EXPECT_EQ(bare, walk(args, true)) << project.value_or("fan-out") << " " << limit;
      Json first = Json::parse(bare.front());
      // Kept: the guillemets (i = 4, 13, 22, 31) and the definitions (12, 25, 38).
      EXPECT_EQ(first["total"], project ? 3 : 7) << first.dump();
      EXPECT_EQ(first["whole_word_window"]["total_exact"], true);
    }
  }

  // Filters that empty the result, each alone or only together.
  SearchTextArgs args;
  // Whole words are off here, so all 40 files match, the ones with only `gadgetry` included.
  args.query = std::string("gadget");
  args.lang = "python";
  args.path_glob = "nowhere/*";
  args.category = "text";
  Json empty = reply_json(search_text_call(server, args));
  EXPECT_EQ(empty["total"], 0) << empty.dump();
  const Json& population = empty["empty_population"];
  EXPECT_EQ(population["basis"], "filtered") << population.dump();
  EXPECT_EQ(population["unfiltered_total"], 40);
  EXPECT_EQ(population["filters"][0]["total_without"], 0);
  EXPECT_EQ(population["filters"][1]["total_without"], 0);
  EXPECT_EQ(population["filters"][2]["total_without"], 0);
  // `m1*` fits m1 and m10 to m19, 11 files. Without the language the .md files 12, 15 and 18
  // remain, which gives 3; without the category the 8 .py files remain; without the glob the other
  // two filters still exclude each other.
  args.path_glob = "m1*";
  Json combined = reply_json(search_text_call(server, args));
  EXPECT_EQ(combined["total"], 0) << combined.dump();
  EXPECT_EQ(combined["empty_population"]["filters"][0]["total_without"], 3) << combined.dump();
  EXPECT_EQ(combined["empty_population"]["filters"][1]["total_without"], 0);
  EXPECT_EQ(combined["empty_population"]["filters"][2]["total_without"], 8);
  // The three filters stay set, yet the basis becomes `measured`, because this query finds nothing
  // even without them.
  args.query = std::string("zqxj-gadget-absent");
  Json absent = reply_json(search_text_call(server, args));
  EXPECT_EQ(absent["empty_population"]["basis"], "measured") << absent.dump();
  EXPECT_EQ(absent["separator_scan"]["variants"].size(), 3u);
}

TEST_F(IndexedProjects, SymbolSearchRanksAcrossProjectsAndRefusesAbsence) {
  disk.write("primary", "shapes.py", std::string(kShapes));
  disk.write("lib", "util.py", "def widget_size_of(x):\n    return x\n\n\ndef widget(x):\n    return x\n");
  index("primary");
  index("lib");

  SearchSymbolsArgs args;
  args.query = std::string("widget");
  Json r = reply_json(search_symbols_call(server, args));
  ASSERT_GE(r["results"].size(), 3u) << r.dump();
  // The exact name comes before the two longer ones, although they are spread over both projects.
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
  // The projects are listed by name, not in the order they were indexed.
  EXPECT_EQ(missing["hint"].get<std::string>().rfind("Searched: lib, primary.", 0), 0u);
  EXPECT_EQ(missing["empty_population"]["basis"], "measured");

  // A filter that alone empties the page, and a page past the end.
  args.query = std::string("widget");
  // All three matches are functions, so this one filter is enough to empty the page.
  args.kind = "class";
  Json filtered = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(filtered["empty_population"]["basis"], "filtered") << filtered.dump();
  EXPECT_EQ(filtered["empty_population"]["filters"][0]["alone_emptied_the_result"], true);
  args.kind.reset();
  args.project = "lib";
  // `lib` has two matches, so offset 50 lies past the end. The refusal then lists the cursor among
  // the filters, as the one that emptied the result.
  args.cursor = "50";
  Json past = reply_json(search_symbols_call(server, args));
  EXPECT_EQ(past["error"], "symbol_not_found") << past.dump();
  EXPECT_EQ(past["empty_population"]["filters"][0]["arg"], "cursor");
  EXPECT_EQ(past["empty_population"]["filters"][0]["alone_emptied_the_result"], true);
}

}  // namespace
}  // namespace vossik::mcp_server
