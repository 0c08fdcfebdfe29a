// Trust anchors, the trust set and the publisher vocabulary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "store_test_support.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(Fingerprint, DomainSeparatedLowerCaseAndAnchorPath) {
  // Fixed seeds make the keys repeatable: seed 3 gives the key under test, seed 4 further down a
  // second key whose fingerprint must differ.
  const PublicKey key = test_public_key(test_seed(3));
  const std::string print = publisher_key_fingerprint(key);
  // 71 is the 7 characters of "sha256:" plus 64 hex digits for a 32-byte digest.
  EXPECT_EQ(print.size(), 71u);
  EXPECT_EQ(print.rfind("sha256:", 0), 0u);
  // A plain SHA-256 over the 32 key bytes must not equal the fingerprint. The fingerprint
  // therefore hashes more than the raw key, and a digest of the key alone can never be used in its
  // place.
  Sha256 bare;
  bare.update(std::string_view(reinterpret_cast<const char*>(key.data()), 32));
  EXPECT_NE(print, render_sha256_identity(bare.finish()));
  EXPECT_NE(print, publisher_key_fingerprint(test_public_key(test_seed(4))));
  // substr(7) drops "sha256:", since the file name joins the algorithm and the digest with an
  // underscore instead of a colon.
  EXPECT_EQ(trust_anchor_path("/s", print), fs::path("/s/trust/sha256_" + print.substr(7) + ".toml"));
  EXPECT_EQ(hex32(PublicKey{}), std::string(64, '0'));
  EXPECT_TRUE(is_builtin_fingerprint(publisher_key_fingerprint(compiled_in_first_party_key())));
  EXPECT_FALSE(is_builtin_fingerprint(print));
}

