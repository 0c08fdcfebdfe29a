// `changed_symbols` and `review_diff` end to end in one process: a real git
// repository (the project root a subdirectory of it) indexed by the real
// index run, the tools called through the catalogue as the call pipeline
// calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "git_review/git_review_test_support.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/core/workspace_identity.hpp"
#include "vossik/testing/git_repo.hpp"
#include "vossik/testing/test_index_backend.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;
using namespace testing_review;
using vossik::testing::TestBackend;

// Python and Rust files under proj/, committed, then changed in every way
// the tools tell apart: an edited, an added and a removed function; a rename
// with edits; a deleted file; a file removed from git's index only; an
// edited test; an untracked file; and changes outside the root.
class ReviewFixture : public ::testing::Test {
 protected:
  // Runs in three stages whose order matters: a commit that becomes HEAD, edits that stay
  // uncommitted, then the index run over the edited tree. The tools compare HEAD with the working
  // tree, while current rows come from an index that already holds the edits, so the fixture
  // starts with no stale file.
  void SetUp() override {
    repo_.write("proj/app/core.py",
                "def keep():\n    return 1\n\n\n"
                "def change_me(x):\n    return x + 1\n\n\n"
                "def remove_me():\n    return 0\n");
    // The three stays_ functions are there to keep the old and new files alike enough for git to
    // pair them as a rename. Without them the edited file could show up as a deletion and an
    // addition instead.
    repo_.write("proj/app/old_name.py",
                "def moved():\n    return \"a\"\n\n\n"
                "def stays_one():\n    return 1\n\n\n"
                "def stays_two():\n    return 2\n\n\n"
                "def stays_three():\n    return 3\n");
    repo_.write("proj/app/cached.py", "def cached():\n    return 1\n");
    repo_.write("proj/lib/gone.rs", "pub fn vanish() -> i32 {\n    1\n}\n\nfn hidden() -> i32 {\n    2\n}\n");
    repo_.write("proj/lib/shape.rs",
                "pub struct Shape {\n    pub side: i32,\n}\n\n"
                "impl Shape {\n    pub fn area(&self) -> i32 {\n        self.side * self.side\n    }\n}\n");
    repo_.write("proj/tests/test_core.py",
                "from app.core import change_me\n\n\n"
                "def test_change_me():\n    assert change_me(1) == 2\n");
    repo_.write("outside.py", "o = 1\n");
    repo_.commit_all("base");

    repo_.write("proj/app/core.py",
                "def keep():\n    return 1\n\n\n"
                "def change_me(x):\n    return x + 2\n\n\n"
                "def added_here():\n    return change_me(3)\n");
    // git mv records the new name in git's index. With a plain move on disk the new path would be
    // untracked and a diff against HEAD would show just the deletion of the old one.
    ASSERT_TRUE(repo_.git("mv proj/app/old_name.py proj/app/new_name.py"));
    repo_.write("proj/app/new_name.py",
                "def moved():\n    return \"b\"\n\n\n"
                "def stays_one():\n    return 1\n\n\n"
                "def stays_two():\n    return 2\n\n\n"
                "def stays_three():\n    return 3\n\n\n"
                "def fresh():\n    return 4\n");
    // The file stays on disk but leaves git's index, so a diff against HEAD calls it deleted
    // although it still exists. The expected reply therefore names it both as an "untracked"
    // change and in untracked_files.
    ASSERT_TRUE(repo_.git("rm -q --cached proj/app/cached.py"));
    // Removed from disk without telling git, so this deletion is unstaged, unlike the rename
    // above.
    fs::remove(root_ / "lib" / "gone.rs");
    repo_.write("proj/lib/shape.rs",
                "pub struct Shape {\n    pub side: i32,\n}\n\n"
                "impl Shape {\n    pub fn area(&self) -> i32 {\n        self.side * self.side * 1\n    }\n}\n");
    repo_.write("proj/tests/test_core.py",
                "from app.core import change_me\n\n\n"
                "def test_change_me():\n    assert change_me(1) == 3\n\n\n"
                "def test_more():\n    assert change_me(2) == 4\n");
    // Never added to git, so it is listed in untracked_files and left out of total_files. The six
    // counted files are cached.py, core.py, new_name.py, gone.rs, shape.rs and test_core.py.
    repo_.write("proj/app/scratch.py", "def scratch():\n    return 0\n");
    // This file and the next lie in the repository but above the project root. Neither may turn up
    // in a reply, whose paths are relative to the root.
    repo_.write("outside.py", "o = 2\n");
    repo_.write("untracked_outside.py", "u = 1\n");

    // The index comes after the commits: its files are no part of them.
    index_.emplace(root_);
    // Must run before the reader is used and after the last edit. An edit made later leaves the
    // index behind the file, which is what the staleness test does on purpose.
    index_->reindex();
    server_ = server_on(root_, index_->reader());
  }

