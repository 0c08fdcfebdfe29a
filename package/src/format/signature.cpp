/*
 * Reads, writes, creates and verifies files of detached Ed25519 signatures over a package digest,
 * using libsodium. Signing and verifying both build the signed bytes with signature_message, so
 * the two agree only as long as they share it. Reading and signing both end in
 * check_signature_records, which demands acceptable public keys in strictly rising order. Failures
 * are returned as a SignatureRefusal that tells malformed, invalid and untrusted apart.
 */
#include "vossik/package/signature.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "vossik/platform/le_bytes.hpp"
#include "vossik/platform/random.hpp"

namespace vossik::package {
namespace {

using platform::append_le;

constexpr std::string_view kMagic = "QARS";

// y-coordinates (little-endian, sign bit clear) that are not canonical or
// belong to a point P with 8P = 0.
constexpr std::uint8_t kFieldPrime[32] = {  // 2^255 - 19
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::uint8_t kSmallOrderY[5][32] = {
    // 0: the two points of order 4
    {0},
    // 1: the neutral element
    {1},
    // p - 1: the point of order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // the two y values of the four points of order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
};

// The rule of the format, on purpose narrower than a full point check: a key
// that is canonical and not of small order but off the curve reaches
// verification and fails there ("signature_invalid"), not here.
bool is_acceptable_key(const PublicKey& key) {
  std::uint8_t y[32];
  std::memcpy(y, key.data(), 32);
  // The top bit holds the sign of x, not part of y. Clearing it lets one table row cover both
  // points that share a y.
  y[31] &= 0x7f;
  bool below_prime = false;
  // Little-endian, so the comparison runs from the highest byte down and the first difference
  // decides. A y equal to the prime shows no difference and leaves below_prime false; one whose
  // lowest byte is 0xeb instead of 0xed differs only at i = 0 and is below it.
  for (int i = 31; i >= 0; --i) {
    if (y[i] != kFieldPrime[i]) {
      below_prime = y[i] < kFieldPrime[i];
      break;
    }
  }
  if (!below_prime) return false;
  for (const auto& bad : kSmallOrderY)
    if (std::memcmp(y, bad, 32) == 0) return false;
  return true;
}

SignatureRefusal malformed() { return SignatureRefusal{SignatureReason::kMalformed, {}, {}, {}, {}}; }

SignatureRefusal malformed_limit(std::string_view limit, std::uint64_t value, std::uint64_t observed) {
  return SignatureRefusal{SignatureReason::kMalformed, std::string(limit), value, observed, {}};
}

SignatureRefusal malformed_witness(std::string witness) {
  return SignatureRefusal{SignatureReason::kMalformed, {}, {}, {}, std::move(witness)};
}

// A signature file holds at least one record. For a count of 0 the refusal reports the lower bound
// 1 as the limit value, not MAX_SIGNATURES.
std::optional<SignatureRefusal> check_count(std::uint64_t count) {
  if (count == 0) return malformed_limit("MAX_SIGNATURES", 1, 0);
  if (count > MAX_SIGNATURES) return malformed_limit("MAX_SIGNATURES", MAX_SIGNATURES, count);
  return std::nullopt;
}

void ensure_sodium() {
  // A static local is initialised once, even when several threads get here first, so later calls
  // cost next to nothing.
  static const int ready = sodium_init();
  (void)ready;
}

std::string joined_hex(const std::vector<const PublicKey*>& keys) {
  std::string out;
  for (const auto* key : keys) {
    if (!out.empty()) out += ',';
    out += public_key_hex(*key);
  }
  return out;
}

}  // namespace

// Unlike a plain memset, sodium_memzero is not optimised away even though the bytes are not read
// again.
SecretSeed::~SecretSeed() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string_view signature_reason_str(SignatureReason reason) {
  switch (reason) {
    case SignatureReason::kMalformed: return "signature_malformed";
    case SignatureReason::kInvalid: return "signature_invalid";
    case SignatureReason::kUntrusted: return "signature_untrusted";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "signature_malformed";
}

std::string refusal_text(const SignatureRefusal& refusal) {
  return abi::refusal_line(signature_reason_str(refusal.reason), refusal.limit, refusal.limit_value,
                           refusal.observed, refusal.witness);
}

SignatureRefusal refusal_with_reserved_witness(SignatureRefusal refusal) {
  refusal.witness = "reserved";
  return refusal;
}

std::string public_key_hex(const PublicKey& key) { return platform::to_hex(key); }

SignatureResult<SignatureFile> read_signature_file(std::string_view bytes) {
  const std::uint64_t len = bytes.size();
  if (len < SIG_HEADER_LEN) return malformed_limit("SIG_HEADER_LEN", SIG_HEADER_LEN, len);
  if (bytes.substr(0, 4) != kMagic) return malformed_witness("magic");
  platform::ByteCursor cursor(bytes.substr(4));
  // The length check above guarantees the bytes for these five reads, so they are dereferenced
  // directly.
  const std::uint16_t major = *cursor.read_le<std::uint16_t>();
  const std::uint16_t minor = *cursor.read_le<std::uint16_t>();
  const std::uint16_t algorithm = *cursor.read_le<std::uint16_t>();
  const std::uint16_t reserved = *cursor.read_le<std::uint16_t>();
  const std::uint32_t count = *cursor.read_le<std::uint32_t>();
  if (major != SIG_FORMAT_MAJOR) return malformed_limit("SIG_FORMAT_MAJOR", SIG_FORMAT_MAJOR, major);
  // The minor version must match exactly here, whereas a package container may also have an older
  // one.
  if (minor != SIG_FORMAT_MINOR) return malformed_limit("SIG_FORMAT_MINOR", SIG_FORMAT_MINOR, minor);
  if (algorithm != ALG_ED25519) return malformed_limit("ALG_ED25519", ALG_ED25519, algorithm);
  if (reserved != 0) return refusal_with_reserved_witness(malformed());
  // Bounds count before it enters the length calculation and sizes the record vector.
  if (auto refusal = check_count(count)) return std::move(*refusal);
  // The length must match exactly: missing and trailing bytes are both refused. The record loop
  // relies on this when it dereferences its reads of 32 key bytes and 64 signature bytes.
  const std::uint64_t expected = SIG_HEADER_LEN + SIG_RECORD_LEN * count;
  if (len != expected)
    return malformed_limit("SIG_HEADER_LEN + SIG_RECORD_LEN * count", expected, len);

  SignatureFile file;
  file.format_minor = minor;
  file.records.resize(count);
  for (auto& record : file.records) {
    const std::string_view key = *cursor.read_bytes(32);
    const std::string_view signature = *cursor.read_bytes(64);
    std::memcpy(record.public_key.data(), key.data(), 32);
    std::memcpy(record.signature.data(), signature.data(), 64);
  }
  if (auto refusal = check_signature_records(file.records)) return std::move(*refusal);
  return file;
}

// Writes the records as given, without checks. An empty or unsorted list yields bytes that
// read_signature_file refuses.
std::string write_signature_file(const SignatureFile& file) {
  std::string out(kMagic);
  append_le<std::uint16_t>(out, SIG_FORMAT_MAJOR);
  append_le<std::uint16_t>(out, file.format_minor);
  append_le<std::uint16_t>(out, ALG_ED25519);
  append_le<std::uint16_t>(out, 0);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(file.records.size()));
  for (const auto& record : file.records) {
    out.append(reinterpret_cast<const char*>(record.public_key.data()), 32);
    out.append(reinterpret_cast<const char*>(record.signature.data()), 64);
  }
  return out;
}

std::optional<SignatureRefusal> check_signature_records(std::span<const SignatureRecord> records) {
  if (auto refusal = check_count(records.size())) return refusal;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PublicKey& key = records[i].public_key;
    // Strictly rising keys rule out duplicates and leave one valid order for a set of signers.
    // With keys A, C, B the refusal names B, the later key of the pair that is out of order.
    if (!is_acceptable_key(key) || (i > 0 && !(records[i - 1].public_key < key)))
      return malformed_witness(public_key_hex(key));
  }
  return std::nullopt;
}

// The domain text and its zero byte keep these signatures from being valid for a message of
// another kind. Any change to this layout invalidates the signatures already made.
std::string signature_message(std::string_view digest_text) {
  std::string out = "vossik/package-signature/v1";
  out.push_back('\0');
  append_le<std::uint16_t>(out, 1);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(digest_text.size()));
  out += digest_text;
  return out;
}

