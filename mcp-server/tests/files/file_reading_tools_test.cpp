// `read_code` and `file_outline` as a call reaches them: against a real
// index served in-process, and against a scripted index for the answers a
// real one cannot be made to give.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <string>

#include "navigation/navigation_test_support.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/files/file_outline_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"
#include "tools/files/read_code_internal.hpp"

namespace vossik::mcp_server::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string hundred_lines() {
  std::string text;
  for (int n = 1; n <= 100; ++n) {
    if (n == 40) {
      text += "def target(a):\n";
    } else if (n > 40 && n <= 44) {
      text += "    a += " + std::to_string(n) + "\n";
    } else {
      text += "# line " + std::to_string(n) + "\n";
    }
  }
  return text;
}

// Each line names its own number, so the last line served can be rebuilt from `end_line` and
// searched for in the content.
std::string long_module() {
  std::string text;
  for (int n = 1; n <= 5000; ++n) text += "value_" + std::to_string(n) + " = " + std::to_string(n) + "\n";
  return text;
}

// More than twice the page cap of 500, so even full pages would need three calls to list them all.
constexpr int kManyFunctions = 1200;

// The long parameter list makes each signature, and with it each outline row, large enough to push
// a full page over the budget. Names are unique, which the paging test needs to spot repeats.
std::string many_functions() {
  std::string text;
  for (int n = 0; n < kManyFunctions; ++n)
    text += "def function_number_" + std::to_string(n) + "(first_argument, second_argument, third=" +
            std::to_string(n) + "):\n    return " + std::to_string(n) + "\n\n";
  return text;
}

// The indexed files are built once and shared by the whole suite, while each test gets its own
// server. A test that changes a file on disk must put it back, or later tests read a different
// tree.
class FileReadingToolsTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The five files cover a normal read, an empty one, a cut at a
  // line end, an outline over budget and a single line longer than the cap.
  static void SetUpTestSuite() {
    fixture_ = new IndexedFixture({{"app/long.py", hundred_lines()},
                                   {"app/empty.py", ""},
                                   {"app/big.py", long_module()},
                                   {"app/many.py", many_functions()},
                                   {"app/wide.py", "s = '" + std::string(40000, 'w') + "'\n"}},
                                  "vossik-read");
  }
  // The suite owns the fixture through a raw static pointer, so it has to be deleted here, after
  // the last test.
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // The name "primary" given here comes back in the `did_you_mean` entries that some tests
  // compare.
  void SetUp() override { attach_project(server_, "primary", fixture_->open(), fixture_->root()); }

  ToolAnswer call(std::string_view tool, const Json& args) { return run_tool(server_, tool, args); }

  // Every content item of a call.
  std::vector<std::string> items(const Json& args) {
    // Built once and kept for the whole run, since the catalog is the same for each call.
    static const std::vector<ToolEntry> entries = tool_catalog();
    for (const auto& e : entries) {
      if (e.name != "read_code") continue;
      // Held in a local because `call_tool` gets a pointer to it, so it must live until the reply
      // is back.
      const Json checked = checked_arguments(e, args);
      ToolReply reply = call_tool(server_, e, &checked, std::chrono::steady_clock::now() + std::chrono::seconds(60));
      std::vector<std::string> out;
      // `std::get` throws if the reply is not a `ToolResult`, which ends the test instead of
      // returning an empty list.
      for (const Json& item : std::get<ToolResult>(reply).content) out.push_back(item.at("text").get<std::string>());
      return out;
    }
    // Reached only if the catalog has no `read_code`; the size checks of the callers then fail.
    return {};
  }

  // Ids are given out by the index, so tests look them up by name instead of fixing a number. A
  // failed lookup throws with the tool's text and stops the test at its cause.
  std::int64_t id_of(const std::string& name) {
    ToolAnswer a = call("get_symbol", {{"id", name}});
    if (a.is_error || a.mcp_error) throw std::runtime_error("no symbol " + name + ": " + a.text);
    return a.body.at("id").get<std::int64_t>();
  }

  static IndexedFixture* fixture_;
  // GoogleTest makes a new fixture object for each test, so the state of a server does not carry
  // over to the next one.
  IndexServer server_;
};

IndexedFixture* FileReadingToolsTest::fixture_ = nullptr;

