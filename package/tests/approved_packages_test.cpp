// A project's approved packages planned for activation.
#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "vossik/package/approved_packages.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The members are initialised in the order they are declared, and store_ needs both tmp_ and
// seed_, so it has to stay last. On teardown the store then goes before its directory.
class ApprovedTest : public ::testing::Test {
 protected:
  ApprovedTest() : seed_(test_seed(7)), store_(tmp_.path() / "store", test_public_key(seed_)) {}

  // Builds, signs and installs a package, then returns its digest. A different grammar text
  // changes the bytes and so the digest, which lets one test hold several packages under the same
  // id.
  std::string install(std::string_view grammar, std::string_view extra = "") {
    const std::string bytes = demo_package(std::string(kValidManifest) + std::string(extra), grammar);
    const std::string digest = digest_of(bytes);
    // Skips the seven characters of "sha256:" and takes eight hex digits, so packages with
    // different contents get different file names.
    const fs::path source = tmp_.path() / (digest.substr(7, 8) + ".qar");
    write_bytes(source, bytes);
    // The signature goes beside the package under the same name with an s added, and has to be
    // there before install is called.
    write_bytes(source.string() + "s", signature_for(digest, seed_));
    auto installed = store_.install(source, bytes, digest);
    EXPECT_TRUE(installed.ok()) << installed.error().text();
    return digest;
  }

  StoreTempDir tmp_;
  SecretSeed seed_;
  Store store_;
};

TEST_F(ApprovedTest, LiveApprovalsPlannedSupersededAndUnusableSetApart) {
  // Both packages share the id demo.lang, so the approval with sequence 5 should replace the one
  // with 3. The other two digests were never installed, and the last is also in uppercase hex.
  const std::string d3 = install("three");
  const std::string d5 = install("five", "[capabilities]\nresolver = [\"member_candidate\"]\n");
  const std::string missing = "sha256:" + std::string(64, '9');
  const std::string upper = "sha256:" + std::string(64, 'A');
  ApprovalRecord record;
  record.approvals = {{d3, "demo.lang", {}, {}, std::nullopt, false, 3},
                      {d5, "demo.lang", {"member_candidate"}, {}, std::nullopt, false, 5},
                      {missing, "x", {}, {}, std::nullopt, false, 6},
                      {upper, "x", {}, {}, std::nullopt, false, 7}};
  const ApprovedCollection collection = collect_approved_packages(store_, record);
  ASSERT_EQ(collection.planned.size(), 1u);
  EXPECT_EQ(collection.planned[0].digest, d5);
  EXPECT_EQ(collection.planned[0].package_key, "demo.lang");
  EXPECT_EQ(collection.planned[0].capabilities, std::vector<std::string>{"member_candidate"});
  EXPECT_EQ(collection.unusable, (std::vector<std::string>{missing, upper}));
  // The superseded digest is neither planned nor unusable, but it stays listed here after the
  // winner.
  EXPECT_EQ(collection.digests_by_package.at("demo.lang"), (std::vector<std::string>{d5, d3}));

  // A recorded grant the package no longer requests plans to nothing.
  record.approvals = {{d3, "demo.lang", {"member_candidate"}, {}, std::nullopt, true, 1}};
  // The package d3 was installed without a capabilities section, so the recorded grant is dropped
  // while the package itself is still planned.
  const ApprovedCollection stale = collect_approved_packages(store_, record);
  ASSERT_EQ(stale.planned.size(), 1u);
  EXPECT_TRUE(stale.planned[0].capabilities.empty());
  EXPECT_FALSE(stale.planned[0].derived_names);
}

TEST_F(ApprovedTest, EqualSequenceKeepsTheLowerDigest) {
  const std::string a = install("a");
  const std::string b = install("b");
  ApprovalRecord record;
  record.approvals = {{a, "demo.lang", {}, {}, std::nullopt, false, 4}, {b, "demo.lang", {}, {}, std::nullopt, false, 4}};
  const ApprovedCollection collection = collect_approved_packages(store_, record);
  ASSERT_EQ(collection.planned.size(), 1u);
  // Which of the two contents hashes lower is not known in advance, so the expected winner is
  // computed. The loser is superseded and must not show up as unusable.
  EXPECT_EQ(collection.planned[0].digest, std::min(a, b));
  EXPECT_TRUE(collection.unusable.empty());
}

// An add measures its package before the bytes are installed: the verified
// package stands in for the store's copy of its own digest only.
TEST_F(ApprovedTest, PendingPackageStandsInForItsMissingBytes) {
  const std::string bytes = demo_package(kValidManifest, "pending");
  const std::string digest = digest_of(bytes);
  // The archive is opened from memory and never installed, so the store has no copy of this
  // digest.
  auto opened = open_package_archive(tmp_.path() / "pending.qar", bytes);
  ASSERT_TRUE(opened.ok());
  const std::string other = "sha256:" + std::string(64, '9');
  ApprovalRecord record;
  record.approvals = {{digest, "demo.lang", {}, {}, std::nullopt, false, 1},
                      {other, "x", {}, {}, std::nullopt, false, 2}};
  // The same record is planned first without the pending package, which shows that the later
  // success comes from the extra argument alone.
  EXPECT_TRUE(collect_approved_packages(store_, record).planned.empty());
  const ApprovedCollection collection = collect_approved_packages(store_, record, &opened.value());
  ASSERT_EQ(collection.planned.size(), 1u);
  EXPECT_EQ(collection.planned[0].digest, digest);
  // The pending package must not cover for another missing digest, so this one is still reported.
  EXPECT_EQ(collection.unusable, std::vector<std::string>{other});
}

}  // namespace
}  // namespace vossik::package
