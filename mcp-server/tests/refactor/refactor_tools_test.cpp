// The refactoring and dependency tools against scripted index answers: the
// order of the request checks, what reaches the index, and the counters a
// tool computes held against the rows it sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "navigation/navigation_test_support.hpp"
#include "tools/refactor/refactor_texts_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server::testing {
namespace {

using Json = nlohmann::ordered_json;

// Tests five index-backed tools end to end: a JSON request goes through run_tool to a scripted
// backend, and the answer is compared with what the backend was asked. Each override here first
// logs its name in the inherited calls list, then runs its on_ callback, or returns an Error
// naming the call when no callback is set. RefactorScripted attaches one such backend as project
// "primary"; a test sets callbacks on it before calling a tool, and the callbacks copy received
// arguments into the test's locals. The get_dependencies tests wrap that in DependencyFixture,
// which adds real directories on disk. Refusals are told apart by the error key of the body, and
// count() on the log shows whether a query was made.
class RefactorBackend : public ScriptedBackend {
 public:
  std::function<Result<Stats>()> on_stats;
  Result<Stats> stats() override {
    calls.push_back("stats");
    if (on_stats) return on_stats();
    return Error("not scripted: stats");
  }
  std::function<Result<std::optional<SafeDeleteResp>>(std::int64_t)> on_safe_delete;
  // The nested return type keeps three outcomes apart: an Error is a failed call, an empty
  // optional means the index has no such symbol, and a value is its answer. Tests below expect
  // internal_error for the first and symbol_not_found for the second.
  Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t id) override {
    calls.push_back("safe_delete");
    if (on_safe_delete) return on_safe_delete(id);
    return Error("not scripted: safe_delete");
  }
  std::function<Result<std::optional<CheckRenameResp>>(std::int64_t, std::string)> on_check_rename;
  Result<std::optional<CheckRenameResp>> check_rename(std::int64_t id, std::string name) override {
    calls.push_back("check_rename");
    if (on_check_rename) return on_check_rename(id, std::move(name));
    return Error("not scripted: check_rename");
  }
  std::function<Result<ChangeImpactResp>(std::vector<std::int64_t>, std::uint32_t, std::string, std::uint64_t)>
      on_change_impact;
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t depth, std::string filter,
                                         std::uint64_t limit) override {
    // Logged before the callback runs, so a call that fails or was not scripted still counts. The
    // tests that expect a count of zero depend on this.
    calls.push_back("change_impact");
    if (on_change_impact) return on_change_impact(std::move(seeds), depth, std::move(filter), limit);
    return Error("not scripted: change_impact");
  }
  std::function<Result<ExplainDependencyResp>(std::int64_t, std::int64_t, bool)> on_explain_dependency;
  Result<ExplainDependencyResp> explain_dependency(std::int64_t from, std::int64_t to, bool reverse) override {
    calls.push_back("explain_dependency");
    if (on_explain_dependency) return on_explain_dependency(from, to, reverse);
    return Error("not scripted: explain_dependency");
  }
  std::function<Result<ResolutionGapsResp>(std::optional<std::string>, std::optional<std::string>, bool,
                                           std::uint64_t)>
      on_resolution_gaps;
  Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string> lang, std::optional<std::string> glob,
                                             bool exclude_tests, std::uint64_t limit) override {
    calls.push_back("resolution_gaps");
    if (on_resolution_gaps) return on_resolution_gaps(std::move(lang), std::move(glob), exclude_tests, limit);
    return Error("not scripted: resolution_gaps");
  }
  std::function<Result<ImportPage>(std::string, std::uint64_t, std::uint64_t)> on_imports_of;
  Result<ImportPage> imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("imports_of");
    if (on_imports_of) return on_imports_of(std::move(path), limit, offset);
    return Error("not scripted: imports_of");
  }
  std::function<Result<ImportersReply>(std::string, std::uint64_t, std::uint64_t)> on_importers_of_file;
  Result<ImportersReply> importers_of_file(std::string path, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("importers_of_file");
    if (on_importers_of_file) return on_importers_of_file(std::move(path), limit, offset);
    return Error("not scripted: importers_of_file");
  }
};

// One server with one project. The test keeps its own shared pointer to the attached backend, so
// it can swap callbacks between two calls on the same server.
struct RefactorScripted {
  IndexServer server;
  std::shared_ptr<RefactorBackend> backend = std::make_shared<RefactorBackend>();
  // The default root lies below /dev/null, which is a device and not a directory, so no path under
  // it can exist. Tests that need files on disk pass a real root instead.
  explicit RefactorScripted(std::filesystem::path root = "/dev/null/primary") {
    attach_project(server, "primary", backend, std::move(root));
    // Scripted as a success without a revision, so a tool that asks for one receives an answer and
    // not an Error. It is set here once because it is the same for all tests in this file.
    backend->on_read_content_revision = []() -> Result<std::optional<ContentRevision>> { return std::nullopt; };
  }
  ToolAnswer call(std::string_view tool, const Json& args) { return run_tool(server, tool, args); }
};

// Builds consecutive ids: seeds(65) holds 1 to 65, and n = 0 gives an empty array.
Json seeds(int n, std::int64_t first = 1) {
  Json ids = Json::array();
  for (int i = 0; i < n; ++i) ids.push_back(first + i);
  return ids;
}

