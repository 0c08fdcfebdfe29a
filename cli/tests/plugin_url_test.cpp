// `plugin install`, `plugin catalog` and `plugin add` reading from a URL
// served by the loopback HTTP server: what is installed, what a wrong pin
// leaves behind (nothing, not even the download), and Ctrl-C at the prompt.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "vossik/testing/loopback_server.hpp"
#include "plugin_test_support.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::testing {
namespace {

// A signed demo package and a signed catalogue naming it, both served.
class UrlFixture {
 public:
  // As members are built in the order they are declared, the box exists before the server takes
  // its path. The order of the body matters too: the key before signing, the archive before its
  // digest, and the server's address before the catalogue, which quotes both digest and address.
  UrlFixture() : server_(VOSSIK_HTTP_TEST_SERVER, box.root() / "served") {
    fs::create_directories(box.root() / "served");
    write_file(project() / ".vossik.toml", "");
    fingerprint = trusted_key(box);
    box.package_tree("pkg");
    EXPECT_EQ(box.run({"plugin", "pack", "pkg"}).status, 0);
    EXPECT_EQ(box.run({"plugin", "sign", "pkg.qar", "--key", "acme.key"}).status, 0);
    digest = digest_of_bytes(read_file(box.work() / "pkg.qar"));
    fs::copy_file(box.work() / "pkg.qar", box.root() / "served" / "pkg.qar");
    fs::copy_file(box.work() / "pkg.qars", box.root() / "served" / "pkg.qars");
    url = server_.url("/files/pkg.qar");

    // The catalogue lists one version, pinned to the digest just computed. The address is written
    // a second time with an s after it, so pkg.qar becomes pkg.qars for the signature.
    const std::string catalog =
        R"({"schema_version": 1, "vossik": {"version": "1", "tag": "v1", "binaries": [], )"
        R"("platforms": {"state": "unmeasured", "reason": "source"}}, "plugins": {"demo.lang": )"
        R"({"id": "demo.lang", "claims": ["demo"], "publisher": {"name": "P", "fingerprint": ")" +
        fingerprint + R"("}, "latest_version": "1.0.0", "versions": {"1.0.0": {"package_digest": ")" + digest +
        R"(", "extraction_identity": ")" + digest + R"(", "archive": "pkg.qar", "signature": "pkg.qars", "url": ")" +
        url + R"(", "signature_url": ")" + url + R"(s", "derived_names": false}}}}})";
    write_file(box.work() / "registry.json", catalog);
    // Signing must follow the last write of the catalogue, since the signature is over its bytes.
    // It lands beside it as registry.json.sig, and both are served so that the program can fetch
    // the signature from the catalogue's address plus .sig.
    EXPECT_EQ(box.run({"plugin", "sign", "registry.json", "--key", "acme.key", "--raw"}).status, 0);
    fs::copy_file(box.work() / "registry.json", box.root() / "served" / "registry.json");
    fs::copy_file(box.work() / "registry.json.sig", box.root() / "served" / "registry.json.sig");
    catalog_url = server_.url("/files/registry.json");
  }

  fs::path project() const { return box.root() / "proj"; }
  // Where the store keeps this archive once installed: the digest with its colon replaced by an
  // underscore, plus .qar. The tests use it both to find the archive and to show that it is
  // absent.
  fs::path stored() const { return box.store() / "packages" / (replace_all(digest, ":", "_") + ".qar"); }
  // Tells whether a download was left behind. is_empty throws when the directory does not exist,
  // so a missing directory is not mistaken for an empty one.
  bool tmp_is_empty() const { return fs::is_empty(box.root() / "tmp"); }

  PluginSandbox box;
  std::string fingerprint;
  std::string digest;
  std::string url;
  std::string catalog_url;

 private:
  vossik::testing::LoopbackServer server_;
};

TEST(PluginUrl, InstallFromAUrlIsPinnedAndLeavesNoDownloadBehind) {
  UrlFixture f;
  const std::string other = "sha256:" + std::string(64, 'a');
  // The pin is well formed but belongs to other bytes, so the refusal comes from comparing digests
  // and not from parsing the option. The error has to name both the digest found and the one asked
  // for.
  const RunResult wrong = f.box.run({"plugin", "install", f.url, "--sha256", other});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find(f.digest), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find(other), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(f.stored()));
  EXPECT_TRUE(f.tmp_is_empty());

  // Runs in the same box as the refused install, which shows that the refusal left nothing that
  // stands in the way of a correct one.
  const RunResult right = f.box.run({"plugin", "install", f.url, "--sha256", f.digest});
  ASSERT_EQ(right.status, 0) << right.err << right.out;
  EXPECT_EQ(value_of(right.out, "installed"), f.stored().string());
  EXPECT_EQ(value_of(right.out, "package_digest"), f.digest);
  EXPECT_EQ(read_file(f.stored()), read_file(f.box.work() / "pkg.qar"));
  EXPECT_EQ(right.out.substr(right.out.size() - kStabilityLine.size()), kStabilityLine);
  EXPECT_TRUE(f.tmp_is_empty());
}

