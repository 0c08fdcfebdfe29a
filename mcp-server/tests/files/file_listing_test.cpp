// `list_files` and `index_coverage`: the two reply writers as golden texts,
// and both tools against a project on disk, with a scripted index where the
// test must choose what the index answers and the real index run elsewhere.
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "encoding/tool_replies/file_listing_replies_internal.hpp"
#include "navigation/navigation_test_support.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// --- reply writers -----------------------------------------------------------

TEST(FileListingReplies, ListFilesGoldenTexts) {
  // With nothing set, `next_cursor` is still written, as null, while the `not_indexed` keys are
  // left out. A client can therefore tell "no further page" from "not asked about unindexed
  // files".
  ListFilesReply empty;
  EXPECT_EQ(R"({"results":[],"total":0,"next_cursor":null})", write_list_files_reply(empty));

  ListFilesReply full;
  // `symbols` is 0 here and must be written: a measured zero differs from an absent value. The two
  // empty optionals are the unmeasured reasons, and their keys disappear from the text.
  ListedFile code{"src/a.py", "python", "code", 0, std::nullopt, 2, 4, std::nullopt};
  // The opposite row: neither symbols nor disk figures are known, so each missing group is
  // replaced by a key giving its reason. `symbols_unmeasured` stands in for `symbols`, and
  // `disk_unmeasured` for both `lines` and `bytes`.
  ListedFile text{"README.md", "markdown", "text", std::nullopt, "symbol_blind", std::nullopt, std::nullopt,
                  "too_large_to_measure"};
  full.results = {code, text};
  full.total = 7;
  full.next_cursor = "2@ab";
  full.not_indexed = std::vector<NotIndexedFile>{{"src/.env", "hidden"}, {"src/b.py", "not_walker_excluded"}};
  full.not_indexed_scan = NotIndexedScan{"src", false, true};
  EXPECT_EQ(R"({"results":[{"path":"src/a.py","lang":"python","indexed_as":"code","symbols":0,"lines":2,"bytes":4},)"
            R"({"path":"README.md","lang":"markdown","indexed_as":"text","symbols_unmeasured":"symbol_blind",)"
            R"("disk_unmeasured":"too_large_to_measure"}],"total":7,"next_cursor":"2@ab",)"
            R"("not_indexed":[{"path":"src/.env","reason":"hidden"},{"path":"src/b.py","reason":"not_walker_excluded"}],)"
            R"("not_indexed_scan":{"directory":"src","entries_capped":false,"truncated":true}})",
            write_list_files_reply(full));

  // An empty scan is a measurement and is written; an unmeasured one names why.
  ListFilesReply scanned;
  // An engaged but empty vector is written as `[]`. Left unset, as in the first case, the key
  // would be missing, so the two states must not be merged.
  scanned.not_indexed = std::vector<NotIndexedFile>{};
  scanned.not_indexed_scan = NotIndexedScan{};
  EXPECT_EQ(R"({"results":[],"total":0,"next_cursor":null,"not_indexed":[],)"
            R"("not_indexed_scan":{"directory":"","entries_capped":false,"truncated":false}})",
            write_list_files_reply(scanned));
  ListFilesReply counted;
  counted.total = 3;
  counted.not_indexed_unmeasured = "count_only";
  EXPECT_EQ(R"({"results":[],"total":3,"next_cursor":null,"not_indexed_unmeasured":"count_only"})",
            write_list_files_reply(counted));
}

// The comparison is on whole strings, so key order is part of what is checked. The first verdict
// leaves the optional fields unset, the second sets them, and the last two look at how `proof` and
// the diagnostics are filled.
TEST(FileListingReplies, IndexCoverageGoldenTexts) {
  CoverageVerdict least;
  least.path = "a.py";
  least.project = "primary";
  least.verdict = "pending";
  least.reason = "no_row_yet";
  least.stage = "index";
  least.coverage_semantics = "C";
  least.extraction_semantics = "E";
  least.hint = "H";
  EXPECT_EQ(R"({"path":"a.py","project":"primary","verdict":"pending","reason":"no_row_yet","stage":"index",)"
            R"("coverage_reasons":[],"coverage_semantics":"C","extraction_diagnostics":null,)"
            R"("extraction_semantics":"E","hint":"H"})",
            write_index_coverage_reply(least));

  // Starting from a copy keeps the required fields equal, so the differences between the two
  // golden texts come from the fields set below.
  CoverageVerdict most = least;
  // An engaged proof without contents is written as `{}`, whereas the unset proof of `least`
  // leaves the key out.
  most.proof = CoverageProof{};
  most.indexed_as = "code";
  most.stale = false;
  most.freshness_evidence = "content_hash";
  most.claimed_by = "active";
  most.coverage_reasons = {"plugin_state_unavailable"};
  most.eligibility_source = "project";
  // Diagnostics have three forms: unset is written as null, an empty list as `[]`, and a filled
  // list as its codes. Unlike the other optionals, the key stays when the value is unset.
  most.extraction_diagnostics = std::vector<std::string>{};
  EXPECT_EQ(R"({"path":"a.py","project":"primary","verdict":"pending","reason":"no_row_yet","stage":"index",)"
            R"("proof":{},"indexed_as":"code","stale":false,"freshness_evidence":"content_hash","claimed_by":"active",)"
            R"("coverage_reasons":["plugin_state_unavailable"],"eligibility_source":"project","coverage_semantics":"C",)"
            R"("extraction_diagnostics":[],"extraction_semantics":"E","hint":"H"})",
            write_index_coverage_reply(most));

  most.proof = CoverageProof{"src/.git", "d"};
  most.extraction_diagnostics = std::vector<std::string>{"extract.truncated_tree"};
  const std::string text = write_index_coverage_reply(most);
  EXPECT_NE(text.find(R"("proof":{"at":"src/.git","detail":"d"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("extraction_diagnostics":["extract.truncated_tree"])"), std::string::npos) << text;
  // `at` and `detail` are independent: without `at` the object starts directly with `detail` and
  // holds no null in its place.
  most.proof = CoverageProof{std::nullopt, "only"};
  EXPECT_NE(write_index_coverage_reply(most).find(R"("proof":{"detail":"only"})"), std::string::npos);
}

