// `vossik plugin add` run as the built program: its refusals in order, the
// source lookup, the prompt and the answers read from standard input.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::testing {
namespace {

// The program with `input` on its standard input (closed after it).
RunResult run_with_input(const PluginSandbox& box, const std::vector<std::string>& args, const fs::path& cwd,
                         const std::optional<std::string>& input) {
  platform::SpawnOptions o;
  o.argv.push_back(std::string(VOSSIK_BINARY_DIR) + "/bin/vossik");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {"HOME=" + box.home().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin", "VOSSIK_HOME=" + box.store().string(),
           "TMPDIR=" + (box.root() / "tmp").string()};
  o.cwd = cwd;
  return run_captured(std::move(o), input);
}

class AddFixture {
 public:
  AddFixture() {
    write_file(project() / ".vossik.toml", "");
    trusted_key(box);
    box.package_tree("pkg");
    EXPECT_EQ(box.run({"plugin", "pack", "pkg"}).status, 0);
    EXPECT_EQ(box.run({"plugin", "sign", "pkg.qar", "--key", "acme.key"}).status, 0);
    digest = digest_of_bytes(read_file(box.work() / "pkg.qar"));
    package = (box.work() / "pkg.qar").string();
  }
  fs::path project() const { return box.root() / "proj"; }
  RunResult add(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) const {
    args.insert(args.begin(), {"plugin", "add"});
    return run_with_input(box, args, project(), input);
  }
  bool store_holds_package() const {
    return fs::exists(box.store() / "packages" / (replace_all(digest, ":", "_") + ".qar"));
  }
  // The approval records in the store.
  std::size_t approval_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box.store() / "approvals", ec)) n += e.path().extension() == ".toml";
    return n;
  }
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(box.root() / "tmp")) {
      (void)e;
      return true;
    }
    return false;
  }

  PluginSandbox box;
  std::string digest;
  std::string package;
};

