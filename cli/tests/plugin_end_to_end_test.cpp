// A plug-in package from packing to query with the real commands: the
// clang-built demo.snake sample packed, signed with a test key, the key
// trusted, the package added with `plugin add --yes --grant none`, indexed by
// `vossik index` through the real `vossik-plugin-host` beside it,
// and its `.snk` symbols found in the index and answered by `vossik query`
// (once the MCP server serves `search_symbols`); withdrawing the approval and
// indexing again drops them. Every way of withdrawing the package (a
// rollback, `plugin disable`, removing its signer's anchor) takes its
// symbols, its file row and its outline out of the answers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>

#include "cli_test_support.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli {
namespace {

using testing::read_file;
using testing::RunResult;
using testing::run_vossik;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;


class PluginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = work_.path() / "store";
    root_ = work_.path() / "project";
    fs::create_directories(root_);
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
  }

  // The sample package's directory exactly as the build lays it out.
  static fs::path sample_dir() { return fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake"; }

  // The sample packed as the build lays it out, signed with a test key, the
  // key trusted in the current store, then added to the project; its digest
  // ("" on failure).
  std::string add_sample() {
    const fs::path qar = work_.path() / "demo.snake.qar";
    const fs::path key = work_.path() / "publisher.key";
    if (!fs::exists(qar)) {
      RunResult pack = vossik_file({"plugin", "pack", sample_dir().string(), "-o", qar.string()});
      EXPECT_EQ(pack.status, 0) << pack.out << pack.err;
      RunResult generated = vossik_file({"plugin", "key", "generate", key.string()});
      EXPECT_EQ(generated.status, 0) << generated.out << generated.err;
      fingerprint_ = field(generated.out, "key_fingerprint");
      EXPECT_TRUE(fingerprint_.starts_with("sha256:")) << generated.out;
      RunResult signed_ = vossik_file({"plugin", "sign", qar.string(), "--key", key.string()});
      EXPECT_EQ(signed_.status, 0) << signed_.out << signed_.err;
    }
    if (trusted_in_ != store_) {
      RunResult trusted = vossik_file({"plugin", "trust", "add", key.string() + ".pub", "--fingerprint", fingerprint_,
                                       "--name", "end-to-end test publisher"});
      EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
      trusted_in_ = store_;
    }
    RunResult added = vossik({"plugin", "add", qar.string(), "--yes", "--grant", "none"});
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    const std::string digest = field(added.out, "package_digest");
    EXPECT_TRUE(digest.starts_with("sha256:")) << added.out;
    return digest.starts_with("sha256:") ? digest : std::string();
  }

  // The text after "<label> " on the line that starts with the label.
  static std::string field(const std::string& out, const std::string& label) {
    const auto at = out.find("\n" + label + " ");
    if (at == std::string::npos) return {};
    auto start = out.find_first_not_of(' ', at + 1 + label.size());
    return out.substr(start, out.find('\n', start) - start);
  }

  // A command of the file family: it takes no project root.
  RunResult vossik_file(const std::vector<std::string>& args) {
    return run_vossik(args, work_.path(), work_.path(), {"VOSSIK_HOME=" + store_.string()});
  }

  RunResult vossik(std::vector<std::string> args) {
    std::vector<std::string> full = {"--root", root_.string()};
    full.insert(full.end(), args.begin(), args.end());
    return run_vossik(full, root_, work_.path(), {"VOSSIK_HOME=" + store_.string()});
  }

  // The symbols the index holds for a path, read from the database.
  std::vector<std::string> stored_symbols(std::string_view path) {
    std::vector<std::string> out;
    auto conn = indexer::db::open_index_db_read_only(root_ / ".vossik" / "index.db");
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return out;
    auto st = conn->for_each_row(
        "SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id\n"
        "  JOIN plugin_generations g ON g.id = s.generation_id AND g.state = 'active'\n"
        " WHERE f.path = ?1 ORDER BY s.name",
        [&](const indexer::db::Statement& row) { out.push_back(std::string(row.column_text(0))); }, path);
    EXPECT_TRUE(st.ok());
    return out;
  }

  // `vossik query search_symbols` for a name: its output, or none while the
  // MCP server of this build does not serve the tool yet.
  std::optional<RunResult> query_symbol(std::string_view name) {
    RunResult r = vossik({"query", "search_symbols", "{\"query\":\"" + std::string(name) + "\"}"});
    if (r.out.find("tool_not_available") != std::string::npos) return std::nullopt;
    return r;
  }

  // A project and a store of their own under `name`, so that one case's
  // trust removal is no other's.
  void use_project(const std::string& name) {
    store_ = work_.path() / name / "store";
    root_ = work_.path() / name / "project";
    fs::create_directories(root_);
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
  }

  // A tool's reply through `vossik query` (which indexes in process first
  // when no daemon serves the project): its JSON document.
  nlohmann::json query(std::string_view tool, const nlohmann::json& args) {
    RunResult r = vossik({"query", std::string(tool), args.dump()});
    auto reply = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << tool << ": " << r.out << r.err;
    return reply;
  }

  // Which of the sample file's answers the project gives: a symbol of it by
  // name, its row in `list_files`, its outline.
  struct ShapesAnswers {
    bool symbol = false;
    bool listed = false;
    bool outline = false;
    bool operator==(const ShapesAnswers&) const = default;
    friend void PrintTo(const ShapesAnswers& a, std::ostream* os) {
      *os << "{symbol=" << a.symbol << " listed=" << a.listed << " outline=" << a.outline << "}";
    }
  };
  ShapesAnswers shapes_answers() {
    ShapesAnswers a;
    auto has_shapes = [](const nlohmann::json& reply) {
      if (!reply.contains("results")) return false;
      for (const auto& row : reply["results"])
        if (row.value("path", "") == "shapes.snk") return true;
      return false;
    };
    a.symbol = has_shapes(query("search_symbols", {{"query", "format_area"}}));
    a.listed = has_shapes(query("list_files", {{"path_glob", "*"}}));
    const auto outline = query("file_outline", {{"path", "shapes.snk"}});
    a.outline = outline.contains("results") && !outline["results"].empty();
    return a;
  }

  TempDir work_;
  fs::path store_;
  fs::path root_;
  std::string fingerprint_;
  fs::path trusted_in_;
};