TEST_F(FileReadingToolsTest, ASymbolIsReadWithItsContextAndTheSpanIsChecked) {
  const std::int64_t id = id_of("target");
  // Sent as a JSON number and without a context; the last call of this test sends the same id as
  // text with a plus sign.
  ToolAnswer a = call("read_code", {{"target", id}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body.at("path"), "app/long.py");
  EXPECT_EQ(a.body.at("start_line"), 37);
  EXPECT_EQ(a.body.at("end_line"), 47);
  EXPECT_EQ(a.body.at("requested_start_line"), 40);
  EXPECT_EQ(a.body.at("requested_end_line"), 44);
  // No context was passed, so 3 is the default.
  EXPECT_EQ(a.body.at("context_lines"), 3);
  EXPECT_EQ(a.body.at("span_verified"), true);
  const std::string content = a.body.at("content").get<std::string>();
  EXPECT_TRUE(content.starts_with("# line 37\n# line 38\n# line 39\ndef target(a):\n")) << content;
  EXPECT_TRUE(content.ends_with("# line 47"));

  // The same id as text, and with a "+".
  EXPECT_EQ(call("read_code", {{"target", "+" + std::to_string(id)}}).text, a.text);
}

TEST_F(FileReadingToolsTest, TextFormatCarriesTheSourceAsTheSecondItem) {
  const std::int64_t id = id_of("target");
  auto parts = items({{"target", std::to_string(id)}, {"response_format", "text"}});
  // The first item is the JSON head and the second the bare source. Fatal on failure because both
  // are indexed below.
  ASSERT_EQ(parts.size(), 2u);
  Json head = Json::parse(parts[0]);
  EXPECT_FALSE(head.contains("content"));
  EXPECT_EQ(head.at("content_in"), "content[1]");
  // Fifth place, where `content` stands in the JSON format: taking the source out moves the last
  // member there.
  EXPECT_EQ(std::next(head.begin(), 4).key(), "span_verified");
  EXPECT_TRUE(parts[1].starts_with("# line 37\n"));
  // The source file has no backslash, so one found here could only come from JSON escaping.
  EXPECT_EQ(parts[1].find('\\'), std::string::npos);
}

TEST_F(FileReadingToolsTest, RangesEmptyFilesAndLongFilesSayWhatWasServed) {
  ToolAnswer past = call("read_code", {{"target", "app/long.py:120-130"}});
  ASSERT_FALSE(past.is_error) << past.text;
  EXPECT_EQ(past.body.at("content"), "");
  EXPECT_EQ(past.body.at("start_line"), 120);
  EXPECT_EQ(past.body.at("end_line"), 130);
  // The served range is the requested one echoed back, so there is no difference to report.
  EXPECT_FALSE(past.body.contains("requested_start_line"));
  EXPECT_EQ(past.body.at("note"), std::string(texts::kPastEndNote));

  ToolAnswer empty = call("read_code", {{"target", "app/empty.py"}});
  ASSERT_FALSE(empty.is_error) << empty.text;
  EXPECT_EQ(empty.body.at("end_line"), 0);
  EXPECT_EQ(empty.body.at("total_lines"), 0);
  EXPECT_EQ(empty.body.at("note"), std::string(texts::kEmptyFileNote));

  // An absolute path below the project root is accepted, and the reply gives it relative to that
  // root.
  ToolAnswer big = call("read_code", {{"target", fixture_->root().string() + "/app/big.py"}});
  ASSERT_FALSE(big.is_error) << big.text;
  EXPECT_EQ(big.body.at("path"), "app/big.py");
  EXPECT_EQ(big.body.at("truncated"), true);
  EXPECT_EQ(big.body.at("total_lines"), 5000);
  const std::string content = big.body.at("content").get<std::string>();
  // The count runs over the content with its marker, so it matches `end_line` only as long as the
  // marker holds no newline.
  const auto whole_lines = std::count(content.begin(), content.end(), '\n') + 1;
  EXPECT_EQ(big.body.at("end_line"), whole_lines);
  // The line after the last one served is where a continuation starts.
  const std::string last_line = "value_" + std::to_string(whole_lines) + " = " + std::to_string(whole_lines);
  // The marker follows the last whole line directly. Finding the two joined shows that the line
  // was neither cut nor followed by part of the next one.
  EXPECT_NE(content.find(last_line + std::string(kTruncationMarker)), std::string::npos);

  // The file is one line of over 40,000 characters, so it is served in part and `end_line` stays
  // at 1.
  ToolAnswer wide = call("read_code", {{"target", "app/wide.py"}});
  EXPECT_EQ(wide.body.at("partial_last_line"), true);
  EXPECT_EQ(wide.body.at("end_line"), 1);
}

// Each kind of bad target has its own error, and `query` repeats the target as sent. The exception
// is a path outside the root, where only the path is given: `../x.py:1-2` comes back as `../x.py`.
TEST_F(FileReadingToolsTest, RefusalsComeInTheirOrder) {
  struct Case {
    Json target;
    std::string error;
    std::string query;
  };
  // Ids 0 and -3 are invalid as such, while 999999 is well formed and merely unknown. A directory
  // is refused like a missing file.
  const std::vector<Case> cases{
      {"0", "invalid_symbol_id", "0"},
      {"-3", "invalid_symbol_id", "-3"},
      {"app/long.py:10", "invalid_target", "app/long.py:10"},
      {"app/long.py:x-y", "invalid_target", "app/long.py:x-y"},
      {"../x.py:1-2", "path_outside_root", "../x.py"},
      {"app/long.py:0-5", "invalid_range", "app/long.py:0-5"},
      {"app/long.py:9-3", "invalid_range", "app/long.py:9-3"},
      {"999999", "symbol_not_found", "999999"},
      {"app/missing.py", "file_not_readable", "app/missing.py"},
      {"app", "file_not_readable", "app"},
  };
  for (const Case& c : cases) {
    ToolAnswer a = call("read_code", {{"target", c.target}});
    EXPECT_TRUE(a.is_error) << c.target;
    // `value` gives an empty string when the member is missing, so a wrong reply fails this
    // comparison and the loop goes on to the next case.
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.target << ": " << a.text;
    EXPECT_EQ(a.body.value("query", ""), c.query) << c.target;
  }
  // The target is readable, so the refusal can only come from the format, which `read_code` does
  // not offer.
  ToolAnswer format = call("read_code", {{"target", "app/long.py"}, {"response_format", "concise"}});
  EXPECT_EQ(format.body.at("error"), "invalid_response_format");
}

// A relative path may have been resolved against a root the caller did not mean, so the reply adds
// a sentence about that and names the root used. An absolute path gets no such sentence.
TEST_F(FileReadingToolsTest, AnUnreadableRelativePathNamesTheRootsAndSaysItWasRelative) {
  ToolAnswer relative = call("read_code", {{"target", "app/missing.py"}});
  const std::string hint = relative.body.at("hint").get<std::string>();
  EXPECT_TRUE(hint.starts_with(std::string(texts::kBarePathNotReadableHint))) << hint;
  EXPECT_TRUE(hint.ends_with(std::string(texts::kRelativePathSentence))) << hint;
  // Fatal on failure because the first entry is read next.
  ASSERT_EQ(relative.body.at("did_you_mean").size(), 1u);
  EXPECT_EQ(relative.body.at("did_you_mean")[0],
            "primary=" + fixture_->root().string() + " \u2014 where `app/missing.py` was resolved");

  ToolAnswer absolute = call("read_code", {{"target", fixture_->root().string() + "/app/missing.py:1-3"}});
  // The exact match shows that nothing was appended to the hint. The text also differs from the
  // one above because this target carries a line range.
  EXPECT_EQ(absolute.body.at("hint"), std::string(texts::kSpanNotReadableHint));
  EXPECT_TRUE(absolute.body.contains("did_you_mean"));
}

// Opening a FIFO for reading normally waits until a writer appears, and none ever does here. A
// read that opened it that way would hang the test.
TEST_F(FileReadingToolsTest, AFifoIsRefusedWithoutBlocking) {
  const auto fifo = fixture_->root() / "app" / "pipe.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ToolAnswer a = call("read_code", {{"target", "app/pipe.py"}});
  // Removed before any result is checked, so the shared tree is restored even when an expectation
  // fails.
  std::filesystem::remove(fifo);
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.body.at("error"), "file_not_readable");
}