TEST(PluginAdd, RefusalsComeInOrderBeforeAnythingIsRead) {
  AddFixture f;
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  const std::string hex = std::string(64, 'a');
  const std::vector<Case> cases = {
      {{"/nonexistent.qar", "--yes"}, "error: `--yes` requires an explicit `--grant`."},
      {{"https://example.invalid/p.qar", "--yes", "--grant", "none"},
       "error: a URL SOURCE requires `--sha256 sha256:<64 hex>`."},
      {{f.package, "--sha256", "sha256:" + std::string(64, 'A')},
       "error: `sha256:" + std::string(64, 'A') + "` is not an install identity"},
      {{f.package, "--sha256", "sha256:" + std::string(63, 'a')}, "error: `sha256:" + std::string(63, 'a') + "` is not"},
      {{f.package, "--sha256", hex}, "error: `" + hex + "` is not an install identity"},
      {{f.package, "--signature-url", "https://example.invalid/p.qars"},
       "error: `--signature-url https://example.invalid/p.qars` was given but SOURCE is not a URL."},
      {{"--signature-url", "x"}, "error: `--signature-url x` was given but SOURCE is not a URL."},
      {{"nodots"}, "error: nodots is neither a file nor an `sha256:<64 lowercase hex>` install identity\n"},
      {{"sha256:" + hex}, "error: package_requested_not_installed: sha256:" + hex + " is not in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(0));
    const RunResult r = f.add(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStabilityLine);
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
  }
  EXPECT_EQ(f.approval_files(), 0u);
}

TEST(PluginAdd, SourceLookupInTheProjectsPluginDirectory) {
  AddFixture f;
  const fs::path dir = f.project() / ".vossik" / "plugins";
  const RunResult missing = f.add({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: no package was named and " + dir.string() + " cannot be read: ", 0), 0u)
      << missing.err;
  fs::create_directories(dir);
  write_file(dir / ".qar", "x");
  write_file(dir / "A.QAR", "x");
  write_file(dir / "notes.txt", "x");
  const RunResult none = f.add({});
  EXPECT_EQ(none.err.rfind("error: no package was named and there is no `.qar` in " + dir.string() + ".", 0), 0u)
      << none.err;
  fs::copy_file(f.package, dir / "b.qar");
  fs::copy_file(f.package, dir / "a.qar");
  const RunResult two = f.add({});
  EXPECT_EQ(two.err, "error: " + dir.string() + " holds 2 packages and this command approves ONE: " +
                         (dir / "a.qar").string() + ", " + (dir / "b.qar").string() +
                         ". Name the one you mean: `vossik plugin add <file.qar>`\n");
  fs::remove(dir / "b.qar");
  fs::copy_file(f.package + "s", dir / "a.qars");
  const RunResult one = f.add({}, std::string("n\n"));
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(value_of(one.out, "package_digest"), f.digest);
}

TEST(PluginAdd, PromptAndAnswers) {
  AddFixture f;
  const RunResult shown = f.add({f.package});  // end of input declines
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(lines_with(shown.out, "\xE2\x94\x80\xE2\x94\x80 vossik plugin add").at(0),
            "\xE2\x94\x80\xE2\x94\x80 vossik plugin add \xE2\x94\x80\xE2\x94\x80 nothing has been written yet");
  EXPECT_NE(shown.out.find("\n\n[a] approve as requested   [i] install inert, grant nothing   [n] no\nEnter alone is "
                           "NO.\ndeclined            nothing was installed, run or granted\n" + kStabilityLine),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(value_of(shown.out, "publisher"), "Acme [" + value_of(shown.out, "publisher").substr(6));
  EXPECT_NE(shown.out.find("approving will      INSTALL these bytes into your package store at " +
                           f.box.store().string() + "/packages\n"),
            std::string::npos);
  EXPECT_NE(shown.out.find("what this means     Approving admits this package's symbols"), std::string::npos);

  for (const std::string answer : {"y\n", "yes\n", "no\n", "\n", "ap\n"}) {
    SCOPED_TRACE(answer);
    const RunResult r = f.add({f.package}, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_with(r.out, "declined").size(), 1u);
  }
  EXPECT_FALSE(f.store_holds_package());
  EXPECT_EQ(f.approval_files(), 0u);
  EXPECT_FALSE(f.staging_left());

  const RunResult inert = f.add({f.package}, std::string(" I \n"));
  ASSERT_EQ(inert.status, 0) << inert.err;
  EXPECT_TRUE(f.store_holds_package());
  EXPECT_EQ(value_of(inert.out, "granted"), "(nothing). `vossik plugin check " + f.digest +
                                                "` then `vossik plugin enable " + f.digest +
                                                " --grant requested` when you are ready");
  const auto hint = lines_with(inert.out, "update_config");
  ASSERT_EQ(hint.size(), 1u);
  EXPECT_EQ(hint[0].rfind("update_config       this package was installed from a FILE, so there is no source URL", 0),
            0u);
  EXPECT_NE(hint[0].find("NOTE: this run granted nothing, so `plugin update` will report `not_approved` for "
                         "`demo.lang`"),
            std::string::npos);
  EXPECT_EQ(f.approval_files(), 0u);

  // Approving runs the package's own fixtures after the install; this one
  // declares none, so the conformance run refuses and nothing is granted.
  for (const std::string answer : {"A\n", " approve \n", "Approve\n"}) {
    SCOPED_TRACE(answer);
    const RunResult r = f.add({f.package}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.out, "installed").size(), 1u);
    EXPECT_EQ(r.err, "error: conformance_not_gradable: " + f.digest +
                         " declares no `[[fixtures]]`, so a conformance run would execute nothing and pass\n");
  }
  const RunResult yes = f.add({f.package, "--yes", "--grant", "none"});
  EXPECT_EQ(value_of(yes.out, "answer"), "a (--yes, with --grant stated)");
  EXPECT_EQ(f.approval_files(), 0u);
}

#ifdef VOSSIK_GUEST_SAMPLES_DIR
// The sample package as the build lays it out, packed, signed and added
// with the real worker: the conformance run passes, the approval is written,
// and the next index run activates it.
TEST(PluginAdd, TheSamplePackageFromFileToActiveGeneration) {
  PluginSandbox box;
  const fs::path samples = fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake";
  const fs::path tree = box.work() / "snake";
  fs::copy(samples, tree, fs::copy_options::recursive);
  const RunResult key = box.run({"plugin", "key", "generate", "k"});
  ASSERT_EQ(box.run({"plugin", "trust", "add", "k.pub", "--fingerprint", value_of(key.out, "key_fingerprint"),
                     "--name", "K"})
                .status,
            0);
  const RunResult packed = box.run({"plugin", "pack", "snake"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  ASSERT_EQ(box.run({"plugin", "sign", "snake.qar", "--key", "k"}).status, 0);
  const std::string digest = value_of(packed.out, "package_digest");

  const fs::path root = box.root() / "snakes";
  write_file(root / ".vossik.toml", "");
  write_file(root / "shapes.snk", read_file(samples / "fixtures" / "shapes.snk"));
  const RunResult added =
      run_with_input(box, {"plugin", "add", (box.work() / "snake.qar").string(), "--yes", "--grant", "none"}, root,
                     std::nullopt);
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(value_of(added.out, "verdict"), "passed");
  EXPECT_EQ(lines_with(added.out, "  fixtures/shapes.snk  demo.snake/snake [").size(), 1u) << added.out;
  EXPECT_EQ(value_of(added.out, "activation").rfind("NOT NEEDED", 0), 0u);
  EXPECT_EQ(lines_with(added.out, "update_config").size(), 1u);

  const RunResult indexed = box.run({"index"}, root);
  ASSERT_EQ(indexed.status, 0) << indexed.out << indexed.err;
  EXPECT_NE(indexed.out.find("1 package(s) active"), std::string::npos) << indexed.out;
  const RunResult status = box.run({"plugin", "status"}, root);
  EXPECT_EQ(value_of(status.out, "conformance").rfind(digest + "  passed C1 over 2 fixture(s)", 0), 0u) << status.out;
}
#endif

}  // namespace
}  // namespace vossik::cli::testing
