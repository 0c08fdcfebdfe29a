// `vossik plugin check DIGEST --repo DIR` as the built program: the path
// refusals before the report, the probe's lines by its state, the exit status
// (only a clean probe succeeds) and a whole sandbox left byte for byte as it
// was.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "plugin_test_support.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::cli::testing {
namespace {

// Runs `plugin check DIGEST --repo DIR` through the test fixtures and compares exit status, report
// and error text with what each outcome should print. Each test takes a snapshot of the sandbox
// after its own setup and another once the command has run, so whatever a test writes must be in
// place before the first one. The outcomes are a path refused early, a tree with no claimed file,
// a package that cannot be staged and, where the guest samples are built, a clean run and a run
// whose files trap. Report passages shared by several outcomes are kept in one helper and two
// constants.
const std::string kDash = "\xE2\x80\x94";

// Every file under `dir` with its size and modification time, and every
// directory by name: what a run that writes nothing leaves unchanged.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
  // A map keyed by path makes two snapshots comparable with `==`, because the order in which the
  // directory iterator yields entries is unspecified.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A directory is entered with a zero size and an empty time, so its own modification time
    // plays no part in the comparison. A directory that appears or vanishes still shows, since its
    // key does.
    if (e.is_regular_file())
      out[e.path().string()] = {e.file_size(), e.last_write_time()};
    else
      out[e.path().string()] = {0, {}};
  }
  return out;
}

// The output from the probe's `engine` line on.
std::string probe_lines(const std::string& out) {
  // The newline in the search string ties the match to the start of a line, and `at + 1` drops it
  // again so that the result begins with `engine`. If the line is absent, the whole output comes
  // back behind a marker, so a failed comparison shows what the command really printed.
  const auto at = out.find("\nengine              ");
  return at == std::string::npos ? "<no engine line>\n" + out : out.substr(at + 1);
}

// A function and not a constant, because the line quotes the command with the digest under test.
// In the expected reports it is the first of the `not proved` lines.
std::string not_proved_common(const std::string& digest) {
  return "not proved          repo_expected_facts: a repository declares no `expected` facts, so NOTHING here was "
         "compared against anything. `plugin check " + digest +
         "` without `--repo` is the leg that grades correctness, against the package's own fixtures\n";
}

// Its place in the report matters: it follows the line that explains a claimed-nothing or
// not-staged outcome, and precedes the one about unread diagnostics.
const std::string kRepeatedRun =
    "not proved          repo_repeated_run: each claimed file was extracted ONCE, as an index pass does. The "
    "repeated-run determinism comparison belongs to C1 and runs in `plugin check` without `--repo`\n";
// The last `not proved` line. In the full comparisons kStabilityLine comes directly after it.
const std::string kNothingRecorded =
    "not proved          repo_nothing_recorded: this probe wrote NOTHING. No conformance verdict was read or "
    "written, no database was opened, no generation moved and no capability was granted \xE2\x80\x94 the package "
    "was staged alone, under no grant, exactly as C1 stages it\n";

