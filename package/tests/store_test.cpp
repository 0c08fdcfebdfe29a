// The user package store: install, load with re-verification, listing,
// removal, staging directories and the store/project disjointness check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "store_test_support.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would be measured by its own mode and not by its target's. The
// mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
// plain owner-only file compares equal to 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary directory holding a signed package in a download folder. The
// store root beside it does not exist until something is installed, and RefusalsWithWitnesses
// relies on that.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : first_party_seed_(test_seed(7)),
        publisher_seed_(test_seed(9)),
        store_(tmp_.path() / "home" / ".vossik", test_public_key(first_party_seed_)),
        bytes_(demo_package()),
        digest_(digest_of(bytes_)),
        source_(tmp_.path() / "dl" / "demo.qar") {
    write_bytes(source_, bytes_);
    // The signature sits beside the package under the same name with an "s" appended, so demo.qar
    // pairs with demo.qars. install is given only the package path, so a test changes the signer
    // by overwriting this file.
    write_bytes(source_.string() + "s", signature_for(digest_, first_party_seed_));
  }

  // Members are initialised in declaration order: store_ and source_ need tmp_, store_ needs the
  // first-party seed, and digest_ needs bytes_. Reordering these lines would read members before
  // they are built.
  StoreTempDir tmp_;
  SecretSeed first_party_seed_;
  // The store is not told of this key, so its signatures are refused until a test writes an anchor
  // for it.
  SecretSeed publisher_seed_;
  Store store_;
  std::string bytes_;
  std::string digest_;
  fs::path source_;
};

TEST_F(StoreTest, InstallFilesPackageAndSignatureOwnerOnlyAndGetReturnsTheSamePackage) {
  auto installed = store_.install(source_, bytes_, digest_);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  const fs::path qar = store_package_path(store_.root(), digest_);
  // The first 7 characters of a digest are "sha256:". The file name keeps the hex digits after
  // them and has an underscore in place of the colon.
  EXPECT_EQ(qar.filename().string(), "sha256_" + digest_.substr(7) + ".qar");
  EXPECT_EQ(read_bytes(qar), bytes_);
  EXPECT_EQ(read_bytes(store_signature_path(store_.root(), digest_)),
            read_bytes(source_.string() + "s"));
  EXPECT_EQ(mode_of(qar), 0600u);
  EXPECT_EQ(mode_of(store_signature_path(store_.root(), digest_)), 0600u);
  // The empty name stands for the root itself. One install has to create the whole tree, including
  // directories this test never fills.
  for (const char* dir : {"", "packages", "approvals", "verdicts", "trust"})
    EXPECT_EQ(mode_of(store_.root() / dir), 0700u) << dir;

  auto got = store_.get(digest_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().digest, installed.value().digest);
  EXPECT_EQ(got.value().extraction_identity, installed.value().extraction_identity);
  EXPECT_EQ(got.value().package_id, "demo.lang");
  EXPECT_EQ(got.value().version, "1.0.0");
  EXPECT_EQ(got.value().language_ids, std::vector<std::string>{"demo.lang/demo"});
  // The loaded package points at the store's copy, not at the download it came from.
  EXPECT_EQ(got.value().source_path, qar);
  EXPECT_FALSE(got.value().resolver_capabilities.has_value());
}

TEST_F(StoreTest, DeniedAnchorStopsLoadingUntilRestored) {
  ASSERT_TRUE(store_.install(source_, bytes_, digest_).ok());
  const PublicKey key = test_public_key(first_party_seed_);
  // The anchor is written after a successful install, so the refusal below shows that trust is
  // judged again at load time. A denial also outranks the key given to the store's constructor.
  const fs::path anchor = write_anchor(store_.root(), key, "first party", /*denied=*/true);
  auto refused = store_.get(digest_);
  ASSERT_FALSE(refused.ok());
  const fs::path sig = store_signature_path(store_.root(), digest_);
  EXPECT_EQ(refused.error().reason, "signature_untrusted");
  EXPECT_EQ(refused.error().witness,
            sig.string() + ": signature_untrusted (trusted_keys = 0, observed 1) at " + hex32(key) +
                " \xE2\x80\x94 " + std::string(kUnsignedPackageHint))
      << refused.error().witness;
  write_anchor(store_.root(), key, "first party", /*denied=*/false);
  EXPECT_TRUE(store_.get(digest_).ok());
  // With no anchor left the load still passes, because the constructor's key is trusted without
  // one.
  fs::remove(anchor);
  EXPECT_TRUE(store_.get(digest_).ok());
}

