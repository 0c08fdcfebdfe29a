// Publisher trust: key fingerprints, trust anchor files in the store's
// `trust` directory, the trust set (anchors plus the first-party key) and the
// signature checks run against it. Nothing is cached: every check reads the
// trust directory again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/package/signature.hpp"
#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

// The first-party publisher key compiled into the programs.
const PublicKey& compiled_in_first_party_key();
inline constexpr std::string_view kFirstPartyAnchorName =
    "brenholt (first party, shipped with this build)";

// "sha256:" + hex of SHA-256 over "vossik/publisher-key/v1", 0x00, the key.
std::string publisher_key_fingerprint(const PublicKey& key);
std::string hex32(const PublicKey& bytes);
bool is_builtin_fingerprint(std::string_view fingerprint);
// `<store>/trust/<fingerprint with ':' as '_'>.toml`.
std::filesystem::path trust_anchor_path(const std::filesystem::path& store_root,
                                        std::string_view fingerprint);

struct TrustAnchor {
  std::uint32_t schema = 1;
  std::string algorithm;
  std::string public_key;
  std::string name;
  std::string added_at;
  std::string source;
  bool builtin = false;
  bool denied = false;
  bool operator==(const TrustAnchor&) const = default;
};

StoreResult<TrustAnchor> read_trust_anchor(std::string_view bytes);
StoreResult<PublicKey> parse_public_key_hex(const TrustAnchor& anchor);
// The anchor file text, keys in declared order.
std::string encode_trust_anchor(const TrustAnchor& anchor);

struct TrustSet {
  std::vector<std::pair<std::string, TrustAnchor>> entries;  // by fingerprint
  std::vector<std::pair<std::filesystem::path, StoreRefusal>> failures;

  // `first_party` is the compiled-in key in the programs; tests pass a key
  // whose seed they hold.
  static TrustSet load(const std::filesystem::path& store_root,
                       const PublicKey& first_party = compiled_in_first_party_key());
  const TrustAnchor* find(std::string_view fingerprint) const;
};

std::vector<PublicKey> trusted_public_keys(const TrustSet& set);

// The whole signature file, or "signature_missing" naming `label` (the
// package digest) and the path.
StoreResult<std::string> read_detached_signature(const std::filesystem::path& path,
                                                 std::string_view label);
StoreRefusal signature_refusal(const SignatureRefusal& refusal,
                               const std::filesystem::path& signature_path);

// The anchor of the trusted key whose signature over `digest` verifies.
StoreResult<TrustAnchor> verify_against_trust_store(const std::filesystem::path& store_root,
                                                    const PublicKey& first_party,
                                                    std::string_view signature_bytes,
                                                    std::string_view digest,
                                                    const std::filesystem::path& signature_path);
StoreCheck check_signature_verdict(const std::filesystem::path& store_root,
                                   const PublicKey& first_party, std::string_view signature_bytes,
                                   std::string_view digest,
                                   const std::filesystem::path& signature_path);
// Reads `<package path>s` and verifies it.
StoreResult<TrustAnchor> check_package_signature_file(const std::filesystem::path& store_root,
                                                      const PublicKey& first_party,
                                                      const std::filesystem::path& package_path,
                                                      std::string_view digest);

}  // namespace vossik::package