TEST(TrustAnchorReader, RefusalsInOrder) {
  const std::string key = hex32(test_public_key(test_seed(3)));
  // The schema goes in unquoted, so "1" arrives as a TOML integer, while the other values are
  // quoted but not escaped. The extra text comes after the name, so it can hold unknown keys and
  // whole tables; one case uses this to show that the reader tolerates them.
  auto anchor = [&](std::string schema, std::string algorithm, std::string public_key,
                    std::string name, std::string extra = "") {
    return "schema = " + schema + "\nalgorithm = \"" + algorithm + "\"\npublic_key = \"" +
           public_key + "\"\nname = \"" + name + "\"\n" + extra;
  };
  // The bad keys separate length from alphabet: key.substr(2) has 62 characters and key + "00" has
  // 66, but "AB" + key.substr(2) and key.substr(1) + " " both have exactly 64 and fail on their
  // characters alone. Witnesses are compared whole, so a changed word or column number in a
  // message fails here.
  struct Case {
    std::string text;
    std::string expected;  // witness, or "ok"
  } cases[] = {
      {anchor("1", "ed25519", key, "pub"), "ok"},
      {anchor("1", "ed25519", key, " pub ", "color = \"red\"\n[extra]\nx = 1\n"), "ok"},
      {std::string("schema = 1\n\xff"), "not UTF-8: invalid UTF-8 sequence"},
      {anchor("2", "ed25519", key, "pub"),
       "schema 2 is not 1; this build does not know what that file means and will not guess"},
      {anchor("1", "Ed25519", key, "pub"), "algorithm \"Ed25519\" is not \"ed25519\""},
      {anchor("1", "ed25519", key, "   "),
       "name is empty; the operator's label is what a confirmation shows and an empty one would "
       "leave the publisher unnamed"},
      {anchor("1", "ed25519", "AB" + key.substr(2), "pub"),
       "public_key is not 64 lowercase hex characters: \"AB" + key.substr(2) + "\""},
      {anchor("1", "ed25519", key.substr(2), "pub"),
       "public_key is not 64 lowercase hex characters: \"" + key.substr(2) + "\""},
      {anchor("1", "ed25519", key + "00", "pub"),
       "public_key is not 64 lowercase hex characters: \"" + key + "00\""},
      {anchor("1", "ed25519", key.substr(1) + " ", "pub"),
       "public_key is not 64 lowercase hex characters: \"" + key.substr(1) + " \""},
      {"Schema = 1\nalgorithm = \"ed25519\"\npublic_key = \"" + key + "\"\nname = \"p\"\n",
       "not TOML: missing field `schema` at line 1 column 1"},
      {"schema = \"1\"\n", "not TOML: invalid type: string \"1\", expected u32 at line 1 column 10"},
      {"schema = -1\n", "not TOML: invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"schema = 1\nschema = 1\n", "not TOML: duplicate key `schema` in document root at line 2 column 10"},
      {"[t]\na = 1\na = 2\n", "not TOML: duplicate key `a` in table `t` at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto read = read_trust_anchor(c.text);
    if (c.expected == "ok") {
      // GoogleTest evaluates the streamed operands only when the expectation fails, so error() is
      // not called on a successful read.
      EXPECT_TRUE(read.ok()) << c.text << "\n" << read.error().witness;
      continue;
    }
    // This has to be an ASSERT, because the lines below call error(), which needs a failed read.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().reason, "trust_anchor_invalid");
    EXPECT_EQ(read.error().witness, c.expected) << c.text;
  }
  // Spaces around a name are kept, yet the all-blank name in the table is refused: blankness is
  // tested without altering the stored value. Left-out optional fields read as an empty string or
  // false.
  auto defaulted = read_trust_anchor(anchor("1", "ed25519", key, " pub "));
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted.value().name, " pub ");
  EXPECT_EQ(defaulted.value().added_at, "");
  EXPECT_FALSE(defaulted.value().builtin);
  EXPECT_FALSE(defaulted.value().denied);
}

TEST(TrustAnchorWriter, GoldenLayoutReadsBackEqual) {
  // The initialiser is positional and follows the order of the encoded lines. The quotes in the
  // name force escaping, and the two flags differ so that swapping them would show.
  const TrustAnchor anchor{1, "ed25519", std::string(64, 'a'), "Acme \"Tools\"", "1700000000", "acme.pub", false, true};
  const std::string text = encode_trust_anchor(anchor);
  EXPECT_EQ(text, "schema = 1\nalgorithm = \"ed25519\"\npublic_key = \"" + std::string(64, 'a') +
                      "\"\nname = \"Acme \\\"Tools\\\"\"\nadded_at = \"1700000000\"\nsource = \"acme.pub\"\n"
                      "builtin = false\ndenied = true\n");
  auto read = read_trust_anchor(text);
  ASSERT_TRUE(read.ok()) << read.error().witness;
  // Whole-object equality also catches a field that the writer emits but the reader drops.
  EXPECT_EQ(read.value(), anchor);
}

TEST(TrustSetLoad, FirstPartyKeyFoldedInUnlessAFileSitsAtItsPath) {
  StoreTempDir tmp;
  const fs::path store = tmp.path() / "store";
  const PublicKey first = test_public_key(test_seed(7));
  const std::string first_print = publisher_key_fingerprint(first);

  // No anchor has been written yet, so the single entry comes from the key passed to load.
  TrustSet empty = TrustSet::load(store, first);
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_TRUE(empty.failures.empty());
  EXPECT_EQ(empty.entries[0].first, first_print);
  EXPECT_TRUE(empty.entries[0].second.builtin);
  EXPECT_EQ(empty.entries[0].second.name, "brenholt (first party, shipped with this build)");
  EXPECT_EQ(empty.entries[0].second.source, "compiled in");
  EXPECT_EQ(trusted_public_keys(empty), std::vector<PublicKey>{first});

  // Denied anchor for the first-party key: listed, not trusted.
  const fs::path first_anchor = write_anchor(store, first, "withdrawn", true);
  // A file at the first-party key's own path replaces the compiled-in entry instead of adding to
  // it, hence still one entry, now with builtin false.
  TrustSet denied = TrustSet::load(store, first);
  ASSERT_EQ(denied.entries.size(), 1u);
  EXPECT_TRUE(denied.entries[0].second.denied);
  EXPECT_FALSE(denied.entries[0].second.builtin);
  EXPECT_TRUE(trusted_public_keys(denied).empty());

  // Unparsable file there: the key is gone altogether.
  write_bytes(first_anchor, "not toml [");
  // Load does not fall back to the compiled-in key when its file cannot be parsed. Otherwise
  // damaging a denial file would bring a withdrawn key back.
  TrustSet broken = TrustSet::load(store, first);
  EXPECT_TRUE(broken.entries.empty());
  ASSERT_EQ(broken.failures.size(), 1u);
  EXPECT_EQ(broken.failures[0].second.reason, "trust_anchor_invalid");
  // With the broken file gone the first-party key is folded in again, which the counts of two
  // entries and one failure below depend on.
  fs::remove(first_anchor);

  // Misnamed anchors and ignored names.
  const PublicKey other = test_public_key(test_seed(5));
  const std::string other_print = publisher_key_fingerprint(other);
  std::string upper = "SHA256_" + other_print.substr(7);
  // The cast matters because std::toupper is undefined for negative char values. Only the stem is
  // upper-cased, so the file still ends in ".toml" and is picked up.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_bytes(store / "trust" / (upper + ".toml"), anchor_text(other));
  // The extension match is case-sensitive: this file yields neither an entry nor a failure.
  write_bytes(store / "trust" / "x.TOML", anchor_text(other));
  // This path differs from the upper-cased one only in case, so the test needs a case-sensitive
  // file system to hold both files.
  write_anchor(store, other, "other");
  TrustSet set = TrustSet::load(store, first);
  ASSERT_EQ(set.entries.size(), 2u);
  ASSERT_EQ(set.failures.size(), 1u);
  const fs::path wrong = store / "trust" / (upper + ".toml");
  EXPECT_EQ(set.failures[0].first, wrong);
  EXPECT_EQ(set.failures[0].second.witness,
            wrong.string() + " holds a key whose fingerprint is " + other_print +
                ", which belongs in " + trust_anchor_path(store, other_print).string() +
                "; a name and its contents disagreeing means one of the two was edited and neither "
                "can be believed");
  // Entries come out in ascending fingerprint order, whichever of the two keys was folded in.
  EXPECT_LT(set.entries[0].first, set.entries[1].first);
  ASSERT_NE(set.find(other_print), nullptr);
  EXPECT_EQ(set.find(other_print)->name, "other");
  // 70 of the 71 characters find nothing: lookup is by exact match, not by prefix.
  EXPECT_EQ(set.find(other_print.substr(0, 70)), nullptr);
}

TEST(TrustSetLoad, AFifoAmongTheAnchorsIsAFailureNotAHang) {
  StoreTempDir tmp;
  const fs::path store = tmp.path() / "store";
  fs::create_directories(store / "trust");
  const fs::path fifo = store / "trust" / "x.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Loading on another thread lets the test put a time limit on it.
  auto loading = std::async(std::launch::async, [&] { return TrustSet::load(store, test_public_key(test_seed(7))); });
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const TrustSet set = loading.get();
  // One unreadable file costs only itself; the first-party key is still loaded.
  EXPECT_EQ(set.entries.size(), 1u);
  ASSERT_EQ(set.failures.size(), 1u);
  // A file that cannot be read gets a different reason from one whose contents are wrong, which is
  // trust_anchor_invalid.
  EXPECT_EQ(set.failures[0].second.reason, "store_unavailable");
  EXPECT_EQ(set.failures[0].second.witness.rfind("reading " + fifo.string() + ": ", 0), 0u);
}

TEST(SignatureRefusal, MappingByReason) {
  const fs::path sig = "/s/x.qars";
  // The last field supplies the text after "at"; the malformed case below leaves it empty and that
  // part of the message disappears.
  SignatureRefusal invalid{SignatureReason::kInvalid, std::nullopt, std::nullopt, std::nullopt, "k"};
  EXPECT_EQ(signature_refusal(invalid, sig).text(), "signature_invalid: /s/x.qars: signature_invalid at k");
  SignatureRefusal malformed{SignatureReason::kMalformed, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt};
  // Only the malformed reason gains the unsigned-package hint. The escaped bytes are a UTF-8 em
  // dash.
  EXPECT_EQ(signature_refusal(malformed, sig).text(),
            "signature_malformed: /s/x.qars: signature_malformed \xE2\x80\x94 " +
                std::string(kUnsignedPackageHint));
}

}  // namespace
}  // namespace vossik::package