// The cases run in order on one store: the first two need it empty, the later ones damage a good
// install, and the flipped byte is put back before the signature is deleted.
TEST_F(StoreTest, RefusalsWithWitnesses) {
  const fs::path packages = store_.root() / "packages";
  // Pinned digest mismatch: nothing written.
  const std::string other = "sha256:" + std::string(64, 'a');
  auto mismatch = store_.install(source_, bytes_, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(),
            "digest_mismatch: " + source_.string() + " is " + digest_ + ", not the pinned " + other);
  // Even the root directory is missing, so the pinned digest is compared before any directory is
  // made.
  EXPECT_FALSE(fs::exists(store_.root()));

  // Not installed.
  auto absent = store_.get(digest_);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(),
            "package_requested_not_installed: " + digest_ + " is not in " + packages.string());

  ASSERT_TRUE(store_.install(source_, bytes_, digest_).ok());

  // A container copied under another digest's name.
  const std::string bytes2 = demo_package(kValidManifest, "other grammar");
  const std::string digest2 = digest_of(bytes2);
  // Only the container is copied, so digest2 has no signature in the store. The expected error is
  // still digest_mismatch, which means the content is hashed and compared with its name before a
  // signature is looked for.
  fs::copy_file(store_package_path(store_.root(), digest_), store_package_path(store_.root(), digest2));
  auto copied = store_.get(digest2);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text(), "digest_mismatch: " + store_package_path(store_.root(), digest2).string() +
                                       " holds " + digest_ + " and is filed under " + digest2);

  // A flipped package byte.
  std::string flipped = bytes_;
  // Flipping the lowest bit of the last byte keeps the length the same, so a size comparison could
  // not notice it.
  flipped[flipped.size() - 1] ^= 1;
  write_bytes(store_package_path(store_.root(), digest_), flipped);
  auto changed = store_.get(digest_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().reason, "digest_mismatch");
  write_bytes(store_package_path(store_.root(), digest_), bytes_);

  // A deleted signature.
  const fs::path sig = store_signature_path(store_.root(), digest_);
  fs::remove(sig);
  auto missing = store_.get(digest_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().witness,
            digest_ + " has no detached signature at " + sig.string() +
                ": No such file or directory. Unsigned packages are refused and there is no flag "
                "that accepts one \xE2\x80\x94 " + std::string(kUnsignedPackageHint));
  EXPECT_EQ(missing.error().reason, "signature_missing");
  // An empty optional means success. Removal works although the signature is already gone, and a
  // second call reports the package as not installed.
  EXPECT_FALSE(remove_store_package(store_.root(), digest_).has_value());
  auto gone = remove_store_package(store_.root(), digest_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->reason, "package_requested_not_installed");
}

TEST_F(StoreTest, SignatureByAnUntrustedKeyIsRefusedAndTrustedOnceAnchored) {
  write_bytes(source_.string() + "s", signature_for(digest_, publisher_seed_));
  auto refused = store_.install(source_, bytes_, digest_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason, "signature_untrusted");
  // The refusal comes before the package is filed, so no container is left behind under its
  // digest.
  EXPECT_FALSE(fs::exists(store_package_path(store_.root(), digest_)));
  write_anchor(store_.root(), test_public_key(publisher_seed_));
  auto installed = store_.install(source_, bytes_, digest_);
  EXPECT_TRUE(installed.ok()) << installed.error().text();
}

TEST_F(StoreTest, UnsignedMalformedPackageIsRefusedForItsSignature) {
  const std::string bad = demo_package("package_format = 1\n");
  const fs::path path = tmp_.path() / "bad.qar";
  write_bytes(path, bad);
  auto refused = store_.install(path, bad, digest_of(bad));
  ASSERT_FALSE(refused.ok());
  // The manifest is broken as well, so this reason proves that the signature is checked first and
  // unsigned content is not judged.
  EXPECT_EQ(refused.error().reason, "signature_missing");
  // Signed, the manifest is judged.
  write_bytes(path.string() + "s", signature_for(digest_of(bad), first_party_seed_));
  auto malformed = store_.install(path, bad, digest_of(bad));
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().reason, "archive_refused");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(malformed.error().witness.rfind(path.string() + ": manifest.missing_field", 0), 0u)
      << malformed.error().witness;
}

