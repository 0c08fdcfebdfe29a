/*
 * Defines how claim keys are built, ordered, printed, checked and matched against paths, and holds
 * the table of builtin claims. A claim takes a path when an include key matches its last component
 * and no exclude key does. manifest_claims turns declarations into claims under qualified language
 * ids but leaves the key checks to its callers. claim_difference_bound flattens two sets of claims
 * into sorted entries and collects the keys on which they differ. The sorting, searching and
 * duplicate removal there depend on one shared order, so the comparison functions must stay
 * consistent with one another.
 */
#include "vossik/package/claims.hpp"

#include <algorithm>

#include "vossik/package/ids.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;

int sign(int v) { return (v > 0) - (v < 0); }

// Extension keys carry no case flag because claim_key_matches compares extensions without regard
// to case.
bool has_flag(ClaimKeyKind kind) { return kind != ClaimKeyKind::kExtension; }

// Accepts both slash styles on every platform. A path that ends in a separator yields an empty
// file name.
std::string_view file_name_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool equal_text(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? platform::ascii_iequal(a, b) : a == b;
}

// Forces the flag to false for extensions, so two keys for the same extension cannot differ in a
// field that has no effect.
ClaimKey key(ClaimKeyKind kind, bool ignore_case, std::string text) {
  return ClaimKey{kind, kind == ClaimKeyKind::kExtension ? false : ignore_case, std::move(text)};
}

Claim builtin(std::string language, std::vector<ClaimKey> include, std::vector<ClaimKey> exclude = {}) {
  return Claim{std::move(language), std::move(include), std::move(exclude)};
}

ClaimKey ext(std::string text) { return key(ClaimKeyKind::kExtension, false, std::move(text)); }
ClaimKey name(std::string text) { return key(ClaimKeyKind::kName, false, std::move(text)); }
ClaimKey suffix(std::string text) { return key(ClaimKeyKind::kSuffix, false, std::move(text)); }

std::vector<ClaimEntry> claim_entries(const std::vector<Claim>& claims) {
  std::vector<ClaimEntry> out;
  for (const auto& claim : claims) {
    for (const auto& k : claim.include) out.push_back(ClaimEntry{claim.language, k, true});
    for (const auto& k : claim.exclude) out.push_back(ClaimEntry{claim.language, k, false});
  }
  // The arguments are swapped on purpose: compare_claim_entries reports where its second argument
  // stands relative to its first, so a comes before b when comparing (b, a) is negative.
  auto less = [](const ClaimEntry& a, const ClaimEntry& b) { return compare_claim_entries(b, a) < 0; };
  std::sort(out.begin(), out.end(), less);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ClaimEntry& a, const ClaimEntry& b) {
                          return compare_claim_entries(a, b) == 0;
                        }),
            out.end());
  return out;
}

// The list must come from claim_entries. The binary search uses the same swapped comparison, and a
// different order would make it miss entries that are present.
bool contains_entry(const std::vector<ClaimEntry>& sorted, const ClaimEntry& entry) {
  return std::binary_search(sorted.begin(), sorted.end(), entry,
                            [](const ClaimEntry& a, const ClaimEntry& b) {
                              return compare_claim_entries(b, a) < 0;
                            });
}

}  // namespace

// Orders by kind, then by text, then with the case-sensitive key ahead of the one that ignores
// case. The flag is skipped for extensions, so it cannot split two keys that match the same files.
int compare_claim_keys(const ClaimKey& a, const ClaimKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (int c = sign(a.text.compare(b.text))) return c;
  if (!has_flag(a.kind) || a.ignore_case == b.ignore_case) return 0;
  return a.ignore_case ? 1 : -1;
}

// The sign describes probe relative to target, the reverse of the usual argument order. An exclude
// entry sorts before an include entry with the same language and key.
int compare_claim_entries(const ClaimEntry& target, const ClaimEntry& probe) {
  if (int c = sign(probe.language.compare(target.language))) return c;
  if (int c = compare_claim_keys(probe.key, target.key)) return c;
  if (probe.is_include == target.is_include) return 0;
  return probe.is_include ? 1 : -1;
}

