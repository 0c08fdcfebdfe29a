/*
 * Gives refusal code names a fixed position and keeps sets of them as bits. The package codes come
 * first and the supervisor's follow, joined once into a single vocabulary that the lookups and the
 * set share. A name is turned into its position by a linear search, and that position is the bit.
 * Names outside the vocabulary have no position and never enter a set.
 */
#include "vossik/package/refusal_codes.hpp"

#include "vossik/abi/reason_code.hpp"

namespace vossik::package {

namespace {

using abi::ReasonCode;

// The supervisor's codes in vocabulary order (not their numbering order).
constexpr std::array<ReasonCode, abi::REASON_CODE_COUNT> kSupervisorOrder{
    ReasonCode::kAbiVersionUnsupported,      ReasonCode::kAbiFeatureNotNegotiated,
    ReasonCode::kAbiDecodeFailed,            ReasonCode::kAbiUnknownRequiredField,
    ReasonCode::kAbiFrameTruncated,          ReasonCode::kAbiResponseTooLarge,
    ReasonCode::kAbiNonCanonical,            ReasonCode::kFactEmptyName,
    ReasonCode::kFactQualifierContradiction, ReasonCode::kFactSpanNotNested,
    ReasonCode::kFactDecodedBytesExceeded,   ReasonCode::kAbiIdentityMismatch,
    ReasonCode::kFactCountExceeded,          ReasonCode::kFactStringTooLong,
    ReasonCode::kFactInvalidUtf8,            ReasonCode::kFactSpanOutOfRange,
    ReasonCode::kPackageFormatUnsupported,   ReasonCode::kPackageNonCanonical,
    ReasonCode::kPackageMalformed,           ReasonCode::kPackageTooLarge,
    ReasonCode::kPackagePathUnsafe,          ReasonCode::kPackageEntryMissing,
    ReasonCode::kPackageEntryUnreferenced,   ReasonCode::kPackageClaimOverlap,
    ReasonCode::kPackageClaimConflict,       ReasonCode::kPackageClaimConflictsBuiltin,
    ReasonCode::kManifestMalformed,          ReasonCode::kManifestUnknownField,
    ReasonCode::kManifestMissingField,       ReasonCode::kManifestInvalidValue,
    ReasonCode::kManifestLanguageReserved,   ReasonCode::kManifestCapabilityUnknown,
    ReasonCode::kManifestAbiUnsupported,     ReasonCode::kGrammarMalformed,
    ReasonCode::kFactSpanNotCharBoundary,    ReasonCode::kFactSpanNameMismatch,
    ReasonCode::kFactParentForwardReference, ReasonCode::kFactParentUnknown,
    ReasonCode::kFactKindUnknown,            ReasonCode::kFactRefKindUnknown,
    ReasonCode::kFactVisibilityUnknown,      ReasonCode::kFactRoleNotGranted,
    ReasonCode::kFactLanguageNotOwned,       ReasonCode::kFactRegionOutOfRange,
    ReasonCode::kFactRegionDepthExceeded,    ReasonCode::kHostWorkerTrapped,
    ReasonCode::kHostDeadlineExceeded,       ReasonCode::kHostMemoryCeilingExceeded,
    ReasonCode::kHostWorkerUnavailable,      ReasonCode::kExtractorMalformed,
    ReasonCode::kFactRoleKindMismatch,       ReasonCode::kHostRestartBackoff,
    ReasonCode::kHostPackageQuarantined,     ReasonCode::kGrammarKindTableMismatch,
    ReasonCode::kFactRelQualifierUnknown,    ReasonCode::kManifestGuestAbiUnsupported,
    ReasonCode::kGuestAbiViolation,
};

// The size is the total less the supervisor's count, so adding a name beyond it fails to compile
// until REFUSAL_CODE_COUNT is raised. Too few names would compile and leave empty entries at the
// end. Order matters: digest_mismatch gets position 0, archive_refused 1.
constexpr std::array<std::string_view, REFUSAL_CODE_COUNT - abi::REASON_CODE_COUNT> kPackageCodes{
    "digest_mismatch",        "archive_refused",           "package_requested_not_installed",
    "capability_not_granted", "store_not_user_scoped",     "store_unavailable",
    "no_parity_basis",        "parity_basis_other_digest", "package_id_already_active",
    "withdrawn_here",         "conformance_not_run",       "conformance_failed",
    "conformance_not_gradable", "trust_anchor_invalid",    "trust_fingerprint_mismatch",
    "signature_missing",      "signature_malformed",       "signature_untrusted",
    "signature_invalid",      "confirmation_unavailable",  "confirmation_declined",
};

// k runs on across both loops, so the supervisor's codes start where the package codes end. The
// two array sizes add up to REFUSAL_CODE_COUNT, so out is filled exactly.
std::array<std::string_view, REFUSAL_CODE_COUNT> build_vocabulary() {
  std::array<std::string_view, REFUSAL_CODE_COUNT> out{};
  std::size_t k = 0;
  for (std::string_view code : kPackageCodes) out[k++] = code;
  for (ReasonCode code : kSupervisorOrder) out[k++] = abi::reason_code_str(code);
  return out;
}

}  // namespace

const std::array<std::string_view, REFUSAL_CODE_COUNT>& refusal_code_vocabulary() {
  // Built on the first call, and C++ runs this initialisation once even when several threads
  // arrive together.
  static const std::array<std::string_view, REFUSAL_CODE_COUNT> vocabulary = build_vocabulary();
  return vocabulary;
}

// The index returned is also the bit index in RefusalCodeSet, so both rest on the same order. The
// match is exact, case included.
std::optional<std::size_t> refusal_code_position(std::string_view name) {
  const auto& vocabulary = refusal_code_vocabulary();
  for (std::size_t k = 0; k < vocabulary.size(); ++k)
    if (vocabulary[k] == name) return k;
  return std::nullopt;
}

// Unknown names are dropped silently, since the result of insert is not looked at; duplicates set
// the same bit again.
RefusalCodeSet RefusalCodeSet::of(const std::vector<std::string>& names) {
  RefusalCodeSet set;
  for (const auto& name : names) set.insert(name);
  return set;
}

// False means the name is unknown and the set is unchanged. Inserting a known name twice returns
// true both times.
bool RefusalCodeSet::insert(std::string_view name) {
  auto position = refusal_code_position(name);
  if (!position) return false;
  bits_.set(*position);
  return true;
}

bool RefusalCodeSet::contains(std::string_view name) const {
  auto position = refusal_code_position(name);
  // Testing position first keeps the dereference valid; an unknown name is simply not contained.
  return position && bits_.test(*position);
}

// Walks the vocabulary, so the result has vocabulary order whatever the insertion order:
// archive_refused added before digest_mismatch still comes out after it.
std::vector<std::string_view> RefusalCodeSet::names() const {
  std::vector<std::string_view> out;
  const auto& vocabulary = refusal_code_vocabulary();
  for (std::size_t k = 0; k < vocabulary.size(); ++k)
    if (bits_.test(k)) out.push_back(vocabulary[k]);
  return out;
}

// A supervisor code counts here as much as a package code, because the lookup covers the whole
// vocabulary. An empty list gives false.
bool has_package_refusal(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (refusal_code_position(name)) return true;
  return false;
}

}  // namespace vossik::package