// Both paths must fail with kStabilityLine as the only standard output, which shows that the path
// is checked before the first report line is printed. One snapshot comparison after the loop
// covers both runs.
TEST(PluginCheckRepo, AFileOrAMissingPathIsRefusedBeforeTheReport) {
  ProjectFixture f;
  const auto before = snapshot(f.box.root());
  struct Case {
    std::string repo;
    std::string err;
  };
  // The two cases reach different refusals: `a.demo` exists but is a file, while `missing/dir`
  // cannot be resolved at all, so its message ends with the system's own error text.
  for (const Case& c : std::vector<Case>{
           {"a.demo", "error: --repo a.demo is not a directory. A repository probe walks a tree; pointing it at one "
                      "file would grade one file and say `repository`\n"},
           {"missing/dir", "error: resolving --repo missing/dir: a repository probe walks a directory that exists: "
                           "No such file or directory\n"}}) {
    SCOPED_TRACE(c.repo);
    const RunResult r = f.run({"plugin", "check", f.digest, "--repo", c.repo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStabilityLine);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(snapshot(f.box.root()), before);
}

// Two files are walked and none is routed, so no file is refused and yet the status must be 1. The
// counts follow from that: 0 of 2 claimed, then 0 of 0 extracted. `../py` is given relative to the
// project's `src` directory, where the command runs, and the report must print it as an absolute
// path.
TEST(PluginCheckRepo, ATreeThePackageClaimsNothingOfIsNotAPass) {
  ProjectFixture f;
  write_file(f.project() / "py" / "a.py", "x = 1\n");
  write_file(f.project() / "py" / "b.txt", "text\n");
  const auto before = snapshot(f.box.root());
  const RunResult r = f.run({"plugin", "check", f.digest, "--repo", "../py"});
  EXPECT_EQ(r.status, 1);
  const std::string store = f.box.store().string();
  const std::string root = f.project().string();
  const std::string repo = (f.project() / "py").string();
  // The record path and the project key are computed with the package library's own functions. The
  // expected text therefore follows their naming scheme, and the test checks only that the report
  // shows the same values.
  const std::string approvals = package::approvals_file_path(f.box.store(), f.project()).string();
  const std::string key = package::project_key_for_root(f.project());
  // The verdict file is named after the digest with each colon replaced by an underscore, so a
  // digest `sha256:12` would give `sha256_12.toml`.
  const std::string verdict = store + "/verdicts/" + replace_all(f.digest, ":", "_") + ".toml";
  // This is the one test that compares the report from its very first line, the others starting at
  // `engine`. Wording, order and column padding all count, so a line added to the command's
  // preamble has to be added here at the same place. Paths, digest, project key and engine key are
  // filled in because they differ between runs or builds.
  EXPECT_EQ(
      r.out,
      "\xE2\x94\x80\xE2\x94\x80 vossik plugin check --repo \xE2\x94\x80\xE2\x94\x80 nothing has been written yet\n"
      "project             " + root + "\n"
      "project_key         " + key + "\n"
      "package_store       " + store + "/packages\n"
      "approval_record     " + approvals + "\n"
      "record_state        absent (this project has never been through `plugin enable`)\n"
      "package_digest      " + f.digest + "\n"
      "package             demo.lang 1.0.0\n"
      "capability_grant    (none)\n"
      "capability_withheld (none)\n"
      "bridge_grant        (none)\n"
      "bridge_withheld     (none)\n"
      "derived_names       not requested\n"
      "reindex_domain      (none) " + kDash + " a repository probe reindexes nothing: it opens no database, produces "
      "no contribution and moves no generation. This is a measured state, not a domain of zero files\n"
      "domain_basis        durable state, which names no domain\n"
      "language_profile    demo.lang/demo adopts (nothing) " + kDash + " its local id names no host profile, so no "
      "qualified_name, no same-directory arm and no type-position exemption\n"
      "displaces_builtin   (none) " + kDash + " MEASURED against BUILTIN_CLAIMS: this package's claims intersect no "
      "compiled-in language\n"
      "activation_owner    nobody " + kDash + " this command starts no activation. It runs the package in a private "
      "staging directory and hands the result to the operator\n"
      "writer_lock         not taken: this command never opens this project's database, so no daemon contends with "
      "it\n"
      "authority           this approval record (discovery activates ONLY approved digests, from the "
      "store above, with the grant below)\n"
      "note                THIS COMMAND EXECUTES THE PACKAGE. It is staged ALONE " + kDash + " no other installed "
      "package beside it " + kDash + " and under NO capability grant, because a check that ran under a grant would "
      "be measuring authority the operator has not given yet\n"
      "note                the run does NOT hold `[capabilities] derived_names`. A package that asks for it (`plugin "
      "inspect` shows the request) will have every fixture containing a derived name refused with "
      "`fact.span_name_mismatch`; `--derived-names` grades it under the authority instead\n"
      "note                --repo: the package is executed over EVERY file in " + repo + " that its own claim table "
      "routes, under the same walker an index pass uses (`.gitignore`, the skip list and nested checkouts all "
      "apply)\n"
      "note                NOTHING IS WRITTEN BY THIS RUN. The conformance verdict at " + verdict + " is neither "
      "read nor written, no database is opened, no generation moves, and no row enters any index. `plugin enable` "
      "still requires the verdict that only `plugin check " + f.digest + "` without `--repo` can earn\n"
      "engine              " + package::host_engine_key() + "\n"
      "repo                " + repo + "\n"
      "probe               CLAIMED NOTHING\n"
      "walked              2 file(s) offered by the same walker an index pass uses\n"
      "claimed             0 of 2 " + kDash + " routed by this package's OWN claim table\n"
      "extracted           0 of 0 claimed file(s) [0 symbols, 0 refs, 0 imports]\n"
      "diagnostics         0 of 0 extracted file(s) reported an extraction diagnostic\n" +
      not_proved_common(f.digest) +
      "not proved          repo_claimed_nothing: this package's claim table routed 0 of the 2 walked file(s) in " +
      repo + ", so the extractor was executed ZERO times. THIS IS NOT A PASS " + kDash + " it is the package and the "
      "tree having nothing to say to each other\n" + kRepeatedRun + kNothingRecorded + kStabilityLine);
  // The reason for the failing status goes to standard error as well, with the same counts as the
  // report.
  EXPECT_EQ(r.err, "error: this package claimed 0 of the 2 walked file(s) in " + repo +
                       ", so nothing ran and nothing was proved. That is not a pass\n");
  EXPECT_EQ(snapshot(f.box.root()), before);
}

// The demo package's wasm is not real: the first claimed file stops the walk.
TEST(PluginCheckRepo, APackageThatCannotBeStagedStopsTheWalk) {
  ProjectFixture f;
  // A second file the package claims, next to the fixture's `a.demo`, makes a stopped walk
  // visible: the tree holds two such files, but the report must count only 1 walked and 1 claimed.
  write_file(f.project() / "src" / "b.demo", "more\n");
  const auto before = snapshot(f.box.root());
  const RunResult r = f.run({"plugin", "check", f.digest, "--repo", "."});
  EXPECT_EQ(r.status, 1);
  // `.` stands for the directory the command runs in, so the report names the absolute path of
  // `src`.
  const std::string repo = (f.project() / "src").string();
  // Added to the `walked` and `claimed` lines only. Without it those two counts would read as
  // totals for the whole tree.
  const std::string so_far =
      " SO FAR " + kDash + " the walk stopped at the staging failure above, so this is a prefix of the tree and not "
      "the tree";
  // The numbers hang together: 1 file claimed less 0 extracted leaves 1 file whose diagnostics
  // were never read, and that difference is what brings in the `repo_diagnostics_unread` line. The
  // staging code `extractor.malformed` has to appear in the `staging` line, in the `not proved`
  // line and in the error text.
  EXPECT_EQ(probe_lines(r.out),
            "engine              " + package::host_engine_key() + "\n"
            "repo                " + repo + "\n"
            "probe               NOT STAGED\n"
            "  staging           REFUSED extractor.malformed\n"
            "walked              1 file(s) offered by the same walker an index pass uses" + so_far + "\n"
            "claimed             1 of 1 " + kDash + " routed by this package's OWN claim table" + so_far + "\n"
            "extracted           0 of 1 claimed file(s) [0 symbols, 0 refs, 0 imports]\n"
            "  demo.lang/demo  1 claimed, 0 extracted [0 symbols, 0 refs, 0 imports]\n"
            "diagnostics         0 of 0 extracted file(s) reported an extraction diagnostic\n" +
                not_proved_common(f.digest) +
                "not proved          repo_not_staged: this package routed 1 of the 1 walked file(s) so far, and then "
                "could not be STAGED (extractor.malformed) " + kDash + " the grammar or the extractor is not something "
                "this host can map. The extractor never ran over any of them, and the walk stopped there because "
                "every remaining file would carry the same reply\n" + kRepeatedRun +
                "not proved          repo_diagnostics_unread: the diagnostic census was measured over the 0 "
                "extracted file(s) and not over the 1 claimed. A refused file's frame never validated, so any "
                "diagnostic in it was discarded with the frame " + kDash + " the census is short by an unknown "
                "amount over the remaining 1 file(s)\n" + kNothingRecorded + kStabilityLine);
  EXPECT_EQ(r.err, "error: the package could not be staged (extractor.malformed), so it was never executed over " +
                       repo + "\n");
  EXPECT_EQ(snapshot(f.box.root()), before);
}

#ifdef VOSSIK_GUEST_SAMPLES_DIR

// Gives each test a fresh project with a small tree of three files, two of which the sample
// packages claim. That is where the `3 file(s)` walked and `2 of 3` claimed in the tests come
// from, so adding a file here changes both reports.
class SampleProbe : public ::testing::Test {
 protected:
  // `more.snk` sits in a subdirectory so that the claimed count reaches 2 only if the walk
  // descends. `notes.txt` is walked but not claimed, which keeps the two counts apart.
  void SetUp() override {
    const fs::path samples(VOSSIK_GUEST_SAMPLES_DIR);
    write_file(repo() / "shapes.snk", read_file(samples / "demo.snake" / "fixtures" / "shapes.snk"));
    write_file(repo() / "lib" / "more.snk", "def more():\n    return shapes.area(1)\n");
    write_file(repo() / "notes.txt", "not claimed\n");
  }
  // The tree lies beside `src`, so the fixture's own `a.demo` is not walked and does not disturb
  // the counts.
  fs::path repo() const { return f.project() / "tree"; }
  RunResult check(const std::string& digest) const {
    return f.run({"plugin", "check", digest, "--repo", repo().string()});
  }

  ProjectFixture f;
};

// The only probe here that may exit 0: each claimed file was extracted and nothing was refused.
TEST_F(SampleProbe, ACleanProbeSucceedsAndWritesNothing) {
  sample_tree(f.box, "snake", "demo.snake", fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake" / "extractor.wasm");
  const std::string digest = f.install_tree("snake");
  // Removed before the snapshot, so the probe starts with no verdict on record. If it needed one
  // it would fail, and if it wrote one the second snapshot would have an extra entry. Removing a
  // file that does not exist is no error.
  fs::remove(f.box.store() / "verdicts" / (replace_all(digest, ":", "_") + ".toml"));
  const auto before = snapshot(f.box.root());
  const RunResult r = check(digest);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string extracted = probe_lines(r.out);
  EXPECT_EQ(lines_with(extracted, "probe").at(0), "probe               ran clean");
  EXPECT_EQ(lines_with(extracted, "walked").at(0),
            "walked              3 file(s) offered by the same walker an index pass uses");
  EXPECT_EQ(lines_with(extracted, "claimed").at(0),
            "claimed             2 of 3 " + kDash + " routed by this package's OWN claim table");
  // `rfind` with position 0 is a starts-with test. Only the file counts are pinned, and the number
  // of symbols, refs and imports is left open because it depends on the sample extractor.
  const std::string totals = value_of(extracted, "extracted");
  EXPECT_EQ(totals.rfind("2 of 2 claimed file(s) [", 0), 0u) << totals;
  EXPECT_EQ(lines_with(extracted, "  demo.snake/snake  2 claimed, 2 extracted [").size(), 1u) << extracted;
  EXPECT_TRUE(lines_with(extracted, "refused").empty());
  EXPECT_TRUE(lines_with(extracted, "not reached").empty());
  // Three is the number of lines the outcomes share: expected facts, repeated run and nothing
  // recorded. With 2 of 2 files extracted there is no call for the line on unread diagnostics.
  EXPECT_EQ(lines_with(extracted, "not proved").size(), 3u) << extracted;
  EXPECT_EQ(snapshot(f.box.root()), before);
}

// This package can be staged but its extractor traps on each claimed file. Unlike a staging
// failure, that does not stop the walk, so all 3 files are counted and the `SO FAR` suffix is
// absent.
TEST_F(SampleProbe, RefusedFilesAreCountedByReasonAndFailTheCommand) {
  sample_tree(f.box, "trap", "demo.trap", fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "faults" / "trap.wasm");
  const std::string digest = f.install_tree("trap");
  const auto before = snapshot(f.box.root());
  const RunResult r = check(digest);
  EXPECT_EQ(r.status, 1);
  // Refusals with the same reason share one line that gives their number and the first path,
  // relative to the repository. Here 2 claimed less 0 extracted leaves 2 files with unread
  // diagnostics.
  EXPECT_EQ(probe_lines(r.out),
            "engine              " + package::host_engine_key() + "\n"
            "repo                " + repo().string() + "\n"
            "probe               REFUSED\n"
            "walked              3 file(s) offered by the same walker an index pass uses\n"
            "claimed             2 of 3 " + kDash + " routed by this package's OWN claim table\n"
            "extracted           0 of 2 claimed file(s) [0 symbols, 0 refs, 0 imports]\n"
            "  demo.trap/snake  2 claimed, 0 extracted [0 symbols, 0 refs, 0 imports]\n"
            "refused             2 \xC3\x97 host.worker_trapped " + kDash + " first at shapes.snk\n"
            "diagnostics         0 of 0 extracted file(s) reported an extraction diagnostic\n" +
                not_proved_common(digest) + kRepeatedRun +
                "not proved          repo_diagnostics_unread: the diagnostic census was measured over the 0 "
                "extracted file(s) and not over the 2 claimed. A refused file's frame never validated, so any "
                "diagnostic in it was discarded with the frame " + kDash + " the census is short by an unknown "
                "amount over the remaining 2 file(s)\n" + kNothingRecorded + kStabilityLine);
  EXPECT_EQ(r.err, "error: 2 of 2 claimed file(s) were refused " + kDash + " see the `refused` line(s) above\n");
  EXPECT_EQ(snapshot(f.box.root()), before);
}

#endif

}  // namespace
}  // namespace vossik::cli::testing
