// Activation offers over a real user store: which installed packages are
// offered for a project's coverage gaps, the parity basis or the reason there
// is none, and the silent enabling of the offers that have a basis.
#include <gtest/gtest.h>

#include "queries/plugins/activation_offers_internal.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace vossik::testing;

// Gives each test a store and a project of its own in a scratch directory. Packages are really
// signed and installed, and approvals go through the store's files, so offers are computed from
// what is on disk.
class Offers : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tmp_.path() / "store";
    project_ = tmp_.path() / "project";
    fs::create_directories(project_);
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
    // The anchor is the public half of `seed_`, the same seed `install` signs with; the two have
    // to stay a pair.
    write_anchor(store_, test_public_key(seed_));
  }

  // Installs a signed package claiming `extension`, with a passing verdict
  // unless `graded` is false; its digest.
  std::string install(const std::string& id, const std::string& extension, const std::string& extra = "",
                      bool graded = true) {
    // Only the id and the claimed extension of the demo manifest are replaced; `extra` is appended
    // later as further manifest text.
    std::string manifest = replaced(kDemoManifest, "id = \"demo.lang\"", "id = \"" + id + "\"");
    manifest = replaced(manifest, "extensions = [\"demo\"]", "extensions = [\"" + extension + "\"]");
    const std::string bytes = demo_package(manifest + extra, id + extension + extra);
    const std::string digest = digest_of(bytes);
    // Skips the 7 characters of "sha256:" and names the file after the next 12 digits, so packages
    // with different content get files of their own.
    const fs::path source = tmp_.path() / (digest.substr(7, 12) + ".qar");
    write_file(source, bytes);
    // The signature lies beside the package under the same name plus "s" (".qar" and ".qars"), and
    // is written before the install.
    write_file(source.string() + "s", signature_for(digest, seed_));
    auto installed = package::Store(store_).install(source, bytes, digest);
    EXPECT_TRUE(installed.ok()) << installed.error().text();
    if (graded) {
      package::Verdict verdict;
      // The verdict is bound to this digest and to the engine of this host, so it speaks for no
      // other package.
      verdict.package_digest = digest;
      verdict.outcome = package::VerdictOutcome::kPassed;
      verdict.engine = package::host_engine_key();
      EXPECT_FALSE(package::write_verdict(verdict, store_, digest).has_value());
    }
    return digest;
  }

  // Records `approvals` as the approval record of the project at `root`.
  void approve(const fs::path& root, std::vector<package::Approval> approvals,
               std::vector<std::string> declined = {}) {
    // Roots such as "wide" or "other" exist only because of this call; the tests do not create
    // them.
    fs::create_directories(root);
    package::ApprovalRecord record = package::fresh_approval_record(root);
    // The record starts fresh, so a second call for the same root replaces the earlier approvals
    // instead of adding to them.
    record.approvals = std::move(approvals);
    record.declined = std::move(declined);
    // A failed ASSERT leaves only this helper; the calling test runs on and is marked as failed.
    ASSERT_TRUE(package::record_approval(store_, root, record).ok());
  }

  static package::Approval approval(const std::string& digest, const std::string& id,
                                    std::vector<std::string> capabilities = {}) {
    // Filled by position: digest, id and capabilities vary, and the remaining fields are the same
    // for every approval the tests make.
    return package::Approval{digest, id, std::move(capabilities), {}, std::nullopt, false, 1};
  }

  // Reads the project's approvals from disk on each call, so an `approve` between two calls shows
  // in the second.
  std::vector<PackageOffer> offers(const std::vector<CoverageGap>& census) const {
    return build_activation_offers(store_, project_, package::load_approvals_file(store_, project_).record, census);
  }

  // Gives the text of the missing basis, or "(basis)" when the offer holds a grant, so a
  // comparison with an expected reason fails readably.
  static std::string reason(const PackageOffer& offer) {
    const auto* text = std::get_if<std::string>(&offer.parity);
    return text ? *text : "(basis)";
  }

  ScratchDir tmp_;
  package::SecretSeed seed_ = test_seed(11);
  fs::path store_;
  fs::path project_;
};

// Appended to the manifest, hence the leading line break. The package asks for both capabilities,
// which leaves room for a grant of only one.
constexpr const char* kCapabilities =
    "\n[capabilities]\nresolver = [\"same_file_candidate\", \"member_candidate\"]\n";

