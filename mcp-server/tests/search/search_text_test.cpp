/*
 * Checks the search tools from their small parts up to whole calls: reply text, cursor
 * fingerprints, result orderings, then `search_text` run through its handler. The handler tests
 * attach `ScriptedBackend` objects to an `IndexServer`; a test sets `on_search_text` to decide
 * what the index answers, makes a call and reads the reply as JSON. Because the test and the
 * server work with the same backend object, a script can be replaced between two calls. Whole-word
 * and line-text tests also write real files under `ScratchRoots`, since those results depend on
 * disk content as well as on the index. Many expectations compare complete JSON text, so key order
 * and left-out keys are part of what is pinned.
 */
#include <gtest/gtest.h>

#include "encoding/rows/result_orderings_internal.hpp"
#include "encoding/tool_replies/search_replies_internal.hpp"
#include "search/search_test_support.hpp"
#include "support/cursors_internal.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

// --- reply shapes

TextHitRow sample_row() {
  TextHit h;
  h.path = "a.py";
  h.lang = "python";
  h.kind = "code";
  h.line = 10;
  h.snippet = "x\n\n   y";
  h.matches_in_file = FileMatches{2, {10, 12}, false, {}, {}, {}, {}};
  h.snippet_line = 12;
  return TextHitRow{"primary", h, snippet_origin_of(10, 12)};
}

TEST(SearchEnvelope, TextRowsInBothOrders) {
  FanOutEnvelope e;
  // Set but empty, so the reply prints `"projects_warming":[]`. Fields left unset, such as
  // `projects_excluded_from_fan_out`, are absent from the expected text, while an unset
  // `next_cursor` is printed as null.
  e.projects_warming = std::vector<std::string>{};
  e.total = 1;
  EXPECT_EQ(reply_text(search_text_reply_origin_first(e, {sample_row()})),
            R"({"projects_warming":[],"results":[{"project":"primary","snippet_origin":"other_line","path":"a.py",)"
            R"("lang":"python","kind":"code","line":10,"snippet":"x\n\n   y","matches_in_file":{"count":2,)"
            R"("lines":[10,12],"lines_truncated":false},"snippet_line":12}],"total":1,"next_cursor":null})");
  // The concise row folds whitespace in the snippet, so `x\n\n   y` becomes `x y`. The match list
  // stays whole, and `snippet_origin` moves from just after `project` to the end of the row.
  EXPECT_EQ(reply_text(search_text_reply_origin_last(e, {concise_text_hit_row(sample_row())})),
            R"({"projects_warming":[],"results":[{"project":"primary","path":"a.py","lang":"python","kind":"code",)"
            R"("line":10,"snippet":"x y","matches_in_file":{"count":2,"lines":[10,12],"lines_truncated":false},)"
            R"("snippet_line":12,"snippet_origin":"other_line"}],"total":1,"next_cursor":null})");
}

// The full row prints unset fields such as `signature` and `parent_id` as null, so its set of keys
// is stable. The concise row drops those keys along with `lang` and the columns, but keeps
// `ref_count`.
TEST(SearchEnvelope, SymbolRowsInBothForms) {
  FanOutEnvelope e;
  e.projects_excluded_from_fan_out = std::vector<std::string>{"wt"};
  e.total = 3;
  e.next_cursor = "fan:v2:0000abcd:primary=1";
  e.note = "n";
  SymbolRow r = symbol_row(7, "Widget", "class", "m.py", 3, 9);
  r.ref_count = 2;
  EXPECT_EQ(reply_text(search_symbols_fan_out_reply(e, {FanOutSymbolRow{"primary", r}})),
            R"({"projects_excluded_from_fan_out":["wt"],"results":[{"project":"primary","id":7,"name":"Widget",)"
            R"("kind":"class","lang":"python","path":"m.py","start_line":3,"start_col":0,"end_line":9,"end_col":0,)"
            R"("signature":null,"doc":null,"parent_id":null,"container_name":null,"qualified_name":null,)"
            R"("module":null,"ref_count":2}],"total":3,"next_cursor":"fan:v2:0000abcd:primary=1","note":"n"})");
  EXPECT_EQ(reply_text(search_symbols_fan_out_reply_concise(e, {concise_symbol_row(r, std::string("primary"))})),
            R"({"projects_excluded_from_fan_out":["wt"],"results":[{"project":"primary","id":7,"name":"Widget",)"
            R"("kind":"class","path":"m.py","start_line":3,"end_line":9,"ref_count":2}],"total":3,)"
            R"("next_cursor":"fan:v2:0000abcd:primary=1","note":"n"})");
}

TEST(SearchEnvelope, Blocks) {
  FanOutEnvelope e;
  // The third argument marks the window as full even though examined and available are equal at
  // 1000. With equal counts nothing else would show that candidates may have been cut off, so
  // `saturated` is true and `total_exact` false.
  e.whole_word_window = whole_word_window(1000, 1000, true, false);
  e.text_scan = text_scan_block({"to"}, 0);
  // A spelling without a total stands for a count that was not obtained. It is printed with no
  // `total` key, so a reader can't mistake it for a measured 0.
  e.separator_scan = SeparatorScan{{{"source_map", 3}, {"sourcemap", std::nullopt}}};
  EmptyPopulation p;
  p.basis = "measured";
  p.note = "n";
  e.empty_population = p;
  e.hint = "h";
  e.snippet_origin_semantics = std::string(kSnippetOriginSemantics);
  // Parsed into `ordered_json`, which keeps keys in the order they were written; a plain
  // `nlohmann::json` would sort them and the key check below would prove nothing about the writer.
  const Json v = Json::parse(reply_text(search_text_reply_origin_first(e, {})));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "total", "next_cursor", "hint", "whole_word_window", "text_scan",
                                            "separator_scan", "empty_population", "snippet_origin_semantics"}));
  EXPECT_EQ(v["whole_word_window"].dump(),
            R"({"candidate_limit":1000,"candidates_examined":1000,"candidates_available":1000,"saturated":true,)"
            R"("total_exact":false,"semantics":")" +
                std::string(kWindowFilledSemantics) + "\"}");
  EXPECT_EQ(v["text_scan"]["total_basis"], "not_searched");
  EXPECT_EQ(v["text_scan"]["reliable"], false);
  EXPECT_EQ(v["text_scan"]["minimum_term_chars"], 3);
  EXPECT_EQ(v["separator_scan"]["variants"].dump(), R"([{"query":"source_map","total":3},{"query":"sourcemap"}])");
  // The same short-term block changes its basis with the total: 0 hits gives `not_searched`, while
  // 12 hits gives `floor`, because the short term may have had matches that were not counted.
  EXPECT_EQ(text_scan_block({"ab"}, 12).total_basis, "floor");

  // The window's three states.
  EXPECT_FALSE(whole_word_window(800, 800, false, false).saturated);
  EXPECT_TRUE(whole_word_window(800, 800, false, false).total_exact);
  EXPECT_EQ(whole_word_window(800, 800, false, true).semantics, kWindowShortTermsSemantics);
  // More candidates available than examined (1500 against 1000) is enough to saturate the window,
  // even with the third argument false.
  EXPECT_TRUE(whole_word_window(1000, 1500, false, false).saturated);
  EXPECT_FALSE(whole_word_window(1200, 1200, false, false).saturated);  // two projects, neither window full

  // Asks for 5000 lines against a limit of 1000. Both numbers appear in the reply, so a caller can
  // see that the request was reduced. `not_widened` is absent while it is empty and appears with
  // its first entry.
  LineBudget b;
  b.max_lines_per_file = 1000;
  b.requested = 5000;
  b.call_budget = 2000;
  EXPECT_EQ(line_budget_to_json(b).dump(),
            R"({"max_lines_per_file":1000,"requested":5000,"call_budget":2000,"budget_scope":"per_query",)"
            R"("lines_source":"disk","widened":0})");
  b.not_widened.push_back({"a.py", "unreadable"});
  EXPECT_EQ(line_budget_to_json(b)["not_widened"].dump(), R"([{"path":"a.py","reason":"unreadable"}])");
}