SignatureResult<SignatureFile> sign_digest(std::string_view digest_text,
                                           std::span<const SecretSeed> seeds) {
  if (auto refusal = check_count(seeds.size())) return std::move(*refusal);
  ensure_sodium();
  const std::string message = signature_message(digest_text);
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());

  SignatureFile file;
  for (const auto& seed : seeds) {
    if (std::all_of(seed.bytes().begin(), seed.bytes().end(), [](std::uint8_t b) { return b == 0; }))
      return malformed_witness("all-zero seed");
    SignatureRecord record;
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(record.public_key.data(), secret_key, seed.bytes().data());
    // The length output can be null because an Ed25519 signature is always 64 bytes long.
    crypto_sign_detached(record.signature.data(), nullptr, m, message.size(), secret_key);
    // Wiped in each round, before the record is stored, so that no secret key stays on the stack
    // if push_back throws.
    sodium_memzero(secret_key, sizeof secret_key);
    file.records.push_back(record);
  }
  // Puts the records into the order check_signature_records demands, so the order of the seeds
  // doesn't matter.
  std::sort(file.records.begin(), file.records.end(),
            [](const SignatureRecord& a, const SignatureRecord& b) { return a.public_key < b.public_key; });
  // Equal seeds give equal public keys, which are neighbours after the sort. The final check would
  // refuse them too, but with the key's hex as witness instead of this text.
  for (std::size_t i = 1; i < file.records.size(); ++i)
    if (file.records[i].public_key == file.records[i - 1].public_key)
      return malformed_witness("duplicate key");
  if (auto refusal = check_signature_records(file.records)) return std::move(*refusal);
  return file;
}

