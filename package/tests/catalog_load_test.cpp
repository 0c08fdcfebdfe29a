// The distribution catalogue from a file, from a URL and built in: signature
// first, then parsing; lookup; installation by package id.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "vossik/testing/loopback_server.hpp"
#include "store_test_support.hpp"
#include "vossik/package/catalog_load.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// signature_for takes digest text, for the package and the catalogue alike, so the catalogue's raw
// bytes are hashed and rendered here before a test signs them.
std::string catalog_digest_text(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return render_sha256_identity(state.finish());
}

// The suite shares one loopback server and the directory it serves, while each test gets its own
// store, temporary directory and environment. Tests that write to the shared directory must put
// name_ in their file names to stay apart.
class CatalogLoadTest : public ::testing::Test {
 protected:
  // The directory comes first because the server is given its path. TearDownTestSuite deletes them
  // in the opposite order, so the directory outlives the server.
  static void SetUpTestSuite() {
    served_ = new StoreTempDir();
    server_ = new vossik::testing::LoopbackServer(VOSSIK_HTTP_TEST_SERVER, served_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
  }

  // The publisher signs with seed 9, while the store is given the public key of seed 7. The
  // publisher's key is therefore added with write_anchor, before a test loads a catalogue it
  // signed.
  CatalogLoadTest()
      : publisher_(test_seed(9)),
        store_(tmp_.path() / "store", test_public_key(test_seed(7))),
        tmpdir_guard_("TMPDIR", (tmp_.path() / "tmp").string()),
        path_guard_("TAVU_REGISTRY_PATH", std::nullopt),
        url_guard_("TAVU_REGISTRY_URL", std::nullopt) {
    // TMPDIR already points here through tmpdir_guard_, so the directory has to exist before the
    // first load. Starting empty, it lets the tests detect leftover staging with fs::is_empty.
    fs::create_directories(tmp_.path() / "tmp");
    write_anchor(store_.root(), test_public_key(publisher_));
    package_ = demo_package(kValidManifest, "catalogue grammar " + std::to_string(::getpid()));
    digest_ = digest_of(package_);
    // The process id and test name keep files in the shared served_ directory from overwriting
    // those of another test or a parallel run.
    name_ = "demo-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The catalogue text listing the served package under `digest`.
  std::string catalog_text(const std::string& digest) const {
    // `digest` fills both package_digest and extraction_identity, but the two URLs keep pointing
    // at the files of name_. A wrong digest thus gives a well-formed catalogue that disagrees with
    // the served archive, which the mismatch test relies on.
    return R"({"schema_version": 1, "vossik": {"version": "1", "tag": "v1", "binaries": [], )"
           R"("platforms": {"state": "unmeasured", "reason": "source"}}, "plugins": {"demo.lang": )"
           R"({"id": "demo.lang", "claims": ["demo"], "publisher": {"name": "P", "fingerprint": ")" +
           publisher_key_fingerprint(test_public_key(publisher_)) +
           R"("}, "latest_version": "1.0.0", "versions": {"1.0.0": {"package_digest": ")" + digest +
           R"(", "extraction_identity": ")" + digest + R"(", "archive": "demo.qar", "signature": "demo.qars", )"
           R"("url": ")" + server_->url("/files/" + name_ + ".qar") + R"(", "signature_url": ")" +
           server_->url("/files/" + name_ + ".qars") + R"(", "derived_names": false}}}}})";
  }

  // Serves the package and a catalogue (signed by `signer`) under the test's name.
  std::string serve_catalog(const std::string& text, const SecretSeed& signer, bool with_signature = true) {
    write_bytes(served_->path() / (name_ + ".qar"), package_);
    // The package signature covers the real digest_ and comes from publisher_, whatever digest the
    // catalogue text names and whichever key `signer` is. `signer` affects the catalogue's
    // signature alone.
    write_bytes(served_->path() / (name_ + ".qars"), signature_for(digest_, publisher_));
    write_bytes(served_->path() / (name_ + ".json"), text);
    if (with_signature)
      write_bytes(served_->path() / (name_ + ".json.sig"), signature_for(catalog_digest_text(text), signer));
    return server_->url("/files/" + name_ + ".json");
  }

  // The signature is placed at the catalogue's full path plus ".sig", the name the loader looks
  // for. The path is returned so that a test can replace or remove either file afterwards.
  fs::path write_catalog_file(const std::string& text, const SecretSeed& signer) {
    const fs::path path = tmp_.path() / "registry.json";
    write_bytes(path, text);
    write_bytes(path.string() + ".sig", signature_for(catalog_digest_text(text), signer));
    return path;
  }

  static StoreTempDir* served_;
  static vossik::testing::LoopbackServer* server_;
  // Members are initialised in declaration order, and store_ and tmpdir_guard_ are built from
  // tmp_.path(), so tmp_ has to stay above them. It is also destroyed after them.
  StoreTempDir tmp_;
  SecretSeed publisher_;
  Store store_;
  // The two registry variables are cleared so that settings from the developer's shell cannot
  // choose the catalogue source for a test.
  EnvGuard tmpdir_guard_, path_guard_, url_guard_;
  std::string package_;
  std::string digest_;
  std::string name_;
};
StoreTempDir* CatalogLoadTest::served_ = nullptr;
vossik::testing::LoopbackServer* CatalogLoadTest::server_ = nullptr;