TEST(SearchEnvelope, FileMatchesWithTextsAndEnclosures) {
  std::string out;
  CompactWriter w(out);
  FileMatches m{3, {4, 9}, true, std::vector<MatchLine>{{4, "a", false}, {9, "b\u2026", true}}, {},
                std::vector<MatchEnclosure>{{4, EnclosingSymbol{"f", "function", 2}}, {9, std::nullopt}}, {}};
  write_file_matches(w, m);
  EXPECT_EQ(out,
            R"({"count":3,"lines":[4,9],"lines_truncated":true,"line_text":[{"line":4,"text":"a"},)"
            R"({"line":9,"text":"b…","text_truncated":true}],"enclosing":[{"line":4,"symbol":{"name":"f",)"
            R"("kind":"function","start_line":2}},{"line":9}]})");
}

// --- cursor bindings and snapshot tokens

TEST(SearchFingerprint, BindsQueryAndFiltersOnly) {
  SearchTextArgs a;
  const std::string base = search_text_fingerprint("foo", a);
  EXPECT_EQ(base.size(), 8u);
  SearchTextArgs other = a;
  // These four arguments change how much of the result is shown, not which files match. They must
  // stay out of the fingerprint, or a caller could not change the page size while following a
  // cursor.
  other.limit = 3;
  other.context_tokens = 9;
  other.line_text = true;
  other.max_lines_per_file = 40;
  EXPECT_EQ(search_text_fingerprint("foo", other), base);
  for (auto change : std::vector<std::function<void(SearchTextArgs&)>>{
           [](SearchTextArgs& x) { x.lang = "python"; }, [](SearchTextArgs& x) { x.path_glob = "src/*"; },
           [](SearchTextArgs& x) { x.category = "code"; }, [](SearchTextArgs& x) { x.whole_word = true; }}) {
    // Starts again from `a` for each change, so each filter has to alter the fingerprint by
    // itself. With changes piled up, a filter missing from the hash would be hidden by the one
    // before it.
    SearchTextArgs changed = a;
    change(changed);
    EXPECT_NE(search_text_fingerprint("foo", changed), base);
  }
  EXPECT_NE(search_text_fingerprint("fob", a), base);
  SearchSymbolsArgs s;
  // The same query text with default arguments gives a different fingerprint for the symbol
  // search, so the two tools' bindings can't be confused with each other.
  EXPECT_NE(search_symbols_fingerprint("foo", s), base);
  SearchSymbolsArgs k = s;
  k.kind = "class";
  EXPECT_NE(search_symbols_fingerprint("foo", k), search_symbols_fingerprint("foo", s));
  k = s;
  k.limit = 5;
  EXPECT_EQ(search_symbols_fingerprint("foo", k), search_symbols_fingerprint("foo", s));
}

// An empty `revision` scripts a read that succeeds but has nothing to report. That is a different
// case from a plain `ScriptedBackend`, whose read fails; the token test needs both.
std::shared_ptr<ScriptedBackend> revision_backend(std::optional<ContentRevision> revision) {
  auto b = std::make_shared<ScriptedBackend>();
  b->on_read_content_revision = [revision]() -> Result<std::optional<ContentRevision>> { return revision; };
  return b;
}

