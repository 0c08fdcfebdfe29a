// The package digest and the byte encodings that every identity hash of the
// package format is built from. Texts are "sha256:" and 64 lower-case hex
// digits.
//
// Encodings fed into a SHA-256 state (integers little-endian):
//   domain    the domain text, then one 0x00 byte
//   text      u32 byte length, then the bytes
//   text set  sorted bytewise, neighbouring duplicates dropped, u32 count,
//             then each as a text
//   entry     the 32 raw bytes of SHA-256 over one entry's payload
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "vossik/package/container.hpp"

namespace vossik::package {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// A streaming SHA-256 state.
class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
  Sha256Bytes finish() {
    Sha256Bytes out;
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_;
};

void hash_domain(Sha256& state, std::string_view domain);
void hash_u8(Sha256& state, std::uint8_t value);
void hash_u16(Sha256& state, std::uint16_t value);
void hash_u32(Sha256& state, std::uint32_t value);
void hash_u64(Sha256& state, std::uint64_t value);
void hash_text(Sha256& state, std::string_view text);
void hash_text_set(Sha256& state, std::vector<std::string_view> texts);
// Hashes the payload with a state of its own and feeds the 32 bytes in.
void hash_entry_bytes(Sha256& state, std::string_view payload);

// "sha256:" and the 64 lower-case hex digits of `digest`.
std::string render_sha256_identity(const Sha256Bytes& digest);

// "sha256:" + 64 lower-case hex digits, 71 bytes.
using PackageDigest = std::string;

// SHA-256 over: domain "vossik/package-digest/v1", u16 format major (the
// minor is not hashed), u32 entry count, then per entry in container order
// the path as a text and the payload as u64 length and bytes.
PackageDigest package_digest(const PackageContainer& container);

// Exactly "sha256:" and 64 characters 0-9 a-f; anything else is none.
std::optional<PackageDigest> parse_package_digest(std::string_view text);

}  // namespace vossik::package