// One catalogue file is taken through a series of states, each step starting from what the last
// one left on disk, so the order of the steps matters.
TEST_F(CatalogLoadTest, SignedFileLoadsUnsignedAndUntrustedAreRefused) {
  const std::string text = catalog_text(digest_);
  const fs::path path = write_catalog_file(text, publisher_);
  auto load = load_registry_catalog(store_, path.string());
  ASSERT_TRUE(load.ok()) << load.error().message;
  EXPECT_EQ(load.value().verified_by, publisher_key_fingerprint(test_public_key(publisher_)));
  EXPECT_EQ(load.value().signature_source, path.string() + ".sig");
  EXPECT_EQ(load.value().catalog_bytes, text.size());
  EXPECT_EQ(load.value().source, path.string());

  // Seed 3 signs the correct digest of unchanged text, which leaves the unknown key as the reason
  // to refuse: the code is signature_untrusted, not signature_invalid.
  write_bytes(path.string() + ".sig", signature_for(catalog_digest_text(text), test_seed(3)));
  auto untrusted = load_registry_catalog(store_, path.string());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().code, "signature_untrusted");

  // The accepted signature is put back first, so the key is no longer in question. The added space
  // leaves the JSON meaning the same but changes the digest, which shows that the signature covers
  // the raw bytes and not the parsed content.
  write_bytes(path.string() + ".sig", signature_for(catalog_digest_text(text), publisher_));
  write_bytes(path, text + " ");
  auto changed = load_registry_catalog(store_, path.string());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "signature_invalid");

  fs::remove(path.string() + ".sig");
  auto unsigned_file = load_registry_catalog(store_, path.string());
  ASSERT_FALSE(unsigned_file.ok());
  EXPECT_EQ(unsigned_file.error().code, "signature_missing");
  // The message is compared in full, so any change of wording has to be made here too. The bytes
  // \xE2\x80\x94 are an em dash in UTF-8.
  EXPECT_EQ(unsigned_file.error().message,
            "the distribution registry catalog at " + path.string() +
                " has no detached signature beside it. This build looked for exactly " + path.string() +
                ".sig and found nothing. A catalog decides which package bytes are fetched and which "
                "digest they are pinned to, so an UNSIGNED one is not a weaker catalog, it is a "
                "different question answered by whoever wrote that directory \xE2\x80\x94 and there is "
                "no flag that accepts one. Copy the `.sig` the release publishes beside the `.json`, or " +
                std::string(kUnsignedPackageHint));

  // At 785 bytes this is one over the ceiling of 784. The content is no signature at all, yet the
  // refusal speaks of size, so the length is judged before the content.
  write_bytes(path.string() + ".sig", std::string(785, 's'));
  auto oversized = load_registry_catalog(store_, path.string());
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().message,
            path.string() + ".sig is 785 bytes, over the MAX_SIGNATURE_FETCH_BYTES ceiling of 784 bytes "
            "for a detached catalog signature. The load is refused WHOLE and nothing was parsed "
            "\xE2\x80\x94 a truncated catalog is worse than none, because a reader cannot tell which "
            "rows they did not get");

  // A directory is a simple way to get a path that exists but is not a regular file.
  auto directory = load_registry_catalog(store_, tmp_.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message,
            tmp_.path().string() + " is not a regular file, so it is not a distribution registry catalog. "
            "A FIFO or a device would block this read indefinitely rather than exceed any size bound");
}