// One valid signature from a trusted key is enough: the first in record order decides which key is
// returned. Records with other keys are skipped without a signature check, and a failed one
// doesn't stop the search.
SignatureResult<PublicKey> verify_signatures(const SignatureFile& file,
                                             std::string_view digest_text,
                                             std::span<const PublicKey> trusted_keys) {
  ensure_sodium();
  const std::string message = signature_message(digest_text);
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());
  std::vector<const PublicKey*> tried;
  for (const auto& record : file.records) {
    const auto trusted = std::find(trusted_keys.begin(), trusted_keys.end(), record.public_key);
    if (trusted == trusted_keys.end()) continue;
    tried.push_back(&record.public_key);
    // Any failure inside verification (an unusable key or signature) counts
    // as "does not verify".
    if (crypto_sign_verify_detached(record.signature.data(), m, message.size(), trusted->data()) == 0)
      return *trusted;
  }
  // Reached when no trusted key verified. If at least one was tried, the result is kInvalid with
  // the tried keys; otherwise it is kUntrusted with the keys of all records. For three records of
  // which one is trusted but fails, observed is 1; if none is trusted, it is 3. An empty
  // trusted_keys always ends in kUntrusted.
  if (!tried.empty())
    return SignatureRefusal{SignatureReason::kInvalid, "trusted_keys", trusted_keys.size(),
                            tried.size(), joined_hex(tried)};
  std::vector<const PublicKey*> all;
  for (const auto& record : file.records) all.push_back(&record.public_key);
  return SignatureRefusal{SignatureReason::kUntrusted, "trusted_keys", trusted_keys.size(),
                          file.records.size(), joined_hex(all)};
}

}  // namespace vossik::package