// --- list_files against a scripted index ------------------------------------

void write_bytes(const fs::path& path, const std::string& bytes) {
  // Opening an output stream does not create directories, so the parents come first. The stream is
  // a temporary that closes at the end of its statement, which puts the bytes on disk before the
  // caller goes on.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A project on disk whose index holds `indexed`; the scripted `list_files`
// matches paths as GLOB does (`*` crossing "/").
class ListFilesTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project sits one level below the temporary directory, so a test can place a file beside
    // the root and still have it removed with the tree.
    root_ = tree_.path() / "proj";
    fs::create_directories(root_);
    backend_ = std::make_shared<ScriptedBackend>();
    // The index reports no content revision. The paging test depends on this: it expects the bare
    // cursor "200", without a suffix such as the one in the golden text "2@ab".
    backend_->on_read_content_revision = [] { return std::optional<ContentRevision>{}; };
    // The handler reads the fixture's members when it is called, so files added or totals
    // overridden after SetUp still count. It captures `this`, so it must not be called once the
    // fixture is gone.
    backend_->on_list_files = [this](std::string glob, std::uint64_t limit,
                                     std::uint64_t offset) -> Result<FileListPage> {
      // Each query is recorded before any matching. An empty `globs_` therefore proves that the
      // index was not asked, and the order of entries shows the order of the tool's queries.
      globs_.push_back({glob, limit});
      std::vector<FileListRow> matching;
      for (const auto& row : indexed_)
        if (::fnmatch(glob.c_str(), row.path.c_str(), 0) == 0) matching.push_back(row);
      // Sorting by path makes pages stable whatever the order in which a test adds files, and lets
      // tests address rows by position.
      std::sort(matching.begin(), matching.end(), [](auto& a, auto& b) { return a.path < b.path; });
      FileListPage page;
      // The total counts the matches before paging. When `subtree_total_` is set it replaces the
      // total of each query, so a test can claim a large subtree without creating it.
      page.total = subtree_total_.value_or(matching.size());
      // A limit of 0 yields no rows but keeps the total, which is how a pure count works. With 205
      // matches, offset 200 and limit 200, the loop ends at 205 and returns 5 rows.
      for (std::uint64_t i = offset; i < matching.size() && i < offset + limit; ++i) page.rows.push_back(matching[i]);
      return page;
    };
    attach_project(server_, "primary", backend_, root_);
  }

  // Adds the file on disk and in the index together, with a fixed symbol count of 3. Tests that
  // need the two to disagree call `write_bytes` alone, or push a row into `indexed_` without a
  // file.
  void index_file(const std::string& path, const std::string& bytes, std::string kind = "code") {
    write_bytes(root_ / path, bytes);
    indexed_.push_back({path, kind == "code" ? "python" : "markdown", kind, 3});
  }
  ToolAnswer list(const Json& args) { return run_tool(server_, "list_files", args); }

  testing_git::TempTree tree_{"vossik-list"};
  fs::path root_;
  std::shared_ptr<ScriptedBackend> backend_;
  IndexServer server_;
  std::vector<FileListRow> indexed_;
  // Glob and limit of each index query in call order; the offset is not kept.
  std::vector<std::pair<std::string, std::uint64_t>> globs_;
  std::optional<std::uint64_t> subtree_total_;
};

TEST_F(ListFilesTool, GlobsThatLeaveTheProjectAreRefusedBeforeTheIndexIsAsked) {
  // The refused forms are a rooted path, drive prefixes with and without a slash, a network share,
  // `..` as a whole component, and a leading backslash.
  for (const char* glob : {"/src/*", "C:src/*", "c:/x", "\\\\server\\share\\x", "src/../x", "..", "\\src"}) {
    ToolAnswer a = list({{"path_glob", glob}});
    EXPECT_TRUE(a.is_error) << glob;
    EXPECT_EQ("invalid_path_glob", a.body.at("error")) << glob;
    // The refusal echoes the glob exactly as it was sent, backslashes included.
    EXPECT_EQ(glob, a.body.at("query").get<std::string>());
  }
  EXPECT_TRUE(globs_.empty());
  // `src/..x` is accepted because the dots begin a file name and are not a component of their own.
  // A plain search for ".." would refuse it wrongly.
  for (const char* glob : {"src/**", "./src/*", "src/..x", "*"}) EXPECT_FALSE(list({{"path_glob", glob}}).is_error) << glob;
}

