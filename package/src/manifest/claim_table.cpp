/*
 * Decides whether two file claims can take the same file, and which builtin claims a package
 * pushes aside. Overlaps are found by trial: a pair of keys yields a short list of probe names,
 * and a name that both keys match is the witness. The package's own claims are compared with one
 * another for cross-language overlaps, and against another set for conflicts. manifest_claim_table
 * compares them with the builtin claims and demands that overlaps and declared displacements
 * account for each other exactly. Its result is sorted and free of duplicates, and render_claims
 * turns such a list into readable lines.
 */
#include "vossik/package/claim_table.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vossik/package/ids.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;

// Reduces the result of a string compare, whose size is unspecified, to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
// pass the comparison as ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// g's text with its last len(h) bytes replaced by h's text; defined when
// both are ASCII and g is at least as long as h.
std::optional<std::string> join_over_suffix(const ClaimKey& g, const ClaimKey& h) {
  // The joined name ends in h's exact spelling and can still match g when g ignores case. With g
  // the name makefile and h the case-sensitive suffix File, the result is makeFile, which none of
  // the keys' own probes would supply.
  if (!is_ascii(g.text) || !is_ascii(h.text) || g.text.size() < h.text.size()) return std::nullopt;
  return g.text.substr(0, g.text.size() - h.text.size()) + h.text;
}

// Keeps first-insertion order, which later decides the witness that gets reported. The linear
// search is cheap because a pair of keys gives at most eight names: three from each key and two
// joined ones.
void add_probe(std::vector<std::string>& probes, std::string name) {
  if (std::find(probes.begin(), probes.end(), name) == probes.end()) probes.push_back(std::move(name));
}

// Builds names that the key itself should match, in several letter cases so that a
// case-insensitive partner has a chance too. The stem x is needed because a file name whose only
// dot comes first has no extension: suffix .rs gives x.rs, which the extension rs also matches,
// whereas .rs alone would not.
void add_own_probes(std::vector<std::string>& probes, const ClaimKey& k) {
  switch (k.kind) {
    case ClaimKeyKind::kExtension:
      add_probe(probes, "x." + k.text);
      add_probe(probes, "x." + ascii_upper(k.text));
      break;
    case ClaimKeyKind::kName:
      add_probe(probes, k.text);
      add_probe(probes, platform::ascii_lower(k.text));
      add_probe(probes, ascii_upper(k.text));
      break;
    case ClaimKeyKind::kSuffix:
      add_probe(probes, "x" + k.text);
      add_probe(probes, "x" + platform::ascii_lower(k.text));
      add_probe(probes, "x" + ascii_upper(k.text));
      break;
  }
}

void add_joined_probe(std::vector<std::string>& probes, const ClaimKey& g, const ClaimKey& h) {
  if (h.kind != ClaimKeyKind::kSuffix) return;
  const auto joined = join_over_suffix(g, h);
  if (!joined) return;
  switch (g.kind) {
    case ClaimKeyKind::kName: add_probe(probes, *joined); break;
    case ClaimKeyKind::kExtension:
      // An extension is the text after the last dot, so a joined text that contains a dot could
      // not match g. For extension tgz and suffix .gz the name would be x..gz, whose extension is
      // gz.
      if (h.text.find('.') == std::string::npos) add_probe(probes, "x." + *joined);
      break;
    case ClaimKeyKind::kSuffix: add_probe(probes, "x" + *joined); break;
  }
}

// The entry has to name the builtin's own key, not the package key that collides with it. A
// package claiming the name build.rs must therefore displace the extension rs of rust.
bool covers(const DisplaceEntry& entry, const ClaimOverlap& overlap) {
  return entry.builtin == overlap.other_language && entry.key == overlap.other_key;
}

}  // namespace

int compare_displacements(const Displacement& a, const Displacement& b) {
  if (int c = sign(a.builtin.compare(b.builtin))) return c;
  if (int c = compare_claim_keys(a.key, b.key)) return c;
  return sign(a.language.compare(b.language));
}