// Only the modification time moves; the bytes stay the same. The span therefore stops being
// verified because of the time stamp, and the source is still served.
TEST_F(FileReadingToolsTest, AnEditedFileNoLongerVerifiesTheSpan) {
  const std::int64_t id = id_of("target");
  const auto path = fixture_->root() / "app" / "long.py";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Five whole seconds, a change that is visible even where time stamps are coarse.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ToolAnswer a = call("read_code", {{"target", id}});
  times[1] = before.st_mtim;
  // Put back before the result is checked, since the other tests of the suite expect the span of
  // this file to verify.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(a.body.at("span_verified"), false) << a.text;
}

TEST_F(FileReadingToolsTest, ABatchSaysWhatItDidNotRead) {
  // The first two entries use up the budget, the bare path after them is not read, and the range
  // after that still is. The last two are neither text nor whole numbers and must be refused
  // without stopping the rest.
  const Json targets = Json::array({"app/big.py", "app/big.py", "app/long.py", "app/long.py:1-3", 1.5, true});
  ToolAnswer a = call("read_code", {{"target", targets}});
  ASSERT_FALSE(a.is_error) << a.text;
  const Json& batches = a.body.at("batches");
  ASSERT_EQ(batches.size(), 6u);
  std::uint64_t spent = 0;
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Targets come back in request order and with their JSON type, so 1.5 is returned as a number
    // and not as text.
    EXPECT_EQ(batches[i].at("target"), targets[i]);
    EXPECT_EQ(batches[i].begin().key(), "target");
    // The budget is charged for served content only; refused entries have none and add nothing.
    if (batches[i].contains("content")) spent += token_estimate(batches[i].at("content").get<std::string>());
    refused += batches[i].contains("error");
  }
  EXPECT_EQ(batches[0].at("truncated"), true);
  EXPECT_EQ(batches[2].at("error"), "batch_budget_exhausted");
  EXPECT_EQ(batches[2].at("query"), "app/long.py");
  EXPECT_TRUE(batches[2].at("hint").get<std::string>().starts_with("NOT READ: earlier entries spent this call's 8000"));
  // A line range is read on what is left, however little.
  EXPECT_FALSE(batches[3].contains("error")) << batches[3].dump();
  EXPECT_EQ(batches[3].at("start_line"), 1);
  EXPECT_TRUE(batches[3].at("content").get<std::string>().starts_with("# line 1"));
  EXPECT_EQ(batches[4].at("error"), "invalid_target");
  // For the number 1.5 there is no target text to repeat, so `query` is left out.
  EXPECT_FALSE(batches[4].contains("query"));
  EXPECT_EQ(batches[5].at("error"), "invalid_target");
  EXPECT_EQ(a.body.at("entries_refused"), refused);
  // Entries 2, 4 and 5: one for lack of budget and two for their type.
  EXPECT_EQ(refused, 3u);
  // `not_read` counts only the entry the budget stopped, so it is 1 while `entries_refused` is 3.
  EXPECT_EQ(a.body.at("batch_budget"), Json({{"tokens", 8000}, {"spent", spent}, {"not_read", 1}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries_refused", "batches", "batch_budget"}));
}

// Sources are numbered by what was served, not by their place in the batch. Entries 0 and 3
// succeed and become content[1] and content[2]; the head itself is item 0.
TEST_F(FileReadingToolsTest, ATextBatchNumbersItsSources) {
  auto parts = items({{"target", Json::array({"app/long.py:1-2", "app/nothing.py", 0, "app/long.py:5-5"})},
                      {"response_format", "text"},
                      {"context_lines", 0}});
  ASSERT_EQ(parts.size(), 3u);
  Json head = Json::parse(parts[0]);
  const Json& batches = head.at("batches");
  EXPECT_EQ(batches[0].at("content_in"), "content[1]");
  EXPECT_FALSE(batches[1].contains("content_in"));
  EXPECT_FALSE(batches[2].contains("content_in"));
  EXPECT_EQ(batches[2].at("target"), 0);
  EXPECT_EQ(batches[2].at("error"), "invalid_symbol_id");
  EXPECT_EQ(batches[3].at("content_in"), "content[2]");
  EXPECT_EQ(parts[1], "# line 1\n# line 2");
  EXPECT_EQ(parts[2], "# line 5");
  // The estimate is taken for each source alone and then added up, so rounding happens once per
  // entry.
  EXPECT_EQ(head.at("batch_budget").at("spent"), token_estimate(parts[1]) + token_estimate(parts[2]));
}

// Both limits are checked for the call as a whole: no target is read when the list is empty or has
// nine entries.
TEST_F(FileReadingToolsTest, BatchesOfNoneOrMoreThanEightAreRefusedWhole) {
  ToolAnswer none = call("read_code", {{"target", Json::array()}});
  EXPECT_EQ(none.body.at("error"), "invalid_arguments");
  EXPECT_EQ(none.body.at("query"), "target");
  ToolAnswer nine = call("read_code", {{"target", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})}});
  EXPECT_EQ(nine.body.at("error"), "invalid_arguments");
  EXPECT_EQ(nine.body.at("hint"),
            "9 targets exceeds the read_code batch cap of 8. REFUSED rather than truncated: a dropped target would "
            "come back as a missing entry. Split the call.");
  ToolAnswer eight = call("read_code", {{"target", Json::array({"a", "b", "c", "d", "e", "f", "g", "h"})}});
  // Eight is still allowed. Failures of single entries are counted inside the reply and do not
  // turn the call into an error, even when all of them fail.
  EXPECT_FALSE(eight.is_error);
  EXPECT_EQ(eight.body.at("entries_refused"), 8);  // none of them exists
}

