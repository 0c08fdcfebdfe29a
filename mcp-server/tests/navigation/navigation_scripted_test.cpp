// The navigation tools against scripted index answers a real index cannot
// be made to give: capped name scans, older daemons, exact reply bytes.
#include <gtest/gtest.h>

#include "navigation/navigation_test_support.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "tools/navigation/symbol_target_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server::testing {
namespace {

using Json = nlohmann::ordered_json;

SymbolRow named(std::int64_t id, std::string name, std::string path = "a.py") {
  return symbol_row(id, std::move(name), "function", std::move(path), 3, 5);
}

// A search that answers `rows` in pages.
auto search_over(std::vector<SymbolRow> rows) {
  // Ignores the query and the filters and serves each row, so exact-name matching is left to the
  // tool under test. The total is the full row count whatever the page, which lets a caller see
  // that more remains.
  return [rows = std::move(rows)](std::string, auto, auto, auto, std::uint64_t limit,
                                  std::uint64_t offset) -> Result<SymbolPage> {
    SymbolPage page;
    page.total = rows.size();
    for (std::uint64_t i = offset; i < rows.size() && i < offset + limit; ++i) page.rows.push_back(rows[i]);
    return page;
  };
}

// One server with a single scripted project called "primary". The server and the test share the
// backend, so a test can replace a callback between calls.
struct Scripted {
  IndexServer server;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  Scripted() {
    attach_project(server, "primary", backend, "/dev/null/primary");
    // With no content revision, a next_cursor is a bare offset such as "1". A test that supplies a
    // revision gets the offset, "@" and a token.
    backend->on_read_content_revision = []() -> Result<std::optional<ContentRevision>> { return std::nullopt; };
  }
  ToolAnswer call(std::string_view tool, const Json& args) { return run_tool(server, tool, args); }
};

// Exactly 20 matches are listed in full and one more sets the truncated flag; both runs return 20
// candidates, so the flag and the words "More than" are what tell them apart.
TEST(SymbolTargets, AmbiguityIsReportedUpToTwentyCandidates) {
  for (const int matches : {20, 21}) {
    Scripted s;
    std::vector<SymbolRow> rows;
    for (int i = 0; i < matches; ++i) rows.push_back(named(i + 1, "run", "m" + std::to_string(i) + ".py"));
    // A prefix search would return this row too, but its name is not exactly `run`, so it must not
    // raise the count.
    rows.push_back(named(99, "runner"));
    s.backend->on_search_symbols = search_over(rows);
    ToolAnswer a = s.call("get_symbol", {{"id", "run"}});
    ASSERT_TRUE(a.is_error);
    EXPECT_EQ(a.body.at("error"), "ambiguous_symbol");
    EXPECT_EQ(a.body.at("candidates").size(), 20u);
    EXPECT_EQ(a.body.at("candidates_truncated"), matches == 21);
    EXPECT_EQ(a.body.at("hint"), std::string(matches == 21 ? "More than " : "") +
                                     "20 declarations match `run`; nothing was picked. Retry with one candidate's `id` "
                                     "or `path_line` (and its `project`), or a qualified name such as "
                                     "`Container::run`.");
    EXPECT_EQ(a.body.at("candidates")[0].dump(),
              "{\"id\":1,\"project\":\"primary\",\"name\":\"run\",\"kind\":\"function\",\"path\":\"m0.py\","
              "\"start_line\":3,\"path_line\":\"m0.py:3\"}");
    // The 21 or 22 rows fit in one page, so no second search is made.
    EXPECT_EQ(s.backend->count("search_symbols"), 1u);
  }
}

// The one declaration comes first, followed by 2100 imports of the same name. Reading stops at
// 2000 of the 2101 rows, and the 101 unread ones could hold another match, so the tool refuses to
// pick.
TEST(SymbolTargets, AScanStoppedAtItsCapCannotProveOneMatchUnique) {
  Scripted s;
  std::vector<SymbolRow> rows{named(7, "get")};
  for (int i = 0; i < 2100; ++i) {
    // Import rows carry no symbol id, so they use up the scan's budget without becoming
    // candidates.
    SymbolRow import = named(0, "get");
    import.id.reset();
    import.kind = "import";
    rows.push_back(import);
  }
  s.backend->on_search_symbols = search_over(rows);
  ToolAnswer a = s.call("get_symbol", {{"id", "get"}});
  ASSERT_TRUE(a.is_error);
  EXPECT_EQ(a.body.at("error"), "ambiguous_symbol");
  EXPECT_EQ(a.body.at("hint"),
            "The name scan stopped at 2000 rows per project, so uniqueness could not be proved; nothing was picked. "
            "Retry with one candidate's `id` or `path_line` (and its `project`), or a more qualified name.");
  // A single candidate with candidates_truncated true is the sign of a capped scan, as opposed to
  // a list cut at 20.
  EXPECT_EQ(a.body.at("candidates").size(), 1u);
  EXPECT_EQ(a.body.at("candidates_truncated"), true);
  // 2000 rows in four calls works out at 500 rows a page.
  EXPECT_EQ(s.backend->count("search_symbols"), 4u);

  // With no match at all, the not-found text says the scan stopped.
  Scripted none;
  // Skips the declaration at the front. The remaining 2100 imports still exceed the cap, so the
  // reply must admit that a match may lie beyond it.
  std::vector<SymbolRow> imports(rows.begin() + 1, rows.end());
  none.backend->on_search_symbols = search_over(imports);
  none.backend->on_similar_symbol_names = [](std::string, std::uint64_t) -> Result<std::vector<std::string>> {
    // "GET" equals the query apart from case and is left out of did_you_mean, so only "getter" is
    // offered.
    return std::vector<std::string>{"GET", "getter"};
  };
  ToolAnswer b = none.call("get_symbol", {{"id", "get"}});
  ASSERT_TRUE(b.is_error);
  EXPECT_EQ(b.text,
            "{\"error\":\"symbol_not_found\",\"query\":\"get\",\"did_you_mean\":[\"getter\"],\"hint\":\"No "
            "declaration is named exactly `get` in: primary. The name scan stopped at 2000 rows per project, so a "
            "match past that bound was not read. The argument takes a numeric id, \\\"path:line\\\", or an EXACT "
            "name; search_symbols finds names by prefix.\"}");
}

// Matching goes from strict to loose. An exact-case hit wins over one that differs in case, and if
// none matches exactly, the case-insensitive hits count: "WIDGET" fits both rows equally and is
// ambiguous.
TEST(SymbolTargets, ExactCaseNarrowsAndQualificationFilters) {
  Scripted s;
  SymbolRow upper = named(1, "Widget");
  SymbolRow lower = named(2, "widget");
  s.backend->on_search_symbols = search_over({upper, lower});
  s.backend->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<SymbolRow>> {
    return id == 1 ? upper : lower;
  };
  EXPECT_EQ(s.call("get_symbol", {{"id", "widget"}}).body.at("id"), 2);
  EXPECT_EQ(s.call("get_symbol", {{"id", "Widget"}}).body.at("id"), 1);
  EXPECT_EQ(s.call("get_symbol", {{"id", "WIDGET"}}).body.at("error"), "ambiguous_symbol");

  SymbolRow a = named(10, "new");
  a.qualified_name = "pkg.Widget.new";
  SymbolRow b = named(11, "new");
  b.qualified_name = "pkg.Thing.new";
  SymbolRow c = named(12, "new");
  // This row has no qualified name; its container alone is enough for "Gizmo#new" to find it.
  c.container_name = "Gizmo";
  SymbolRow d = named(13, "new");  // neither: never qualifies
  const std::vector<SymbolRow> news{a, b, c, d};
  std::vector<std::string_view> widget_new{"Widget", "new"};
  // The last argument asks for case to be respected. Segments are compared from the end, so
  // Widget, new fits pkg.Widget.new without the package.
  EXPECT_TRUE(matches_qualified_suffix(a, widget_new, true));
  EXPECT_FALSE(matches_qualified_suffix(b, widget_new, true));
  EXPECT_FALSE(matches_qualified_suffix(d, widget_new, false));
  std::vector<std::string_view> lower_new{"widget", "new"};
  EXPECT_FALSE(matches_qualified_suffix(a, lower_new, true));
  EXPECT_TRUE(matches_qualified_suffix(a, lower_new, false));
  // Four segments cannot be a suffix of a three-segment name, even though the last three agree.
  std::vector<std::string_view> too_long{"x", "pkg", "Widget", "new"};
  EXPECT_FALSE(matches_qualified_suffix(a, too_long, false));

  Scripted q;
  q.backend->on_search_symbols = search_over(news);
  // Ids 10 to 13 follow the order of news, so id minus 10 is the index.
  q.backend->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<SymbolRow>> { return news[id - 10]; };
  ToolAnswer by_qualified = q.call("get_symbol", {{"id", "Widget::new"}});
  EXPECT_EQ(by_qualified.body.at("id"), 10) << by_qualified.text;
  // No row matches in exact case here, so the lower-case "widget" falls back to the loose
  // comparison and still gives one result. The calls around it show that "::", "." and "#" all
  // separate segments.
  EXPECT_EQ(q.call("get_symbol", {{"id", "pkg.widget.new"}}).body.at("id"), 10);
  EXPECT_EQ(q.call("get_symbol", {{"id", "Gizmo#new"}}).body.at("id"), 12);
}

// A name found in just one project resolves without a project argument, but the note must say
// which projects were not searched, since a second match could be there.
TEST(SymbolTargets, ALinkedProjectLeftOutOfTheFanOutIsNamedInTheNote) {
  Scripted s;
  // A slot with no backend attached: the project is known to the server but cannot answer, so it
  // is the one listed in projects_not_searched.
  s.server.projects["late"] = new_attach_slot();
  s.server.roots["late"] = "/dev/null/late";
  auto lib = std::make_shared<ScriptedBackend>();
  attach_project(s.server, "lib", lib, "/dev/null/lib");
  SymbolRow row = named(5, "only_here", "lib.py");
  s.backend->on_search_symbols = search_over({});
  lib->on_search_symbols = search_over({row});
  lib->on_get_symbol = [&](std::int64_t) -> Result<std::optional<SymbolRow>> { return row; };
  ToolAnswer a = s.call("get_symbol", {{"id", "only_here"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("resolved_symbol").dump(),
            "{\"query\":\"only_here\",\"id\":5,\"name\":\"only_here\",\"project\":\"lib\",\"via\":\"name\","
            "\"projects_not_searched\":[\"late\"]}");
  // Once the name is resolved, the full row is fetched from the project that owns it and from no
  // other.
  EXPECT_EQ(lib->count("get_symbol"), 1u);
  EXPECT_EQ(s.backend->count("get_symbol"), 0u);
  // A project argument of spaces is no project: the fan-out again.
  EXPECT_FALSE(s.call("get_symbol", {{"id", "only_here"}, {"project", "  "}}).is_error);

  // Candidates of another project name their file by its root.
  SymbolRow twin = named(6, "only_here", "twin.py");
  // Now both projects hold the name, so the call that succeeded above becomes ambiguous.
  s.backend->on_search_symbols = search_over({twin});
  ToolAnswer both = s.call("get_symbol", {{"id", "only_here"}});
  ASSERT_EQ(both.body.at("error"), "ambiguous_symbol");
  EXPECT_EQ(both.body.at("candidates")[0].at("path_line"), "twin.py:3");
  EXPECT_EQ(both.body.at("candidates")[1].at("path_line"), "/dev/null/lib/lib.py:3");
  EXPECT_FALSE(both.body.contains("resolved_symbol"));
}

// An argument is read as a number, then as path:line, then as a name. What reaches the backend is
// recorded in asked, to show how the path and line were split and normalised.
TEST(SymbolTargets, NumericFormsAndPositions) {
  Scripted s;
  SymbolRow row = named(42, "f");
  s.backend->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<SymbolRow>> {
    if (id == 42) return row;
    return std::optional<SymbolRow>();
  };
  for (const std::string text : {"42", "+42", "0042"}) EXPECT_EQ(s.call("get_symbol", {{"id", text}}).body.at("id"), 42);
  std::vector<std::pair<std::string, std::uint32_t>> asked;
  s.backend->on_symbol_at = [&](std::string path, std::uint32_t line) -> Result<std::optional<SymbolRow>> {
    asked.emplace_back(path, line);
    return row;
  };
  EXPECT_FALSE(s.call("get_symbol", {{"id", "a:b:7"}}).is_error);
  EXPECT_FALSE(s.call("get_symbol", {{"id", "src\\a.rs:0"}}).is_error);
  EXPECT_FALSE(s.call("get_symbol", {{"id", "/dev/null/primary/src/b.rs:4294967295"}}).is_error);
  s.backend->on_symbol_at = [&](std::string path, std::uint32_t line) -> Result<std::optional<SymbolRow>> {
    asked.emplace_back(path, line);
    if (line != 1) return row;
    SymbolRow import = row;
    import.id.reset();
    import.kind = "import";
    return import;
  };
  ToolAnswer import = s.call("get_symbol", {{"id", "a.py:1"}});
  EXPECT_EQ(import.text,
            "{\"error\":\"symbol_not_found\",\"query\":\"a.py:1\",\"hint\":\"That line resolves to a row with no "
            "symbol id (an import). Use search_symbols to find the declaration it names.\"}");
  // Drops the entry made by the import lookup, leaving the three positions asked before it.
  asked.pop_back();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"a:b", 7}, {"src/a.rs", 0}, {"src/b.rs", 4294967295u}}));
  // Twenty nines overflow: a name, not an id.
  s.backend->on_search_symbols = search_over({});
  s.backend->on_similar_symbol_names = [](std::string, std::uint64_t) -> Result<std::vector<std::string>> {
    // Suggestions are optional help: when this lookup fails, the reply is still symbol_not_found
    // and merely lacks did_you_mean.
    return Error("gone");
  };
  // Twenty nines exceed 9223372036854775807, the largest 64-bit signed id, so the text goes to the
  // name search.
  ToolAnswer nines = s.call("get_symbol", {{"id", std::string(20, '9')}});
  EXPECT_EQ(nines.body.at("error"), "symbol_not_found");
  EXPECT_FALSE(nines.body.contains("did_you_mean"));
  // A failed index read is the mapped daemon error.
  s.backend->on_search_symbols = [](auto...) -> Result<SymbolPage> { return Error("socket closed"); };
  ToolAnswer failed = s.call("get_symbol", {{"id", "f"}});
  EXPECT_EQ(failed.body.at("error"), "internal_error");
}

