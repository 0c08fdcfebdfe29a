// The read queries over the framing, served by the RPC server on a small
// indexed project: each method's documented record.
#include <gtest/gtest.h>

#include "queries/pool/call_scope_internal.hpp"
#include "queries/text/files_text_internal.hpp"
#include "query_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// Drives the RPC server's read methods over an indexed project and checks the exact shape, order
// and values of the JSON they answer. The fixture indexes the project, attaches the built-in
// extractors to that index, then starts the server on it, so requests and direct access through
// `index_` meet the same state. Most requests go through `ok`, which returns the bare result;
// tests that need the reported index reads call the server themselves. The last two tests commit a
// new file between or during reads, to tell which state an answer comes from.
class ReadWire : public ::testing::Test {
 protected:
  ReadWire() {
    index_ = local_index_of(project_, 2);
    auto set = std::make_shared<ExtractorSet>();
    set->extractors = plugins::builtin_extractors();
    index_->plugin_state()->attach_project_extractors(std::move(set), false);
    server_.emplace(index_, project_.root());
  }
  // Failures here are recorded but do not stop the test: a failed call yields a null Json, so
  // callers assert the shape before relying on it. It also expects the reply to report its index
  // reads, so a method that may answer without them has to be called on the server directly.
  Json ok(const std::string& method, Json params) {
    auto r = server_->call(method, std::move(params));
    EXPECT_FALSE(r.error.has_value()) << method << ": " << (r.error ? r.error->message : "");
    EXPECT_TRUE(r.index_reads.has_value()) << method;
    return r.result.value_or(Json());
  }
  IndexedProject project_;
  std::shared_ptr<LocalIndex> index_;
  std::optional<TestServer> server_;
};

// Keys come out in the object's own iteration order, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> wire_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST_F(ReadWire, SymbolRecordsAndPages) {
  auto helper = project_.id_of("helper", "function");
  Json symbol = ok("get_symbol", Json{{"id", helper}});
  const std::vector<std::string> always = {"id",        "name",    "kind",      "lang",           "path",
                                           "start_line", "start_col", "end_line", "end_col",        "signature",
                                           "doc",       "parent_id", "container_name", "qualified_name"};
  std::vector<std::string> got = wire_keys(symbol);
  // 14 fixed fields and the three checked by position make 17; stopping here keeps `begin() + 14`
  // and `got[16]` inside the vector.
  ASSERT_GE(got.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 14), always);
  EXPECT_EQ(got[14], "visibility");  // stored for this symbol
  EXPECT_EQ(got[15], "module");
  EXPECT_EQ(got[16], "ref_count");
  EXPECT_EQ(symbol["signature"], "def helper(x)");

  Json outline = ok("file_outline", Json{{"path", "src/app/models.py"}, {"limit", 2}});
  ASSERT_TRUE(outline.is_array());
  // The outer 2 is the pair of rows and total, not the limit. The limit shows in `outline[0]`,
  // which holds 2 rows, while the total stays at all 5.
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(outline[0].size(), 2u);
  EXPECT_EQ(outline[1], 5);
  Json files = ok("list_files", Json{{"path_glob", "src/*"}});
  EXPECT_EQ(files[1], 2);
  EXPECT_EQ(files[0][0]["path"], "src/app/main.py");

  Json names = ok("symbol_names", Json{{"path", "src/app/models.py"}});
  EXPECT_EQ(names["names"][3], Json::parse(R"(["helper","function",15])"));

  // The import of the same name ranks after the symbol.
  Json search = ok("search_symbols", Json{{"query", "helper"}});
  EXPECT_EQ(search[0][0]["id"], helper);
  EXPECT_EQ(search[0][1]["kind"], "import");
  EXPECT_EQ(search[0][1]["name"], "helper");
  // An import hit shares the result list with symbols but has no symbol id, so a client cannot
  // pass every hit on to `get_symbol`.
  EXPECT_TRUE(search[0][1]["id"].is_null());
}

