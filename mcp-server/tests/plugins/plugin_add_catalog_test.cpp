// plugin_add selecting a package by catalogue id: a signed catalogue file,
// the package served by the loopback HTTP server, and the user store of a
// temporary home. The download is pinned to the catalogue's digest before
// anyone is asked; bytes already in the store are not fetched again.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tools/plugins/plugin_add_internal.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/loopback_server.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace pt = vossik::testing;

// Runs plugin_add for a package chosen by catalogue id, from the signed catalogue through the
// download to the operator's answer. A test first writes a catalogue, then calls the add helper,
// which hands the production installer and a counting callback to the flow. The server and its
// served directory are shared by the suite, while the store, project, staging directory and
// environment settings belong to one test. The number of questions, the stored file and the state
// of the staging directory then show how far a call got.
std::string catalog_digest_text(std::string_view bytes) {
  package::Sha256 state;
  state.update(bytes);
  return package::render_sha256_identity(state.finish());
}

class CatalogueSelector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is made first because the server is started on its path, and teardown deletes
    // the two in the reverse order.
    served_ = new pt::ScratchDir();
    server_ = new vossik::testing::LoopbackServer(VOSSIK_HTTP_TEST_SERVER, served_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
  }

  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(tmp_.path() / "tmp");
    pt::write_anchor(store(), pt::test_public_key(seed_), "Acme");
    bytes_ = pt::demo_package(pt::kDemoManifest, "catalogue grammar " + std::to_string(::getpid()));
    digest_ = pt::digest_of(bytes_);
    // The served directory outlives a single test, so the process id and test name keep one test's
    // package from being served to another.
    name_ = std::string("pkg-") + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pt::write_file(served_->path() / (name_ + ".qar"), bytes_);
    // The signature name is the package name plus `s`, which is also how the catalogue below forms
    // its signature URL.
    pt::write_file(served_->path() / (name_ + ".qars"), pt::signature_for(digest_, seed_));
  }

  fs::path store() const { return tmp_.path() / "store"; }
  fs::path project() const { return tmp_.path() / "proj"; }
  std::string url(const std::string& file) const { return server_->url("/files/" + file); }

  // A catalogue listing demo.lang 1.0.0 at `package_url`, pinned to `pinned`,
  // signed by the trusted key and named by TAVU_REGISTRY_PATH.
  void write_catalogue(const std::string& pinned, const std::string& package_url) {
    const std::string text =
        R"({"schema_version": 1, "vossik": {"version": "1", "tag": "v1", "binaries": [], )"
        R"("platforms": {"state": "unmeasured", "reason": "source"}}, "plugins": {"demo.lang": )"
        R"({"id": "demo.lang", "claims": ["demo"], "publisher": {"name": "P", "fingerprint": ")" +
        package::publisher_key_fingerprint(pt::test_public_key(seed_)) +
        R"("}, "latest_version": "1.0.0", "versions": {"1.0.0": {"package_digest": ")" + pinned +
        R"(", "extraction_identity": ")" + pinned + R"(", "archive": "demo.qar", "signature": "demo.qars", )"
        R"("url": ")" + package_url + R"(", "signature_url": ")" + package_url + R"(s", "derived_names": false}}}}})";
    const fs::path path = tmp_.path() / "registry.json";
    pt::write_file(path, text);
    // The signature is made over the digest of this exact text, so the catalogue and its signature
    // have to be rewritten together whenever the pin or the URL changes.
    pt::write_file(path.string() + ".sig", pt::signature_for(catalog_digest_text(text), seed_));
  }

  std::variant<Json, ToolError> add(const std::string& spec, ConfirmationKind answer) {
    PluginAddRequest r;
    r.selector = PluginAddRequest::Selector::package;
    r.value = spec;
    r.grant = PluginAddRequest::Grant::none;
    r.project_root = project();
    r.index_path = project() / ".vossik" / "index.db";
    auto installer = production_plugin_installer();
    // The answer is fixed before the call, and the callback records that it was asked and what it
    // was shown, so a refusal can be told apart from a declined question.
    return run_plugin_add(r, *installer, [&](std::string_view text, std::string_view) {
      ++asked;
      shown = std::string(text);
      return ConfirmationOutcome{answer, {}};
    });
  }

  // TMPDIR points at this directory and setup leaves it empty, so an entry found here was staged
  // by a call and not removed.
  bool staging_left() const { return !fs::is_empty(tmp_.path() / "tmp"); }
  // Dropping the first 7 characters removes `sha256:`, since stored file names use an underscore
  // in place of the colon.
  fs::path installed_path() const { return store() / "packages" / ("sha256_" + digest_.substr(7) + ".qar"); }

  static pt::ScratchDir* served_;
  static vossik::testing::LoopbackServer* server_;
  // Declared before the environment members because their initialisers use its path. Members are
  // destroyed in reverse order, so the variables are dealt with before the directory goes.
  pt::ScratchDir tmp_;
  pt::ScopedEnv home_{"VOSSIK_HOME", (tmp_.path() / "store").string()};
  pt::ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").string()};
  pt::ScopedEnv registry_path_{"TAVU_REGISTRY_PATH", (tmp_.path() / "registry.json").string()};
  pt::ScopedEnv registry_url_{"TAVU_REGISTRY_URL", std::nullopt};
  package::SecretSeed seed_ = pt::test_seed(7);
  std::string bytes_;
  std::string digest_;
  std::string name_;
  int asked = 0;
  std::string shown;
};