// Leaves the snippet, target id, roles, test flag and resolved_by unset. The detailed reply shows
// how unset fields differ: the snippet is written as null, while roles, in_test and resolved_by
// are left out.
RefRow ref_row(std::string file, std::uint32_t line, std::string resolution) {
  RefRow r;
  r.file = std::move(file);
  r.line = line;
  r.col = 4;
  r.end_line = line;
  r.end_col = 9;
  r.kind = "call";
  r.name = "f";
  r.resolution = std::move(resolution);
  return r;
}

// Compares the whole reply text, so key order, nulls and omitted keys are all fixed. Two rows of
// five are returned, once in detail and once in concise form, along with the definition.
TEST(ReferenceTools, FindReferencesDetailedAndConciseGoldenTexts) {
  Scripted s;
  SymbolRow symbol = named(42, "f");
  // Shows up in the confidence block as symbol_shape_excluded_refs, together with the text that
  // explains it.
  symbol.name_fallback_shape_excluded = 2;
  s.backend->on_get_symbol = [&](std::int64_t) -> Result<std::optional<SymbolRow>> { return symbol; };
  // Supplying a revision changes the cursor from a bare offset to one with a token after "@".
  s.backend->on_read_content_revision = []() -> Result<std::optional<ContentRevision>> {
    ContentRevision r;
    r.incarnation = std::string(32, 'a');
    r.commit_nonce = std::string(32, 'b');
    r.revision = 7;
    return std::optional<ContentRevision>(r);
  };
  RefRow a = ref_row("a.py", 10, "resolved");
  a.snippet = "f()";
  a.target_id = 42;
  a.roles = 5;
  a.resolved_by = "import_binding";
  a.in_test = false;
  RefRow b = ref_row("t/test_a.py", 3, "resolved");
  b.target_id = 42;
  b.resolved_by = "same_file";
  b.in_test = true;
  b.influence = RefInfluence{"dynamic_endpoint", "django"};
  RefRow def = ref_row("a.py", 1, "resolved");
  def.kind = "definition";
  def.target_id = 42;
  s.backend->on_find_references = [&](std::int64_t, bool, bool, std::optional<daemon::ResolutionFilter>,
                                      std::uint64_t limit, std::uint64_t) -> Result<RefsReply> {
    RefsReply reply;
    reply.rows = {a, b};
    // Trims the page when the tool asks for fewer than two rows, and never grows it beyond the two
    // set above.
    reply.rows.resize(std::min<std::uint64_t>(limit, 2));
    reply.definition = def;
    // Five in total against two returned means more pages, so the next cursor starts at offset 2.
    // The definition travels in its own field and is not one of the page_rows.
    reply.counts.visible_total = 5;
    reply.counts.visible_resolved = 4;
    return reply;
  };
  ToolAnswer detailed = s.call("find_references", {{"symbol_id", 42}, {"limit", 2}, {"include_definition", true}});
  ASSERT_FALSE(detailed.is_error) << detailed.text;
  // Removes the leading "2@". The token is taken from the reply and put back into the expected
  // text, so its value is not checked, only that both formats carry the same one.
  const std::string token = detailed.body.at("next_cursor").get<std::string>().substr(2);
  EXPECT_EQ(detailed.text,
            "{\"results\":[{\"file\":\"a.py\",\"line\":10,\"col\":4,\"end_line\":10,\"end_col\":9,\"kind\":"
            "\"call\",\"name\":\"f\",\"snippet\":\"f()\",\"target_id\":42,\"resolution\":\"resolved\",\"roles\":5,"
            "\"in_test\":false,\"resolved_by\":\"import_binding\"},{\"file\":\"t/test_a.py\",\"line\":3,\"col\":4,"
            "\"end_line\":3,\"end_col\":9,\"kind\":\"call\",\"name\":\"f\",\"snippet\":null,\"target_id\":42,"
            "\"resolution\":\"resolved\",\"in_test\":true,\"resolved_by\":\"same_file\",\"influence\":{\"class\":"
            "\"dynamic_endpoint\",\"component\":\"django\"}}],\"total\":5,\"total_resolved\":4,\"next_cursor\":\"2@" +
                token +
                "\",\"definition\":{\"file\":\"a.py\",\"line\":1,\"col\":4,\"end_line\":1,\"end_col\":9,\"kind\":"
                "\"definition\",\"name\":\"f\",\"snippet\":null,\"target_id\":42,\"resolution\":\"resolved\"},"
                "\"confidence\":{\"graph_semantics\":\"static in-project evidence; unresolved, external, and dynamic "
                "uses may be absent\",\"counts_scope\":\"returned_page\",\"page_rows\":2,\"page_resolved\":2,"
                "\"page_name_fallback\":0,\"symbol_shape_excluded_refs\":2,\"symbol_shape_excluded_semantics\":\"" +
                std::string(texts::kShapeExcludedSemantics) +
                "\",\"authoritative_for_refactor\":false,\"verification\":\"Not a refactor authority \u2014 verify "
                "with a build and compiler/IDE find-references before deleting or renaming.\"}}");

  ToolAnswer concise = s.call("find_references",
                              {{"symbol_id", 42}, {"limit", 2}, {"include_definition", true}, {"response_format", "concise"}});
  ASSERT_FALSE(concise.is_error);
  // Concise rows lose columns, end positions, snippets and roles. The import_binding origin of the
  // first row is dropped too, while the second row, which has an influence, keeps its resolved_by;
  // provenance_omitted tells the reader that something was left out.
  EXPECT_EQ(concise.text.substr(0, concise.text.find(",\"confidence\"")),
            "{\"results\":[{\"file\":\"a.py\",\"line\":10,\"kind\":\"call\",\"name\":\"f\",\"target_id\":42,"
            "\"resolution\":\"resolved\",\"in_test\":false},{\"file\":\"t/test_a.py\",\"line\":3,\"kind\":\"call\","
            "\"name\":\"f\",\"target_id\":42,\"resolution\":\"resolved\",\"in_test\":true,\"resolved_by\":"
            "\"same_file\",\"influence\":{\"class\":\"dynamic_endpoint\",\"component\":\"django\"}}],\"total\":5,"
            "\"total_resolved\":4,\"provenance_omitted\":\"response_format_concise\",\"next_cursor\":\"2@" +
                token +
                "\",\"definition\":{\"file\":\"a.py\",\"line\":1,\"kind\":\"definition\",\"name\":\"f\","
                "\"target_id\":42,\"resolution\":\"resolved\"}");
}

