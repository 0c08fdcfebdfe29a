// The envelope codecs: which request bodies decode (and into what), which
// response bodies a client accepts, and the exact bytes of an encoded response.
#include <gtest/gtest.h>

#include <string>

#include "server/protocol_internal.hpp"

namespace vossik::daemon::rpc {
namespace {

// Members of the object form may come in any order. `id`, `method` and `params` are needed, and a
// null `params` counts as present. A repeated known member is refused, while a repeated unknown
// one such as `jsonrpc` is passed over. The array form goes by position and takes three or four
// elements, the fourth being the token. `id` spans the whole unsigned 64-bit range, so 1.0, -1 and
// "1" are refused.
TEST(RequestDecoding, AcceptsAndRefusesAsTheFrameRulesSay) {
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;  // for refusals
  };
  const Case cases[] = {
      {R"({"id":1,"method":"stats","params":{}})", true, ""},
      {R"({"params":null,"method":"stats","id":1,"token":null})", true, ""},
      {R"({"id":1,"method":"stats","params":{},"jsonrpc":"2.0","jsonrpc":"x"})", true, ""},
      {R"([7,"stats",{}])", true, ""},
      {R"([7,"stats",{},"tok"])", true, ""},
      {R"({"id":18446744073709551615,"method":"m","params":[]})", true, ""},
      {R"({"id":1,"method":"stats"})", false, "missing field `params`"},
      {R"({"method":"stats","params":{}})", false, "missing field `id`"},
      {R"({"id":1,"method":"a","method":"b","params":{}})", false, "duplicate field `method`"},
      {R"({"id":1,"method":"a","params":{},"token":"t","token":"t"})", false, "duplicate field `token`"},
      {R"({"id":-1,"method":"stats","params":{}})", false, "expected u64"},
      {R"({"id":1.0,"method":"stats","params":{}})", false, "expected u64"},
      {R"({"id":"1","method":"stats","params":{}})", false, "expected u64"},
      {R"({"id":1,"method":5,"params":{}})", false, "expected a string"},
      {R"({"id":1,"method":"m","params":{},"token":5})", false, "expected a string"},
      {R"([7,"stats"])", false, "invalid length 2"},
      {R"([7,"stats",{},"t",5])", false, "invalid length 5"},
      {R"("stats")", false, "expected struct RpcRequest"},
      {"", false, "at line 1 column 0"},
      {R"({"id":1,"method":"stats","params":{}} {})", false, "trailing characters"},
      {"{\"id\":1,\"method\":\"\xff\",\"params\":{}}", false, "UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    // The text is compared only when both sides say refused: `error()` is not asked of a body that
    // decoded, and a mismatch has already been reported by the check above.
    if (!r.ok() && !c.ok) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(RequestDecoding, KeepsIdMethodParamsAndToken) {
  // The members are shuffled, and the id is 2^64 - 1, which a trip through a double would round up
  // to 2^64.
  auto r = decode_request(R"({"token":"abc","params":{"q":[1,{"x":null}]},"method":"search","id":18446744073709551615})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 18446744073709551615ull);
  EXPECT_EQ(r->method, "search");
  EXPECT_EQ(r->params.dump(), R"({"q":[1,{"x":null}]})");
  EXPECT_EQ(r->token, "abc");
  auto array_form = decode_request(R"([7,"stats",{}])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->id, 7u);
  EXPECT_FALSE(array_form->token.has_value());
}

TEST(RequestDecoding, NestingLimitCountsTheRequestItself) {
  // `levels` must be at least 1, since `levels - 1` becomes a string length. nested(127) is the
  // object plus 126 arrays, the deepest body still accepted; nested(128) holds 127 arrays and is
  // refused.
  auto nested = [](int levels) {
    // The request object is level 1; params holds the rest.
    return R"({"id":1,"method":"m","params":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(decode_request(nested(127)).ok());
  auto refused = decode_request(nested(128));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("recursion limit"), std::string::npos);
}

// `id` must be there and be an unsigned integer; `result` and `error` may both be missing.
// `index_reads` may be null, but as an object it needs both of its members. The array form puts
// the evidence first, so [null,1] means no evidence and id 1. An error code must fit a signed
// 32-bit integer, which 2147483648 misses by one. Repeated members are refused in the envelope,
// the error and a revision, yet allowed inside `result`.
TEST(ResponseDecoding, AnsweredOrNotAsTheClientRulesSay) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{}})", true},
      {R"({"id":1,"result":null})", true},
      {R"({"id":1})", true},
      {R"({"id":1,"error":{"code":-6,"message":"missing or invalid capability token; read it from /r/.vossik/daemon.toml"}})", true},
      {R"({"index_reads":{"reads":{},"unreported":false},"id":1,"result":[]})", true},
      {R"({"id":1,"index_reads":{"reads":[],"unreported":false}})", false},
      {R"({"id":1,"index_reads":{"reads":{}}})", false},
      {R"({"id":1,"index_reads":null})", true},
      {R"([null,1])", true},
      {R"([])", false},
      {R"([null])", false},
      {R"({"id":"1"})", false},
      {R"({"id":-1})", false},
      {R"({"id":1.0})", false},
      {R"({"id":1,"id":1})", false},
      {R"({"id":1,"error":{"code":2147483648,"message":"x"}})", false},
      {R"({"id":1,"error":{"code":-1,"message":"x","data":null,"detail":7}})", true},
      {R"({"id":1,"error":{"code":-1,"code":-1,"message":"x"}})", false},
      {R"({"id":1,"jsonrpc":"2.0"})", true},
      {R"({"id":1} {"id":1})", false},
      {R"({"id":1,"result":{"a":1,"a":2}})", true},
      {R"({"id":1,"index_reads":{"reads":{"/r":[{"incarnation":"i","commit_nonce":"n","revision":3}]},"unreported":true}})", true},
      {R"({"id":1,"index_reads":{"reads":{"/r":[{"incarnation":"i","incarnation":"i","commit_nonce":"n","revision":3}]},"unreported":true}})", false},
      {R"({"id":1,"index_reads":{"reads":{"/r":[["i","n",3]]},"unreported":false}})", true},
      {R"({"id":1,"index_reads":{"reads":{"/r":[["i","n"]]},"unreported":false}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_response(c.body).ok(), c.ok) << c.body;
}

TEST(ResponseDecoding, ReadsEvidenceInLabelOrderAndNullAsNone) {
  // `/z` stands twice, first with an empty list and then with one revision in array form, and `/a`
  // comes between them in object form. Two labels must remain, sorted, so `/a` is first although
  // it arrived later.
  auto r = decode_response(
      R"({"index_reads":{"reads":{"/z":[],"/a":[{"revision":-4,"commit_nonce":"n","incarnation":"i"}],"/z":[["j","m",5]]},"unreported":true},"id":9,"result":null,"error":null})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->index_reads.has_value());
  ASSERT_EQ(r->index_reads->reads.size(), 2u);
  EXPECT_EQ(r->index_reads->reads.begin()->first, "/a");
  EXPECT_EQ(r->index_reads->reads.at("/a")[0].revision, -4);
  EXPECT_EQ(r->index_reads->reads.at("/z")[0].incarnation, "j");  // the later list of a repeated label
  EXPECT_TRUE(r->index_reads->unreported);
  // On reading, an explicit null counts the same as a missing member, so a null result written by
  // encode_response comes back as no result.
  EXPECT_FALSE(r->result.has_value());
  EXPECT_FALSE(r->error.has_value());
}

TEST(ResponseEncoding, MembersInWireOrder) {
  RpcResponse ok;
  ok.id = 3;
  // A result holding JSON null is still a result and is written as `"result":null`; an unset one
  // leaves the member out, as in the refusal below.
  ok.result = Json(nullptr);
  // The labels go in as `/b`, `/a` and come out sorted, while the revisions under one label keep
  // the order they were given.
  ok.index_reads = ReadEvidence{{{"/b", {{"i2", "n2", 2}}}, {"/a", {{"i", "n", 1}, {"i", "n2", -2}}}}, false};
  EXPECT_EQ(*encode_response(ok),
            R"({"index_reads":{"reads":{"/a":[{"incarnation":"i","commit_nonce":"n","revision":1},)"
            R"({"incarnation":"i","commit_nonce":"n2","revision":-2}],"/b":[{"incarnation":"i2","commit_nonce":"n2","revision":2}]},)"
            R"("unreported":false},"id":3,"result":null})");

  RpcResponse refused;
  refused.id = 1;
  refused.error = RpcError{kBadToken, bad_token_message("/p"), std::nullopt};
  EXPECT_EQ(*encode_response(refused),
            R"({"id":1,"error":{"code":-6,"message":"missing or invalid capability token; read it from /p/.vossik/daemon.toml"}})");
}

TEST(ResponseEncoding, TheCapIsExact) {
  // {"id":1,"result":"<payload>"} is 20 bytes of envelope around the payload.
  RpcResponse r;
  // The count of 20 rests on an id of one digit and on a payload of characters that JSON writes
  // without escapes.
  r.id = 1;
  r.result = Json(std::string(MAX_FRAME_BYTES - 20, 'x'));
  auto at_cap = encode_response(r);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->size(), MAX_FRAME_BYTES);
  // 16777216 - 19 + 20 gives 16777217, one byte over, and the encoder returns an error instead of
  // a body.
  r.result = Json(std::string(MAX_FRAME_BYTES - 19, 'x'));
  auto over = encode_response(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "encoded frame 16777217 bytes exceeds cap 16777216");
}

// The daemon's reply: the body as encoded up to the cap, one byte more an
// error reply with the same id and evidence, whether the result was a tree
// or text written elsewhere.
TEST(ResponseEncoding, AReplyOverTheCapIsAnErrorThatFits) {
  RpcResponse r;
  r.id = 9;
  r.result = Json(std::string(MAX_FRAME_BYTES - 20, 'x'));
  auto at_cap = encode_reply(r, "entry_points");
  EXPECT_FALSE(at_cap.too_large);
  EXPECT_EQ(at_cap.body.size(), MAX_FRAME_BYTES);

  r.index_reads = ReadEvidence{{{"/a", {{"i", "n", 1}}}}, false};
  r.result.reset();
  // This is the JSON text, quotes included, of the same string that the other round passes as a
  // tree, so both rounds must report the same size.
  const std::string text = "\"" + std::string(MAX_FRAME_BYTES, 'x') + "\"";
  for (bool as_text : {false, true}) {
    SCOPED_TRACE(as_text);
    if (!as_text) r.result = Json(std::string(MAX_FRAME_BYTES, 'x'));
    auto over = as_text ? encode_reply(r, text, "entry_points") : encode_reply(r, "entry_points");
    EXPECT_TRUE(over.too_large);
    // The replacement goes through the client's decoder, which shows that it is a complete
    // response in its own right.
    auto decoded = decode_response(over.body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->id, 9u);
    EXPECT_FALSE(decoded->result.has_value());
    EXPECT_EQ(decoded->index_reads, r.index_reads);
    ASSERT_TRUE(decoded->error.has_value());
    EXPECT_EQ(decoded->error->code, kReplyTooLarge);
    EXPECT_LT(over.body.size(), 400u);
    RpcResponse empty = r;
    // encode_response refuses the oversized reply, so its size is worked out: encode the same
    // reply with an empty string, whose quotes are then already counted, and add one byte for each
    // `x`.
    empty.result = Json(std::string());
    const std::uint64_t bytes = encode_response(empty)->size() + MAX_FRAME_BYTES;
    EXPECT_EQ(decoded->error->message, reply_too_large_text("entry_points", bytes));
    // The check above takes its expected text from the same function; this one pins the wording
    // with a fixed number.
    EXPECT_EQ(reply_too_large_text("entry_points", 20000000),
              "the reply to `entry_points` would be 20000000 bytes, more than one reply can carry (16777216 bytes)");
  }
}

TEST(Frames, HeaderIsBigEndianAndTextsNameTheNumbers) {
  // Four different bytes make any swap visible; the most significant one, 1, goes first.
  auto h = frame_header(0x01020304);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[3], 4);
  EXPECT_EQ(frame_length(h), 0x01020304u);
  EXPECT_EQ(frame_too_large_text(1048577, MAX_REQUEST_FRAME_BYTES), "frame too large: 1048577 bytes (cap 1048576)");
  EXPECT_EQ(frame_body_late_text(12), "frame body of 12 bytes did not arrive within 30s");
}

TEST(RequestEncoding, MembersInDeclarationOrder) {
  RpcRequest r;
  r.id = 1;
  r.method = "health";
  // Empty params are still written, because decode_request refuses a request without `params`; an
  // unset token is left out.
  r.params = Json::object();
  EXPECT_EQ(*encode_request(r), R"({"id":1,"method":"health","params":{}})");
  r.token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(*encode_request(r), R"({"id":1,"method":"health","params":{},"token":"0123456789abcdef0123456789abcdef"})");
}

}  // namespace
}  // namespace vossik::daemon::rpc
