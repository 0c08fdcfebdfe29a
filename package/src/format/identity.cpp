/*
 * Computes two identities as SHA-256 texts: one for what a package extracts with, from its
 * manifest and container, and one for a set of activated packages together with engine and knobs.
 * The second takes the first in as a field of each package. Both start with their own domain text
 * and then hash fields in a fixed order, with counts before lists, so adding, dropping or moving a
 * hash call changes the resulting identities.
 */
#include "vossik/package/identity.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "vossik/package/claims.hpp"
#include "vossik/package/digest.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;
using abi::Refusal;

// The entry digest of `path`, or the refusal naming it.
std::optional<Refusal> hash_entry_at(Sha256& state, const PackageContainer& container,
                                     std::string_view path) {
  // nullopt means the entry was found and its digest has gone into state. A caller must stop on a
  // refusal, since state then lacks that field.
  const ContainerEntry* entry = container_entry(container, path);
  if (entry == nullptr)
    return Refusal{ReasonCode::kPackageEntryMissing, {}, {}, {}, std::string(path)};
  hash_entry_bytes(state, entry->payload);
  return std::nullopt;
}

// The key set of one key list: sorted, without repeats, each as a u16 word
// (kind in the low byte, ignore-case flag in the high byte) and its text.
void hash_claim_keys(Sha256& state, const KeyList& list) {
  // Sorting before dedup_claim_keys brings repeats together, and the count is taken after it, so
  // it matches the keys that follow.
  std::vector<ClaimKey> keys = key_list_keys(list);
  std::sort(keys.begin(), keys.end());
  dedup_claim_keys(keys);
  hash_u32(state, static_cast<std::uint32_t>(keys.size()));
  for (const auto& key : keys) {
    const auto kind = static_cast<std::uint16_t>(key.kind);
    // An extension key gets flag 0 whatever its ignore_case says. For another kind with value 2
    // and ignore_case set, the word is 2 | (1 << 8) = 0x0102.
    const std::uint16_t flag = key.kind != ClaimKeyKind::kExtension && key.ignore_case ? 1 : 0;
    hash_u16(state, static_cast<std::uint16_t>(kind | (flag << 8)));
    hash_text(state, key.text);
  }
}

void hash_limit(Sha256& state, std::optional<std::uint64_t> value) {
  // The leading byte keeps an absent limit apart from a limit of 0, as both hash the same u64.
  hash_u8(state, value ? 1 : 0);
  hash_u64(state, value.value_or(0));
}

std::vector<std::string> bridge_texts(const std::vector<BridgeDecl>& bridges) {
  std::vector<std::string> out;
  out.reserve(bridges.size());
  for (const auto& b : bridges) out.push_back(bridge_identity_text(b));
  return out;
}

// The views point into texts, which must outlive the call. A temporary from bridge_texts does, as
// it lives until the end of the calling statement.
void hash_text_set_of(Sha256& state, const std::vector<std::string>& texts) {
  hash_text_set(state, std::vector<std::string_view>(texts.begin(), texts.end()));
}

}  // namespace

// Each field is written as its length, a colon, the text and a bar, so "ab" becomes "2:ab|" and an
// empty field "0:|". The length keeps fields apart even if their text holds a colon or bar.
std::string bridge_identity_text(const BridgeDecl& b) {
  std::string out;
  for (const std::string* field : {&b.source_language, &b.source_ref_kind, &b.destination_language,
                                   &b.destination_symbol_kind, &b.scope, &b.name_map, &b.ambiguity,
                                   &b.evidence})
    out += fmt::format("{}:{}|", field->size(), *field);
  return out;
}

