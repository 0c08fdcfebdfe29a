// Detached signature files (`.qars`): one to eight Ed25519 signatures, each
// with the public key that made it, over the signed message of a digest
// text ("sha256:" + 64 hex digits; for a package, its package digest).
//
//   offset 0  "QARS" | u16 major (1) | u16 minor (0) | u16 algorithm (1)
//          10 u16 reserved (0) | u32 record count n (1..8)
//          16 + 96 i: 32-byte public key, 64-byte signature
//   The file is exactly 16 + 96 n bytes; records ascend by public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"

namespace vossik::package {

inline constexpr std::uint64_t SIG_HEADER_LEN = 16;
inline constexpr std::uint64_t SIG_RECORD_LEN = 96;
inline constexpr std::uint16_t SIG_FORMAT_MAJOR = 1;
inline constexpr std::uint16_t SIG_FORMAT_MINOR = 0;
inline constexpr std::uint16_t ALG_ED25519 = 1;
inline constexpr std::uint32_t MAX_SIGNATURES = 8;

using PublicKey = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// An Ed25519 secret seed. Every copy wipes its bytes when it goes away, and
// nothing formats or logs one.
class SecretSeed {
 public:
  SecretSeed() = default;
  explicit SecretSeed(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SecretSeed(const SecretSeed&) = default;
  SecretSeed& operator=(const SecretSeed&) = default;
  ~SecretSeed();

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

struct SignatureRecord {
  PublicKey public_key{};
  SignatureBytes signature{};
  bool operator==(const SignatureRecord&) const = default;
};

struct SignatureFile {
  std::vector<SignatureRecord> records;  // ascending by public key
  std::uint16_t format_minor = SIG_FORMAT_MINOR;
};

enum class SignatureReason { kMalformed, kInvalid, kUntrusted };

// "signature_malformed", "signature_invalid", "signature_untrusted".
std::string_view signature_reason_str(SignatureReason reason);

struct SignatureRefusal {
  SignatureReason reason = SignatureReason::kMalformed;
  std::optional<std::string> limit;
  std::optional<std::uint64_t> limit_value;
  std::optional<std::uint64_t> observed;
  std::optional<std::string> witness;
  bool operator==(const SignatureRefusal&) const = default;
};

template <class T>
using SignatureResult = abi::RefusalOr<T, SignatureRefusal>;

// The same one-line form as a package refusal, with the reason's text.
std::string refusal_text(const SignatureRefusal& refusal);

// The refusal with its witness set to "reserved".
SignatureRefusal refusal_with_reserved_witness(SignatureRefusal refusal);

// 64 lower-case hex digits.
std::string public_key_hex(const PublicKey& key);

SignatureResult<SignatureFile> read_signature_file(std::string_view bytes);
std::string write_signature_file(const SignatureFile& file);

// One to eight records; each key a canonical encoding (y below 2^255 - 19
// once the sign bit is cleared) of a point that is not of small order; keys
// strictly ascending.
std::optional<SignatureRefusal> check_signature_records(std::span<const SignatureRecord> records);

// "vossik/package-signature/v1", 0x00, u16 1, u32 length of the digest
// text, the digest text.
std::string signature_message(std::string_view digest_text);

// Signs with every seed (deterministic Ed25519); the same seeds in any order
// give the same file. The seeds are wiped when the caller's copies go.
SignatureResult<SignatureFile> sign_digest(std::string_view digest_text,
                                           std::span<const SecretSeed> seeds);

// The trusted key whose record verifies, trying records in file order and
// stopping at the first success.
SignatureResult<PublicKey> verify_signatures(const SignatureFile& file,
                                             std::string_view digest_text,
                                             std::span<const PublicKey> trusted_keys);

}  // namespace vossik::package