TEST(FanOutSnapshotToken, HashesNamedRevisionsInFanOutOrder) {
  auto primary = revision_backend(ContentRevision{"i1", "n1", 7});
  auto alpha = revision_backend(ContentRevision{"i2", "n2", 42});
  std::vector<FanOutTarget> projects{{"primary", primary, "/p"}, {"alpha", alpha, "/a"}};
  // Pinned as a literal because the token ends up bound into cursors: a change to what is hashed,
  // or to the order of the projects, shows up here. An empty project list still produces a token.
  EXPECT_EQ(fan_out_snapshot_token(projects), "63f3e457229a5d8b7ed35c52d7f47e3a0307a55ca501c84d9e4c9cec62e9658f");
  EXPECT_EQ(fan_out_snapshot_token({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One project without a revision removes the token for the whole set, although `primary` and
  // `alpha` still have theirs. A token over only some of the projects would hide changes in the
  // others.
  projects.push_back({"beta", revision_backend(std::nullopt), "/b"});
  EXPECT_EQ(fan_out_snapshot_token(projects), std::nullopt);
  auto failing = std::make_shared<ScriptedBackend>();  // its read fails: no token, no error
  EXPECT_EQ(fan_out_snapshot_token({{"primary", failing, "/p"}}), std::nullopt);
}

// --- result orderings

FanOutSymbolRow fan_out_ranked(std::string name, std::string kind = "function", std::string project = "primary",
                       std::uint32_t col = 4, std::int64_t refs = 0, std::string path = "a.py", std::int64_t id = 1) {
  SymbolRow r = symbol_row(id, std::move(name), std::move(kind), std::move(path), 1);
  r.start_col = col;
  r.ref_count = refs;
  return FanOutSymbolRow{std::move(project), r};
}

std::vector<std::string> ranked_names(std::vector<FanOutSymbolRow> rows, std::string_view query) {
  // `stable_sort` leaves rows that compare equal in their input order. That is why cases here pass
  // rows in an order other than the expected one: a comparator that failed to tell them apart
  // would return the input and fail.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rank_search_hits(a, b, query); });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.project + ":" + r.row.name);
  return out;
}

TEST(ResultOrderings, SearchHits) {
  // Traces the match tiers for `Parse`: the whole name ignoring case (`parse`), then names that
  // start with it (`ParseError`), then names that contain it further in (`tryParse`). The input is
  // the exact reverse.
  EXPECT_EQ(ranked_names({fan_out_ranked("tryParse"), fan_out_ranked("ParseError"), fan_out_ranked("parse")}, "Parse"),
            (std::vector<std::string>{"primary:parse", "primary:ParseError", "primary:tryParse"}));
  EXPECT_EQ(ranked_names({fan_out_ranked("getUserName"), fan_out_ranked("fetch")}, "zz"),
            (std::vector<std::string>{"primary:fetch", "primary:getUserName"}));
  EXPECT_EQ(ranked_names({fan_out_ranked("run", "function", "primary", 250), fan_out_ranked("run", "function", "primary", 4, 0, "b.py")},
                         "run"),
            (std::vector<std::string>{"primary:run", "primary:run"}));
  // Both names start with `run`, and `runA` is first both in the input and alphabetically. Its
  // start column of 250 still puts it behind `runB` at column 4.
  auto minified = ranked_names({fan_out_ranked("runA", "function", "primary", 250), fan_out_ranked("runB", "function", "primary", 4)}, "run");
  EXPECT_EQ(minified.front(), "primary:runB");
  // `args_parser` wins because it starts with the query. Of the other two, `parse_args` stays
  // ahead of the longer `parse_args_v2` even though it is an import and the other is a function.
  EXPECT_EQ(ranked_names({fan_out_ranked("parse_args_v2"), fan_out_ranked("parse_args", "import"), fan_out_ranked("args_parser")}, "args"),
            (std::vector<std::string>{"primary:args_parser", "primary:parse_args", "primary:parse_args_v2"}));
  // The rows are identical apart from their project, so the project name settles the order and the
  // result does not depend on which project answered first.
  EXPECT_EQ(ranked_names({fan_out_ranked("x", "function", "beta"), fan_out_ranked("x", "function", "alpha")}, "x"),
            (std::vector<std::string>{"alpha:x", "beta:x"}));
  EXPECT_EQ(ranked_names({fan_out_ranked("getFoo", "function", "c"), fan_out_ranked("FooBar", "function", "b"), fan_out_ranked("foo", "function", "a")},
                         "Foo"),
            (std::vector<std::string>{"a:foo", "b:FooBar", "c:getFoo"}));
}

TEST(ResultOrderings, PathSymbolsCandidatesAndFileSymbols) {
  SymbolTable table;
  // Row 1 takes part only through the table: `in_test` points to it by `parent_id`, and the
  // ranking has to look the parent up to learn that `check` lives inside something named `tests`.
  SymbolRow test_class = symbol_row(1, "TestThing", "class", "src/a.py", 1, 50);
  test_class.name = "tests";
  SymbolRow in_test = symbol_row(2, "check", "function", "src/a.py", 2, 3);
  in_test.parent_id = 1;
  SymbolRow a_struct = symbol_row(3, "Point", "struct", "src/a.py", 60, 70);
  SymbolRow exported = symbol_row(4, "run", "function", "src/a.py", 80, 90);
  exported.visibility = "exported";
  exported.ref_count = 5;
  SymbolRow private_fn = symbol_row(5, "_run", "function", "src/a.py", 91, 95);
  private_fn.ref_count = 9;
  // The table stores copies, so it has to be filled after the edits to name, parent, visibility
  // and reference count above. Ids are optional and dereferenced here, so each row must have one.
  for (const auto& r : {test_class, in_test, a_struct, exported, private_fn}) table[*r.id] = r;
  std::vector<SymbolRow> pool{in_test, a_struct, private_fn, exported};
  std::stable_sort(pool.begin(), pool.end(), [&](const auto& a, const auto& b) { return rank_path_symbols(a, b, table); });
  std::vector<std::int64_t> ids;
  for (const auto& r : pool) ids.push_back(*r.id);
  // The exported function (4) comes before `_run` (5) although it has 5 references against 9, so
  // the reference count alone does not decide. The struct (3) follows, and the function inside
  // `tests` (2) ends up last, behind even the struct.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 5, 3, 2}));

  // Covers a candidate with each amount of knowledge. Ids 5 and 4 have priorities 0 and 4, and the
  // lower number goes first; 3 has a table row but no priority; 99 is in neither map and must sort
  // last without failing the lookup.
  std::unordered_map<std::int64_t, std::uint8_t> priority{{4, 4}, {5, 0}};
  std::unordered_map<std::int64_t, std::uint64_t> weight;
  CandidateKeys keys{priority, table, weight};
  std::vector<std::int64_t> candidates{99, 4, 3, 5};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](auto a, auto b) { return rank_context_candidates(a, b, keys); });
  EXPECT_EQ(candidates, (std::vector<std::int64_t>{5, 4, 3, 99}));

  // Ids 2 and 3 share the number 12, so their first field breaks the tie and `a` precedes `b`; id
  // 1 follows with 40. Id 7 has no record and goes to the end, giving 3, 2, 1, 7.
  std::unordered_map<std::int64_t, FileSymbolRecord> records{{1, {"x", "f", 40}}, {2, {"b", "f", 12}}, {3, {"a", "f", 12}}};
  std::vector<std::int64_t> file_ids{1, 2, 7, 3};
  std::stable_sort(file_ids.begin(), file_ids.end(), [&](auto a, auto b) { return order_file_symbols(a, b, records); });
  EXPECT_EQ(file_ids, (std::vector<std::int64_t>{3, 2, 1, 7}));
}

// --- search_text through its handler

class SearchTextCall : public ::testing::Test {
 protected:
  // Declared before `server`, so it is destroyed after it: members are destroyed in reverse order,
  // and the scratch directories outlive the server that was given their paths.
  ScratchRoots disk;
  IndexServer server;
  std::shared_ptr<ScriptedBackend> primary = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedBackend> alpha = std::make_shared<ScriptedBackend>();

  // `primary` is attached first, and the fan-out tests rely on its rows coming before those of
  // `alpha`.
  void attach_both() {
    attach_project(server, "primary", primary, disk.root("primary"));
    attach_project(server, "alpha", alpha, disk.root("alpha"));
    server.attach_wait = std::chrono::milliseconds(10);
  }

  // Refusals come back as JSON with an `error` key and protocol failures with `mcp_error`, so the
  // tests read good and bad outcomes through this one helper. `args` is taken by value, leaving
  // the caller's copy free to be changed for the next call.
  Json call(SearchTextArgs args) { return reply_json(search_text_call(server, args)); }
};

// A project with `n` matching files a0..a<n-1>, paged as the index pages.
void ten_files(ScriptedBackend& b, const std::string& prefix, std::uint64_t n = 10) {
  // `prefix` and `n` are captured by value because the script runs long after this function has
  // returned.
  b.on_search_text = [prefix, n](std::string, std::optional<std::string>, std::optional<std::string>,
                                 std::optional<std::string>, std::uint32_t, std::uint64_t limit,
                                 std::uint64_t offset) -> Result<TextHitPage> {
    TextHitPage page;
    // The total is the full match count whatever the page, as the fan-out needs it to add up
    // projects and to know whether rows remain. It is set even for a limit of 0.
    page.total = n;
    // With `n` 10, offset 5 and limit 5 this yields files 5 to 9. An offset at or past `n` yields
    // no rows, and that is how a finished project drops out of later pages.
    for (std::uint64_t i = offset; i < n && i < offset + limit; ++i)
      page.rows.push_back(text_hit(prefix + std::to_string(i) + ".py", 1));
    return page;
  };
}

TEST_F(SearchTextCall, FanOutPagesEachProjectByItsOwnOffset) {
  attach_both();
  ten_files(*primary, "p");
  ten_files(*alpha, "a");
  SearchTextArgs args;
  args.query = std::string("widget");
  // Smaller than one project's 10 files, so the first page is filled by `primary` alone and
  // `alpha` has to be left at offset 0.
  args.limit = 5;
  Json first = call(args);
  ASSERT_EQ(first["results"].size(), 5u) << first.dump();
  EXPECT_EQ(first["total"], 20);
  for (const auto& row : first["results"]) EXPECT_EQ(row["project"], "primary");
  const std::string cursor = first["next_cursor"].get<std::string>();
  EXPECT_EQ(cursor.rfind("fan:v2:", 0), 0u) << cursor;  // no revisions: no snapshot in the cursor
  // The cursor keeps one offset for each project: 5 rows of `primary` are used up, none of
  // `alpha`. A single shared offset could not say where to resume in each index.
  EXPECT_NE(cursor.find("alpha=0|primary=5"), std::string::npos) << cursor;

  std::set<std::string> seen;
  std::optional<std::string> next = cursor;
  for (const auto& row : first["results"]) seen.insert(row["project"].get<std::string>() + "/" + row["path"].get<std::string>());
  // Follows the cursors until one is null. `insert(...).second` is false for a row that was
  // already seen, so a repeated row fails at once, and the final size of 20 shows that no row was
  // skipped. The key includes the project because paths are only unique within one.
  while (next) {
    args.cursor = *next;
    Json page = call(args);
    for (const auto& row : page["results"]) {
      EXPECT_TRUE(seen.insert(row["project"].get<std::string>() + "/" + row["path"].get<std::string>()).second);
    }
    next = page["next_cursor"].is_null() ? std::nullopt : std::optional<std::string>(page["next_cursor"]);
  }
  EXPECT_EQ(seen.size(), 20u);

  // Another filter does not fit the cursor; another limit does.
  args.cursor = cursor;
  args.lang = "python";
  EXPECT_EQ(call(args)["error"], "invalid_cursor");
  // Cleared before the limit changes, so that the second check differs from the original call in
  // the limit alone.
  args.lang.reset();
  args.limit = 3;
  EXPECT_FALSE(call(args).contains("error"));
}

TEST_F(SearchTextCall, CountOnlyAndTheSnapshotBinding) {
  attach_both();
  ten_files(*primary, "p");
  ten_files(*alpha, "a");
  // Both scripts capture this by reference, so one assignment later moves both indexes to a new
  // revision without attaching anything again.
  std::int64_t revision = 1;
  for (auto* b : {primary.get(), alpha.get()}) {
    b->on_read_content_revision = [&revision]() -> Result<std::optional<ContentRevision>> {
      return std::optional<ContentRevision>(ContentRevision{"i", "n", revision});
    };
  }
  SearchTextArgs args;
  args.query = std::string("widget");
  // Limit 0 asks for the count only: the total is still 10 + 10, the list is empty, and there is
  // no cursor, since a page of no rows would give nothing to resume from.
  args.limit = 0;
  Json count = call(args);
  EXPECT_EQ(count["results"], Json::array());
  EXPECT_EQ(count["total"], 20);
  EXPECT_TRUE(count["next_cursor"].is_null());

  args.limit = 5;
  Json first = call(args);
  args.cursor = first["next_cursor"].get<std::string>();
  // Both backends report a revision here, so the cursor takes the `fan:v3:` form that carries the
  // snapshot; without revisions the same call gives `fan:v2:`.
  EXPECT_EQ(args.cursor->rfind("fan:v3:", 0), 0u);
  revision = 2;  // a commit between two pages
  Json refused = call(args);
  EXPECT_EQ(refused["error"], "invalid_cursor");
  // Query, filters and limit are unchanged, so the revision alone causes the refusal. Offsets
  // counted in the old snapshot could skip or repeat rows in the new one.
  EXPECT_NE(refused["hint"].get<std::string>().find("DIFFERENT index snapshot"), std::string::npos);
}

TEST_F(SearchTextCall, RefusalsComeInTheirOrder) {
  attach_both();
  ten_files(*primary, "p");
  ten_files(*alpha, "a");
  struct Case {
    std::function<void(SearchTextArgs&)> set;
    std::string query_echo;
    std::string hint_start;
  };
  for (const auto& c : std::vector<Case>{
           {[](SearchTextArgs& a) {
              // Breaks two rules at once, a zero line limit and an empty query list. The expected
              // answer names `max_lines_per_file`, which fixes that check as the earlier one.
              a.max_lines_per_file = 0;
              a.query = std::vector<std::string>{};
            },
            "max_lines_per_file", "`max_lines_per_file: 0`"},
           {[](SearchTextArgs& a) { a.query = std::string(" \t "); }, "query", "`query` is empty."},
           {[](SearchTextArgs& a) { a.query = std::vector<std::string>(9, "x"); }, "query", "9 queries exceeds"},
           {[](SearchTextArgs& a) {
              // The list form is what conflicts with a cursor, not the number of queries: even one
              // entry is refused here.
              a.query = std::vector<std::string>{"x"};
              a.cursor = "";
            },
            "cursor", "a cursor is bound to ONE query"},
           {[](SearchTextArgs& a) { a.query = std::vector<std::string>{}; }, "query", "`query` is an empty list."},
       }) {
    // Built afresh for each case, so an argument set by one case can't cause the refusal expected
    // from the next.
    SearchTextArgs args;
    c.set(args);
    Json r = call(args);
    EXPECT_EQ(r["error"], "invalid_arguments") << r.dump();
    // For these refusals the reply's `query` field holds the name of the argument at fault, such
    // as `cursor`, and not the text that was searched.
    EXPECT_EQ(r["query"], c.query_echo) << r.dump();
    EXPECT_EQ(r["hint"].get<std::string>().rfind(c.hint_start, 0), 0u) << r.dump();
  }
  // A blank third entry refuses the whole call after two entries ran.
  SearchTextArgs args;
  args.query = std::vector<std::string>{"widget", "gadget", "  "};
  primary->calls.clear();
  Json r = call(args);
  EXPECT_EQ(r["hint"].get<std::string>().rfind("one entry is empty.", 0), 0u);
  // Entries are checked as their turn comes, so `widget` and `gadget` have each reached `primary`
  // once by the time the blank is found. Their answers are dropped and the reply holds only the
  // refusal.
  EXPECT_FALSE(r.contains("batches"));
  EXPECT_EQ(primary->count("search_text"), 2u);
  // A single string with a cursor passes on; spaces around a word are searched as sent.
  std::string seen;
  primary->on_search_text = [&](std::string q, auto, auto, auto, std::uint32_t, std::uint64_t,
                                std::uint64_t) -> Result<TextHitPage> {
    seen = q;
    return TextHitPage{};
  };
  args.query = std::string(" widget ");
  // Restricts the call to the backend that records the query; `alpha` keeps its own script and
  // plays no part.
  args.project = "primary";
  call(args);
  EXPECT_EQ(seen, " widget ");
}

TEST_F(SearchTextCall, BatchEntriesAndSyntaxErrors) {
  attach_both();
  primary->on_search_text = [](std::string q, auto, auto, auto, std::uint32_t, std::uint64_t,
                               std::uint64_t) -> Result<TextHitPage> {
    // This error and `database is locked` further down differ only in their message. A syntax
    // message is the caller's mistake and is reported inside the entry, while the other fails the
    // whole call.
    if (q == "(bad") return Error("fts5: syntax error near \"(\"");
    TextHitPage page;
    page.total = 1;
    TextHit h = text_hit("a.py", 3);
    h.snippet_line.reset();  // unlocated
    page.rows.push_back(h);
    return page;
  };
  // Zero matches in `alpha`, so the first result of a batch entry is certain to be the unlocated
  // hit from `primary`.
  ten_files(*alpha, "a", 0);
  SearchTextArgs args;
  args.query = std::vector<std::string>{"widget", "(bad", "gadget"};
  Json r = call(args);
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  // The explanation of `snippet_origin` is given once for the whole reply, after the batches, and
  // is not repeated inside an entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"entries_refused", "batches", "snippet_origin_semantics"}));
  EXPECT_EQ(r["entries_refused"], 1);
  // Batches keep the order of the queries, so index 1 is `(bad`. The entries on both sides of it
  // are still answered: one bad query costs only its own entry.
  const Json& bad = r["batches"][1];
  EXPECT_EQ(bad["query"], "(bad");
  EXPECT_EQ(bad["error_subject"], "(bad");
  EXPECT_EQ(bad["error"], "search_text_syntax");
  EXPECT_FALSE(r["batches"][0].contains("snippet_origin_semantics"));
  EXPECT_EQ(r["batches"][0]["results"][0]["snippet_origin"], "unlocated");

  // A list of one answers in the batch form; a bad format refuses every entry.
  args.query = std::vector<std::string>{"widget", "gadget"};
  args.response_format = "fancy";
  Json formats = call(args);
  // The format is checked for each entry, so both are counted as refused. With no rows shown,
  // there is no snippet origin to explain and that key is left out.
  EXPECT_EQ(formats["entries_refused"], 2);
  EXPECT_FALSE(formats.contains("snippet_origin_semantics"));
  // Has to be cleared first, or the next call would be refused for its format and not show the
  // batch form of a normal answer.
  args.response_format.reset();
  args.query = std::vector<std::string>{"widget"};
  EXPECT_EQ(call(args)["batches"].size(), 1u);

  // A non-syntax failure is an MCP error, never a partial page.
  primary->on_search_text = [](auto...) -> Result<TextHitPage> { return Error("database is locked"); };
  args.query = std::string("widget");
  // -32603 is JSON-RPC's internal error code. `alpha` could still answer here, but a total without
  // `primary` would look complete.
  EXPECT_EQ(call(args)["mcp_error"], -32603);
}

// Counts that depend on which filters are passed: lang alone empties the
// result, category alone does not, the query matches 9 files.
void filter_counts(ScriptedBackend& b) {
  b.on_search_text = [](std::string q, std::optional<std::string> lang, std::optional<std::string>,
                        std::optional<std::string> category, std::uint32_t, std::uint64_t,
                        std::uint64_t) -> Result<TextHitPage> {
    TextHitPage page;
    // The spellings are tested before the `q != "widget"` branch, which answers 0 for everything
    // else and would swallow them. The branches after it depend only on which filters are present,
    // not on their values. Only totals are set; no rows are needed.
    if (q == "source_map") page.total = 3;
    else if (q == "source map") page.total = 1;
    else if (q == "sourcemap") return Error("database is locked");
    else if (q != "widget") page.total = 0;
    else if (lang && category) page.total = 0;
    else if (!lang && category) page.total = 4;
    else if (lang && !category) page.total = 0;
    else page.total = 9;
    return page;
  };
}

TEST_F(SearchTextCall, ZeroResultsExplainTheirFilters) {
  attach_project(server, "primary", primary, disk.root("primary"));
  filter_counts(*primary);
  SearchTextArgs args;
  args.query = std::string("widget");
  // The padding is deliberate: the reply must show the value as `rust`, without the spaces.
  args.lang = " rust ";
  args.category = "code";
  Json r = call(args);
  ASSERT_TRUE(r.contains("empty_population")) << r.dump();
  EXPECT_EQ(r["empty_population"].dump(),
            Json::parse(R"({"basis":"filtered","unfiltered_total":9,"filters":[{"arg":"lang","value":"rust","total_without":4,)"
            R"("alone_emptied_the_result":true},{"arg":"category","value":"code","total_without":0,)"
            R"("alone_emptied_the_result":false}],"note":"basis `filtered`: 9 file(s) match this query with every )"
            R"(filter dropped, so a FILTER YOU PASSED emptied this result, not the query. drop `lang` \u2014 each one )"
            R"(alone is enough to make this non-empty."})").dump());

  // Nothing matches at all: a measured absence; no filter: no block.
  args.query = std::string("nothing");
  Json measured = call(args);
  EXPECT_EQ(measured["empty_population"]["basis"], "measured");
  EXPECT_NE(measured["empty_population"]["note"].get<std::string>().find("across everything indexed"),
            std::string::npos);
  args.lang.reset();
  // A blank filter counts as not given. With `lang` cleared too, no filter is left to blame, so an
  // empty result carries no explanation.
  args.category = "   ";
  EXPECT_FALSE(call(args).contains("empty_population"));

  // Only the combination empties it.
  primary->on_search_text = [](std::string, std::optional<std::string> lang, std::optional<std::string>,
                               std::optional<std::string> category, std::uint32_t, std::uint64_t,
                               std::uint64_t) -> Result<TextHitPage> {
    TextHitPage page;
    // Either filter alone already gives 0 and only the unfiltered query gives 5. Removing one
    // argument therefore never helps, and the note must not single one out.
    page.total = (lang && category) ? 0 : (lang || category ? 0 : 5);
    return page;
  };
  args.query = std::string("widget");
  args.lang = "rust";
  args.category = "code";
  EXPECT_NE(call(args)["empty_population"]["note"].get<std::string>().find("no single argument is responsible"),
            std::string::npos);
}