#ifdef VOSSIK_GUEST_SAMPLES_DIR

TEST_F(PluginEndToEnd, AnApprovedPackagesSymbolsAreIndexedAndQueried) {
  write_file(root_ / "shapes.snk",
             read_file(fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake" / "fixtures" / "shapes.snk"));
  write_file(root_ / "plain.py", "def plain():\n    return 1\n");

  const std::string digest = add_sample();
  ASSERT_FALSE(digest.empty());

  RunResult indexed = vossik({"index"});
  ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;
  EXPECT_NE(indexed.out.find("activation          1 package(s) active, 0 refused, 0 awaiting approval\n"),
            std::string::npos)
      << indexed.out;
  const std::vector<std::string> symbols = stored_symbols("shapes.snk");
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "Shape"), symbols.end()) << ::testing::PrintToString(symbols);
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "format_area"), symbols.end());
  const auto found = query_symbol("format_area");
  if (found) {
    EXPECT_EQ(found->status, 0) << found->out << found->err;
    EXPECT_NE(found->out.find("shapes.snk"), std::string::npos) << found->out;
  }

  // Withdrawn: its symbols leave the active generation, and the next index
  // run drops the file it no longer claims.
  RunResult disabled = vossik({"plugin", "disable", digest});
  ASSERT_EQ(disabled.status, 0) << disabled.out << disabled.err;
  RunResult again = vossik({"index"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("activation          builtins only"), std::string::npos) << again.out;
  EXPECT_TRUE(stored_symbols("shapes.snk").empty());
  if (const auto gone = query_symbol("format_area")) {
    EXPECT_EQ(gone->out.find("shapes.snk"), std::string::npos) << gone->out;
  }
  if (!found) std::cout << "note: this build's MCP server does not serve search_symbols yet; the index was read directly\n";
}