// An empty list could mean an unused symbol, an unknown id or a kind whose uses are not recorded.
// The tool therefore looks the symbol up and states which case applies.
TEST(ReferenceTools, AnEmptyPopulationIsConfirmedAndExplained) {
  Scripted s;
  RefsReply empty;
  // An explicit zero differs from an unset count: it says that the daemon does report the resolved
  // split.
  empty.counts.visible_resolved = 0;
  // Captures by reference, so the later edits to empty, and those to found below, change what the
  // next call receives.
  s.backend->on_find_references = [&](auto...) -> Result<RefsReply> { return empty; };
  SymbolRow constant = named(9, "LIMIT");
  constant.kind = "constant";
  constant.name_fallback_unmeasured = "no_use_reference_channel";
  std::optional<SymbolRow> found = constant;
  s.backend->on_get_symbol = [&](std::int64_t) -> Result<std::optional<SymbolRow>> { return found; };
  ToolAnswer a = s.call("find_references", {{"symbol_id", 9}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("results"), Json::array());
  EXPECT_EQ(a.body.at("total"), 0);
  EXPECT_TRUE(a.body.at("next_cursor").is_null());
  EXPECT_TRUE(a.body.at("zero_unmeasured").get<std::string>().starts_with("no_use_reference_channel; "));
  EXPECT_EQ(a.body.at("confidence").at("symbol_shape_excluded_unavailable").get<std::string>().substr(0, 30),
            "name_fallback_counter_withheld");
  EXPECT_FALSE(a.body.contains("influence_unavailable"));

  // The same empty page for an id that no longer exists becomes an error instead of a list of
  // length zero.
  found.reset();
  ToolAnswer unknown = s.call("find_references", {{"symbol_id", 9}});
  EXPECT_EQ(unknown.body.at("error"), "symbol_not_found");
  EXPECT_EQ(unknown.body.at("query"), "9");

  // Only test references: no confirmation needed, the block counts them.
  s.backend->calls.clear();
  // found is still empty, so this call would end in symbol_not_found if it needed confirmation.
  // Three excluded test references already show that the symbol is used.
  empty.counts.excluded_total = 3;
  empty.counts.excluded_resolved = 1;
  ToolAnswer tests = s.call("find_references", {{"symbol_id", 9}, {"exclude_tests", true}});
  ASSERT_FALSE(tests.is_error) << tests.text;
  // Having excluded_resolved set to 1 is not enough for a breakdown, so the reply gives the total
  // with the reason and a warning that it may consist of name collisions.
  EXPECT_EQ(tests.body.at("excluded_test_refs").dump(),
            "{\"total\":3,\"breakdown\":\"unavailable_daemon_predates_split; `total` may be entirely same-name "
            "collisions \u2014 restart the daemon to get the split\"}");
  EXPECT_EQ(tests.body.at("confidence").at("symbol_shape_excluded_unavailable").get<std::string>().substr(0, 22),
            "symbol_row_unavailable");
}

// visible_resolved stays unset here, as with a daemon that does not report it. A resolution filter
// is then refused, since a filtered result could not be told from a full one.
TEST(ReferenceTools, AFilterNeedsTheResolvedSplit) {
  Scripted s;
  s.backend->on_find_callers = [&](auto...) -> Result<CallersReply> {
    CallersReply reply;
    reply.rows = {ref_row("a.py", 1, "name_fallback")};
    reply.counts.visible_total = 1;
    return reply;
  };
  ToolAnswer refused = s.call("find_callers", {{"symbol_id", 3}, {"resolution", "resolved"}});
  ASSERT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text,
            "{\"error\":\"resolution_filter_unavailable\",\"hint\":\"The answering daemon reported no "
            "resolved/name-fallback split, so a `resolution` filter could not be applied honestly. Re-run without it, "
            "or restart the daemon to upgrade it.\"}");
  // Gives the daemon a differing version. Without a filter the call succeeds, and each missing
  // value is replaced by a field saying why it is unavailable.
  s.backend->version = DaemonDiffers{"1.0 (b)", "0.9", 12};
  ToolAnswer plain = s.call("find_callers", {{"symbol_id", 3}});
  ASSERT_FALSE(plain.is_error) << plain.text;
  EXPECT_EQ(plain.body.at("total"), 1);
  EXPECT_FALSE(plain.body.contains("total_resolved"));
  EXPECT_TRUE(plain.body.at("total_resolved_unavailable").get<std::string>().starts_with("daemon_predates_total_resolved"));
  EXPECT_TRUE(plain.body.at("influence_unavailable").get<std::string>().starts_with("daemon_predates_"));
  EXPECT_FALSE(plain.body.contains("resolved_by_unavailable"));
  // A page holding a name-fallback row asks nothing more of the index.
  EXPECT_EQ(s.backend->count("get_symbol"), 0u);
  EXPECT_FALSE(plain.body.at("confidence").contains("symbol_shape_excluded_unavailable"));
}