TEST_F(SearchTextCall, SeparatorSpellingsAndShortTerms) {
  attach_project(server, "primary", primary, disk.root("primary"));
  filter_counts(*primary);
  SearchTextArgs args;
  args.query = std::string("source-map");
  Json r = call(args);
  // The query as typed finds nothing, which sets off a count for each other spelling. The script
  // fails for `sourcemap`, and that spelling is listed without a total: a failed side count must
  // not fail the search.
  EXPECT_EQ(r["separator_scan"]["variants"].dump(),
            R"([{"query":"source_map","total":3},{"query":"source map","total":1},{"query":"sourcemap"}])");
  EXPECT_EQ(r["separator_scan"]["matched_as"], kSeparatorMatchedAs);

  // A two-letter term: not searched, and no empty_population even with a filter.
  args.query = std::string("to");
  args.lang = "python";
  // Two characters is below the minimum of 3, so the zero says nothing about the files. Blaming
  // `lang` for it would be wrong, which is why the filter explanation is withheld.
  Json short_term = call(args);
  EXPECT_EQ(short_term["text_scan"]["total_basis"], "not_searched");
  EXPECT_EQ(short_term["text_scan"]["short_terms"], Json::array({"to"}));
  EXPECT_FALSE(short_term.contains("empty_population"));

  // Beside a term that matches: a floor.
  ten_files(*primary, "p", 3);
  args.lang.reset();
  // `OR` is itself two letters long but is an operator, so only `ab` is reported as short. The 3
  // files come from `widget`, which makes the total a lower bound.
  args.query = std::string("ab OR widget");
  Json floor = call(args);
  EXPECT_EQ(floor["text_scan"]["total_basis"], "floor");
  EXPECT_EQ(floor["text_scan"]["short_terms"], Json::array({"ab"}));
}