// Most rows break two rules at once, and the expected error shows which check comes first. The
// order is: empty list, id below 1, more than 64 seeds, depth outside 1 to 20, role filter,
// response format, project. For example, 65 seeds with depth 0 give too_many_seeds, while 64 seeds
// with depth 0 get as far as invalid_max_depth. A new check needs a row that pairs it with its
// neighbour.
TEST(ChangeImpact, RequestChecksAnswerInOrderBeforeAnyIndexCall) {
  Json sixty_five_with_zero = seeds(65);
  // Replaces the id 41, so the list is both too long and holds a bad id. Expecting
  // invalid_symbol_id shows that the whole list is searched for bad ids before its length is
  // judged.
  sixty_five_with_zero[40] = 0;
  struct Case {
    Json args;
    std::string error;
    std::string hint;
  } cases[] = {
      {{{"symbol_ids", Json::array()}, {"max_depth", 0}, {"project", "nowhere"}}, "empty_seeds",
       std::string(texts::kEmptySeedsHint)},
      {{{"symbol_ids", {5, 0}}, {"max_depth", 21}}, "invalid_symbol_id", ""},
      {{{"symbol_ids", {5, -3}}}, "invalid_symbol_id", ""},
      {{{"symbol_ids", sixty_five_with_zero}}, "invalid_symbol_id", ""},
      {{{"symbol_ids", seeds(65)}, {"max_depth", 0}}, "too_many_seeds", std::string(texts::kTooManySeedsHint)},
      {{{"symbol_ids", seeds(64)}, {"max_depth", 0}}, "invalid_max_depth", std::string(texts::kInvalidMaxDepthHint)},
      {{{"symbol_ids", {1}}, {"max_depth", 21}, {"role_filter", "Tests"}}, "invalid_max_depth",
       std::string(texts::kInvalidMaxDepthHint)},
      {{{"symbol_ids", {1}}, {"role_filter", "Tests"}, {"response_format", "bogus"}}, "invalid_role_filter",
       std::string(texts::kInvalidRoleFilterHint)},
      {{{"symbol_ids", {1}}, {"role_filter", ""}}, "invalid_role_filter", std::string(texts::kInvalidRoleFilterHint)},
      {{{"symbol_ids", {1}}, {"response_format", "bogus"}, {"project", "nowhere"}}, "invalid_response_format", ""},
      {{{"symbol_ids", {1}}, {"project", "nowhere"}}, "project_not_found", ""},
  };
  for (const Case& c : cases) {
    // A new server and backend for each row, so the call count below starts at zero.
    RefactorScripted s;
    ToolAnswer a = s.call("change_impact", c.args);
    // A failed ASSERT returns from the whole test function, so the remaining rows are not run. The
    // EXPECT lines let the loop go on.
    ASSERT_TRUE(a.is_error) << c.args.dump() << " " << a.text;
    EXPECT_EQ(a.body.at("error"), c.error) << c.args.dump() << " " << a.text;
    // The request's own checks echo nothing; the format parser and routing have their own shapes.
    if (c.error != "project_not_found" && c.error != "invalid_response_format") {
      EXPECT_FALSE(a.body.contains("query")) << a.text;
    }
    // An empty hint in the table means that the hint is not compared, not that the answer has
    // none.
    if (!c.hint.empty()) { EXPECT_EQ(a.body.at("hint"), c.hint); }
    EXPECT_EQ(s.backend->count("change_impact"), 0u) << c.args.dump();
  }
}

// The first row gives the defaults: depth 20, filter "all", limit 200. The second shows the limit
// cut from 5000 to 2000, and the third shows that 0 is passed on as 0 and not replaced by the
// default. Sixty-four seeds is the largest list accepted.
TEST(ChangeImpact, BoundsSentToTheIndex) {
  struct Case {
    Json args;
    std::uint32_t depth;
    std::string filter;
    std::uint64_t limit;
  } cases[] = {
      {{{"symbol_ids", seeds(64)}}, 20, "all", 200},
      {{{"symbol_ids", {3, 3, 2}}, {"max_depth", 1}, {"role_filter", "tests"}, {"limit", 5000}}, 1, "tests", 2000},
      {{{"symbol_ids", {3}}, {"max_depth", 20}, {"role_filter", "production"}, {"limit", 0}}, 20, "production", 0},
  };
  for (const Case& c : cases) {
    RefactorScripted s;
    std::vector<std::int64_t> sent_seeds;
    std::uint32_t sent_depth = 0;
    std::string sent_filter;
    // Starts at a value that no row expects. Had it started at 0, the row with limit 0 would pass
    // even if the callback had not run.
    std::uint64_t sent_limit = 99;
    s.backend->on_change_impact = [&](std::vector<std::int64_t> ids, std::uint32_t depth, std::string filter,
                                      std::uint64_t limit) -> Result<ChangeImpactResp> {
      sent_seeds = ids;
      sent_depth = depth;
      sent_filter = filter;
      sent_limit = limit;
      ChangeImpactResp r;
      // Reports every seed as existing. A reply without any existing seed is refused as
      // symbol_not_found, and the success check below would then fail.
      r.seeds = ids;
      return r;
    };
    ToolAnswer a = s.call("change_impact", c.args);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(Json(sent_seeds), c.args.at("symbol_ids"));  // order and duplicates kept
    EXPECT_EQ(sent_depth, c.depth);
    EXPECT_EQ(sent_filter, c.filter);
    EXPECT_EQ(sent_limit, c.limit);
  }
}