TEST_F(ReadWire, ReferenceShapesSpansTextAndState) {
  auto helper = project_.id_of("helper", "function");
  Json plain = ok("find_references", Json{{"symbol_id", helper}});
  ASSERT_TRUE(plain.is_array());
  // This counts the elements of the answer, not the references. Asking for `exclude_tests`
  // lengthens the array to five, and asking for the breakdown turns it into an object.
  EXPECT_EQ(plain.size(), 3u);  // rows, definition, total
  Json with_exclude = ok("find_references", Json{{"symbol_id", helper}, {"exclude_tests", true}});
  ASSERT_TRUE(with_exclude.is_array());
  EXPECT_EQ(with_exclude.size(), 5u);
  EXPECT_EQ(with_exclude[0].size(), 4u);  // the test file's two references left out
  Json breakdown = ok("find_references", Json{{"symbol_id", helper}, {"resolution_breakdown", true}});
  EXPECT_EQ(wire_keys(breakdown), (std::vector<std::string>{"rows", "definition", "counts"}));
  EXPECT_EQ(breakdown["counts"]["visible_resolved"], 4);
  // Asked `with_symbol`, a page object is followed by the symbol's row as
  // `get_symbol` answers it, and is otherwise the same.
  const Json row = ok("get_symbol", Json{{"id", helper}});
  for (const char* method : {"find_references", "find_callers"}) {
    Json page = ok(method, Json{{"symbol_id", helper}, {"resolution_breakdown", true}});
    Json with_row = ok(method, Json{{"symbol_id", helper}, {"resolution_breakdown", true}, {"with_symbol", true}});
    ASSERT_TRUE(with_row.is_object() && with_row.contains("symbol")) << method;
    EXPECT_EQ(wire_keys(with_row).back(), "symbol") << method;
    EXPECT_EQ(with_row["symbol"], row) << method;
    with_row.erase("symbol");
    // Comparing the dumps checks the serialized text, so a changed field order would fail too.
    EXPECT_EQ(with_row.dump(), page.dump()) << method;
  }
  // Asked `with_freshness`, a page whose population, as its resolution
  // filter counts it, is empty ends with the freshness `index_freshness`
  // answers; any other page is the same without it.
  index_->set_freshness_cache_age(std::chrono::hours(1));
  // The hour set above lets this one answer stand for the rest of the test; a freshness computed
  // anew for a later page might not equal it.
  const Json freshness = ok("index_freshness", Json::object());
  const auto main_id = project_.id_of("main", "function");
  // `carried` follows the population left by the filter, not the symbol alone: `helper` has
  // by-name references but none that counts as a caller, so `name_fallback` carries the freshness
  // for `find_callers` and not for `find_references`.
  const struct {
    const char* method;
    std::int64_t id;
    std::optional<std::string> resolution;
    bool carried;
  } pages[] = {
      {"find_callers", main_id, std::nullopt, true},
      {"find_references", main_id, std::nullopt, true},
      {"find_callers", main_id, "resolved", true},
      {"find_callers", helper, std::nullopt, false},
      {"find_references", helper, "resolved", false},
      {"find_references", helper, "name_fallback", false},
      {"find_callers", helper, "name_fallback", true},
  };
  for (const auto& p : pages) {
    Json params{{"symbol_id", p.id}, {"resolution_breakdown", true}};
    // Without a filter the parameter is left out altogether rather than sent as null.
    if (p.resolution) params["resolution"] = *p.resolution;
    Json page = ok(p.method, params);
    params["with_freshness"] = true;
    Json with_freshness = ok(p.method, params);
    const std::string label = std::string(p.method) + " " + std::to_string(p.id) + " " + p.resolution.value_or("-");
    ASSERT_TRUE(with_freshness.is_object()) << label;
    EXPECT_EQ(with_freshness.contains("index_freshness"), p.carried) << label;
    if (!with_freshness.contains("index_freshness")) {
      EXPECT_EQ(with_freshness.dump(), page.dump()) << label;
      continue;
    }
    EXPECT_EQ(wire_keys(with_freshness).back(), "index_freshness") << label;
    EXPECT_EQ(with_freshness["index_freshness"], freshness) << label;
    with_freshness.erase("index_freshness");
    EXPECT_EQ(with_freshness.dump(), page.dump()) << label;
  }

  // The callee triple takes the row as a fourth element.
  Json callees = ok("find_callees", Json{{"symbol_id", helper}});
  Json callees_with_row = ok("find_callees", Json{{"symbol_id", helper}, {"with_symbol", true}});
  ASSERT_TRUE(callees.is_array() && callees_with_row.is_array());
  ASSERT_EQ(callees_with_row.size(), 4u);
  EXPECT_EQ(callees_with_row[3], row);
  callees_with_row.erase(3);
  EXPECT_EQ(callees_with_row.dump(), callees.dump());
  // An empty one takes the asked freshness after the row.
  EXPECT_EQ(ok("find_callees", Json{{"symbol_id", main_id}, {"with_symbol", true}, {"with_freshness", true}}).size(), 4u);
  // `helper` calls nothing, so its total is 0 and the length is 3 + row + freshness = 5. `main`
  // has callees, so the same request above stops at 4.
  Json none = ok("find_callees", Json{{"symbol_id", helper}, {"with_symbol", true}, {"with_freshness", true}});
  ASSERT_EQ(none.size(), 5u) << none.dump();
  EXPECT_EQ(none[1], 0);
  EXPECT_EQ(none[4], freshness);

  Json span = ok("read_span", Json{{"abs_path", (project_.root() / "NOTES.md").string()},
                                   {"start_line", 2},
                                   {"context_lines", 1}});
  EXPECT_EQ(span, "notes about helper\nsecond line");

  Json text = ok("search_text", Json{{"query", "helper"}});
  EXPECT_EQ(text[1], 4);
  // The file is found by its path, so the order of the hits is not fixed here.
  for (const auto& hit : text[0]) {
    if (hit["path"] == "src/app/models.py") {
      EXPECT_EQ(hit["matches_in_file"]["lines"], Json::parse("[9,15,23]"));
    }
  }

  Json overlap =
      ok("symbols_overlapping", Json{{"path", "src/app/models.py"}, {"ranges", Json::parse("[[15,16]]")}});
  EXPECT_EQ(overlap["content_hash"].size(), 16u);
  EXPECT_EQ(overlap["claim"]["claimed_by_active"], true);
  EXPECT_EQ(overlap["facts"]["state"], "accepted");
  EXPECT_EQ(overlap["symbols"][0]["symbol"]["name"], "helper");

  Json stats = ok("stats", Json::object());
  EXPECT_EQ(stats["files"], 4);

  // Called without `ok` because this answer need not report any index reads: both an absent record
  // and an empty one pass below. The claims stand in the order of the paths asked.
  auto claims = server_->call("path_claims", Json{{"paths", Json::array({"src/app/models.py", "x.png"})}});
  ASSERT_TRUE(claims.result.has_value());
  EXPECT_FALSE(claims.index_reads.has_value() && !claims.index_reads->reads.empty());
  EXPECT_EQ((*claims.result)["claims"][0]["claimed_by"], "builtin");
  EXPECT_EQ((*claims.result)["claims"][1]["reason"], "ineligible_extension");
}