TEST(SeparatorVariants, Spellings) {
  using V = std::vector<std::string>;
  // Spellings come in a fixed order, hyphen, underscore, space, joined, with the query's own
  // spelling left out. `source-map` therefore starts at the underscore, and ` source map ` is
  // trimmed first and skips the space. `a--b` equals none of the four, so it gets them all.
  EXPECT_EQ(separator_variants("source-map"), (V{"source_map", "source map", "sourcemap"}));
  EXPECT_EQ(separator_variants(" source map "), (V{"source-map", "source_map", "sourcemap"}));
  EXPECT_EQ(separator_variants("a--b"), (V{"a-b", "a_b", "a b", "ab"}));
  // Quotes, `*`, parentheses, a column prefix, `OR` and `NEAR` give a query a meaning in FTS5 that
  // respelling would change, so these get no variants. `NEARby` shows that a word merely starting
  // with `NEAR` is left alone too. `plain` has no separator, and `-` has no words around one.
  for (const char* none : {"\"source map\"", "foo*", "(a b)", "col:x", "a OR b", "x NEARby z", "plain", "-"})
    EXPECT_TRUE(separator_variants(none).empty()) << none;
}

TEST(SearchHints, BroadMatchAbove200) {
  // The limit itself is still quiet; the hint starts at 201. The query is quoted with its outer
  // spaces because that is the text that was searched.
  EXPECT_EQ(broad_match_hint(200, "x"), std::nullopt);
  EXPECT_EQ(*broad_match_hint(201, " x "),
            "Broad match: 201 files contain \" x \". Narrow with `path_glob`/`lang`/`category`, pass `whole_word=true`, "
            "or use `search_symbols` if you're looking for a definition.");
}