// Builds a reply with one affected symbol and the given number of test rows, whose ids run upward
// from 100 so that the first row can be recognised after a cut.
ChangeImpactResp impact_with_tests(std::size_t test_rows) {
  ChangeImpactResp r;
  r.seeds = {1};
  r.affected = {ImpactSymbol{2, "f", "function", "a.py", 1, "p", 1, "production", false}};
  r.total_affected = 1;
  // Kept five above the number of rows on purpose. With 30 rows it is 35, so a tool that recounted
  // the rows instead of passing the index's figure on would be noticed.
  r.test_count = test_rows + 5;
  for (std::size_t i = 0; i < test_rows; ++i)
    r.test_role_dependents.push_back(ImpactTest{static_cast<std::int64_t>(100 + i), "test_" + std::to_string(i),
                                                "tests/t.py", static_cast<std::uint32_t>(i + 1), "python"});
  r.test_role_files = {"tests/t.py"};
  // One path with one hop, enough to make witness_paths appear in a full answer and its absence
  // mean something in a shortened one.
  r.witness_paths = {{PathHop{1, "s", "function", "a.py", 1, std::nullopt}}};
  r.max_depth_applied = 20;
  r.depth_limited = false;
  r.consulted_files = 3;
  r.resolution_rate_pct = 100;
  r.graph_semantics = "g";
  return r;
}