TEST_F(StoreTest, ListingSkipsOtherNamesAndNeverBlocksOnAFifo) {
  ASSERT_TRUE(store_.install(source_, bytes_, digest_).ok());
  const fs::path packages = store_.root() / "packages";
  // A different case, a longer suffix or an empty stem makes a name foreign: such files appear
  // neither as packages nor as failures.
  for (const char* name : {"x.QAR", "x.qars", ".qar", "notes.txt"}) write_bytes(packages / name, "x");
  fs::create_directory(packages / "y.qar");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The FIFO and the directory do carry the .qar suffix, so both are reported as failures.
  ASSERT_EQ(::mkfifo((packages / "x.qar").c_str(), 0600), 0);
  auto listing = std::async(std::launch::async, [&] { return list_store_packages(store_.root()); });
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const StoreListing result = listing.get();
  ASSERT_EQ(result.packages.size(), 1u);
  EXPECT_EQ(result.packages[0].digest, digest_);
  ASSERT_EQ(result.failures.size(), 2u);
  // Directory iteration has no fixed order, so this relies on the listing giving its failures by
  // name, x.qar before y.qar.
  EXPECT_EQ(result.failures[0].first, packages / "x.qar");
  EXPECT_EQ(result.failures[0].second.reason, "store_unavailable");
  EXPECT_EQ(result.failures[1].first, packages / "y.qar");
  // The FIFO cannot hang a load either.
  auto fifo_get = std::async(std::launch::async, [&] { return store_.get(digest_); });
  ASSERT_EQ(fifo_get.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A root that does not exist gives an empty listing, not an error.
  EXPECT_TRUE(list_store_packages(tmp_.path() / "nowhere").packages.empty());
}

TEST_F(StoreTest, OversizedPackageFileIsRefusedAsTooLarge) {
  ASSERT_TRUE(store_.install(source_, bytes_, digest_).ok());
  const fs::path qar = store_package_path(store_.root(), digest_);
  // Growing the file by a hole avoids writing 256 MiB. The padding changes the digest too, so the
  // expected reason shows that size is judged before content.
  fs::resize_file(qar, MAX_PACKAGE_BYTES + 1);  // sparse
  auto refused = store_.get(digest_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "archive_refused: " + qar.string() +
                                        ": package.too_large (MAX_PACKAGE_BYTES = 268435456, "
                                        "observed 268435457)");
}

TEST_F(StoreTest, StoreAndProjectMustBeDisjoint) {
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work / "proj");
  fs::create_directories(tmp_.path() / "work2");
  // Overlap is refused in both directions: equal paths, a store inside the project and a project
  // inside the store. Paths that do not exist yet count too, as in new/store. The work2 row guards
  // against comparing text prefixes, since "work2" starts with "work" but is only a sibling.
  struct Case {
    fs::path store;
    fs::path project;
    bool refused;
  } cases[] = {
      {work / "proj", work / "proj", true},
      {work / "proj" / ".vossik", work / "proj", true},
      {work, work / "proj", true},
      {work / "proj" / "new" / "store", work / "proj", true},
      {tmp_.path() / "work2", work, false},
      {tmp_.path() / "home" / ".vossik", work / "proj", false},
  };
  for (const auto& c : cases) {
    auto checked = check_store_disjoint(c.store, c.project);
    EXPECT_EQ(!checked.ok(), c.refused) << c.store << " " << c.project;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().text(),
                "store_not_user_scoped: the package store " + c.store.string() + " and the project " +
                    c.project.string() +
                    " are not disjoint; a project that can write the store grants itself every "
                    "capability");
    }
  }
}

TEST(StagingDir, FreshOwnerOnlyDirectoriesNeverReused) {
  auto a = create_staging_dir();
  auto b = create_staging_dir();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  // With process id 4711 the name starts with "vossik-plugin-stage.4711." and what follows has to
  // tell a from b.
  EXPECT_EQ(a.value().filename().string().rfind("vossik-plugin-stage." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(mode_of(a.value()), 0700u);
  // The directories belong to the caller, so the test deletes them itself.
  fs::remove_all(a.value());
  fs::remove_all(b.value());
}

}  // namespace
}  // namespace vossik::package