// --- whole words, widening and line texts on files

TEST_F(SearchTextCall, WholeWordKeepsWordsOnBothRoads) {
  // Each file settles one question about `foo`: a dot ends a word, `foobar` is not a match, a
  // later line can hold the word when the first doesn't, and `FOO` in other case does not count.
  disk.write("primary", "dotted.py", "x = foo.bar\n");
  disk.write("primary", "joined.py", "foobar = 1\n");
  disk.write("primary", "later.py", "a foobar\nb\nc\nfoo here\n");
  disk.write("alpha", "upper.py", "FOO = 1\n");
  disk.write("alpha", "word.py", "# foo\n");
  attach_both();
  // The returned script owns its copy of the hits and ignores limit and offset, so each request
  // gets the full list. Its `auto...` parameters let one lambda fit the script's long signature.
  auto pages = [](std::vector<TextHit> hits) {
    return [hits](auto...) -> Result<TextHitPage> {
      TextHitPage page;
      page.total = hits.size();
      page.rows = hits;
      return page;
    };
  };
  TextHit later = text_hit("later.py", 1, 2, {1, 4});
  later.snippet_line = 1;
  primary->on_search_text = pages({text_hit("dotted.py", 1), text_hit("joined.py", 1), later, text_hit("../escape.py", 1)});
  alpha->on_search_text = pages({text_hit("upper.py", 1), text_hit("word.py", 1)});
  SearchTextArgs args;
  args.query = std::string("foo");
  args.whole_word = true;
  Json fan = call(args);
  std::vector<std::string> paths;
  for (const auto& row : fan["results"]) paths.push_back(row["project"].get<std::string>() + ":" + row["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"primary:dotted.py", "primary:later.py", "alpha:word.py"}));
  EXPECT_EQ(fan["total"], 3);
  EXPECT_EQ(fan["results"][1]["line"], 4);  // the first whole-word line, not the first substring line
  EXPECT_EQ(fan["results"][1]["snippet_origin"], "other_line");
  EXPECT_EQ(fan["results"][1]["matches_in_file"]["count"], 1);
  // All 4 hits of `primary` and 2 of `alpha` were examined, including `../escape.py`, which is
  // dropped because it leads out of the project root. Neither window was full, so the total of 3
  // is exact.
  EXPECT_EQ(fan["whole_word_window"]["candidates_examined"], 6);
  EXPECT_EQ(fan["whole_word_window"]["total_exact"], true);

  args.project = "primary";
  Json single = call(args);
  EXPECT_EQ(single["total"], 2);
  EXPECT_EQ(single["results"][0]["path"], "dotted.py");

  // An FTS5 expression is refused, an empty phrase matches nothing.
  TextHit expression = text_hit("dotted.py", 1);
  // For a query with no literal text the index sends no match list, only this reason. There is no
  // word to look for in the file, so the call is refused and not answered with zero.
  expression.matches_in_file.reset();
  expression.matches_in_file_unmeasured = "no_literal_spelling";
  primary->on_search_text = pages({expression});
  args.query = std::string("foo*");
  EXPECT_EQ(call(args)["error"], "whole_word_expression_unsupported");
  primary->on_search_text = pages({text_hit("dotted.py", 1)});
  args.query = std::string("\"\"");
  Json empty = call(args);
  // The index did return a hit, but nothing is left of the phrase once its quotes are removed.
  // `whole_word_matcher` gives a null pattern for it, and the result is empty, not an error.
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["results"], Json::array());
}

// An index that lists bare files, as the daemon does; `forget` is a file
// it no longer matches by the time the page's full rows are asked for.
class BareListing : public ScriptedBackend {
 public:
  std::optional<std::string> forget;
  // Keeps the path list of each request in order, so a test can check how many requests were made
  // and which files they covered.
  std::vector<std::vector<std::string>> rows_asked;

  // Runs the scripted search and then strips its hits, so both ways of searching start from the
  // same data and their replies can be compared directly.
  Result<TextFiles> search_text_files(std::string query, std::optional<std::string> lang,
                                      std::optional<std::string> path_glob, std::optional<std::string> category,
                                      std::uint32_t context_tokens, std::uint64_t limit) override {
    VOSSIK_TRY_ASSIGN(TextHitPage page, search_text(query, lang, path_glob, category, context_tokens, limit, 0));
    for (auto& hit : page.rows) {
      // Starts from a default hit and copies in only path, language and kind. Lines, snippet and
      // counts are lost, so a caller that used them without asking for the full rows would give a
      // different answer.
      TextHit bare;
      bare.path = hit.path;
      bare.lang = hit.lang;
      bare.kind = hit.kind;
      // This reason has to survive the stripping. Without it, a hit for an expression such as
      // `foo*` would look the same as one for a literal word.
      if (hit.matches_in_file_unmeasured == "no_literal_spelling") bare.matches_in_file_unmeasured = "no_literal_spelling";
      hit = std::move(bare);
    }
    return TextFiles{std::move(page), false};
  }
  Result<TextHitPage> search_text_rows(std::string query, std::uint32_t context_tokens,
                                       std::vector<std::string> paths) override {
    rows_asked.push_back(paths);
    // The filters are left out because the paths were already chosen by a filtered search. The
    // loops below return rows in the order of the requested paths, not in the index's order.
    VOSSIK_TRY_ASSIGN(TextHitPage all, search_text(query, {}, {}, {}, context_tokens, 1000, 0));
    TextHitPage out;
    bool forgot = false;
    for (const auto& path : paths) {
      for (const auto& hit : all.rows) {
        if (hit.path != path) continue;
        // An empty `forget` compares unequal to any string, so nothing is skipped unless a test
        // has set it.
        if (hit.path == forget) {
          forgot = true;
          continue;
        }
        out.rows.push_back(hit);
      }
    }
    // Cleared only after the whole request is served, so the file is missing from this one answer
    // and back in the next. A retry then finds the full result.
    if (forgot) forget.reset();
    out.total = out.rows.size();
    return out;
  }
};

TEST(WholeWordRows, BareWindowsAnswerAsFullRows) {
  ScratchRoots disk;
  IndexServer server;
  auto primary = std::make_shared<BareListing>();
  auto alpha = std::make_shared<BareListing>();
  attach_project(server, "primary", primary, disk.root("primary"));
  attach_project(server, "alpha", alpha, disk.root("alpha"));
  server.attach_wait = std::chrono::milliseconds(10);
  // Words only past the first candidates, one after a two-byte letter (no
  // boundary) and one after a two-byte punctuation mark (a boundary).
  std::vector<TextHit> p_hits, a_hits;
  // In `primary` the word stands only in f8 and f11, in `alpha` only in f4 and f9, which gives the
  // totals of 2 and 4 checked below. f7 holds the word after an accented letter and must not
  // count.
  for (int i = 0; i < 12; ++i) {
    const std::string path = "f" + std::to_string(i) + ".py";
    std::string body = "foobar = 1\n";
    if (i == 7) body = "x\n\u00e9foo\n";
    if (i == 8 || i == 11) body = "# foobar\nx = \u00abfoo\u00bb\n";
    disk.write("primary", path, body);
    disk.write("alpha", path, i % 5 == 4 ? "foo()\n" : "foobar()\n");
    TextHit hit = text_hit(path, 1, 1, {1});
    // The number ties each snippet to its file, so a row paired with the wrong snippet would be
    // noticed.
    hit.snippet = "<<foo>>bar " + std::to_string(i);
    p_hits.push_back(hit);
    a_hits.push_back(hit);
  }
  auto pages = [](std::vector<TextHit> hits) {
    return [hits](auto...) -> Result<TextHitPage> { return TextHitPage{hits, hits.size()}; };
  };
  primary->on_search_text = pages(p_hits);
  alpha->on_search_text = pages(a_hits);

  // Collects the dumps of all pages, so the two ways of searching are compared on rows, totals and
  // cursors alike. `args` is a copy: the cursor moves on inside the walk, and the second walk
  // starts again from the first page.
  auto walk = [&](SearchTextArgs args, bool complete) {
    std::vector<std::string> replies;
    // At most 4 rows match, so 20 pages is ample; the bound stops the test from looping forever on
    // a cursor that never ends.
    for (int page = 0; page < 20; ++page) {
      Json r = reply_json(search_text_query(server, args, "foo", complete));
      replies.push_back(r.dump());
      if (!r.contains("next_cursor") || r["next_cursor"].is_null()) break;
      args.cursor = r["next_cursor"].get<std::string>();
    }
    return replies;
  };
  for (std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>("primary")}) {
    for (std::uint64_t limit : {1u, 2u, 20u}) {
      SearchTextArgs args;
      args.query = std::string("foo");
      args.whole_word = true;
      args.project = project;
      args.limit = limit;
      // Line texts are requested only with limit 2 and a line limit only with limit 1, so the
      // three page sizes also cover those options.
      args.line_text = limit == 2;
      args.max_lines_per_file = limit == 1 ? std::optional<std::uint64_t>(3) : std::nullopt;
      const auto bare = walk(args, false);
      EXPECT_EQ(bare, walk(args, true)) << project.value_or("fan-out") << " " << limit;
      Json first = Json::parse(bare.front());
      EXPECT_EQ(first["total"], project ? 2 : 4) << first.dump();
      EXPECT_EQ(first["results"][0]["path"], "f8.py") << first.dump();
      EXPECT_EQ(first["results"][0]["snippet"], "<<foo>>bar 8");
      EXPECT_EQ(first["results"][0]["line"], 2);
    }
  }
  // The page's first candidates are asked for while the files are checked,
  // then only the shown hits among the rest.
  primary->rows_asked.clear();
  SearchTextArgs args;
  args.query = std::string("foo");
  args.whole_word = true;
  args.project = "primary";
  args.limit = 1;
  Json one = reply_json(search_text_query(server, args, "foo"));
  // With limit 1, the first candidate f0 is requested before its file check is known. It holds no
  // whole word, and the first file that does, f8, needs a second request. The files between them
  // are checked on disk without asking for their rows.
  EXPECT_EQ(primary->rows_asked, (std::vector<std::vector<std::string>>{{"f0.py"}, {"f8.py"}}));
  primary->rows_asked.clear();
  args.limit = 20;
  reply_json(search_text_query(server, args, "foo"));
  ASSERT_EQ(primary->rows_asked.size(), 1u);
  // A page of 20 covers all 12 candidates, so the early request already brings each row that can
  // be shown and no second one follows.
  EXPECT_EQ(primary->rows_asked[0].size(), 12u);
  args.limit = 1;

  // A shown file that the index stopped matching in between: the query runs
  // again on full rows, as though the window had come full.
  primary->forget = "f8.py";
  // The rows request for f8 comes back without it. The handler starts over, and as `forget` has
  // cleared itself, the reply equals the undisturbed one exactly, not a page with a row missing.
  EXPECT_EQ(reply_json(search_text_query(server, args, "foo")).dump(), one.dump());
  args.project.reset();
  // Set again because the previous call used it up. This time the search covers both projects, and
  // the reference is the same query run on full rows.
  primary->forget = "f8.py";
  EXPECT_EQ(reply_json(search_text_query(server, args, "foo")).dump(),
            reply_json(search_text_query(server, args, "foo", true)).dump());
}

