// The numbered vocabulary of plug-in faults and refusals. Every code is the
// host's own verdict (a worker can only name the extraction diagnostics of
// the fact format); its wire text is stored in the index, printed and
// matched on by readers, so neither a number nor a text ever changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vossik::abi {

enum class ReasonCode : std::uint8_t {
  kAbiVersionUnsupported = 0,
  kAbiFeatureNotNegotiated = 1,
  kAbiDecodeFailed = 2,
  kAbiUnknownRequiredField = 3,
  kAbiFrameTruncated = 4,
  kAbiResponseTooLarge = 5,
  kAbiNonCanonical = 6,
  kAbiIdentityMismatch = 7,
  kFactCountExceeded = 8,
  kFactStringTooLong = 9,
  kFactInvalidUtf8 = 10,
  kFactSpanOutOfRange = 11,
  kPackageFormatUnsupported = 12,
  kPackageNonCanonical = 13,
  kPackageMalformed = 14,
  kPackageTooLarge = 15,
  kPackagePathUnsafe = 16,
  kPackageEntryMissing = 17,
  kPackageEntryUnreferenced = 18,
  kPackageClaimOverlap = 19,
  kPackageClaimConflict = 20,
  kPackageClaimConflictsBuiltin = 21,
  kManifestMalformed = 22,
  kManifestUnknownField = 23,
  kManifestMissingField = 24,
  kManifestInvalidValue = 25,
  kManifestLanguageReserved = 26,
  kManifestCapabilityUnknown = 27,
  kManifestAbiUnsupported = 28,
  kManifestGuestAbiUnsupported = 29,
  kGuestAbiViolation = 30,  // wire text "extractor.abi_violation"
  kGrammarMalformed = 31,
  kExtractorMalformed = 32,
  kGrammarKindTableMismatch = 33,
  kFactSpanNotCharBoundary = 34,
  kFactSpanNameMismatch = 35,
  kFactParentForwardReference = 36,
  kFactEmptyName = 37,
  kFactQualifierContradiction = 38,
  kFactSpanNotNested = 39,
  kFactDecodedBytesExceeded = 40,
  kFactParentUnknown = 41,
  kFactKindUnknown = 42,
  kFactRefKindUnknown = 43,
  kFactVisibilityUnknown = 44,
  kFactRoleNotGranted = 45,
  kFactRoleKindMismatch = 46,
  kFactLanguageNotOwned = 47,
  kFactRegionOutOfRange = 48,
  kFactRegionDepthExceeded = 49,
  kFactRelQualifierUnknown = 50,
  kHostWorkerTrapped = 51,
  kHostDeadlineExceeded = 52,
  kHostMemoryCeilingExceeded = 53,
  kHostWorkerUnavailable = 54,
  kHostRestartBackoff = 55,
  kHostPackageQuarantined = 56,
};

inline constexpr std::size_t REASON_CODE_COUNT = 57;

// The wire text, such as "abi.version_unsupported". This is the display of a
// code everywhere: refusal lines, stored refusal columns, replies.
std::string_view reason_code_str(ReasonCode code);

// The name shown when debugging: the wire text as one CamelCase word, area
// first ("AbiVersionUnsupported"); code 30 is "GuestAbiViolation".
std::string_view reason_code_debug_name(ReasonCode code);

}  // namespace vossik::abi