// Calls into libraries are unresolved and hidden by default, so an empty result could look like a
// function that calls nothing. The unresolved count of 2 is there to prevent that reading.
TEST(ReferenceTools, FindCalleesOfAFunctionThatCallsOnlyLibraries) {
  Scripted s;
  s.backend->on_find_callees = [&](std::int64_t, bool include, std::uint64_t, std::uint64_t) -> Result<CalleesPage> {
    CalleesPage page;
    page.unresolved = 2;
    // Unresolved rows enter both the page and the total only on request; the unresolved count
    // itself is the same either way.
    if (include) {
      page.rows = {ref_row("a.py", 4, "unresolved"), ref_row("a.py", 5, "unresolved")};
      page.total = 2;
    }
    return page;
  };
  ToolAnswer a = s.call("find_callees", {{"symbol_id", 8}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text.substr(0, a.text.find(",\"confidence\"")),
            "{\"results\":[],\"total\":0,\"next_cursor\":null,\"unresolved_count\":2");
  EXPECT_EQ(a.body.at("confidence").at("symbol_unresolved_calls"), 2);
  // The results are empty, yet no symbol lookup follows.
  EXPECT_EQ(s.backend->count("get_symbol"), 0u);
  ToolAnswer all = s.call("find_callees", {{"symbol_id", 8}, {"include_unresolved", true}, {"limit", 1}});
  ASSERT_FALSE(all.is_error);
  // With the rows included, the separate count would repeat them, so it is dropped from the top
  // level and stays in the confidence block. A limit of 1 against a total of 2 gives the cursor
  // "1".
  EXPECT_FALSE(all.body.contains("unresolved_count"));
  EXPECT_EQ(all.body.at("next_cursor"), "1");
  EXPECT_EQ(all.body.at("confidence").at("symbol_unresolved_calls"), 2);
}

TEST(ResolveHandle, AForeignHandleAsksTheIndexNothing) {
  Scripted s;
  // A real directory, so that this workspace can have an identity of its own to compare with the
  // one in the handle.
  testing_git::TempTree here("vossik-nav-handle");
  s.server.roots["primary"] = here.path();
  const std::string foreign = core::encode_stable_handle(std::string(32, 'f'), "primary", "a.py", "f", "function",
                                                         std::nullopt);
  ToolAnswer a = s.call("resolve_handle", {{"handle", foreign}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("status"), "foreign_workspace");
  // A mismatch settles the answer before any index call, so a symbol with the same path and name
  // here cannot be returned by mistake.
  EXPECT_EQ(s.backend->count("resolve_symbol_identity"), 0u);

  // No workspace identity here (the root cannot hold one): the index is asked.
  s.server.roots["primary"] = "/dev/null/primary";
  // Forgets the identity found for the temporary directory; if it were kept, the handle would
  // again be judged foreign and the index not asked.
  s.server.workspace_ids.clear();
  s.backend->on_resolve_symbol_identity = [](std::string, std::string, std::string,
                                             std::string) -> Result<HandleResolution> {
    HandleResolution r;
    r.status = "ambiguous";
    HandleCandidate c;
    c.symbol_id = 3;
    c.name = "f";
    c.kind = "function";
    c.path = "b.py";
    c.start_line = 2;
    r.candidates.push_back(c);
    return r;
  };
  ToolAnswer b = s.call("resolve_handle", {{"handle", foreign}});
  ASSERT_FALSE(b.is_error) << b.text;
  // The index's answer is passed on, but workspace_verified is false and the evidence field says
  // why: with no identity here, nothing shows that the handle belongs to this workspace.
  EXPECT_EQ(b.text,
            "{\"status\":\"ambiguous\",\"candidates\":[{\"symbol_id\":3,\"name\":\"f\",\"kind\":\"function\","
            "\"path\":\"b.py\",\"start_line\":2}],\"project\":\"primary\",\"handle_version\":\"vsh3\","
            "\"workspace_verified\":false,\"workspace_evidence\":\"workspace_unidentified\"}");
}

}  // namespace
}  // namespace vossik::mcp_server::testing
