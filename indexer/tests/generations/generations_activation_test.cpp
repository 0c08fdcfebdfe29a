// Activation of approved packages against a real user store with signed
// fixture packages and the scripted stand-in worker: the live digest of a
// package id, refusals with their log events and witnesses, in-tree
// requests, staging failures and grants that no longer validate.
#include <gtest/gtest.h>

#include "generations/generations_test_support.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::indexer::generations {
namespace {

using namespace testing;
using pipeline::testing::LogCapture;
using pipeline::testing::write_file;

// Cases first arrange the state (installed packages, approvals, files in the project's plugin
// directory), then call activate() and read the outcome's lists. A package that was turned down
// before staging shows up in `refused`, one whose payload or claims did not hold shows up in
// `failed`, and held_digests() names those whose existing rows must stay.
class Activate : public PluginProject {
 protected:
  ActivationOutcome activate() { return activate_for_project(root_, kFakeWorker); }
};

TEST_F(Activate, NothingApprovedOrRequestedIsEmptyAndSilent) {
  LogCapture log;
  ActivationOutcome out = activate();
  EXPECT_TRUE(out.empty());
  // Counts by the module's log name rather than by one message, so no line from the activation
  // code may appear, whatever its text.
  EXPECT_EQ(log.count("vossik_indexer::packages"), 0u);
}

TEST_F(Activate, TheLaterApprovalOfOnePackageIdIsLive) {
  // Both packages carry the same manifest and so the same package id; only the last argument
  // differs, which is enough to give them different digests.
  const std::string first = install(demo_package("answer kind 1\n", demo_manifest(), "grammar-a"));
  const std::string second = install(demo_package("answer kind 1\n", demo_manifest(), "grammar-b"));
  // The number orders the approvals. The package installed first gets 7 and the other 3, so the
  // winner shows that approval order decides, not install order.
  approve(first, 7);
  approve(second, 3);
  LogCapture log("info");
  ActivationOutcome out = activate();
  ASSERT_EQ(out.active.size(), 1u);
  EXPECT_EQ(out.active[0]->digest, first);
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].reason, "package_id_already_active");
  EXPECT_EQ(out.refused[0].digest, second);
  EXPECT_EQ(out.refused[0].request, package::store_package_path(store_, second));
  // The witness is compared in full because it tells the operator which two commands resolve the
  // clash, each with the right digest: `enable` for the refused one, `disable` for the live one.
  EXPECT_EQ(out.refused[0].witness,
            "`demo.lang` is already active here as " + first +
                ", and two digests of one package id would mint the same `<package id>/<local id>` language. Both "
                "grants stand; this one is not staged, not compiled and not run. `vossik plugin enable " +
                second + "` approves it again and makes it the active one, keeping both grants; `vossik plugin disable " +
                first + "` withdraws the other instead");
  // The losing digest is reported twice: as a refusal with its reason, and here grouped under the
  // package id beside the live digest.
  ASSERT_EQ(out.shadowed.size(), 1u);
  EXPECT_EQ(out.shadowed[0].package_id, "demo.lang");
  EXPECT_EQ(out.shadowed[0].live, first);
  EXPECT_EQ(out.shadowed[0].others, std::vector<std::string>{second});
  EXPECT_EQ(log.count("another digest of this package id is the live one here"), 1u);
  EXPECT_EQ(log.count("plugin package active"), 1u);
  // Shadowing holds nothing: the other digest's rows are re-routed as usual.
  EXPECT_TRUE(out.held_digests().empty());
}

TEST_F(Activate, UpperCaseDigestIsNotAnInstallIdentity) {
  const std::string digest = install(demo_package("answer kind 1\n"));
  std::string upper = digest;
  // Upper-cases from index 7 on and leaves the first seven characters as they are. The digest
  // still spells the same hex value, so only the strict check on its form can turn it down.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A digest without any letters after the prefix would come through unchanged and be valid, so
  // one character is then forced to 'A'.
  if (upper == digest) upper[7] = 'A';
  approve(upper, 1);
  LogCapture log;
  ActivationOutcome out = activate();
  EXPECT_TRUE(out.active.empty());
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].reason, "archive_refused");
  EXPECT_EQ(out.refused[0].witness, "`" + upper + "` is not an install identity");
  // A malformed digest yields no package file path, so the refusal points at the packages
  // directory instead.
  EXPECT_EQ(out.refused[0].request, package::store_packages_dir(store_));
  EXPECT_EQ(log.count("vossik_indexer::packages"), 0u);
}

