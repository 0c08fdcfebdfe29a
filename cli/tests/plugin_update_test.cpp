// `vossik plugin update` run as the built program, with candidates served by
// the loopback HTTP server and a catalogue signed by a key the test anchors.
#include <gtest/gtest.h>

#include "vossik/testing/loopback_server.hpp"
#include "plugin_test_support.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::testing {
namespace {

// A project with one signed, installed, graded and approved package, and a
// directory the loopback server serves.
class UpdateFixture {
 public:
  // The box is a member declared before server_, so it is built first and its root can be passed
  // to the server here. The served directory does not exist yet at that point; the first statement
  // of the body makes it, before any test asks for a file.
  UpdateFixture() : server_(VOSSIK_HTTP_TEST_SERVER, box.root() / "served") {
    fs::create_directories(box.root() / "served");
    write_file(project() / ".vossik.toml", "");
    // This has to come before build, which signs with acme.key, and the fingerprint it returns is
    // what catalog later writes as the publisher's.
    fingerprint = trusted_key(box);
    approved = build("v1", "1.0.0");
    EXPECT_EQ(box.run({"plugin", "install", "v1.qar", "--sha256", approved}).status, 0);
    package::Verdict verdict;
    // A passing verdict for v1 is written by hand under the host's own engine key, so the fixture
    // needs no grading run. It has to be in the store before the enable below. write_verdict hands
    // back a value on failure, hence the check that there is none.
    verdict.package_digest = approved;
    verdict.outcome = package::VerdictOutcome::kPassed;
    verdict.engine = package::host_engine_key();
    EXPECT_FALSE(package::write_verdict(verdict, box.store(), approved).has_value());
    const RunResult enabled = run({"plugin", "enable", approved});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
  }

  // Packs and signs a version of the demo package in the work directory.
  std::string build(const std::string& name, const std::string& version) {
    // Every 1.0.0 in the manifest is replaced, so asking for 1.0.0 leaves it unchanged and 2.0.0
    // gives a package that differs in its version alone. A fresh name keeps the archives of two
    // versions apart in the work directory.
    box.package_tree(name, replace_all(kDemoManifest, "1.0.0", version));
    EXPECT_EQ(box.run({"plugin", "pack", name}).status, 0);
    EXPECT_EQ(box.run({"plugin", "sign", name + ".qar", "--key", "acme.key"}).status, 0);
    // The digest covers the archive's bytes. The signature is a separate file ending in .qars, so
    // it plays no part in the digest.
    return digest_of_bytes(read_file(box.work() / (name + ".qar")));
  }

  // Serves `<name>.qar` and its signature; the package's URL.
  std::string serve(const std::string& name) {
    // copy_file without options throws when the target exists or the source is missing, so build
    // must have run for this name and a name can be served once per fixture.
    fs::copy_file(box.work() / (name + ".qar"), box.root() / "served" / (name + ".qar"));
    fs::copy_file(box.work() / (name + ".qars"), box.root() / "served" / (name + ".qars"));
    return server_.url("/files/" + name + ".qar");
  }

  // A signed catalogue listing `demo.lang` at `version` with `digest` and `url`.
  fs::path catalog(const std::string& version, const std::string& digest, const std::string& url) {
    // The url goes in twice. The raw string after the second one begins with the letter s, which
    // turns an address ending in v2.qar into one ending in v2.qars, the name under which serve
    // puts the signature.
    const std::string text =
        R"({"schema_version": 1, "vossik": {"version": "1", "tag": "v1", "binaries": [], )"
        R"("platforms": {"state": "unmeasured", "reason": "source"}}, "plugins": {"demo.lang": )"
        R"({"id": "demo.lang", "claims": ["demo"], "publisher": {"name": "P", "fingerprint": ")" +
        fingerprint + R"("}, "latest_version": ")" + version + R"(", "versions": {")" + version +
        R"(": {"package_digest": ")" + digest + R"(", "extraction_identity": ")" + digest +
        R"(", "archive": "demo.qar", "signature": "demo.qars", "url": ")" + url + R"(", "signature_url": ")" + url +
        R"(s", "derived_names": false}}}}})";
    // The path is the same on every call, so a second catalogue replaces the first on disk. Run
    // the program against one before making the next.
    const fs::path path = box.work() / "registry.json";
    write_file(path, text);
    EXPECT_EQ(box.run({"plugin", "sign", "registry.json", "--key", "acme.key", "--raw"}).status, 0);
    return path;
  }

  fs::path project() const { return box.root() / "proj"; }
  RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
    return box.run(args, project(), env);
  }
  std::string update_record() const {
    // Returns the first file the iterator yields, in an order the library does not specify, so the
    // answer is definite when the store holds one record. The tests that call this run plugin
    // update once. An empty directory gives an empty string, while a missing one throws.
    for (const auto& e : fs::directory_iterator(box.store() / "updates")) return read_file(e.path());
    return "";
  }

  PluginSandbox box;
  std::string fingerprint;
  // Digest of v1, the version the project starts from. The tests expect it on the left of the
  // arrow in an update line.
  std::string approved;

 private:
  // Declared last, so it is destroyed first, while the box with the directory it serves is still
  // there.
  vossik::testing::LoopbackServer server_;
};