  // Every stable handle of `reply` checked against its row and taken out,
  // so that the rest can be compared as text.
  void take_handles(Json& reply) {
    // A missing workspace id becomes an empty string, which the length check then reports. A
    // failing ASSERT here leaves just this helper, not the test that called it; the handles then
    // stay in the reply and the text comparison fails as well.
    const std::string workspace = core::read_workspace_id(root_).value_or("");
    ASSERT_EQ(workspace.size(), 32u);
    // Takes the path as an argument because symbol rows and members have none of their own; it
    // belongs to the file or finding around them. A row without a handle is accepted as it is.
    // When the handle cannot be decoded, the lambda returns before erasing it.
    auto check = [&](Json& row, const std::string& path) {
      if (!row.contains("stable_handle")) return;
      auto decoded = core::decode_stable_handle(row["stable_handle"].get<std::string>());
      ASSERT_TRUE(std::holds_alternative<core::StableHandle>(decoded)) << row.dump();
      const auto& handle = std::get<core::StableHandle>(decoded);
      EXPECT_EQ(handle.version, 3);
      EXPECT_EQ(handle.project, "primary");
      EXPECT_EQ(handle.path, path);
      // The identity is the qualified name when the symbol has one.
      const std::string name = row["name"].get<std::string>();
      // A bare name must match exactly, while a qualified one must end with a separator and the
      // name. For a row named area, Shape::area passes and subarea does not.
      EXPECT_TRUE(handle.identity == name || handle.identity.ends_with("::" + name) ||
                  handle.identity.ends_with("." + name))
          << handle.identity << " for " << name;
      // File rows and members have a kind, but the findings themselves do not, so the kind is
      // compared just where the row gives one.
      if (row.contains("kind")) {
        EXPECT_EQ(handle.kind, row["kind"].get<std::string>());
      }
      EXPECT_EQ(handle.workspace_id, workspace);
      // Erased after the checks above have read it. This changes the caller's reply in place,
      // which the later text comparison relies on.
      row.erase("stable_handle");
      ++handles_;
    };
    // Ids depend on the order the index run committed the files in.
    if (reply.contains("files"))
      for (auto& file : reply["files"])
        for (auto& row : file["symbols"]) {
          check(row, file["path"].get<std::string>());
          // Deleted rows have no id, since they come from the base version and not from the index,
          // and they are left that way. Where an id exists it is set to 0 under its existing key,
          // so the expected text still shows which rows must have one.
          if (row.contains("id")) {
            EXPECT_TRUE(row["id"].is_number_integer());
            row["id"] = 0;
          }
        }
    if (reply.contains("findings"))
      for (auto& finding : reply["findings"]) {
        // A finding carries the handle of its first member.
        if (finding.contains("members") && finding.contains("stable_handle")) {
          // Compared before the members are checked, because that check erases their handles. The
          // finding's own handle is then dropped without a name check, since a grouped finding has
          // a name such as "2 production symbols", which no symbol identity ends with.
          EXPECT_EQ(finding["stable_handle"], finding["members"][0]["stable_handle"]);
          finding.erase("stable_handle");
        }
        // Does its work for findings without members, such as api_break_deleted. For a grouped
        // finding the handle is already gone and the lambda returns at once.
        check(finding, finding["path"].get<std::string>());
        if (finding.contains("members"))
          for (auto& member : finding["members"]) check(member, finding["path"].get<std::string>());
      }
  }

  // Declaration order matters: repo_ is built from tree_ and root_ from repo_. Destruction runs
  // the other way, so the server and its reader go first, then the index writer, and the temporary
  // tree last, when nothing uses its files.
  TempTree tree_;
  GitRepo repo_{tree_.path() / "repo"};
  // A subdirectory of the repository and not its top, so the tools have to translate between git's
  // paths and the project's: proj/app/core.py must be reported as app/core.py.
  fs::path root_ = repo_.dir() / "proj";
  // Optional because constructing a ProjectIndex already creates the database under the root,
  // which has to wait until SetUp has made its commits.
  std::optional<ProjectIndex> index_;
  std::unique_ptr<IndexServer> server_;
  int handles_ = 0;
};