TEST_F(FileReadingToolsTest, OutlinesOfIndexedFilesAndOfFilesWithoutSymbols) {
  ToolAnswer page = call("file_outline", {{"path", "app/long.py"}});
  ASSERT_FALSE(page.is_error) << page.text;
  ASSERT_EQ(page.body.at("results").size(), 1u);
  EXPECT_EQ(page.body.at("results")[0].at("name"), "target");
  // The handle is one of the fields a shortened page drops, so finding it shows that the full rows
  // were sent.
  EXPECT_TRUE(page.body.at("results")[0].at("stable_handle").get<std::string>().starts_with("vsh"));
  EXPECT_TRUE(page.body.at("next_cursor").is_null());

  // An indexed file without symbols is a normal answer with a note, unlike a path the index does
  // not know, which is refused.
  ToolAnswer empty = call("file_outline", {{"path", "app/empty.py"}});
  ASSERT_FALSE(empty.is_error) << empty.text;
  EXPECT_EQ(empty.body.at("path"), "app/empty.py");
  EXPECT_EQ(empty.body.at("total"), 0);
  EXPECT_TRUE(empty.body.at("results").empty());
  EXPECT_TRUE(empty.body.contains("note"));

  // A limit of 0 asks for the count alone. The cursor is null although 1200 symbols exist, since a
  // page of no rows could not move it forward.
  ToolAnswer count = call("file_outline", {{"path", "app/many.py"}, {"limit", 0}});
  EXPECT_TRUE(count.body.at("results").empty());
  EXPECT_EQ(count.body.at("total"), kManyFunctions);
  EXPECT_TRUE(count.body.at("next_cursor").is_null());
}