// Features, languages, claims and dependencies are hashed in manifest order, so reordering them
// gives a new identity; resolver names and bridges are hashed as sets. Fails if the grammar
// artifact or the component of a claim is not in the container.
abi::RefusalOr<std::string> compute_extraction_identity(const Manifest& m,
                                                        const PackageContainer& container) {
  Sha256 state;
  hash_domain(state, "vossik/extraction-identity/v1");
  hash_u16(state, m.package_format);
  hash_text(state, m.package.id);
  hash_u16(state, m.abi.fact_major);
  hash_u16(state, m.abi.fact_minor_min);
  hash_u32(state, static_cast<std::uint32_t>(m.abi.features.size()));
  for (const auto& feature : m.abi.features) hash_text(state, feature);
  hash_text(state, m.grammar.exported_name);
  hash_u16(state, m.grammar.ts_abi_min);
  hash_u16(state, m.grammar.ts_abi_max);
  // Only the artifact's content is hashed, not its path, so renaming it leaves this part
  // unchanged. For a claim's component both count.
  if (auto refusal = hash_entry_at(state, container, m.grammar.artifact)) return std::move(*refusal);

  hash_u32(state, static_cast<std::uint32_t>(m.languages.size()));
  for (const auto& language : m.languages) hash_text(state, language.id);

  hash_u32(state, static_cast<std::uint32_t>(m.claims.size()));
  for (std::size_t i = 0; i < m.claims.size(); ++i) {
    const ClaimDecl& claim = m.claims[i];
    hash_u32(state, static_cast<std::uint32_t>(i));
    hash_text(state, claim.language);
    hash_u8(state, static_cast<std::uint8_t>(claim.tier));
    hash_text(state, claim.component);
    if (auto refusal = hash_entry_at(state, container, claim.component)) return std::move(*refusal);
    hash_claim_keys(state, claim.include);
    hash_claim_keys(state, claim.exclude);
  }

  if (!m.capabilities) {
    hash_u8(state, 0);
  } else {
    // Bit 0 says that capabilities are present, bit 1 that derived_names is set, giving 0, 1 or 3.
    hash_u8(state, m.capabilities->derived_names ? 3 : 1);
    hash_text_set_of(state, m.capabilities->resolver);
    hash_text_set_of(state, bridge_texts(m.capabilities->bridges));
  }

  const ManifestLimits& l = m.limits;
  for (const auto& value : {l.max_symbols, l.max_refs, l.max_imports, l.max_diagnostics, l.max_string_bytes})
    hash_limit(state, value);
  hash_limit(state, l.max_decoded_bytes);

  hash_u32(state, static_cast<std::uint32_t>(m.dependencies.size()));
  for (const auto& dependency : m.dependencies) {
    hash_text(state, dependency.id);
    hash_text(state, dependency.digest);
  }

  // Queries are found by their path in the container, not through the manifest. They are collected
  // first because their count is hashed ahead of them.
  std::vector<const ContainerEntry*> queries;
  for (const auto& entry : container.entries)
    if (is_query_file(entry.path)) queries.push_back(&entry);
  hash_u32(state, static_cast<std::uint32_t>(queries.size()));
  for (const auto* entry : queries) {
    hash_text(state, entry->path);
    hash_entry_bytes(state, entry->payload);
  }
  return render_sha256_identity(state.finish());
}

// Sorts packages by id, then digest, and knobs by name, then value. compute_activation_identity
// hashes both lists as they stand, so inputs that haven't passed through here can give another
// identity for the same set.
ActivationInputs canonical_identity_inputs(std::vector<ActivationPackage> packages,
                                           EngineIdentity engine, std::vector<IndexKnob> knobs) {
  std::sort(packages.begin(), packages.end(), [](const ActivationPackage& a, const ActivationPackage& b) {
    return std::tie(a.id, a.digest) < std::tie(b.id, b.digest);
  });
  std::sort(knobs.begin(), knobs.end(), [](const IndexKnob& a, const IndexKnob& b) {
    return std::tie(a.name, a.value) < std::tie(b.name, b.value);
  });
  return ActivationInputs{std::move(packages), std::move(knobs), std::move(engine)};
}

std::string compute_activation_identity(const ActivationInputs& inputs) {
  Sha256 state;
  hash_domain(state, "vossik/activation-identity/v1");
  const EngineIdentity& e = inputs.engine;
  hash_text(state, e.program_version);
  hash_u16(state, e.fact_abi_major);
  hash_u16(state, e.guest_abi_major);
  hash_text(state, e.engine);
  hash_u32(state, e.host_number);
  hash_u32(state, e.embedded_dispatch_semantics_version);
  hash_u32(state, static_cast<std::uint32_t>(inputs.packages.size()));
  for (const auto& p : inputs.packages) {
    hash_text(state, p.id);
    hash_text(state, p.digest);
    hash_text(state, p.extraction_identity);
    hash_u32(state, static_cast<std::uint32_t>(p.component_keys.size()));
    // Component keys keep their given order, unlike the capabilities and bridges hashed as sets
    // below.
    for (const auto& key : p.component_keys) hash_text(state, key);
    hash_text_set_of(state, p.capabilities);
    hash_text_set_of(state, bridge_texts(p.bridges));
  }
  hash_u32(state, static_cast<std::uint32_t>(inputs.knobs.size()));
  for (const auto& knob : inputs.knobs) {
    hash_text(state, knob.name);
    hash_text(state, knob.value);
  }
  return render_sha256_identity(state.finish());
}

}  // namespace vossik::package