// Withdrawn, then an index run before the rollback (`vossik index`, or a
// one-shot `vossik query`, which indexes in process): the file nothing claims
// any more keeps the rows the retained generation holds for it, and the
// rollback makes that generation active again with them.
TEST_F(PluginEndToEnd, ARollbackAfterTheWithdrawalAndAnIndexRunRestoresThePackagesRows) {
  const fs::path shapes = fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake" / "fixtures" / "shapes.snk";
  for (const std::vector<std::string>& between :
       {std::vector<std::string>{"index"}, std::vector<std::string>{"query", "search_symbols", "{\"query\":\"plain\"}"}}) {
    SCOPED_TRACE(between[0]);
    root_ = work_.path() / ("project-" + between[0]);
    write_file(root_ / ".vossik.toml", "");
    write_file(root_ / "shapes.snk", read_file(shapes));
    write_file(root_ / "plain.py", "def plain():\n    return 1\n");
    ASSERT_EQ(vossik({"index"}).status, 0);
    const std::string digest = add_sample();
    ASSERT_FALSE(digest.empty());
    ASSERT_EQ(vossik({"index"}).status, 0);
    ASSERT_FALSE(stored_symbols("shapes.snk").empty());

    RunResult disabled = vossik({"plugin", "disable", digest});
    ASSERT_EQ(disabled.status, 0) << disabled.out << disabled.err;
    EXPECT_TRUE(stored_symbols("shapes.snk").empty());
    RunResult ran = vossik(between);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    RunResult status = vossik({"plugin", "status"});
    EXPECT_NE(status.out.find("activation          rollback: available"), std::string::npos) << status.out;

    RunResult rolled = vossik({"plugin", "rollback"});
    ASSERT_EQ(rolled.status, 0) << rolled.out << rolled.err;
    EXPECT_NE(field(rolled.out, "generation").find(" \xE2\x80\x94 ROLLED BACK"), std::string::npos) << rolled.out;
    const std::vector<std::string> symbols = stored_symbols("shapes.snk");
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), "format_area"), symbols.end())
        << ::testing::PrintToString(symbols);
    const std::vector<std::string> plain = stored_symbols("plain.py");
    EXPECT_EQ(plain, std::vector<std::string>{"plain"});
  }
}

// Without a daemon each withdrawal writes the index itself (a rollback, a
// disable), or the next index run does (a removed anchor: `vossik query`
// indexes before it answers). A rollback once carried the rows an index run
// had written after the package's build back into the generation without the
// package, and a file kept for a rollback stayed listed under the package's
// language; a package whose signer lost its anchor kept its rows as if it
// could not run for a passing reason.
TEST_F(PluginEndToEnd, EveryWithdrawalWithoutADaemonTakesThePackagesAnswersAway) {
  const ShapesAnswers all{true, true, true};
  const ShapesAnswers none{false, false, false};
  for (const std::string withdrawal : {"rollback", "disable", "trust remove"}) {
    SCOPED_TRACE(withdrawal);
    use_project(withdrawal.substr(0, withdrawal.find(' ')));
    write_file(root_ / "shapes.snk", read_file(sample_dir() / "fixtures" / "shapes.snk"));
    write_file(root_ / "plain.py", "def plain():\n    return 1\n");
    ASSERT_EQ(vossik({"index"}).status, 0);
    const std::string digest = add_sample();
    ASSERT_FALSE(digest.empty());
    // The package's build found no row for the file it claims; this run
    // writes it, beside the build.
    ASSERT_EQ(vossik({"index"}).status, 0);
    ASSERT_EQ(shapes_answers(), all);

    RunResult withdrawn = withdrawal == "rollback" ? vossik({"plugin", "rollback"})
                          : withdrawal == "disable" ? vossik({"plugin", "disable", digest})
                                                    : vossik_file({"plugin", "trust", "remove", fingerprint_});
    ASSERT_EQ(withdrawn.status, 0) << withdrawn.out << withdrawn.err;
    EXPECT_EQ(shapes_answers(), none);
    EXPECT_EQ(query("search_symbols", {{"query", "plain"}})["results"].size(), 1u);

    if (withdrawal == "rollback") {
      // Swapped back, the package's generation answers again.
      RunResult again = vossik({"plugin", "rollback"});
      ASSERT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(shapes_answers(), all);
    }
  }
}

