// The project family run as the built program in a temporary project:
// `enable`, `disable` and `remove` under no daemon (no index yet), beside a
// registered live daemon and with an unreadable registration.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::testing {
namespace {

// Four malformed identities go through four commands, 16 runs in all. The identities are one digit
// short, upper case, the wrong algorithm and no prefix at all.
TEST(PluginProject, BadInstallIdentityPrintsOnlyTheClosingLine) {
  ProjectFixture f;
  for (const std::string& bad : std::vector<std::string>{"sha256:" + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
                                "sha512:" + std::string(64, 'a'), std::string("x")}) {
    for (const char* command : {"disable", "enable", "remove", "check"}) {
      SCOPED_TRACE(std::string(command) + " " + bad);
      const RunResult r = f.run({"plugin", command, bad});
      EXPECT_EQ(r.status, 1);
      // Nothing but the closing line on stdout means the argument is checked before a report is
      // started.
      EXPECT_EQ(r.out, kStabilityLine);
      EXPECT_EQ(r.err, "error: `" + bad + "` is not an install identity; expected `sha256:<64 lowercase hex>`\n");
    }
  }
  // `x` is one of the inputs above; it must not turn up as an entry in the approvals directory.
  EXPECT_FALSE(fs::exists(f.box.store() / "approvals" / "x"));
}

// With no index there is nothing to activate, so enable stops at the approval record and leaves
// the build to the first `vossik index`.
TEST(PluginProject, EnableWithoutAnIndexApprovesAndNeedsNoActivation) {
  ProjectFixture f;
  const RunResult r = f.run({"plugin", "enable", f.digest});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string store = f.box.store().string();
  const std::string root = f.project().string();
  const std::string approvals = f.approvals_path().string();
  ASSERT_FALSE(approvals.empty());
  // The record is named after the project key, so the key can be read back from the file's stem
  // and compared with the `project_key` line.
  const std::string key = fs::path(approvals).stem().string();
  // The report describes the state before the command acts, which is why it can say the record is
  // absent and still end with an `approved` line naming it. What can't be read without an index is
  // described as unavailable instead of being given as zero, and the reindex domain is taken from
  // the walked tree alone.
  EXPECT_EQ(
      r.out,
      "\xE2\x94\x80\xE2\x94\x80 vossik plugin enable \xE2\x94\x80\xE2\x94\x80 nothing has been written yet\n"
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
      "reindex_domain      1 of 1 walked files (reparse 1, reresolve 0, CHANGING HANDS 0)\n"
      "reindex_causes      new_claim, extraction_identity\n"
      "reindex_whole_tree  (none)\n"
      "domain_basis        walked tree only (no index at " + root + "/.vossik/index.db)\n"
      "language_profile    demo.lang/demo adopts (nothing) \xE2\x80\x94 its local id names no host profile, so no "
      "qualified_name, no same-directory arm and no type-position exemption\n"
      "displaces_builtin   (none) \xE2\x80\x94 MEASURED against BUILTIN_CLAIMS: this package's claims intersect no "
      "compiled-in language\n"
      "activation_owner    this command (no daemon is serving this project)\n"
      "writer_lock         IF this command reaches a switch, the promotion transaction takes it for an UNKNOWN "
      "duration: " + root + "/.vossik/index.db could not be read, so the row count the estimate needs is unavailable "
      "(not zero)\n"
      "authority           this approval record (discovery activates ONLY approved digests, from the "
      "store above, with the grant below)\n"
      "note                derived names: not requested by this package, and not granted\n"
      "approved            " + approvals + "\n"
      "activation          NOT NEEDED \xE2\x80\x94 there is no index at " + root + "/.vossik/index.db; the first "
      "`vossik index` builds under this activation\n" + kStabilityLine);
  EXPECT_NE(f.approvals_file().find("approved_seq = 1"), std::string::npos) << f.approvals_file();

  // Enabled again: one approval, a larger sequence number.
  const RunResult again = f.run({"plugin", "enable", f.digest, "--grant", "none"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The first run reported the record as absent; now it is read back from disk.
  EXPECT_EQ(value_of(again.out, "record_state"), "loaded");
  // One table after two enables: the entry for this digest is replaced and not appended, while its
  // sequence number goes from 1 to 2.
  EXPECT_EQ(count_of(f.approvals_file(), "[[approvals]]"), 1u);
  EXPECT_NE(f.approvals_file().find("approved_seq = 2"), std::string::npos);
}

// First enables a package that has no verdict, then approves two versions of one package id side
// by side.
TEST(PluginProject, EnableRefusesWithoutAPassingVerdictAndTwoVersionsAreNoted) {
  ProjectFixture f;
  // The verdict lies in its own directory under the digest-derived name. Deleting it leaves the
  // package installed but, as far as the store knows, not yet checked.
  fs::remove(f.box.store() / "verdicts" / (replace_all(f.digest, ":", "_") + ".toml"));
  const RunResult unchecked = f.run({"plugin", "enable", f.digest});
  EXPECT_EQ(unchecked.status, 1);
  EXPECT_EQ(unchecked.out, kStabilityLine);
  EXPECT_EQ(unchecked.err, "error: conformance_not_run: " + f.digest + " has no conformance verdict. Run `vossik "
                           "plugin check " + f.digest + "` first: enabling a package that has never been run approves "
                           "it on the strength of its own manifest\n");
  // A different version string changes the archive and so the digest, while the package id stays
  // `demo.lang`.
  const std::string second = f.add_package(replace_all(kDemoManifest, "1.0.0", "1.1.0"), "pkg2");
  // Adds the first package again to bring back the verdict deleted above; without it the next
  // enable would be refused with `conformance_not_run` once more. The digest it yields is
  // `f.digest` again, so the result is not kept.
  f.add_package(kDemoManifest, "pkg");
  ASSERT_EQ(f.run({"plugin", "enable", f.digest}).status, 0);
  const RunResult both = f.run({"plugin", "enable", second});
  ASSERT_EQ(both.status, 0) << both.err;
  const auto notes = lines_with(both.out, "note                TWO OR MORE VERSIONS OF `demo.lang` ARE APPROVED HERE.");
  // Both approvals remain in the record and one version activates, so the report must say so, and
  // say it once.
  ASSERT_EQ(notes.size(), 1u) << both.out;
  // The note has to name both digests in their roles: the second activates and the first is not
  // staged.
  EXPECT_NE(notes[0].find("so " + second + " is what activates and " + f.digest + " is NOT staged"), std::string::npos)
      << notes[0];
  EXPECT_NE(notes[0].find("(package_id_already_active). The domain above counts the active one only."),
            std::string::npos);
}

// Walks a package through a disable before approval, an enable and disable, a removal, and a
// removal when nothing is left.
TEST(PluginProject, DisableAndRemove) {
  ProjectFixture f;
  // Disabling without an approval is an error, and the message explains that the record itself is
  // absent.
  const RunResult never = f.run({"plugin", "disable", f.digest});
  EXPECT_EQ(never.status, 1);
  EXPECT_EQ(never.out, kStabilityLine);
  EXPECT_EQ(never.err, "error: package_requested_not_installed: " + f.digest + " is not approved for " +
                           f.project().string() +
                           "; the record is absent (this project has never been through `plugin enable`)\n");

  ASSERT_EQ(f.run({"plugin", "enable", f.digest}).status, 0);
  const RunResult off = f.run({"plugin", "disable", f.digest});
  ASSERT_EQ(off.status, 0) << off.err;
  // Enable reports a decision on derived names; disable must not sound as though it made one.
  EXPECT_EQ(value_of(off.out, "derived_names"),
            "not decided here \xE2\x80\x94 this command withdraws the grant; it does not answer it");
  // The approval is withdrawn by rewriting the record, so the file named here still exists
  // afterwards.
  EXPECT_EQ(value_of(off.out, "withdrew"), f.approvals_path().string());
  EXPECT_NE(off.out.find("note                the package stays installed; `plugin remove` deletes its bytes\n"),
            std::string::npos);
  // The digest moves to the `declined` list, so a withdrawn package can be told from one this
  // project has not seen.
  EXPECT_NE(f.approvals_file().find("declined = [\"" + f.digest + "\"]"), std::string::npos) << f.approvals_file();

  // Another project's record naming the same digest is counted, not changed.
  const fs::path other = f.box.store() / "approvals" / (std::string(32, 'e') + ".toml");
  // A record for a project root other than the fixture's that approves the same digest. Its text
  // is saved just below so that it can be compared byte for byte after the removal.
  write_file(other, "schema = 1\nproject_root = \"/elsewhere\"\n\n[[approvals]]\ndigest = \"" + f.digest +
                        "\"\npackage_id = \"demo.lang\"\ncapabilities = []\nbridges = []\n");
  const std::string other_text = read_file(other);
  const RunResult removed = f.run({"plugin", "remove", f.digest});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The two notes are matched as one string, so they must stand next to each other in this order.
  // The second one applies because the disable above already took this project's approval away.
  EXPECT_NE(removed.out.find("note                1 other project record(s) in this store approve this digest and "
                             "will lose it\n"
                             "note                this project had not approved it; only the stored bytes go\n"),
            std::string::npos)
      << removed.out;
  // There was no approval left to withdraw, so the line is missing. The next test removes a
  // package that is still approved and does expect it.
  EXPECT_TRUE(lines_with(removed.out, "withdrew").empty());
  const fs::path stored = f.box.store() / "packages" / (replace_all(f.digest, ":", "_") + ".qar");
  EXPECT_EQ(value_of(removed.out, "removed"), stored.string());
  EXPECT_FALSE(fs::exists(stored));
  // The other project keeps an approval whose bytes are gone: remove warns about that record and
  // does not edit it.
  EXPECT_EQ(read_file(other), other_text);

  // With neither bytes nor an approval left, a second remove fails and does not pretend to have
  // done something.
  const RunResult gone = f.run({"plugin", "remove", f.digest});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, kStabilityLine);
  EXPECT_EQ(gone.err.rfind("error: package_requested_not_installed: ", 0), 0u) << gone.err;
}

// Stored bytes that no longer verify are still removed, and the approval
// that named them goes with them; the report says what could not be read.
TEST(PluginProject, RemoveDeletesStoredBytesThatFailVerification) {
  ProjectFixture f;
  // Approves the package first, so that the removal has a record to update as well as a file to
  // delete.
  ASSERT_EQ(f.run({"plugin", "enable", f.digest}).status, 0);
  const fs::path stored = f.box.store() / "packages" / (replace_all(f.digest, ":", "_") + ".qar");
  // The file keeps its digest-derived name, but its contents neither match that digest nor parse
  // as an archive.
  write_file(stored, "not a package any more");
  const RunResult r = f.run({"plugin", "remove", f.digest});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Three fields of the report repeat this reason, so it is built once.
  const std::string why = "archive_refused: " + stored.string() + ": package.malformed";
  EXPECT_EQ(value_of(r.out, "package"), "(this build cannot parse these bytes: " + why + ")");
  // Unreadable bytes must not be reported as `adopts nothing`, since that would be a finding about
  // languages nobody could read.
  EXPECT_EQ(value_of(r.out, "language_profile"),
            "(not measured) \xE2\x80\x94 this build cannot parse these bytes, so its declared languages cannot be "
            "read: " + why + ". This is NOT `adopts nothing`: this command does not hold the package's declared "
            "languages, so it cannot say");
  EXPECT_EQ(value_of(r.out, "displaces_builtin"),
            "UNDETERMINED (this build cannot parse these bytes, so its claim table cannot be read: " + why +
                ") \xE2\x80\x94 this is NOT `nothing is displaced`");
  EXPECT_EQ(value_of(r.out, "withdrew"), f.approvals_path().string());
  EXPECT_EQ(value_of(r.out, "removed"), stored.string());
  EXPECT_FALSE(fs::exists(stored));
  // Remove takes the digest out of the record completely, whereas disable leaves it there under
  // `declined`.
  EXPECT_EQ(f.approvals_file().find(f.digest), std::string::npos) << f.approvals_file();
  // The closing line must be the very end of the output. Were the output shorter than that line,
  // the unsigned subtraction would wrap and `substr` would throw, which also fails the test.
  EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
}

// A daemon, or doubt about one, limits enable and disable to the approval record, so that two
// processes do not write one index.
TEST(PluginProject, DaemonOwnedOrUndeterminedWritesTheRecordOnly) {
  ProjectFixture f;
  // Must stay alive during the run below, which reports the pid and port this object registered
  // for the project.
  FakeDaemon daemon(f.project());
  const RunResult live = f.run({"plugin", "enable", f.digest});
  ASSERT_EQ(live.status, 0) << live.err;
  // Built once because two lines carry it: `activation_owner`, and `activation` after its `NOT
  // PERFORMED HERE` prefix.
  const std::string writer = "the running daemon (pid " + std::to_string(daemon.pid()) + ", port " +
                             std::to_string(daemon.port()) +
                             ") \xE2\x80\x94 this command writes the approval record ONLY and takes no writer lock on "
                             "the index";
  EXPECT_EQ(value_of(live.out, "activation_owner"), writer);
  EXPECT_EQ(value_of(live.out, "writer_lock"), "not taken by this command (see activation_owner above)");
  EXPECT_EQ(value_of(live.out, "activation"), "NOT PERFORMED HERE \xE2\x80\x94 " + writer);
  // The command left the build to the daemon, so no database appeared.
  EXPECT_FALSE(fs::exists(f.project() / ".vossik" / "index.db"));

  // A registration that cannot be read: UNDETERMINED, still record-only.
  fs::remove(f.project() / ".vossik" / "daemon.toml");
  // A directory now stands where the registration file should be. The path exists but can't be
  // read as a file, even by root, which a permission change could not ensure. An absent file, by
  // contrast, would mean that no daemon is serving.
  fs::create_directories(f.project() / ".vossik" / "daemon.toml");
  const RunResult unsure = f.run({"plugin", "disable", f.digest});
  ASSERT_EQ(unsure.status, 0) << unsure.err;
  // Doubt is treated like a live daemon: the command does not take over the activation.
  EXPECT_EQ(value_of(unsure.out, "activation_owner").rfind("UNDETERMINED (", 0), 0u) << unsure.out;
  EXPECT_NE(value_of(unsure.out, "activation").find(") \xE2\x80\x94 this command writes the approval record ONLY, "
                                                    "because a second writer on a daemon-owned database is not "
                                                    "recoverable"),
            std::string::npos);
  // The part that needs no index was still carried out, so the withdrawal is on record.
  EXPECT_NE(f.approvals_file().find("declined"), std::string::npos);
}

// Pins the complete status report for a project that has been neither enabled nor indexed, so a
// change in the wording or order of a line shows up here.
TEST(PluginStatus, FreshProjectReportLineByLine) {
  PluginSandbox box;
  const fs::path root = box.root() / "fresh";
  // The marker file may be empty; its presence is what makes the directory a project root.
  write_file(root / ".vossik.toml", "");
  const RunResult r = box.run({"plugin", "status"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string store = box.store().string();
  // Lifted from the output and put back into the expected text three times, which checks that
  // `project_key`, `approval_record` and `update_record` use the same key.
  const std::string key = value_of(r.out, "project_key");
  const std::string builtin = package::publisher_key_fingerprint(package::compiled_in_first_party_key());
  // The number of plugins in the compiled-in catalog isn't fixed here. The line is reused as
  // printed and merely has to contain a digit.
  const std::string registry = lines_with(r.out, "registry_plugins    ").at(0);
  EXPECT_NE(registry.find_first_of("0123456789"), std::string::npos);
  const std::string dash = "\xE2\x80\x94";
  // Things the command could not measure are worded as NOT MEASURED or absent, not as zero. The
  // containment line names its target, so this text fits Linux on x86_64.
  EXPECT_EQ(r.out,
            "project             " + root.string() + "\n"
            "project_key         " + key + "\n"
            "package_store       " + store + "/packages\n"
            "approval_record     " + store + "/approvals/" + key + ".toml\n"
            "record_state        absent (this project has never been through `plugin enable`)\n"
            "authority           this approval record (discovery activates ONLY approved digests, from "
            "the store above, with the grant below)\n"
            "in_tree_plugin_dir  " + root.string() + "/.vossik/plugins " + dash + " 0 .qar file(s), A REQUEST ONLY: "
            "writable by anything that can commit to this repository, so discovery reads it for the digest it names "
            "and stages, compiles and runs nothing that is not approved above (package_requested_not_installed)\n"
            "installed           (none)\n"
            "approved            (none)\n"
            "derived_names_bill  NOT MEASURED " + dash + " this index could not be asked (no database at " +
                root.string() + "/.vossik/index.db, or a `files` table this build cannot query). NOT a measurement "
                "that no file was refused\n"
            "activation          no index at " + root.string() + "/.vossik/index.db " + dash +
                " this project has never been indexed, so it holds no generation\n"
            "activation_owner    this command (no daemon is serving this project)\n"
            "containment         filesystem=unconfined network=unsupported target=linux/x86_64\n"
            "containment_scope   the worker PROCESS, not the wasm guest inside it. `unconfined` is literal: a worker "
            "reads any file you can. `network` is what this build attempts " + dash + " no parent can observe the "
            "kernel's answer, so `enforced` is never claimed. Detail: `docs/worker-containment.md`.\n"
            "trust_dir           " + store + "/trust\n"
            "trust_anchors       1\n"
            "trust_authority     anyone who can write this directory can make any package verify " + dash +
                " it is trusted absolutely, exactly as the approval record is\n"
            "trust_effect        signature verification is ON at both doors of the store: a package installs and "
            "loads only while a key that signed it is TRUSTED " + dash + " anchored here, or compiled into this build "
            "(`plugin trust list` marks those [BUILTIN]) " + dash + " and `plugin trust remove` stops either kind at "
            "the NEXT LOAD, because `Store::get` re-checks rather than remembering the install\n"
            "trust_anchor        " + builtin + "  brenholt (first party, shipped with this build)  [BUILTIN]\n"
            "update_record       " + store + "/updates/" + key + ".toml  absent (no update check has run for this "
            "project)\n"
            "update_check        NOT MEASURED " + dash + " no `vossik plugin update` has run for this project. This "
            "is not \"up to date\": whether an update exists has not been asked\n"
            "registry_source     embedded " + dash + " the catalog compiled into this binary; no signature, because "
            "forging it means forging the binary\n" +
                registry + "\n" + kStabilityLine);
  // Status is a question, and asking it must not bring an index into being.
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));

  // A configured catalogue URL is named and never fetched.
  const RunResult url = box.run({"plugin", "status"}, root, {"TAVU_REGISTRY_URL=http://127.0.0.1:9/registry.json"});
  ASSERT_EQ(url.status, 0) << url.err;
  // A configured URL takes the place of the embedded catalog in the report. As it is not fetched,
  // the plugin count is no longer a number but NOT MEASURED.
  EXPECT_EQ(value_of(url.out, "registry_source"),
            "http://127.0.0.1:9/registry.json (NOT FETCHED " + dash +
                " this surface never reaches the network; run `vossik plugin catalog` to fetch and verify it)");
  EXPECT_EQ(value_of(url.out, "registry_plugins").rfind("NOT MEASURED " + dash + " a registry catalog URL is "
                                                        "configured (http://127.0.0.1:9/registry.json) and this "
                                                        "surface does not fetch it.",
                                                        0),
            0u)
      << url.out;
}

// Separates three things that are easy to confuse: approved for the project, requested by a file
// in its tree, and installed in the store.
TEST(PluginStatus, ApprovedPackagesAndTheirBytes) {
  ProjectFixture f;
  ASSERT_EQ(f.run({"plugin", "enable", f.digest}).status, 0);
  fs::create_directories(f.project() / ".vossik" / "plugins");
  fs::copy_file(f.box.work() / "pkg.qar", f.project() / ".vossik" / "plugins" / "pkg.qar");
  // Comes after enable, which ran while the archive was in the store. What is left is an approval
  // whose bytes are missing.
  fs::remove(f.box.store() / "packages" / (replace_all(f.digest, ":", "_") + ".qar"));
  const RunResult r = f.run({"plugin", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r.out, "approved"), f.digest + "  demo.lang  capabilities=(none)  bridges=(none)  "
                                                    "derived_names=no  [BYTES NOT IN THE STORE]");
  // Approval goes by digest, so the copy in the tree counts as approved even though the store no
  // longer holds that archive.
  EXPECT_EQ(value_of(r.out, "requested"),
            (f.project() / ".vossik" / "plugins" / "pkg.qar").string() + "  " + f.digest + "  APPROVED for this project");
  // The copy inside the project does not count as installed; that line speaks for the store.
  EXPECT_EQ(value_of(r.out, "installed"), "(none)");
}

// Makes a file impossible to delete for the scope: its directory read-only
// for an ordinary user, the immutable flag for root.
class UndeletableFile {
 public:
  // Deleting a file needs write permission on its directory, not on the file, so an ordinary user
  // is stopped by a read-only parent. Root ignores permission bits and needs the immutable flag
  // instead. Check `ok()` before relying on the result.
  explicit UndeletableFile(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      // This overload of `fs::permissions` throws on failure, so reaching this line means the mode
      // was set.
      ok_ = true;
      return;
    }
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    // The present flags are read first and one bit is added, because the set call replaces the
    // whole word and would otherwise clear the others.
    if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      // Stays false if the file system has no such flag or the process may not set it; the test
      // then skips.
      ok_ = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // Lifts the block so that the files can be deleted again. A guard must therefore be destroyed
  // before whatever cleans up the store, which declaring it after the fixture ensures.
  ~UndeletableFile() {
    if (::geteuid() != 0) {
      // Sets the directory to owner-only read, write and search instead of restoring an earlier
      // mode. Two guards on one directory are no problem, as the second call just repeats the
      // first.
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
      return;
    }
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      // Clears one bit of freshly read flags. If the constructor failed to set it, this changes
      // nothing.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  // False until a block is known to be in place, so a failed open or ioctl needs no handling of
  // its own.
  bool ok_ = false;
};

// Plans and then performs a collection in a store with one approved package and one that no record
// claims.
TEST(PluginGc, DryRunThenCollectTheUnclaimed) {
  ProjectFixture f;
  const std::string kept = f.digest;
  // Installed but not enabled, so its archive, signature and verdict are the three files to
  // collect.
  const std::string loose = f.add_package(replace_all(kDemoManifest, "1.0.0", "2.0.0"), "loose");
  ASSERT_EQ(f.run({"plugin", "enable", kept}).status, 0);
  const fs::path loose_qar = f.box.store() / "packages" / (replace_all(loose, ":", "_") + ".qar");
  const fs::path loose_signature = f.box.store() / "packages" / (replace_all(loose, ":", "_") + ".qars");
  const fs::path loose_verdict = f.box.store() / "verdicts" / (replace_all(loose, ":", "_") + ".toml");
  const fs::path kept_signature = f.box.store() / "packages" / (replace_all(kept, ":", "_") + ".qars");
  // The counts below assume three files, so the test stops here if the signature was not stored
  // with the archive.
  ASSERT_TRUE(fs::exists(loose_signature));

  const RunResult dry = f.run({"plugin", "gc", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(lines_with(dry.out, "\xE2\x94\x80\xE2\x94\x80 vossik plugin").at(0),
            "\xE2\x94\x80\xE2\x94\x80 vossik plugin gc --dry-run \xE2\x94\x80\xE2\x94\x80 nothing has been written yet");
  // Three files for the unclaimed package, and no generations because this project has no index.
  EXPECT_EQ(value_of(dry.out, "package"), "3 store file(s) to collect, 0 generation(s) to collect");
  EXPECT_EQ(lines_with(dry.out, "note ").back(),
            "note                --dry-run: the plan below is printed and NOTHING is written, in this process or any "
            "other");
  EXPECT_EQ(value_of(dry.out, "gc_generations"),
            "(none) \xE2\x80\x94 there is no index at " + (f.project() / ".vossik" / "index.db").string() +
                ", so this project holds no generation to collect");
  const auto collect = lines_with(dry.out, "gc_collect ");
  // One line per file, expected in the order archive, signature, verdict, with the size at the
  // end.
  ASSERT_EQ(collect.size(), 3u) << dry.out;
  EXPECT_EQ(collect[0], "gc_collect          " + loose_qar.string() + "  " + std::to_string(fs::file_size(loose_qar)) + " B");
  EXPECT_EQ(collect[1], "gc_collect          " + loose_signature.string() + "  " +
                            std::to_string(fs::file_size(loose_signature)) + " B");
  EXPECT_EQ(collect[2].rfind("gc_collect          " + loose_verdict.string() + "  ", 0), 0u);
  // The approval protects the signature as well as the archive; losing it would leave a package
  // that no longer loads.
  EXPECT_NE(dry.out.find("gc_retain           " + kept_signature.string() + "  "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("gc_retain           " +
                         (f.box.store() / "packages" / (replace_all(kept, ":", "_") + ".qar")).string()),
            std::string::npos);
  EXPECT_NE(dry.out.find(" \xE2\x80\x94 1 approval record(s) in this store approve it\n"), std::string::npos);
  EXPECT_EQ(value_of(dry.out, "gc_mode"),
            "dry run \xE2\x80\x94 nothing was written. Re-run without `--dry-run` to perform the plan above");
  EXPECT_TRUE(fs::exists(loose_qar));

  // Summed before the real run, because the sizes can't be read once the files are gone. The total
  // must match what the command says it reclaimed.
  const std::uint64_t bytes = fs::file_size(loose_qar) + fs::file_size(loose_signature) + fs::file_size(loose_verdict);
  const RunResult real = f.run({"plugin", "gc"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(value_of(real.out, "reclaimed_files"),
            "3 file(s), " + std::to_string(bytes) + " byte(s) \xE2\x80\x94 MEASURED as the size of files that were "
            "present before and are absent now, never derived from a count");
  EXPECT_EQ(value_of(real.out, "reclaimed_index").rfind("(none attempted) \xE2\x80\x94 no generation was awaiting", 0),
            0u);
  // There is no index here, so the line about its free pages is left out. The test that collects a
  // retired generation does expect it.
  EXPECT_TRUE(lines_with(real.out, "index_freelist").empty());
  EXPECT_FALSE(fs::exists(loose_qar));
  EXPECT_FALSE(fs::exists(loose_signature));
  EXPECT_FALSE(fs::exists(loose_verdict));
  EXPECT_TRUE(fs::exists(f.box.store() / "packages" / (replace_all(kept, ":", "_") + ".qar")));
  EXPECT_TRUE(fs::exists(kept_signature));
}

// An approval file that can't be read might name any package, so nothing can be shown to be
// unclaimed and everything is kept.
TEST(PluginGc, AnUnreadableApprovalFileKeepsEverything) {
  ProjectFixture f;
  const fs::path junk = f.box.store() / "approvals" / "broken.toml";
  // An array that is opened and not closed, which is invalid TOML.
  write_file(junk, "schema = [");
  // The plan and the real run must reach the same decision, so both are tried on one store.
  for (const bool dry : {true, false}) {
    std::vector<std::string> args = {"plugin", "gc"};
    if (dry) args.emplace_back("--dry-run");
    const RunResult r = f.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out, "gc_blind"),
              "1 approval record(s) in this store could not be read, so no package can be PROVEN unreachable: " +
                  junk.string() + ". EVERY file in the store is retained below");
    EXPECT_EQ(value_of(r.out, "gc_store_planned"), "0 file(s), 0 byte(s) measured from the filesystem");
    // The fixture's package isn't enabled here, so without the broken record it would have been
    // collected, as the next test shows.
    EXPECT_TRUE(lines_with(r.out, "gc_collect").empty());
  }
  EXPECT_TRUE(fs::exists(f.box.store() / "packages" / (replace_all(f.digest, ":", "_") + ".qar")));
}

// The package is not enabled, so gc plans to delete its archive, signature and verdict. Two of the
// three are made undeletable.
TEST(PluginGc, AFailedDeleteIsCountedAndFailsTheCommand) {
  ProjectFixture f;
  const fs::path qar = f.box.store() / "packages" / (replace_all(f.digest, ":", "_") + ".qar");
  // Declared after the fixture, so both guards are destroyed first and the store can be cleaned
  // up. They also release their files when the test skips.
  UndeletableFile guard(qar);
  // Adding `s` to `.qar` gives the signature's name, `.qars`.
  UndeletableFile signature_guard(qar.string() + "s");
  if (!guard.ok() || !signature_guard.ok()) GTEST_SKIP() << "this file system cannot make a file undeletable";
  const RunResult r = f.run({"plugin", "gc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_with(r.out, "reclaim_failed      " + qar.string() + ": ").size(), 1u) << r.out;
  EXPECT_EQ(lines_with(r.out, "reclaim_failed      " + qar.string() + "s: ").size(), 1u) << r.out;
  // The verdict lies in another directory, which is still writable. One failed delete does not
  // stop the rest of the plan.
  EXPECT_EQ(value_of(r.out, "reclaimed_files").rfind("1 file(s), ", 0), 0u);  // the verdict went
  EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);
  // Two of three planned files remain, and that is enough for exit status 1 even though something
  // was reclaimed.
  EXPECT_EQ(r.err, "error: 2 file(s) this command planned to delete are still there \xE2\x80\x94 see the "
                   "`reclaim_failed` line(s) above\n");
}

}  // namespace
}  // namespace vossik::cli::testing

namespace vossik::cli::testing {
namespace {

// The fixture starts with its first generation superseded and the second active. Rollback swaps
// the two, so a second rollback undoes the first.
TEST(PluginRollback, TwiceInARowReturnsToTheStart) {
  GenerationsFixture f;
  const RunResult back = f.run({"plugin", "rollback"});
  ASSERT_EQ(back.status, 0) << back.err << back.out;
  EXPECT_EQ(value_of(back.out, "package"), "generation " + std::to_string(f.first) + ", from its own retained rows");
  // Moving to the older generation is marked `ROLLED BACK`; the exact match further down shows
  // that the return to the newer one is not.
  EXPECT_EQ(value_of(back.out, "generation"), std::to_string(f.first) + " ACTIVE (superseded " +
                                                  std::to_string(f.second) + ") \xE2\x80\x94 ROLLED BACK");
  EXPECT_EQ(value_of(back.out, "capability_note").rfind("the restored generation's grant is whatever", 0), 0u);
  const RunResult forth = f.run({"plugin", "rollback"});
  ASSERT_EQ(forth.status, 0) << forth.err;
  EXPECT_EQ(value_of(forth.out, "generation"),
            std::to_string(f.second) + " ACTIVE (superseded " + std::to_string(f.first) + ")");

  // A swap retires one generation as it restores another, so one is still available for the next
  // rollback.
  const RunResult status = f.run({"plugin", "status"});
  EXPECT_NE(status.out.find("activation          rollback: available \xE2\x80\x94 1 superseded generation(s) retained"),
            std::string::npos)
      << status.out;
  // A completed swap leaves no unfinished work, so retry has nothing to take up.
  const RunResult retry = f.run({"plugin", "retry"});
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(value_of(retry.out, "activation"),
            "NOTHING OWED \xE2\x80\x94 durable state records no in-flight generation and nothing awaiting collection");
  EXPECT_NE(retry.out.find("note                next action from durable state: nothing \xE2\x80\x94 no generation is in "
                           "flight and none awaits collection\n"),
            std::string::npos);
}

// `plugin retry` over each state durable state can leave a generation in:
// the report names the next action, and that generation (not a new one) is
// taken up and made active; the retired one is then owed collection, which
// the next retry performs.
TEST(PluginRetry, EachInFlightStateIsDrivenOneStepOn) {
  struct Case {
    // Applied in order after creation. An empty list leaves the generation as it was created,
    // requested but not started.
    std::vector<std::string> states;  // the path the third generation took
    std::string next;                 // after "next action from durable state: ", {id} for its id
  };
  // The rows run from the earliest state to the latest, adding one transition at a time. The
  // expected action changes with it: start the build, resume it, repeat the gates, or just
  // promote.
  const std::vector<Case> cases = {
      {{}, "start generation {id}'s build (requested, never started)"},
      {{"building"}, "resume generation {id}'s build (interrupted mid-extraction)"},
      {{"building", "validating"}, "re-run generation {id}'s gates from the beginning (a half-run gate proves nothing)"},
      {{"building", "validating", "ready"}, "promote generation {id} (built and validated, never switched to)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    // Made anew for each row, because the retry below changes which generation is active.
    GenerationsFixture f;
    std::int64_t third = 0;
    {
      // The braces end the connection's life before the program opens the same database.
      auto conn = indexer::db::open_index_db(f.index());
      ASSERT_TRUE(conn.ok());
      auto created = indexer::generations::create_generation(*conn, indexer::generations::builtin_activation_identity());
      ASSERT_TRUE(created.ok());
      third = *created;
      for (const auto& state : c.states)
        ASSERT_TRUE(indexer::generations::set_generation_state(*conn, third, state).ok());
    }
    const RunResult r = f.run({"plugin", "retry"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // `{id}` is filled in here because the number is not known until the generation has been
    // created.
    EXPECT_NE(r.out.find("note                next action from durable state: " +
                         replace_all(c.next, "{id}", std::to_string(third)) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(value_of(r.out, "domain_basis"), "durable state: this command acts on generation " + std::to_string(third));
    // The id is the one created above, so retry finished that generation and did not start a
    // fourth.
    EXPECT_EQ(value_of(r.out, "generation"),
              std::to_string(third) + " ACTIVE (superseded " + std::to_string(f.second) + ")");
    // One superseded generation may be retained. With the third active and the second superseded,
    // the first falls past that bound, and its rows are owed collection.
    const std::string owed = "generation " + std::to_string(f.first) +
                             "'s rows are awaiting collection \xE2\x80\x94 `vossik plugin retry`";
    EXPECT_EQ(value_of(r.out, "still_owed"), owed);
    EXPECT_EQ(r.out.substr(r.out.size() - kStabilityLine.size()), kStabilityLine);

    // The switch and the collection take separate runs: the first retry reports the collection as
    // owed, and this one performs it.
    const RunResult collected = f.run({"plugin", "retry"});
    ASSERT_EQ(collected.status, 0) << collected.err;
    EXPECT_NE(collected.out.find("note                next action from durable state: collect generation " +
                                 std::to_string(f.first) + "'s rows\n"),
              std::string::npos)
        << collected.out;
    // The generation held no rows, so the counts are zero, yet the pass still ran as one batch.
    EXPECT_EQ(value_of(collected.out, "collected"),
              "generation " + std::to_string(f.first) + ": contributions=0 symbols=0 refs=0 imports=0 batches=1");
    // After the collection nothing is left over for a third retry.
    EXPECT_TRUE(lines_with(collected.out, "still_owed").empty()) << collected.out;
  }
}

// Two reasons for having nothing to roll back to, with different results: no index is a success
// with nothing needed, an index without a retained generation is a refusal.
TEST(PluginRollback, NothingRetainedOrNoIndex) {
  PluginSandbox box;
  const fs::path root = box.root() / "p";
  write_file(root / ".vossik.toml", "");
  const RunResult none = box.run({"plugin", "rollback"}, root);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(value_of(none.out, "reindex_domain"),
            "(none) \xE2\x80\x94 there is no index at " + (root / ".vossik" / "index.db").string());
  EXPECT_EQ(value_of(none.out, "activation").rfind("NOT NEEDED", 0), 0u);
  // Rollback must not create a database just to find it empty.
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));

  write_file(root / "a.py", "x = 1\n");
  // A first index leaves an active generation and none superseded.
  ASSERT_EQ(box.run({"index"}, root).status, 0);
  const RunResult refused = box.run({"plugin", "rollback"}, root);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(value_of(refused.out, "reindex_domain"),
            "(none) \xE2\x80\x94 no superseded generation is retained, so there is nothing to roll back to");
  EXPECT_EQ(value_of(refused.out, "activation").rfind("ROLLBACK REFUSED \xE2\x80\x94", 0), 0u);
  // The cause is in the report on stdout; stderr just points to that line.
  EXPECT_EQ(refused.err, "error: the activation did not complete \xE2\x80\x94 see the `activation` line above\n");
}

// Here enable has an index and no daemon, so it goes on from the approval to the build and must
// cope with a package that can't be loaded.
TEST(PluginEnable, WithAnIndexAndNoDaemonTheBuildRunsHere) {
  GenerationsFixture f;
  // This fixture brings generations but no installed package, so the key, anchor, archive,
  // signature and install are set up by hand, in the order in which they depend on each other.
  const RunResult key = f.box.run({"plugin", "key", "generate", "k"});
  const std::string fp = value_of(key.out, "key_fingerprint");
  ASSERT_EQ(f.box.run({"plugin", "trust", "add", "k.pub", "--fingerprint", fp, "--name", "K"}).status, 0);
  f.box.package_tree("pkg");
  ASSERT_EQ(f.box.run({"plugin", "pack", "pkg"}).status, 0);
  ASSERT_EQ(f.box.run({"plugin", "sign", "pkg.qar", "--key", "k"}).status, 0);
  const std::string digest = digest_of_bytes(read_file(f.box.work() / "pkg.qar"));
  ASSERT_EQ(f.box.run({"plugin", "install", "pkg.qar", "--sha256", digest}).status, 0);
  package::Verdict verdict;
  // The verdict is written through the library because `plugin check` could not grade this
  // package. It carries this host's engine key, so it speaks for the engine that will run the
  // activation.
  verdict.package_digest = digest;
  verdict.outcome = package::VerdictOutcome::kPassed;
  verdict.engine = package::host_engine_key();
  // The call returns an optional error, so an empty result means success.
  ASSERT_FALSE(package::write_verdict(verdict, f.box.store(), digest).has_value());
  const RunResult enabled = f.run({"plugin", "enable", digest});
  // The package cannot be staged (its wasm is not real): the build runs here
  // without it and says so.
  EXPECT_TRUE(lines_with(enabled.out, "activation          NOT NEEDED").empty()) << enabled.out;
  // The approval is recorded although the package later fails to load: approving it and staging it
  // are separate steps.
  EXPECT_EQ(lines_with(enabled.out, "approved            ").size(), 1u) << enabled.out << enabled.err;
  EXPECT_EQ(enabled.out.substr(enabled.out.size() - kStabilityLine.size()), kStabilityLine);
  EXPECT_EQ(value_of(enabled.out, "package_unloadable"),
            digest + " \xE2\x80\x94 extractor.malformed at extractor.wasm; it holds no capability and no bridge grant, "
                     "so what this activation loses is its ROWS and nothing else");
  // The one approved package could not be staged, so no file changed hands and no new generation
  // was needed.
  EXPECT_EQ(value_of(enabled.out, "activation"),
            "NOTHING TO BUILD \xE2\x80\x94 the dirty domain was empty, so no generation was requested");
  // A package that can't be loaded is reported, but it does not fail the command.
  EXPECT_EQ(enabled.status, 0) << enabled.err;
}

}  // namespace
}  // namespace vossik::cli::testing

namespace vossik::cli::testing {
namespace {

// Check prints its report and then refuses a package that declares no fixtures, since a run with
// nothing to execute would count as a pass.
TEST(PluginCheck, ReportThenTheConformanceRunsRefusal) {
  ProjectFixture f;
  const RunResult r = f.run({"plugin", "check", f.digest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_with(r.out, "\xE2\x94\x80\xE2\x94\x80 vossik plugin check").at(0),
            "\xE2\x94\x80\xE2\x94\x80 vossik plugin check \xE2\x94\x80\xE2\x94\x80 nothing has been written yet");
  // Check doesn't touch the project's database, so unlike enable it needs no decision about a
  // daemon.
  EXPECT_EQ(value_of(r.out, "writer_lock"),
            "not taken: this command never opens this project's database, so no daemon contends with it");
  // The line must say why there is no domain, so that it isn't taken for a measured count of zero
  // files.
  EXPECT_EQ(value_of(r.out, "reindex_domain"),
            "(none) \xE2\x80\x94 a conformance run reindexes nothing: it extracts the package's own fixtures in a "
            "private staging directory and writes one verdict file. This is a measured state, not a domain of zero "
            "files");
  EXPECT_EQ(r.err, "error: conformance_not_gradable: " + f.digest +
                       " declares no `[[fixtures]]`, so a conformance run would execute nothing and pass\n");
  EXPECT_FALSE(fs::exists(f.project() / ".vossik" / "index.db"));

  // Asking for a capability the package does not request is refused before the report, so here
  // stdout holds the closing line alone, whereas the plain check printed its report first.
  const RunResult derived = f.run({"plugin", "check", f.digest, "--derived-names"});
  EXPECT_EQ(derived.status, 1);
  EXPECT_EQ(derived.out, kStabilityLine);
  EXPECT_EQ(derived.err.rfind("error: capability_not_granted: ", 0), 0u) << derived.err;
}

}  // namespace
}  // namespace vossik::cli::testing

namespace vossik::cli::testing {
namespace {

// The counterpart to the store collection above: here gc deletes rows from an index, which it may
// do itself because no daemon owns it.
TEST(PluginGc, CollectsARetiredGenerationUnderNoDaemon) {
  GenerationsFixture f;
  {
    auto conn = indexer::db::open_index_db(f.index());
    ASSERT_TRUE(conn.ok());
    // Puts the first generation straight into the state awaiting collection, without a promotion
    // to retire it.
    ASSERT_TRUE(indexer::generations::set_generation_state(*conn, f.first, "deleting").ok());
  }
  const RunResult dry = f.run({"plugin", "gc", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The one to collect is the first generation; the one retained is the active second.
  EXPECT_EQ(value_of(dry.out, "gc_generations"), "1 to collect, 1 retained");
  EXPECT_EQ(value_of(dry.out, "gc_collect"),
            "generation " + std::to_string(f.first) +
                " (deleting) \xE2\x80\x94 promotion retired it past the rollback bound; its rows are owed deletion");
  // Zero of one, because the former superseded generation is now `deleting` and no longer counts
  // as retained for rollback.
  EXPECT_EQ(value_of(dry.out, "rollback_bound"),
            "0 retained of a limit of 1 (`generations::SUPERSEDED_RETENTION_LIMIT` = 1); this command applies that "
            "bound and does not define one");

  const RunResult real = f.run({"plugin", "gc"});
  ASSERT_EQ(real.status, 0) << real.err;
  const std::string collected = value_of(real.out, "reclaimed_generation");
  // The id is matched together with the dash after it, so an id that merely starts with the same
  // digits, such as 10 for 1, would not pass.
  EXPECT_EQ(collected.rfind(std::to_string(f.first) + " \xE2\x80\x94 ", 0), 0u) << real.out;
  EXPECT_NE(collected.find("; row removed: true"), std::string::npos);
  // An index was opened this time, so its free pages must be reported as a measurement.
  EXPECT_EQ(value_of(real.out, "index_freelist").find("UNMEASURED"), std::string::npos);
  // A further plan finds nothing to collect, which confirms from the database that the row is gone
  // while the active generation remains.
  EXPECT_EQ(value_of(f.run({"plugin", "gc", "--dry-run"}).out, "gc_generations"), "0 to collect, 1 retained");
}

}  // namespace
}  // namespace vossik::cli::testing
