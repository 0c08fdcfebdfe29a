// A project with a user store of its own for the activation tests: a test
// publisher key trusted in the store, signed fixture packages installed and
// approved, and the scripted stand-in worker as the plug-in worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"

namespace vossik::indexer::generations::testing {

namespace fs = std::filesystem;

inline const fs::path kFakeWorker = VOSSIK_FAKE_PLUGIN_HOST;

using ScopedVar = vossik::testing::ScopedEnv;
using vossik::testing::demo_manifest;
using vossik::testing::digest_of;

// The extractor is the fake worker's script; `grammar` varies the digest.
inline std::string demo_package(std::string_view script, std::string_view manifest = demo_manifest(),
                                std::string_view grammar = "grammar") {
  return vossik::testing::demo_package(manifest, grammar, script);
}

class PluginProject : public pipeline::testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    store_ = base_ / "store";
    home_.emplace("VOSSIK_HOME", store_.string());
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
    seed_ = vossik::testing::test_seed(7);
    key_ = vossik::testing::test_public_key(seed_);
    vossik::testing::write_anchor(store_, key_);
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
    pipeline::testing::write_file(fs::path(source.string() + "s"), vossik::testing::signature_for(digest, seed_));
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