TEST_F(ListFilesTool, RowsCarryDiskMeasurementsOrSayWhyNot) {
  // The line count includes an unterminated last line: "a\nb" has one newline and 3 bytes but
  // counts 2 lines, the same as the 4-byte "a\nb\n" below.
  index_file("m/a_two_lines.py", "a\nb");
  index_file("m/b_two_lines.py", "a\nb\n");
  index_file("m/c_empty.py", "");
  // Exactly 2 MiB is still measured, and without a newline its content is 1 line. The next file is
  // one byte longer and gets a reason instead, with neither `lines` nor `bytes`.
  index_file("m/d_limit.py", std::string(2'097'152, 'x'));
  index_file("m/e_over.py", std::string(2'097'153, '\n'));
  index_file("m/f_readme.md", "# t\n", "text");
  indexed_.push_back({"m/g_gone.py", "python", "code", 1});  // deleted since it was indexed
  fs::create_directories(root_ / "outside");
  write_bytes(tree_.path() / "secret.py", "x\n");
  // The target exists beside the root, so `not_readable` for this row cannot be put down to a
  // dangling link; the link leaving the project is what decides.
  fs::create_symlink(tree_.path() / "secret.py", root_ / "m" / "h_link.py");
  indexed_.push_back({"m/h_link.py", "python", "code", 1});  // a link out of the root is never read

  ToolAnswer a = list({{"path_glob", "m/*"}});
  ASSERT_FALSE(a.is_error) << a.text;
  const Json& rows = a.body.at("results");
  // Rows without disk figures still count as results. The prefixes `a_` to `h_` fix the sorted
  // order, so the positions below follow the order of creation above.
  ASSERT_EQ(8u, rows.size());
  auto row = [&](std::size_t i) { return rows.at(i); };
  EXPECT_EQ(2, row(0).at("lines"));
  EXPECT_EQ(3, row(0).at("bytes"));
  EXPECT_EQ(2, row(1).at("lines"));
  EXPECT_EQ(4, row(1).at("bytes"));
  EXPECT_EQ(0, row(2).at("lines"));
  EXPECT_EQ(0, row(2).at("bytes"));
  EXPECT_EQ(1, row(3).at("lines"));
  EXPECT_EQ(2'097'152, row(3).at("bytes"));
  EXPECT_EQ("too_large_to_measure", row(4).at("disk_unmeasured"));
  EXPECT_FALSE(row(4).contains("lines") || row(4).contains("bytes"));
  EXPECT_EQ("text", row(5).at("indexed_as"));
  EXPECT_EQ("symbol_blind", row(5).at("symbols_unmeasured"));
  // The scripted index row carries 3 symbols for this file too, but the reply drops the number for
  // text rows, where it would read as a real measurement.
  EXPECT_FALSE(row(5).contains("symbols"));
  EXPECT_EQ(3, row(0).at("symbols"));
  EXPECT_EQ("not_readable", row(6).at("disk_unmeasured"));
  EXPECT_EQ("not_readable", row(7).at("disk_unmeasured"));
  EXPECT_EQ(8u, a.body.at("total"));
  EXPECT_TRUE(a.body.at("next_cursor").is_null());
}

TEST_F(ListFilesTool, TheMeasureBudgetStopsAfterTheRowThatCrossesIt) {
  // Three files add up to 6,291,456 bytes, within the budget; the fourth brings the sum to
  // 8,388,608, one byte above it. The last two rows are still listed, with a reason in place of
  // their sizes.
  for (int i = 0; i < 6; ++i) index_file("big/" + std::to_string(i) + ".py", std::string(2'097'152, 'x'));
  ToolAnswer a = list({{"path_glob", "big/*"}});
  const Json& rows = a.body.at("results");
  ASSERT_EQ(6u, rows.size());
  // 4 x 2 MiB first exceeds 8,388,607 bytes: that row is still measured.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(2'097'152, rows.at(i).at("bytes")) << i;
  for (int i = 4; i < 6; ++i) EXPECT_EQ("measure_budget_exhausted", rows.at(i).at("disk_unmeasured")) << i;
}

TEST_F(ListFilesTool, PageSizeIsCappedAndZeroCountsWithoutScanning) {
  // Starting at 1000 gives every name four digits, so sorting by path equals counting order and
  // the page border falls at a known row.
  for (int i = 0; i < 205; ++i) index_file("p/" + std::to_string(1000 + i) + ".py", "x\n");
  ToolAnswer big = list({{"path_glob", "p/*"}, {"limit", 500}});
  EXPECT_EQ(200u, big.body.at("results").size());
  EXPECT_EQ(205u, big.body.at("total"));
  ASSERT_TRUE(big.body.at("next_cursor").is_string());
  EXPECT_EQ("200", big.body.at("next_cursor"));
  // The first recorded query is the page itself, and it already carries the reduced limit: 500 is
  // cut to 200 before the index is asked, not by trimming its answer.
  EXPECT_EQ(200u, globs_.front().second);
  // The cursor is the offset of the next row. From 200 on, 5 of the 205 rows remain, so the page
  // is the last one and its cursor is null.
  ToolAnswer next = list({{"path_glob", "p/*"}, {"cursor", "200"}});
  EXPECT_EQ(5u, next.body.at("results").size());
  EXPECT_TRUE(next.body.at("next_cursor").is_null());

  // Earlier calls have left queries in the record; without clearing them the count at the end
  // would not describe this call alone.
  globs_.clear();
  ToolAnswer count = list({{"path_glob", "p/*"}, {"limit", 0}});
  EXPECT_TRUE(count.body.at("results").empty());
  EXPECT_EQ(205u, count.body.at("total"));
  EXPECT_EQ("count_only", count.body.at("not_indexed_unmeasured"));
  EXPECT_FALSE(count.body.contains("not_indexed"));
  EXPECT_EQ(1u, globs_.size());  // no subtree query
}