// The replies the fixture must give (handles checked and taken out, ids
// zeroed): a file removed from git's index only is "untracked" with no rows;
// the rename's rows are classified against the old path's base version; the
// deleted file's rows come from its base version; a private Rust function's
// deletion ("file") raises no finding; the impl collapses into its method,
// so one impact batch of seven seeds; the untested changes are "low" because
// the edited test file shares their (empty) component.
const std::string kChangedSymbolsReply =
    R"j({"project":"primary","base":"HEAD","staged":false,"files":[{"path":"app/cached.py","change":"untracked",)j"
    R"j("symbols":[]},{"path":"app/core.py","change":"modified","symbols":[{"id":0,"name":"change_me","kind":"function",)j"
    R"j("start_line":5,"change":"modified","signature":"def change_me(x)","ref_count":4,"name_fallback_count":0,)j"
    R"j("name_fallback_shape_excluded":0,"direct_callers":3,"visibility":"exported"},{"id":0,"name":"added_here",)j"
    R"j("kind":"function","start_line":9,"change":"added","signature":"def added_here()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,)j"
    R"j("direct_callers":0,"visibility":"exported"},)j"
    R"j({"name":"remove_me","kind":"function","start_line":9,"change":"deleted","signature":"def remove_me()",)j"
    R"j("ref_count":0,"direct_callers":0,"visibility":"exported"}]},{"path":"app/new_name.py","change":"renamed",)j"
    R"j("renamed_from":"app/old_name.py","symbols":[{"id":0,"name":"moved","kind":"function","start_line":1,)j"
    R"j("change":"modified","signature":"def moved()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,)j"
    R"j("direct_callers":0,"visibility":"exported"},)j"
    R"j({"id":0,"name":"fresh","kind":"function","start_line":17,"change":"added","signature":"def fresh()",)j"
    R"j("ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,)j"
    R"j("visibility":"exported"}]},{"path":"lib/gone.rs","change":"deleted","symbols":[{"name":"vanish",)j"
    R"j("kind":"function","start_line":1,"change":"deleted","signature":"pub fn vanish() -> i32","ref_count":0,)j"
    R"j("direct_callers":0,"visibility":"exported"},{"name":"hidden","kind":"function","start_line":5,"change":"deleted",)j"
    R"j("signature":"fn hidden() -> i32","ref_count":0,"direct_callers":0,"visibility":"file"}]},{"path":"lib/shape.rs",)j"
    R"j("change":"modified","symbols":[{"id":0,"name":"Shape","kind":"impl","start_line":5,"change":"modified",)j"
    R"j("signature":"impl Shape","ref_count":0,"name_fallback_unmeasured":"no_use_reference_channel","direct_callers":0,)j"
    R"j("direct_callers_unmeasured":"no_call_reference_channel","visibility":"file"},{"id":0,"name":"area",)j"
    R"j("kind":"method","start_line":6,"change":"modified","signature":"pub fn area(&self) -> i32","ref_count":0,)j"
    R"j("name_fallback_unmeasured":"no_use_reference_channel","direct_callers":0,"visibility":"exported"}]},)j"
    R"j({"path":"tests/test_core.py","change":"modified","symbols":[{"id":0,"name":"test_change_me","kind":"function",)j"
    R"j("start_line":4,"change":"modified","signature":"def test_change_me()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,)j"
    R"j("direct_callers":0,"visibility":"exported"},)j"
    R"j({"id":0,"name":"test_more","kind":"function","start_line":8,"change":"added","signature":"def test_more()",)j"
    R"j("ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,)j"
    R"j("visibility":"exported"}]}],"untracked_files":["app/cached.py","app/scratch.py"],"total_files":6,)j"
    R"j("total_symbols":11,"eligibility_source":"builtin_complete","hint":"1 file(s) git reports as deleted still exist on disk — they were UNTRACKED (`git rm --cached`),)j"
    R"j( not removed. They carry `change: \"untracked\"` and no symbol rows; nothing was deleted, so no API-break finding applies."})j";

