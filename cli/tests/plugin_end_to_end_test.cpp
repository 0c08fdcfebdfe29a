// A plug-in package from packing to query: the clang-built demo.snake
// sample packed, signed with a test key and trusted, approved for a project,
// indexed by `vossik index` through the real `vossik-plugin-host` beside it,
// and its `.snk` symbols found in the index and answered by `vossik query`
// (once the MCP server serves `search_symbols`); withdrawing the approval and
// indexing again drops them.
#include <gtest/gtest.h>
#include <sodium.h>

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

  // The sample directory packed as a package container.
  std::string packed(const fs::path& dir) const {
    std::vector<package::PackageEntry> entries = {{"plugin.toml", read_file(dir / "manifest.toml")},
                                                  {"grammar.wasm", read_file(dir / "grammar.wasm")},
                                                  {"extractor.wasm", read_file(dir / "extractor.wasm")}};
    return package::write_container(entries).value();
  }

  // Signs with a test key, trusts the key, installs and approves with no
  // capability; the digest.
  std::string install_and_approve(const std::string& bytes) {
    const std::string digest = package::package_digest(package::read_container(bytes).value());
    std::array<std::uint8_t, 32> seed_bytes;
    seed_bytes.fill(42);
    const std::vector<package::SecretSeed> seeds = {package::SecretSeed(seed_bytes)};
    package::PublicKey key{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(key.data(), sk, seed_bytes.data());
    sodium_memzero(sk, sizeof sk);
    package::TrustAnchor anchor;
    anchor.algorithm = "ed25519";
    anchor.public_key = package::hex32(key);
    anchor.name = "end-to-end test publisher";
    anchor.added_at = "1700000000";
    anchor.source = "test";
    write_file(package::trust_anchor_path(store_, package::publisher_key_fingerprint(key)),
               package::encode_trust_anchor(anchor));

    const fs::path source = work_.path() / "demo.snake.qar";
    write_file(source, bytes);
    write_file(fs::path(source.string() + "s"),
               package::write_signature_file(package::sign_digest(digest, seeds).value()));
    auto installed = package::Store(store_).install(source, bytes, digest);
    EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error().text());

    package::ApprovalRecord record = package::fresh_approval_record(root_);
    package::Approval approval;
    approval.digest = digest;
    approval.package_id = "demo.snake";
    approval.approved_seq = 1;
    record.approvals.push_back(approval);
    auto recorded = package::record_approval(store_, root_, record);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().text());
    return digest;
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
        "SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = ?1 ORDER BY s.name",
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

  TempDir work_;
  fs::path store_;
  fs::path root_;
};

#ifdef VOSSIK_GUEST_SAMPLES_DIR

TEST_F(PluginEndToEnd, AnApprovedPackagesSymbolsAreIndexedAndQueried) {
  write_file(root_ / "shapes.snk",
             read_file(fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake" / "fixtures" / "shapes.snk"));
  write_file(root_ / "plain.py", "def plain():\n    return 1\n");
  install_and_approve(packed(fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake"));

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

  // Withdrawn: the next index run re-routes the file and its symbols go.
  package::ApprovalRecord empty = package::fresh_approval_record(root_);
  ASSERT_TRUE(package::record_approval(store_, root_, empty).ok());
  RunResult again = vossik({"index"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("activation          builtins only"), std::string::npos) << again.out;
  EXPECT_TRUE(stored_symbols("shapes.snk").empty());
  if (const auto gone = query_symbol("format_area")) {
    EXPECT_EQ(gone->out.find("shapes.snk"), std::string::npos) << gone->out;
  }
  if (!found) std::cout << "note: this build's MCP server does not serve search_symbols yet; the index was read directly\n";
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
  fs::create_hard_link(std::string(VOSSIK_BINARY_DIR) + "/cli/vossik", dir / "vossik", ec);
  if (ec) fs::copy_file(std::string(VOSSIK_BINARY_DIR) + "/cli/vossik", dir / "vossik");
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
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    RunResult r;
    auto child = platform::spawn_process(o);
    if (!child.ok()) return r;
    std::string err;
    std::thread t([&] { err = testing::drain(child->stderr_pipe()); });
    r.out = testing::drain(child->stdout_pipe());
    t.join();
    r.err = err;
    auto st = child->wait();
    if (st.ok() && st->code) r.status = *st->code;
    return r;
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