TEST_F(ListFilesTool, TheScanListsUnindexedFilesOfOneDirectoryWithTheWalkersReason) {
  index_file("src/a.py", "x = 1\n");
  index_file("src/deep/c.py", "x = 1\n");
  write_bytes(root_ / "src/b.py", "y = 2\n");
  write_bytes(root_ / "src/.env", "K=V\n");
  write_bytes(root_ / "src/new/d.py", "z\n");  // a subdirectory is never listed
  write_bytes(root_ / "src/ignored.log", "z\n");
  write_bytes(root_ / ".gitignore", "*.log\n");
  // The tree is given a `.git` directory next to its `.gitignore`, and `ignored.log` is then
  // expected to be reported under the reason `ignore_file`.
  fs::create_directories(root_ / ".git");
  write_bytes(root_ / "src/huge.py", std::string(2'097'153, 'x'));

  // The glob's directory part selects what is scanned, not its file pattern: `.env` and
  // `ignored.log` are reported although neither matches `*.py`. `a.py` is missing from the
  // findings because the index holds it.
  ToolAnswer a = list({{"path_glob", "src/*.py"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(Json::parse(R"([{"path":"src/.env","reason":"hidden"},{"path":"src/b.py","reason":"not_walker_excluded"},)"
                        R"({"path":"src/huge.py","reason":"too_large"},{"path":"src/ignored.log","reason":"ignore_file"}])"),
            a.body.at("not_indexed"));
  EXPECT_EQ(Json::parse(R"({"directory":"src","entries_capped":false,"truncated":false})"),
            a.body.at("not_indexed_scan"));
  EXPECT_EQ("src/*", globs_.back().first);
  EXPECT_EQ(500u, globs_.back().second);
  EXPECT_EQ(0u, globs_.at(globs_.size() - 2).second);  // counted before it is listed

  // Written with "./": the same directory, named as written.
  ToolAnswer dotted = list({{"path_glob", "./src/*.py"}});
  EXPECT_EQ(a.body.at("not_indexed"), dotted.body.at("not_indexed"));
  EXPECT_EQ("./src", dotted.body.at("not_indexed_scan").at("directory"));

  // A missing directory and a prefix that names a file give the same reason. The listing itself
  // does not fail; only the scan part is replaced.
  EXPECT_EQ("glob_prefix_not_a_directory", list({{"path_glob", "nosuchdir/*"}}).body.at("not_indexed_unmeasured"));
  EXPECT_EQ("glob_prefix_not_a_directory", list({{"path_glob", "src/a.py/*"}}).body.at("not_indexed_unmeasured"));
  // One more than the 500 rows the subtree query asks for. Beyond that the set of indexed paths
  // would be incomplete and indexed files could be reported as missing, so the scan gives a reason
  // instead.
  subtree_total_ = 501;
  EXPECT_EQ("subtree_too_large", list({{"path_glob", "*"}}).body.at("not_indexed_unmeasured"));
}

TEST_F(ListFilesTool, TheScanStopsAtItsEntryAndFindingCaps) {
  // Directories count as entries though they are never listed.
  for (int i = 0; i < 600; ++i) fs::create_directories(root_ / "wide" / std::to_string(i));
  ToolAnswer wide = list({{"path_glob", "wide/*"}});
  // The two flags are independent: here the entry cap is reached with no findings, while the sixty
  // files below exceed the findings cap of 50 without reaching the entry cap.
  EXPECT_TRUE(wide.body.at("not_indexed_scan").at("entries_capped").get<bool>());
  EXPECT_FALSE(wide.body.at("not_indexed_scan").at("truncated").get<bool>());
  EXPECT_TRUE(wide.body.at("not_indexed").empty());

  for (int i = 0; i < 60; ++i) write_bytes(root_ / "sixty" / (std::to_string(i) + ".py"), "");
  ToolAnswer sixty = list({{"path_glob", "sixty/*"}});
  const Json& listed = sixty.body.at("not_indexed");
  EXPECT_EQ(50u, listed.size());
  EXPECT_TRUE(sixty.body.at("not_indexed_scan").at("truncated").get<bool>());
  EXPECT_FALSE(sixty.body.at("not_indexed_scan").at("entries_capped").get<bool>());
  // The order is that of the path strings, so `10.py` comes before `2.py`. Directory iteration
  // promises no order, which makes the sort necessary for repeatable replies.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const Json& a, const Json& b) { return a.at("path") < b.at("path"); }));
}

TEST_F(ListFilesTool, AFailedIndexQueryIsARefusalWithNoPartialPage) {
  index_file("src/a.py", "x\n");
  // Replaces the handler installed in SetUp, so this query fails although the file is indexed and
  // present on disk.
  backend_->on_list_files = [](std::string, std::uint64_t, std::uint64_t) -> Result<FileListPage> {
    return Error("daemon went away");
  };
  ToolAnswer a = list({{"path_glob", "src/*"}});
  EXPECT_TRUE(a.is_error);
  EXPECT_FALSE(a.body.contains("results"));
}

// --- index_coverage ----------------------------------------------------------

class IndexCoverageTool : public ::testing::Test {
 protected:
  // VOSSIK_HOME is pointed at a path inside a temporary directory, so approvals in the store of
  // whoever runs the tests cannot change `eligibility_source`. The `store` directory itself is not
  // created here, and tests begin without approvals.
  void SetUp() override {
    ::setenv("VOSSIK_HOME", (store_.path() / "store").c_str(), 1);
    root_ = tree_.path() / "proj";
    fs::create_directories(root_);
    backend_ = std::make_shared<ScriptedBackend>();
    attach_project(server_, "primary", backend_, root_);
  }
  // The variable belongs to the whole process; left set, it would point later tests at a directory
  // that has been removed.
  void TearDown() override { ::unsetenv("VOSSIK_HOME"); }
  ToolAnswer coverage(const std::string& path) { return run_tool(server_, "index_coverage", {{"path", path}}); }

  testing_git::TempTree tree_{"vossik-coverage"};
  testing_git::TempTree store_{"vossik-store"};
  fs::path root_;
  std::shared_ptr<ScriptedBackend> backend_;
  IndexServer server_;
};

TEST_F(IndexCoverageTool, PathsAreNormalizedOrRefusedBeforeAnythingIsRead) {
  write_bytes(root_ / "src/lib.rs", "fn a() {}\n");
  // The check inside the handler proves that the normalized path, not the caller's spelling, is
  // what reaches the index.
  backend_->on_symbols_overlapping = [](std::string path, std::vector<LineRange>) -> Result<FileOverlap> {
    EXPECT_EQ("src/lib.rs", path);
    return FileOverlap{};
  };
  for (const char* path : {"src\\lib.rs", "./src//lib.rs"}) {
    ToolAnswer a = coverage(path);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ("src/lib.rs", a.body.at("path"));
  }
  struct Case {
    const char* path;
    const char* error;
    const char* hint_start;
  };
  // `..` is refused rather than resolved, even where the result would stay inside the project.
  // Both "." and the empty string name no file, so they share one answer, while an existing
  // directory gets its own error.
  for (const Case& c : {Case{"src/../lib.rs", "path_not_resolvable", "Pass a normalized"},
                        Case{".", "path_not_resolvable", "index_coverage answers about a FILE; this names"},
                        Case{"", "path_not_resolvable", "index_coverage answers about a FILE; this names"},
                        Case{"src", "path_is_directory", "index_coverage answers about one FILE"},
                        Case{"src/missing.rs", "path_not_found", "index_coverage answers about a path that exists"}}) {
    ToolAnswer a = coverage(c.path);
    ASSERT_TRUE(a.is_error) << c.path;
    EXPECT_EQ(c.error, a.body.at("error")) << c.path;
    EXPECT_EQ(c.path, a.body.at("query").get<std::string>());
    EXPECT_TRUE(a.body.at("hint").get<std::string>().starts_with(c.hint_start)) << a.text;
  }
  const std::string relative = coverage("src/missing.rs").body.at("hint");
  EXPECT_NE(relative.find(" This path is RELATIVE"), std::string::npos);
  // An absolute path under the root is accepted as well. The remark about relative paths would
  // mislead there, so it must be absent, while suggestions are still given.
  ToolAnswer absolute = coverage((root_ / "src/missing.rs").string());
  EXPECT_EQ("path_not_found", absolute.body.at("error"));
  EXPECT_EQ(std::string::npos, absolute.body.at("hint").get<std::string>().find("RELATIVE"));
  EXPECT_FALSE(absolute.body.at("did_you_mean").empty());
}

TEST_F(IndexCoverageTool, TheWalkIsAskedBeforeTheDiskAndNothingElseIsConsulted) {
  struct Case {
    std::string path;
    std::string reason;
    // Expected `proof.at`; an empty string here means that the key must be absent.
    std::string at;
  };
  write_bytes(root_ / ".gitignore", "*.log\n");
  fs::create_directories(root_ / ".git");
  fs::create_directories(root_ / "libs/sub/.git");
  // No file is created for these paths, yet none gets `path_not_found`: the walk's rules decide
  // first. For `node_modules/x.js` the proof names the excluded directory, not the file, and for
  // `src/.env` the file itself.
  for (const Case& c : {Case{".git/config", "hidden", ".git"}, Case{"src/.env", "hidden", "src/.env"},
                        Case{"node_modules/x.js", "skip_dir", "node_modules"},
                        Case{"libs/sub/a.py", "nested_checkout", "libs/sub"}, Case{"app.log", "ignore_file", ""}}) {
    ToolAnswer a = coverage(c.path);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ("never", a.body.at("verdict"));
    EXPECT_EQ(c.reason, a.body.at("reason")) << c.path;
    EXPECT_EQ("walk", a.body.at("stage"));
    // The plug-in state was not asked for, so the answer says that it is unknown, even though the
    // verdict does not depend on it.
    EXPECT_EQ(Json::parse(R"(["plugin_state_unavailable"])"), a.body.at("coverage_reasons"));
    EXPECT_FALSE(a.body.contains("eligibility_source"));
    if (c.at.empty()) EXPECT_FALSE(a.body.at("proof").contains("at")) << a.text;
    else EXPECT_EQ(c.at, a.body.at("proof").at("at")) << a.text;
  }
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(IndexCoverageTool, AFailedPathClaimsFallsBackToTheCompiledInExtractorsWithAWarning) {
  // Log output goes into a string, filtered to warnings of the eligibility target. The scope
  // object must live until the last lookup whose warning is to be captured.
  auto writer = std::make_shared<log::StringWriter>();
  auto subscriber = std::make_shared<log::Subscriber>(log::LogFilter::parse("vossik_mcp::eligibility=warn"));
  subscriber->add_output(log::Layout::Json, false, writer);
  log::ScopedSubscriber scope(subscriber);

  write_bytes(root_ / "a.py", "x = 1\n");
  write_bytes(root_ / "notes.md", "# n\n");
  write_bytes(root_ / "gen/Form.g.cs", "class A {}\n");
  write_bytes(root_ / "data.xyz", "1\n");
  // The row lookup is scripted and `path_claims` is deliberately left out. Its call fails with
  // "not scripted", and that failure triggers the fallback under test; the default overlap stands
  // for a file without a row.
  backend_->on_symbols_overlapping = [](std::string, std::vector<LineRange>) -> Result<FileOverlap> {
    return FileOverlap{};
  };
  ToolAnswer code = coverage("a.py");
  EXPECT_EQ("builtin_complete", code.body.at("eligibility_source"));
  EXPECT_EQ("no_row_yet", code.body.at("reason"));
  EXPECT_EQ("code", code.body.at("indexed_as"));
  EXPECT_EQ(Json::parse(R"(["plugin_state_unavailable"])"), code.body.at("coverage_reasons"));
  EXPECT_EQ("text", coverage("notes.md").body.at("indexed_as"));
  ToolAnswer generated = coverage("gen/Form.g.cs");
  EXPECT_EQ("auto_generated", generated.body.at("reason"));
  EXPECT_EQ("classify", generated.body.at("stage"));
  ToolAnswer other = coverage("data.xyz");
  EXPECT_EQ("ineligible_extension", other.body.at("reason"));
  EXPECT_EQ("Permanent, at any size, for this project's plugin set. Use shell for this path.", other.body.at("hint"));
  const std::string lines = writer->contents();
  EXPECT_NE(lines.find("path_claims RPC failed; falling back to the compiled-in extractor set"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("not scripted: path_claims"), std::string::npos) << lines;

  // Approvals in the user's store put packages in play; an empty record does not.
  const fs::path store = store_.path() / "store";
  package::ApprovalRecord record = package::fresh_approval_record(root_);
  // The stored record has no approvals yet, so the next answer stays `builtin_complete`. With one
  // approval added below, the compiled-in set can no longer be taken as the full set and the
  // source becomes `builtin_partial`.
  ASSERT_TRUE(package::record_approval(store, root_, record).ok());
  EXPECT_EQ("builtin_complete", coverage("a.py").body.at("eligibility_source"));
  record.approvals = {{"sha256:" + std::string(64, '1'), "org.example.pkg", {}, {}, std::nullopt, false, 1}};
  ASSERT_TRUE(package::record_approval(store, root_, record).ok());
  EXPECT_EQ("builtin_partial", coverage("a.py").body.at("eligibility_source"));
  fs::remove_all(store);

  // With plug-in packages in play only a code claim survives.
  write_bytes(root_ / ".vossik/plugins/org.example.pkg", "");
  // The store was removed just before, so `builtin_partial` now comes from the entry under
  // `.vossik/plugins` alone.
  EXPECT_EQ("builtin_partial", coverage("a.py").body.at("eligibility_source"));
  // Earlier this file was permanently ineligible. With a package present, some plug-in might claim
  // the extension, so the answer becomes "unavailable" and `indexed_as` is left out rather than
  // guessed.
  ToolAnswer unknown = coverage("data.xyz");
  EXPECT_EQ("builtin_partial", unknown.body.at("eligibility_source"));
  EXPECT_EQ("eligibility_unavailable", unknown.body.at("reason"));
  EXPECT_FALSE(unknown.body.contains("indexed_as"));
}

// Builds a reply holding one claim and default values elsewhere. Assigning it to an existing reply
// therefore also clears refusals, scope and lifecycle state set before.
PathClaims claims_of(const std::string& path, std::string kind, std::optional<std::string> reason = std::nullopt) {
  PathClaims claims;
  claims.claims.push_back({path, std::move(kind), std::move(reason), std::nullopt});
  return claims;
}

TEST_F(IndexCoverageTool, ClassifyAndContentOutcomes) {
  write_bytes(root_ / "a.py", "x = 1\n");
  // The explicit length of 4 is needed because the third byte is zero; built from the pointer
  // alone, the string would end after two bytes.
  write_bytes(root_ / "bin.py", std::string("\xff\xfe\x00\x01", 4));
  write_bytes(root_ / "big.py", std::string(2'097'153, 'x'));
  write_bytes(root_ / "limit.py", std::string(2'097'152, 'x'));
  PathClaims reply;
  // `reply` is captured by reference, so changing it between calls scripts the next answer. Claims
  // are added to a copy, which keeps them from piling up over several calls.
  backend_->on_path_claims = [&](std::vector<std::string> paths) -> Result<std::optional<PathClaims>> {
    PathClaims out = reply;
    for (const auto& p : paths) out.claims.push_back({p, "code", std::nullopt, std::nullopt});
    return std::optional<PathClaims>(out);
  };
  backend_->on_symbols_overlapping = [](std::string, std::vector<LineRange>) -> Result<FileOverlap> {
    return FileOverlap{};
  };
  ToolAnswer big = coverage("big.py");
  EXPECT_EQ("too_large", big.body.at("reason"));
  EXPECT_EQ("2097153 bytes, over the 2097152-byte cap", big.body.at("proof").at("detail"));
  EXPECT_EQ("project", big.body.at("eligibility_source"));
  EXPECT_TRUE(big.body.at("coverage_reasons").empty());
  // At exactly 2,097,152 bytes the file passes the size check and reaches the row lookup, while
  // `big.py`, one byte longer, stops before it.
  EXPECT_EQ("no_row_yet", coverage("limit.py").body.at("reason"));
  ToolAnswer binary = coverage("bin.py");
  EXPECT_EQ("content_refused", binary.body.at("reason"));
  EXPECT_EQ("content", binary.body.at("stage"));
  EXPECT_EQ("not valid UTF-8; the indexer refuses these at read time", binary.body.at("proof").at("detail"));

  // Refusals and lifecycle come from path_claims, in their fixed order.
  reply.requested_not_installed = 1;
  // Sent in another order than expected below: `digest_mismatch` must come out before
  // `host.worker_trapped`. The unknown `not_a_code` is dropped, and `signature_missing` does not
  // appear in the result either.
  reply.package_refusals = std::vector<std::string>{"host.worker_trapped", "not_a_code", "digest_mismatch"};
  reply.signature_refusals = std::vector<std::string>{"signature_missing"};
  reply.lifecycle_state = "reconciling";
  EXPECT_EQ(Json::parse(R"(["package_requested_not_installed","digest_mismatch","host.worker_trapped","index_reconciling"])"),
            coverage("a.py").body.at("coverage_reasons"));
  // The call succeeds, but a reply of user scope is not accepted as the project's own plug-in
  // state, so the source falls to `builtin_partial` and the state is reported as unavailable.
  reply.package_scope = "user";
  EXPECT_EQ("builtin_partial", coverage("a.py").body.at("eligibility_source"));
  EXPECT_NE(coverage("a.py").body.at("coverage_reasons").dump().find("plugin_state_unavailable"), std::string::npos);

  // An ineligible claim under a package refusal is not permanent.
  reply = claims_of("data.xyz", "ineligible", "ineligible_extension");
  write_bytes(root_ / "data.xyz", "1\n");
  // The earlier handler would add a code claim for the requested path; this one returns `reply`
  // unchanged so that the ineligible claim stands alone.
  backend_->on_path_claims = [&](std::vector<std::string>) -> Result<std::optional<PathClaims>> {
    return std::optional<PathClaims>(reply);
  };
  EXPECT_EQ("Permanent, at any size, for this project's plugin set. Use shell for this path.",
            coverage("data.xyz").body.at("hint"));
  // The claim is the same, and only the refusal is new. A package that was refused might have
  // claimed the file, so the hint must no longer call the result permanent.
  reply.signature_refusals = std::vector<std::string>{"signature_untrusted"};
  ToolAnswer refused = coverage("data.xyz");
  EXPECT_EQ(Json::parse(R"(["signature_untrusted"])"), refused.body.at("coverage_reasons"));
  EXPECT_TRUE(refused.body.at("hint").get<std::string>().starts_with("NOT permanent"));
}

TEST_F(IndexCoverageTool, RowOutcomesActivationFactsAndFreshness) {
  write_bytes(root_ / "a.py", "x = 1\n");
  backend_->on_path_claims = [](std::vector<std::string> paths) -> Result<std::optional<PathClaims>> {
    return std::optional<PathClaims>(claims_of(paths.at(0), "code"));
  };
  struct stat st {};
  ASSERT_EQ(0, ::stat((root_ / "a.py").c_str(), &st));
  FileOverlap row;
  row.file_found = true;
  row.is_code = true;
  // The row takes its time from the file just written, so it starts out current. Seconds are
  // widened to 64 bits before the multiplication, and nanoseconds are added because the later step
  // of 1 ns must be noticed.
  row.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The row is captured by reference and returned by value, so each edit below applies from the
  // next call on. Edits add up: a field stays set until a later line changes it.
  backend_->on_symbols_overlapping = [&](std::string, std::vector<LineRange>) -> Result<FileOverlap> { return row; };

  // No claim reported: not authoritative, `claimed_by` left out.
  ToolAnswer plain = coverage("a.py");
  EXPECT_EQ("row_present", plain.body.at("reason"));
  EXPECT_EQ(false, plain.body.at("stale"));
  EXPECT_EQ("mtime_only", plain.body.at("freshness_evidence"));
  EXPECT_FALSE(plain.body.contains("claimed_by"));
  EXPECT_EQ(Json::parse(R"(["plugin_state_unavailable"])"), plain.body.at("coverage_reasons"));
  EXPECT_TRUE(plain.body.at("extraction_diagnostics").is_null());
  EXPECT_EQ("Indexed and current.", plain.body.at("hint"));

  // The second flag yields "active" and the third "pending_activation"; with both false the file
  // counts as claimed by "none". Having a claim at all also removes `plugin_state_unavailable`
  // from the reasons.
  row.claim = FileClaim{7, true, false};
  ToolAnswer claimed = coverage("a.py");
  EXPECT_EQ("active", claimed.body.at("claimed_by"));
  EXPECT_TRUE(claimed.body.at("coverage_reasons").empty());

  // Same time, other bytes: only the content hash can tell.
  row.content_hash = std::vector<std::uint8_t>(16, 0);
  ToolAnswer hashed = coverage("a.py");
  EXPECT_EQ(true, hashed.body.at("stale"));
  EXPECT_EQ("content_hash", hashed.body.at("freshness_evidence"));
  EXPECT_TRUE(hashed.body.at("hint").get<std::string>().starts_with("Indexed, but the indexed body is NOT"));
  // Now time and hash both disagree, and the hint speaks of a changed file instead of an indexed
  // body that does not match under an equal time.
  row.mtime_ns -= 1;
  EXPECT_EQ("Indexed, but the file changed since \u2014 symbol spans may be shifted.",
            coverage("a.py").body.at("hint"));
  // Without a hash the time is the evidence left, and the difference of 1 ns is enough to report
  // the file as stale.
  row.content_hash.reset();
  EXPECT_EQ("mtime_only", coverage("a.py").body.at("freshness_evidence"));
  EXPECT_EQ(true, coverage("a.py").body.at("stale"));

  // Both codes appear in the hint, joined by " + ". The file is still stale from the step above,
  // so that remark is appended instead of being lost behind the diagnostics.
  row.extraction_diagnostics = std::vector<std::string>{"extract.truncated_tree", "extract.node_limit_reached"};
  const std::string partial = coverage("a.py").body.at("hint");
  EXPECT_NE(partial.find("reported extract.truncated_tree + extract.node_limit_reached and stopped"),
            std::string::npos);
  EXPECT_TRUE(partial.ends_with(" The file has also changed since it was indexed.")) << partial;

  // The diagnostics are still set, yet the refused facts decide reason and stage. The proof keeps
  // the full text, while `coverage_reasons` receives just the code, without " at 3".
  row.facts = FactsState{FactsRefused{"fact.kind_unknown at 3"}};
  ToolAnswer facts = coverage("a.py");
  EXPECT_EQ("indexed", facts.body.at("verdict"));
  EXPECT_EQ("facts_refused", facts.body.at("reason"));
  EXPECT_EQ("fact_validator", facts.body.at("stage"));
  EXPECT_EQ("fact.kind_unknown at 3", facts.body.at("proof").at("detail"));
  // The file's own refusal qualifies the answer under its code.
  EXPECT_EQ(Json::parse(R"(["fact.kind_unknown"])"), facts.body.at("coverage_reasons"));
  // The code is also found after a prefix and before a bracketed explanation. Text without a known
  // code, as in the next case, adds no reason at all.
  row.facts = FactsState{FactsRefused{"package refused: fact.span_name_mismatch (span 0..4 is not `x`)"}};
  EXPECT_EQ(Json::parse(R"(["fact.span_name_mismatch"])"), coverage("a.py").body.at("coverage_reasons"));
  row.facts = FactsState{FactsRefused{"some other text"}};
  EXPECT_TRUE(coverage("a.py").body.at("coverage_reasons").empty());

  // The refused facts from above are still in the row, so this also shows that a pending
  // activation takes precedence over them.
  row.claim = FileClaim{7, false, true};
  ToolAnswer pending = coverage("a.py");
  EXPECT_EQ("pending_activation", pending.body.at("reason"));
  EXPECT_EQ("pending_activation", pending.body.at("claimed_by"));
  EXPECT_EQ("code", pending.body.at("indexed_as"));
  EXPECT_EQ(Json::parse(R"(["active_generation_stale"])"), pending.body.at("coverage_reasons"));
  // Without a generation the proof prints "(none)" in its place, so the detail stays readable when
  // the optional is empty.
  row.claim = FileClaim{std::nullopt, false, false};
  ToolAnswer unclaimed = coverage("a.py");
  EXPECT_EQ("unclaimed_by_activation", unclaimed.body.at("reason"));
  EXPECT_EQ("none", unclaimed.body.at("claimed_by"));
  EXPECT_NE(unclaimed.body.at("proof").at("detail").get<std::string>().find("active generation (none)"),
            std::string::npos);
}

TEST_F(IndexCoverageTool, AFailedRowLookupIsTheDaemonCallRefusal) {
  write_bytes(root_ / "a.py", "x = 1\n");
  // Claims are answered properly here, which leaves the row lookup as the cause of the refusal. A
  // failed `path_claims` has a compiled-in substitute; a failed row lookup has none, so the tool
  // returns an error and no verdict.
  backend_->on_path_claims = [](std::vector<std::string> paths) -> Result<std::optional<PathClaims>> {
    return std::optional<PathClaims>(claims_of(paths.at(0), "code"));
  };
  backend_->on_symbols_overlapping = [](std::string, std::vector<LineRange>) -> Result<FileOverlap> {
    return Error("daemon went away");
  };
  ToolAnswer a = coverage("a.py");
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ("internal_error", a.body.at("error"));
}

}  // namespace
}  // namespace vossik::mcp_server::testing
