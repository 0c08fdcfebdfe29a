// The query operations of `RpcIndex` against a scripted daemon: what each
// sends (keys in order, absent filters as null), the guarded filters checked
// before anything is sent, the older reply forms, the fallbacks and the
// contexts of their failures.
#include <gtest/gtest.h>

#include "rpc_index_test_support.hpp"

namespace vossik::daemon {
namespace {

// One reference row in the object form, spliced by string concatenation into the page replies
// below. Its null snippet must keep reading as a valid row, since pages built from it are expected
// to succeed.
const std::string kRow =
    R"({"file":"a.py","line":3,"col":1,"end_line":3,"end_col":5,"kind":"call","name":"f","snippet":null,"target_id":7,"resolution":"resolved"})";
// A symbol row named `f`: the tests that splice it into a reply check for that name to prove the
// row was read from the reply. Its id 7 is the one the reference tests ask for.
const std::string kSymbol =
    R"({"id":7,"name":"f","kind":"function","lang":"python","path":"a.py","start_line":1,"start_col":0,"end_line":2,"end_col":0})";

// Folds a result into one string, so a table can hold success and the exact failure text in the
// same expected column. The value of a successful result is dropped; tests that care about it look
// at the result itself.
template <class T>
std::string failure(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().one_line();
}

// The script works per method: `answer` sets the reply a method gives from then on, `params` shows
// the arguments of its latest request, and `asked` counts its requests. A reply of `!busy` or
// `!unknown` stands for an error, and a method with no scripted reply is answered as an unknown
// one.
TEST(RpcIndexSymbols, LookupsSendTheirKeysInOrderAndReadNullAsNone) {
  ScriptedDaemon daemon("sym1");
  daemon.answer("get_symbol", "null");
  // A JSON null is a successful answer without a symbol, not a failure, and a negative id travels
  // unchanged.
  auto none = daemon.index().get_symbol(-7);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(daemon.params("get_symbol"), R"({"id":-7})");
  daemon.answer("symbol_at", kSymbol);
  EXPECT_EQ(daemon.index().symbol_at("a.py", 1).value()->name, "f");
  EXPECT_EQ(daemon.params("symbol_at"), R"({"path":"a.py","line":1})");

  // A page is the pair of rows and total. The total of 9 beside a single row shows that it is
  // taken from the reply and not counted from the rows.
  daemon.answer("search_symbols", "[[" + kSymbol + "],9]");
  auto page = daemon.index().search_symbols("f", std::nullopt, std::string("python"), std::nullopt, 5, 2);
  ASSERT_TRUE(page.ok()) << page.error().one_line();
  EXPECT_EQ(page->total, 9u);
  EXPECT_EQ(daemon.params("search_symbols"),
            R"({"query":"f","kind":null,"lang":"python","path_glob":null,"limit":5,"offset":2})");
  // A language filter needs no capability, so the list of capabilities is not fetched for it.
  EXPECT_EQ(daemon.asked("capabilities"), 0);
  // A pair that is too short, one that is too long, and an object. Their messages differ in the
  // tail, so just the prefix is compared: `rfind` with position 0 can match nowhere but at the
  // start of the text.
  for (const char* reply : {"[[]]", "[[],1,2]", "{}"}) {
    daemon.answer("search_symbols", reply);
    EXPECT_EQ(failure(daemon.index().search_symbols("f", {}, {}, {}, 5, 0)).rfind("decoding RPC result: ", 0), 0u)
        << reply;
  }
  daemon.answer("search_symbols", "[[]]");
  EXPECT_EQ(failure(daemon.index().search_symbols("f", {}, {}, {}, 5, 0)),
            "decoding RPC result: invalid length 1, expected a tuple of size 2");

  daemon.answer("similar_symbol_names", R"(["g","h"])");
  EXPECT_EQ(daemon.index().similar_symbol_names("f", 2).value(), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(daemon.params("similar_symbol_names"), R"({"query":"f","n":2})");
}

TEST(RpcIndexSymbols, AGuardedFilterIsRefusedBeforeAnythingIsSent) {
  ScriptedDaemon daemon("sym2");
  // The daemon names one capability, and none of the filters used below is it. `search_symbols`
  // still has a working reply, so a filter that slipped through would show up as "ok" instead of
  // the refusal.
  daemon.answer("capabilities", R"(["find_callers.resolution"])");
  daemon.answer("search_symbols", "[[],0]");
  EXPECT_EQ(failure(daemon.index().search_symbols("f", {}, {}, std::string("src/*"), 5, 0)),
            predates_filter_text("search_symbols.path_glob"));
  EXPECT_EQ(failure(daemon.index().search_symbols_ex("f", {}, {}, std::string("src/*"), 5, 0)),
            predates_filter_text("search_symbols.path_glob"));
  EXPECT_EQ(failure(daemon.index().file_outline("a.py", true, 5, 0)), predates_filter_text("file_outline.top_level_only"));
  EXPECT_EQ(failure(daemon.index().find_references(1, false, false, ResolutionFilter::Resolved, 5, 0)),
            predates_filter_text("find_references.resolution"));
  // The role "tests" is what needs the capability here; the evidence test below sends "all"
  // without the capabilities being asked for.
  EXPECT_EQ(failure(daemon.index().change_impact({1}, 2, "tests", 5)), predates_filter_text("change_impact.role_filter"));
  EXPECT_EQ(failure(daemon.index().resolution_gaps({}, {}, true, 5)),
            predates_filter_text("resolution_gaps.exclude_tests"));
  // The refusal text alone would not prove the order, so the request counts do: none of these
  // methods reached the daemon.
  for (const char* method : {"search_symbols", "search_symbols_ex", "file_outline", "find_references", "change_impact",
                             "resolution_gaps"})
    EXPECT_EQ(daemon.asked(method), 0) << method;
  // Six refused calls cost a single `capabilities` request, so its answer is kept between calls. A
  // test that wants another list has to script it before the first guarded call.
  EXPECT_EQ(daemon.asked("capabilities"), 1);
}

TEST(RpcIndexSymbols, TieredSearchFallsBackOnlyForAnOlderDaemon) {
  // `search_symbols_ex` has no reply yet and is therefore unknown to this daemon, which is what
  // sends the client on to plain `search_symbols`. The tier stays empty then, because the plain
  // reply carries none.
  ScriptedDaemon daemon("sym3");
  daemon.answer("search_symbols", "[[" + kSymbol + "],4]");
  auto fallback = daemon.index().search_symbols_ex("f", {}, {}, {}, 5, 0);
  ASSERT_TRUE(fallback.ok()) << fallback.error().one_line();
  EXPECT_EQ(fallback->total, 4u);
  EXPECT_EQ(fallback->rows.size(), 1u);
  EXPECT_FALSE(fallback->tier.has_value());
  // Both methods take the same arguments, so the fallback must pass on what was asked without
  // losing or reordering a key.
  EXPECT_EQ(daemon.params("search_symbols_ex"), daemon.params("search_symbols"));

  // The tiered method is still unknown here, so the failure comes from the fallback request and
  // bears that method's name.
  daemon.answer("search_symbols", "!busy");
  EXPECT_EQ(failure(daemon.index().search_symbols_ex("f", {}, {}, {}, 5, 0)), "rpc search_symbols failed: [-1] index busy");

  // Now the tiered method exists and fails for another reason. That error is handed to the caller
  // as it is, with no second try through the plain search.
  daemon.answer("search_symbols_ex", "!busy");
  EXPECT_EQ(failure(daemon.index().search_symbols_ex("f", {}, {}, {}, 5, 0)),
            "rpc search_symbols_ex failed: [-1] index busy");
  // The two requests are the fallbacks of the first two calls; the third call, whose tiered search
  // was busy, added none.
  EXPECT_EQ(daemon.asked("search_symbols"), 2);

  // A tier may be missing or null, while `total` is required. The names of the states are matched
  // by case, so `Served` is refused where `served` reads.
  const struct {
    std::string reply;
    std::string expected;
  } cases[] = {
      {R"({"rows":[],"total":3})", "ok"},
      {R"({"rows":[],"total":3,"tier":null})", "ok"},
      {R"({"rows":[],"total":3,"tier":{"state":"served","matched_by":"name_tokens","names":2}})", "ok"},
      {R"({"rows":[]})", "decoding RPC result: missing field `total`"},
      {R"({"rows":[],"total":3,"tier":{"state":"Served"}})",
       "decoding RPC result: unknown variant `Served`, expected `served` or `refused`"},
  };
  for (const auto& c : cases) {
    daemon.answer("search_symbols_ex", c.reply);
    EXPECT_EQ(failure(daemon.index().search_symbols_ex("f", {}, {}, {}, 5, 0)), c.expected) << c.reply;
  }
}

TEST(RpcIndexSymbols, IdentityNamesAndOverlap) {
  ScriptedDaemon daemon("sym4");
  daemon.answer("resolve_symbol_identity", R"({"status":"resolved"})");
  // The fingerprint is cut at its first dot, and just when both sides hold text: `a.b.c` gives `a`
  // and `b.c`, while `.def` and `abc.` go out whole. Each expected text includes the closing
  // brace, so it also proves that no `shape_fingerprint` key follows when there was no cut.
  const struct {
    std::string fingerprint;
    std::string sent;
  } splits[] = {
      {"abc.def", R"("fingerprint":"abc","shape_fingerprint":"def"})"},
      {"a.b.c", R"("fingerprint":"a","shape_fingerprint":"b.c"})"},
      {"abc", R"("fingerprint":"abc"})"},
      {".def", R"("fingerprint":".def"})"},
      {"abc.", R"("fingerprint":"abc."})"},
  };
  for (const auto& c : splits) {
    ASSERT_TRUE(daemon.index().resolve_symbol_identity("a.py", "f", "function", c.fingerprint).ok());
    EXPECT_EQ(daemon.params("resolve_symbol_identity"), R"({"path":"a.py","identity_name":"f","kind":"function",)" + c.sent);
  }
  // The object form needs no more than its status. In the array form three elements are enough
  // although the message speaks of four, and a single one is too few.
  const struct {
    std::string reply;
    std::string expected;
  } resolutions[] = {
      {R"({"status":"gone"})", "ok"},
      {R"(["gone",null,null])", "ok"},
      {R"(["gone"])", "decoding RPC result: invalid length 1, expected struct HandleResolution with 4 elements"},
  };
  for (const auto& c : resolutions) {
    daemon.answer("resolve_symbol_identity", c.reply);
    EXPECT_EQ(failure(daemon.index().resolve_symbol_identity("a.py", "f", "function", "x")), c.expected) << c.reply;
  }
  // For this method an unknown-method error is replaced by the plain advice for an older daemon,
  // without the RPC error behind it.
  daemon.answer("resolve_symbol_identity", "!unknown");
  EXPECT_EQ(failure(daemon.index().resolve_symbol_identity("a.py", "f", "function", "x")),
            older_daemon_text("resolve_symbol_identity"));

  // Any failure of these two names the restart, with its cause behind it.
  EXPECT_EQ(failure(daemon.index().symbol_names("a.py")),
            "symbol_names RPC failed \u2014 a daemon started before this feature won't know the method; restart the "
            "daemon: rpc symbol_names failed: [-32601] unknown method: symbol_names");
  daemon.answer("symbols_overlapping", "!busy");
  EXPECT_EQ(failure(daemon.index().symbols_overlapping("a.py", {})),
            "symbols_overlapping RPC failed \u2014 a daemon started before this feature won't know the method; "
            "restart the daemon: rpc symbols_overlapping failed: [-1] index busy");
  // An empty list of ranges is still sent, as an empty array, and the failed call above is
  // recorded like a successful one.
  EXPECT_EQ(daemon.params("symbols_overlapping"), R"({"path":"a.py","ranges":[]})");
  daemon.answer("symbols_overlapping", R"({"file_found":true})");
  // The ranges are given out of order on purpose: they must arrive as the caller listed them,
  // neither sorted nor merged. The reply leaves out the time and the symbols, which then read as 0
  // and an empty list.
  auto overlap = daemon.index().symbols_overlapping("a.py", {{3, 4}, {1, 2}});
  ASSERT_TRUE(overlap.ok()) << overlap.error().one_line();
  EXPECT_EQ(overlap->mtime_ns, 0);
  EXPECT_TRUE(overlap->symbols.empty());
  EXPECT_EQ(daemon.params("symbols_overlapping"), R"({"path":"a.py","ranges":[[3,4],[1,2]]})");
  // The hash is read as bytes, so 256 is the first value that does not fit and must fail instead
  // of being cut down to 0.
  daemon.answer("symbols_overlapping", R"({"file_found":true,"content_hash":[0,256]})");
  EXPECT_EQ(failure(daemon.index().symbols_overlapping("a.py", {})),
            "decoding RPC result: invalid value: integer `256`, expected u8");

  daemon.answer("symbol_names", R"({"file_found":false})");
  auto names = daemon.index().symbol_names("b.py");
  ASSERT_TRUE(names.ok());
  EXPECT_FALSE(names->file_found);
  // The last member of a name is an unsigned 32-bit number whose largest value is 4294967295. One
  // more is reported as an error and does not wrap to 0.
  daemon.answer("symbol_names", R"({"file_found":true,"names":[["f","function",4294967296]]})");
  EXPECT_EQ(failure(daemon.index().symbol_names("b.py")),
            "decoding RPC result: invalid value: integer `4294967296`, expected u32");
}

TEST(RpcIndexSymbols, RankingAndRepositoryMap) {
  ScriptedDaemon daemon("rank");
  // The score arrives as the integer 3 and must read as the floating-point 3.0, since JSON writers
  // may drop the fraction of a whole number.
  daemon.answer("repo_map", R"([{"id":-3,"name":"f","kind":"function","path":"a.py","start_line":1,"score":3}])");
  auto ranked = daemon.index().repo_map({}, 10);
  ASSERT_TRUE(ranked.ok()) << ranked.error().one_line();
  EXPECT_EQ(ranked->at(0).score, 3.0);
  EXPECT_EQ(daemon.params("repo_map"), R"({"focus_ids":[],"limit":10})");
  (void)daemon.index().repo_map({5, -1}, 2);
  EXPECT_EQ(daemon.params("repo_map"), R"({"focus_ids":[5,-1],"limit":2})");
  // Both `start_line` and `score` are missing here; the failure names the first of the two.
  daemon.answer("repo_map", R"([{"id":1,"name":"f","kind":"function","path":"a.py"}])");
  EXPECT_EQ(failure(daemon.index().repo_map({}, 1)), "decoding RPC result: missing field `start_line`");
  // Even a busy index is reported with the advice to restart, because this method wraps any
  // failure in that text and keeps the real cause at its end.
  daemon.answer("repo_map", "!busy");
  EXPECT_EQ(failure(daemon.index().repo_map({}, 1)),
            "repo_map RPC failed \u2014 a daemon started before this feature won't know the method; restart the "
            "daemon: rpc repo_map failed: [-1] index busy");

  daemon.answer("top_referenced_symbols", R"([["f","function",3]])");
  EXPECT_EQ(daemon.index().top_referenced_symbols(1).value().at(0).ref_count, 3u);
  // A count that is missing and one that is negative both fail the whole reply; neither is read as
  // 0.
  for (const char* reply : {R"([["f","function"]])", R"([["f","function",-1]])"}) {
    daemon.answer("top_referenced_symbols", reply);
    EXPECT_EQ(failure(daemon.index().top_referenced_symbols(1)).rfind("decoding RPC result: ", 0), 0u) << reply;
  }
  daemon.answer("entry_points", R"([{"id":1,"path":"a.py","lang":"python"}])");
  EXPECT_EQ(failure(daemon.index().entry_points()), "decoding RPC result: missing field `size`");
  // An operation without arguments still sends an object, an empty one.
  EXPECT_EQ(daemon.params("entry_points"), "{}");
}

TEST(RpcIndexReferences, CurrentAndOlderReplyForms) {
  ScriptedDaemon daemon("refs");
  // The array forms hold the rows, a further row or null, the visible total, the excluded total
  // and the resolved count. With 0 excluded, both parts of the excluded count are known to be 0;
  // with 7 excluded they stay unknown. Three elements say nothing about exclusion, which is fine
  // unless tests were to be excluded: then the reply is refused, since its rows may include tests.
  const struct {
    std::string reply;
    bool exclude_tests;
    std::string expected;  // counts as visible/resolved/excluded/excl_resolved/excl_fallback, or the failure
  } cases[] = {
      {"{\"rows\":[" + kRow + "],\"counts\":{\"visible_total\":1,\"excluded_total\":0}}", false, "1/-/0/-/-"},
      {"{\"rows\":[]}", false, "decoding RPC result: missing field `counts`"},
      {"[[" + kRow + "],null,4,7,null]", true, "4/-/7/-/-"},
      {"[[" + kRow + "],null,4,0,2]", true, "4/2/0/0/0"},
      {"[[]," + kRow + ",4,7]", false, "4/-/7/-/-"},
      {"[[]," + kRow + ",4,0]", false, "4/-/0/0/0"},
      {"[[],null,4]", false, "4/-/0/0/0"},
      {"[[],null,4]", true, "daemon predates the exclude_tests filter (m0006 roles); restart the daemon to upgrade it"},
      {"[[],null,4,0,0,0]", false, "decoding RPC result: invalid length 6, expected fewer elements in array"},
      {"[[],null,4,-1,0]", false, "decoding RPC result: invalid length 5, expected fewer elements in array"},
  };
  // Prints an absent count as a dash, so that a count nobody measured cannot pass for a measured
  // 0.
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const auto& c : cases) {
    daemon.answer("find_references", c.reply);
    auto r = daemon.index().find_references(7, true, c.exclude_tests, std::nullopt, 5, 0);
    const std::string got = r.ok() ? std::to_string(r->counts.visible_total) + "/" + opt(r->counts.visible_resolved) +
                                         "/" + std::to_string(r->counts.excluded_total) + "/" +
                                         opt(r->counts.excluded_resolved) + "/" + opt(r->counts.excluded_name_fallback)
                                   : r.error().one_line();
    EXPECT_EQ(got, c.expected) << c.reply;
  }
  // These are the arguments of the table's last row. With no resolution filter its key is left out
  // altogether, unlike the symbol search, which sends its absent filters as null.
  EXPECT_EQ(daemon.params("find_references"),
            R"({"symbol_id":7,"include_definition":true,"exclude_tests":false,"resolution_breakdown":true,"with_symbol":true,"with_freshness":true,"limit":5,"offset":0})");
  // Excluding tests is not checked against the capabilities; a daemon that does not know it is
  // recognised by the form of its reply, as in the table above.
  EXPECT_EQ(daemon.asked("capabilities"), 0);
  // This list is read for the first time by the next call and also serves the `find_callers` table
  // further down, whose calls carry a resolution filter.
  daemon.answer("capabilities", R"(["find_references.resolution","find_callers.resolution"])");
  (void)daemon.index().find_references(-7, false, false, ResolutionFilter::NameFallback, 5, 0);
  EXPECT_EQ(daemon.params("find_references"),
            R"({"symbol_id":-7,"include_definition":false,"exclude_tests":false,"resolution_breakdown":true,"with_symbol":true,"with_freshness":true,"limit":5,"offset":0,"resolution":"name_fallback"})");

  // A page object may end with the symbol's row (null: no such symbol); one
  // that does not read is left for `get_symbol` to answer.
  const struct {
    std::string member;
    std::string expected;
  } symbol_rows[] = {
      {",\"symbol\":" + kSymbol, "f"}, {",\"symbol\":null", "null"}, {",\"symbol\":[1]", "absent"}, {"", "absent"}};
  for (const auto& c : symbol_rows) {
    daemon.answer("find_references",
                  "{\"rows\":[" + kRow + "],\"counts\":{\"visible_total\":1,\"excluded_total\":0}" + c.member + "}");
    auto r = daemon.index().find_references(7, false, false, std::nullopt, 5, 0);
    ASSERT_TRUE(r.ok()) << c.member << ": " << r.error().one_line();
    EXPECT_EQ(r->rows.size(), 1u);
    // The symbol is an optional inside an optional. An empty outer one means the page said nothing
    // about it, and a set outer one holding an empty inner one means that the daemon found no such
    // symbol. A caller must test the outer level before the inner.
    EXPECT_EQ(!r->symbol ? "absent" : !*r->symbol ? "null" : (*r->symbol)->name, c.expected) << c.member;
  }

  // After it may come the project's freshness (null: not measured); one
  // that does not read is left for `index_freshness` to answer.
  const struct {
    std::string member;
    std::string expected;
  } freshness_members[] = {
      {R"(,"index_freshness":{"state":"metadata_agrees","observed_at_ms":5,"compared":2,"changed":0,"added":0,"deleted":0,"content":null,"lagging_paths":[],"lagging_paths_truncated":false,"incomplete":false})",
       "metadata_agrees"},
      {",\"index_freshness\":null", "null"},
      {",\"index_freshness\":[1]", "absent"},
      {"", "absent"}};
  for (const auto& c : freshness_members) {
    for (const char* method : {"find_references", "find_callers"}) {
      daemon.answer(method, "{\"rows\":[],\"counts\":{\"visible_total\":0,\"excluded_total\":0},\"symbol\":" + kSymbol +
                                c.member + "}");
      const auto freshness = std::string(method) == "find_callers"
                                 ? daemon.index().find_callers(7, false, std::nullopt, 5, 0).value().freshness
                                 : daemon.index().find_references(7, false, false, std::nullopt, 5, 0).value().freshness;
      // The freshness has the same three states as the symbol row, and both page methods must tell
      // them apart alike, so each member is tried on both.
      EXPECT_EQ(!freshness ? "absent" : !*freshness ? "null" : (*freshness)->state, c.expected) << method << c.member;
    }
  }

  // Counts may also come as an array: `[3,null,1]` is 3 visible, an unknown resolved count and 1
  // excluded. The two-element page reads as 0 excluded, but is refused when tests were to be
  // excluded.
  const struct {
    std::string reply;
    bool exclude_tests;
    std::string expected;
  } callers[] = {
      {"{\"rows\":[],\"counts\":[3,null,1]}", false, "3/1"},
      {"[[],3,0]", true, "3/0"},
      {"[[],3]", false, "3/0"},
      {"[[],3]", true, "daemon predates the find_callers exclude_tests filter; restart the daemon to upgrade it"},
      {"[[],3,1,1]", false, "decoding RPC result: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : callers) {
    daemon.answer("find_callers", c.reply);
    auto r = daemon.index().find_callers(7, c.exclude_tests, ResolutionFilter::Resolved, 5, 0);
    EXPECT_EQ(r.ok() ? std::to_string(r->counts.visible_total) + "/" + std::to_string(r->counts.excluded_total)
                     : r.error().one_line(),
              c.expected)
        << c.reply;
  }
  EXPECT_EQ(daemon.params("find_callers"),
            R"({"symbol_id":7,"exclude_tests":false,"resolution_breakdown":true,"with_symbol":true,"with_freshness":true,"limit":5,"offset":0,"resolution":"resolved"})");

  // The callees page is an array of the rows, the total and the unresolved count. With just these
  // three the symbol stays absent, which is not the same as null.
  daemon.answer("find_callees", "[[" + kRow + "],4,1]");
  auto callees = daemon.index().find_callees(7, true, 5, 0);
  ASSERT_TRUE(callees.ok()) << callees.error().one_line();
  EXPECT_EQ(callees->unresolved, 1u);
  EXPECT_FALSE(callees->symbol);
  EXPECT_EQ(daemon.params("find_callees"),
            R"({"symbol_id":7,"include_unresolved":true,"with_symbol":true,"with_freshness":true,"limit":5,"offset":0})");
  // A fourth element is the symbol's row; one that does not read is left
  // for `get_symbol` to answer.
  for (const auto& [row, expected] : {std::pair<std::string, std::string>{kSymbol, "f"}, {"null", "null"}, {"[1]", "absent"}}) {
    daemon.answer("find_callees", "[[" + kRow + "],4,1," + row + "]");
    auto r = daemon.index().find_callees(7, true, 5, 0);
    ASSERT_TRUE(r.ok()) << row << ": " << r.error().one_line();
    EXPECT_EQ(r->total, 4u);
    EXPECT_EQ(!r->symbol ? "absent" : !*r->symbol ? "null" : (*r->symbol)->name, expected) << row;
    // Four elements end before the freshness, so it must stay absent even where the symbol itself
    // did not read.
    EXPECT_FALSE(r->freshness) << row;
  }
  // A fifth, the freshness of an empty page.
  daemon.answer("find_callees", "[[],0,0," + kSymbol + ",null]");
  auto empty = daemon.index().find_callees(7, true, 5, 0);
  ASSERT_TRUE(empty.ok()) << empty.error().one_line();
  EXPECT_EQ(empty->symbol.value()->name, "f");
  ASSERT_TRUE(empty->freshness);
  EXPECT_FALSE(*empty->freshness);
  // Unlike the references and callers pages, this one has no object form, so an object is refused
  // by its type before its members matter.
  daemon.answer("find_callees", R"({"rows":[]})");
  EXPECT_EQ(failure(daemon.index().find_callees(7, true, 5, 0)),
            "decoding RPC result: invalid type: map, expected a tuple of size 3");
}

TEST(RpcIndexImports, PagesAndTheScopeDisclosure) {
  ScriptedDaemon daemon("imports");
  const std::string row = R"({"file":"a.py","module":"os","alias":null,"line":1})";
  // The bare pair cannot say whether scopes were looked at, so it counts as unmeasured, while an
  // object without that key counts as measured. The ambiguity reads from an array or an object,
  // and the object must have all its members.
  const struct {
    std::string reply;
    std::string expected;  // total/unmeasured/ambiguity, or the failure
  } cases[] = {
      {"[[],0]", "0/true/none"},
      {"{\"rows\":[" + row + "],\"total\":1}", "1/false/none"},
      {R"({"rows":[],"total":1,"scope_ambiguity":null})", "1/false/none"},
      {R"({"rows":[],"total":1,"scope_ambiguity":[2,["k"],[],1]})", "1/false/2"},
      {R"({"rows":[],"total":1,"scope_ambiguity":{"dropped_importers":2,"ambiguous_keys":[],"declaring_package_roots":[]}})",
       "decoding RPC result: missing field `declaring_files`"},
      {R"({"rows":[],"total":1,"scope_unmeasured":"yes"})",
       "decoding RPC result: invalid type: string \"yes\", expected a boolean"},
      {R"({"rows":[]})", "decoding RPC result: missing field `total`"},
      {"[[],0,0]", "decoding RPC result: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    daemon.answer("importers_of_file", c.reply);
    auto r = daemon.index().importers_of_file("a.py", 5, 0);
    EXPECT_EQ(r.ok() ? std::to_string(r->total) + "/" + (r->scope_unmeasured ? "true" : "false") + "/" +
                           (r->scope_ambiguity ? std::to_string(r->scope_ambiguity->dropped_importers) : "none")
                     : r.error().one_line(),
              c.expected)
        << c.reply;
  }
  EXPECT_EQ(daemon.params("importers_of_file"), R"({"file":"a.py","limit":5,"offset":0,"scope_disclosure":true})");
  daemon.answer("importers_of", "[[" + row + "],1]");
  // An empty module name is not rejected or replaced on the way; it is sent as an empty string.
  EXPECT_EQ(daemon.index().importers_of("", 5, 0).value().rows.at(0).module, "os");
  EXPECT_EQ(daemon.params("importers_of"), R"({"module":"","limit":5,"offset":0})");
  // The scope disclosure belongs to `importers_of_file`. This page has the pair form alone, so the
  // object that method would accept fails here.
  daemon.answer("imports_of", R"({"rows":[],"total":0})");
  EXPECT_EQ(failure(daemon.index().imports_of("a.py", 5, 0)),
            "decoding RPC result: invalid type: map, expected a tuple of size 2");
}

TEST(RpcIndexFiles, TextSearchListingOutlineAndSpans) {
  ScriptedDaemon daemon("files");
  daemon.answer("search_text", "[[],0]");
  // The query keeps its leading blanks, and an empty category is sent as an empty string. It must
  // not turn into null, which is how an absent filter is written.
  ASSERT_TRUE(daemon.index().search_text("  ab", {}, {}, std::string(""), 8, 5, 0).ok());
  EXPECT_EQ(daemon.params("search_text"),
            R"({"query":"  ab","lang":null,"path_glob":null,"category":"","context_tokens":8,"limit":5,"offset":0})");
  // Rows read as objects or as arrays, and `matches_in_file` may be missing or null. Lines and
  // totals are unsigned, so -1 is an error for both. A page that is too short and one that is too
  // long fail with different messages.
  const struct {
    std::string reply;
    std::string expected;
  } replies[] = {
      {R"([[{"path":"a","lang":"python","kind":"code","line":1,"snippet":"s"}],1])", "ok"},
      {R"([[["a","python","code",1,"s"]],1])", "ok"},
      {R"([[{"path":"a","lang":"python","kind":"code","line":1,"snippet":"s","matches_in_file":null}],1])", "ok"},
      {R"([[{"path":"a","lang":"python","kind":"code","line":1}],1])", "decoding RPC result: missing field `snippet`"},
      {R"([[{"path":"a","lang":"python","kind":"code","line":-1,"snippet":"s"}],1])",
       "decoding RPC result: invalid value: integer `-1`, expected u32"},
      {"[[]]", "decoding RPC result: invalid length 1, expected a tuple of size 2"},
      {"[[],0,0]", "decoding RPC result: invalid length 3, expected fewer elements in array"},
      {"[[],-1]", "decoding RPC result: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : replies) {
    daemon.answer("search_text", c.reply);
    EXPECT_EQ(failure(daemon.index().search_text("ab", {}, {}, {}, 8, 5, 0)), c.expected) << c.reply;
  }

  // Bare files from a daemon that lists them; an older one's full rows.
  daemon.answer("search_text", R"([[{"path":"a","lang":"python","kind":"code","line":3,"snippet":"s"}],4])");
  // `search_text_files` is not scripted yet, so the client asks `search_text` from offset 0
  // instead. Those rows already have their snippets, hence they are marked complete and need no
  // later `search_text_rows`.
  auto old_rows = daemon.index().search_text_files("ab", std::string("python"), {}, {}, 8, 1000);
  ASSERT_TRUE(old_rows.ok()) << old_rows.error().one_line();
  EXPECT_TRUE(old_rows->rows_complete);
  EXPECT_EQ(old_rows->page.rows.at(0).snippet, "s");
  EXPECT_EQ(daemon.params("search_text"),
            R"({"query":"ab","lang":"python","path_glob":null,"category":null,"context_tokens":8,"limit":1000,"offset":0})");
  daemon.answer("search_text_files",
                R"({"page":[[{"path":"a","lang":"python","kind":"code","line":0,"snippet":""}],4],"rows_complete":false})");
  auto bare = daemon.index().search_text_files("ab", {}, std::string("src/*"), {}, 8, 1000);
  ASSERT_TRUE(bare.ok()) << bare.error().one_line();
  EXPECT_FALSE(bare->rows_complete);
  EXPECT_EQ(bare->page.total, 4u);
  EXPECT_EQ(daemon.params("search_text_files"),
            R"({"query":"ab","lang":null,"path_glob":"src/*","category":null,"context_tokens":8,"limit":1000})");
  // The page has to sit inside an object with its completeness flag. A bare page is an error here,
  // not a sign of an older daemon, so no fallback hides it.
  daemon.answer("search_text_files", "[[],0]");
  EXPECT_NE(failure(daemon.index().search_text_files("ab", {}, {}, {}, 8, 1000)), "ok");
  // There is no other method to get these rows from, so an unknown method ends in the advice for
  // an older daemon.
  EXPECT_EQ(failure(daemon.index().search_text_rows("ab", 8, {"a"})), older_daemon_text("search_text_rows"));
  daemon.answer("search_text_rows", R"([[{"path":"a","lang":"python","kind":"code","line":3,"snippet":"s"}],1])");
  EXPECT_EQ(daemon.index().search_text_rows("ab", 8, {"a", "b"}).value().rows.at(0).line, 3u);
  EXPECT_EQ(daemon.params("search_text_rows"), R"({"query":"ab","context_tokens":8,"paths":["a","b"]})");

  EXPECT_EQ(failure(daemon.index().list_files("*", 5, 0)), older_daemon_text("list_files"));
  // The symbol count is signed, unlike the totals and lines, and -1 must reach the caller
  // unchanged.
  daemon.answer("list_files", R"([[{"path":"a","lang":"python","kind":"code","symbols":-1}],1])");
  EXPECT_EQ(daemon.index().list_files("*", 5, 0).value().rows.at(0).symbols, -1);

  daemon.answer("file_outline", "[[],0]");
  ASSERT_TRUE(daemon.index().file_outline("a.py", false, 5, 0).ok());
  EXPECT_EQ(daemon.params("file_outline"), R"({"path":"a.py","top_level_only":false,"limit":5,"offset":0})");
  EXPECT_EQ(daemon.asked("capabilities"), 0);

  // An empty string is a span that was read and holds no text; null, further down, is no span at
  // all. The two must not be merged.
  daemon.answer("read_span", R"("")");
  // File names need not be valid UTF-8, but JSON text must be. The lone byte 0xFF therefore goes
  // out as the replacement character U+FFFD, the bytes EF BF BD, instead of making the request
  // fail.
  EXPECT_EQ(daemon.index().read_span("/r/a\xff.py", 1, 2, 0).value(), std::optional<std::string>(""));
  EXPECT_EQ(daemon.params("read_span"),
            "{\"abs_path\":\"/r/a\xEF\xBF\xBD.py\",\"start_line\":1,\"end_line\":2,\"context_lines\":0}");
  daemon.answer("read_span", "null");
  EXPECT_FALSE(daemon.index().read_span("/r/a.py", 1, 2, 0).value().has_value());
  daemon.answer("read_span", "5");
  EXPECT_EQ(failure(daemon.index().read_span("/r/a.py", 1, 2, 0)),
            "decoding RPC result: invalid type: integer `5`, expected a string");
}

TEST(RpcIndexEvidence, RefactoringGapsAndPartialSources) {
  ScriptedDaemon daemon("evidence");
  // The same null is scripted for four methods because they treat it differently: deletion and
  // rename evidence read it as no such symbol, while impact and dependency answers must be objects
  // and fail.
  daemon.answer("safe_delete", "null");
  daemon.answer("check_rename", "null");
  daemon.answer("change_impact", "null");
  daemon.answer("explain_dependency", "null");
  EXPECT_FALSE(daemon.index().safe_delete(-4).value().has_value());
  EXPECT_EQ(daemon.params("safe_delete"), R"({"symbol_id":-4})");
  EXPECT_FALSE(daemon.index().check_rename(4, "g").value().has_value());
  EXPECT_EQ(daemon.params("check_rename"), R"({"symbol_id":4,"new_name":"g"})");
  // Repeated and negative seeds are sent as given; the client neither removes duplicates nor
  // checks the ids.
  EXPECT_EQ(failure(daemon.index().change_impact({5, 5, -1}, 3, "all", 9)),
            "decoding RPC result: invalid type: null, expected struct ChangeImpactResp");
  EXPECT_EQ(daemon.params("change_impact"), R"({"seeds":[5,5,-1],"max_depth":3,"role_filter":"all","limit":9})");
  EXPECT_EQ(daemon.asked("capabilities"), 0);
  EXPECT_EQ(failure(daemon.index().explain_dependency(-1, 2, false)),
            "decoding RPC result: invalid type: null, expected struct ExplainDependencyResp");
  EXPECT_EQ(daemon.params("explain_dependency"), R"({"from":-1,"to":2,"reverse":false})");

  // An older daemon's rename evidence reads in the current form.
  daemon.answer("check_rename",
                R"({"symbol_id":4,"old_name":"f","new_name":"g","reasons":[],"unresolved_refs_named_new":0,)"
                R"("edit_sites":[],"edit_sites_total":0,"string_occurrence_files":["x.py"],"truncated":false})");
  auto rename = daemon.index().check_rename(4, "g");
  ASSERT_TRUE(rename.ok()) << rename.error().one_line();
  EXPECT_EQ((*rename)->text_occurrence_files, std::vector<std::string>{"x.py"});
  // The reply has neither a miss risk nor a verification text. The client notes the first as
  // unavailable and fills in the second itself, so callers find both in place.
  EXPECT_TRUE((*rename)->miss_risk_unavailable.has_value());
  EXPECT_EQ((*rename)->verification, "Verify rename with a build and compiler/IDE find-references.");

  // A whole percentage such as 50 reads as a floating-point number, and a reply without
  // `stale_edges` counts as having 0.
  daemon.answer("explain_dependency",
                R"({"found":true,"direction":"forward","hops":[],"from_file_resolution_pct":50,"to_file_resolution_pct":1.5})");
  auto explained = daemon.index().explain_dependency(1, 2, true);
  ASSERT_TRUE(explained.ok()) << explained.error().one_line();
  EXPECT_EQ(explained->from_file_resolution_pct, 50.0);
  EXPECT_EQ(explained->stale_edges, 0u);

  // The object is left open on purpose: each case appends its members and the closing brace is
  // added when the reply is scripted.
  const std::string gaps_base =
      R"({"summary":[],"top_unresolved":[],"missing_receiver_refs":0,"ambiguous_refs":0,"no_candidate_refs":0,)"
      R"("unreachable_unique_refs":0,"single_candidate_method_calls":0)";
  // Import references are taken out of the qualified ones when both are sent: 10 less 4 leaves 6.
  // With 3 and 4 the result stops at 0 and does not go below. A missing or null import count stays
  // unknown and is printed as a dash.
  const struct {
    std::string extra;
    std::string expected;  // qualified/import, or the failure
  } gaps[] = {
      {"", "0/-"},
      {R"(,"qualified_unresolved_refs":10,"unresolved_import_refs":4)", "6/4"},
      {R"(,"qualified_unresolved_refs":3,"unresolved_import_refs":4)", "0/4"},
      {R"(,"unresolved_import_refs":null)", "0/-"},
  };
  for (const auto& c : gaps) {
    daemon.answer("resolution_gaps", gaps_base + c.extra + "}");
    auto r = daemon.index().resolution_gaps({}, {}, false, 5);
    EXPECT_EQ(r.ok() ? std::to_string(r->qualified_unresolved_refs) + "/" +
                           (r->unresolved_import_refs ? std::to_string(*r->unresolved_import_refs) : "-")
                     : r.error().one_line(),
              c.expected)
        << c.extra;
  }
  EXPECT_EQ(daemon.params("resolution_gaps"), R"({"lang":null,"path_glob":null,"exclude_tests":false,"limit":5})");
  daemon.answer("resolution_gaps", R"({"summary":[],"top_unresolved":[]})");
  EXPECT_EQ(failure(daemon.index().resolution_gaps({}, {}, false, 5)),
            "decoding RPC result: missing field `missing_receiver_refs`");
  // Once the method is unknown, the caller gets the restart advice; an empty set of gaps would
  // look like a fully resolved index.
  daemon.answer("resolution_gaps", "!unknown");
  EXPECT_EQ(failure(daemon.index().resolution_gaps({}, {}, false, 5)), older_daemon_text("resolution_gaps"));

  // Partial sources: an older daemon has no census; other failures stand.
  EXPECT_FALSE(daemon.index().partial_sources().value().has_value());
  // The census reads from an object or an array, and null means there is none. A busy index is
  // passed on as an error, so a passing failure is not mistaken for a daemon without the census.
  const struct {
    std::string reply;
    std::string expected;
  } sources[] = {
      {R"({"total":2,"sources":[]})", "2"},
      {"[2,[]]", "2"},
      {"null", "none"},
      {R"({"total":2})", "decoding RPC result: missing field `sources`"},
      {"!busy", "rpc partial_sources failed: [-1] index busy"},
  };
  for (const auto& c : sources) {
    daemon.answer("partial_sources", c.reply);
    auto r = daemon.index().partial_sources();
    EXPECT_EQ(r.ok() ? (*r ? std::to_string((*r)->total) : "none") : r.error().one_line(), c.expected) << c.reply;
  }
}

}  // namespace
}  // namespace vossik::daemon