// Extensions are lowered, so RS and rs become the same key, while names and suffixes keep their
// spelling. Duplicates are kept and nothing is validated here.
std::vector<ClaimKey> key_list_keys(const KeyList& list) {
  std::vector<ClaimKey> out;
  for (const auto& t : list.extensions) out.push_back(ext(platform::ascii_lower(t)));
  for (const auto& t : list.names) out.push_back(key(ClaimKeyKind::kName, false, t));
  for (const auto& t : list.names_ignore_case) out.push_back(key(ClaimKeyKind::kName, true, t));
  for (const auto& t : list.suffixes) out.push_back(key(ClaimKeyKind::kSuffix, false, t));
  for (const auto& t : list.suffixes_ignore_case) out.push_back(key(ClaimKeyKind::kSuffix, true, t));
  return out;
}

bool claim_key_matches(const ClaimKey& key, std::string_view path) {
  const std::string_view file = file_name_of(path);
  switch (key.kind) {
    case ClaimKeyKind::kExtension: {
      // Without this test the second dot of the parent directory name would count as the start of
      // an empty extension.
      if (file == "..") return false;
      const std::size_t dot = file.rfind('.');
      // A leading dot alone does not start an extension, so .bashrc has none, while archive.tar.gz
      // has gz.
      if (dot == std::string_view::npos || dot == 0) return false;
      return platform::ascii_iequal(file.substr(dot + 1), key.text);
    }
    case ClaimKeyKind::kName:
      return equal_text(file, key.text, key.ignore_case);
    case ClaimKeyKind::kSuffix:
      // The length test must come first, since the unsigned subtraction would wrap for a file name
      // shorter than the suffix. A name equal to the whole suffix matches, and an empty suffix
      // matches every name.
      return file.size() >= key.text.size() &&
             equal_text(file.substr(file.size() - key.text.size()), key.text, key.ignore_case);
  }
  return false;
}

bool claim_takes(const Claim& claim, std::string_view path) {
  auto matches = [&](const ClaimKey& k) { return claim_key_matches(k, path); };
  return std::any_of(claim.include.begin(), claim.include.end(), matches) &&
         std::none_of(claim.exclude.begin(), claim.exclude.end(), matches);
}

void display_claim_key(const ClaimKey& key, std::string& sink) {
  switch (key.kind) {
    case ClaimKeyKind::kExtension: sink += "ext"; break;
    case ClaimKeyKind::kName: sink += "name"; break;
    case ClaimKeyKind::kSuffix: sink += "suffix"; break;
  }
  // The tilde marks a key that ignores case, as in suffix~:.inc compared with suffix:.inc.
  if (has_flag(key.kind) && key.ignore_case) sink += '~';
  sink += ':';
  sink += key.text;
}

std::string claim_key_text(const ClaimKey& key) {
  std::string out;
  display_claim_key(key, out);
  return out;
}

Refusal claim_key_refusal(const ClaimKey& key) {
  return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {}, claim_key_text(key)};
}

std::optional<Refusal> check_claim_key(const ClaimKey& key) {
  const std::string& t = key.text;
  if (t.empty()) return claim_key_refusal(key);
  // The range is printable ASCII without the space. Bytes from 0x80 up fail whether char is signed
  // or not: they are either negative or above 0x7E.
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return claim_key_refusal(key);
  // Matching looks at the last path component alone, so a key that contains a separator could not
  // match.
  if (t.find_first_of("/\\") != std::string::npos) return claim_key_refusal(key);
  // An extension starts after the last dot, so a key such as tar.gz could not match; a suffix key
  // expresses that case.
  if (key.kind == ClaimKeyKind::kExtension && t.find('.') != std::string::npos)
    return claim_key_refusal(key);
  if (key.kind == ClaimKeyKind::kSuffix && t.size() > MAX_SUFFIX_BYTES)
    return Refusal{ReasonCode::kPackageTooLarge, "MAX_SUFFIX_BYTES", MAX_SUFFIX_BYTES, t.size(),
                   claim_key_text(key)};
  return std::nullopt;
}