// The activation identity of an active package spelled the engine as the
// worker reports it on one side and as the built-in text on the other: a
// second `enable` re-extracted every file into a new generation and retired
// the one before the package, so a rollback could no longer leave it.
TEST_F(PluginEndToEnd, ASecondEnableBuildsNothingAndARollbackStillLeavesThePackage) {
  write_file(root_ / "shapes.snk", read_file(sample_dir() / "fixtures" / "shapes.snk"));
  write_file(root_ / "plain.py", "def plain():\n    return 1\n");
  ASSERT_EQ(vossik({"index"}).status, 0);
  const std::string digest = add_sample();
  ASSERT_FALSE(digest.empty());
  ASSERT_EQ(vossik({"index"}).status, 0);

  RunResult enabled = vossik({"plugin", "enable", digest});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  EXPECT_EQ(field(enabled.out, "activation"),
            "NOTHING TO BUILD \xE2\x80\x94 the dirty domain was empty, so no generation was requested")
      << enabled.out;
  EXPECT_EQ(field(enabled.out, "reindex_domain").rfind("0 of ", 0), 0u) << enabled.out;
  EXPECT_EQ(field(enabled.out, "generation"), "");

  RunResult rolled = vossik({"plugin", "rollback"});
  ASSERT_EQ(rolled.status, 0) << rolled.out << rolled.err;
  EXPECT_NE(field(rolled.out, "generation").find(" \xE2\x80\x94 ROLLED BACK"), std::string::npos) << rolled.out;
  EXPECT_EQ(shapes_answers(), (ShapesAnswers{false, false, false}));
}

#else

TEST(PluginEndToEndSamples, AnApprovedPackagesSymbolsAreIndexedAndQueried) {
  GTEST_SKIP() << "clang-14 cannot build wasm32-wasi reactors here; make setup installs it";
}

#endif

// `vossik` alone in a directory (a hard link, so it finds itself there), with
// no worker beside it.
fs::path lonely_vossik(const fs::path& dir) {
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", dir / "vossik", ec);
  if (ec) fs::copy_file(std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", dir / "vossik");
  return dir / "vossik";
}

TEST_F(PluginEndToEnd, WithoutTheWorkerIndexRunsBuiltinsOnlyUntilSomethingIsApproved) {
  write_file(root_ / "a.py", "def a():\n    return 1\n");
  const fs::path program = lonely_vossik(work_.path() / "bin");
  const std::vector<std::string> env = {"HOME=" + work_.path().string(), "VOSSIK_HOME=" + store_.string(), "NO_COLOR=1",
                                        "PATH=/usr/bin:/bin"};
  auto run = [&](std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {program.string(), "--root", root_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = root_;
    return testing::run_captured(std::move(o));
  };
  RunResult plain = run({"index"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("activation          builtins only (no plugin package is approved for this project)\n"),
            std::string::npos)
      << plain.out;

  // One approval recorded: the run refuses rather than rewrite the record.
  package::ApprovalRecord record = package::fresh_approval_record(root_);
  package::Approval approval;
  approval.digest = "sha256:" + std::string(64, 'a');
  approval.approved_seq = 1;
  record.approvals.push_back(approval);
  ASSERT_TRUE(package::record_approval(store_, root_, record).ok());
  RunResult refused = run({"index"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("host.worker_unavailable: 1 plugin package(s) are approved for this project and "
                             "`vossik-plugin-host` is not beside this executable, in " +
                             (work_.path() / "bin").string() +
                             "; indexing anyway would rewrite this generation's `generation_packages` and "
                             "`activation_digest` to the builtins-only ones"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace vossik::cli