TEST(WholeWordMatcher, LiteralsAndRefusals) {
  EXPECT_EQ(whole_word_literal("  \"foo bar\" "), "foo bar");
  EXPECT_EQ(whole_word_literal("  foo  "), "foo");
  // A literal of 1 << 20, or 1,048,576, characters is turned down with a tool error, so a caller
  // has to handle the refusal before using the matcher.
  auto big = whole_word_matcher(std::string(1 << 20, 'a'), {});
  ASSERT_TRUE(std::holds_alternative<ToolError>(big));
  EXPECT_EQ(std::get<ToolError>(big).error, "whole_word_needle_unsupported");
  auto empty = whole_word_matcher("\"\"", {});
  // An empty phrase succeeds but leaves `pattern` null. Code that uses the matcher must check for
  // that and treat it as matching nothing.
  EXPECT_EQ(std::get<WholeWordMatcher>(empty).pattern, nullptr);
}

std::string thirty_matches() {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += i <= 30 ? "call widget()\n" : "other\n";
  return text;
}

TEST_F(SearchTextCall, LineWideningNarrowsWidensAndNoticesEdits) {
  disk.write("primary", "many.py", thirty_matches());
  disk.write("primary", "few.py", "widget\nwidget\n");
  attach_project(server, "primary", primary, disk.root("primary"));
  std::vector<std::uint32_t> first20;
  for (std::uint32_t i = 1; i <= 20; ++i) first20.push_back(i);
  primary->on_search_text = [&](auto...) -> Result<TextHitPage> {
    TextHitPage page;
    page.total = 3;
    // Three situations in one page: `many.py` has 30 matches but only 20 listed, `few.py` is
    // complete, and `gone.py` is cut off like the first but has no file on disk.
    page.rows = {text_hit("many.py", 1, 30, first20, true), text_hit("few.py", 1, 2, {1, 2}),
                 text_hit("gone.py", 1, 30, first20, true)};
    return page;
  };
  SearchTextArgs args;
  args.query = std::string("widget");
  args.project = "primary";
  args.max_lines_per_file = 50;
  Json wide = call(args);
  EXPECT_EQ(wide["results"][0]["matches_in_file"]["lines"].size(), 30u);
  EXPECT_EQ(wide["results"][0]["matches_in_file"]["lines_truncated"], false);
  // Only cut-off lists are widened. `many.py` counts as the one success, `gone.py` is reported
  // with its reason, and the complete `few.py` appears in neither place.
  EXPECT_EQ(wide["lines_widening"].dump(),
            R"({"max_lines_per_file":50,"call_budget":2000,"budget_scope":"per_query","lines_source":"disk",)"
            R"("widened":1,"not_widened":[{"path":"gone.py","reason":"unreadable"}]})");
  std::vector<std::string> keys;
  for (const auto& [k, _] : wide.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "lines_widening");

  // Below the 20 lines the index already sent, so the list is simply shortened. `lines_truncated`
  // stays true, and nothing counts as widened.
  args.max_lines_per_file = 5;
  Json narrow = call(args);
  EXPECT_EQ(narrow["results"][0]["matches_in_file"]["lines"], Json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(narrow["results"][0]["matches_in_file"]["lines_truncated"], true);
  EXPECT_EQ(narrow["lines_widening"]["widened"], 0);

  args.max_lines_per_file = 1500;
  // A value that is too large is reduced and the original is echoed under `requested`; the reply
  // for 50 above has no such key.
  EXPECT_EQ(call(args)["lines_widening"]["requested"], 1500);

  disk.write("primary", "many.py", thirty_matches() + "widget again\n");  // 31 now
  args.max_lines_per_file = 50;
  Json changed = call(args);
  // The file now has 31 matching lines while the index counted 30. The mismatch shows that the
  // file has changed, so the 20 lines from the index are kept rather than mixed with line numbers
  // from another state of the file.
  EXPECT_EQ(changed["results"][0]["matches_in_file"]["lines"].size(), 20u);
  EXPECT_EQ(changed["lines_widening"]["not_widened"][0].dump(), R"({"path":"many.py","reason":"changed_since_indexed"})");
}

TEST(LineWidening, BudgetRunsOut) {
  ScratchRoots disk;
  std::vector<TextHitRow> rows;
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t i = 1; i <= 20; ++i) twenty.push_back(i);
  // Ten complete rows of 20 lines already list 200, as much as the whole budget, which leaves no
  // room for the 30 lines of `cut.py`.
  for (int i = 0; i < 10; ++i) rows.push_back({"primary", text_hit("f" + std::to_string(i), 1, 20, twenty, false), {}});
  rows.push_back({"primary", text_hit("cut.py", 1, 30, twenty, true), {}});
  LineBudget b = widen_match_lines(rows, {{"primary", disk.root("primary")}}, "widget", 50, true, false);
  EXPECT_EQ(b.call_budget, 200u);
  ASSERT_EQ(b.not_widened.size(), 1u);
  EXPECT_EQ(b.not_widened[0].path, "cut.py");
  // `cut.py` was not written to disk either, yet the reason is the budget and not `unreadable`:
  // the budget is settled before the file is opened.
  EXPECT_EQ(b.not_widened[0].reason, "call_budget");
}

