// `vossik plugin doctor` run as the built program: a copy of the program in
// a directory of its own (with or without a worker beside it), a temporary
// user store, and the report compared line by line.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::cli::testing {
namespace {

// Runs `plugin doctor` from a copied program directory and checks its report, error text and exit
// status. Each test creates the sandbox first, then the program copy inside it and a project root
// marked by an empty `.vossik.toml`, and hands them to run_copy. The copy has a directory of its
// own, so a test decides whether a worker is found beside the program, and only the last one adds
// it. Together the tests fix the rule for the status: OK and WARN lines exit 0, while a FAIL exits
// 1 with an error after the report.
TEST(PluginDoctor, FreshProjectThirteenOkLines) {
  PluginSandbox box;
  const ProgramCopy copy(box.root() / "bin");
  const fs::path root = box.root() / "fresh";
  write_file(root / ".vossik.toml", "");
  const RunResult r = run_copy(copy, box, {"plugin", "doctor"}, root);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::string store = box.store().string();
  const std::string db = root.string() + "/.vossik/index.db";
  // Computed from the compiled-in key, so the expected anchor line follows a change of that key
  // without an edit here.
  const std::string builtin = package::publisher_key_fingerprint(package::compiled_in_first_party_key());
  const std::string dash = "\xE2\x80\x94";
  // The version line is taken from the output itself, so only its opening words are checked. If it
  // is missing, `at(0)` throws and the test fails.
  const std::string version = lines_with(r.out, "vossik plugin doctor (version ").at(0);
  // The whole report is compared, so the order of the checks counts as well as their wording.
  // State that could not be measured is still graded OK but must be worded as absent or not
  // measured, never as a zero.
  EXPECT_EQ(
      r.out,
      version + "\n\nproject " + root.string() + "\n\n" +
          "[  OK  ] plugin host worker       `vossik-plugin-host` is NOT in " + copy.dir().string() +
          ", and nothing is approved for this project, so nothing needs it. Installing a package needs it back\n"
          "[  OK  ] package store            " + store + "/packages " + dash + " 0 package(s), all parsable by this build\n"
          "[  OK  ] approval record          0 approval(s), every one backed by bytes in the store\n"
          "[  OK  ] package signatures       this project approves no package, so nothing was verified\n"
          "[  OK  ] conformance verdicts     no package is installed, so none is graded\n"
          "[  OK  ] generation state         there is no index at " + db + " " + dash +
          " this project has never been indexed, so it holds no generation\n"
          "[  OK  ] quarantined packages     no activation state at " + db + " " + dash +
          " neither quarantine population was measured, which is ABSENT and not zero\n"
          "[  OK  ] capability grants        this project's record grants no resolver capability " + dash +
          " the searchable-but-inert default, stated rather than implied\n"
          "[  OK  ] language bridges         this project's record grants no language bridge\n"
          "[  OK  ] activation owner         this command (no daemon is serving this project)\n"
          "[  OK  ] reclaimable space        nothing is reclaimable: every package in the store is reachable and no "
          "generation is awaiting collection\n"
          "[  OK  ] publisher trust store    " + store + "/trust " + dash + " 1 anchor(s). anyone who can write this "
          "directory can make any package verify " + dash + " it is trusted absolutely, exactly as the approval record "
          "is\n"
          "[  OK  ] trust anchor             " + builtin + "  brenholt (first party, shipped with this build)  [BUILTIN]\n"
          "[  OK  ] package updates          NOT MEASURED " + dash + " no `vossik plugin update` has run for this "
          "project. That is not \"up to date\": whether an update exists has not been asked. Configure "
          "`[update.\"<package id>\"]` in `.vossik.toml` and run `vossik plugin update --check`\n" +
          kStabilityLine);
  EXPECT_EQ(r.err, "");
  // The report has just said that no index exists, and the check must not make one by looking for
  // it.
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));
}

