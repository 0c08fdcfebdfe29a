/*
 * Checks signature files from signing to verdict, with keys made from fixed seeds so that results
 * repeat. sign_digest turns a digest text and a list of seeds into records in key order,
 * write_signature_file lays them out after a 16-byte header, and read_signature_file checks the
 * header, the length and the keys. verify_signatures then judges the records against a list of
 * trusted keys. Form and trust are separate stages: a bad layout or key is "signature_malformed"
 * at reading, while "signature_untrusted" and "signature_invalid" come from verification.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/signature.hpp"

namespace vossik::package {
namespace {

using platform::append_le;

const std::string kDigest =
    "sha256:3d2b5729347d2f29d9202480d8033631939d0c56e1d8c12807917b182f48f417";

// Different fill values give different keys. A fill of zero makes the all-zero seed that
// sign_digest refuses.
SecretSeed signing_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretSeed(bytes);
}

// Derives the key through libsodium directly, so the expected keys in the verdict tests do not
// come from the code under test. The secret half is a required output of the call and is dropped.
PublicKey public_key_of(const SecretSeed& s) {
  PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, s.bytes().data());
  return pk;
}

// Builds a header of 4 + 4 * 2 + 4 = 16 bytes with little-endian fields. No value is checked, so a
// test can set one field wrong and leave the others right.
std::string header(std::uint16_t major, std::uint16_t minor, std::uint16_t alg,
                   std::uint16_t reserved, std::uint32_t count) {
  std::string out = "QARS";
  append_le<std::uint16_t>(out, major);
  append_le<std::uint16_t>(out, minor);
  append_le<std::uint16_t>(out, alg);
  append_le<std::uint16_t>(out, reserved);
  append_le<std::uint32_t>(out, count);
  return out;
}

TEST(Signatures, SigningIsDeterministicAndOrderFree) {
  const std::vector<SecretSeed> ab = {signing_seed(1), signing_seed(2)};
  const std::vector<SecretSeed> ba = {signing_seed(2), signing_seed(1)};
  const auto one = sign_digest(kDigest, ab);
  const auto two = sign_digest(kDigest, ba);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  const std::string bytes = write_signature_file(*one);
  // 16 header bytes plus 2 * 96 record bytes make 208; the eight records below make 16 + 768 =
  // 784.
  EXPECT_EQ(bytes.size(), 208u);
  // Equal bytes need both a fixed record order and Ed25519's deterministic signatures, which use
  // no random input.
  EXPECT_EQ(bytes, write_signature_file(*two));
  const auto back = read_signature_file(bytes);
  ASSERT_TRUE(back.ok()) << refusal_text(back.error());
  EXPECT_EQ(back->records, one->records);

  // Eight is the largest number of signers accepted; SigningRefusals tries nine.
  std::vector<SecretSeed> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(signing_seed(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(write_signature_file(*sign_digest(kDigest, eight)).size(), 784u);
}

TEST(Signatures, SigningRefusals) {
  // The limit shown is the bound that was crossed: 1 for an empty list, 8 for nine seeds, both
  // under the same name.
  EXPECT_EQ(testing::outcome(sign_digest(kDigest, {})),
            "signature_malformed (MAX_SIGNATURES = 1, observed 0)");
  std::vector<SecretSeed> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(signing_seed(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(testing::outcome(sign_digest(kDigest, nine)),
            "signature_malformed (MAX_SIGNATURES = 8, observed 9)");
  const std::vector<SecretSeed> with_zero = {signing_seed(1), signing_seed(0)};
  EXPECT_EQ(testing::outcome(sign_digest(kDigest, with_zero)), "signature_malformed at all-zero seed");
  // Equal seeds give equal public keys, which the strict key order of a file cannot hold.
  const std::vector<SecretSeed> twice = {signing_seed(3), signing_seed(3)};
  EXPECT_EQ(testing::outcome(sign_digest(kDigest, twice)), "signature_malformed at duplicate key");
}

TEST(Signatures, ReaderRefusesEveryHeaderFault) {
  const std::string record(96, '\x11');
  const std::string good = write_signature_file(*sign_digest(kDigest, std::vector<SecretSeed>{signing_seed(1)}));
  ASSERT_EQ(good.size(), 112u);
  // The one 96-byte record behind the header. The version, algorithm and reserved cases keep it
  // unchanged, so the field they alter is the sole fault.
  const std::string good_record = good.substr(16);
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // The count is judged before the length: a header that claims nine records but has none behind
  // it is reported for its count. The last two cases are one byte short and one byte long against
  // 16 + 96 = 112, so trailing bytes are refused as well.
  const Case cases[] = {
      {"QARS", "signature_malformed (SIG_HEADER_LEN = 16, observed 4)"},
      {"QARX" + good.substr(4), "signature_malformed at magic"},
      {header(2, 0, 1, 0, 1) + good_record, "signature_malformed (SIG_FORMAT_MAJOR = 1, observed 2)"},
      {header(1, 1, 1, 0, 1) + good_record, "signature_malformed (SIG_FORMAT_MINOR = 0, observed 1)"},
      {header(1, 0, 2, 0, 1) + good_record, "signature_malformed (ALG_ED25519 = 1, observed 2)"},
      {header(1, 0, 1, 9, 1) + good_record, "signature_malformed at reserved"},
      {header(1, 0, 1, 0, 0), "signature_malformed (MAX_SIGNATURES = 1, observed 0)"},
      {header(1, 0, 1, 0, 9), "signature_malformed (MAX_SIGNATURES = 8, observed 9)"},
      {good.substr(0, 111),
       "signature_malformed (SIG_HEADER_LEN + SIG_RECORD_LEN * count = 112, observed 111)"},
      {good + "x",
       "signature_malformed (SIG_HEADER_LEN + SIG_RECORD_LEN * count = 112, observed 113)"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::outcome(read_signature_file(c.bytes)), c.expected);
}

TEST(Signatures, RecordCheckRefusesSmallOrderNonCanonicalAndUnorderedKeys) {
  // Puts a key into a well-formed one-record file. The signature half is zeros, which reading does
  // not judge, so a refusal can come from the key alone.
  auto one_record_file = [](const PublicKey& key) {
    std::string out = header(1, 0, 1, 0, 1);
    out.append(reinterpret_cast<const char*>(key.data()), 32);
    out += std::string(64, '\0');
    return out;
  };
  // Keys hold the y coordinate in little-endian order, with the sign of x in the top bit of the
  // last byte. The values 0, 1 and -1 for y belong to points of small order. Modulo 2^255 - 19, -1
  // is 2^255 - 20, which gives 0xec in the first byte and 0x7f in the last.
  PublicKey zero{};
  PublicKey one{};
  one[0] = 1;
  PublicKey minus_one{};
  minus_one.fill(0xff);
  minus_one[0] = 0xec;
  minus_one[31] = 0x7f;
  PublicKey prime = minus_one;
  prime[0] = 0xed;  // 2^255 - 19 itself: not canonical
  PublicKey signed_one = one;
  signed_one[31] = 0x80;  // the sign bit does not rescue a small-order y
  const PublicKey order8_a = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                              0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                              0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  const PublicKey order8_b = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                              0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                              0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  // Both really are of order 8 (libsodium's check refuses small order too).
  EXPECT_FALSE(crypto_core_ed25519_is_valid_point(order8_a.data()));
  EXPECT_FALSE(crypto_core_ed25519_is_valid_point(order8_b.data()));
  // The witness is the refused key in hex, so a reader of the message can tell which record is at
  // fault.
  for (const PublicKey& key : {zero, one, minus_one, prime, signed_one, order8_a, order8_b}) {
    EXPECT_EQ(testing::outcome(read_signature_file(one_record_file(key))),
              "signature_malformed at " + public_key_hex(key));
  }

  // Signing returns the records in ascending key order, so swapping them breaks the order rule and
  // nothing else.
  const auto signed_two = *sign_digest(kDigest, std::vector<SecretSeed>{signing_seed(1), signing_seed(2)});
  std::vector<SignatureRecord> descending = {signed_two.records[1], signed_two.records[0]};
  // The witness is the second record's key, the first one that is not greater than the key before
  // it.
  EXPECT_EQ(check_signature_records(descending)->witness, public_key_hex(descending[1].public_key));
  // Equal keys fail the same check, since each key must be strictly greater than the last. No
  // separate search for duplicates is needed.
  std::vector<SignatureRecord> same = {signed_two.records[0], signed_two.records[0]};
  EXPECT_EQ(check_signature_records(same)->witness, public_key_hex(same[1].public_key));
}

TEST(Signatures, VerdictsAgainstTrustedKeys) {
  const SecretSeed a = signing_seed(1), b = signing_seed(2), c = signing_seed(3);
  const PublicKey ka = public_key_of(a), kb = public_key_of(b), kc = public_key_of(c);
  const auto other_digest = "sha256:" + std::string(64, '0');
  // A's signature is over another text: A is "bad".
  const SignatureRecord bad_a = sign_digest(other_digest, std::vector<SecretSeed>{a})->records[0];
  const SignatureRecord good_b = sign_digest(kDigest, std::vector<SecretSeed>{b})->records[0];
  const SignatureRecord good_c = sign_digest(kDigest, std::vector<SecretSeed>{c})->records[0];

  SignatureFile ab;
  // Both keys are trusted, but A's signature does not fit this digest. The failure does not spoil
  // the file: B's good signature is enough and B is the verdict.
  ab.records = {bad_a, good_b};
  const std::vector<PublicKey> trust_ab = {kb, ka};
  const auto verdict = verify_signatures(ab, kDigest, trust_ab);
  ASSERT_TRUE(verdict.ok());
  EXPECT_EQ(*verdict, kb);

  SignatureFile ac;
  ac.records = {bad_a, good_c};
  // C's signature is good, but C is not trusted and cannot help. The one record that counts is
  // A's, and it fails, so the result is "signature_invalid" and names A alone.
  const std::vector<PublicKey> trust_a = {ka};
  EXPECT_EQ(testing::outcome(verify_signatures(ac, kDigest, trust_a)),
            "signature_invalid (trusted_keys = 1, observed 1) at " + public_key_hex(ka));

  // Without trusted keys no record counts, so A's bad signature is not reported as such. The
  // refusal names the keys of both records, joined by a comma in record order.
  const std::vector<PublicKey> trust_none;
  EXPECT_EQ(testing::outcome(verify_signatures(ac, kDigest, trust_none)),
            "signature_untrusted (trusted_keys = 0, observed 2) at " + public_key_hex(ka) + "," +
                public_key_hex(kc));
}

// The verdict follows the digest: a changed byte of the package is
// "signature_invalid" for the keys that signed it; a key nobody trusts is
// "signature_untrusted" naming every record's key.
TEST(Signatures, VerdictFollowsThePackageBytes) {
  const std::string bytes = testing::raw_container({{"a.txt", "hello"}, {"plugin.toml", "x"}});
  const std::string digest = package_digest(*read_container(bytes));
  const SecretSeed a = signing_seed(5);
  const auto file = *sign_digest(digest, std::vector<SecretSeed>{a});
  const std::vector<PublicKey> trust = {public_key_of(a)};
  EXPECT_TRUE(verify_signatures(file, digest, trust).ok());

  // Changes one bit in the last byte. The container has to stay readable, since the new digest is
  // taken from what read_container returns.
  std::string flipped = bytes;
  flipped.back() ^= 1;
  const std::string other_digest = package_digest(*read_container(flipped));
  EXPECT_NE(other_digest, digest);
  EXPECT_EQ(testing::outcome(verify_signatures(file, other_digest, trust)),
            "signature_invalid (trusted_keys = 1, observed 1) at " + public_key_hex(trust[0]));

  // The witness is the key that signed, not the key that was trusted, so the message tells the
  // user whose signature was found.
  const std::vector<PublicKey> wrong = {public_key_of(signing_seed(6))};
  EXPECT_EQ(testing::outcome(verify_signatures(file, digest, wrong)),
            "signature_untrusted (trusted_keys = 1, observed 1) at " + public_key_hex(trust[0]));
}

// A canonical key that is not on the curve passes the record check and is
// judged by verification: "signature_invalid", never "signature_malformed".
TEST(Signatures, OffCurveKeysAreInvalidNotMalformed) {
  PublicKey off{};
  // Starts at 2 because 0 and 1 are small-order values, which the record check would refuse before
  // verification could judge them.
  for (std::uint8_t y = 2; y < 255; ++y) {
    off[0] = y;
    if (!crypto_core_ed25519_is_valid_point(off.data())) break;
  }
  // The loop can also end without a hit, and then the rest of the test would prove nothing.
  ASSERT_FALSE(crypto_core_ed25519_is_valid_point(off.data()));
  SignatureFile file;
  file.records = {SignatureRecord{off, {}}};
  // Goes through the written form so that the reader's record check really runs on this key.
  const std::string bytes = write_signature_file(file);
  const auto read = read_signature_file(bytes);
  ASSERT_TRUE(read.ok()) << refusal_text(read.error());
  const std::vector<PublicKey> trust = {off};
  EXPECT_EQ(testing::outcome(verify_signatures(*read, kDigest, trust)),
            "signature_invalid (trusted_keys = 1, observed 1) at " + public_key_hex(off));
}

TEST(Signatures, SignedMessageLayout) {
  // The length keeps the NUL bytes in the expected text: 27 characters of context and a NUL, the
  // two bytes 01 00, a four-byte little-endian length and the digest text. "sha256:ab" has 9
  // characters, hence \x09, and 28 + 2 + 4 + 9 = 43.
  const std::string message = signature_message("sha256:ab");
  EXPECT_EQ(message, std::string("vossik/package-signature/v1\0\x01\x00\x09\x00\x00\x00sha256:ab", 43));
}

}  // namespace
}  // namespace vossik::package