TEST_F(Activate, MissingStoreFileWithTheSameBytesInTree) {
  const std::string bytes = demo_package("answer kind 1\n");
  const std::string digest = install(bytes);
  approve(digest, 1);
  // The approval stays while the stored file goes. The copy written into the project next has the
  // same bytes and therefore the same digest, yet it must not stand in for the store's copy.
  fs::remove(package::store_package_path(store_, digest));
  write_file(project_plugins_dir(root_) / "pkg.qar", bytes);
  LogCapture log("info");
  ActivationOutcome out = activate();
  EXPECT_TRUE(out.active.empty());
  // One refusal, not two: the in-tree file matches an approved digest, so it adds only a log line
  // of its own.
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].digest, digest);
  EXPECT_EQ(out.refused[0].request, package::store_package_path(store_, digest));
  EXPECT_TRUE(out.refused[0].approved);
  EXPECT_EQ(log.count("an approved package's bytes are not usable; it is not active"), 1u);
  EXPECT_EQ(log.count("an in-tree package request is approved; the store's copy is what runs"), 1u);
  // A store that lost the file may get it back: the package's rows are held.
  EXPECT_EQ(out.held_digests(), std::vector<std::string>{digest});
}

TEST_F(Activate, UnapprovedInTreeRequestNamesTheRecordOfAnotherRoot) {
  package::ApprovalRecord other = package::fresh_approval_record(base_ / "elsewhere");
  fs::create_directories(base_ / "elsewhere");
  other.project_root = (base_ / "elsewhere").string();
  // The record sits at the path that belongs to root_ but names another project root inside. It is
  // found and then ignored, so it grants nothing here.
  const fs::path record_path = package::approvals_file_path(store_, root_);
  write_file(record_path, package::encode_approval_record(other).value());
  const std::string bytes = demo_package("answer kind 1\n");
  write_file(project_plugins_dir(root_) / "want.qar", bytes);
  // The package was never installed, so its digest is worked out from the bytes to compare with
  // the one activation reports.
  const std::string digest = digest_of(bytes);
  LogCapture log;
  ActivationOutcome out = activate();
  ASSERT_EQ(out.refused.size(), 1u);
  const RequestRefusal& r = out.refused[0];
  EXPECT_EQ(r.reason, "package_requested_not_installed");
  EXPECT_EQ(r.digest, digest);
  const fs::path request = project_plugins_dir(root_) / "want.qar";
  // The witness has to say that a record exists and whose root it names; otherwise the operator
  // would see only "not approved" in spite of a record being there.
  EXPECT_EQ(r.witness, request.string() + " requests " + digest + ", which is not approved for " + root_.string() +
                           " (approval record: IGNORED, it records project root " + (base_ / "elsewhere").string() +
                           "); `vossik plugin install <file> --sha256 " + digest + "` then `vossik plugin enable " +
                           digest + "` is the grant");
  EXPECT_EQ(log.count("a package this project requests is NOT approved; it was not staged, not compiled and not run"),
            1u);
  // With no approved package there is nothing to stage, so no staging directory is held either.
  EXPECT_FALSE(out.staging);
}

TEST_F(Activate, UnreadableInTreeRequest) {
  write_file(project_plugins_dir(root_) / "bad.qar", "not a container");
  LogCapture log;
  ActivationOutcome out = activate();
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].reason, "archive_refused");
  // The bytes do not parse as a package, so the refusal carries no digest and the reader has to go
  // by the request path.
  EXPECT_FALSE(out.refused[0].digest);
  EXPECT_EQ(log.count("a package this project requests cannot be read"), 1u);
}

TEST_F(Activate, NoStagingDirectoryRefusesEveryApprovalAndStillJudgesRequests) {
  const std::string a = install(demo_package("answer kind 1\n", demo_manifest("demo.a"), "a"));
  const std::string b = install(demo_package("answer kind 1\n", demo_manifest("demo.b", "b"), "b"));
  approve(a, 1, {}, "demo.a");
  approve(b, 2, {}, "demo.b");
  write_file(project_plugins_dir(root_) / "x.qar", "junk");
  // Points temporary files at a directory that does not exist, which makes creating the staging
  // directory fail for both approvals at once.
  ScopedVar tmp("TMPDIR", (base_ / "no-such-dir").string());
  LogCapture log;
  ActivationOutcome out = activate();
  EXPECT_TRUE(out.active.empty());
  // Two approvals plus the junk file in the project. The approvals come first, in digest order,
  // hence the std::min below; the in-tree request follows and is still judged on its own content.
  ASSERT_EQ(out.refused.size(), 3u);
  const std::string lower = std::min(a, b);
  EXPECT_EQ(out.refused[0].digest, lower);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out.refused[i].reason, "store_unavailable");
    EXPECT_EQ(out.refused[i].request, package::store_approvals_dir(store_));
    // Only the start is fixed; the full text is printed on a mismatch.
    EXPECT_TRUE(out.refused[i].witness.starts_with("no staging directory: ")) << out.refused[i].witness;
  }
  EXPECT_EQ(out.refused[2].reason, "archive_refused");
  // Logged once for the whole run, although two packages are affected.
  EXPECT_EQ(log.count("cannot create a staging directory; approved packages are not active"), 1u);
}

