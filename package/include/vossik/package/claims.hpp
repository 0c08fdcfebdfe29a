// Claim keys and claims: which source files a package language takes away
// from the compiled-in languages. A claim takes a path when one of its
// include keys matches the path's file name and none of its exclude keys
// does. Also the compiled-in claims, and the bound on the files whose claim
// can change between two claim lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {

using abi::Refusal;
using abi::RefusalOr;

inline constexpr std::uint64_t MAX_SUFFIX_BYTES = 64;
inline constexpr std::uint64_t MAX_CLAIM_KEYS = 64;
inline constexpr std::uint64_t MAX_CLAIM_KEYS_TOTAL = 512;

enum class ClaimKeyKind : std::uint8_t { kExtension = 0, kName = 1, kSuffix = 2 };

struct ClaimKey {
  ClaimKeyKind kind = ClaimKeyKind::kExtension;
  // Name and suffix keys only; an extension always compares ignoring case.
  bool ignore_case = false;
  // The extension without its dot, the whole file name, or the name's tail.
  std::string text;
};

// Kind, then text (bytewise, a prefix first), then for name and suffix keys
// the flag (case-sensitive first). Extension keys ignore the flag.
int compare_claim_keys(const ClaimKey& a, const ClaimKey& b);
inline bool operator==(const ClaimKey& a, const ClaimKey& b) { return compare_claim_keys(a, b) == 0; }
inline bool operator<(const ClaimKey& a, const ClaimKey& b) { return compare_claim_keys(a, b) < 0; }

struct Claim {
  // The claiming language id: "<package id>/<language>" for a package, the
  // bare id for a compiled-in language.
  std::string language;
  std::vector<ClaimKey> include;
  std::vector<ClaimKey> exclude;
};

// One key of a flattened claim list.
struct ClaimEntry {
  std::string language;
  ClaimKey key;
  bool is_include = false;
};

// The order of `probe` relative to `target`: language (bytewise), key,
// then exclude before include; -1, 0 or 1.
int compare_claim_entries(const ClaimEntry& target, const ClaimEntry& probe);

// One key per string, lists in the order extensions (lower-cased), names,
// names_ignore_case, suffixes, suffixes_ignore_case. Nothing is checked.
std::vector<ClaimKey> key_list_keys(const KeyList& list);

// Only the file name (after the last "/" or "\") is looked at.
bool claim_key_matches(const ClaimKey& key, std::string_view path);

// Whether the claim takes the path: an include key matches, no exclude key.
bool claim_takes(const Claim& claim, std::string_view path);

// "ext:py", "name:Gemfile", "name~:makefile", "suffix:.g.cs", appended.
void display_claim_key(const ClaimKey& key, std::string& sink);
std::string claim_key_text(const ClaimKey& key);

// "manifest.invalid_value" naming the key's text form.
Refusal claim_key_refusal(const ClaimKey& key);

// Non-empty, bytes 0x21..0x7E only, no "/" or "\", no "." in an extension,
// a suffix of at most 64 bytes.
std::optional<Refusal> check_claim_key(const ClaimKey& key);

// At least one include key, at most 64 keys, each key checked.
std::optional<Refusal> check_claim_keys(const Claim& claim);

// The manifest's claims in order, languages qualified with the package id.
RefusalOr<std::vector<Claim>> manifest_claims(const Manifest& manifest);

// The seven compiled-in claims, in the order that decides
// `builtin_claim_for_path`.
const std::vector<Claim>& builtin_claims();
inline constexpr std::uint64_t BUILTIN_CLAIM_KEYS = 23;

// The compiled-in language that takes the path, or none.
std::optional<std::string_view> builtin_claim_for_path(std::string_view path);

// Drops every key equal to its predecessor; the list is sorted already.
void dedup_claim_keys(std::vector<ClaimKey>& keys);

inline constexpr std::string_view NO_BOUND_UNKNOWN_SIDE =
    "one side's claim table is unknown, so no key set bounds the difference";
inline constexpr std::string_view NO_BOUND_MATCHES_EVERY_PATH =
    "a changed key matches every path, so no narrower bound exists";

// Either the sorted keys that every path whose claim changes matches, or a
// reason why no key set bounds the change.
struct ClaimDifferenceBound {
  std::vector<ClaimKey> keys;
  std::optional<std::string_view> no_bound;
};

// A null side is an unknown claim list.
ClaimDifferenceBound claim_difference_bound(const std::vector<Claim>* old_claims,
                                            const std::vector<Claim>* new_claims);

}  // namespace vossik::package
