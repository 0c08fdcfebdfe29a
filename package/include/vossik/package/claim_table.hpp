// Overlapping claims and displacements. Two claims overlap when some file
// name is taken by both; whether two keys can match one name is decided on
// a short list of probe names built from the keys. A package's claims of
// different languages must not overlap, nor overlap another loaded
// package's, and may take files a compiled-in language takes only where a
// `[[displaces]]` entry hands that compiled-in key over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/claims.hpp"

namespace vossik::package {

struct Displacement {
  std::string builtin;   // the compiled-in language id
  ClaimKey key;          // its include key the package takes over
  std::string language;  // the package language id whose claim overlaps it
};

// builtin (bytewise), then key, then language.
int compare_displacements(const Displacement& a, const Displacement& b);

// One key of one `[[displaces]]` entry.
struct DisplaceEntry {
  std::string builtin;
  ClaimKey key;
};

struct ClaimOverlap {
  std::string language;
  ClaimKey key;
  std::string other_language;
  ClaimKey other_key;
  // A probe name both claims take when there is one, else one both keys match.
  std::string witness;
  bool witness_confirmed = false;
};

// "x.py (demo.snake/snake ext:py vs python ext:py)".
std::string overlap_text(const ClaimOverlap& overlap);

// The probe names of two keys, without repeats, in the order they are built.
std::vector<std::string> overlap_probe_names(const ClaimKey& a, const ClaimKey& b);

// The first probe name both keys match, or none: the keys intersect when
// there is one.
std::optional<std::string> key_pair_witness(const ClaimKey& a, const ClaimKey& b);

// Every intersecting pair of include keys, A's keys outer.
std::vector<ClaimOverlap> claim_overlaps(const Claim& a, const Claim& b);

struct OverlapsWithin {
  std::vector<ClaimOverlap> same_language;
  std::vector<ClaimOverlap> cross_language;
};
OverlapsWithin overlaps_within(const std::vector<Claim>& claims);
std::vector<ClaimOverlap> overlaps_between(const std::vector<Claim>& mine,
                                           const std::vector<Claim>& theirs);

// "package.claim_overlap" for the first overlap of claims of two languages.
std::optional<Refusal> check_claim_overlap(const std::vector<Claim>& claims);

// `reason` (payload loading passes "package.claim_conflict") for the first
// overlap of this package's claims with another package's.
std::optional<Refusal> check_claim_conflict(const std::vector<Claim>& mine,
                                            const std::vector<Claim>& theirs,
                                            abi::ReasonCode reason);

// The `[[displaces]]` entries, one per key.
RefusalOr<std::vector<DisplaceEntry>> manifest_displacements(const Manifest& manifest);

// The package's displacements: every overlap of its claims with a
// compiled-in claim must be covered by an entry, and every entry must cover
// one. Sorted, without repeats.
RefusalOr<std::vector<Displacement>> manifest_claim_table(const Manifest& manifest);

// Drops each displacement equal to its predecessor; the list is sorted.
void dedup_displacements(std::vector<Displacement>& displacements);

// "the compiled-in `{builtin}` loses {keys} to {languages}", one line per
// compiled-in language.
std::vector<std::string> render_claims(const std::vector<Displacement>& displacements);

}  // namespace vossik::package