// Follows the cursor to the end and collects names. A cursor that jumps over dropped rows would
// leave names out, and one that steps back would bring a name twice.
TEST_F(FileReadingToolsTest, OutlinePagesOfAFileTooLargeForTheBudgetListEverySymbolOnce) {
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  bool degraded = false;
  do {
    // Asks for more than the cap, so each page is fetched with at most 500 rows.
    Json args{{"path", "app/many.py"}, {"limit", 1000}};
    if (cursor) args["cursor"] = *cursor;
    ToolAnswer a = call("file_outline", args);
    ASSERT_FALSE(a.is_error) << a.text;
    const Json& rows = a.body.at("results");
    ASSERT_LE(rows.size(), 500u);
    EXPECT_LE(token_estimate(a.text), kOutlineTokenBudget);
    // Must be worked out before this page's names go into `seen`. With 1000 names seen, 200 are
    // left, so fetched is 200 and not 500.
    const std::size_t fetched = std::min<std::size_t>(500, kManyFunctions - seen.size());
    if (a.body.contains("degraded")) {
      degraded = true;
      EXPECT_EQ(a.body.at("degraded").at("dropped_rows"), fetched - rows.size());
      EXPECT_EQ(a.body.at("degraded").at("estimated_tokens"), token_estimate(a.text));
    }
    // `insert` reports false for a name already in the set, which is how a repeated row is
    // noticed.
    for (const Json& row : rows) EXPECT_TRUE(seen.insert(row.at("name").get<std::string>()).second);
    cursor = a.body.at("next_cursor").is_null() ? std::nullopt
                                                : std::optional<std::string>(a.body.at("next_cursor").get<std::string>());
    // Ends the loop if the cursor stops moving; otherwise the test would run for ever.
    ASSERT_LT(++pages, 200);
  } while (cursor);
  // Makes sure the budget really came into play, since the loop would also pass with pages that
  // all fitted.
  EXPECT_TRUE(degraded);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kManyFunctions));
}

