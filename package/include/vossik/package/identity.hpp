// The extraction identity (what a package extracts: chosen manifest fields
// and the bytes of its grammar, extractor components and query files) and
// the activation identity (an activated package set with the program
// version, the extraction engine and the index settings that change
// extraction). Both are "sha256:" + 64 hex digits over the encodings of
// digest.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {

// Hashes a validated manifest and the container it came from. Refuses with
// "package.entry_missing" when the grammar artifact or a claim component
// names no entry (the artifact is looked up first).
abi::RefusalOr<std::string> compute_extraction_identity(const Manifest& manifest,
                                                        const PackageContainer& container);

// "{len}:{field}|" for each of the eight fields in declaration order.
std::string bridge_identity_text(const BridgeDecl& bridge);

struct ActivationPackage {
  std::string id;
  std::string digest;
  std::string extraction_identity;
  std::vector<std::string> component_keys;  // "<package id>/<component>", in the order given
  std::vector<std::string> capabilities;    // granted capability names
  std::vector<BridgeDecl> bridges;          // granted bridges
};

// An index setting that changes extraction ("index.max_file_size_bytes").
struct IndexKnob {
  std::string name;
  std::string value;
};

struct EngineIdentity {
  std::string program_version;
  std::string engine;  // the WebAssembly engine's name and version
  // Fixed by every producer; hashed in these places.
  std::uint16_t fact_abi_major = 1;
  std::uint16_t guest_abi_major = 2;
  std::uint32_t host_number = 0;
  std::uint32_t embedded_dispatch_semantics_version = 0;
};

struct ActivationInputs {
  std::vector<ActivationPackage> packages;  // by id, then digest
  std::vector<IndexKnob> knobs;             // by name, then value
  EngineIdentity engine;
};

// Sorts both lists (bytewise) and returns them as one record.
ActivationInputs canonical_identity_inputs(std::vector<ActivationPackage> packages,
                                           EngineIdentity engine, std::vector<IndexKnob> knobs);

std::string compute_activation_identity(const ActivationInputs& inputs);

}  // namespace vossik::package
