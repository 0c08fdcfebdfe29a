// A project with a user store of its own for the activation tests: a test
// publisher key trusted in the store, signed fixture packages installed and
// approved, and the scripted stand-in worker as the plug-in worker.
#pragma once

#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::indexer::generations::testing {

namespace fs = std::filesystem;

inline const fs::path kFakeWorker = VOSSIK_FAKE_PLUGIN_HOST;

// Sets an environment variable for a scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A manifest claiming one extension for `<id>/demo`.
inline std::string demo_manifest(std::string_view id = "demo.lang", std::string_view extension = "demo",
                                 std::string_view extra = "") {
  return fmt::format(R"(package_format = 1

[package]
id = "{}"
version = "1.0.0"
license = "MIT"

[abi]
fact_major = 1
fact_minor_min = 0
host_min = 1
host_max = 1

[grammar]
artifact = "grammar.wasm"
exported_name = "tree_sitter_demo"
ts_abi_min = 14
ts_abi_max = 15

[[languages]]
id = "demo"

[[claims]]
language = "demo"
tier = "executable"
component = "extractor.wasm"
include = {{ extensions = ["{}"] }}
{})",
                     id, extension, extra);
}

// The extractor is the fake worker's script; `grammar` varies the digest.
inline std::string demo_package(std::string_view script, std::string_view manifest = demo_manifest(),
                                std::string_view grammar = "grammar") {
  std::vector<package::PackageEntry> entries = {{"plugin.toml", std::string(manifest)},
                                                {"grammar.wasm", std::string(grammar)},
                                                {"extractor.wasm", std::string(script)}};
  return package::write_container(entries).value();
}

inline std::string digest_of(std::string_view bytes) {
  return package::package_digest(package::read_container(bytes).value());
}

class PluginProject : public pipeline::testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    store_ = base_ / "store";
    home_.emplace("VOSSIK_HOME", store_.string());
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(7);
    seed_ = package::SecretSeed(bytes);
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(key_.data(), sk, seed_.bytes().data());
    sodium_memzero(sk, sizeof sk);
    package::TrustAnchor anchor;
    anchor.algorithm = "ed25519";
    anchor.public_key = package::hex32(key_);
    anchor.name = "test publisher";
    anchor.added_at = "1700000000";
    anchor.source = "test";
    const fs::path anchor_path = package::trust_anchor_path(store_, package::publisher_key_fingerprint(key_));
    pipeline::testing::write_file(anchor_path, package::encode_trust_anchor(anchor));
  }
  void TearDown() override {
    home_.reset();
    ProjectTest::TearDown();
  }

  // Installs the signed package into the store; its digest.
  std::string install(const std::string& bytes) {
    const std::string digest = digest_of(bytes);
    const fs::path source = base_ / "src" / (digest.substr(7, 12) + ".qar");
    pipeline::testing::write_file(source, bytes);
    const std::vector<package::SecretSeed> seeds = {seed_};
    pipeline::testing::write_file(fs::path(source.string() + "s"),
                                  package::write_signature_file(package::sign_digest(digest, seeds).value()));
    auto installed = package::Store(store_).install(source, bytes, digest);
    EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error().text());
    return digest;
  }

  void approve(const std::string& digest, std::uint64_t seq, std::vector<std::string> capabilities = {},
               std::string package_id = "demo.lang") {
    package::ApprovalsFileLoad load = package::load_approvals_file(store_, root_);
    package::ApprovalRecord record =
        load.status == package::ApprovalsFileStatus::kLoaded ? load.record : package::fresh_approval_record(root_);
    package::Approval a;
    a.digest = digest;
    a.package_id = std::move(package_id);
    a.capabilities = std::move(capabilities);
    a.approved_seq = seq;
    record.approvals.push_back(std::move(a));
    auto written = package::record_approval(store_, root_, record);
    ASSERT_TRUE(written.ok()) << written.error().text();
  }

  // A script that answers each file with the facts kept under `facts/`.
  std::string facts_script() const { return "answer facts-by-path " + (base_ / "facts").string() + "\n"; }
  void facts_for(std::string_view path, const abi::FactPayloadWriter& writer) {
    std::string name(path);
    for (char& c : name)
      if (c == '/') c = '%';
    pipeline::testing::write_file(base_ / "facts" / name, writer.payload());
  }

  fs::path store_;
  std::optional<ScopedVar> home_;
  package::SecretSeed seed_;
  package::PublicKey key_{};
};

inline WorkerHostProbe paired_probe() {
  WorkerHostProbe p;
  p.kind = WorkerHostProbe::Kind::Paired;
  return p;
}

}  // namespace vossik::indexer::generations::testing
