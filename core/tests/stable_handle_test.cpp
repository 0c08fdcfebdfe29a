// The stable-handle codec: the text form both ways and every refusal.
#include <gtest/gtest.h>

#include <string>

#include "vossik/core/stable_handle.hpp"
#include "vossik/core/symbol_fingerprint.hpp"

namespace vossik::core {
namespace {

std::string b64(std::string_view payload) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

TEST(StableHandle, Base64UrlWithoutPaddingBothWays) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg");
  EXPECT_EQ(b64("fo"), "Zm8");
  EXPECT_EQ(b64("foo"), "Zm9v");
  // The bits of fb ff split into 62, 63 and 60, giving "-", "_" and "8". The first two are where
  // the URL alphabet differs from the standard one, which has + and / there.
  EXPECT_EQ(b64("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("Zm9vZ").has_value());  // a final group of one
  EXPECT_FALSE(base64url_decode("Zm8=").has_value());
  EXPECT_FALSE(base64url_decode("Zm+v").has_value());
}

TEST(StableHandle, EncodesAndDecodesBothVersions) {
  // The workspace id selects the version: with one the handle starts with vsh3_, and without one,
  // as further down, with vsh2_.
  std::string v3 = encode_stable_handle(std::string(32, 'a'), "primary", "src/a.rs", "Widget::new", "method",
                                        std::string("fn new() -> Self"));
  ASSERT_TRUE(v3.starts_with("vsh3_"));
  auto decoded = decode_stable_handle(v3);
  // Decoding returns either a handle or an error. The pointer is null for an error, so it is
  // asserted before the fields are read.
  auto* h = std::get_if<StableHandle>(&decoded);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version, 3);
  EXPECT_EQ(h->project, "primary");
  EXPECT_EQ(h->path, "src/a.rs");
  EXPECT_EQ(h->identity, "Widget::new");
  EXPECT_EQ(h->kind, "method");
  // Two fingerprints joined by a dot: one of the signature text, one of its shape, which also
  // takes the identity.
  EXPECT_EQ(h->fingerprints, fingerprint_text("fn new() -> Self") + "." +
                                 shape_fingerprint("fn new() -> Self", "Widget::new"));
  EXPECT_EQ(h->workspace_id, std::string(32, 'a'));

  std::string v2 = encode_stable_handle(std::nullopt, "lib", "x.py", "f", "function", std::nullopt);
  ASSERT_TRUE(v2.starts_with("vsh2_"));
  auto d2 = decode_stable_handle(v2);
  auto* h2 = std::get_if<StableHandle>(&d2);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2->version, 2);
  EXPECT_FALSE(h2->workspace_id.has_value());
  // No signature: the fingerprints of the empty text for both halves.
  EXPECT_EQ(h2->fingerprints, "cbf29ce484222325.cbf29ce484222325");
}

TEST(StableHandle, DecodeRefusals) {
  using E = HandleDecodeError;
  // Five fields separated by the byte 1F: project, path, identity, kind and fingerprints. The
  // literal is split before "a.b" because the hex escape would otherwise swallow the a.
  const std::string five = "p\x1Fpath\x1Fid\x1Fkind\x1F" "a.b";
  // The sixth field is the workspace id. Version 3 requires it and versions 1 and 2 go without, so
  // the same payload is valid or malformed depending on its prefix.
  const std::string six = five + "\x1F" + std::string(32, '0');
  struct Case {
    std::string text;
    std::optional<E> error;  // none: decodes
  } cases[] = {
      {"", E::UnsupportedVersion},
      {"vsh3", E::UnsupportedVersion},
      {"vsh4_" + b64(five), E::UnsupportedVersion},
      {"VSH2_" + b64(five), E::UnsupportedVersion},
      {"vsh2_", E::Malformed},
      {"vsh3_", E::Malformed},
      {"vsh2_" + b64(six), E::Malformed},
      {"vsh3_" + b64(five), E::Malformed},
      {"vsh1_" + b64(five), std::nullopt},
      {"vsh3_" + b64(six), std::nullopt},
      {"vsh2_" + b64("p\x1F\xff\x1Fi\x1Fk\x1F" "f"), E::Malformed},
      {"vsh2_" + b64(five) + "=", E::Malformed},
      {"vsh2_Zm+v", E::Malformed},
  };
  // A prefix that is unknown, in the wrong case or lacking its underscore is an unsupported
  // version; once the prefix is accepted, trouble in the payload is malformed.
  for (const Case& c : cases) {
    auto result = decode_stable_handle(c.text);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<E>(result)) << c.text;
      EXPECT_EQ(std::get<E>(result), *c.error) << c.text;
    } else {
      EXPECT_TRUE(std::holds_alternative<StableHandle>(result)) << c.text;
    }
  }
  auto v1 = std::get<StableHandle>(decode_stable_handle("vsh1_" + b64(five)));
  EXPECT_EQ(v1.version, 1);
  EXPECT_FALSE(v1.workspace_id.has_value());
}

TEST(StableHandle, LengthBoundIsInclusive) {
  // A payload of 4091 base64 characters would be a final group of three:
  // build one that decodes into five fields and pad the path to length.
  std::string path;
  std::string text;
  // The fixed parts of the payload take 8 bytes and the prefix 5 characters. The loop stops at n =
  // 3060: 3068 bytes encode to 4091 characters, 4096 with the prefix.
  for (std::size_t n = 0; n < 4000; ++n) {
    path.assign(n, 'x');
    text = "vsh2_" + b64("p\x1F" + path + "\x1Fi\x1Fk\x1F" "f");
    if (text.size() >= 4096) break;
  }
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_TRUE(std::holds_alternative<StableHandle>(decode_stable_handle(text)));
  // One more x makes 3069 bytes, which encode to 4092 characters and a text of 4097. Its fields
  // are still well formed, so the length alone causes the refusal.
  text = "vsh2_" + b64("p\x1F" + path + "x\x1Fi\x1Fk\x1F" "f");
  ASSERT_GT(text.size(), 4096u);
  EXPECT_EQ(std::get<HandleDecodeError>(decode_stable_handle(text)), HandleDecodeError::Malformed);
}

}  // namespace
}  // namespace vossik::core