TEST(LineTexts, TextsTruncationAndChangedFiles) {
  ScratchRoots disk;
  // The first line checks that trailing spaces are dropped without counting as truncation; the
  // second, 300 characters long, is cut to 240 and gets an ellipsis.
  disk.write("p", "a.py", "first  \n" + std::string(300, 'z') + "\n");
  TextHit hit = text_hit("a.py", 1, 2, {1, 2});
  validate_search_hit_path(hit, disk.root("p"));
  ASSERT_TRUE(hit.matches_in_file->line_text);
  EXPECT_EQ((*hit.matches_in_file->line_text)[0].text, "first");
  EXPECT_FALSE((*hit.matches_in_file->line_text)[0].text_truncated);
  EXPECT_TRUE((*hit.matches_in_file->line_text)[1].text_truncated);
  EXPECT_EQ((*hit.matches_in_file->line_text)[1].text, std::string(240, 'z') + "\u2026");

  TextHit past = text_hit("a.py", 9, 1, {9});
  validate_search_hit_path(past, disk.root("p"));
  // A listed line beyond the end of the file shows that the index is out of date. The hit is kept
  // and carries this reason in place of the texts.
  EXPECT_EQ(past.matches_in_file->line_text_unavailable,
            "the file has 2 lines and the index reports a match on line 9; it changed since it was indexed");
  // The path climbs out of the root with `..` before naming a file. It is refused for that, so no
  // text is read, and the reply gives only a general reason.
  TextHit escape = text_hit("../p/a.py", 1);
  validate_search_hit_path(escape, disk.root("p"));
  EXPECT_EQ(escape.matches_in_file->line_text_unavailable, "path failed validation");
}

TEST(EnclosingSymbols, InnermostSpanAndWhyNone) {
  ScriptedBackend b;
  b.on_symbols_overlapping = [](std::string path, std::vector<LineRange> ranges) -> Result<FileOverlap> {
    FileOverlap o;
    o.file_found = path != "gone.py";
    o.is_code = path != "conf.yaml";
    EXPECT_EQ(ranges, (std::vector<LineRange>{{12, 40}}));
    // Both symbols are returned for every path, also for `gone.py` and `conf.yaml`. The last two
    // cases therefore pass only if the two flags above are checked before the symbols are used.
    o.symbols.push_back(OverlapSymbol{symbol_row(1, "Outer", "class", path, 1, 100), 0, {}});
    o.symbols.push_back(OverlapSymbol{symbol_row(2, "method", "method", path, 10, 20), 0, {}});
    return o;
  };
  TextHit hit = text_hit("a.py", 12, 2, {12, 40});
  fill_enclosing_symbols(hit, b);
  ASSERT_TRUE(hit.matches_in_file->enclosing);
  EXPECT_EQ((*hit.matches_in_file->enclosing)[0].symbol->name, "method");
  EXPECT_EQ((*hit.matches_in_file->enclosing)[1].symbol->name, "Outer");
  TextHit yaml = text_hit("conf.yaml", 12, 2, {12, 40});
  fill_enclosing_symbols(yaml, b);
  EXPECT_NE(yaml.matches_in_file->enclosing_unavailable->find("text-kind file"), std::string::npos);
  TextHit gone = text_hit("gone.py", 12, 2, {12, 40});
  fill_enclosing_symbols(gone, b);
  EXPECT_NE(gone.matches_in_file->enclosing_unavailable->find("no row for this path"), std::string::npos);
}

}  // namespace
}  // namespace vossik::mcp_server