// Of several projects that approve the same digest, the one granting the fewest capabilities
// becomes the basis, so silent enabling hands out no more than the narrowest grant.
TEST_F(Offers, TheNarrowestGrantOfAnotherProjectIsTheBasisWhateverTheFileOrder) {
  const std::string digest = install("demo.notes", "Demo", kCapabilities);
  // The census's case variants merge; a package claiming nothing here is
  // not offered.
  install("demo.other", "elsewhere");
  // "DEMO" with 3 files and "demo" with 2 become one claim of 5 files, matched by a package that
  // wrote the extension as "Demo". No installed package claims "md".
  const std::vector<CoverageGap> census = {{"DEMO", 3}, {"demo", 2}, {"md", 7}};
  auto alone = offers(census);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].package_id, "demo.notes");
  ASSERT_EQ(alone[0].claims_present.size(), 1u);
  EXPECT_EQ(alone[0].claims_present[0].extension, "demo");
  EXPECT_EQ(alone[0].claims_present[0].files, 5u);
  EXPECT_EQ(reason(alone[0]), "no_parity_basis");

  // The wide grant is recorded first and still loses. The two narrow grants are equal, and the
  // basis is "mm-narrow", the lesser path, although "zz-narrow" was recorded before it.
  approve(tmp_.path() / "wide", {approval(digest, "demo.notes", {"same_file_candidate", "member_candidate"})});
  approve(tmp_.path() / "zz-narrow", {approval(digest, "demo.notes", {"member_candidate"})});
  approve(tmp_.path() / "mm-narrow", {approval(digest, "demo.notes", {"member_candidate"})});
  auto based = offers(census);
  ASSERT_EQ(based.size(), 1u);
  const auto* grant = std::get_if<ParityGrant>(&based[0].parity);
  ASSERT_NE(grant, nullptr) << reason(based[0]);
  EXPECT_EQ(grant->basis_project, (tmp_.path() / "mm-narrow").string());
  EXPECT_EQ(grant->basis_digest, digest);
  EXPECT_EQ(grant->capabilities, std::vector<std::string>{"member_candidate"});

  // The flattened offer carries either the basis or the reason, not both; `new_grant` is true when
  // there is no basis.
  const ActivationOffer offer = activation_offer_of(based[0]);
  EXPECT_FALSE(offer.new_grant);
  EXPECT_EQ(offer.parity_basis_project, grant->basis_project);
  EXPECT_FALSE(offer.no_parity_reason);
  EXPECT_EQ(offer.enable_command, "vossik plugin enable " + digest);
  // `alone` was computed before any approval existed, so it still shows the offer without a basis.
  const ActivationOffer fresh = activation_offer_of(alone[0]);
  EXPECT_TRUE(fresh.new_grant);
  EXPECT_EQ(fresh.no_parity_reason, std::optional<std::string>("no_parity_basis"));
  EXPECT_FALSE(fresh.parity_basis_project || fresh.capabilities || fresh.bridges);
}