// Gives text such as x.rs (demo.tools/foo ext:rs vs rust ext:rs), with the witness first.
std::string overlap_text(const ClaimOverlap& o) {
  return fmt::format("{} ({} {} vs {} {})", o.witness, o.language, claim_key_text(o.key),
                     o.other_language, claim_key_text(o.other_key));
}

std::vector<std::string> overlap_probe_names(const ClaimKey& a, const ClaimKey& b) {
  std::vector<std::string> probes;
  add_own_probes(probes, a);
  add_own_probes(probes, b);
  add_joined_probe(probes, a, b);
  add_joined_probe(probes, b, a);
  return probes;
}

// Returns the first probe that both keys match. A nullopt means that no probe fitted both, and the
// callers treat such a pair as disjoint.
std::optional<std::string> key_pair_witness(const ClaimKey& a, const ClaimKey& b) {
  for (auto& probe : overlap_probe_names(a, b))
    if (claim_key_matches(a, probe) && claim_key_matches(b, probe)) return std::move(probe);
  return std::nullopt;
}

// Include keys alone decide whether there is an overlap; excludes affect just the choice of
// witness and its confirmed flag. Suffix .g.cs against the builtin csharp claim still counts as an
// overlap through the extension cs, although csharp excludes .g.cs. No probe is then taken by both
// claims, so the witness stays x.g.cs and witness_confirmed stays false.
std::vector<ClaimOverlap> claim_overlaps(const Claim& a, const Claim& b) {
  std::vector<ClaimOverlap> out;
  for (const auto& ka : a.include) {
    for (const auto& kb : b.include) {
      auto witness = key_pair_witness(ka, kb);
      if (!witness) continue;
      ClaimOverlap overlap{a.language, ka, b.language, kb, std::move(*witness), false};
      for (auto& probe : overlap_probe_names(ka, kb)) {
        if (claim_takes(a, probe) && claim_takes(b, probe)) {
          overlap.witness = std::move(probe);
          overlap.witness_confirmed = true;
          break;
        }
      }
      out.push_back(std::move(overlap));
    }
  }
  return out;
}

OverlapsWithin overlaps_within(const std::vector<Claim>& claims) {
  OverlapsWithin out;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // Starting at i + 1 visits each pair once and keeps a claim from being compared with itself.
    for (std::size_t j = i + 1; j < claims.size(); ++j) {
      auto& list = claims[i].language == claims[j].language ? out.same_language : out.cross_language;
      for (auto& o : claim_overlaps(claims[i], claims[j])) list.push_back(std::move(o));
    }
  }
  return out;
}

std::vector<ClaimOverlap> overlaps_between(const std::vector<Claim>& mine,
                                           const std::vector<Claim>& theirs) {
  std::vector<ClaimOverlap> out;
  for (const auto& a : mine)
    for (const auto& b : theirs)
      for (auto& o : claim_overlaps(a, b)) out.push_back(std::move(o));
  return out;
}

// Claims of the same language may overlap freely, since the file goes to that language either way.
// The refusal shows the first cross-language overlap.
std::optional<Refusal> check_claim_overlap(const std::vector<Claim>& claims) {
  const OverlapsWithin overlaps = overlaps_within(claims);
  if (overlaps.cross_language.empty()) return std::nullopt;
  return Refusal{ReasonCode::kPackageClaimOverlap, {}, {}, {}, overlap_text(overlaps.cross_language[0])};
}

// Unlike check_claim_overlap, this also refuses overlaps between claims of the same language. The
// caller picks the reason code.
std::optional<Refusal> check_claim_conflict(const std::vector<Claim>& mine,
                                            const std::vector<Claim>& theirs,
                                            abi::ReasonCode reason) {
  const auto overlaps = overlaps_between(mine, theirs);
  if (overlaps.empty()) return std::nullopt;
  return Refusal{reason, {}, {}, {}, overlap_text(overlaps[0])};
}