pt::ScratchDir* CatalogueSelector::served_ = nullptr;
vossik::testing::LoopbackServer* CatalogueSelector::server_ = nullptr;

TEST_F(CatalogueSelector, DownloadRefusalsAskNobody) {
  write_catalogue(digest_, url(name_ + ".qar"));
  // The URL and digest in this catalogue are good, so the unknown version is the one thing that
  // can cause the refusal.
  auto version = add("demo.lang@9.9", ConfirmationKind::inert);
  EXPECT_EQ(std::get<ToolError>(version).error, "invalid_arguments");
  EXPECT_EQ(std::get<ToolError>(version).hint,
            "version `9.9` not found for package `demo.lang` in registry. Available versions: 1.0.0");

  write_catalogue(digest_, url(name_ + "-missing.qar"));
  auto missing = add("demo.lang", ConfirmationKind::inert);
  const ToolError& fetch = std::get<ToolError>(missing);
  EXPECT_EQ(fetch.error, "package_fetch_failed");
  EXPECT_EQ(fetch.query, "demo.lang");
  EXPECT_TRUE(fetch.hint->ends_with(". Nothing was installed, run or granted.")) << *fetch.hint;

  // The served package is intact and signed by the trusted key, but the catalogue pins the digest
  // of another one. The pin decides, whatever the signature says.
  const std::string other = pt::digest_of(pt::demo_package(pt::kDemoManifest, "other grammar"));
  write_catalogue(other, url(name_ + ".qar"));
  auto substituted = add("demo.lang", ConfirmationKind::inert);
  const ToolError& mismatch = std::get<ToolError>(substituted);
  EXPECT_EQ(mismatch.error, "digest_mismatch");
  EXPECT_EQ(mismatch.query, "demo.lang");
  EXPECT_EQ(mismatch.hint, url(name_ + ".qar") + " served bytes whose digest is " + digest_ +
                               ", and the catalog pins `demo.lang` to " + other +
                               ". The operator was NOT asked, nothing was installed and nothing was granted.");

  // These checks cover all three calls together, as the counter is not reset between them.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(installed_path()));
  EXPECT_FALSE(staging_left());
}

TEST_F(CatalogueSelector, DownloadedOnceThenTakenFromTheStore) {
  write_catalogue(digest_, url(name_ + ".qar"));
  auto outcome = add("demo.lang", ConfirmationKind::inert);
  // The streamed text is evaluated only when the assertion fails, which is when the variant does
  // hold a ToolError.
  ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << std::get<ToolError>(outcome).hint.value_or("");
  const Json& reply = std::get<Json>(outcome);
  EXPECT_EQ(reply["status"], "installed_inert");
  EXPECT_EQ(reply["digest"], digest_);
  EXPECT_EQ(reply["installed"], installed_path().string());
  EXPECT_EQ(reply["text_sha256"], text_sha256(shown));
  EXPECT_TRUE(fs::is_regular_file(installed_path()));
  EXPECT_FALSE(staging_left());  // the download's staging directory ended with the call

  // The served bytes are gone; the pinned digest is in the store, so the
  // second call reads it there and reaches the operator.
  fs::remove(served_->path() / (name_ + ".qar"));
  auto again = add("demo.lang@1.0.0", ConfirmationKind::answered_no);
  EXPECT_EQ(std::get<ToolError>(again).error, "confirmation_declined");
  // Once the package is resolved, a refusal names the digest the operator was asked about and not
  // the catalogue id.
  EXPECT_EQ(std::get<ToolError>(again).query, digest_);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace vossik::mcp_server
