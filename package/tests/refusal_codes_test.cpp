/*
 * Pins the refusal-code vocabulary to a hand-written list and checks the two helpers built on it.
 * The vocabulary has a head of 21 codes and a tail that must match the names of the
 * abi::ReasonCode values. RefusalCodeSet takes names in any order, drops unknown and repeated
 * ones, and gives them back in vocabulary order. has_package_refusal asks whether a list of
 * reasons holds at least one vocabulary member. A new or moved code therefore has to be changed
 * here as well as in its source table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/reason_code.hpp"
#include "vossik/package/refusal_codes.hpp"

namespace vossik::package {
namespace {

// The order readers list codes in; written out so that a reordering of
// either source table shows here.
const std::vector<std::string_view> kExpected{
    "digest_mismatch", "archive_refused", "package_requested_not_installed", "capability_not_granted",
    "store_not_user_scoped", "store_unavailable", "no_parity_basis", "parity_basis_other_digest",
    "package_id_already_active", "withdrawn_here", "conformance_not_run", "conformance_failed",
    "conformance_not_gradable", "trust_anchor_invalid", "trust_fingerprint_mismatch", "signature_missing",
    "signature_malformed", "signature_untrusted", "signature_invalid", "confirmation_unavailable",
    "confirmation_declined", "abi.version_unsupported", "abi.feature_not_negotiated", "abi.decode_failed",
    "abi.unknown_required_field", "abi.frame_truncated", "abi.response_too_large", "abi.non_canonical",
    "fact.empty_name", "fact.qualifier_contradiction", "fact.span_not_nested", "fact.decoded_bytes_exceeded",
    "abi.identity_mismatch", "fact.count_exceeded", "fact.string_too_long", "fact.invalid_utf8",
    "fact.span_out_of_range", "package.format_unsupported", "package.non_canonical", "package.malformed",
    "package.too_large", "package.path_unsafe", "package.entry_missing", "package.entry_unreferenced",
    "package.claim_overlap", "package.claim_conflict", "package.claim_conflicts_builtin", "manifest.malformed",
    "manifest.unknown_field", "manifest.missing_field", "manifest.invalid_value", "manifest.language_reserved",
    "manifest.capability_unknown", "manifest.abi_unsupported", "grammar.malformed", "fact.span_not_char_boundary",
    "fact.span_name_mismatch", "fact.parent_forward_reference", "fact.parent_unknown", "fact.kind_unknown",
    "fact.ref_kind_unknown", "fact.visibility_unknown", "fact.role_not_granted", "fact.language_not_owned",
    "fact.region_out_of_range", "fact.region_depth_exceeded", "host.worker_trapped", "host.deadline_exceeded",
    "host.memory_ceiling_exceeded", "host.worker_unavailable", "extractor.malformed", "fact.role_kind_mismatch",
    "host.restart_backoff", "host.package_quarantined", "grammar.kind_table_mismatch", "fact.rel_qualifier_unknown",
    "manifest.guest_abi_unsupported", "extractor.abi_violation"};

TEST(RefusalCodes, VocabularyOrderAndEverySupervisorCodeOnce) {
  const auto& vocabulary = refusal_code_vocabulary();
  // A fatal check, because the loop below indexes kExpected by the vocabulary's size.
  ASSERT_EQ(kExpected.size(), vocabulary.size());
  for (std::size_t k = 0; k < vocabulary.size(); ++k) EXPECT_EQ(kExpected[k], vocabulary[k]) << k;
  // The first 21 codes, "digest_mismatch" to "confirmation_declined", are skipped, so the tail
  // starts at "abi.version_unsupported". A code added to the head must raise this number too.
  std::set<std::string_view> tail(vocabulary.begin() + 21, vocabulary.end());
  ASSERT_EQ(abi::REASON_CODE_COUNT, tail.size());
  // The cast from a counter relies on the enum values running from zero without gaps.
  for (std::size_t n = 0; n < abi::REASON_CODE_COUNT; ++n)
    EXPECT_TRUE(tail.count(abi::reason_code_str(static_cast<abi::ReasonCode>(n)))) << n;
}

TEST(RefusalCodes, SetKeepsVocabularyMembersInVocabularyOrder) {
  // Five names go in and three stay: "not_a_code" is unknown and "digest_mismatch" comes twice.
  // The result below follows the vocabulary, so "extractor.abi_violation", given first, comes
  // last.
  RefusalCodeSet set = RefusalCodeSet::of(
      {"extractor.abi_violation", "not_a_code", "digest_mismatch", "host.worker_trapped", "digest_mismatch"});
  EXPECT_EQ(3u, set.size());
  EXPECT_EQ((std::vector<std::string_view>{"digest_mismatch", "host.worker_trapped", "extractor.abi_violation"}),
            set.names());
  EXPECT_TRUE(set.contains("host.worker_trapped"));
  EXPECT_FALSE(set.contains("not_a_code"));
  // Names are matched by exact case, and insert returns false for a name outside the vocabulary.
  EXPECT_FALSE(set.insert("Digest_Mismatch"));
  EXPECT_TRUE(RefusalCodeSet::of({}).empty());
  // A reason that is no refusal code is ignored without an error, so a list of nothing else gives
  // an empty set.
  EXPECT_TRUE(RefusalCodeSet::of({"plugin_state_unavailable"}).empty());
}

TEST(RefusalCodes, HasPackageRefusal) {
  EXPECT_FALSE(has_package_refusal({}));
  EXPECT_FALSE(has_package_refusal({"plugin_state_unavailable", "index_reconciling"}));
  // One member is enough, whatever unknown reasons stand beside it. The list above, with two
  // unknown reasons, is not a refusal.
  EXPECT_TRUE(has_package_refusal({"plugin_state_unavailable", "signature_untrusted"}));
  EXPECT_TRUE(has_package_refusal({"package_requested_not_installed"}));
}

}  // namespace
}  // namespace vossik::package
