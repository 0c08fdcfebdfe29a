// The dispatcher against a recording backend: how each parameter kind is
// read, the refusals and their texts, the reply shapes chosen by presence,
// read_span's path handling and the fingerprint joining.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dispatch_test_support.hpp"
#include "server/dispatcher_internal.hpp"
#include "server/page_rows_internal.hpp"
#include "server/read_span_path_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// Sends requests through `dispatch_method` in this process, with no socket, and compares the
// outcome as text. `run` parses the parameters, dispatches them and returns the error or the last
// call the backend recorded; `result` then renders the reply of that same request from `last_`, so
// it has to follow a `run`. What a test sets on `backend_`, such as counts or the first-index
// text, stays in force for its later requests, while googletest builds a new fixture for each
// test. `ReadSpanDispatch` works on real scratch directories instead, because its outcomes depend
// on files and links that exist.
class DispatchTest : public ::testing::Test {
 protected:
  // The backend call the request made ("" when none), or the error as
  // "<code> <message>".
  std::string run(std::string_view method, const std::string& params_json) {
    // Without this, a method that asks the backend nothing, such as `capabilities`, would return
    // the call of the request before it.
    backend_.calls.clear();
    Json params = Json::parse(params_json);
    last_ = dispatch_method(backend_, root_, method, params);
    // An error hides any call recorded before it, so a test that must know the backend was left
    // alone checks `calls` as well.
    if (last_.error) return std::to_string(last_.error->code) + " " + last_.error->message;
    return backend_.calls.empty() ? "" : backend_.calls.back();
  }
  // The result as JSON text, whether the call built a tree or wrote the text.
  std::string result() const {
    // Parsing and dumping again gives written text the same spacing as a built tree, so
    // expectations need not know which of the two a method produces. Member order still counts:
    // the expected texts put "rows" before "definition".
    if (last_.result_text) return Json::parse(*last_.result_text).dump();
    return last_.result ? last_.result->dump() : "<none>";
  }

  RecordingBackend backend_;
  // Has to stay a path that does not exist: the `tree_state` test needs a root without a checkout.
  // `health` and `stats` echo it in their replies.
  fs::path root_ = "/no/such/root";
  CallOutcome last_;
};

// While the project's first index is being built, a read of the index is
// answered with its progress, before the backend is asked; the status reads
// and what reads no row of the index answer as ever.
TEST_F(DispatchTest, AFirstIndexInProgressAnswersReadsOfTheIndexWithItsProgress) {
  backend_.first_index = "The first index of this project is being built: 12 file(s) written so far.";
  const std::string refused = "-4 The first index of this project is being built: 12 file(s) written so far.";
  // The parameters here are all well formed, so the unfinished index is the only ground for
  // refusing.
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"search_symbols", R"({"query":"q"})"},
           {"get_symbol", R"({"id":1})"},
           {"find_references", R"({"symbol_id":1})"},
           {"find_callers", R"({"symbol_id":1})"},
           {"list_files", R"({"path_glob":"*"})"},
           {"search_text", R"({"query":"q"})"},
           {"entry_points", "{}"}}) {
    EXPECT_EQ(run(method, params), refused) << method;
    EXPECT_TRUE(backend_.calls.empty()) << method;
  }
  EXPECT_EQ(run("stats", "{}"), "stats()");
  EXPECT_EQ(run("partial_sources", "{}"), "partial_sources()");
  // A request that names no method of ours is refused as such first.
  EXPECT_EQ(run("no_such_method", "{}"), "-2 unknown method: no_such_method");
  // The same dispatcher inputs answer again as soon as the text is gone, so the refusal must be
  // decided anew for each request.
  backend_.first_index.reset();
  EXPECT_EQ(run("get_symbol", R"({"id":1})"), "get_symbol(1)");
}