// The counts follow from the fixture. The 11 changed symbols are 3 in core.py and 2 each in
// new_name.py, gone.rs, shape.rs and test_core.py; the 3 deleted are remove_me, vanish and hidden.
// High findings come before low ones, and untested symbols are grouped by file, with the first
// member giving the line. change_me has no untested finding because the tests call it.
const std::string kReviewDiffReply =
    R"j({"base":"HEAD","staged":false,"findings":[{"severity":"high","reason":"api_break_deleted","name":"remove_me",)j"
    R"j("path":"app/core.py","line":9,"evidence":"base-side exported symbol removed"},{"severity":"high",)j"
    R"j("reason":"api_break_deleted","name":"vanish","path":"lib/gone.rs","line":1,"evidence":"base-side exported symbol removed"},)j"
    R"j({"severity":"low","reason":"untested_change","name":"added_here","path":"app/core.py","line":9,"evidence":"changed tests exist in this component,)j"
    R"j( but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent",)j"
    R"j("members":[{"name":"added_here","kind":"function","line":9}]},{"severity":"low","reason":"untested_change",)j"
    R"j("name":"2 production symbols","path":"app/new_name.py","line":1,"evidence":"changed tests exist in this component,)j"
    R"j( but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent",)j"
    R"j("members":[{"name":"moved","kind":"function","line":1},{"name":"fresh","kind":"function","line":17}]},)j"
    R"j({"severity":"low","reason":"untested_change","name":"area","path":"lib/shape.rs","line":6,"evidence":"changed tests exist in this component,)j"
    R"j( but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent",)j"
    R"j("members":[{"name":"area","kind":"method","line":6}]}],"findings_truncated":false,"summary":{"changed_symbols":11,)j"
    R"j("changed_files":6,"deleted_symbols":3,"total_affected":0,"test_role_files":[],"changed_test_files":["tests/test_core.py"],)j"
    R"j("diff_truncated":false},"coverage":{"index_stale_files":[],"not_indexed_files":[],"activation_claim_files":[],)j"
    R"j("eligibility_source":"builtin_complete","classification_degraded":false,"untracked_files":["app/cached.py",)j"
    R"j("app/scratch.py"],"omitted_files":0,"omitted_symbols":0,"file_lists_truncated":false,"semantics":"static freshness disclosure: a non-empty index_stale_files means findings for those files may be anchored to stale lines; not_indexed_files can never be covered at all; activation_claim_files belong to a plugin generation no tool reads,)j"
    R"j( which is neither of those and is not healed by retrying. file_lists_truncated is false, so these lists are complete for this diff."},)j"
    R"j("confidence":{"minimum_batch_resolution_rate_pct":100.0,"unresolved_refs_in_scope_sum":0,"consulted_files_sum":4,)j"
    R"j("stale_edges_sum":0,"graph_semantics":"resolved_dependencies; test-role results are static proxies,)j"
    R"j( not runtime coverage","impact_truncated":false,"impact_batches":1},"untested_change_semantics":"`untested_change` means no test-role symbol reaches the changed symbol through RESOLVED references. It cannot see a function reached only as a value (listed in a const/static table and called by a runner,)j"
    R"j( e.g. a migrations list), a method reached only through trait/interface dispatch (the call binds to the declaration,)j"
    R"j( not the impl), or a call the resolver left unresolved (`confidence.unresolved_refs_in_scope_sum`). Such a symbol is reported untested; check those shapes before adding a test."})j";

// Passes no arguments, so this also fixes the defaults: base HEAD, not staged, detailed form.
TEST_F(ReviewFixture, ChangedSymbolsReply) {
  CallAnswer answer = call(*server_, "changed_symbols", Json::object());
  ASSERT_FALSE(answer.is_error) << answer.text;
  Json reply = answer.json();
  take_handles(reply);
  // The reply is written out again after the handles are taken out, so key order and number format
  // are compared too. On failure the untouched answer is printed, with its real ids and handles.
  EXPECT_EQ(write_reply_text(reply).value(), kChangedSymbolsReply) << answer.text;
}

TEST_F(ReviewFixture, ReviewDiffReply) {
  CallAnswer answer = call(*server_, "review_diff", Json::object());
  ASSERT_FALSE(answer.is_error) << answer.text;
  Json reply = answer.json();
  take_handles(reply);
  EXPECT_EQ(write_reply_text(reply).value(), kReviewDiffReply) << answer.text;
}

// Edits the detailed reply down to what the concise one should be and compares the two as text.
// Ids need no zeroing here, since both calls read the same index.
TEST_F(ReviewFixture, ConciseFormsDropOnlyWhatTheyShould) {
  for (const char* tool : {"changed_symbols", "review_diff"}) {
    Json detailed = call(*server_, tool, Json::object()).json();
    Json concise = call(*server_, tool, Json{{"response_format", "concise"}}).json();
    // The detailed reply less what the concise form drops must be the
    // concise reply, key order included.
    if (detailed.contains("files"))
      for (auto& file : detailed["files"])
        for (auto& row : file["symbols"]) {
          // This loop acts on changed_symbols and the findings loop on review_diff, as each reply
          // has just one of the two arrays. Signatures and handles go from symbol rows, but from
          // findings just the evidence goes, so a finding's handle has to survive in the concise
          // form.
          row.erase("signature");
          row.erase("stable_handle");
        }
    if (detailed.contains("findings"))
      for (auto& finding : detailed["findings"]) finding.erase("evidence");
    EXPECT_EQ(write_reply_text(concise).value(), write_reply_text(detailed).value()) << tool;
  }
}