TEST_F(Offers, TheReasonsThereIsNoBasis) {
  const std::string a = install("demo.notes", "demo");
  // The same id with an extra claim, which makes different bytes and so a second digest.
  const std::string b = install("demo.notes", "demo", "\n[[claims]]\nlanguage = \"demo\"\ntier = \"executable\"\n"
                                                      "component = \"extractor.wasm\"\ninclude = { extensions = "
                                                      "[\"notes\"] }\n");
  const std::string ungraded = install("demo.ungraded", "demo", "", false);
  const std::string elsewhere = install("demo.elsewhere", "demo");
  const std::vector<CoverageGap> census = {{"demo", 4}};
  // For "demo.elsewhere" the other project approved a different digest: the id is known there, but
  // not these bytes, which is no basis.
  approve(tmp_.path() / "other", {approval(a, "demo.notes"), approval("sha256:" + std::string(64, '7'), "demo.elsewhere")});

  // This project approves A: A is not offered, B of the same id is
  // "already active"; a package without a passing verdict is not offered.
  approve(project_, {approval(a, "demo.notes")});
  std::map<std::string, std::string> by_digest;
  for (const auto& o : offers(census)) by_digest[o.digest] = reason(o);
  // Absence is tested with `contains`, since `operator[]` would insert an empty entry.
  EXPECT_FALSE(by_digest.contains(a));
  EXPECT_FALSE(by_digest.contains(ungraded));
  EXPECT_EQ(by_digest[b], "package_id_already_active");
  EXPECT_EQ(by_digest[elsewhere], "parity_basis_other_digest");

  // Withdrawn here: no basis re-enables it, although another project has one.
  approve(project_, {}, {a});
  // The new record replaced the one approving `a`, so `a` is no longer active here but declined,
  // and that outweighs the approval in "other".
  for (const auto& o : offers(census))
    if (o.digest == a) {
      EXPECT_EQ(reason(o), "withdrawn_here");
    }

  // One approvals file that cannot be read: what was read before it does not
  // count either.
  write_file(package::store_approvals_dir(store_) / "000-broken.toml", "this is [not toml");
  // A partly read set of approvals could hide a narrower grant, so every offer but the withdrawn
  // one now gives the same reason, also those that had a more specific one before.
  for (const auto& o : offers(census))
    if (o.digest != a) {
      EXPECT_EQ(reason(o), "store_unavailable") << o.digest;
    }
  // Without coverage gaps there is nothing to offer, whatever state the approvals are in.
  EXPECT_TRUE(offers({}).empty());
}

TEST_F(Offers, OnlyOffersWithABasisAreEnabledAndTheRecordSaysWhere) {
  const std::string based = install("demo.notes", "demo");
  const std::string unbased = install("demo.plain", "demo");
  approve(tmp_.path() / "other", {approval(based, "demo.notes")});
  // Without a census, or without a usable store, the result is absent, which differs from the
  // empty list returned when there was simply nothing to enable.
  EXPECT_FALSE(auto_enable_offers(StoreState(store_), project_, std::nullopt));
  EXPECT_FALSE(auto_enable_offers(StoreState(std::string("store_not_user_scoped")), project_, {{{"demo", 1}}}));

  // The three levels of braces are the optional, the list and one gap.
  auto records = auto_enable_offers(StoreState(store_), project_, {{{"demo", 1}}});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].digest, based);
  EXPECT_EQ((*records)[0].basis_project_root, (tmp_.path() / "other").string());
  EXPECT_EQ((*records)[0].undo_command, "vossik plugin disable " + based);
  // Read back from disk, to show that the approval was stored and not merely reported.
  const auto load = package::load_approvals_file(store_, project_);
  ASSERT_EQ(load.record.approvals.size(), 1u);
  EXPECT_EQ(load.record.approvals[0].digest, based);
  // The stored approval names the project it was based on, which tells it apart from one the user
  // gave.
  EXPECT_EQ(load.record.approvals[0].auto_enabled_from, std::optional<std::string>((tmp_.path() / "other").string()));
  EXPECT_EQ(package::find_approval(load.record, unbased), nullptr);

  // Nothing left to enable: an empty list, and the record is not rewritten.
  auto again = auto_enable_offers(StoreState(store_), project_, {{{"demo", 1}}});
  // `based` is now approved and no longer offered, while `unbased` is still offered but has no
  // basis, so the list is present and empty.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(Offers, TheCachedOffersFollowTheStore) {
  const std::string digest = install("demo.notes", "demo");
  // `activation_offers_for` takes no store path, so the environment variable has to point it at
  // the scratch store.
  ScopedEnv home("VOSSIK_HOME", store_.string());
  auto first = activation_offers_for(project_.string(), {{"demo", 1}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].no_parity_reason, std::optional<std::string>("no_parity_basis"));
  approve(tmp_.path() / "other", {approval(digest, "demo.notes")});
  // The arguments are those of the first call; only the store changed in between, so an answer
  // cached by arguments alone would still say "no_parity_basis".
  auto second = activation_offers_for(project_.string(), {{"demo", 1}});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_FALSE((*second)[0].new_grant);

  // A store inside the project is refused: no offers at all.
  ScopedEnv inside("VOSSIK_HOME", (project_ / "store").string());
  EXPECT_FALSE(activation_offers_for(project_.string(), {{"demo", 1}}));
}

}  // namespace
}  // namespace vossik::daemon
