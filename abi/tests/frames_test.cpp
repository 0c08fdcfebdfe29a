/*
 * Pins the exact bytes of request frames and envelopes, and checks that a wrong magic or a body
 * one byte short or long is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "vossik/abi/build_identity.hpp"
#include "vossik/abi/frames.hpp"

namespace vossik::abi {
namespace {

TEST(Frames, RequestRoundTrip) {
  const std::string frame = encode_request_frame(REQUEST_KIND_EXTRACT, "src/a.x", "text\n");
  // Of the 20 fixed bytes 12 are the head and 8 belong to the body, so the body is 8 + 7 + 5 = 20,
  // the 0x14 in the next check.
  ASSERT_EQ(frame.size(), 20u + 7 + 5);
  // The explicit length is needed because the literal holds zero bytes, where a plain conversion
  // would stop.
  EXPECT_EQ(frame.substr(0, 12), std::string("QARQ\x01\x00\x00\x00\x14\x00\x00\x00", 12));
  const auto head = decode_request_head(frame.substr(0, 12));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->version, 1);
  EXPECT_EQ(head->kind, 0);
  EXPECT_EQ(head->body_length, 20u);
  const auto body = decode_request_body(std::string_view(frame).substr(12));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->path, "src/a.x");
  EXPECT_EQ(body->text, "text\n");

  EXPECT_FALSE(decode_request_head("QARX" + frame.substr(4, 8)).has_value());
  EXPECT_FALSE(decode_request_body(frame.substr(12, 19)).has_value());
  EXPECT_FALSE(decode_request_body(frame.substr(12) + "x").has_value());
}

TEST(Frames, EnvelopeAndIdentity) {
  EXPECT_EQ(encode_envelope(EnvelopeKind::kTrapped), std::string("\x02\0\0\0\0", 5));
  EXPECT_EQ(encode_envelope(EnvelopeKind::kFacts, "abc"), std::string("\x01\x03\0\0\0abc", 8));
  EXPECT_EQ(plugin_host_abi_text(), "report=2;fact=1.2;guest=2;request=1");
}

}  // namespace
}  // namespace vossik::abi
