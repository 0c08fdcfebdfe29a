/*
 * Checks the fact decoder and the frame check against payloads that are built with
 * FactPayloadWriter, patched byte by byte or written by hand. Helpers reduce a result to "ok" or
 * the wire text of its reason, so a case is a payload and an expected string. A payload is decoded
 * together with its source text, because spans and names are checked against that text. Several
 * cases hold more than one possible fault or sit right on a limit, and so fix the order of the
 * checks and their exact bounds as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossik/abi/pos.hpp"
#include "vossik/abi/record.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::abi {
namespace {

using platform::append_le;

// 18 bytes: "fn f() {" (0-7), "\n" (8), "  g();" (9-14), "\n" (15), "}" (16), "\n" (17).
const std::string kText = "fn f() {\n  g();\n}\n";

// Gives both outcomes as text, so a failing comparison prints the reason instead of a number.
std::string outcome(const RefusalOr<DecodedFacts, ReasonCode>& result) {
  return result.ok() ? "ok" : std::string(reason_code_str(result.error()));
}

// The last argument is the grant for derived names, not the flag inside a ref record; a derived
// name needs both.
std::string decode(const FactPayloadWriter& w, std::string_view text = kText, FactLimits limits = {},
                   bool derived = false) {
  return outcome(decode_facts(w.payload(), text, limits, ALL_PERMITTED_ROLES, derived));
}

// Takes bytes directly, for payloads that were patched or cut after the writer made them.
std::string decode_raw(std::string_view payload) {
  return outcome(decode_facts(payload, kText, {}, ALL_PERMITTED_ROLES, false));
}

// One payload and the verdict on it.
struct WriterCase {
  const char* name;
  FactPayloadWriter writer;
  const char* expected;
  // The default lets cases that do not concern derived names leave the grant out.
  bool derived_grant = false;
};

FactPayloadWriter one_symbol() {
  FactPayloadWriter w;
  // The span covers all 18 bytes of kText, and 3..4 is the "f" in it. The body is 28 fixed bytes
  // plus the name, 29 in all.
  w.symbol(0, "f", {0, 18}, {3, 4}, 0);
  return w;
}

// A symbol record's body with a given string length field and nothing after.
std::string symbol_head_with_name_length(std::uint32_t n) {
  // Six bytes come out: the kind and the length field. The decoder therefore meets the string
  // length with no string behind it.
  std::string body;
  append_le<std::uint16_t>(body, 0);
  append_le<std::uint32_t>(body, n);
  return body;
}

TEST(FactRecords, RefusalsInRuleOrder) {
  struct Case {
    const char* name;
    std::string payload;
    const char* expected;
  };
  FactLimits small;
  small.string_bytes = 4;
  // The zero byte is appended separately because a plain literal would end at it. The payload is
  // then tag 5 and nothing more, which shows that the tag is judged before its length is read.
  std::string two_bytes_tag5 = "\x05";
  two_bytes_tag5.push_back('\0');
  std::string spare = one_symbol().payload();
  // Index 2 is the low byte of the length field, after the two tag bytes, so 29 becomes 30.
  spare[2] += 1;  // body length one more...
  spare += "x";   // ...and the byte it covers
  // Same change as above but without the extra byte. The record now runs past the payload, which
  // is a decode failure, while a covered but unused byte is non-canonical.
  std::string long_length = one_symbol().payload();
  long_length[2] += 1;  // claims a byte that is not there
  // Unknown tags split at 0x8000: 0x7FFF must be understood and is refused, 0x8005 is optional and
  // skipped. An empty payload is valid and holds no facts.
  const Case cases[] = {
      {"empty payload", "", "ok"},
      {"one byte", std::string(1, '\x01'), "abi.decode_failed"},
      {"tag 0", std::string("\0\0\0\0\0\0", 6), "abi.unknown_required_field"},
      {"tag 5 without a length", two_bytes_tag5, "abi.unknown_required_field"},
      {"tag 0x7fff", FactPayloadWriter().raw_record(0x7FFF, "").payload(), "abi.unknown_required_field"},
      {"optional tag skipped", FactPayloadWriter().raw_record(0x8005, "abc").payload(), "ok"},
      {"length past the end", long_length, "abi.decode_failed"},
      {"spare byte", spare, "abi.non_canonical"},
      {"tag without length", std::string("\x01\x00\x05", 3), "abi.decode_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_raw(c.payload), c.expected) << c.name;

  // A string longer than the limit is judged before its bytes are looked for.
  EXPECT_EQ(outcome(decode_facts(FactPayloadWriter().raw_record(1, symbol_head_with_name_length(5)).payload(),
                                 kText, small, ALL_PERMITTED_ROLES, false)),
            "fact.string_too_long");
  // A length of 4 equals the limit and passes it, so the missing bytes are what fails here.
  EXPECT_EQ(outcome(decode_facts(FactPayloadWriter().raw_record(1, symbol_head_with_name_length(4)).payload(),
                                 kText, small, ALL_PERMITTED_ROLES, false)),
            "abi.decode_failed");
}

TEST(FactRecords, SymbolChecks) {
  const std::string text30 = std::string(28, 'a') + "\xC3\xA9";  // 30 bytes, a two-byte character last
  std::vector<WriterCase> cases;
  // Takes the writer by value and moves it into the case, so a chained temporary can be passed;
  // the chain itself yields a reference.
  auto add = [&](const char* name, FactPayloadWriter w, const char* expected) {
    cases.push_back({name, std::move(w), expected});
  };
  add("plain", FactPayloadWriter().symbol(0, "aa", {10, 20}, {12, 14}, 0), "ok");
  add("kind 15", FactPayloadWriter().symbol(15, "aa", {10, 20}, {12, 14}, 0), "fact.kind_unknown");
  add("visibility 5", FactPayloadWriter().symbol(0, "aa", {10, 20}, {12, 14}, 5), "fact.visibility_unknown");
  add("bad utf-8 name", FactPayloadWriter().symbol(0, "a\xff", {10, 20}, {12, 14}, 0), "fact.invalid_utf8");
  // The name span ends one byte after the symbol's own span, at 21 against 20.
  add("name not nested", FactPayloadWriter().symbol(0, "aa", {10, 20}, {12, 21}, 0), "fact.span_not_nested");
  add("empty name", FactPayloadWriter().symbol(0, "", {10, 20}, {12, 18}, 0), "fact.empty_name");
  // Spans are half-open, so an end of 30 in a text of 30 bytes is allowed and 31 is not.
  add("end at T", FactPayloadWriter().symbol(0, "aa", {0, 30}, {0, 2}, 0), "ok");
  add("end past T", FactPayloadWriter().symbol(0, "aa", {0, 31}, {0, 2}, 0), "fact.span_out_of_range");
  add("end before start", FactPayloadWriter().symbol(0, "aa", {5, 4}, {0, 2}, 0), "fact.span_out_of_range");
  // The last character occupies bytes 28 and 29, so a start of 29 is in range but splits it.
  add("inside a character", FactPayloadWriter().symbol(0, "aa", {29, 30}, {29, 29}, 0),
      "fact.span_not_char_boundary");
  // Parents are given by symbol index from 0, so the first symbol naming 0 names itself.
  add("parent itself", FactPayloadWriter().symbol(0, "aa", {0, 20}, {0, 2}, 0, 0u), "fact.parent_forward_reference");
  // With a single symbol in the payload, index 1 matches no symbol, which gets a different reason
  // from naming itself.
  add("parent later", FactPayloadWriter().symbol(0, "aa", {0, 20}, {0, 2}, 0, 1u), "fact.parent_unknown");
  add("parent earlier",
      FactPayloadWriter().symbol(12, "aa", {0, 20}, {0, 2}, 0).symbol(1, "b", {0, 20}, {2, 3}, 3, 0u), "ok");
  for (auto& c : cases) EXPECT_EQ(decode(c.writer, text30), c.expected) << c.name;

  std::string bad_flags = FactPayloadWriter().symbol(0, "aa", {10, 20}, {12, 14}, 0).payload();
  // With no optional fields the flags are the last four bytes, and size - 4 is their low byte. The
  // writer uses bits 1, 2 and 4, so 8 is a bit without meaning and must be refused, not ignored.
  bad_flags[bad_flags.size() - 4] = 8;
  EXPECT_EQ(outcome(decode_facts(bad_flags, text30, {}, ALL_PERMITTED_ROLES, false)), "abi.non_canonical");

  FactLimits one;
  one.symbols = 1;
  // The two symbols are identical and overlap, yet only the count is at fault: the limit of 1 is
  // passed by the second.
  EXPECT_EQ(decode(FactPayloadWriter().symbol(0, "aa", {0, 20}, {0, 2}, 0).symbol(0, "aa", {0, 20}, {0, 2}, 0),
                   text30, one),
            "fact.count_exceeded");
}

TEST(FactRecords, ReferenceChecks) {
  std::vector<WriterCase> cases;
  auto add = [&](const char* name, FactPayloadWriter w, bool grant, const char* expected) {
    // The grant comes third in the call but last in the struct, so the order changes here.
    cases.push_back({name, std::move(w), expected, grant});
  };
  // "g" is at 11..12 of kText.
  add("call", FactPayloadWriter().ref(0, "g", {11, 12}), false, "ok");
  add("kind 10", FactPayloadWriter().ref(10, "g", {11, 12}), false, "fact.ref_kind_unknown");
  // Kind 3 is tried with three role values: ROLE_READ fits it, ROLE_WRITE is granted but does not
  // fit, and 1 is refused as not granted.
  add("read with read role", FactPayloadWriter().ref(3, "g", {11, 12}, ROLE_READ), false, "ok");
  add("read with write role", FactPayloadWriter().ref(3, "g", {11, 12}, ROLE_WRITE), false,
      "fact.role_kind_mismatch");
  add("role not granted", FactPayloadWriter().ref(3, "g", {11, 12}, 1), false, "fact.role_not_granted");
  // A ref's name must equal the source text under its span, which is "g" here.
  add("name differs", FactPayloadWriter().ref(0, "fo", {11, 12}), false, "fact.span_name_mismatch");
  add("derived without grant", FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true), false,
      "fact.span_name_mismatch");
  // The same payload as the case before. Only the grant differs, and with it the name may differ
  // from the text.
  add("derived with grant", FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true), true, "ok");
  // A qualifier span needs the qualified byte set, and a context span is refused when it is set.
  add("qualifier on unqualified", FactPayloadWriter().ref(0, "g", {11, 12}, 0, false, ByteSpan{9, 10}), false,
      "fact.qualifier_contradiction");
  add("context on qualified", FactPayloadWriter().ref(0, "g", {11, 12}, 0, true, {}, ByteSpan{9, 10}), false,
      "fact.qualifier_contradiction");
  // The flags agree this time, so the bad end of 99 is what gets reported.
  add("qualifier span out of range", FactPayloadWriter().ref(0, "g", {11, 12}, 0, true, ByteSpan{9, 99}), false,
      "fact.span_out_of_range");
  // The empty span 11..11 matches the empty name, so a name comparison alone would let this
  // through.
  add("empty name", FactPayloadWriter().ref(0, "", {11, 11}), false, "fact.empty_name");
  for (auto& c : cases) EXPECT_EQ(decode(c.writer, kText, {}, c.derived_grant), c.expected) << c.name;

  std::string qualified2 = FactPayloadWriter().ref(0, "g", {11, 12}).payload();
  // Skips the record header (6), kind (2), name "g" with its length (5), span (8) and roles (4) to
  // reach the qualified byte at index 25. It may hold only 0 or 1.
  qualified2[6 + 2 + 5 + 8 + 4] = 2;
  EXPECT_EQ(decode_raw(qualified2), "abi.non_canonical");

  const auto derived = decode_facts(FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true).payload(),
                                    kText, {}, ALL_PERMITTED_ROLES, true);
  ASSERT_TRUE(derived.ok());
  // The flag is kept on the ref and also raised for the whole result.
  EXPECT_TRUE(derived->refs[0].derived_name);
  EXPECT_TRUE(derived->derived_names);
}

TEST(FactRecords, ImportsDiagnosticsAndExtensions) {
  const auto diag = decode_facts(FactPayloadWriter().diagnostic(9).diagnostic(1, ByteSpan{0, 2}).payload(), kText,
                                 {}, ALL_PERMITTED_ROLES, false);
  ASSERT_TRUE(diag.ok());
  // A diagnostic code without a known name is still accepted; it keeps its number and has no name.
  EXPECT_FALSE(diag->diagnostics[0].name.has_value());
  EXPECT_EQ(diag->diagnostics[0].code, 9);
  EXPECT_EQ(diag->diagnostics[1].name, "extract.truncated_tree");

  std::vector<WriterCase> cases;
  auto add = [&](const char* name, FactPayloadWriter w, const char* expected) {
    cases.push_back({name, std::move(w), expected});
  };
  // Four equal symbols give the extension cases the valid indices 0 to 3.
  auto four = [] {
    FactPayloadWriter w;
    for (int i = 0; i < 4; ++i) w.symbol(0, "f", {0, 18}, {3, 4}, 0);
    return w;
  };
  add("import", FactPayloadWriter().import({"os", "path"}, {0, 2}, std::string_view("p")), "ok");
  add("import span", FactPayloadWriter().import({"os"}, {0, 19}), "fact.span_out_of_range");
  // The body claims nine segments and then ends, so reading the first one fails.
  add("import count", FactPayloadWriter().raw_record(3, std::string("\x09\0\0\0", 4)), "abi.decode_failed");
  add("diagnostic span", FactPayloadWriter().diagnostic(0, ByteSpan{3, 2}), "fact.span_out_of_range");
  // Repeating an index under one tag is refused, while going from 2 to 3 is fine.
  add("region 3 then 3", four().annotation_region(3, {0, 0}).annotation_region(3, {0, 0}), "abi.non_canonical");
  add("region 2 then 3", four().annotation_region(2, {0, 0}).annotation_region(3, {0, 0}), "ok");
  add("region of symbol 4 of 4", four().annotation_region(4, {0, 0}), "abi.non_canonical");
  // A region of 1..2 lies within the symbol's span 0..18 and is refused all the same; the regions
  // accepted in these tests are empty and sit at the symbol's start.
  add("region after the span", four().annotation_region(0, {1, 2}), "fact.span_not_nested");
  // The indices fall from 3 to 1 to 0, but under three different tags, so order is judged for each
  // tag separately.
  add("tags do not constrain each other", four().annotation_region(3, {0, 0}).symbol_mark(1).file_named(0), "ok");
  add("mark twice", four().symbol_mark(1).symbol_mark(1), "abi.non_canonical");
  add("qualifier index 6",
      FactPayloadWriter().ref(0, "g", {11, 12}, 0, true).relative_qualifier(0, 6), "fact.rel_qualifier_unknown");
  // A relative qualifier needs a ref that is qualified and, as the next case shows, has no
  // qualifier span of its own.
  add("qualifier on an unqualified ref",
      FactPayloadWriter().ref(0, "g", {11, 12}).relative_qualifier(0, 0), "fact.qualifier_contradiction");
  add("qualifier of a ref with a span",
      FactPayloadWriter().ref(0, "g", {11, 12}, 0, true, ByteSpan{9, 10}).relative_qualifier(0, 1),
      "fact.qualifier_contradiction");
  // Tags from 0x8000 up are skipped only when unknown. A known extension is checked strictly:
  // 0x8002 takes four bytes, so the fifth is spare.
  add("extension too long", four().raw_record(0x8002, std::string("\0\0\0\0\0", 5)), "abi.non_canonical");
  // The same five bytes are too few for 0x8001, so this is a decode failure and not a spare byte.
  add("extension too short", four().raw_record(0x8001, std::string("\0\0\0\0\0", 5)), "abi.decode_failed");
  for (auto& c : cases) EXPECT_EQ(decode(c.writer), c.expected) << c.name;

  const auto marked = decode_facts(
      four().annotation_region(2, {0, 0}).symbol_mark(1).file_named(3).payload(), kText, {}, ALL_PERMITTED_ROLES, false);
  ASSERT_TRUE(marked.ok());
  // Extensions do not form a list of their own; they fill in fields of the symbol they point to by
  // index.
  EXPECT_EQ(marked->symbols[2].region, (ByteSpan{0, 0}));
  EXPECT_TRUE(marked->symbols[1].marked);
  EXPECT_TRUE(marked->symbols[3].file_named);
  const auto qualified = decode_facts(
      FactPayloadWriter().ref(0, "g", {11, 12}, 0, true).relative_qualifier(0, 2).payload(), kText, {},
      ALL_PERMITTED_ROLES, false);
  // Index 2 is turned into its text, so users of the facts do not see the number.
  EXPECT_EQ(qualified->refs[0].rel_qualifier, "$this");
}

TEST(FactRecords, DecodedBytesAtAndOverTheLimit) {
  // 144 + 1 (name) + 3 (signature) + 2 (doc) = 150 for the symbol;
  // 96 + 1 for the ref; 56 + 24 + 2 + 1 (alias) for the import; 32 for the diagnostic.
  FactPayloadWriter w;
  w.symbol(0, "f", {0, 18}, {3, 4}, 0, std::nullopt, std::string_view("sig"), std::string_view("dc"))
      .ref(0, "g", {11, 12})
      .import({"os"}, {0, 2}, std::string_view("o"))
      .diagnostic(0);
  // The sum is 362. The source text itself is not charged, or the first check below would fail.
  const std::uint64_t total = 150 + 97 + 83 + 32;
  FactLimits at;
  at.decoded_bytes = total;
  EXPECT_EQ(decode(w, kText, at), "ok");
  FactLimits under;
  // One byte less is refused, so the limit is inclusive.
  under.decoded_bytes = total - 1;
  EXPECT_EQ(decode(w, kText, under), "fact.decoded_bytes_exceeded");
  // A derived name is charged its span as well.
  FactLimits derived_limit;
  // The name "gg" costs 2 and the one source byte under 11..12 costs 1, so 96 + 2 + 1 = 99 is
  // needed and 98 falls short.
  derived_limit.decoded_bytes = 96 + 2;
  EXPECT_EQ(decode(FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true), kText, derived_limit, true),
            "fact.decoded_bytes_exceeded");
  derived_limit.decoded_bytes = 96 + 2 + 1;
  EXPECT_EQ(decode(FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true), kText, derived_limit, true),
            "ok");
}

TEST(FactFrame, HeaderRules) {
  const std::string payload = one_symbol().payload();
  const std::string frame = encode_fact_frame(payload);
  // max bounds the payload size and features is the set of bits the receiver accepts; the defaults
  // are roomy and empty, so a case overrides only what it tests.
  auto check = [&](std::string_view f, std::uint32_t max = 1 << 20, std::uint64_t features = 0) {
    auto r = check_fact_frame(f, max, features);
    return r.ok() ? std::string("ok") : std::string(reason_code_str(r.error()));
  };
  EXPECT_EQ(check(frame), "ok");
  // The header is 4 + 2 + 2 + 8 + 4 + 4 = 24 bytes, so 23 cannot hold it.
  EXPECT_EQ(check(frame.substr(0, 23)), "abi.frame_truncated");
  std::string magic = frame;
  magic[3] = 'Q';
  EXPECT_EQ(check(magic), "abi.decode_failed");
  std::string major = frame;
  // Index 4 is the low byte of the major version, right after the four magic bytes.
  major[4] = 2;
  EXPECT_EQ(check(major), "abi.version_unsupported");
  // The frame asks for feature bit 4. It is refused while the receiver offers none and accepted
  // once the same bit is offered.
  EXPECT_EQ(check(encode_fact_frame(payload, 2, 4)), "abi.feature_not_negotiated");
  EXPECT_EQ(check(encode_fact_frame(payload, 2, 4), 1 << 20, 4), "ok");
  // The cap is one below the payload size, while the frame itself is intact.
  EXPECT_EQ(check(frame, static_cast<std::uint32_t>(payload.size()) - 1), "abi.response_too_large");
  // The frame must end exactly where its size field says: one byte more is non-canonical, one byte
  // less is truncated.
  EXPECT_EQ(check(frame + "x"), "abi.non_canonical");
  EXPECT_EQ(check(frame.substr(0, frame.size() - 1)), "abi.frame_truncated");
  std::string sum = frame;
  // The last byte belongs to the payload, so flipping a bit there leaves the header valid and only
  // the checksum wrong.
  sum.back() ^= 1;
  EXPECT_EQ(check(sum), "abi.decode_failed");
  EXPECT_EQ(check(encode_fact_frame("")), "ok");
  // With no input FNV-1a returns its 32-bit starting value.
  EXPECT_EQ(fnv1a_32(""), 2166136261u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  // A minor version of 7 is accepted and reported back, unlike a different major version.
  const std::string minor7 = encode_fact_frame(payload, 7);
  const auto header = check_fact_frame(minor7, 1 << 20, 0);
  EXPECT_EQ(header->minor, 7);
  EXPECT_EQ(header->payload, payload);
}

// Written out byte by byte: one symbol "f" (function, exported, 0..18, name
// 3..4) and one call "g" (11..12).
TEST(FactFrame, GoldenFrameBuiltByHand) {
  const unsigned char payload_bytes[] = {
      0x01, 0x00, 0x1d, 0x00, 0x00, 0x00,                          // tag 1, 29 bytes
      0x00, 0x00,                                                  // function
      0x01, 0x00, 0x00, 0x00, 'f',                                 // name
      0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00,              // span 0..18
      0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,              // name 3..4
      0x00, 0x00,                                                  // exported
      0x00, 0x00, 0x00, 0x00,                                      // no flags
      0x02, 0x00, 0x18, 0x00, 0x00, 0x00,                          // tag 2, 24 bytes
      0x00, 0x00,                                                  // call
      0x01, 0x00, 0x00, 0x00, 'g',                                 // name
      0x0b, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00,              // span 11..12
      0x00, 0x00, 0x00, 0x00,                                      // roles
      0x00,                                                        // unqualified
      0x00, 0x00, 0x00, 0x00,                                      // no flags
  };
  // The size is passed because the bytes contain zeros, which would end a plain C string.
  const std::string payload(reinterpret_cast<const char*>(payload_bytes), sizeof payload_bytes);
  // Comparing with bytes that did not come from the writer catches a layout change made in writer
  // and decoder alike, which a round trip would not show.
  EXPECT_EQ(FactPayloadWriter().symbol(0, "f", {0, 18}, {3, 4}, 0).ref(0, "g", {11, 12}).payload(), payload);

  const std::string frame = encode_fact_frame(payload);
  const auto header = check_fact_frame(frame, 1 << 20, 0);
  ASSERT_TRUE(header.ok());
  const auto facts = decode_facts(header->payload, kText, {}, ALL_PERMITTED_ROLES, false);
  ASSERT_TRUE(facts.ok()) << reason_code_str(facts.error());
  ASSERT_EQ(facts->symbols.size(), 1u);
  ASSERT_EQ(facts->refs.size(), 1u);
  EXPECT_EQ(facts->symbols[0].kind, "function");
  EXPECT_EQ(facts->symbols[0].visibility, "exported");
  EXPECT_EQ(facts->refs[0].kind, "call");
  // The hash is taken over the source text and not over the payload, so it ties the facts to the
  // text they were decoded against.
  EXPECT_EQ(facts->source_hash, fnv1a_32(kText));
  EXPECT_EQ(facts->granted_roles, ALL_PERMITTED_ROLES);
  const AbiLineIndex index = build_abi_line_index(kText);
  EXPECT_EQ(offset_to_line_col(index, facts->symbols[0].name_start), (LineCol{1, 4}));
  EXPECT_EQ(offset_to_line_col(index, facts->refs[0].span_start), (LineCol{2, 3}));
  EXPECT_EQ(offset_to_line_col(index, facts->symbols[0].span_end), (LineCol{4, 1}));
}

// No prefix and no single changed byte of a valid payload may crash the
// decoder (run under the sanitizer build too): each is refused or decodes.
TEST(FactFrame, EveryTruncationAndEveryByteChangeIsJudged) {
  FactPayloadWriter w;
  // The chain mixes required records, known extensions and the unknown optional tag 0x8123, so
  // that cuts and changes reach many decoder paths.
  w.symbol(0, "f", {0, 18}, {3, 4}, 0, std::nullopt, std::string_view("fn f()"), std::string_view("d"))
      .symbol(1, "g", {9, 15}, {11, 12}, 3, 0u)
      .ref(3, "g", {11, 12}, ROLE_READ)
      .ref(0, "g", {11, 12}, 0, true, ByteSpan{9, 10})
      .import({"a", "b"}, {0, 2}, std::string_view("c"))
      .diagnostic(2, ByteSpan{0, 1})
      .annotation_region(1, {9, 9})
      .symbol_mark(0)
      .raw_record(0x8123, "zz")
      .file_named(1);
  const std::string payload = w.payload();
  // The unchanged payload must decode first, or the loops below would only exercise early
  // refusals.
  ASSERT_TRUE(decode_facts(payload, kText, {}, ALL_PERMITTED_ROLES, false).ok());
  std::size_t refused = 0;
  for (std::size_t n = 0; n < payload.size(); ++n)
    if (!decode_facts(payload.substr(0, n), kText, {}, ALL_PERMITTED_ROLES, false).ok()) ++refused;
  // A prefix that ends between two records can be a valid payload, as the empty one is, so the
  // number of refusals is not fixed.
  EXPECT_GT(refused, 0u);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = payload;
      // Flipping bits reaches lengths, counts, indices and tags; bit 7 of a tag's second byte
      // turns 0x0001 into 0x8001, for example. The result is dropped, since either verdict is fine
      // as long as the call returns.
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      (void)decode_facts(changed, kText, {}, ALL_PERMITTED_ROLES, true);
    }
    // Whole-byte extremes complement the single flips: 0x80 and 0xFF also break UTF-8 inside an
    // ASCII name, and 0xFF in a length field's top byte claims far more bytes than there are.
    for (unsigned char value : {0x00, 0x7F, 0x80, 0xFF}) {
      std::string changed = payload;
      changed[i] = static_cast<char>(value);
      (void)decode_facts(changed, kText, {}, ALL_PERMITTED_ROLES, false);
    }
  }
}

}  // namespace
}  // namespace vossik::abi