TEST_F(ReadWire, EachPageReadsOneSnapshotWhenTheWriterCommitsBetweenPages) {
  auto first = server_->call("list_files", Json{{"path_glob", "*"}, {"limit", 2}});
  ASSERT_TRUE(first.result.has_value() && first.index_reads.has_value());
  EXPECT_EQ((*first.result)[1], 4);
  project_.write("src/app/extra.py", "def extra():\n    return 1\n");
  project_.reindex();
  // The offset applies to the new state: of 5 files, 3 remain after skipping 2, and the limit cuts
  // them to 2.
  auto second = server_->call("list_files", Json{{"path_glob", "*"}, {"limit", 2}, {"offset", 2}});
  ASSERT_TRUE(second.result.has_value() && second.index_reads.has_value());
  EXPECT_EQ((*second.result)[1], 5);
  EXPECT_EQ((*second.result)[0].size(), 2u);
  // Each page names the one snapshot it read, and the two differ.
  ASSERT_EQ(first.index_reads->reads.size(), 1u);
  ASSERT_EQ(second.index_reads->reads.size(), 1u);
  const auto& a = first.index_reads->reads.begin()->second;
  const auto& b = second.index_reads->reads.begin()->second;
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0], b[0]);
}

TEST_F(ReadWire, ACommitDuringACallIsNotSeenByItsLaterStatements) {
  CallContext call;
  CallScope scope(call);
  // The checkout has to come before the write: the lease's read transaction fixes the state that
  // both later statements see.
  auto lease = index_->pool()->checkout();
  ASSERT_TRUE(lease.ok() && lease->began());
  // The writer commits after the call took its snapshot, before the page's
  // count and rows are read.
  project_.write("src/app/extra.py", "def extra():\n    return 1\n");
  project_.reindex();
  auto total = count_listed_files(lease->connection(), "*");
  ASSERT_TRUE(total.ok());
  auto page = query_list_files(lease->connection(), "*", 10, 0, *total);
  ASSERT_TRUE(page.ok());
  // With the new file seen the total would be 5, as in the test above. The limit of 10 leaves room
  // for it, so 4 rows come from the snapshot and not from a cut page.
  EXPECT_EQ(page->total, 4u);
  EXPECT_EQ(page->rows.size(), 4u);
}

}  // namespace
}  // namespace vossik::daemon::testing
