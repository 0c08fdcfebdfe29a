// The `plugin` commands that execute a package, run as a copy of the built
// program with the supervisor's scripted worker beside it as
// `vossik-plugin-host`: a package's "extractor" is the worker's script, so
// precompilation, a refused module, the served facts and a hung worker are
// the test's to choose.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "plugin_test_support.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"

namespace vossik::cli::testing {
namespace {

const std::string kWorkerDash = "\xE2\x80\x94";

// A project with the demo package's key trusted and a program copy whose
// worker is the scripted one.
class ScriptedWorker : public ::testing::Test {
 protected:
  ScriptedWorker() : copy_(f.box.root() / "bin") {
    copy_.add_fake_worker();
    report_env_ = fake_worker_env(f.box);
  }

  // Installs a demo package whose extractor is `script`, with `extra`
  // appended to the manifest and `files` added to the tree, and a passing
  // verdict; its digest.
  std::string scripted_package(const std::string& name, const std::string& script, const std::string& extra = {},
                               const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path tree = f.box.package_tree(name, kDemoManifest + extra, "grammar " + name);
    write_file(tree / "extractor.wasm", script);
    for (const auto& [path, bytes] : files) write_file(tree / path, bytes);
    return f.install_tree(name);
  }

  // A fact payload file the worker can answer with.
  fs::path payload_file(const std::string& name, const abi::FactPayloadWriter& writer) const {
    const fs::path file = f.box.root() / name;
    write_file(file, writer.payload());
    return file;
  }

  RunResult run(const std::vector<std::string>& args) const {
    return run_copy(copy_, f.box, args, f.project() / "src", {report_env_});
  }

  fs::path verdict_path(const std::string& digest) const {
    return package::store_verdict_path(f.box.store(), digest);
  }
  bool tmp_is_empty() const { return fs::is_empty(f.box.root() / "tmp"); }