// Rewrites one file after the index run and does not index again, then expects both tools to name
// that file and no other.
TEST_F(ReviewFixture, InProcessAStaleFileIsFlaggedAtOnce) {
  repo_.write("proj/app/core.py",
              "def keep():\n    return 1\n\n\n"
              "def change_me(x):\n    return x + 5\n\n\n"
              "def added_here():\n    return change_me(3)\n\n\n"
              "def later():\n    return 9\n");
  Json reply = call(*server_, "changed_symbols", Json::object()).json();
  std::vector<std::string> stale;
  // A file that is up to date has no index_stale key, so a missing key is read as false.
  for (const auto& file : reply["files"])
    if (file.value("index_stale", false)) stale.push_back(file["path"].get<std::string>());
  EXPECT_EQ(stale, std::vector<std::string>{"app/core.py"});
  // rfind with position 0 tests how the hint begins. The rest is left open, because the fixture
  // also gives cause for the hint about the file removed from git's index.
  EXPECT_EQ(reply["hint"].get<std::string>().rfind(
                "1 changed file(s) are newer than the index \u2014 symbol lines/ids may be shifted.", 0),
            0u);
  Json review = call(*server_, "review_diff", Json::object()).json();
  EXPECT_EQ(review["coverage"]["index_stale_files"], Json::array({"app/core.py"}));
}

// The test backend passes four queries on to a real reader but sets no on_symbol_names handler.
// Without the list of a file's present symbols the tool cannot tell which base symbols are gone,
// so it has to say that its classification is degraded.
TEST_F(ReviewFixture, ABackendWithoutTheCensusDegradesToTheSpanHeuristic) {
  // Each handler captures this shared pointer by value, so the reader lives as long as the backend
  // that forwards to it.
  auto local = index_->reader();
  auto backend = std::make_shared<TestBackend>();
  backend->daemon_backed = false;
  backend->on_symbols_overlapping = [local](std::string path, std::vector<daemon::LineRange> ranges) {
    return local->symbols_overlapping(std::move(path), std::move(ranges));
  };
  backend->on_path_claims = [local](std::vector<std::string> paths) { return local->path_claims(std::move(paths)); };
  backend->on_get_symbol = [local](std::int64_t id) { return local->get_symbol(id); };
  backend->on_change_impact = [local](std::vector<std::int64_t> seeds, std::uint32_t depth, std::string roles,
                                      std::uint64_t limit) {
    return local->change_impact(std::move(seeds), depth, std::move(roles), limit);
  };
  auto server = server_on(root_, backend);
  Json reply = call(*server, "changed_symbols", Json::object()).json();
  EXPECT_TRUE(reply.value("classification_degraded", false));
  for (const auto& file : reply["files"]) {
    if (file["change"] == "deleted") continue;  // a gone file's rows come from its base version
    // remove_me is the case in point: the full reply lists it as deleted in core.py, and here it
    // must be absent.
    for (const auto& row : file["symbols"]) EXPECT_NE(row["change"], "deleted") << file["path"];
  }
  const std::string hint = reply["hint"].get<std::string>();
  const std::string degraded =
      "Symbol classification DEGRADED to the span heuristic for at least one file: the per-file symbol census RPC "
      "failed (typically a daemon older than this client). `added`/`modified` are span-derived and NO `deleted` "
      "rows were emitted \u2014 restart the daemon for exact classification.";
  // Has to stop the test when the hint is too short: the unsigned subtraction below would wrap
  // round to a huge position and substr would throw.
  ASSERT_GE(hint.size(), degraded.size());
  // Compares the end of the hint, so other hints may stand before this one.
  EXPECT_EQ(hint.substr(hint.size() - degraded.size()), degraded);
  Json review = call(*server, "review_diff", Json::object()).json();
  EXPECT_EQ(review["coverage"]["classification_degraded"], true);
}

// Gives a test nothing but a temporary tree. Each test makes its own repositories and servers,
// since the cases need states that one shared repository could not have at once.
class ReviewTools : public ::testing::Test {
 protected:
  TempTree tree_;
};