RefusalOr<std::vector<DisplaceEntry>> manifest_displacements(const Manifest& manifest) {
  std::vector<DisplaceEntry> entries;
  for (const auto& decl : manifest.displaces) {
    if (!is_builtin_language(decl.builtin))
      return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {},
                     fmt::format("[[displaces]] builtin `{}` is not a compiled-in language",
                                 decl.builtin)};
    const std::vector<ClaimKey> keys = key_list_keys(decl.keys);
    if (keys.empty())
      return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {},
                     fmt::format("[[displaces]] {} names no key; displacing nothing is what "
                                 "saying nothing already means",
                                 decl.builtin)};
    // The keys of a declaration are all checked before the first is stored, and one bad key
    // refuses the whole manifest.
    for (const auto& k : keys)
      if (auto refusal = check_claim_key(k)) return std::move(*refusal);
    for (const auto& k : keys) entries.push_back(DisplaceEntry{decl.builtin, k});
  }
  return entries;
}

// Two rules must hold together: an overlap with a builtin key needs an entry that names that key,
// and an entry needs an overlap that uses it. This prevents both silent takeovers and entries
// without effect.
RefusalOr<std::vector<Displacement>> manifest_claim_table(const Manifest& manifest) {
  auto claims = manifest_claims(manifest);
  if (!claims.ok()) return std::move(claims).error();
  auto entries = manifest_displacements(manifest);
  if (!entries.ok()) return std::move(entries).error();
  if (entries->size() > BUILTIN_CLAIM_KEYS)
    return Refusal{ReasonCode::kPackageTooLarge, "BUILTIN_CLAIM_KEYS", BUILTIN_CLAIM_KEYS,
                   entries->size(), {}};

  // The package's claims go first, so in the results other_language and other_key describe the
  // builtin side, which covers relies on.
  const auto overlaps = overlaps_between(*claims, builtin_claims());
  std::vector<Displacement> displacements;
  for (const auto& overlap : overlaps) {
    const bool covered = std::any_of(entries->begin(), entries->end(),
                                     [&](const DisplaceEntry& e) { return covers(e, overlap); });
    if (!covered)
      return Refusal{ReasonCode::kPackageClaimConflictsBuiltin, {}, {}, {}, overlap_text(overlap)};
    // Several package keys can hit the same builtin key. The name build.rs and the suffix main.rs
    // of one language both meet rust's extension rs and add two equal rows here.
    displacements.push_back(Displacement{overlap.other_language, overlap.other_key, overlap.language});
  }
  for (const auto& entry : *entries) {
    const bool used = std::any_of(overlaps.begin(), overlaps.end(),
                                  [&](const ClaimOverlap& o) { return covers(entry, o); });
    if (!used)
      return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {},
                     fmt::format("[[displaces]] {} {}: this package's claims do not intersect it, "
                                 "so nothing would be displaced",
                                 entry.builtin, claim_key_text(entry.key))};
  }
  // Equal rows must become neighbours first, because the removal that follows compares adjacent
  // elements.
  std::sort(displacements.begin(), displacements.end(),
            [](const Displacement& a, const Displacement& b) { return compare_displacements(a, b) < 0; });
  dedup_displacements(displacements);
  return displacements;
}

// Expects its input sorted by compare_displacements; equal rows that are not adjacent would
// survive.
void dedup_displacements(std::vector<Displacement>& displacements) {
  displacements.erase(std::unique(displacements.begin(), displacements.end(),
                                  [](const Displacement& a, const Displacement& b) {
                                    return compare_displacements(a, b) == 0;
                                  }),
                      displacements.end());
}

std::vector<std::string> render_claims(const std::vector<Displacement>& displacements) {
  // The map and the sets order and deduplicate the text, so the lines do not depend on the order
  // of the input.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> by_builtin;
  for (const auto& d : displacements) {
    auto& [keys, languages] = by_builtin[d.builtin];
    keys.insert(claim_key_text(d.key));
    languages.insert(d.language);
  }
  std::vector<std::string> lines;
  for (const auto& [builtin, lists] : by_builtin) {
    lines.push_back(fmt::format("the compiled-in `{}` loses {} to {}", builtin,
                                fmt::join(lists.first, ", "), fmt::join(lists.second, ", ")));
  }
  return lines;
}

}  // namespace vossik::package