TEST_F(CatalogLoadTest, UrlCatalogueIsVerifiedAndLeavesNoStaging) {
  const std::string url = serve_catalog(catalog_text(digest_), publisher_);
  // A path variable holding just blanks counts as unset, so the choice falls through to the URL
  // variable. Both guards apply on top of the fixture's own.
  EnvGuard blank_path("TAVU_REGISTRY_PATH", "  ");
  EnvGuard env_url("TAVU_REGISTRY_URL", url);
  EXPECT_EQ(registry_catalog_source(std::nullopt), url);
  auto load = load_registry_catalog(store_, std::nullopt);
  ASSERT_TRUE(load.ok()) << load.error().message;
  EXPECT_EQ(load.value().signature_source, url + ".sig");
  // A load from a URL must leave nothing behind in TMPDIR, whether it succeeds, as here, or is
  // refused, as below.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));

  // The JSON is written without a ".json.sig" file, so the catalogue can be fetched but the
  // request for its signature fails.
  const std::string unsigned_url = server_->url("/files/" + name_ + "-missing.json");
  write_bytes(served_->path() / (name_ + "-missing.json"), catalog_text(digest_));
  auto missing = load_registry_catalog(store_, unsigned_url);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "signature_missing");
  // rfind with position 0 is a prefix test: a result of 0 means the message starts with this text.
  // The server's answer that follows is left unchecked.
  EXPECT_EQ(missing.error().message.rfind("the distribution registry catalog at " + unsigned_url +
                                              " has no detached signature. This build fetched exactly " +
                                              unsigned_url + ".sig and the server answered",
                                          0),
            0u);
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));

  auto server_error = load_registry_catalog(store_, server_->url("/status/500"));
  ASSERT_FALSE(server_error.ok());
  // `code` is optional and stays empty for a plain HTTP failure, unlike the signature refusals,
  // which carry one.
  EXPECT_FALSE(server_error.error().code);
  EXPECT_EQ(server_error.error().message,
            "the url at " + server_->url("/status/500") + " answered HTTP 500, not 200. NOTHING was fetched");
}

TEST_F(CatalogLoadTest, InstallByIdPinnedToTheCatalogueDigest) {
  const std::string url = serve_catalog(catalog_text(digest_), publisher_);
  auto load = load_registry_catalog(store_, url);
  ASSERT_TRUE(load.ok()) << load.error().message;
  auto installed = install_from_registry(store_, load.value().catalog, "demo.lang");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(installed.value().digest, digest_);
  EXPECT_TRUE(store_.get(digest_).ok());
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));

  // The digest has a valid form but belongs to other bytes. The catalogue is properly signed and
  // loads, so the mismatch comes to light at installation, when the archive is held against its
  // pinned digest.
  const std::string wrong = "sha256:" + std::string(64, 'b');
  auto wrong_load = load_registry_catalog(store_, serve_catalog(catalog_text(wrong), publisher_));
  ASSERT_TRUE(wrong_load.ok()) << wrong_load.error().message;
  auto mismatch = install_from_registry(store_, wrong_load.value().catalog, "demo.lang@1.0.0");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code, "digest_mismatch");
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));
}

TEST_F(CatalogLoadTest, LookupMessagesAndTheBuiltInCatalogue) {
  // With no argument and both variables cleared by the fixture, the loader falls back to the
  // built-in catalogue. No signature is reported for it, so verified_by and signature_source stay
  // empty.
  auto load = load_registry_catalog(store_, std::nullopt);
  ASSERT_TRUE(load.ok()) << load.error().message;
  EXPECT_EQ(load.value().source, "embedded");
  EXPECT_FALSE(load.value().verified_by);
  EXPECT_FALSE(load.value().signature_source);
  auto none = find_catalog_version(load.value().catalog, "x.y");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "package `x.y` is not found in the registry catalog. Available packages: (none)");

  auto catalog = parse_registry_catalog(catalog_text(digest_), "t");
  ASSERT_TRUE(catalog.ok()) << catalog.error().message;
  // The plugin check disregards the version: 9 is not listed, yet the answer is true.
  // find_catalog_version is the call that judges versions.
  EXPECT_TRUE(catalog_has_plugin(catalog.value(), "demo.lang@9"));
  // A trailing "@" asks for a version with an empty name and is refused. It is not read as a
  // request for the latest one.
  auto empty_version = find_catalog_version(catalog.value(), "demo.lang@");
  ASSERT_FALSE(empty_version.ok());
  EXPECT_EQ(empty_version.error().message,
            "version `` not found for package `demo.lang` in registry. Available versions: 1.0.0");
  EXPECT_EQ(parse_registry_catalog("\xff", "t").error().message,
            "the registry catalog from t is not UTF-8: invalid UTF-8 sequence");

  // A configured URL is reported back as a failed result holding the note, next to the source it
  // came from.
  auto [note, source] = registry_url_not_fetched_note(store_, registry_source_of(std::string("https://r/x.json")));
  EXPECT_EQ(source.kind, RegistrySource::Kind::kUrl);
  ASSERT_FALSE(note.ok());
  EXPECT_EQ(note.error().message.rfind("a registry catalog URL is configured (https://r/x.json)", 0), 0u);
}

}  // namespace
}  // namespace vossik::package