// Runs each case through both tools and expects the same text from both, which is why a refusal of
// review_diff also names changed_symbols in its hint.
TEST_F(ReviewTools, RefusalsByTable) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  // Never committed to, so HEAD resolves to nothing here. The plain directory below has no
  // repository at all, and the two must be refused with different errors.
  GitRepo empty(tree_.path() / "empty");
  const fs::path plain = tree_.path() / "plain";
  fs::create_directories(plain);
  const std::string suffix = " \u2014 use a branch (main), a tag, or a relative ref (HEAD~3).";

  // One refusal: the project root and arguments that cause it, and the exact reply text. no_git
  // marks the case that runs with a PATH on which no git can be found.
  struct Case {
    const char* label;
    fs::path root;
    Json args;
    std::string expected;
    bool no_git = false;
  };
  const std::vector<Case> cases = {
      {"git missing", repo.dir(), Json::object(),
       R"({"error":"git_not_found","hint":"changed_symbols requires the `git` CLI on PATH. Install git or use search_symbols/file_outline for non-diff navigation."})",
       true},
      {"outside any repository", plain, Json::object(),
       R"({"error":"not_a_git_repo","query":")" + plain.string() +
           R"(","hint":"The project root is not a git work tree; changed_symbols only works in git projects. `git init` the project or pass `project` to target a linked repo that is one."})"},
      {"no commits", empty.dir(), Json::object(),
       R"({"error":"invalid_base_ref","query":")" + empty.dir().string() +
           R"(","hint":"this repository has no commits yet, so no base ref can resolve. Make an initial commit (`git add -A && git commit`), or pass staged=true to inspect what is in the index."})"},
      {"unknown branch", repo.dir(), Json{{"base", "no-such-branch"}},
       R"({"error":"invalid_base_ref","query":"no-such-branch","hint":"not a commit-ish)" + suffix + R"("})"},
      {"option-like base", repo.dir(), Json{{"base", "-x"}},
       R"({"error":"invalid_base_ref","query":"-x","hint":"refs must not be empty or start with '-')" + suffix +
           R"("})"},
      {"invalid response format", repo.dir(), Json{{"response_format", "verbose"}},
       R"({"error":"invalid_response_format","query":"verbose","hint":"`response_format` must be \"concise\" or \"detailed\" (default)."})"},
  };
  const vossik::testing::CountingGit counter(tree_.path() / "fake-git");
  // Read after the counting git has been set up. The cases that need git run with this value, and
  // their check for more than zero runs holds only if it leads to the counting git.
  const std::string path = ::getenv("PATH");
  for (const char* tool : {"changed_symbols", "review_diff"}) {
    for (const auto& c : cases) {
      auto server = server_on(c.root, std::make_shared<TestBackend>());
      // The setup and the earlier cases also run git, so the count has to start afresh for each
      // case.
      counter.reset();
      // no-bin is never created, so a search of that PATH finds no program. The setting is scoped
      // to this one pass of the loop.
      ScopedEnv env("PATH", c.no_git ? (tree_.path() / "no-bin").string() : path);
      CallAnswer answer = call(*server, tool, c.args);
      EXPECT_TRUE(answer.is_error) << tool << ": " << c.label;
      EXPECT_EQ(answer.text, c.expected) << tool << ": " << c.label;
      // Made a string so that the comparisons below look at the characters; with two const char
      // pointers == would compare addresses.
      const std::string label = c.label;
      // These two refusals must be decided from the arguments alone, before git is started. For a
      // base such as -x this keeps git from ever reading it as an option. The remaining cases with
      // git must have run it, or the test would prove nothing about them.
      if (label == "invalid response format" || label == "option-like base") {
        EXPECT_EQ(counter.runs(), 0) << tool << ": " << label << ": git ran";
      } else if (!c.no_git) {
        EXPECT_GT(counter.runs(), 0) << tool << ": " << c.label << " (the fake git was not used)";
      }
    }
  }
}

TEST_F(ReviewTools, ABlankBaseIsHead) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  auto server = server_on(repo.dir(), std::make_shared<TestBackend>());
  // The blanks are trimmed by the argument checker inside call, after which base falls back to
  // HEAD and project to the primary one. The reply must show the resolved names, not the blanks.
  CallAnswer blank = call(*server, "changed_symbols", Json{{"base", " \t "}, {"project", "  "}});
  EXPECT_FALSE(blank.is_error);
  EXPECT_EQ(blank.text,
            R"({"project":"primary","base":"HEAD","staged":false,"files":[],"untracked_files":[],"total_files":0,)"
            R"("total_symbols":0,"eligibility_source":"builtin_complete","hint":"No changes against `HEAD`. Pass )"
            R"(base=\"main\" (or another ref) to see the whole branch, or staged=true for the index."})");
  CallAnswer review = call(*server, "review_diff", Json{{"base", ""}});
  EXPECT_EQ(review.json()["base"], "HEAD");
}