TEST_F(DispatchTest, RequiredTextAndInteger) {
  struct Case {
    std::string method, params, expected;
  };
  // Parameters that are not an object count as having no members, hence "missing" for null, an
  // array or a bare string. Integers go by JSON type and range: 9223372036854775807 is 2^63-1 and
  // passes, one more is refused rather than wrapped to a negative id, and 1.0 is refused although
  // its value is whole. In the recorded calls "-" stands for an optional parameter that was not
  // given.
  const Case cases[] = {
      {"search_symbols", R"({"query":"q"})", "search_symbols('q' - - - 20 0)"},
      {"search_symbols", R"({"query":7})", "-3 missing string param `query`"},
      {"search_symbols", "null", "-3 missing string param `query`"},
      {"search_symbols", R"(["q"])", "-3 missing string param `query`"},
      {"search_symbols", R"("q")", "-3 missing string param `query`"},
      {"get_symbol", R"({"id":-1})", "get_symbol(-1)"},
      {"get_symbol", R"({"id":9223372036854775807})", "get_symbol(9223372036854775807)"},
      {"get_symbol", R"({"id":9223372036854775808})", "-3 missing i64 param `id`"},
      {"get_symbol", R"({"id":1.0})", "-3 missing i64 param `id`"},
      {"get_symbol", R"({"id":"1"})", "-3 missing i64 param `id`"},
      {"get_symbol", "null", "-3 missing i64 param `id`"},
      // The first missing required parameter, in table order, is reported.
      {"check_rename", R"({})", "-3 missing i64 param `symbol_id`"},
      {"check_rename", R"({"symbol_id":1})", "-3 missing string param `new_name`"},
      {"explain_dependency", R"({"to":2})", "-3 missing i64 param `from`"},
      {"resolve_symbol_identity", R"({"path":"p","kind":"k"})", "-3 missing string param `identity_name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST_F(DispatchTest, OptionalTextCountsAndSmallCounts) {
  struct Case {
    std::string method, params, expected;
  };
  // An optional parameter of the wrong type is treated as absent, not refused: `lang` 5 becomes
  // "-" and `limit` 2.5 or -5 falls back to 20. Zero is a real value, so `limit` 0 stays 0. Line
  // numbers keep their low 32 bits: 4294967301 is 2^32+5 and arrives as 5, while -1 is no count
  // and arrives as 0. A required array such as `paths` is refused when it is something else.
  const Case cases[] = {
      {"search_symbols", R"({"query":"q","kind":"function","lang":5,"path_glob":null,"limit":0,"offset":7})",
       "search_symbols('q' 'function' - - 0 7)"},
      {"search_symbols", R"({"query":"q","limit":-5})", "search_symbols('q' - - - 20 0)"},
      {"search_symbols", R"({"query":"q","limit":2.5})", "search_symbols('q' - - - 20 0)"},
      {"search_symbols", R"({"query":"q","limit":"9"})", "search_symbols('q' - - - 20 0)"},
      // "No limit" asks the query for one row past what one reply carries.
      {"search_symbols", R"({"query":"q","limit":18446744073709551615})",
       "search_symbols('q' - - - " + std::to_string(page_rows<SymbolRow>(0).most + 1) + " 0)"},
      {"symbol_at", R"({"path":"a.py","line":4294967301})", "symbol_at('a.py' 5)"},
      {"symbol_at", R"({"path":"a.py","line":-1})", "symbol_at('a.py' 0)"},
      {"search_text", R"({"query":"x","context_tokens":7,"category":"code"})",
       "search_text('x' - - 'code' 7 20 0)"},
      {"search_text", R"({"query":"x"})", "search_text('x' - - - 32 20 0)"},
      {"search_text_files", R"({"query":"x","lang":"python","context_tokens":7,"limit":1000,"offset":9})",
       "search_text_files('x' 'python' - - 7 1000)"},
      {"search_text_rows", R"({"query":"x","paths":["a.py","b c.md"]})", "search_text_rows('x' 32 ['a.py','b c.md'])"},
      {"search_text_rows", R"({"query":"x","paths":"a.py"})", "-3 missing array param `paths`"},
      {"similar_symbol_names", R"({"query":"x"})", "similar_symbol_names('x' 5)"},
      {"top_referenced_symbols", "{}", "top_referenced_symbols(10)"},
      {"list_files", R"({"path_glob":"*.py"})", "list_files('*.py' 50 0)"},
      {"file_outline", R"({"path":"a"})", "file_outline('a' false 100 0)"},
      {"imports_of", R"({"path":"a","limit":3})", "imports_of('a' 3 0)"},
      {"importers_of", R"({"module":"m"})", "importers_of('m' 50 0)"},
      {"index_health", "{}", "index_health(25)"},
      {"resolution_gaps", R"({"lang":"python","limit":3})", "resolution_gaps('python' - false 3)"},
      {"change_impact", R"({"role_filter":5})", "change_impact([] 20 'all' 200)"},
      {"change_impact", R"({"role_filter":"test","max_depth":3,"limit":9})", "change_impact([] 3 'test' 9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST_F(DispatchTest, TextFilesTellWhetherTheirRowsAreComplete) {
  EXPECT_EQ(run("search_text_files", R"({"query":"x"})"), "search_text_files('x' - - - 32 20)");
  // The file search wraps its rows and total in an object to make room for the flag; the row
  // search below answers with the bare pair.
  EXPECT_EQ(result(), R"({"page":[[],0],"rows_complete":false})");
  EXPECT_EQ(run("search_text_rows", R"({"query":"x","paths":[]})"), "search_text_rows('x' 32 [])");
  EXPECT_EQ(result(), "[[],0]");
}

TEST_F(DispatchTest, FlagsAreOnlyTheLiteralTrue) {
  // The values 1 and "true" are the ones a looser reading would accept. None of the four is an
  // error; each leaves the flag false.
  for (const char* value : {"false", "null", "1", "\"true\""}) {
    EXPECT_EQ(run("file_outline", std::string(R"({"path":"a","top_level_only":)") + value + "}"),
              "file_outline('a' false 100 0)")
        << value;
  }
  EXPECT_EQ(run("file_outline", R"({"path":"a","top_level_only":true})"), "file_outline('a' true 100 0)");
  EXPECT_EQ(run("explain_dependency", R"({"from":1,"to":2,"reverse":true})"), "explain_dependency(1 2 true)");
  EXPECT_EQ(run("find_callees", R"({"symbol_id":1,"include_unresolved":true})"), "find_callees(1 true 50 0)");
}

TEST_F(DispatchTest, IdListsAndLineRangesKeepOnlyWellFormedElements) {
  // Of the six elements, "x", 4.5 and 2^63 are dropped without an error, and -2 stays because ids
  // are signed. `get_symbols` refuses such a list instead.
  EXPECT_EQ(run("change_impact", R"({"seeds":[3,"x",4.5,7,-2,9223372036854775808]})"),
            "change_impact([3,7,-2] 20 'all' 200)");
  EXPECT_EQ(run("change_impact", R"({"seeds":{"a":1}})"), "change_impact([] 20 'all' 200)");
  EXPECT_EQ(run("repo_map", R"({"focus_ids":[1,2],"limit":5})"), "repo_map([1,2] 5)");
  // [7] has no end and is dropped, [2,3,9] gives its first two numbers, "s" is no pair, and [-1,2]
  // goes because a line cannot be negative. 4294967297 is 2^32+1, whose low 32 bits are 1, hence
  // (1,1).
  EXPECT_EQ(run("symbols_overlapping", R"({"path":"a","ranges":[[1,5],[7],[2,3,9],"s",[-1,2],[4294967297,1]]})"),
            "symbols_overlapping('a' [(1,5),(2,3),(1,1)])");
  EXPECT_EQ(run("symbols_overlapping", R"({"path":"a"})"), "symbols_overlapping('a' [])");
}

TEST_F(DispatchTest, SymbolBatchesKeepEveryIdInOrderOrAreRefused) {
  struct Case {
    std::string params, expected, reply;
  };
  // Builds a list of n sevens: 3 gives [7,7,7] and 0 gives []. Repeated ids are enough, since the
  // limit counts elements, not distinct ids.
  auto ids_json = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",7" : "7");
    return out + "]";
  };
  // The reply has one entry per id, in the order asked, with null for an id not found, so the
  // repeated 5 gets two entries. Skipping a malformed id would shift the entries after it, which
  // is why one bad element refuses the whole batch.
  const Case cases[] = {
      {R"({"ids":[5,-1,5,9223372036854775807]})", "get_symbols([5,-1,5,9223372036854775807])",
       "[null,null,null,null]"},
      {R"({"ids":[]})", "get_symbols([])", "[]"},
      {R"({"ids":[1,"2"]})", "-3 `ids` must be an array of i64", "<none>"},
      {R"({"ids":[1,9223372036854775808]})", "-3 `ids` must be an array of i64", "<none>"},
      {R"({"ids":[1.5]})", "-3 `ids` must be an array of i64", "<none>"},
      {R"({"ids":3})", "-3 missing array param `ids`", "<none>"},
      {"{}", "-3 missing array param `ids`", "<none>"},
      {R"({"ids":)" + ids_json(1025) + "}", "-3 `ids` holds 1025 ids; at most 1024 per call", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("get_symbols", c.params), c.expected) << c.params.substr(0, 80);
    EXPECT_EQ(result(), c.reply) << c.params.substr(0, 80);
  }
  // Exactly 1024 ids still pass. The first 16 characters are enough to tell the recorded call from
  // an error, which would start with "-3".
  EXPECT_EQ(run("get_symbols", R"({"ids":)" + ids_json(1024) + "}").substr(0, 16), "get_symbols([7,7");
}

TEST_F(DispatchTest, PathListsRefuseAnythingButStrings) {
  EXPECT_EQ(run("path_claims", R"({"paths":["a","b"]})"), "path_claims(['a','b'])");
  EXPECT_EQ(run("path_claims", R"({"paths":[]})"), "path_claims([])");
  EXPECT_EQ(run("path_claims", R"({"paths":"a"})"), "-3 missing array param `paths`");
  EXPECT_EQ(run("path_claims", "{}"), "-3 missing array param `paths`");
  // One wrong element refuses the whole list, under a different text from that for a missing
  // array. An empty list is valid and reaches the backend.
  EXPECT_EQ(run("path_claims", R"({"paths":["a",3]})"), "-3 `paths` must be an array of strings");
}

TEST_F(DispatchTest, ResolutionFilterAndReplyShapesByPresence) {
  // The filter is matched with its case. Only a string can be a wrong filter; a number, as in the
  // next request, counts as no filter.
  EXPECT_EQ(run("find_callers", R"({"symbol_id":1,"resolution":"RESOLVED"})"),
            "-3 `resolution` must be \"resolved\" or \"name_fallback\", got `RESOLVED`");
  EXPECT_EQ(run("find_callers", R"({"symbol_id":1,"resolution":1})"), "find_callers(1 false - 50 0)");
  EXPECT_EQ(run("find_references", R"({"symbol_id":1,"resolution":"name_fallback","include_definition":true})"),
            "find_references(1 true false name_fallback 50 0)");

  // The second count is the resolved one, left empty here and set to 3 for the callers. The object
  // replies below thus show that a count without a value is left out, not written as null.
  backend_.refs.counts = RefCounts{4, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt};
  backend_.callers.counts = RefCounts{4, 3, 2, std::nullopt, std::nullopt, std::nullopt};
  // Naming `resolution_breakdown` is enough to get the object shape, even with null or false as
  // its value.
  run("find_references", R"({"symbol_id":1,"resolution_breakdown":null})");
  EXPECT_EQ(result(), R"({"rows":[],"definition":null,"counts":{"visible_total":4,"excluded_total":2}})");
  // `exclude_tests` also works by presence: false still lengthens the array with the excluded
  // total, 2. Without the parameter the array ends at the visible total, 4.
  run("find_references", R"({"symbol_id":1,"exclude_tests":false})");
  EXPECT_EQ(result(), "[[],null,4,2,null]");
  run("find_references", R"({"symbol_id":1})");
  EXPECT_EQ(result(), "[[],null,4]");
  // With both parameters present the breakdown decides the shape, so the reply is an object and
  // not the longer array.
  run("find_callers", R"({"symbol_id":1,"resolution_breakdown":false,"exclude_tests":true})");
  EXPECT_EQ(result(), R"({"rows":[],"counts":{"visible_total":4,"visible_resolved":3,"excluded_total":2}})");
  run("find_callers", R"({"symbol_id":1,"exclude_tests":null})");
  EXPECT_EQ(result(), "[[],4,2]");
  run("find_callers", R"({"symbol_id":1})");
  EXPECT_EQ(result(), "[[],4]");
  // Unlike the two parameters above, `scope_disclosure` has to be the literal true; 1 leaves the
  // plain pair of rows and total.
  run("importers_of_file", R"({"file":"a","scope_disclosure":true})");
  EXPECT_EQ(result(), R"({"rows":[],"total":3,"scope_unmeasured":true})");
  run("importers_of_file", R"({"file":"a","scope_disclosure":1})");
  EXPECT_EQ(result(), "[[],3]");
}

TEST_F(DispatchTest, FingerprintJoining) {
  // The two parts are joined with a dot, unless the fingerprint already contains one, as "abc.x"
  // does. An empty or non-string shape part adds nothing, not even the dot.
  const std::pair<std::string, std::string> cases[] = {
      {R"("fingerprint":"abc","shape_fingerprint":"def")", "'abc.def'"},
      {R"("fingerprint":"abc.x","shape_fingerprint":"def")", "'abc.x'"},
      {R"("fingerprint":"abc","shape_fingerprint":"")", "'abc'"},
      {R"("fingerprint":"abc","shape_fingerprint":3)", "'abc'"},
  };
  for (const auto& [params, fp] : cases) {
    // Each case is a run of object members placed after a comma, so it must not be empty or the
    // JSON would not parse.
    EXPECT_EQ(run("resolve_symbol_identity", R"({"path":"p","identity_name":"n","kind":"k",)" + params + "}"),
              "resolve_symbol_identity('p' 'n' 'k' " + fp + ")");
  }
}

TEST_F(DispatchTest, NamesAreMatchedExactlyAndCapabilitiesReadsNothing) {
  EXPECT_EQ(run("Stats", "{}"), "-2 unknown method: Stats");
  EXPECT_EQ(run("stats ", "{}"), "-2 unknown method: stats ");
  // An empty string here means success without a backend call, since an error would have come back
  // as its code and text.
  EXPECT_EQ(run("capabilities", "{}"), "");
  EXPECT_EQ(result(), R"(["search_symbols.path_glob","file_outline.top_level_only","resolution_gaps.exclude_tests",)"
                      R"("change_impact.role_filter","find_references.resolution","find_callers.resolution"])");
  EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(DispatchTest, RepliesOfTheSmallMethods) {
  run("read_epoch", "{}");
  EXPECT_EQ(result(), "-7");
  run("read_content_revision", "{}");
  EXPECT_EQ(result(), "null");
  run("top_referenced_symbols", "{}");
  EXPECT_EQ(result(), R"([["f","function",3]])");
  run("similar_symbol_names", R"({"query":"x","n":2})");
  EXPECT_EQ(result(), R"(["a","b"])");
  run("safe_delete", R"({"symbol_id":1})");
  EXPECT_EQ(result(), "null");
  run("health", "{}");
  EXPECT_EQ(result(), R"({"root":"/no/such/root","schema_version":0})");
  run("stats", "{}");
  // The lines below dereference the result, so the test has to stop here if there is none. It also
  // requires `stats` to build a tree rather than write text.
  ASSERT_TRUE(last_.result.has_value());
  EXPECT_EQ(last_.result->size(), 13u);
  EXPECT_EQ((*last_.result)["root"], "/no/such/root");
}

// `tree_state` reads nothing from the index; its age limit is a count, and
// anything but a positive one asks for an observation made for the call. A
// positive one is answered from the kept observation, with its age, even
// when that is older than the limit (a new one is then made behind the call).
TEST_F(DispatchTest, TreeStateKeepsItsObservationOnlyAsLongAsTheCallerAllows) {
  struct Case {
    std::string params;
    bool kept;
  };
  // 18446744073709551615 is 2^64-1, an age limit that must not turn negative or overflow. 6e4
  // equals 60000 but is a floating-point number in JSON, so it is not a count. A limit of 1 is
  // kept although the observation is at least 25 ms old by then.
  const Case cases[] = {
      {R"({"max_age_ms":60000})", true},
      {R"({"max_age_ms":18446744073709551615})", true},
      {R"({"max_age_ms":1})", true},
      {R"({"max_age_ms":0})", false},
      {R"({"max_age_ms":-1})", false},
      {R"({"max_age_ms":"60000"})", false},
      {R"({"max_age_ms":6e4})", false},
      {"{}", false},
      {"null", false},
  };
  // Serves as both the wait and the threshold: `sleep_for` waits at least this long, so a kept
  // observation reports 25 ms or more, and a new one is expected to report less.
  constexpr std::uint64_t kPause = 25;
  for (const auto& c : cases) {
    // Forces a new observation before each case, so the age measured next starts here and not in
    // an earlier case.
    EXPECT_EQ(run("tree_state", R"({"max_age_ms":0})"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(kPause));
    EXPECT_EQ(run("tree_state", c.params), "") << c.params;
    ASSERT_TRUE(last_.result.has_value()) << c.params;
    const Json& reply = *last_.result;
    // No checkout at the root: git's own reason, and no worktrees asked.
    EXPECT_TRUE(reply["unavailable"].is_string()) << reply.dump();
    // Just `unavailable` and `age_ms`; a member for worktrees would make it three.
    EXPECT_EQ(reply.size(), 2u) << reply.dump();
    EXPECT_EQ(reply["age_ms"].get<std::uint64_t>() >= kPause, c.kept) << c.params << " " << reply.dump();
  }
  EXPECT_TRUE(backend_.calls.empty());
}

class ReadSpanDispatch : public ::testing::Test {
 protected:
  ReadSpanDispatch() : base_(make_scratch_dir("span")), root_(base_ / "proj") {
    write_file(root_ / "src" / "a.py", "x\n");
    write_file(base_ / "outside.txt", "secret\n");
    // "proj2" begins with the root's own name "proj", so comparing the paths as plain strings
    // would wrongly place this file under the root.
    write_file(base_ / "proj2" / "b.txt", "secret\n");
  }
  ~ReadSpanDispatch() override { fs::remove_all(base_); }
  std::string run(const std::string& params) {
    backend_.calls.clear();
    auto out = dispatch_method(backend_, root_, "read_span", Json::parse(params));
    if (out.error) return std::to_string(out.error->code) + " " + out.error->message;
    // Joins the call and the reply, so a bare "null" means the backend was never asked, while "->
    // null" means it was asked and had no text.
    return (backend_.calls.empty() ? "" : backend_.calls.back() + " -> ") + out.result->dump();
  }
  // `root_` is built from `base_`, and members are initialized in the order they are declared, so
  // `base_` has to come first.
  fs::path base_, root_;
  RecordingBackend backend_;
};

TEST_F(ReadSpanDispatch, PathsAreMadeCanonicalAndKeptUnderTheRoot) {
  const std::string a = (root_ / "src" / "a.py").native();
  EXPECT_EQ(run(R"({"abs_path":"src/a.py","start_line":7})"), "read_span('" + a + "' 7 7 0) -> \"span\"");
  EXPECT_EQ(run(R"({"abs_path":")" + a + R"(","start_line":2,"end_line":4,"context_lines":1})"),
            "read_span('" + a + "' 2 4 1) -> \"span\"");
  EXPECT_EQ(run(R"({"abs_path":"src/./../src/a.py"})"), "read_span('" + a + "' 1 1 0) -> \"span\"");
  // The refusal quotes the path as joined to the root, with its ".." still in it, not the resolved
  // one.
  EXPECT_EQ(run(R"({"abs_path":"../outside.txt"})"),
            "-3 abs_path " + (root_ / "../outside.txt").native() + " is not under project root");
  EXPECT_EQ(run(R"({"abs_path":")" + (base_ / "proj2" / "b.txt").native() + "\"}"),
            "-3 abs_path " + (base_ / "proj2" / "b.txt").native() + " is not under project root");
  // A file that does not exist is an empty answer, not an error. A path that runs through a
  // regular file, like "src/a.py/x" below, is an error with the system's reason.
  EXPECT_EQ(run(R"({"abs_path":"missing.py"})"), "null");
  // By name the link lies under the root, but its target does not, so containment has to be judged
  // after links are resolved. The message still names the link.
  fs::create_symlink(base_ / "outside.txt", root_ / "link.txt");
  EXPECT_EQ(run(R"({"abs_path":"link.txt"})"),
            "-3 abs_path " + (root_ / "link.txt").native() + " is not under project root");
  EXPECT_EQ(run(R"({"abs_path":"src/a.py/x"})"),
            "-3 abs_path canonicalize failed for " + (root_ / "src/a.py/x").native() + ": Not a directory");
  backend_.span_text.reset();
  EXPECT_EQ(run(R"({"abs_path":"src/a.py"})"), "read_span('" + a + "' 1 1 0) -> null");
}

TEST(PathContainment, ByWholeComponents) {
  EXPECT_TRUE(path_is_under("/p/root/a", "/p/root"));
  EXPECT_TRUE(path_is_under("/p/root", "/p/root"));
  EXPECT_FALSE(path_is_under("/p/root2/a", "/p/root"));
  EXPECT_FALSE(path_is_under("/p", "/p/root"));
  // The root "/" already ends in the separator, so a check that appends another one before
  // comparing would fail here.
  EXPECT_TRUE(path_is_under("/anything", "/"));
}

}  // namespace
}  // namespace vossik::daemon::testing