std::optional<Refusal> check_claim_keys(const Claim& claim) {
  // Excludes only take away from includes, so a claim without includes would take no file.
  if (claim.include.empty())
    return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {}, claim.language};
  const std::uint64_t count = claim.include.size() + claim.exclude.size();
  if (count > MAX_CLAIM_KEYS)
    return Refusal{ReasonCode::kPackageTooLarge, "MAX_CLAIM_KEYS", MAX_CLAIM_KEYS, count,
                   claim.language};
  for (const auto* keys : {&claim.include, &claim.exclude})
    for (const auto& k : *keys)
      if (auto refusal = check_claim_key(k)) return refusal;
  return std::nullopt;
}

RefusalOr<std::vector<Claim>> manifest_claims(const Manifest& manifest) {
  auto package_id = parse_package_id(manifest.package.id);
  if (!package_id.ok()) return std::move(package_id).error();
  std::vector<Claim> claims;
  claims.reserve(manifest.claims.size());
  for (const auto& decl : manifest.claims) {
    auto local = parse_lower_identifier(decl.language);
    if (!local.ok()) return std::move(local).error();
    auto language = qualify_language_id(*package_id, *local);
    if (!language.ok()) return std::move(language).error();
    claims.push_back(Claim{std::move(language).value(), key_list_keys(decl.include),
                           key_list_keys(decl.exclude)});
  }
  return claims;
}

// Built on the first call and kept for the rest of the program, so references and views into it
// stay valid between calls. These languages have plain ids without a package part.
const std::vector<Claim>& builtin_claims() {
  static const std::vector<Claim> claims = {
      builtin("rust", {ext("rs")}),
      builtin("python", {ext("py"), ext("pyi"), ext("pyw")}),
      builtin("typescript", {ext("ts"), ext("tsx")}),
      builtin("javascript", {ext("js"), ext("jsx"), ext("mjs"), ext("cjs")}),
      builtin("csharp", {ext("cs")}, {suffix(".Designer.cs"), suffix(".g.cs")}),
      builtin("php", {ext("php"), ext("php3"), ext("php4"), ext("php5"), ext("phtml")}),
      builtin("ruby", {ext("rb"), ext("rake"), ext("gemspec"), name("Rakefile"), name("Gemfile")}),
  };
  return claims;
}

// Returns the first match in table order. The view points into the static table, not into the path
// argument.
std::optional<std::string_view> builtin_claim_for_path(std::string_view path) {
  for (const auto& claim : builtin_claims())
    if (claim_takes(claim, path)) return std::string_view(claim.language);
  return std::nullopt;
}

// Removes adjacent duplicates, so the caller has to sort first.
void dedup_claim_keys(std::vector<ClaimKey>& keys) {
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Collects the keys of entries found on one side but not the other. If the extension rs moves from
// one language to another, both the old and the new entry differ, and their shared key appears
// once in the result. When either side is null, the result is a reason instead of keys.
ClaimDifferenceBound claim_difference_bound(const std::vector<Claim>* old_claims,
                                            const std::vector<Claim>* new_claims) {
  if (old_claims == nullptr || new_claims == nullptr) return {{}, NO_BOUND_UNKNOWN_SIDE};
  const std::vector<ClaimEntry> old_entries = claim_entries(*old_claims);
  const std::vector<ClaimEntry> new_entries = claim_entries(*new_claims);
  std::vector<ClaimKey> keys;
  for (const auto& e : old_entries)
    if (!contains_entry(new_entries, e)) keys.push_back(e.key);
  for (const auto& e : new_entries)
    if (!contains_entry(old_entries, e)) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  dedup_claim_keys(keys);
  // An empty suffix matches every path, so a list of keys would no longer narrow anything down.
  for (const auto& k : keys)
    if (k.kind == ClaimKeyKind::kSuffix && k.text.empty()) return {{}, NO_BOUND_MATCHES_EVERY_PATH};
  return {std::move(keys), std::nullopt};
}

}  // namespace vossik::package