TEST(PluginUrl, CatalogFromAUrlAndAnInstallThroughIt) {
  UrlFixture f;
  const RunResult catalog = f.box.run({"plugin", "catalog", f.catalog_url});
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  const std::string bytes = std::to_string(read_file(f.box.work() / "registry.json").size());
  // The whole output is compared, so a new, missing or reordered line fails here. The byte count
  // is taken from the file on disk because the catalogue's length changes with the server's
  // address.
  EXPECT_EQ(catalog.out,
            "catalog_source      " + f.catalog_url + "\n"
            "catalog_bytes       " + bytes + "\n"
            "signature           " + f.catalog_url + ".sig\n"
            "verified_by         " + f.fingerprint + "\n"
            "publisher_label     Acme\n"
            "platforms           unmeasured  source\n"
            "catalog_version     1  (v1)\n"
            "plugins             1\n"
            "plugin              demo.lang@1.0.0\n" + kStabilityLine);

  // No --sha256 is given: the package is named by its id, and the catalogue supplies the address
  // and the pinned digest.
  const RunResult installed = f.box.run({"plugin", "install", "demo.lang", "--registry-url", f.catalog_url});
  ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
  EXPECT_EQ(value_of(installed.out, "package"), "demo.lang (as the catalog names it)");
  EXPECT_EQ(value_of(installed.out, "installed"), f.stored().string());
  EXPECT_EQ(read_file(f.stored()), read_file(f.box.work() / "pkg.qar"));
  EXPECT_TRUE(f.tmp_is_empty());
}

// `plugin add URL` with an answer on standard input; with no answer the
// prompt is interrupted by SIGINT once it has been printed.
RunResult add_from_url(const UrlFixture& f, const std::optional<std::string>& answer) {
  // The program is spawned directly because the test has to talk to it while it runs, either
  // answering the prompt or sending a signal once the prompt is out.
  platform::SpawnOptions o;
  o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "plugin", "add", f.url, "--sha256", f.digest};
  // TMPDIR is the directory tmp_is_empty looks at, so a download left behind is seen there. The
  // proxy exceptions, in both spellings, keep requests to the loopback server from going through a
  // proxy.
  o.env = {"HOME=" + f.box.home().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
           "VOSSIK_HOME=" + f.box.store().string(), "TMPDIR=" + (f.box.root() / "tmp").string(),
           "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
  o.cwd = f.project();
  o.stdin_mode = platform::StdioMode::kPipe;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kPipe;
  RunResult r;
  auto child = platform::spawn_process(o);
  if (!child.ok()) return r;
  std::string err;
  // Standard error is drained on its own thread so that the child cannot block on a full pipe
  // while this thread is busy with standard output.
  std::thread t([&] { err = drain(child->stderr_pipe()); });
  if (answer) {
    (void)::write(child->stdin_pipe().get(), answer->data(), answer->size());
    // Closing the pipe after the answer gives the child an end of input, so it cannot wait for
    // more.
    child->stdin_pipe().reset();
  } else {
    // Read up to the end of the prompt; the program is then waiting on its
    // standard input, which stays open.
    char c;
    // Reading one byte at a time lets the loop stop exactly at the end of the prompt. It also
    // stops when read returns 0 or fails, so a child that exits without prompting does not hang
    // the test.
    while (r.out.find("Enter alone is NO.\n") == std::string::npos &&
           ::read(child->stdout_pipe().get(), &c, 1) == 1)
      r.out += c;
    (void)child->signal(SIGINT);
  }
  r.out += drain(child->stdout_pipe());
  // The thread writes err, so it must be joined before err is copied into the result.
  t.join();
  r.err = err;
  auto st = child->wait();
  // An exit code is taken as it is, and death by a signal becomes 128 plus its number. SIGINT is
  // 2, so the interrupted run gives 130 whether the program exits with that code or is ended by
  // the signal.
  if (st.ok() && st->code) r.status = *st->code;
  if (st.ok() && st->signal) r.status = 128 + *st->signal;
  // In the interrupted case the child's input is closed only here, after it has ended, so an end
  // of input cannot be what made it leave the prompt.
  child->stdin_pipe().reset();
  return r;
}

TEST(PluginUrl, AddFromAUrlDeclinedOrInterruptedWritesNothing) {
  UrlFixture f;
  const RunResult declined = add_from_url(f, std::string("n\n"));
  // Saying no is a normal outcome with status 0, unlike the interruption below. Neither may leave
  // an archive, an approvals file or a download.
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(value_of(declined.out, "declined"), "nothing was installed, run or granted");
  EXPECT_FALSE(fs::exists(f.stored()));
  EXPECT_FALSE(fs::exists(package::approvals_file_path(f.box.store(), f.project())));
  EXPECT_TRUE(f.tmp_is_empty());

  // Uses the same fixture again, which works because the declined run was just shown to have left
  // nothing behind.
  const RunResult interrupted = add_from_url(f, std::nullopt);
  EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.out << interrupted.err;
  EXPECT_NE(interrupted.out.find("Enter alone is NO.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.stored()));
  EXPECT_FALSE(fs::exists(package::approvals_file_path(f.box.store(), f.project())));
  EXPECT_TRUE(f.tmp_is_empty()) << "the download was left in the temporary directory";
}

}  // namespace
}  // namespace vossik::cli::testing