// Expects git's own message to reach the caller under git_failed, instead of being taken for a
// directory that is not a repository.
TEST_F(ReviewTools, ARepositoryOfAnotherUserIsGitsOwnRefusal) {
  GitRepo repo(tree_.path() / "theirs");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  // Ownership changes after the commit, as git would otherwise refuse the setup itself. The user
  // check comes first, so chown is not even tried without root, and a failed chown also skips the
  // test.
  if (::geteuid() != 0 || !run_shell("chown -R 65534:65534 " + shell_quote(repo.dir().string()) + " 2>/dev/null"))
    GTEST_SKIP() << "needs to hand the repository to another user";
  auto server = server_on(repo.dir(), std::make_shared<TestBackend>());
  for (const char* tool : {"changed_symbols", "review_diff"}) {
    CallAnswer answer = call(*server, tool, Json::object());
    EXPECT_TRUE(answer.is_error);
    Json refusal = answer.json();
    EXPECT_EQ(refusal["error"], "git_failed");
    EXPECT_FALSE(refusal.contains("query"));
    const std::string hint = refusal["hint"].get<std::string>();
    // Only the start is fixed, since the rest is git's own wording. The later check makes sure
    // that its advice about safe.directory is not cut off.
    EXPECT_EQ(hint.rfind("fatal: detected dubious ownership in repository at '" + repo.dir().string() + "'", 0), 0u)
        << hint;
    EXPECT_NE(hint.find("safe.directory"), std::string::npos);
  }
}

// Checks the two limits separately: many files without symbols, then many symbols in a single
// file.
TEST_F(ReviewTools, CapsOnRealDiffs) {
  // 302 changed files: 300 rows, 2 omitted.
  GitRepo wide(tree_.path() / "wide");
  // Adding 1000 gives each number four digits, so order by name is also order by number. The files
  // run from f1000 to f1301; the row at index 299 is f1299, and f1300 and f1301 are the two left
  // out.
  for (int i = 0; i < 302; ++i) wide.write("t/f" + std::to_string(1000 + i) + ".txt", "one\n");
  wide.commit_all();
  for (int i = 0; i < 302; ++i) wide.write("t/f" + std::to_string(1000 + i) + ".txt", "two\n");
  ProjectIndex wide_index(wide.dir());
  wide_index.reindex();
  auto wide_server = server_on(wide.dir(), wide_index.reader());
  Json reply = call(*wide_server, "changed_symbols", Json{{"response_format", "concise"}}).json();
  EXPECT_EQ(reply["files"].size(), 300u);
  EXPECT_EQ(reply["files"][299]["path"], "t/f1299.txt");
  // Counts the files of the whole diff, including the two omitted. total_symbols, checked further
  // down, counts just the rows returned.
  EXPECT_EQ(reply["total_files"], 302);
  EXPECT_EQ(reply["truncated"], true);
  EXPECT_EQ(reply["omitted_files"], 2);
  EXPECT_EQ(reply["omitted_symbols"], 0);
  EXPECT_EQ(reply["hint"],
            "Response bounded to 300 file(s) / 0 symbol(s); 2 file(s) and 0 symbol(s) omitted. Narrow with a closer "
            "base (e.g. base=\"HEAD~1\") or inspect specific files.");
  Json review = call(*wide_server, "review_diff", Json::object()).json();
  // The finding about the cap has to come first, so that a reader learns that the analysis is
  // partial before anything else.
  EXPECT_EQ(review["findings"][0]["reason"], "coverage_capped");
  EXPECT_EQ(review["findings"][0]["name"], "0 changed symbols analyzed (diff capped)");

  // Sixty new functions in one added file: 50 rows, 10 omitted.
  GitRepo deep(tree_.path() / "deep");
  deep.write("seed.py", "s = 1\n");
  deep.commit_all();
  std::string many;
  for (int i = 0; i < 60; ++i) many += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n\n\n";
  deep.write("many.py", many);
  // Staging makes the new file part of the diff as "added". Left untracked it would get no symbol
  // rows and the limit would not be reached.
  ASSERT_TRUE(deep.git("add many.py"));
  ProjectIndex deep_index(deep.dir());
  deep_index.reindex();
  auto deep_server = server_on(deep.dir(), deep_index.reader());
  reply = call(*deep_server, "changed_symbols", Json::object()).json();
  ASSERT_EQ(reply["files"].size(), 1u);
  const Json& file = reply["files"][0];
  EXPECT_EQ(file["change"], "added");
  ASSERT_EQ(file["symbols"].size(), 50u);
  EXPECT_EQ(file["symbols"][0]["name"], "f0");
  // Rows follow their order in the file. Sorted by name, f10 would come right after f1 and another
  // function would stand here.
  EXPECT_EQ(file["symbols"][49]["name"], "f49");
  for (const auto& row : file["symbols"]) EXPECT_EQ(row["change"], "added");
  EXPECT_EQ(file["symbols_has_more"], true);
  // 50 rows are returned and 10 omitted, which together make the 60 functions written above.
  EXPECT_EQ(reply["total_symbols"], 50);
  EXPECT_EQ(reply["omitted_files"], 0);
  EXPECT_EQ(reply["omitted_symbols"], 10);
  EXPECT_EQ(reply["hint"],
            "Response bounded to 1 file(s) / 50 symbol(s); 0 file(s) and 10 symbol(s) omitted. Narrow with a closer "
            "base (e.g. base=\"HEAD~1\") or inspect specific files.");
}