TEST_F(Activate, AnApprovalThatNoLongerValidatesRunsWithAnEmptyGrant) {
  const std::string digest = install(demo_package("answer kind 1\n"));
  // Approves a capability that does not validate against this package. The package still becomes
  // active, but with nothing granted rather than with the part that might fit.
  approve(digest, 1, {"member_candidate"});
  LogCapture log("info");
  ActivationOutcome out = activate();
  ASSERT_EQ(out.active.size(), 1u);
  EXPECT_TRUE(out.active[0]->granted_capabilities.empty());
  EXPECT_FALSE(out.active[0]->derived_names_granted);
  EXPECT_EQ(log.count("an approval does not validate against this package; the grant is EMPTY"), 1u);
  const std::string text = log.text();
  const auto line = text.find("plugin package active");
  // Must stop the test here: substr with npos as its start would throw.
  ASSERT_NE(line, std::string::npos);
  // Cuts out the one "active" line, so the three field checks below cannot be met by text from
  // another log line.
  const std::string active_line = text.substr(line, text.find('\n', line) - line);
  EXPECT_NE(active_line.find("grant=\"(none)\""), std::string::npos) << active_line;
  EXPECT_NE(active_line.find("bridge_grant=\"(none)\""), std::string::npos) << active_line;
  EXPECT_NE(active_line.find("derived_names=false"), std::string::npos) << active_line;
}

TEST_F(Activate, StagingFailureOfThePayloadIsAPackageFailure) {
  // The script makes the worker exit with 23 during precompile. The package got past the approval
  // and store checks by then, so it lands in `failed` and not in `refused`.
  const std::string digest = install(demo_package("precompile exit 23\n"));
  approve(digest, 1);
  LogCapture log;
  ActivationOutcome out = activate();
  EXPECT_TRUE(out.active.empty());
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0].digest, digest);
  EXPECT_EQ(log.count("plugin package refused"), 1u);
  // A package whose payload did not load this time keeps its rows.
  EXPECT_EQ(out.held_digests(), std::vector<std::string>{digest});
}

TEST_F(Activate, UnresolvableStoreRefusesEveryInTreeRequest) {
  // A store inside the project is rejected, so no approval can be looked up and each request in
  // the tree is refused, in name order and without a digest.
  ScopedVar home("VOSSIK_HOME", (root_ / "inside").string());  // inside the project: not disjoint
  write_file(project_plugins_dir(root_) / "a.qar", "x");
  write_file(project_plugins_dir(root_) / "b.qar", "y");
  LogCapture log;
  ActivationOutcome out = activate();
  ASSERT_EQ(out.refused.size(), 2u);
  EXPECT_FALSE(out.refused[0].digest);
  EXPECT_EQ(out.refused[0].request, project_plugins_dir(root_) / "a.qar");
  // One log line carries the total of 2, rather than one line for each request.
  EXPECT_EQ(log.count("requests=2"), 1u) << log.text();
}

TEST_F(Activate, ClaimsGoToTheFirstPackageInDigestOrder) {
  const std::string one = install(demo_package("answer kind 1\n", demo_manifest("demo.one", "xyz"), "one"));
  const std::string two = install(demo_package("answer kind 1\n", demo_manifest("demo.two", "xyz"), "two"));
  // Two different package ids claim the same extension. The approval numbers 1 and 2 play no part
  // in who wins: the smaller digest does, unlike the case of two digests of one id.
  approve(one, 1, {}, "demo.one");
  approve(two, 2, {}, "demo.two");
  ActivationOutcome out = activate();
  // The second package's claim collides with the first's: one is active.
  ASSERT_EQ(out.active.size(), 1u);
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.active[0]->digest, std::min(one, two));
  EXPECT_EQ(abi::reason_code_str(out.failed[0].refusal.reason), "package.claim_conflict");
  // A hit pairs the claimed language with the package that owns it. The .py path has no claim
  // among the active packages and gives nothing, and the .xyz claim does not count as a displacing
  // one.
  auto hit = claim_for_path(out.active, "src/a.xyz");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, out.active[0]->claims[0].language);
  EXPECT_EQ(hit->second, out.active[0]);
  EXPECT_FALSE(claim_for_path(out.active, "src/a.py"));
  EXPECT_FALSE(displacing_claim_for_path(out.active, "src/a.xyz"));
}

TEST_F(Activate, StagingDirectoryGoesWithTheLastHolder) {
  const std::string digest = install(demo_package("answer kind 1\n"));
  approve(digest, 1);
  fs::path staged;
  {
    ActivationOutcome out = activate();
    ASSERT_TRUE(out.staging);
    // The path is copied out because the outcome, and with it the hold on the directory, ends with
    // this block. While the block lasts, the extractor module must exist on disk.
    staged = out.staging->path();
    ASSERT_EQ(out.active.size(), 1u);
    EXPECT_TRUE(fs::exists(out.active[0]->extractor_module));
  }
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace vossik::indexer::generations
