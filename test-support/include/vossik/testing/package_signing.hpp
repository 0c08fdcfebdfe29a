// Test publisher keys whose seeds the tests hold, their signatures of a
// package digest and their trust anchors in a user store.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/signature.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::testing {

// The seed of 32 bytes `fill`.
inline package::SecretSeed test_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return package::SecretSeed(bytes);
}

inline package::PublicKey test_public_key(const package::SecretSeed& seed) {
  package::PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.bytes().data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

// The signature file text of `digest` by `seed`.
inline std::string signature_for(std::string_view digest, const package::SecretSeed& seed) {
  const std::vector<package::SecretSeed> seeds = {seed};
  return package::write_signature_file(package::sign_digest(digest, seeds).value());
}

// The anchor file text for `key` under `name`.
inline std::string anchor_text(const package::PublicKey& key, std::string_view name = "test publisher",
                               bool denied = false) {
  package::TrustAnchor anchor;
  anchor.algorithm = "ed25519";
  anchor.public_key = package::hex32(key);
  anchor.name = std::string(name);
  anchor.added_at = "1700000000";
  anchor.source = "test";
  anchor.denied = denied;
  return package::encode_trust_anchor(anchor);
}

// Trusts (or, `denied`, distrusts) `key` in the user store `store`; the
// anchor file's path.
inline std::filesystem::path write_anchor(const std::filesystem::path& store, const package::PublicKey& key,
                                          std::string_view name = "test publisher", bool denied = false) {
  const std::filesystem::path path = package::trust_anchor_path(store, package::publisher_key_fingerprint(key));
  write_file(path, anchor_text(key, name, denied));
  return path;
}

}  // namespace vossik::testing