// Test and server share one backend. A test can replace its handlers between two calls without
// attaching the project again.
class ScriptedOutlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<ScriptedBackend>();
    attach_project(server_, "primary", backend_);
  }
  std::shared_ptr<ScriptedBackend> backend_;
  IndexServer server_;
};

// An empty page does not tell an unknown file from one without symbols. The overlap query decides,
// and here its default answer leads to `no_outline`.
TEST_F(ScriptedOutlineTest, ANeverIndexedPathIsRefusedWithTheRelativeSentenceOnlyWhenRelative) {
  backend_->on_file_outline = [](std::string, bool, std::uint64_t, std::uint64_t) { return SymbolPage{}; };
  backend_->on_symbols_overlapping = [](std::string, std::vector<LineRange>) { return FileOverlap{}; };
  ToolAnswer relative = run_tool(server_, "file_outline", {{"path", "src/x.py"}});
  EXPECT_EQ(relative.body.at("error"), "no_outline");
  EXPECT_EQ(relative.body.at("query"), "src/x.py");
  EXPECT_EQ(relative.body.at("hint"),
            std::string(texts::kOutlineNotIndexedHint) + std::string(texts::kRelativePathSentence));
  EXPECT_EQ(relative.body.at("did_you_mean"), Json::array({"primary=/roots/primary \u2014 where `src/x.py` was resolved"}));

  ToolAnswer absolute = run_tool(server_, "file_outline", {{"path", "/roots/primary/src/x.py"}});
  EXPECT_EQ(absolute.body.at("hint"), std::string(texts::kOutlineNotIndexedHint));

  // Now the second query itself fails. The hint changes to the one for a failed probe, so the
  // reply does not claim that the file was never indexed.
  backend_->on_symbols_overlapping = [](std::string, std::vector<LineRange>) -> Result<FileOverlap> {
    return Error("unknown method");
  };
  ToolAnswer probe_failed = run_tool(server_, "file_outline", {{"path", "src/x.py"}});
  EXPECT_EQ(probe_failed.body.at("hint"),
            std::string(texts::kOutlineProbeFailedHint) + std::string(texts::kRelativePathSentence));
}

// The backend hands over a child row although only top-level rows were asked for, so the row can
// only have been removed by the server.
TEST_F(ScriptedOutlineTest, TopLevelOnlyDropsChildRowsAndThePageIsCapped) {
  std::uint64_t asked = 0;
  backend_->on_file_outline = [&](std::string path, bool top, std::uint64_t limit, std::uint64_t) {
    EXPECT_EQ(path, "src/x.py");
    EXPECT_TRUE(top);
    // Kept for the check after the call: the limit of 1000 must already be cut to 500 when it
    // reaches the backend.
    asked = limit;
    SymbolPage page;
    page.rows.push_back(symbol_row(1, "K", "class", "src/x.py", 1, 5));
    page.rows.push_back(symbol_row(2, "m", "method", "src/x.py", 2, 3));
    // The parent id is what makes `m` a child of `K`; `f` has none and stays.
    page.rows.back().parent_id = 1;
    page.rows.push_back(symbol_row(3, "f", "function", "src/x.py", 7, 8));
    page.total = 1200;
    return page;
  };
  ToolAnswer a = run_tool(server_, "file_outline", {{"path", "src/x.py"}, {"top_level_only", true}, {"limit", 1000}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(asked, 500u);
  ASSERT_EQ(a.body.at("results").size(), 2u);
  EXPECT_EQ(a.body.at("results")[1].at("name"), "f");
  EXPECT_EQ(a.body.at("total"), 1200);
  // The cursor moves by the 500 rows asked of the backend, not by the 2 shown. Counting only the
  // rows left after the filter would send the next page back over rows already passed.
  EXPECT_EQ(a.body.at("next_cursor"), "500");

  // A failure of the outline query itself is reported as an error and not as an empty outline.
  backend_->on_file_outline = [](std::string, bool, std::uint64_t, std::uint64_t) -> Result<SymbolPage> {
    return Error("daemon lost");
  };
  ToolAnswer failed = run_tool(server_, "file_outline", {{"path", "src/x.py"}});
  EXPECT_EQ(failed.body.at("error"), "internal_error");
}

}  // namespace
}  // namespace vossik::mcp_server::testing
