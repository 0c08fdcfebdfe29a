/*
 * Translates reason codes into their two fixed spellings through one constant table. Both lookups
 * use the code's number as the row index, so the order of the rows is the whole mapping and
 * nothing is searched or compared. The returned views point at string literals and stay valid for
 * the life of the program.
 */
#include "vossik/abi/reason_code.hpp"

#include <array>

namespace vossik::abi {
namespace {

// One row holds both spellings of a code, so they cannot drift to different positions. The array's
// size is REASON_CODE_COUNT: an extra row fails to compile, but a missing one compiles and leaves
// empty views at the end. A new code therefore needs its enumerator, the raised count and a row at
// the matching position.
struct Names {
  std::string_view wire;
  std::string_view debug;
};

// Indexed by the code's number.
constexpr std::array<Names, REASON_CODE_COUNT> kNames{{
    {"abi.version_unsupported", "AbiVersionUnsupported"},  // 0
    {"abi.feature_not_negotiated", "AbiFeatureNotNegotiated"},  // 1
    {"abi.decode_failed", "AbiDecodeFailed"},  // 2
    {"abi.unknown_required_field", "AbiUnknownRequiredField"},  // 3
    {"abi.frame_truncated", "AbiFrameTruncated"},  // 4
    {"abi.response_too_large", "AbiResponseTooLarge"},  // 5
    {"abi.non_canonical", "AbiNonCanonical"},  // 6
    {"abi.identity_mismatch", "AbiIdentityMismatch"},  // 7
    {"fact.count_exceeded", "FactCountExceeded"},  // 8
    {"fact.string_too_long", "FactStringTooLong"},  // 9
    {"fact.invalid_utf8", "FactInvalidUtf8"},  // 10
    {"fact.span_out_of_range", "FactSpanOutOfRange"},  // 11
    {"package.format_unsupported", "PackageFormatUnsupported"},  // 12
    {"package.non_canonical", "PackageNonCanonical"},  // 13
    {"package.malformed", "PackageMalformed"},  // 14
    {"package.too_large", "PackageTooLarge"},  // 15
    {"package.path_unsafe", "PackagePathUnsafe"},  // 16
    {"package.entry_missing", "PackageEntryMissing"},  // 17
    {"package.entry_unreferenced", "PackageEntryUnreferenced"},  // 18
    {"package.claim_overlap", "PackageClaimOverlap"},  // 19
    {"package.claim_conflict", "PackageClaimConflict"},  // 20
    {"package.claim_conflicts_builtin", "PackageClaimConflictsBuiltin"},  // 21
    {"manifest.malformed", "ManifestMalformed"},  // 22
    {"manifest.unknown_field", "ManifestUnknownField"},  // 23
    {"manifest.missing_field", "ManifestMissingField"},  // 24
    {"manifest.invalid_value", "ManifestInvalidValue"},  // 25
    {"manifest.language_reserved", "ManifestLanguageReserved"},  // 26
    {"manifest.capability_unknown", "ManifestCapabilityUnknown"},  // 27
    {"manifest.abi_unsupported", "ManifestAbiUnsupported"},  // 28
    {"manifest.guest_abi_unsupported", "ManifestGuestAbiUnsupported"},  // 29
    {"extractor.abi_violation", "GuestAbiViolation"},  // 30
    {"grammar.malformed", "GrammarMalformed"},  // 31
    {"extractor.malformed", "ExtractorMalformed"},  // 32
    {"grammar.kind_table_mismatch", "GrammarKindTableMismatch"},  // 33
    {"fact.span_not_char_boundary", "FactSpanNotCharBoundary"},  // 34
    {"fact.span_name_mismatch", "FactSpanNameMismatch"},  // 35
    {"fact.parent_forward_reference", "FactParentForwardReference"},  // 36
    {"fact.empty_name", "FactEmptyName"},  // 37
    {"fact.qualifier_contradiction", "FactQualifierContradiction"},  // 38
    {"fact.span_not_nested", "FactSpanNotNested"},  // 39
    {"fact.decoded_bytes_exceeded", "FactDecodedBytesExceeded"},  // 40
    {"fact.parent_unknown", "FactParentUnknown"},  // 41
    {"fact.kind_unknown", "FactKindUnknown"},  // 42
    {"fact.ref_kind_unknown", "FactRefKindUnknown"},  // 43
    {"fact.visibility_unknown", "FactVisibilityUnknown"},  // 44
    {"fact.role_not_granted", "FactRoleNotGranted"},  // 45
    {"fact.role_kind_mismatch", "FactRoleKindMismatch"},  // 46
    {"fact.language_not_owned", "FactLanguageNotOwned"},  // 47
    {"fact.region_out_of_range", "FactRegionOutOfRange"},  // 48
    {"fact.region_depth_exceeded", "FactRegionDepthExceeded"},  // 49
    {"fact.rel_qualifier_unknown", "FactRelQualifierUnknown"},  // 50
    {"host.worker_trapped", "HostWorkerTrapped"},  // 51
    {"host.deadline_exceeded", "HostDeadlineExceeded"},  // 52
    {"host.memory_ceiling_exceeded", "HostMemoryCeilingExceeded"},  // 53
    {"host.worker_unavailable", "HostWorkerUnavailable"},  // 54
    {"host.restart_backoff", "HostRestartBackoff"},  // 55
    {"host.package_quarantined", "HostPackageQuarantined"},  // 56
}};

}  // namespace

// kFactInvalidUtf8 is 10, so row 10 gives "fact.invalid_utf8". There is no range check: the code
// must be one of the enumerators, since a number of 57 or more would read past the table.
std::string_view reason_code_str(ReasonCode code) {
  return kNames[static_cast<std::size_t>(code)].wire;
}

// Uses the same row and has the same precondition as the wire lookup. The debug name cannot be
// derived from the wire text by rule, because row 30 pairs "extractor.abi_violation" with
// "GuestAbiViolation", while row 32 pairs "extractor.malformed" with "ExtractorMalformed".
std::string_view reason_code_debug_name(ReasonCode code) {
  return kNames[static_cast<std::size_t>(code)].debug;
}

}  // namespace vossik::abi