// The repository is set up so that commands it configures would leave files in the markers
// directory. Both tools must still give proper answers while that directory stays empty.
TEST_F(ReviewTools, HostileRepositoryRunsNothingOfItsOwn) {
  GitRepo repo(tree_.path() / "repo");
  const fs::path markers = tree_.path() / "markers";
  make_hostile_repo(repo, markers);
  add_hostile_submodule(repo, tree_.path() / "sub-source", markers);
  repo.write("b.rs", "fn g() -> i32 { 7 }\n");
  repo.write("c.txt", "changed text\n");
  // Staged so that the later call with staged=true has a change to report; the edits to b.rs and
  // d.md are not staged.
  ASSERT_TRUE(repo.git("add c.txt"));
  repo.write("d.md", "# doc 7\n");
  fs::remove(repo.dir() / "a.py");  // its base version is read back for the deleted rows
  // Git commands of the setup may have left markers themselves. Clearing the directory here means
  // that whatever is found at the end came from the tool calls, and creating it again lets a
  // marker be written at all.
  fs::remove_all(markers);
  fs::create_directories(markers);

  auto backend = std::make_shared<TestBackend>();
  // The handlers answer with success but no symbols, so no row can come from an index. A symbol
  // found for a.py must then have been read from git's base version.
  backend->on_symbols_overlapping = [](std::string, std::vector<daemon::LineRange>) {
    return Result<daemon::FileOverlap>(daemon::FileOverlap{});
  };
  backend->on_symbol_names = [](std::string) { return Result<daemon::SymbolNames>(daemon::SymbolNames{}); };
  backend->on_get_symbol = [](std::int64_t) { return Result<std::optional<daemon::SymbolRow>>(std::nullopt); };
  backend->daemon_backed = false;  // nothing to wait for: the backend knows no file
  auto server = server_on(repo.dir(), backend);

  CallAnswer answer = call(*server, "changed_symbols", Json::object());
  ASSERT_FALSE(answer.is_error) << answer.text;
  Json reply = answer.json();
  std::vector<std::string> paths;
  for (const auto& file : reply["files"]) paths.push_back(file["path"].get<std::string>() + " " +
                                                          file["change"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.py deleted", "b.rs modified", "c.txt modified", "d.md modified",
                                             "e.py modified", "f.py modified", "g.py modified", "h.rs modified"}));
  ASSERT_FALSE(reply["files"][0]["symbols"].empty());  // read from the base through the raw blob
  EXPECT_EQ(reply["files"][0]["symbols"][0]["name"], "f");
  // Both forms are run for their effect on the markers directory; of the replies it is checked
  // only that they are not refusals.
  for (bool staged : {false, true}) {
    CallAnswer review = call(*server, "review_diff", Json{{"staged", staged}});
    EXPECT_FALSE(review.is_error) << review.text;
  }
  CallAnswer staged = call(*server, "changed_symbols", Json{{"staged", true}});
  EXPECT_NE(staged.text.find("\"path\":\"c.txt\""), std::string::npos) << staged.text;
  // Comes last so that it covers both calls of each tool, staged and not.
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});
}

}  // namespace
}  // namespace vossik::mcp_server
