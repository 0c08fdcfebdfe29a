// Symbol and reference rows: exact text with every optional absent and
// every optional present, and the concise rules.
#include <gtest/gtest.h>

#include "encoding/rows/ref_rows_internal.hpp"
#include "encoding/rows/symbol_rows_internal.hpp"

namespace vossik::mcp_server {
namespace {

// Adds no braces of its own, so the callback has to write a whole value or open and close the
// object itself.
template <class F>
std::string written(F write) {
  std::string text;
  CompactWriter w(text);
  write(w);
  return text;
}

// Sets just the fields that a row must have and leaves each optional unset. The expected texts
// below depend on these values, as full_symbol builds on them.
SymbolRow bare_symbol() {
  SymbolRow r;
  r.name = "f";
  r.kind = "function";
  r.lang = "python";
  r.path = "a.py";
  r.start_line = 3;
  r.start_col = 0;
  r.end_line = 5;
  r.end_col = 9;
  return r;
}

SymbolRow full_symbol() {
  SymbolRow r = bare_symbol();
  r.id = 42;
  r.signature = "def f(x) -> int";
  r.doc = "Doc.";
  r.parent_id = 7;
  r.container_name = "C";
  r.qualified_name = "m.C.f";
  r.visibility = "exported";
  r.module = "m";
  r.ref_count = 2;
  r.name_fallback_count = 1;
  r.name_fallback_unmeasured = "no_use_reference_channel";
  // This zero is set on purpose: it must appear in the output, unlike an unset value.
  r.name_fallback_shape_excluded = 0;
  r.stable_handle = "vsh2_x";
  return r;
}

TEST(SymbolRows, DetailedAbsentAndPresent) {
  // The optionals fall into two groups. id, signature, doc, parent_id, container_name,
  // qualified_name, module and ref_count are written as null when unset, while visibility, the
  // name_fallback members and stable_handle are left out. A new optional has to join one of them.
  EXPECT_EQ(written([](CompactWriter& w) { write_symbol_row_object(w, bare_symbol()); }),
            R"({"id":null,"name":"f","kind":"function","lang":"python","path":"a.py","start_line":3,"start_col":0,)"
            R"("end_line":5,"end_col":9,"signature":null,"doc":null,"parent_id":null,"container_name":null,)"
            R"("qualified_name":null,"module":null,"ref_count":null})");
  EXPECT_EQ(written([](CompactWriter& w) { write_symbol_row_object(w, full_symbol()); }),
            R"({"id":42,"name":"f","kind":"function","lang":"python","path":"a.py","start_line":3,"start_col":0,)"
            R"("end_line":5,"end_col":9,"signature":"def f(x) -> int","doc":"Doc.","parent_id":7,"container_name":"C",)"
            R"("qualified_name":"m.C.f","visibility":"exported","module":"m","ref_count":2,"name_fallback_count":1,)"
            R"("name_fallback_unmeasured":"no_use_reference_channel","name_fallback_shape_excluded":0,)"
            R"("stable_handle":"vsh2_x"})");
  SymbolRow unmeasured = bare_symbol();
  // The reason is written even though neither ref_count nor a fallback count is known, so a null
  // count does not go unexplained.
  unmeasured.name_fallback_unmeasured = "uses_may_be_generated";
  EXPECT_TRUE(written([&](CompactWriter& w) { write_symbol_row_object(w, unmeasured); })
                  .ends_with(R"("ref_count":null,"name_fallback_unmeasured":"uses_may_be_generated"})"));
}

TEST(SymbolRows, FlattenedFanOutAndPretty) {
  // The project comes first and the symbol's members follow in the same object, not in a nested
  // one.
  FanOutSymbolRow fan{"lib", bare_symbol()};
  EXPECT_TRUE(written([&](CompactWriter& w) { write_fan_out_symbol_row(w, fan); })
                  .starts_with(R"({"project":"lib","id":null,"name":"f",)"));
  std::string flattened = written([](CompactWriter& w) {
    w.begin_object();
    // serialize_symbol_row writes members without braces, so a caller can add its own after them.
    // write_symbol_row_object is the variant that writes the braces too.
    serialize_symbol_row(w, full_symbol());
    w.member("resolved_from", "x");
    w.end_object();
  });
  EXPECT_TRUE(flattened.ends_with(R"("stable_handle":"vsh2_x","resolved_from":"x"})"));
  SymbolRow tricky = bare_symbol();
  // The comma, colon and escaped quotes inside this string must not be taken for structure when
  // the row is indented, or the signature would be broken across lines.
  tricky.signature = "def f(a, b: \"x:y\")";
  auto pretty = symbol_row_to_json(tricky).value();
  EXPECT_TRUE(pretty.starts_with("{\n  \"id\": null,\n  \"name\": \"f\",\n")) << pretty;
  EXPECT_NE(pretty.find("\n  \"signature\": \"def f(a, b: \\\"x:y\\\")\",\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("\n  \"ref_count\": null\n}"));
  SymbolRow bad = bare_symbol();
  // A name that is not UTF-8 makes the conversion fail, and the caller gets a failed result and no
  // damaged text.
  bad.name = "\xff";
  EXPECT_FALSE(symbol_row_to_json(bad).ok());
}

TEST(SymbolRows, ConciseRowsAndTheSignatureCut) {
  // A concise row leaves out what is unset, id included, where the detailed row writes null.
  EXPECT_EQ(written([](CompactWriter& w) { write_concise_symbol_row(w, concise_symbol_row(bare_symbol(), std::nullopt)); }),
            R"({"name":"f","kind":"function","path":"a.py","start_line":3,"end_line":5})");
  // Even when they are set, lang, the columns, doc, the container and qualified names, visibility,
  // module and stable_handle are dropped. The project leads the row when one is given.
  EXPECT_EQ(written([](CompactWriter& w) { write_concise_symbol_row(w, concise_symbol_row(full_symbol(), "primary")); }),
            R"({"project":"primary","id":42,"name":"f","kind":"function","path":"a.py","start_line":3,"end_line":5,)"
            R"("parent_id":7,"signature":"def f(x) -> int","ref_count":2,"name_fallback_count":1,)"
            R"("name_fallback_unmeasured":"no_use_reference_channel","name_fallback_shape_excluded":0})");
  // 100 scalar values stay whole, 101 are cut, counted in characters.
  std::string hundred;
  // Each character takes two bytes, so the hundred fill 200 bytes. A limit counted in bytes would
  // cut this text, possibly in the middle of a character.
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  SymbolRow r = bare_symbol();
  r.signature = hundred;
  EXPECT_EQ(concise_symbol_row(r, std::nullopt).signature, hundred);
  r.signature = hundred + "x";
  // The first 100 characters are kept and an ellipsis is appended, so a cut signature is 101
  // characters long.
  EXPECT_EQ(concise_symbol_row(r, std::nullopt).signature, hundred + "\xE2\x80\xA6");
  auto rows = symbol_rows_to_concise({bare_symbol(), full_symbol()}, "p");
  ASSERT_EQ(rows.size(), 2u);
  // The one project name passed in is put on the rows of the list, here checked on the second.
  EXPECT_EQ(rows[1].project, "p");
  EXPECT_EQ(written([&](CompactWriter& w) {
              w.begin_object();
              // An empty list still writes its results member, so no hits and a missing answer
              // look different.
              write_concise_symbol_results(w, {});
              w.end_object();
            }),
            R"({"results":[]})");
}

// A reference found by name only: it has no target_id, and the other optionals are unset too.
RefRow bare_ref() {
  RefRow r;
  r.file = "a.py";
  r.line = 4;
  r.col = 1;
  r.end_line = 4;
  r.end_col = 5;
  r.kind = "call";
  r.name = "f";
  r.resolution = "name_fallback";
  return r;
}

TEST(RefRows, DetailedAbsentAndPresent) {
  // Only snippet and target_id are written as null when unset. The other optionals are left out.
  EXPECT_EQ(written([](CompactWriter& w) { serialize_ref_row(w, bare_ref()); }),
            R"({"file":"a.py","line":4,"col":1,"end_line":4,"end_col":5,"kind":"call","name":"f","snippet":null,)"
            R"("target_id":null,"resolution":"name_fallback"})");
  RefRow full = bare_ref();
  full.snippet = "f() # call";
  full.target_id = 9;
  full.resolution = "resolved";
  full.roles = 5;
  // False is a set value here and must be written, since an absent name_asserted would not say the
  // same.
  full.name_asserted = false;
  full.in_test = true;
  full.qualifier = "self";
  full.resolved_by = "scope";
  full.influence = RefInfluence{"dynamic", std::string("getattr")};
  EXPECT_EQ(written([&](CompactWriter& w) { serialize_ref_row(w, full); }),
            R"({"file":"a.py","line":4,"col":1,"end_line":4,"end_col":5,"kind":"call","name":"f","snippet":"f() # call",)"
            R"("target_id":9,"resolution":"resolved","roles":5,"name_asserted":false,"in_test":true,"qualifier":"self",)"
            R"("resolved_by":"scope","influence":{"class":"dynamic","component":"getattr"}})");
  // The concise form goes through ref_reply_row first, which decides about the provenance. The
  // columns, end position, snippet, roles, name_asserted and qualifier are gone.
  EXPECT_EQ(written([&](CompactWriter& w) { serialize_ref_row_concise(w, ref_reply_row(full)); }),
            R"({"file":"a.py","line":4,"kind":"call","name":"f","target_id":9,"resolution":"resolved","in_test":true,)"
            R"("resolved_by":"scope","influence":{"class":"dynamic","component":"getattr"}})");
  // An unset target_id is dropped here, although the detailed row shows it as null.
  EXPECT_EQ(written([](CompactWriter& w) { serialize_ref_row_concise(w, ref_reply_row(bare_ref())); }),
            R"({"file":"a.py","line":4,"kind":"call","name":"f","resolution":"name_fallback"})");
}

TEST(RefRows, ConciseProvenanceRule) {
  RefRow no_influence = bare_ref();
  // resolved_by is kept in a concise row only beside an influence that is kept. On its own it is
  // dropped.
  no_influence.resolved_by = "scope";
  EXPECT_FALSE(ref_reply_row(no_influence).resolved_by.has_value());
  RefRow builtin = bare_ref();
  builtin.resolved_by = "scope";
  // A builtin_only influence is dropped from the concise row and takes resolved_by with it. The
  // detailed row below still shows both, so nothing is lost there.
  builtin.influence = RefInfluence{"builtin_only", std::nullopt};
  auto concise = ref_reply_row(builtin);
  EXPECT_FALSE(concise.resolved_by || concise.influence);
  EXPECT_TRUE(written([&](CompactWriter& w) { serialize_ref_row(w, builtin); })
                  .ends_with(R"("resolved_by":"scope","influence":{"class":"builtin_only"}})"));
  RefRow other = bare_ref();
  // The class is compared as a whole, so a longer name that merely starts with builtin_only keeps
  // its influence.
  other.influence = RefInfluence{"builtin_only_x", std::nullopt};
  auto kept = ref_reply_row(other);
  EXPECT_TRUE(kept.influence.has_value());
  EXPECT_FALSE(kept.resolved_by.has_value());  // it had none to keep
}

}  // namespace
}  // namespace vossik::mcp_server
