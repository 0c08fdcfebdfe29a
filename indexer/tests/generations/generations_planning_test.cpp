// Re-extraction planning between two activations over a walked tree, the
// project walk, and the reindex domain measured from a project and its index.
#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/planning.hpp"

namespace vossik::indexer::generations {
namespace {

using pipeline::testing::ProjectTest;
using C = ReindexCause;
namespace fs = std::filesystem;

package::Claim ext_claim(std::string language, std::string ext) {
  package::Claim c;
  c.language = std::move(language);
  // The claim has this one include key, so a file matches by extension alone, at any depth: "txt"
  // takes both a.txt and sub/c.txt. The extension is passed without its dot.
  c.include.push_back(package::ClaimKey{package::ClaimKeyKind::kExtension, false, std::move(ext)});
  return c;
}

package::PlannedPackage planned(std::string key, char digest_fill, std::vector<package::Claim> claims,
                                std::vector<std::string> capabilities = {}) {
  package::PlannedPackage p;
  p.package_key = std::move(key);
  // The fill character repeated 64 times makes the digest, so two packages built with '1' have
  // equal digests and '1' against '2' is a changed package.
  p.digest = "sha256:" + std::string(64, digest_fill);
  // This identity is the same for each package built here. A test that expects the
  // ExtractionIdentity cause gets it by changing digest_fill or by adding the package to one side
  // only.
  p.extraction_identity = "sha256:" + std::string(64, 'e');
  p.claims = std::move(claims);
  p.capabilities = std::move(capabilities);
  return p;
}

// Each entry pairs a path with the keys of the packages that already contributed to it. An empty
// list means that no package did, so the file can only be planned through claims or a whole-tree
// cause.
std::vector<WalkedFile> walked(std::vector<std::pair<std::string, std::vector<std::string>>> files) {
  std::vector<WalkedFile> out;
  for (auto& [path, claimers] : files) {
    WalkedFile f;
    f.path = path;
    f.active_claimers = claimers;
    out.push_back(std::move(f));
  }
  return out;
}

// The knobs argument is left empty on both sides, so two activations made here can differ only in
// their packages and their engine text.
PlanningActivation side(std::vector<package::PlannedPackage> packages, std::string_view engine = ENGINE_IDENTITY_TEXT) {
  return planning_activation(std::move(packages), {}, host_identity(engine));
}

std::vector<PlannedFile> files_of(const ReextractionPlan& plan) { return plan.files; }

TEST(Planning, IdenticalActivationsPlanNothing) {
  const auto tree = walked({{"a.txt", {}}, {"b.py", {}}});
  const auto a = side({planned("demo.lang", '1', {ext_claim("demo.lang/demo", "txt")})});
  const ReextractionPlan plan = plan_reextraction(a, a, tree);
  EXPECT_TRUE(plan.files.empty());
  EXPECT_TRUE(plan.whole_tree.empty());
  // walked counts the files of the tree, not the planned ones, so it stays 2 while nothing is
  // queued.
  EXPECT_EQ(plan.walked, 2u);
}

TEST(Planning, FirstApprovalExtractsOnlyTheClaimedFilesWhateverTheEngineTexts) {
  const auto tree = walked({{"a.txt", {}}, {"b.py", {}}, {"sub/c.txt", {}}});
  // Before: no package, so the engine text is the compiled-in one; after:
  // the worker's build line. Only the claimed files move.
  const auto before = side({});
  const auto after = side({planned("demo.lang", '1', {ext_claim("demo.lang/demo", "txt")})}, "vossik-plugin-host x");
  const ReextractionPlan plan = plan_reextraction(before, after, tree);
  // b.py is missing because the txt claim doesn't match it. The last field of each entry is the
  // extract mark, and the entries are expected in path order.
  EXPECT_EQ(files_of(plan), (std::vector<PlannedFile>{{"a.txt", {C::NewClaim, C::ExtractionIdentity}, true},
                                                      {"sub/c.txt", {C::NewClaim, C::ExtractionIdentity}, true}}));
  EXPECT_TRUE(plan.whole_tree.empty());
  // With a package on both sides the engine text does matter.
  const auto both = side({planned("demo.lang", '1', {ext_claim("demo.lang/demo", "txt")})});
  // Both sides now hold the same package and differ in the engine text alone. That cause is not
  // tied to a claim, so b.py is queued as well and the count is 3 instead of 2.
  const ReextractionPlan host = plan_reextraction(both, after, tree);
  EXPECT_EQ(host.whole_tree, std::vector<C>{C::HostIdentity});
  EXPECT_EQ(host.files.size(), 3u);
}

TEST(Planning, CapabilityChangeResolvesEveryFileAgain) {
  const auto tree = walked({{"a.txt", {}}, {"b.py", {}}});
  const auto claim = ext_claim("demo.lang/demo", "txt");
  const ReextractionPlan plan = plan_reextraction(side({planned("demo.lang", '1', {claim})}),
                                                  side({planned("demo.lang", '1', {claim}, {"member_candidate"})}), tree);
  // The digest and the claim are equal on both sides, so nothing has to be extracted again. Even
  // the claimed a.txt carries extract = false and is only resolved anew.
  EXPECT_EQ(files_of(plan), (std::vector<PlannedFile>{{"a.txt", {C::Capability}, false}, {"b.py", {C::Capability}, false}}));
  EXPECT_EQ(plan.whole_tree, std::vector<C>{C::Capability});
}

TEST(Planning, NewIdentityMarksClaimedAndContributedFilesAndKeepsTheExtractMark) {
  // gen.txt is no longer claimed by anybody but the package contributed it.
  const auto tree = walked({{"a.txt", {"demo.lang"}}, {"gen.old", {"demo.lang"}}, {"b.py", {}}});
  const auto before = side({planned("demo.lang", '1', {ext_claim("demo.lang/demo", "txt")})});
  // Digest and capabilities change together, so a per-file cause and a whole-tree cause meet on
  // the same files.
  auto next = planned("demo.lang", '2', {ext_claim("demo.lang/demo", "txt")}, {"member_candidate"});
  const ReextractionPlan plan = plan_reextraction(before, side({next}), tree);
  // The capability cause alone gives extract = false, as b.py shows. When it is added to a file
  // that another cause already marked, the mark must survive. gen.old has no ExtractionIdentity
  // because the txt claim doesn't match it; its prior contribution alone sets extract.
  EXPECT_EQ(files_of(plan),
            (std::vector<PlannedFile>{{"a.txt", {C::PriorContribution, C::ExtractionIdentity, C::Capability}, true},
                                      {"b.py", {C::Capability}, false},
                                      {"gen.old", {C::PriorContribution, C::Capability}, true}}));
}

TEST(Planning, AClaimOnEveryPathHasNoBound) {
  const auto tree = walked({{"a.txt", {}}, {"b.py", {}}});
  package::Claim everything;
  everything.language = "demo.lang/demo";
  everything.include.push_back(package::ClaimKey{package::ClaimKeyKind::kSuffix, false, ""});
  const ReextractionPlan plan = plan_reextraction(side({}), side({planned("demo.lang", '1', {everything})}), tree);
  // A claim that can't be narrowed to some paths is reported as a whole-tree cause. OldClaim is
  // listed beside NewClaim although the before side has no package.
  EXPECT_EQ(plan.whole_tree, (std::vector<C>{C::OldClaim, C::NewClaim}));
  EXPECT_EQ(plan.files.size(), 2u);
  for (const auto& f : plan.files) EXPECT_TRUE(f.extract);
}

TEST(Planning, CrossJoinPrefix) {
  EXPECT_EQ(cross_join_prefix(""), "");
  // In SQLite, CROSS JOIN keeps the left table in the outer loop, so the added word fixes the join
  // order.
  EXPECT_EQ(cross_join_prefix("JOIN pool_admit pa"), "CROSS JOIN pool_admit pa");
}

class Domain : public ProjectTest {};

TEST_F(Domain, MeasuredOnTheWalkedTreeAndTheRecordedContributions) {
  write("a.txt", "x\n");
  write("sub/b.txt", "y\n");
  write("c.py", "def c():\n    pass\n");
  // The walk yields files only, so this directory must not show up in the paths compared below.
  fs::create_directories(path("empty-dir"));
  const fs::path db = root_ / ".vossik" / "index.db";
  const std::vector<package::PlannedPackage> after = {planned("demo.lang", '1', {ext_claim("demo.lang/demo", "txt")})};

  const fs::path missing = base_ / "nowhere.db";
  // Planning against an index that doesn't exist still succeeds. It falls back to the tree and
  // says so in its basis text, path included.
  DomainPlan unread = plan_domain(root_, missing, {}, after);
  EXPECT_EQ(unread.basis.text(), "walked tree only (no index at " + missing.string() + ")");

  run_ok();
  auto walk = walk_project_files(root_);
  ASSERT_TRUE(walk.ok());
  std::vector<std::string> paths;
  for (const auto& f : *walk) paths.push_back(f.path);
  // The run has put its index under root_/.vossik by now, and the walk must leave it out.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.py", "sub/b.txt"}));

  DomainPlan plan = plan_domain(root_, db, {}, after);
  EXPECT_EQ(plan.basis.text(), "walked tree + recorded contributions");
  EXPECT_EQ(plan.walked, 3u);
  // Of the three walked files, a.txt and sub/b.txt match the txt claim. Both need extraction,
  // giving reparse 2 and reresolve 0, while c.py is walked but not planned.
  EXPECT_EQ(plan.files, 2u);
  EXPECT_EQ(plan.reparse, 2u);
  EXPECT_EQ(plan.reresolve, 0u);
  EXPECT_EQ(plan.causes, (std::vector<C>{C::NewClaim, C::ExtractionIdentity}));
  // A planned file is counted in exactly one of the two groups.
  EXPECT_EQ(plan.reparse + plan.reresolve, plan.files);
  EXPECT_EQ(unread.files, plan.files);

  // The domain the operator sees is the plan a build from the same sides
  // queues, engine texts aside.
  const auto knobs = index_knobs_text(root_);
  auto walked_now = walk_with_active_claims(conn(), root_);
  ASSERT_TRUE(walked_now.ok());
  // The engine texts differ here, but the before side has no package, so that difference must not
  // pull in c.py.
  const ReextractionPlan build = plan_reextraction(planning_activation({}, knobs, host_identity(ENGINE_IDENTITY_TEXT)),
                                                   planning_activation(after, knobs, host_identity("worker line")),
                                                   *walked_now);
  std::uint64_t reparse = 0;
  // The extract mark is what separates a reparse from a mere reresolve.
  for (const auto& f : build.files) reparse += f.extract ? 1 : 0;
  EXPECT_EQ(reparse, plan.reparse);
  EXPECT_EQ(build.files.size(), plan.files);
}

}  // namespace
}  // namespace vossik::indexer::generations