// The store is placed under the project root through `VOSSIK_HOME`. That alone must turn the
// package store line into a FAIL, and the remaining checks must still be reported.
TEST(PluginDoctor, StoreInsideTheProjectFailsAfterTheReport) {
  PluginSandbox box;
  const ProgramCopy copy(box.root() / "bin");
  const fs::path root = box.root() / "proj";
  write_file(root / ".vossik.toml", "");
  const RunResult r =
      run_copy(copy, box, {"plugin", "doctor"}, root, {"VOSSIK_HOME=" + (root / "store").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_with(r.out, "[ FAIL ] package store            store_not_user_scoped \xE2\x80\x94 ").size(), 1u)
      << r.out;
  EXPECT_EQ(lines_with(r.out, "[ WARN ] approval record          the store could not be resolved").size(), 1u);
  // Without a usable store the approval record cannot be read, so checks that rest on it must not
  // claim to be OK. Only the OK grade is ruled out, and what is printed instead is left open.
  EXPECT_TRUE(lines_with(r.out, "[  OK  ] package signatures").empty());
  EXPECT_TRUE(lines_with(r.out, "[  OK  ] language bridges").empty());
  EXPECT_EQ(lines_with(r.out, "                                 Repair: set `$VOSSIK_HOME` to a directory OUTSIDE")
                .size(),
            1u);
  // The closing line has to end the output even when a check has failed.
  EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
  EXPECT_EQ(r.err, "error: at least one check is FAIL \xE2\x80\x94 see the `Repair:` line under it. A WARN does not "
                   "reach here\n");
}

TEST(PluginDoctor, WarningsAloneExitZero) {
  PluginSandbox box;
  const ProgramCopy copy(box.root() / "bin");
  const fs::path root = box.root() / "proj";
  write_file(root / ".vossik.toml", "");
  // The name has the form of a stored package, with 64 letters in place of the digest, but the
  // content cannot be parsed. The text is 13 bytes long, which is the size the reclaimable space
  // line must report, so changing it changes that number too.
  write_file(box.store() / "packages" / ("sha256_" + std::string(64, 'a') + ".qar"), "not a package");
  const RunResult r = run_copy(copy, box, {"plugin", "doctor"}, root);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_with(r.out, "[ WARN ] package store            ").size(), 1u) << r.out;
  EXPECT_EQ(lines_with(r.out, "[ WARN ] reclaimable space        13 byte(s) of store files nothing reaches").size(),
            1u)
      << r.out;
  EXPECT_EQ(r.err, "");
}

// The worker beside the program, pairing or not: with nothing approved a
// worker this build cannot pair with is a warning with a repair, not a
// failure.
TEST(PluginDoctor, AWorkerBesideTheProgramPairsOrIsAWarning) {
  PluginSandbox box;
  const ProgramCopy copy(box.root() / "bin");
  copy.add_fake_worker();
  const fs::path root = box.root() / "proj";
  write_file(root / ".vossik.toml", "");
  // The version and engine strings come from the supervisor this test is linked with, so the
  // pairing text follows the build.
  const plugin_supervisor::AbiReport ours = plugin_supervisor::engine_identity();
  const std::string dir = copy.dir().string();
  struct Case {
    std::string misbehave;
    std::vector<std::string> lines;
  };
  // In the failing case the worker's message is quoted for 120 characters, 100 `e` and 20 `f`, and
  // then cut off with an ellipsis. That case also expects a second line with the repair, while the
  // pairing case must have none.
  for (const Case& c : std::vector<Case>{
           {"", {"[  OK  ] plugin host worker       `vossik-plugin-host` in " + dir + " answered the handshake and "
                 "pairs with this build: vossik-plugin-host " + ours.version + "; build=unknown; " + ours.engine +
                 "; " + ours.engine_flags}},
           {"fail",
            {"[ WARN ] plugin host worker       `vossik-plugin-host` is in " + dir + " and this build CANNOT PAIR WITH "
             "IT: it could not report its build: `" + dir + "/vossik-plugin-host --abi-report` exited with status 1 "
             "and said: " + std::string(100, 'e') + std::string(20, 'f') + "\xE2\x80\xA6. Nothing is approved for "
             "this project, so no indexing pass is refused today",
             "                                 Repair: install the `vossik-plugin-host` from THIS release in " + dir +
                 " \xE2\x80\x94 it ships in the same archive as this program. Until then `vossik plugin enable` "
                 "will refuse, and so will every indexing pass once anything is approved"}}}) {
    SCOPED_TRACE(c.misbehave);
    std::vector<std::string> env = {fake_worker_env(box)};
    // For the pairing case the variable is left out altogether and not set to an empty value.
    if (!c.misbehave.empty()) env.push_back("FAKE_PLUGIN_HOST_MISBEHAVE=" + c.misbehave);
    const RunResult r = run_copy(copy, box, {"plugin", "doctor"}, root, env);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // The search begins at the closing bracket, so it finds the line whatever its grade is.
    const auto at = r.out.find("] plugin host worker");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The next line that opens with a bracket starts the following check. An indented `Repair:`
    // line does not, so it stays part of this one.
    const auto end = r.out.find("\n[", at);
    std::vector<std::string> lines;
    // A grade such as `[  OK  ]` is 8 characters wide, so its opening bracket lies 7 before the
    // closing one at `at`. `end` is the newline that finishes the block: after the last line
    // `from` becomes `end + 1` and the loop stops. This relies on another check following the
    // worker's.
    for (std::size_t from = at - 7; from < end;) {
      const auto nl = r.out.find('\n', from);
      lines.push_back(r.out.substr(from, nl - from));
      from = nl + 1;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace vossik::cli::testing