TEST(PluginUpdate, NoEntriesIsAMeasurementAndIsRecorded) {
  UpdateFixture f;
  const RunResult r = f.run({"plugin", "update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r.out, "package"), "(none configured)");
  EXPECT_NE(r.out.find("note                this project's `.vossik.toml` declares no `[update.\"<package id>\"]` "
                       "section, so nothing was checked."),
            std::string::npos);
  // The padding after the word matters: without it the text would also match update_notifications,
  // which is printed in this case too.
  EXPECT_TRUE(lines_with(r.out, "update              ").empty());
  // at(0) throws when no such line was printed, so a missing line fails the test instead of
  // reading past the end of the vector.
  EXPECT_EQ(lines_with(r.out, "update_notifications").at(0),
            "update_notifications 0 of 0 configured package(s) have something to act on");
  // Checks that the output ends with the stability line. If the output were shorter than that
  // line, the subtraction would wrap round and substr would throw, which fails the test as well.
  EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
  EXPECT_NE(f.update_record().find("schema = 1"), std::string::npos);
}

TEST(PluginUpdate, EntryStatesWithoutAnApply) {
  UpdateFixture f;
  // v2 is built and served but never installed here, so a copy of it in the store could come from
  // nothing but the update command.
  const std::string newer = f.build("v2", "2.0.0");
  const std::string v2_url = f.serve("v2");
  // auto_apply is on for demo.lang so that --check is the one thing holding the apply back. The
  // second entry points at the same archive under an id the project never approved, which gives
  // the other kind of line.
  write_file(f.project() / ".vossik.toml",
             "[update.\"demo.lang\"]\nsource = \"" + v2_url + "\"\nauto_apply = true\n\n"
             "[update.\"other.pkg\"]\nsource = \"" + v2_url + "\"\n");

  // --check: the candidate is allowed, and deferred.
  const RunResult checked = f.run({"plugin", "update", "--check"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const auto lines = lines_with(checked.out, "update              ");
  ASSERT_EQ(lines.size(), 2u) << checked.out;
  EXPECT_EQ(lines[0], "update              update_available=yes  demo.lang " + f.approved + " -> " + newer +
                          " (version 2.0.0); NOT APPLIED \xE2\x80\x94 update_deferred_by_check: `--check` was given, so "
                          "nothing was applied however the config reads. Nothing about the authority stopped it");
  EXPECT_EQ(lines[1].rfind("update              other.pkg is configured for update but this project has approved no "
                           "version of it",
                           0),
            0u);
  EXPECT_NE(checked.out.find("note                `--check` is set, so NOTHING is applied however the config reads\n"),
            std::string::npos);
  // demo.lang has a candidate to act on. other.pkg counts towards the total of 2 but not towards
  // the 1.
  EXPECT_EQ(lines_with(checked.out, "update_notifications").at(0),
            "update_notifications 1 of 2 configured package(s) have something to act on");
  // The store names an archive after its digest with the colon turned into an underscore, as in
  // sha256_ followed by the hex digits. The file's absence shows that the check did not keep the
  // candidate.
  EXPECT_FALSE(fs::exists(f.box.store() / "packages" / (replace_all(newer, ":", "_") + ".qar")));

  // The catalogue pins the approved digest: up to date, nothing fetched.
  const fs::path same = f.catalog("1.0.0", f.approved, "http://127.0.0.1:9/never.qar");
  // The config is rewritten to take candidates from the catalogue. Its address for the archive is
  // one the test serves nothing on, so a run that tried to download would not get the bytes.
  write_file(f.project() / ".vossik.toml", "[update.\"demo.lang\"]\nfrom = \"registry\"\n");
  const RunResult current = f.run({"plugin", "update"}, {"TAVU_REGISTRY_PATH=" + same.string()});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(value_of(current.out, "update"),
            "demo.lang is up to date at " + f.approved + " (checked against registry)");

  // The catalogue pins one digest and the URL serves other bytes.
  const fs::path mismatched = f.catalog("2.0.0", "sha256:" + std::string(64, 'b'), v2_url);
  // The pin is sixty-four letters b, while the address serves v2, whose digest is newer. The
  // outcome must be unknown with both digests named, and never up to date.
  const RunResult wrong = f.run({"plugin", "update"}, {"TAVU_REGISTRY_PATH=" + mismatched.string()});
  // A source that could not be measured is a reported state and not a failure of the command, so
  // the status stays 0.
  ASSERT_EQ(wrong.status, 0) << wrong.err;
  EXPECT_EQ(value_of(wrong.out, "update"),
            "update_available=unknown  demo.lang: the source could not be reached, so whether an update exists was NOT "
            "MEASURED \xE2\x80\x94 this is not \"up to date\". the candidate package digest `" + newer +
                "` does not match the registry pinned digest `sha256:" + std::string(64, 'b') + "` (registry)");
}

TEST(PluginUpdate, AnApplyThatCannotFinishFailsAfterTheRecordIsWritten) {
  UpdateFixture f;
  // The digest is not needed, because the checks below look at the failure and not at which bytes
  // were offered. Unlike v1, this version gets no verdict written by hand.
  f.build("v2", "2.0.0");
  const std::string v2_url = f.serve("v2");
  write_file(f.project() / ".vossik.toml", "[update.\"demo.lang\"]\nsource = \"" + v2_url + "\"\nauto_apply = true\n");
  const RunResult r = f.run({"plugin", "update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("update_apply        demo.lang -> "), std::string::npos) << r.out;
  // Equal first and last positions mean the code word does not occur twice in the line. Two
  // missing results would also compare equal, so the next check is needed to show that it is there
  // at all.
  EXPECT_EQ(value_of(r.out, "update").find("update_apply_failed"), value_of(r.out, "update").rfind("update_apply_failed"));
  EXPECT_NE(value_of(r.out, "update").find("; NOT APPLIED \xE2\x80\x94 update_apply_failed: "), std::string::npos);
  // The run ended with status 1 and the record still names the failure.
  EXPECT_NE(f.update_record().find("update_apply_failed"), std::string::npos);
  // The fetch reports its downloads on standard error first.
  EXPECT_NE(r.err.find("\nerror: 1 update(s) could not be applied: demo.lang: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
}

#ifdef VOSSIK_GUEST_SAMPLES_DIR
// The sample package at 1.0.0 added, 2.0.0 served and applied unattended
// with the real worker: the apply prints the domain it measured, grades the
// new bytes, records the approval and activates it.
TEST(PluginUpdate, AnAllowedUpdateIsAppliedAndItsDomainMeasured) {
  UpdateFixture f;
  const fs::path samples = fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake";
  // Does for the sample tree what build does for the demo manifest. The version is matched with
  // its quotes, so a longer text that merely contains 1.0.0 is left alone.
  auto sample = [&](const std::string& name, const std::string& version) {
    const fs::path tree = f.box.work() / name;
    fs::copy(samples, tree, fs::copy_options::recursive);
    write_file(tree / "plugin.toml", replace_all(read_file(tree / "plugin.toml"), "\"1.0.0\"", "\"" + version + "\""));
    EXPECT_EQ(f.box.run({"plugin", "pack", name}).status, 0);
    EXPECT_EQ(f.box.run({"plugin", "sign", name + ".qar", "--key", "acme.key"}).status, 0);
    return digest_of_bytes(read_file(f.box.work() / (name + ".qar")));
  };
  const std::string first = sample("snake1", "1.0.0");
  const std::string second = sample("snake2", "2.0.0");
  // The one source file of the project, and the reason the domain below reads 1 of 1 walked files.
  write_file(f.project() / "shapes.snk", read_file(samples / "fixtures" / "shapes.snk"));
  const RunResult added = f.run({"plugin", "add", (f.box.work() / "snake1.qar").string(), "--sha256", first, "--yes",
                                 "--grant", "none"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // Indexing with the first version has to happen before the update. It records the contributions
  // that, together with the walked tree, form the basis of the measured domain.
  ASSERT_EQ(f.run({"index"}).status, 0);

  const std::string url = f.serve("snake2");
  write_file(f.project() / ".vossik.toml", "[update.\"demo.snake\"]\nsource = \"" + url + "\"\nauto_apply = true\n");
  const RunResult r = f.run({"plugin", "update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(value_of(r.out, "update_apply"), "demo.snake -> " + second + " (version 2.0.0)");
  EXPECT_EQ(value_of(r.out, "update_reindex_domain"),
            "1 of 1 walked files (reparse 1, reresolve 0, CHANGING HANDS 0); basis walked tree + recorded "
            "contributions")
      << r.out;
  EXPECT_EQ(value_of(r.out, "verdict"), "passed");
  EXPECT_EQ(value_of(r.out, "update_active"),
            second + " \xE2\x80\x94 this digest is the one that activates for `demo.snake`");
  // The new generation must be the active one and must say that it took the place of an earlier
  // one.
  EXPECT_NE(value_of(r.out, "generation").find(" ACTIVE (superseded "), std::string::npos) << r.out;
  EXPECT_NE(f.update_record().find("state = \"applied\""), std::string::npos) << f.update_record();
}
#endif

}  // namespace
}  // namespace vossik::cli::testing