// The cap is the smaller of the limit and 50, and 0 in the concise format. Rows are cut only when
// more than the cap were received: 80 rows with limit 5000 leave 50 and omit 30, while exactly 50
// rows are not truncated. With no rows received, a cap of 0 cuts nothing and truncated stays
// false.
TEST(ChangeImpact, TestRoleCapCountersAgreeWithTheRowsSent) {
  struct Case {
    std::size_t received;
    Json extra;
    std::size_t rows;
    std::uint64_t cap;
    bool truncated;
    std::optional<std::uint64_t> omitted;
  } cases[] = {
      {80, {{"limit", 5000}}, 50, 50, true, 30},
      {30, Json::object(), 30, 50, false, std::nullopt},
      {50, Json::object(), 50, 50, false, std::nullopt},
      {30, {{"limit", 10}}, 10, 10, true, 20},
      {30, {{"limit", 0}}, 0, 0, true, 30},
      {30, {{"response_format", "concise"}}, 0, 0, true, 30},
      {0, {{"response_format", "concise"}}, 0, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    RefactorScripted s;
    // The generic parameters ignore what was sent, so the backend returns the full set whatever
    // the limit is. All cutting seen below is therefore done by the tool.
    s.backend->on_change_impact = [&](auto, auto, auto, auto) -> Result<ChangeImpactResp> {
      return impact_with_tests(c.received);
    };
    Json args = c.extra;
    args["symbol_ids"] = {1};
    ToolAnswer a = s.call("change_impact", args);
    ASSERT_FALSE(a.is_error) << a.text;
    const Json& b = a.body;
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(b.at("test_role_dependents").size(), c.rows);
    EXPECT_EQ(b.at("test_role_dependents_total"), c.received);
    EXPECT_EQ(b.at("test_role_dependents_cap"), c.cap);
    EXPECT_EQ(b.at("test_role_dependents_truncated"), c.truncated);
    // Total minus rows sent must equal the omitted count, and a missing key is read as 0. For
    // limit 10 that is 30 - 10 = 20; for an uncut answer it is 30 - 30 = 0.
    EXPECT_EQ(b.at("test_role_dependents_total").get<std::uint64_t>() - b.at("test_role_dependents").size(),
              b.value("test_role_dependents_omitted", std::uint64_t{0}));
    // The key is left out when nothing was cut, not sent as 0.
    EXPECT_EQ(b.contains("test_role_dependents_omitted"), c.omitted.has_value());
    // The first rows are kept.
    if (c.rows > 0) { EXPECT_EQ(b.at("test_role_dependents")[0].at("id"), 100); }
    // Every count and the test file set stay complete under every cut.
    EXPECT_EQ(b.at("test_count"), c.received + 5);
    EXPECT_EQ(b.at("total_affected"), 1);
    EXPECT_EQ(b.at("test_role_files").size(), 1u);
    EXPECT_EQ(b.at("max_depth_applied"), 20);
    // contains has to come first: operator[] on a non-const JSON object would insert a null member
    // when the key is missing.
    const bool count_only = args.contains("limit") && args["limit"] == 0;
    const bool concise = args.contains("response_format");
    // Witness paths are dropped both for limit 0 and for the concise format.
    EXPECT_EQ(b.contains("witness_paths"), !count_only && !concise);
    // Only concise empties the affected list here. With limit 0 the one scripted row still comes
    // through, because the tool leaves the limiting of this list to the index and this backend
    // ignores the limit.
    EXPECT_EQ(b.at("affected").size(), concise ? 0u : 1u);
  }
}

// A request is refused only when the reply names no existing seed. The query is then the first
// missing id as text, "7" for {7, 8}, or "0" when the reply lists no missing ids either.
TEST(ChangeImpact, NoExistingSeedIsRefusedWithTheFirstMissingOne) {
  for (const auto& [missing, query] : std::vector<std::pair<std::vector<std::int64_t>, std::string>>{
           {{7, 8}, "7"}, {{}, "0"}}) {
    RefactorScripted s;
    s.backend->on_change_impact = [&](auto, auto, auto, auto) -> Result<ChangeImpactResp> {
      ChangeImpactResp r;
      r.missing_seeds = missing;
      return r;
    };
    ToolAnswer a = s.call("change_impact", {{"symbol_ids", {7, 8}}});
    ASSERT_TRUE(a.is_error);
    EXPECT_EQ(a.body.at("error"), "symbol_not_found");
    EXPECT_EQ(a.body.at("query"), query);
  }
  RefactorScripted s;
  s.backend->on_change_impact = [&](auto, auto, auto, auto) -> Result<ChangeImpactResp> {
    ChangeImpactResp r;
    r.seeds = {7};
    // One seed exists, so the call succeeds and the missing id is reported inside the answer
    // instead of as an error.
    r.missing_seeds = {8};
    return r;
  };
  ToolAnswer a = s.call("change_impact", {{"symbol_ids", {7, 8}}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("missing_seeds"), Json({8}));
}

// An Error from the index has to stay distinct from symbol_not_found, since it says nothing about
// whether the seed exists.
TEST(ChangeImpact, AFailedCallIsTheDaemonCallRefusal) {
  RefactorScripted s;
  s.backend->on_change_impact = [](auto, auto, auto, auto) -> Result<ChangeImpactResp> { return Error("gone"); };
  ToolAnswer a = s.call("change_impact", {{"symbol_ids", {1}}});
  ASSERT_TRUE(a.is_error);
  EXPECT_EQ(a.body.at("error"), "internal_error");
}

// A name passes through several gates: the symbol id, then a shape common to all languages, then
// the rules of the symbol's own language. "done?!" fails the common shape even for ruby, while
// "done?" passes it and is refused only once the language is known to be python. Reserved words
// follow each language's case rule: "Class" is fine in python, "FUNCTION" is refused in php. An
// unfamiliar language such as acme/snake gets no digit rule, so "9lives" is accepted there.
TEST(CheckRename, NameGatesAnswerBeforeTheRenameQuery) {
  struct Case {
    std::int64_t id;
    std::string name;
    std::optional<std::string> lang;  // none: the index holds no such symbol
    std::string error;                // empty: the rename query answers
    std::string hint;
  } cases[] = {
      {0, "?bad name", "python", "invalid_symbol_id", ""},
      {4, "", "python", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "a.b", "python", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "a-b", "python", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "a b", "python", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "na\xC3\xAFve", "python", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "done?!", "ruby", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "?", "ruby", "invalid_new_name", "new_name must be a plain identifier"},
      {4, "9lives", "python", "invalid_new_name", "`9lives` cannot name a symbol in python: a name there cannot start with a digit"},
      {4, "class", "python", "invalid_new_name", "`class` cannot name a symbol in python: it is a reserved word there"},
      {4, "a$b", "python", "invalid_new_name", "`a$b` cannot name a symbol in python: `$` is no identifier character there"},
      {4, "Class", "python", "", ""},
      {4, "match", "python", "", ""},
      {4, "$x_y", "typescript", "", ""},
      {4, "yield", "javascript", "invalid_new_name", "`yield` cannot name a symbol in javascript: it is a reserved word there"},
      {4, "$title", "php", "", ""},
      {4, "FUNCTION", "php", "invalid_new_name", "`FUNCTION` cannot name a symbol in php: it is a reserved word there"},
      {4, "fn", "rust", "invalid_new_name", "`fn` cannot name a symbol in rust: it is a reserved word there"},
      {4, "9lives", "acme/snake", "", ""},
      {4, "done?", "ruby", "", ""},
      {4, "save!", "acme/ruby", "", ""},
      {4, "done?", "python", "invalid_new_name",
       "`done?` is not a plain identifier in python: a name there is `[A-Za-z0-9_$]` with no trailing punctuation"},
      {4, "value=", "acme/rubyish", "invalid_new_name",
       "`value=` is not a plain identifier in acme/rubyish: a name there is `[A-Za-z0-9_$]` with no trailing "
       "punctuation"},
      {4, "done?", std::nullopt, "symbol_not_found", ""},
  };
  for (const Case& c : cases) {
    RefactorScripted s;
    // The language rules depend on this lookup, because the request carries no language of its
    // own. An empty answer stands for a symbol the index does not hold.
    s.backend->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<SymbolRow>> {
      if (!c.lang) return std::nullopt;
      SymbolRow row = symbol_row(id, "old", "method", "a.rb", 2);
      row.lang = *c.lang;
      return row;
    };
    std::string sent;
    s.backend->on_check_rename = [&](std::int64_t id, std::string name) -> Result<std::optional<CheckRenameResp>> {
      sent = name;
      // Both calls report the missing symbol alike, so the expected symbol_not_found holds
      // whichever of the two the tool learns it from.
      if (!c.lang) return std::nullopt;
      CheckRenameResp r;
      r.symbol_id = id;
      r.new_name = name;
      return r;
    };
    ToolAnswer a = s.call("check_rename", {{"symbol_id", c.id}, {"new_name", c.name}, {"project", "primary"}});
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      ASSERT_FALSE(a.is_error) << a.text;
      // The name has to reach the index unchanged, including a trailing `?` or `!` and a leading
      // `$`.
      EXPECT_EQ(sent, c.name);
      EXPECT_EQ(a.body.at("new_name"), c.name);
      // Accepted rows end here; everything below is about refusals.
      continue;
    }
    ASSERT_TRUE(a.is_error) << a.text;
    EXPECT_EQ(a.body.at("error"), c.error);
    if (!c.hint.empty()) { EXPECT_EQ(a.body.at("hint"), c.hint); }
    if (c.error == "invalid_new_name") {
      EXPECT_FALSE(a.body.contains("query"));
      // A refused name must cost no rename query. The row with the missing symbol makes no claim
      // about this count.
      EXPECT_EQ(s.backend->count("check_rename"), 0u);
    }
    if (c.error == "symbol_not_found") { EXPECT_EQ(a.body.at("query"), "4"); }
  }
}

// Written out as a literal, so any change to the wording shows up here. The table above exercises
// the same three endings with "done?", "save!" and "value=".
TEST(CheckRename, TheRubyHintNamesItsThreeSuffixes) {
  EXPECT_EQ(texts::kRubyNameSuffix, "at most one trailing `?`, `!`, `=`");
}

// Without the symbol's language the name cannot be judged, so a failed lookup ends the request
// before the rename query.
TEST(CheckRename, AFailedLookupIsTheDaemonCallRefusal) {
  RefactorScripted s;
  s.backend->on_get_symbol = [](std::int64_t) -> Result<std::optional<SymbolRow>> { return Error("gone"); };
  ToolAnswer a = s.call("check_rename", {{"symbol_id", 4}, {"new_name", "x"}});
  ASSERT_TRUE(a.is_error);
  EXPECT_EQ(a.body.at("error"), "internal_error");
  EXPECT_EQ(s.backend->count("check_rename"), 0u);
}

TEST(SafeDelete, IdCheckFirstThenTheIndexAnswer) {
  RefactorScripted s;
  // The bad id is paired with an unknown project, which shows that the id is checked before the
  // request is routed. No callback is set yet, so an answer from the index could not produce this
  // error.
  ToolAnswer bad = s.call("safe_delete", {{"symbol_id", 0}, {"project", "nowhere"}});
  EXPECT_EQ(bad.body.at("error"), "invalid_symbol_id");
  // The same server is used throughout; each new callback replaces the last one for the calls that
  // follow.
  s.backend->on_safe_delete = [](std::int64_t) -> Result<std::optional<SafeDeleteResp>> { return std::nullopt; };
  ToolAnswer missing = s.call("safe_delete", {{"symbol_id", 42}});
  EXPECT_EQ(missing.body.at("error"), "symbol_not_found");
  EXPECT_EQ(missing.body.at("query"), "42");
  s.backend->on_safe_delete = [](std::int64_t) -> Result<std::optional<SafeDeleteResp>> { return Error("gone"); };
  EXPECT_EQ(s.call("safe_delete", {{"symbol_id", 42}}).body.at("error"), "internal_error");
  s.backend->on_safe_delete = [](std::int64_t id) -> Result<std::optional<SafeDeleteResp>> {
    SafeDeleteResp r;
    r.symbol_id = id;
    r.reasons = {"no_evidence_of_use"};
    return r;
  };
  ToolAnswer found = s.call("safe_delete", {{"symbol_id", 42}});
  ASSERT_FALSE(found.is_error) << found.text;
  // Compares raw text to pin the order of the keys, which a lookup by key would not show. Fields
  // the reply left unset are sent as empty strings, and the 60 characters end inside the first
  // reason.
  EXPECT_EQ(found.text.substr(0, 60), "{\"symbol_id\":42,\"name\":\"\",\"path\":\"\",\"reasons\":[\"no_evidence_");
}

// Covers a bad id at either end, the reverse flag being passed on, and the difference between an
// end that does not exist and two ends with no path between them.
TEST(ExplainDependency, BothIdsCheckedThenMissingEndsRefused) {
  RefactorScripted s;
  ToolAnswer bad = s.call("explain_dependency", {{"from", 0}, {"to", -1}});
  EXPECT_EQ(bad.body.at("error"), "invalid_symbol_id");
  EXPECT_FALSE(bad.body.contains("query"));
  // The first end is valid here, so this refusal can only come from the check on the second.
  EXPECT_EQ(s.call("explain_dependency", {{"from", 3}, {"to", -1}}).body.at("error"), "invalid_symbol_id");
  EXPECT_EQ(s.backend->count("explain_dependency"), 0u);

  bool sent_reverse = false;
  s.backend->on_explain_dependency = [&](std::int64_t, std::int64_t, bool reverse) -> Result<ExplainDependencyResp> {
    sent_reverse = reverse;
    ExplainDependencyResp r;
    // Listed against the order of the request, which has 3 first. The expected query "9" shows
    // that the tool takes the first entry of the reply and not the first end of the request.
    r.missing = {9, 3};
    return r;
  };
  ToolAnswer missing = s.call("explain_dependency", {{"from", 3}, {"to", 9}, {"reverse", true}});
  EXPECT_TRUE(sent_reverse);
  EXPECT_EQ(missing.body.at("error"), "symbol_not_found");
  EXPECT_EQ(missing.body.at("query"), "9");

  s.backend->on_explain_dependency = [&](std::int64_t, std::int64_t, bool) -> Result<ExplainDependencyResp> {
    ExplainDependencyResp r;
    r.direction = "forward";
    return r;
  };
  // The same id at both ends is not refused. A reply with no missing ends and no path is a success
  // with found set to false.
  ToolAnswer none = s.call("explain_dependency", {{"from", 3}, {"to", 3}});
  ASSERT_FALSE(none.is_error) << none.text;
  EXPECT_EQ(none.body.at("found"), false);
}

// The language must match a name in the index statistics exactly, case included, and the gaps
// query is made only after that check has passed.
TEST(ResolutionGaps, LanguageIsCheckedExactlyAgainstTheIndex) {
  RefactorScripted s;
  s.backend->on_stats = []() -> Result<Stats> {
    Stats st;
    st.by_lang = {{"rust", 3}, {"python", 2}};
    return st;
  };
  std::optional<std::string> sent_lang;
  std::uint64_t sent_limit = 0;
  s.backend->on_resolution_gaps = [&](std::optional<std::string> lang, std::optional<std::string>, bool,
                                      std::uint64_t limit) -> Result<ResolutionGapsResp> {
    sent_lang = lang;
    sent_limit = limit;
    return ResolutionGapsResp{};
  };
  ToolAnswer wrong = s.call("resolution_gaps", {{"lang", "Python"}});
  ASSERT_TRUE(wrong.is_error);
  // The suggestions are the indexed languages in the order in which the statistics list them, not
  // sorted by likeness to the query.
  EXPECT_EQ(wrong.text, "{\"error\":\"unknown_lang\",\"query\":\"Python\",\"did_you_mean\":[\"rust\",\"python\"]}");
  EXPECT_EQ(s.backend->count("resolution_gaps"), 0u);

  ToolAnswer right = s.call("resolution_gaps", {{"lang", "python"}});
  ASSERT_FALSE(right.is_error) << right.text;
  EXPECT_EQ(sent_lang, "python");
  // One statistics call for each of the two requests so far, the refused one included, so the
  // result is not kept between requests.
  EXPECT_EQ(s.backend->count("stats"), 2u);

  // The limit defaults to 25 and is held between 1 and 200: 0 becomes 1 and 1000 becomes 200. This
  // differs from change_impact, where 0 is kept and asks for counts.
  for (const auto& [args, limit] : std::vector<std::pair<Json, std::uint64_t>>{
           {Json::object(), 25}, {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 200}, {{{"limit", 200}}, 200}}) {
    ASSERT_FALSE(s.call("resolution_gaps", args).is_error);
    EXPECT_EQ(sent_limit, limit) << args.dump();
  }
  EXPECT_EQ(s.backend->count("stats"), 2u);  // no language, no statistics

  // With no languages indexed there is nothing to suggest, and did_you_mean is left out instead of
  // being sent as an empty list.
  s.backend->on_stats = []() -> Result<Stats> { return Stats{}; };
  EXPECT_EQ(s.call("resolution_gaps", {{"lang", "rust"}}).text, "{\"error\":\"unknown_lang\",\"query\":\"rust\"}");
  // When the statistics fail, the language cannot be judged, so the answer is internal_error and
  // not unknown_lang.
  s.backend->on_stats = []() -> Result<Stats> { return Error("gone"); };
  EXPECT_EQ(s.call("resolution_gaps", {{"lang", "rust"}}).body.at("error"), "internal_error");
}

// get_dependencies over a real directory tree, so the directory hint can be
// held against what lies on disk.
struct DependencyFixture {
  // Has to stay ahead of root, whose initialiser calls tree.path(); members are initialised in the
  // order they are declared.
  testing_git::TempTree tree{"vossik-deps"};
  std::filesystem::path root = tree.path() / "proj";
  // A pointer, so that the server can be built in the constructor body, after the directories
  // exist.
  std::unique_ptr<RefactorScripted> s;
  std::vector<std::string> probed;
  DependencyFixture() {
    std::filesystem::create_directories(root / "src");
    // A sibling of the project root. "../outside" thus names a directory that does exist, and only
    // the root boundary can keep it from getting the directory hint.
    std::filesystem::create_directories(tree.path() / "outside");
    s = std::make_unique<RefactorScripted>(root);
    // Captures this, so the fixture must not be moved once it is built; the callback would go on
    // writing to the old object.
    s->backend->on_symbols_overlapping = [this](std::string path, std::vector<LineRange>) -> Result<FileOverlap> {
      probed.push_back(path);
      FileOverlap o;
      // src/a.py is the one path reported as indexed; it need not exist on disk.
      o.file_found = path == "src/a.py";
      return o;
    };
  }
};

// A target is an id when the whole text is a number with an optional sign that fits in 64 signed
// bits. "42a", "4 2" and a lone "+" are taken as paths, and so is 12345678901234567890, which is
// above the maximum of 9223372036854775807. A negative id is looked up like any other, while the
// tools above refuse one at once.
TEST(GetDependencies, TargetsAreIdsOnlyWhenTheyAreWholeSignedNumbers) {
  struct Case {
    Json target;
    bool is_id;
  } cases[] = {{42, true},   {"42", true},  {"+42", true},   {"-7", true},
               {"42a", false}, {"4 2", false}, {"+", false}, {"12345678901234567890", false}, {"", false}};
  for (const Case& c : cases) {
    DependencyFixture f;
    std::vector<std::int64_t> looked_up;
    f.s->backend->on_get_symbol = [&](std::int64_t id) -> Result<std::optional<SymbolRow>> {
      looked_up.push_back(id);
      return std::nullopt;
    };
    ToolAnswer a = f.s->call("get_dependencies", {{"target", c.target}});
    ASSERT_TRUE(a.is_error) << a.text;
    SCOPED_TRACE(c.target.dump());
    if (c.is_id) {
      EXPECT_EQ(a.body.at("error"), "symbol_not_found");
      // The query repeats the target as it was given: "+42" keeps its sign, and the number 42
      // becomes the text "42".
      EXPECT_EQ(a.body.at("query"), c.target.is_string() ? c.target.get<std::string>() : c.target.dump());
      EXPECT_EQ(a.body.at("hint"), texts::kDependencyTargetNotFoundHint);
      EXPECT_EQ(looked_up.size(), 1u);
      // The two routes exclude each other: an id causes one symbol lookup and no file probe, a
      // path one probe and no lookup.
      EXPECT_TRUE(f.probed.empty());
    } else {
      EXPECT_EQ(a.body.at("error"), "path_not_indexed");
      EXPECT_TRUE(looked_up.empty());
      EXPECT_EQ(f.probed.size(), 1u);
    }
  }
}

// Reporting symbol_not_found here would tell the caller that the id is wrong, when in fact the
// index was not able to answer.
TEST(GetDependencies, AFailedSymbolLookupIsNotAMissingSymbol) {
  DependencyFixture f;
  f.s->backend->on_get_symbol = [](std::int64_t) -> Result<std::optional<SymbolRow>> { return Error("socket lost"); };
  ToolAnswer a = f.s->call("get_dependencies", {{"target", 5}});
  ASSERT_TRUE(a.is_error);
  EXPECT_EQ(a.body.at("error"), "internal_error");
}

// The hint depends on what is on disk under the root. "src/../../outside" starts inside the
// project but resolves to the sibling directory, so looking only for a leading ".." would miss it.
// An absolute path outside the root gets an error of its own, and its empty hint means that
// neither hint nor query is compared.
TEST(GetDependencies, DirectoryHintOnlyForADirectoryInsideTheRoot) {
  struct Case {
    std::string target;
    std::string error;
    std::string_view hint;
  } cases[] = {
      {"src", "path_not_indexed", texts::kDirectoryTargetHint},
      {"src/missing.py", "path_not_indexed", texts::kPathNotIndexedHint},
      {"../outside", "path_not_indexed", texts::kPathNotIndexedHint},
      {"src/../../outside", "path_not_indexed", texts::kPathNotIndexedHint},
      {"/elsewhere/x.py", "path_outside_known_roots", {}},
  };
  for (const Case& c : cases) {
    DependencyFixture f;
    ToolAnswer a = f.s->call("get_dependencies", {{"target", c.target}});
    ASSERT_TRUE(a.is_error) << a.text;
    EXPECT_EQ(a.body.at("error"), c.error) << c.target;
    if (!c.hint.empty()) {
      EXPECT_EQ(a.body.at("hint"), c.hint) << c.target;
      EXPECT_EQ(a.body.at("query"), c.target);
    }
  }
  // An absolute path under the root is made relative before it is probed.
  DependencyFixture f;
  ToolAnswer a = f.s->call("get_dependencies", {{"target", (f.root / "src").string()}});
  EXPECT_EQ(a.body.at("hint"), texts::kDirectoryTargetHint);
  // Comparing the whole list shows both that there was exactly one probe and that it used the
  // relative form.
  EXPECT_EQ(f.probed, std::vector<std::string>{"src"});
}

// Returns the rows from offset up to the smaller of total and offset + limit. With total 120,
// limit 50 and offset 100 that is f100.py to f119.py, 20 rows; a limit of 0 or an offset at or
// past the total gives none.
std::vector<ImportRow> import_rows(std::uint64_t total, std::uint64_t limit, std::uint64_t offset) {
  std::vector<ImportRow> rows;
  for (std::uint64_t i = offset; i < total && i < offset + limit; ++i)
    rows.push_back(ImportRow{"f" + std::to_string(i) + ".py", "app.a", std::nullopt, 1});
  return rows;
}

TEST(GetDependencies, DirectionsPagesAndOneSharedCursor) {
  DependencyFixture f;
  // One entry per list query, in call order, tagged "out" for imports and "in" for importers. The
  // checks by index below rely on imports being asked for first.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> sent;
  f.s->backend->on_imports_of = [&](std::string path, std::uint64_t limit, std::uint64_t offset) -> Result<ImportPage> {
    sent.emplace_back("out " + path, limit, offset);
    return ImportPage{import_rows(3, limit, offset), 3};
  };
  f.s->backend->on_importers_of_file = [&](std::string path, std::uint64_t limit,
                                           std::uint64_t offset) -> Result<ImportersReply> {
    sent.emplace_back("in " + path, limit, offset);
    ImportersReply r;
    r.rows = import_rows(120, limit, offset);
    r.total = 120;
    return r;
  };
  // The direction is case-sensitive, so "IN" is refused.
  ToolAnswer bad = f.s->call("get_dependencies", {{"target", "src/a.py"}, {"direction", "IN"}});
  EXPECT_EQ(bad.text, "{\"error\":\"invalid_direction\",\"query\":\"IN\",\"hint\":\"`direction` must be \\\"in\\\", "
                      "\\\"out\\\", or \\\"both\\\".\"}");

  ToolAnswer in = f.s->call("get_dependencies", {{"target", "src/a.py"}, {"direction", "in"}});
  // A single direction leaves the other list out of the answer altogether, not empty.
  EXPECT_EQ(in.body.size(), 1u);
  EXPECT_TRUE(in.body.contains("importers"));
  ToolAnswer out = f.s->call("get_dependencies", {{"target", "src/a.py"}, {"direction", "out"}});
  EXPECT_EQ(out.body.size(), 1u);
  EXPECT_TRUE(out.body.contains("imports"));

  // 120 importers, 50 a page: a cursor after the first and second page only.
  sent.clear();
  std::vector<std::uint64_t> importer_counts;
  std::optional<std::string> cursor;
  for (int page = 0; page < 3; ++page) {
    Json args{{"target", "src/a.py"}, {"limit", 50}};
    // The cursor carries the offset, but the limit is sent again with each page.
    if (cursor) args["cursor"] = *cursor;
    ToolAnswer a = f.s->call("get_dependencies", args);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(a.body.begin().key(), "imports");
    importer_counts.push_back(a.body.at("importers").at("results").size());
    // The three imports fit on the first page. On later pages the shared offset lies past their
    // end, so the list is empty and still has no cursor.
    EXPECT_TRUE(a.body.at("imports").at("next_cursor").is_null());
    const Json& next = a.body.at("importers").at("next_cursor");
    // The third page ends at 100 + 20 = 120, the total, so there is nothing left to point to.
    EXPECT_EQ(next.is_null(), page == 2) << a.text;
    if (!next.is_null()) cursor = next.get<std::string>();
  }
  EXPECT_EQ(importer_counts, (std::vector<std::uint64_t>{50, 50, 20}));
  // Both lists move to the one offset.
  EXPECT_EQ(sent[4], std::make_tuple(std::string("out src/a.py"), std::uint64_t{50}, std::uint64_t{100}));
  EXPECT_EQ(sent[5], std::make_tuple(std::string("in src/a.py"), std::uint64_t{50}, std::uint64_t{100}));

  sent.clear();
  ToolAnswer big = f.s->call("get_dependencies", {{"target", "src/a.py"}, {"limit", 500}});
  // The limit is cut from 500 to 200 before it reaches the index, which is still enough for all
  // 120 importers on one page.
  EXPECT_EQ(std::get<1>(sent[0]), 200u);
  EXPECT_EQ(big.body.at("importers").at("results").size(), 120u);
  // Limit 0 asks for totals only. The cursor is null even though 120 importers remain, because a
  // page of no rows would not move the offset forward.
  ToolAnswer counts = f.s->call("get_dependencies", {{"target", "src/a.py"}, {"limit", 0}});
  EXPECT_EQ(counts.text,
            "{\"imports\":{\"results\":[],\"total\":3,\"next_cursor\":null},"
            "\"importers\":{\"results\":[],\"total\":120,\"next_cursor\":null}}");
}

TEST(GetDependencies, ScopeTextsOnTheImporterPageOnly) {
  DependencyFixture f;
  f.s->backend->on_imports_of = [](std::string, std::uint64_t, std::uint64_t) -> Result<ImportPage> {
    return ImportPage{};
  };
  // Captured by reference, so setting it later changes the reply of the same callback on the next
  // call.
  bool unmeasured = false;
  f.s->backend->on_importers_of_file = [&](std::string, std::uint64_t, std::uint64_t) -> Result<ImportersReply> {
    ImportersReply r;
    if (unmeasured) r.scope_unmeasured = true;
    else r.scope_ambiguity = ScopeAmbiguity{2, {"util"}, {"a", "b"}, 2};
    return r;
  };
  ToolAnswer a = f.s->call("get_dependencies", {{"target", "src/a.py"}});
  ASSERT_FALSE(a.is_error) << a.text;
  // Exactly results, total and next_cursor: the imports page carries no scope text.
  EXPECT_EQ(a.body.at("imports").size(), 3u);
  const Json& scope = a.body.at("importers").at("scope_ambiguity");
  EXPECT_EQ(scope.at("dropped_importers"), 2);
  EXPECT_EQ(scope.at("semantics"), texts::kScopeAmbiguitySemantics);
  // The two scope keys exclude each other. An index that measured sends the ambiguity, and one
  // that could not sends the notice instead; the second call checks the reverse.
  EXPECT_FALSE(a.body.at("importers").contains("scope_ambiguity_unavailable"));
  unmeasured = true;
  ToolAnswer b = f.s->call("get_dependencies", {{"target", "src/a.py"}});
  EXPECT_EQ(b.body.at("importers").at("scope_ambiguity_unavailable"), texts::kScopeAmbiguityUnavailable);
  EXPECT_FALSE(b.body.at("importers").contains("scope_ambiguity"));
}

// The probe only helps to explain an unindexed path, so its failure does not stop the lists from
// being read. A list that fails refuses the whole answer.
TEST(GetDependencies, AFailedProbeRefusesNothingAndAFailedListDoes) {
  DependencyFixture f;
  f.s->backend->on_symbols_overlapping = [](std::string, std::vector<LineRange>) -> Result<FileOverlap> {
    return Error("probe failed");
  };
  f.s->backend->on_imports_of = [](std::string, std::uint64_t, std::uint64_t) -> Result<ImportPage> {
    return ImportPage{};
  };
  f.s->backend->on_importers_of_file = [](std::string, std::uint64_t, std::uint64_t) -> Result<ImportersReply> {
    return Error("gone");
  };
  // Direction "out" keeps the failing importers callback out of play, leaving the failed probe as
  // the one thing that could refuse the request.
  EXPECT_FALSE(f.s->call("get_dependencies", {{"target", "src/x.py"}, {"direction", "out"}}).is_error);
  // Without a direction both lists are read, and the importers' Error wins although the imports
  // succeeded; no partial answer is sent.
  EXPECT_EQ(f.s->call("get_dependencies", {{"target", "src/x.py"}}).body.at("error"), "internal_error");
  // A symbol target reads the lists of its file without a probe.
  f.s->backend->on_get_symbol = [](std::int64_t id) -> Result<std::optional<SymbolRow>> {
    return symbol_row(id, "f", "function", "src/sym.py", 1);
  };
  std::string listed;
  f.s->backend->on_imports_of = [&](std::string path, std::uint64_t, std::uint64_t) -> Result<ImportPage> {
    listed = path;
    return ImportPage{};
  };
  // "-3" is a whole signed number and so an id. The imports are then listed for the path in the
  // symbol's row, src/sym.py, and not for the target text.
  EXPECT_FALSE(f.s->call("get_dependencies", {{"target", "-3"}, {"direction", "out"}}).is_error);
  EXPECT_EQ(listed, "src/sym.py");
}

}  // namespace
}  // namespace vossik::mcp_server::testing