  ProjectFixture f;
  ProgramCopy copy_;
  std::string report_env_;
};

const std::string kFixture = "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\n";

// The worker records how it was started, then answers one symbol per file:
// it is served the module precompilation wrote, not the package's own bytes.
TEST_F(ScriptedWorker, TheCheckServesThePrecompiledModule) {
  const fs::path facts =
      payload_file("one-symbol.bin", abi::FactPayloadWriter().symbol(0, "demo", {0, 4}, {0, 4}, 0));
  const fs::path started = f.box.root() / "started.txt";
  const std::string script = "record " + started.string() + "\nanswer facts " + facts.string() + "\n";
  const std::string digest =
      scripted_package("scripted", script, kFixture, {{"fixtures/a.demo", "demo source\n"}});
  fs::remove(verdict_path(digest));

  const RunResult r = run({"plugin", "check", digest});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  const auto at = r.out.find("\nengine              ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string results = r.out.substr(at + 1);
  EXPECT_EQ(lines_with(results, "derived names").at(0), "derived names       not granted for this run");
  EXPECT_EQ(lines_with(results, "verdict ").at(0), "verdict             passed");
  EXPECT_EQ(lines_with(results, "  fixtures/a.demo").at(0), "  fixtures/a.demo  demo.lang/demo [1 symbols, 0 refs]");
  EXPECT_EQ(lines_with(results, "    facts").at(0),
            "    facts             not graded " + kWorkerDash + " this fixture declares no `expected` file");
  EXPECT_EQ(value_of(results, "verdict recorded"), verdict_path(digest).string());
  EXPECT_NE(read_file(verdict_path(digest)).find("outcome = \"passed\""), std::string::npos);

  // Served the precompiled copy of the script, from a staging directory
  // that is gone once the command ends.
  const std::string how = read_file(started);
  const auto module_at = how.find("arg --module\narg ");
  ASSERT_NE(module_at, std::string::npos) << how;
  const std::string module = how.substr(module_at + 17, how.find('\n', module_at + 17) - module_at - 17);
  EXPECT_EQ(fs::path(module).filename(), "extractor.cwasm");
  EXPECT_EQ(fs::path(module).parent_path().parent_path().parent_path(), f.box.root() / "tmp");
  EXPECT_TRUE(tmp_is_empty());
}

// The worker's refusal of a module (exit 23) and any other failed
// precompilation, as the conformance run and the repository probe report
// them; nothing is left in the temporary directory.
TEST_F(ScriptedWorker, AFailedPrecompilationIsReportedByItsExitStatus) {
  write_file(f.project() / "src" / "b.demo", "demo source\n");
  struct Case {
    std::string exit_code;
    std::string reason;
  };
  for (const Case& c : {Case{"23", "extractor.malformed"}, Case{"2", "host.worker_unavailable"}}) {
    SCOPED_TRACE(c.exit_code);
    const std::string digest = scripted_package("refused" + c.exit_code, "precompile exit " + c.exit_code + "\n",
                                                kFixture, {{"fixtures/a.demo", "demo source\n"}});
    fs::remove(verdict_path(digest));

    const RunResult graded = run({"plugin", "check", digest});
    EXPECT_EQ(graded.status, 0) << graded.err;
    EXPECT_EQ(value_of(graded.out, "verdict"), "FAILED");
    EXPECT_EQ(lines_with(graded.out, "  staging").at(0), "  staging  REFUSED " + c.reason);
    EXPECT_EQ(lines_with(graded.out, "not graded          fixture_expected_facts").at(0),
              "not graded          fixture_expected_facts: staging failed, so none of the 1 declared fixture(s) was "
              "extracted and no expectation was compared");
    EXPECT_NE(read_file(verdict_path(digest)).find("outcome = \"failed\""), std::string::npos);
    EXPECT_EQ(graded.out.substr(graded.out.size() - kStabilityLine.size()), kStabilityLine);

    const RunResult probed = run({"plugin", "check", digest, "--repo", "."});
    EXPECT_EQ(probed.status, 1);
    EXPECT_EQ(value_of(probed.out, "probe"), "NOT STAGED");
    EXPECT_EQ(lines_with(probed.out, "  staging").at(0), "  staging           REFUSED " + c.reason);
    EXPECT_EQ(probed.err, "error: the package could not be staged (" + c.reason +
                              "), so it was never executed over " + (f.project() / "src").string() + "\n");
    EXPECT_TRUE(tmp_is_empty());
  }
}

// A reference whose name is not the text at its span: refused without
// `--derived-names`, admitted with it, and the probe says which it ran under.
TEST_F(ScriptedWorker, ADerivedNamesProbeAdmitsWhatTheProbeWithoutItRefuses) {
  const fs::path facts = payload_file(
      "derived-ref.bin",
      abi::FactPayloadWriter().ref(0, "Demo.derived", {0, 4}, 0, false, std::nullopt, std::nullopt, true));
  const std::string digest = scripted_package("derived", "answer facts " + facts.string() + "\n",
                                              "\n[capabilities]\nderived_names = true\n");
  write_file(f.project() / "tree" / "a.demo", "demo source\n");
  const std::string repo = (f.project() / "tree").string();

  const RunResult plain = run({"plugin", "check", digest, "--repo", "../tree"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(value_of(plain.out, "derived_names"), "WITHHELD (requested by this package)");
  EXPECT_EQ(value_of(plain.out, "probe"), "REFUSED");
  EXPECT_EQ(value_of(plain.out, "refused"), "1 \xC3\x97 fact.span_name_mismatch " + kWorkerDash + " first at a.demo");
  EXPECT_EQ(plain.err, "error: 1 of 1 claimed file(s) were refused " + kWorkerDash + " see the `refused` line(s) above\n");

  const RunResult granted = run({"plugin", "check", digest, "--repo", "../tree", "--derived-names"});
  EXPECT_EQ(granted.status, 0) << granted.err << granted.out;
  EXPECT_EQ(granted.err, "");
  EXPECT_EQ(value_of(granted.out, "derived_names").rfind("GRANTED " + kWorkerDash + " this package may emit", 0), 0u)
      << granted.out;
  EXPECT_EQ(lines_with(granted.out, "note                --derived-names: the ONE exception").size(), 1u);
  EXPECT_EQ(value_of(granted.out, "probe"), "ran clean");
  EXPECT_EQ(value_of(granted.out, "extracted"), "1 of 1 claimed file(s) [0 symbols, 1 refs, 0 imports]");
  EXPECT_TRUE(lines_with(granted.out, "refused").empty());
  EXPECT_EQ(granted.out.substr(granted.out.size() - kStabilityLine.size()), kStabilityLine);
  EXPECT_TRUE(tmp_is_empty());
}

// `plugin add --yes` runs the package's fixtures after the install: a module
// the worker refuses grants nothing; one it serves is approved.
TEST_F(ScriptedWorker, AddApprovesOnlyWhatTheConformanceRunPassed) {
  const fs::path facts = payload_file("one-symbol.bin", abi::FactPayloadWriter().symbol(0, "demo", {0, 4}, {0, 4}, 0));
  struct Case {
    std::string name;
    std::string script;
    int status;
  };
  for (const Case& c : {Case{"refused", "precompile exit 23\n", 1},
                        Case{"served", "answer facts " + facts.string() + "\n", 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path tree = f.box.package_tree(c.name, kDemoManifest + kFixture, "grammar " + c.name);
    write_file(tree / "extractor.wasm", c.script);
    write_file(tree / "fixtures" / "a.demo", "demo source\n");
    ASSERT_EQ(f.box.run({"plugin", "pack", c.name}).status, 0);
    ASSERT_EQ(f.box.run({"plugin", "sign", c.name + ".qar", "--key", "acme.key"}).status, 0);
    const std::string digest = digest_of_bytes(read_file(f.box.work() / (c.name + ".qar")));
    const fs::path approvals = package::approvals_file_path(f.box.store(), f.project());

    const RunResult r =
        run({"plugin", "add", (f.box.work() / (c.name + ".qar")).string(), "--yes", "--grant", "requested"});
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    EXPECT_EQ(value_of(r.out, "installed"), package::store_package_path(f.box.store(), digest).string());
    EXPECT_EQ(value_of(r.out, "verdict"), c.status == 0 ? "passed" : "FAILED");
    const bool approved = fs::exists(approvals) && read_file(approvals).find(digest) != std::string::npos;
    EXPECT_EQ(approved, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(value_of(r.out, "granted"), "(nothing) " + kWorkerDash + " the grant was NOT written");
      EXPECT_TRUE(lines_with(r.out, "approved ").empty());
      EXPECT_EQ(r.err, "error: conformance_failed: " + digest + " failed C1 " + kWorkerDash +
                           " staging: extractor.malformed\n");
    } else {
      EXPECT_EQ(value_of(r.out, "approved"), approvals.string());
      EXPECT_EQ(value_of(r.out, "activation"),
                "NOT NEEDED " + kWorkerDash + " there is no index at " + (f.project() / ".vossik" / "index.db").string() +
                    "; the first `vossik index` builds under this activation");
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
    EXPECT_TRUE(tmp_is_empty());
  }
}

// `plugin enable` with an index and no daemon builds here. A package the
// worker refuses to precompile is approved but cannot load: the build goes
// on without it and names it, which is no failure of the command.
TEST_F(ScriptedWorker, EnableOfAPackageTheWorkerRefusesNamesItAsUnloadable) {
  const std::string digest = scripted_package("refused", "precompile exit 23\n");
  const RunResult indexed = run({"index"});
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  const RunResult r = run({"plugin", "enable", digest});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  const fs::path approvals = package::approvals_file_path(f.box.store(), f.project());
  EXPECT_EQ(value_of(r.out, "approved"), approvals.string());
  EXPECT_NE(read_file(approvals).find(digest), std::string::npos);
  const auto at = r.out.find("\napproved ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + 1),
            "approved            " + approvals.string() + "\n"
            "package_unloadable  " + digest + " " + kWorkerDash + " extractor.malformed at extractor.wasm; it holds no "
            "capability and no bridge grant, so what this activation loses is its ROWS and nothing else\n"
            "activation          NOTHING TO BUILD " + kWorkerDash + " the dirty domain was empty, so no generation was "
            "requested\n" + kStabilityLine);
  EXPECT_TRUE(tmp_is_empty());
}

// Ctrl-C while the package runs (its worker hangs on the first request):
// the process ends at once, and its staging directory goes with it.
TEST_F(ScriptedWorker, CtrlCWhileThePackageRunsLeavesNoStagingDirectory) {
  write_file(f.project() / "src" / "b.demo", "demo source\n");
  for (const bool repo : {false, true}) {
    SCOPED_TRACE(repo ? "--repo" : "conformance run");
    const fs::path started = f.box.root() / (repo ? "started-repo.txt" : "started-check.txt");
    const std::string name = repo ? "hung_repo" : "hung_check";
    const std::string digest = scripted_package(name, "record " + started.string() + "\nanswer hang\n", kFixture,
                                                {{"fixtures/a.demo", "demo source\n"}});
    fs::remove(verdict_path(digest));

    platform::SpawnOptions o;
    o.argv = {copy_.program().string(), "plugin", "check", digest};
    if (repo) o.argv.insert(o.argv.end(), {"--repo", "."});
    o.env = {"HOME=" + f.box.home().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
             "VOSSIK_HOME=" + f.box.store().string(), "TMPDIR=" + (f.box.root() / "tmp").string(), report_env_};
    o.cwd = f.project() / "src";
    o.stdout_mode = platform::StdioMode::kNull;
    o.stderr_mode = platform::StdioMode::kNull;
    auto child = platform::spawn_process(o);
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    // The worker writes its record once it serves, inside the staging
    // directory's lifetime; the command may also end first (a fault).
    while (!fs::exists(started) || read_file(started).find("\nfd ") == std::string::npos) {
      auto ended = child->try_wait();
      ASSERT_TRUE(ended.ok());
      ASSERT_FALSE(ended->has_value()) << "the command ended before its worker served";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(tmp_is_empty()) << "no staging directory while the worker serves";
    ASSERT_TRUE(child->signal(SIGINT).ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 128 + SIGINT);
    EXPECT_TRUE(tmp_is_empty()) << "the staging directory was left in TMPDIR: " << [&] {
      std::string listing;
      for (const auto& e : fs::recursive_directory_iterator(f.box.root() / "tmp")) listing += e.path().string() + " ";
      return listing;
    }();
    EXPECT_FALSE(fs::exists(verdict_path(digest)));
  }
}

}  // namespace
}  // namespace vossik::cli::testing
