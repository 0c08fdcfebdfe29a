// The readers of the query replies, case by case: both forms, short, exact
// and one too long arrays, null in optional and required members, wrong
// kinds, out-of-range integers, unknown keys, and tagged variants, each with
// the exact text a reader fails with. What a case reads is shown in the
// daemon's own wire form.
#include <gtest/gtest.h>

#include "server/wire/records_wire_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon::status {
namespace {

using Json = nlohmann::ordered_json;

// Feeds JSON texts to the reply readers and compares what comes out, as one string, with a Case.
// Each test builds a table of cases and hands it with a reader to check, which parses the text,
// runs the reader and turns the result into its failure line, the word ok, or a rendering by one
// of the shown overloads. The constants between the tests hold the required members of a record,
// so a case can append one member and test that alone. The tests share no changing state and can
// run in any order.
struct Case {
  // Must be well-formed JSON, since check parses it before the reader runs and a parse error would
  // throw out of the table, leaving the later cases unrun. Wrong input here means wrong for the
  // reader, not for the parser.
  std::string text;
  // An empty optional has a further form, "none". With "ok" only success is checked and the value
  // read is not compared, so use the wire form where a default or a conversion matters.
  std::string expected;  // "ok", the wire form read (starting with { or [), or the failure
};

// Byte and id lists print as plain JSON arrays, so the bytes 0 and 255 give [0,255]. Being no
// templates, these two win over the vector template below. They have to stand before the overload
// for optionals: its call on the held value finds functions for a vector of plain integers only if
// they were declared earlier.
std::string shown(const std::vector<std::uint8_t>& bytes) { return Json(bytes).dump(); }
std::string shown(const std::vector<std::int64_t>& ids) { return Json(ids).dump(); }

// The fallback for a record. An optional or a vector also matches it, but the overloads below are
// more specialized and are chosen instead.
template <class T>
std::string shown(const T& value) {
  // The daemon's writer makes the text, so a table tests the reader and the writer together: a
  // member that the writer leaves out when unset does not appear in the expected text, even if the
  // input gave it as null.
  return wire::to_wire(value).dump();
}
template <class T>
std::string shown(const std::optional<T>& value) {
  // The word none is not JSON, so it can't be mistaken for a value that was read. It stands for a
  // whole reply that is null; an unset member inside a record is left to the writer, which prints
  // null or drops the key.
  return value ? shown(*value) : std::string("none");
}
template <class T>
std::string shown(const std::vector<T>& values) {
  // The whole list goes to the writer's own overload for vectors, so an empty list gives [] and
  // not an empty string.
  return wire::to_wire(values).dump();
}

// Runs every case of a table through one reader. The reader can be a function or a lambda, as long
// as it takes a Json value and returns a result with ok(), error() and a value behind the star; a
// reader that returns something else needs a lambda around it, as in PartialSources.
template <class F>
void check(F read, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The ordered Json type keeps members in the order of the text. If a key is repeated, the
    // parser keeps one member with the last value, and several cases use this to override a member
    // of a shared constant: "depth":1 followed by "depth":4294967296 reaches the reader as the
    // second value alone.
    auto r = read(Json::parse(c.text));
    std::string got;
    if (!r.ok()) {
      // The failure comes first, before the look at the expected text, so a case that expects ok
      // but fails prints the reader's reason in the mismatch.
      got = r.error().one_line();
    } else if (c.expected == "ok") {
      got = "ok";
    } else {
      // Also reached when a failure was expected but the reader succeeded; the mismatch then shows
      // the value it wrongly accepted.
      got = shown(*r);
    }
    // EXPECT and not ASSERT, so one wrong case doesn't hide the rest of its table. The input is
    // added to the message because all cases report from this same line.
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// A row with every required member and an id. It is used as an element or a nested member, where
// it has to be readable by itself: in [row,5] the failure can then only come from the 5.
const std::string kSymbol =
    R"({"id":7,"name":"f","kind":"function","lang":"python","path":"a.py","start_line":1,"start_col":0,"end_line":2,"end_col":3})";

// SymbolRow is read from an object only; even a full array of its eight required values is
// refused. Keys match by exact case, so "Name":5 is an unknown key and is ignored. The bounds
// tested are the first values out of range: 4294967296 is 2^32 for u32, and 9223372036854775808 is
// 2^63 for i64.
TEST(QueryReplyReaders, SymbolRow) {
  // Leaves out end_col on purpose, and has no braces, so that cases can add members on both sides.
  // Without end_col a bad name_fallback_count of -1 is not what gets reported: the missing field
  // is. Once end_col is added, the same -1 gives the integer failure. The two cases together fix
  // which failure comes first.
  const std::string required =
      R"("name":"f","kind":"k","lang":"python","path":"a.py","start_line":1,"start_col":0,"end_line":2)";
  check(decode_symbol_row,
        {
            {"{" + required + R"(,"end_col":3})",
             R"({"id":null,"name":"f","kind":"k","lang":"python","path":"a.py","start_line":1,"start_col":0,"end_line":2,"end_col":3,"signature":null,"doc":null,"parent_id":null,"container_name":null,"qualified_name":null,"module":null,"ref_count":null})"},
            {"{}", "missing field `name`"},
            {"{" + required + R"(,"name_fallback_count":-1})", "missing field `end_col`"},
            {"{" + required + R"(,"end_col":3,"name_fallback_count":-1})",
             "invalid value: integer `-1`, expected u64"},
            {R"(["f","k","python","a.py",1,0,2,3])", "invalid type: sequence, expected struct SymbolRow"},
            {"{" + required + R"(,"end_col":3,"ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"Name":5})",
             R"({"id":null,"name":"f","kind":"k","lang":"python","path":"a.py","start_line":1,"start_col":0,"end_line":2,"end_col":3,"signature":null,"doc":null,"parent_id":null,"container_name":null,"qualified_name":null,"module":null,"ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0})"},
            {R"({"name":"f","kind":"k","lang":"python","path":"a.py","start_line":4294967296,"start_col":0,"end_line":2,"end_col":3})",
             "invalid value: integer `4294967296`, expected u32"},
            {R"({"name":"f","kind":"k","lang":"python","path":"a.py","start_line":3.0,"start_col":0,"end_line":2,"end_col":3})",
             "invalid type: floating point `3.0`, expected u32"},
            {R"({"id":9223372036854775808,)" + required + R"(,"end_col":3})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"id":-7,)" + required + R"(,"end_col":3,"name":null})", "invalid type: null, expected a string"},
        });
  // A null is not an empty list, and one bad element fails the whole list with that element's own
  // message, without its position.
  check(decode_symbol_rows, {
                                {"[]", "[]"},
                                {"null", "invalid type: null, expected a sequence"},
                                {"[" + kSymbol + ",5]", "invalid type: integer `5`, expected struct SymbolRow"},
                            });
  // Here null is a valid answer, no symbol, while any other wrong kind is still reported against
  // SymbolRow.
  check(decode_optional_symbol, {{"null", "none"}, {kSymbol, "ok"}, {"\"x\"", "invalid type: string \"x\", expected struct SymbolRow"}});
  // A page is a pair, a list of rows and a number, and has no object form. Too short and too long
  // are worded differently: one element names the tuple size, three elements ask for fewer.
  check(decode_symbol_page, {{"[[],3]", "[[],3]"},
                             {"[[]]", "invalid length 1, expected a tuple of size 2"},
                             {"[[],3,4]", "invalid length 3, expected fewer elements in array"},
                             {"{}", "invalid type: map, expected a tuple of size 2"}});
}

// In the array form the first element is the tag, and the lengths in the messages count only what
// follows it: ["served","name_tokens",3,4] has four elements and reports length 3 where 2 are
// expected. An empty array has no tag to read, so it fails with the missing field `state` like an
// object without it.
TEST(QueryReplyReaders, TokenTier) {
  // In an object the tag is read before the other members, wherever it stands:
  // {"names":-1,"state":"accepted"} reports the unknown variant and not the -1. Members that
  // belong to the other variant are ignored, so a served tier may carry bound and cap. Both input
  // forms are shown as the same object.
  check(decode_token_tier,
        {
            {R"({"state":"served","matched_by":"name_tokens","names":3})",
             R"({"state":"served","matched_by":"name_tokens","names":3})"},
            {R"(["served","name_tokens",3])", R"({"state":"served","matched_by":"name_tokens","names":3})"},
            {R"(["refused","name_tokens","names",250,200])",
             R"({"state":"refused","matched_by":"name_tokens","bound":"names","matched":250,"cap":200})"},
            {R"(["served","name_tokens",3,4])", "invalid length 3, expected 2 elements in sequence"},
            {R"(["refused","a","b",1,2,3])", "invalid length 5, expected 4 elements in sequence"},
            {R"(["served"])", "invalid length 0, expected struct variant TokenTier::Served with 2 elements"},
            {R"(["refused","a"])", "invalid length 1, expected struct variant TokenTier::Refused with 4 elements"},
            {"[]", "missing field `state`"},
            {R"({"state":"Served"})", "unknown variant `Served`, expected `served` or `refused`"},
            {R"({"state":1})", "invalid type: integer `1`, expected variant identifier"},
            {R"({"state":"refused","matched_by":"a","bound":"rows","matched":1})", "missing field `cap`"},
            {R"({"state":"served","matched_by":"a","names":1,"bound":"x","cap":2})", "ok"},
            {R"({"names":-1,"state":"accepted"})", "unknown variant `accepted`, expected `served` or `refused`"},
            {"null", "invalid type: null, expected internally tagged enum TokenTier"},
            {"\"served\"", "invalid type: string \"served\", expected internally tagged enum TokenTier"},
        });
}

// A short array is accepted once it reaches the last required element; the ones after it take
// their defaults. For FileMatches that is the third of seven, so [2,[1],true] is read and [2,[1]]
// is not. Eight elements are too many even when the added ones are null.
TEST(QueryReplyReaders, TextSearchMatches) {
  // Objects and arrays may be mixed inside one list, as the long case does for line_text and
  // enclosing. An enclosing entry without a symbol, with a null symbol, or given as [5] all end as
  // a line alone. Null is accepted for line_text and enclosing but not for lines, which is
  // required; a null in place of the whole reply gives none.
  check(decode_file_matches,
        {
            {R"({"count":2,"lines":[1,4],"lines_truncated":false})",
             R"({"count":2,"lines":[1,4],"lines_truncated":false})"},
            {R"({"count":2,"lines":[1,4]})", "missing field `lines_truncated`"},
            {R"([2,[1],true])", R"({"count":2,"lines":[1],"lines_truncated":true})"},
            {R"([2,[1]])", "invalid length 2, expected struct FileMatches with 7 elements"},
            {R"([2,[1],true,null,null,null,null,5])", "invalid length 8, expected fewer elements in array"},
            {R"({"count":2,"lines":null,"lines_truncated":false})", "invalid type: null, expected a sequence"},
            {R"({"count":2,"lines":[],"lines_truncated":false,"line_text":null,"enclosing":null})", "ok"},
            {R"({"count":2,"lines":[],"lines_truncated":false,"line_text_unavailable":true})",
             "invalid type: boolean `true`, expected a string"},
            {R"({"count":1,"lines":[3],"lines_truncated":false,"line_text":[[3,"x"],{"line":4,"text":"y"}],"enclosing":[{"line":3},{"line":4,"symbol":null},[5],{"line":6,"symbol":["f","function",1]}]})",
             R"({"count":1,"lines":[3],"lines_truncated":false,"line_text":[{"line":3,"text":"x"},{"line":4,"text":"y"}],"enclosing":[{"line":3},{"line":4},{"line":5},{"line":6,"symbol":{"name":"f","kind":"function","start_line":1}}]})"},
            {"null", "none"},
        });
  // Unlike the optional tail of FileMatches, the second member of a MatchLine is required, so [3]
  // stops at length 1 although the record has three elements.
  check(decode_match_line, {{"[3]", "invalid length 1, expected struct MatchLine with 3 elements"},
                            {R"({"line":3})", "missing field `text`"}});
  check(decode_match_enclosure, {{"[]", "invalid length 0, expected struct MatchEnclosure with 2 elements"}});
  check(decode_enclosing_symbol, {{R"({"name":"f","kind":"k"})", "missing field `start_line`"},
                                  {R"(["f","k"])", "invalid length 2, expected struct EnclosingSymbol with 3 elements"}});
  // Five of the eight elements are enough. The optional ones may be null and are then dropped from
  // the shown form. The kind is not checked against a list of known words: "other" and "k" are
  // both read.
  check(decode_text_hit,
        {
            {R"(["a","python","code",1,"s"])", R"({"path":"a","lang":"python","kind":"code","line":1,"snippet":"s"})"},
            {R"(["a","python","code",1])", "invalid length 4, expected struct TextHit with 8 elements"},
            {R"({"path":"a","lang":"l","kind":"other","line":1,"snippet":"s","snippet_line":null,"matches_in_file":null})",
             R"({"path":"a","lang":"l","kind":"other","line":1,"snippet":"s"})"},
            {R"({"path":"a","lang":"l","kind":"k","line":1,"snippet":"s","x":1,"x":2})", "ok"},
            {R"({"path":"a","lang":"l","kind":"k","line":4294967296,"snippet":"s"})",
             "invalid value: integer `4294967296`, expected u32"},
        });
  check(decode_text_hit_page, {{"[[],0]", "[[],0]"},
                               {"{}", "invalid type: map, expected a tuple of size 2"},
                               {"[[]]", "invalid length 1, expected a tuple of size 2"}});
}

// An optional member that an object may leave out can still be needed in an array. A
// HandleCandidate object is read with five members, but the array needs its sixth element, given
// as null; with five it fails at length 5. SymbolNames differs, since [true] is enough there and
// the other two members take defaults.
TEST(QueryReplyReaders, HandleCandidatesAndSymbolNames) {
  check(decode_handle_candidate,
        {
            {R"([1,"f","k","a.py",3,null])", R"({"symbol_id":1,"name":"f","kind":"k","path":"a.py","start_line":3})"},
            {R"([1,"f","k","a.py",3])", "invalid length 5, expected struct HandleCandidate with 6 elements"},
            {R"({"symbol_id":-1,"name":"f","kind":"k","path":"a.py","start_line":3})", "ok"},
            {R"({"symbol_id":9223372036854775808,"name":"f","kind":"k","path":"a.py","start_line":3})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"symbol_id":1.5,"name":"f","kind":"k","path":"a.py","start_line":3})",
             "invalid type: floating point `1.5`, expected i64"},
            {R"({"name":"f"})", "missing field `symbol_id`"},
        });
  check(decode_handle_candidates, {{"null", "invalid type: null, expected a sequence"}, {"[]", "[]"}});
  // An absent names gives an empty list and an absent parse_error gives false, but a null names is
  // refused: a default replaces a missing key, not a null. The entries of names are tuples of
  // three, so they have no object form and no optional tail.
  check(decode_symbol_names,
        {
            {R"({"file_found":false})", R"({"file_found":false,"parse_error":false,"names":[]})"},
            {"[true]", R"({"file_found":true,"parse_error":false,"names":[]})"},
            {"[]", "invalid length 0, expected struct SymbolNames with 3 elements"},
            {R"({"parse_error":true})", "missing field `file_found`"},
            {R"({"file_found":true,"names":[["f","k"]]})", "invalid length 2, expected a tuple of size 3"},
            {R"({"file_found":true,"names":[["f","k",1,2]]})", "invalid length 4, expected fewer elements in array"},
            {R"({"file_found":true,"names":[{"name":"f"}]})", "invalid type: map, expected a tuple of size 3"},
            {R"({"file_found":true,"names":null})", "invalid type: null, expected a sequence"},
        });
}

// An OverlapSymbol is an object only, though it wraps a single required member. The absent
// direct_callers is fine and the null one is not.
TEST(QueryReplyReaders, OverlapClaimsAndFacts) {
  check(decode_overlap_symbol,
        {
            {R"({"symbol":)" + kSymbol + "}", "ok"},
            {R"({"symbol":)" + kSymbol + R"(,"direct_callers":null})", "invalid type: null, expected u64"},
            {R"({"direct_callers":"x"})", "missing field `symbol`"},
            {R"([)" + kSymbol + "]", "invalid type: sequence, expected struct OverlapSymbol"},
        });
  check(decode_overlap_symbols, {{"null", "invalid type: null, expected a sequence"}});
  // The hash is a list of integers from 0 to 255, so 256 and -1 are the nearest values refused on
  // either side. A string is not taken as a hash in text form. Null is accepted here, as
  // content_hash may be null in the overlap below.
  check(decode_content_hash, {{"[0,255]", "ok"},
                              {"null", "ok"},
                              {"[256]", "invalid value: integer `256`, expected u8"},
                              {"[-1]", "invalid value: integer `-1`, expected u8"},
                              {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
                              {"\"ab\"", "invalid type: string \"ab\", expected a sequence"}});
  // The claim [true,false] is also too short, but its first element is of the wrong kind and is
  // reported first, since elements are read from left to right. The facts are tagged like a
  // TokenTier, with one difference: an unknown state such as "later" is accepted instead of
  // failing. The accepted state carries no values, so ["accepted","x"] has one element too many
  // after the tag.
  check(decode_file_overlap,
        {
            {R"({"file_found":true})", R"({"file_found":true,"mtime_ns":0,"is_code":false,"symbols":[]})"},
            {R"({"file_found":true,"facts":null,"claim":null,"content_hash":null})",
             R"({"file_found":true,"mtime_ns":0,"is_code":false,"symbols":[]})"},
            {R"({"file_found":true,"claim":[null,true,false],"facts":["refused","bad"]})",
             R"({"file_found":true,"mtime_ns":0,"is_code":false,"claim":{"active_generation":null,"claimed_by_active":true,"claimed_by_pending":false},"facts":{"state":"refused","detail":"bad"},"symbols":[]})"},
            {R"({"file_found":true,"claim":[true,false]})", "invalid type: boolean `true`, expected i64"},
            {R"({"file_found":true,"facts":["accepted","x"]})", "invalid length 1, expected 0 elements in sequence"},
            {R"({"file_found":true,"facts":{"state":"refused"}})", "missing field `detail`"},
            {R"({"file_found":true,"facts":{"state":"later"}})", "ok"},
            {R"({"file_found":true,"symbols":null})", "invalid type: null, expected a sequence"},
        });
}

// A missing score is read as 0.0, and an integer score is accepted for the floating point member.
// Referenced symbols are tuples of three, so the object form that ranked symbols allow is refused
// for them.
TEST(QueryReplyReaders, RankedSymbolsFilesAndReferencedNames) {
  check(decode_ranked_symbols,
        {
            {R"([[1,"f","k","a.py",2]])",
             R"([{"id":1,"name":"f","kind":"k","path":"a.py","start_line":2,"signature":null,"qualified_name":null,"score":0.0}])"},
            {R"([{"id":1,"name":"f","kind":"k","path":"a.py","start_line":2,"score":3}])", "ok"},
            {R"([{"id":1,"name":"f","kind":"k","path":"a.py"}])", "missing field `start_line`"},
            {"[]", "[]"},
        });
  check(decode_file_rows, {{R"([{"id":1,"path":"a","lang":"python"}])", "missing field `size`"}});
  check(decode_referenced_symbols, {{R"([["f","k",3]])", R"([["f","k",3]])"},
                                    {R"([["f","k"]])", "invalid length 2, expected a tuple of size 3"},
                                    {R"([["f","k",-1]])", "invalid value: integer `-1`, expected u64"},
                                    {R"([{"name":"f"}])", "invalid type: map, expected a tuple of size 3"}});
}

// Three kinds of member meet in this record: required ones, optional ones where null means the
// same as absent, and resolution, which defaults to an empty string but refuses null.
TEST(QueryReplyReaders, RefRow) {
  // The seven required members. Each object case adds one member to them, so its outcome depends
  // on that member alone.
  const std::string head = R"("file":"a.py","line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f")";
  // What the seven members give when written out: snippet and target_id stay as null, resolution
  // is empty, and the other unset members have no key. It serves as the expected text of three
  // cases and as input for the list below.
  const std::string bare =
      R"({"file":"a.py","line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f","snippet":null,"target_id":null,"resolution":""})";
  // The array needs an eighth element, the snippet, even if it is null; with seven it fails at
  // length 7. Elements 9 to 16 may be left off. A negative target_id is in range, since it is
  // signed, while roles is unsigned and refuses -1. The influence may itself be an array or an
  // object, and needs only its class.
  check(decode_ref_row,
        {
            {"{" + head + "}", bare},
            {R"(["a.py",1,2,1,5,"call","f",null])", bare},
            {R"(["a.py",1,2,1,5,"call","f"])", "invalid length 7, expected struct RefRow with 16 elements"},
            {R"(["a.py",1,2,1,5,"call","f",null,-3,"resolved",32,true,false,"q","r",["dynamic","c"]])",
             R"({"file":"a.py","line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f","snippet":null,"target_id":-3,"resolution":"resolved","roles":32,"name_asserted":true,"in_test":false,"qualifier":"q","resolved_by":"r","influence":{"class":"dynamic","component":"c"}})"},
            {R"(["a.py",1,2,1,5,"call","f",null,1,"r",0,null,null,null,null,null,9])",
             "invalid length 17, expected fewer elements in array"},
            {"{" + head + R"(,"resolution":null})", "invalid type: null, expected a string"},
            {"{" + head + R"(,"snippet":null,"qualifier":null,"resolved_by":null,"name_asserted":null,"in_test":null,"target_id":null,"influence":null})",
             bare},
            {"{" + head + R"(,"target_id":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {"{" + head + R"(,"target_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
            {"{" + head + R"(,"roles":4294967296})", "invalid value: integer `4294967296`, expected u32"},
            {"{" + head + R"(,"roles":-1})", "invalid value: integer `-1`, expected u32"},
            {"{" + head + R"(,"in_test":"yes"})", "invalid type: string \"yes\", expected a boolean"},
            {"{" + head + R"(,"influence":{"class":"builtin"}})", "ok"},
            {"{" + head + R"(,"influence":{}})", "missing field `class`"},
            {"{" + head + R"(,"influence":[]})", "invalid length 0, expected struct RefInfluence with 2 elements"},
            {"{" + head + R"(,"influence":["a","b","c"]})", "invalid length 3, expected fewer elements in array"},
            {"{" + head + R"(,"influence":"a"})", "invalid type: string \"a\", expected struct RefInfluence"},
            {R"({"file":"a.py","Line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f"})",
             "missing field `line`"},
            {"null", "invalid type: null, expected struct RefRow"},
        });
  // Reads the writer's own output back: the failure in the second case names the null, so the
  // reader has already accepted the row before it.
  check(decode_ref_rows, {{"[]", "[]"},
                          {"[" + bare + ",null]", "invalid type: null, expected struct RefRow"},
                          {"null", "invalid type: null, expected a sequence"}});
}

// The length in a short array's message is the position where a required element was missing, not
// the number of elements given. [5] has one element but reports 2: visible_resolved at position 1
// may be absent, and excluded_total at position 2 is the first that may not. [5,1] stops at the
// same place with the same message.
TEST(QueryReplyReaders, RefCountsImportsAndUseSites) {
  // Counts left unset are dropped from the shown form, but a count of 0 is kept, as
  // excluded_resolved shows. Unknown and zero therefore stay apart for whoever reads the wire
  // form.
  check(decode_ref_counts,
        {
            {R"({"visible_total":5,"excluded_total":2})", R"({"visible_total":5,"excluded_total":2})"},
            {"[5,null,2]", R"({"visible_total":5,"excluded_total":2})"},
            {"[5,1,2,0,0,3]",
             R"({"visible_total":5,"visible_resolved":1,"excluded_total":2,"excluded_resolved":0,"excluded_name_fallback":0,"page_name_asserted":3})"},
            {"[5]", "invalid length 2, expected struct RefCounts with 6 elements"},
            {"[5,1]", "invalid length 2, expected struct RefCounts with 6 elements"},
            {"[]", "invalid length 0, expected struct RefCounts with 6 elements"},
            {"[5,1,2,0,0,3,4]", "invalid length 7, expected fewer elements in array"},
            {"{}", "missing field `visible_total`"},
            {R"({"visible_total":null,"excluded_total":2})", "invalid type: null, expected u64"},
            {R"({"visible_total":1,"visible_resolved":null,"excluded_total":2})", "ok"},
            {"null", "invalid type: null, expected struct RefCounts"},
        });
  // The alias may be missing from the object but must hold its place in the array, where the line
  // follows it: ["a.py","os",1] takes the 1 for the alias and fails on its kind.
  check(decode_import_row,
        {
            {R"({"file":"a.py","module":"os","line":1})", R"({"file":"a.py","module":"os","alias":null,"line":1})"},
            {R"(["a.py","os",null,1])", R"({"file":"a.py","module":"os","alias":null,"line":1})"},
            {R"(["a.py","os",null])", "invalid length 3, expected struct ImportRow with 4 elements"},
            {R"(["a.py","os",1])", "invalid type: integer `1`, expected a string"},
            {R"(["a.py","os",null,1,2])", "invalid length 5, expected fewer elements in array"},
            {R"({"file":"a.py","line":1})", "missing field `module`"},
        });
  check(decode_import_rows, {{"[null]", "invalid type: null, expected struct ImportRow"}, {"[]", "[]"}});
  // The fourth of five elements, the role, is the last one required. In the object form it is
  // required too.
  check(decode_use_handle,
        {
            {R"(["a.py",1,"call","test"])", R"({"path":"a.py","line":1,"kind":"call","role":"test"})"},
            {R"({"path":"a.py","line":1,"kind":"call"})", "missing field `role`"},
            {R"(["a.py",1,"call"])", "invalid length 3, expected struct UseHandle with 5 elements"},
            {R"(["a.py",1,"call","test","s",6])", "invalid length 6, expected fewer elements in array"},
        });
  check(decode_use_handles, {{"[null]", "invalid type: null, expected struct UseHandle"}});
}

// All required members of an impact reply. The percentage is an integer on purpose for the tables:
// it has to be accepted as floating point and comes back as 100.0.
const std::string kImpactRequired =
    R"("seeds":[1],"affected":[],"total_affected":0,"production_count":0,"test_count":0,"truncated":false,"consulted_files":1,"unresolved_refs_in_scope":0,"resolution_rate_pct":100)";

// An older key is not told apart in the result: uncovered_seeds fills no_test_role_dependents.
// Giving both is a duplicate, reported under the second name whichever comes first.
TEST(QueryReplyReaders, ChangeImpact) {
  auto only = decode_change_impact_resp(Json::parse("{" + kImpactRequired + R"(,"uncovered_seeds":[7]})"));
  // Stops the test on a failure, because the lines below reach into the value and a failed result
  // has none.
  ASSERT_TRUE(only.ok()) << only.error().one_line();
  // These are compared on the struct because the wire form doesn't print them at their defaults.
  // The absent depth_limited becomes a set false and not an unset optional, whereas
  // affected_matching_filter stays unset.
  EXPECT_EQ(only->depth_limited, std::optional<bool>(false));
  EXPECT_EQ(only->max_depth_applied, 0u);
  EXPECT_FALSE(only->affected_matching_filter.has_value());
  EXPECT_EQ(only->no_test_role_dependents, std::vector<std::int64_t>{7});
  // Null is refused by members with a plain default, such as max_depth_applied and witness_paths,
  // and accepted by affected_matching_filter and test_role_population, where it means no value.
  // The array form needs 21 of its 22 elements, the last one being optional. [[1]] reports length
  // 2 because the second element may be absent and the third may not.
  check(decode_change_impact_resp,
        {
            {"{" + kImpactRequired + "}",
             R"({"seeds":[1],"affected":[],"total_affected":0,"production_count":0,"test_count":0,"test_role_dependents":[],"test_role_files":[],"truncated":false,"consulted_files":1,"unresolved_refs_in_scope":0,"resolution_rate_pct":100.0,"graph_semantics":""})"},
            {"{" + kImpactRequired + R"(,"uncovered_seeds":[7]})", "ok"},
            {"{" + kImpactRequired + R"(,"uncovered_seeds":[7],"no_test_role_dependents":[8]})",
             "duplicate field `no_test_role_dependents`"},
            {"{" + kImpactRequired + R"(,"no_test_role_dependents":[8],"uncovered_seeds":[7]})",
             "duplicate field `no_test_role_dependents`"},
            {"{" + kImpactRequired + R"(,"max_depth_applied":null})", "invalid type: null, expected u32"},
            {"{" + kImpactRequired + R"(,"depth_limited":null})", "invalid type: null, expected a boolean"},
            {"{" + kImpactRequired + R"(,"graph_semantics":null})", "invalid type: null, expected a string"},
            {"{" + kImpactRequired + R"(,"witness_paths":null})", "invalid type: null, expected a sequence"},
            {"{" + kImpactRequired + R"(,"witness_paths":[null]})", "invalid type: null, expected a sequence"},
            {"{" + kImpactRequired + R"(,"witness_paths":[[]]})", "ok"},
            {"{" + kImpactRequired + R"(,"affected_matching_filter":null,"test_role_population":null})", "ok"},
            {"{" + kImpactRequired + R"(,"affected_matching_filter":-1})", "invalid value: integer `-1`, expected u64"},
            {"{" + kImpactRequired + R"(,"affected_matching_filter":2.5})",
             "invalid type: floating point `2.5`, expected u64"},
            {"{" + kImpactRequired + R"(,"resolution_rate_pct":"x"})", "invalid type: string \"x\", expected f64"},
            {"{" + kImpactRequired + R"(,"max_depth_applied":4294967296})",
             "invalid value: integer `4294967296`, expected u32"},
            {"{" + kImpactRequired + R"(,"seeds":[1.0]})", "invalid type: floating point `1.0`, expected i64"},
            {R"({"seeds":[]})", "missing field `affected`"},
            {"[[1],[],[],0,null,\"\",0,0,[],[],null,[],[],false,false,0,false,0,1,0,-3]", "ok"},
            {"[[1],[],[],0,null,\"\",0,0,[],[],null,[],[],false,false,0,false,0,1,0]",
             "invalid length 20, expected struct ChangeImpactResp with 22 elements"},
            {"[[1]]", "invalid length 2, expected struct ChangeImpactResp with 22 elements"},
            {"[]", "invalid length 0, expected struct ChangeImpactResp with 22 elements"},
            {"[[1],[],[],0,null,\"\",0,0,[],[],null,[],[],false,false,0,false,0,1,0,1,\"\",5]",
             "invalid length 23, expected fewer elements in array"},
            {"null", "invalid type: null, expected struct ChangeImpactResp"},
        });
  // Leaves out exported, the last required member, so the base text fails by itself and each case
  // that should pass that point adds it. The role "any" is read as it stands, without a check
  // against known roles.
  const std::string symbol = R"("id":-5,"name":"f","kind":"k","path":"a.py","start_line":1,"package":"p","depth":1,"role":"any")";
  check(decode_impact_symbol, {{"{" + symbol + R"(,"exported":true})", "ok"},
                               {"{" + symbol + "}", "missing field `exported`"},
                               {R"({"id":1})", "missing field `name`"},
                               {R"([1,"f","k","a",1,"p",1,"r"])", "invalid length 8, expected struct ImpactSymbol with 9 elements"},
                               {R"([1,"f","k","a",1,"p",1,"r",true,0])", "invalid length 10, expected fewer elements in array"},
                               {"{" + symbol + R"(,"exported":null})", "invalid type: null, expected a boolean"},
                               {"{" + symbol + R"(,"exported":true,"depth":4294967296})",
                                "invalid value: integer `4294967296`, expected u32"}});
  // Reading stops at the first bad element: in [{},null] the empty object is reported and the null
  // is never reached.
  check(decode_impact_symbols, {{"[{},null]", "missing field `id`"}, {"[null]", "invalid type: null, expected struct ImpactSymbol"}});
  check(decode_impact_test, {{R"([1,"t","a.py",2,"python"])", "ok"},
                             {R"({"id":1,"name":"t","path":"a.py","start_line":2})", "missing field `lang`"}});
  // The counts are only checked for kind and range, not against each other: one file, five files
  // reached and a package with two files are read as given. Failures inside a package entry come
  // out unchanged, without the name of the outer record.
  check(decode_test_role_population,
        {
            {"null", "none"},
            {"{}", "missing field `packages`"},
            {R"({"packages":[],"files":1,"files_reached":5})", "missing field `semantics`"},
            {R"({"packages":null,"files":1,"files_reached":5,"semantics":"s"})", "invalid type: null, expected a sequence"},
            {R"({"packages":[["p"]],"files":1,"files_reached":5,"semantics":"s"})",
             "invalid length 1, expected struct PackageTestRoleFiles with 2 elements"},
            {R"({"packages":[["p",-1]],"files":1,"files_reached":5,"semantics":"s"})",
             "invalid value: integer `-1`, expected u64"},
            {R"({"packages":[["p",2.0]],"files":1,"files_reached":5,"semantics":"s"})",
             "invalid type: floating point `2.0`, expected u64"},
            {R"([[["p",2]],1,5,"s"])", R"({"packages":[{"package":"p","files":2}],"files":1,"files_reached":5,"semantics":"s"})"},
        });
}

// A hop needs five of its six elements; the weight may be absent, but if present it must fit u32,
// so -1 is refused while the id may be -1.
TEST(QueryReplyReaders, DependencyPaths) {
  check(decode_path_hop, {{R"({"id":-1,"name":"f","kind":"k","path":"a","start_line":1})", R"({"id":-1,"name":"f","kind":"k","path":"a","start_line":1})"},
                          {R"({"id":1,"name":"f","kind":"k","path":"a","start_line":1,"weight":7})", "ok"},
                          {R"([1,"f","k","a",1])", "ok"},
                          {R"([1,"f","k","a"])", "invalid length 4, expected struct PathHop with 6 elements"},
                          {R"([1,"f","k","a",1,2,3])", "invalid length 7, expected fewer elements in array"},
                          {R"({"id":1,"name":"f","kind":"k","path":"a","start_line":1,"weight":-1})",
                           "invalid value: integer `-1`, expected u32"}});
  check(decode_i64_list, {{"[1,-2,3]", "ok"}, {"[1,2.5]", "invalid type: floating point `2.5`, expected i64"}});
  // Both percentages accept integers, and 50 is shown as 50.0, but the string "50" is not
  // converted. The list called missing defaults to empty when absent and refuses null, while hops
  // is required. [true,"f",[]] reports length 4, since the fourth element may be absent and the
  // fifth, the first percentage, may not.
  check(decode_explain_dependency_resp,
        {
            {R"({"found":true,"direction":"forward","hops":[],"from_file_resolution_pct":50,"to_file_resolution_pct":1.5})",
             R"({"found":true,"direction":"forward","hops":[],"from_file_resolution_pct":50.0,"to_file_resolution_pct":1.5,"graph_semantics":""})"},
            {R"({"found":true,"direction":"forward","from_file_resolution_pct":50,"to_file_resolution_pct":1})",
             "missing field `hops`"},
            {R"({"found":true,"direction":"forward","hops":null,"from_file_resolution_pct":1,"to_file_resolution_pct":1})",
             "invalid type: null, expected a sequence"},
            {R"({"found":true,"direction":"f","hops":[],"missing":null,"from_file_resolution_pct":1,"to_file_resolution_pct":1})",
             "invalid type: null, expected a sequence"},
            {R"({"found":true,"direction":"f","hops":[],"from_file_resolution_pct":"50","to_file_resolution_pct":1})",
             "invalid type: string \"50\", expected f64"},
            {R"([true,"f",[],[],1,2])", "ok"},
            {R"([true,"f",[]])", "invalid length 4, expected struct ExplainDependencyResp with 8 elements"},
            {R"([true,"f",[],[],1,2,0,"",9])", "invalid length 9, expected fewer elements in array"},
            {"null", "invalid type: null, expected struct ExplainDependencyResp"},
        });
}

// The values need not agree with each other: three production references beside zero resolved ones
// are read without complaint, so the reader vouches for the form of a reply and not for its sums.
const std::string kDeleteRequired =
    R"("symbol_id":-1,"name":"f","path":"a.py","reasons":[],"resolved_refs":0,"resolved_production_refs":3,"same_name_unresolved":0,"text_occurrence_files":[],"truncated":true,"text_scan_reliable":true,"name_resolution_rate_pct":100)";

// The two explanatory texts have fixed defaults, which the reader fills in when the keys are
// absent. They are compared word for word, so a change to either sentence has to be made here as
// well. A null does not bring the default back; it fails.
TEST(QueryReplyReaders, SafeDelete) {
  auto read = [](Json v) { return decode_safe_delete_resp(std::move(v)); };
  auto only = read(Json::parse("{" + kDeleteRequired + "}"));
  ASSERT_TRUE(only.ok()) << only.error().one_line();
  EXPECT_EQ(only->graph_semantics, "static in-project evidence; unresolved, external, and dynamic uses may be absent");
  EXPECT_EQ(only->verification, "Verify deletion with a build and compiler/IDE find-references.");
  EXPECT_EQ(only->name_resolution_rate_pct, 100.0);
  // The shortest array that is accepted: the percentage is the nineteenth element and the last one
  // required, and the three after it have defaults. Without the 50 the reader fails at length 18;
  // with four more elements it has 23, one over the full 22.
  const std::string nineteen = R"([1,"f","a",[],0,0,[],0,null,[],[],false,true,null,null,null,null,null,50])";
  // The array of six elements reports length 7, as its seventh may be absent and its eighth may
  // not. The nullable members accept null, while resolved_handles, which defaults to an empty
  // list, does not.
  check(read, {
                  {"{" + kDeleteRequired + R"(,"graph_semantics":null})", "invalid type: null, expected a string"},
                  {"{" + kDeleteRequired + R"(,"verification":null})", "invalid type: null, expected a string"},
                  {"{" + kDeleteRequired + R"(,"authoritative_for_refactor":null})", "invalid type: null, expected a boolean"},
                  {"{" + kDeleteRequired + R"(,"resolved_handles":null})", "invalid type: null, expected a sequence"},
                  {"{" + kDeleteRequired + R"(,"resolved_handles":[],"newly_orphaned":[]})", "ok"},
                  {"{" + kDeleteRequired + R"(,"same_name_unresolved_production":null,"text_candidate_window":null,"member_census_basis":null})", "ok"},
                  {"{" + kDeleteRequired + R"(,"name_resolution_rate_pct":"100"})", "invalid type: string \"100\", expected f64"},
                  {"{" + kDeleteRequired + R"(,"symbol_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
                  {"{" + kDeleteRequired + R"(,"resolved_refs":-1})", "invalid value: integer `-1`, expected u64"},
                  {"{" + kDeleteRequired + R"(,"text_candidate_window":"w"})", "invalid type: string \"w\", expected struct TextCandidateWindow"},
                  {nineteen, "ok"},
                  {R"([1,"f","a",[],0,0,[],0,null,[],[],false,true,null,null,null,null,null])",
                   "invalid length 18, expected struct SafeDeleteResp with 22 elements"},
                  {R"([1,"f","a",[],0,0])", "invalid length 7, expected struct SafeDeleteResp with 22 elements"},
                  {"[]", "invalid length 0, expected struct SafeDeleteResp with 22 elements"},
                  {R"([1,"f","a",[],0,0,[],0,null,[],[],false,true,null,null,null,null,null,50,"g",false,"v",1])",
                   "invalid length 23, expected fewer elements in array"},
                  {R"({"symbol_id":1})", "missing field `name`"},
                  {"5", "invalid type: integer `5`, expected struct SafeDeleteResp"},
              });
}

// Has no collisions member, since that one defaults to an empty list; the table adds it only to
// show that null is refused.
const std::string kRenameRequired =
    R"("symbol_id":-1,"old_name":"f","new_name":"g","reasons":[],"unresolved_refs_named_new":0,"edit_sites":[],"edit_sites_total":0,"text_occurrence_files":[],"truncated":false)";

// An absent evidence_channels and an empty one are different answers and have to stay so: the
// first read leaves the optional unset, the second sets it to a list with no entries.
TEST(QueryReplyReaders, CheckRenameAndItsRoster) {
  auto read = [](Json v) { return decode_check_rename_resp(std::move(v)); };
  auto only = read(Json::parse("{" + kRenameRequired + "}"));
  ASSERT_TRUE(only.ok()) << only.error().one_line();
  EXPECT_EQ(only->verification, "Verify rename with a build and compiler/IDE find-references.");
  EXPECT_FALSE(only->evidence_channels.has_value());
  auto empty = read(Json::parse("{" + kRenameRequired + R"(,"evidence_channels":[],"uncovered_occurrences":[]})"));
  ASSERT_TRUE(empty.ok());
  // Tests for a value before looking into it, so an unset optional fails the expectation and is
  // not dereferenced.
  EXPECT_TRUE(empty->evidence_channels.has_value() && empty->evidence_channels->empty());
  // The array form needs 21 of its 24 elements; the false at the end is the last required one, and
  // without it the length reported is 20. An occurrence is likewise checked by position: its third
  // element must fit u32, and a fifth element is one too many.
  check(read, {
                  {"{" + kRenameRequired + R"(,"collisions":null})", "invalid type: null, expected a sequence"},
                  {"{" + kRenameRequired + R"(,"evidence_channels":null,"uncovered_occurrences":null,"same_name_unresolved":null,"text_scan_reliable":null})", "ok"},
                  {"{" + kRenameRequired + R"(,"miss_risk_unavailable":true})", "invalid type: boolean `true`, expected a string"},
                  {"{" + kRenameRequired + R"(,"evidence_channels":["x"]})", "invalid type: string \"x\", expected struct EvidenceChannel"},
                  {"{" + kRenameRequired + R"(,"evidence_channels":[["collisions"]]})", "invalid length 1, expected struct EvidenceChannel with 2 elements"},
                  {"{" + kRenameRequired + R"(,"evidence_channels":[{"channel":"c"}]})", "missing field `status`"},
                  {"{" + kRenameRequired + R"(,"uncovered_occurrences":[["a",1,2,5]]})", "ok"},
                  {"{" + kRenameRequired + R"(,"uncovered_occurrences":[["a",1,4294967296,0]]})", "invalid value: integer `4294967296`, expected u32"},
                  {"{" + kRenameRequired + R"(,"uncovered_occurrences":[["a",1,2,5,0]]})", "invalid length 5, expected fewer elements in array"},
                  {R"([1,"f","g",[],[],0,[],0,null,null,[],null,null,null,null,null,null,null,null,null,false])", "ok"},
                  {R"([1,"f","g",[],[],0,[],0,null,null,[],null,null,null,null,null,null,null,null,null])",
                   "invalid length 20, expected struct CheckRenameResp with 24 elements"},
                  {"[]", "invalid length 0, expected struct CheckRenameResp with 24 elements"},
                  {R"({"symbol_id":1})", "missing field `old_name`"},
                  {"\"x\"", "invalid type: string \"x\", expected struct CheckRenameResp"},
              });
}

// The same key can follow different rules in two records. A null semantics is accepted in the
// census basis, where it is optional, and refused in the text window, where an absent one becomes
// an empty string.
TEST(QueryReplyReaders, MemberCensusAndTextWindow) {
  // In the object form container and container_kind may be missing, but in an array both places
  // must be filled, so [null] fails at length 1 and not at the first required count. Five of the
  // eight elements are enough.
  check(decode_member_census_basis,
        {
            {"null", "none"},
            {R"({"same_named_containers":1,"declared_in":2,"unexpanded_supertypes":[]})",
             R"({"container":null,"container_kind":null,"same_named_containers":1,"declared_in":2,"unexpanded_supertypes":[]})"},
            {"[null,null,1,2,[]]", "ok"},
            {"[null,null,1,2]", "invalid length 4, expected struct MemberCensusBasis with 8 elements"},
            {"[null]", "invalid length 1, expected struct MemberCensusBasis with 8 elements"},
            {R"({"same_named_containers":1,"declared_in":-1,"unexpanded_supertypes":[]})", "invalid value: integer `-1`, expected u64"},
            {R"({"same_named_containers":1,"declared_in":2,"unexpanded_supertypes":null})", "invalid type: null, expected a sequence"},
            {R"({"same_named_containers":1,"declared_in":2,"unexpanded_supertypes":[],"semantics":null})", "ok"},
        });
  // [200,3,null] reports length 4: the fourth element, defining_file_verified, defaults to false,
  // and the fifth, saturated, is required.
  check(decode_text_candidate_window,
        {
            {"null", "none"},
            {R"({"candidate_limit":200,"candidates_examined":3,"saturated":false})",
             R"({"candidate_limit":200,"candidates_examined":3,"defining_file_verified":false,"saturated":false,"semantics":""})"},
            {R"({"candidate_limit":200,"candidates_examined":3,"saturated":false,"semantics":null})", "invalid type: null, expected a string"},
            {"[200,3,null]", "invalid length 4, expected struct TextCandidateWindow with 6 elements"},
            {"[200,3,null,true,false]", "ok"},
            {"[200,3,null,true,false,\"s\",1]", "invalid length 7, expected fewer elements in array"},
            {"\"w\"", "invalid type: string \"w\", expected struct TextCandidateWindow"},
        });
}

// Holds an empty summary. A case that appends its own summary replaces this one, because the
// parser keeps the last value of a repeated key.
const std::string kGapsRequired =
    R"("summary":[],"top_unresolved":[],"missing_receiver_refs":0,"ambiguous_refs":0,"no_candidate_refs":0,"unreachable_unique_refs":0,"single_candidate_method_calls":0)";

TEST(QueryReplyReaders, ResolutionGaps) {
  check(decode_resolution_gaps_resp,
        {
            {"{" + kGapsRequired + "}", "ok"},
            {R"({"summary":[],"top_unresolved":[],"missing_receiver_refs":0,"no_candidate_refs":0,"unreachable_unique_refs":0,"single_candidate_method_calls":0})",
             "missing field `ambiguous_refs`"},
            {R"({"summary":[]})", "missing field `top_unresolved`"},
            {"{" + kGapsRequired + R"(,"scope":null})", "ok"},
            {"{" + kGapsRequired + R"(,"summary":[{"lang":"py","ref_kind":"call","qualifier_captured":true,"total":2,"resolved":1,"resolved_pct":null}]})",
             "invalid type: null, expected f64"},
        });
  // An absent resolved_pct is read as 0.0 and is not worked out from the counts: the first row has
  // one of two resolved and still shows 0.0, not 50.0. A null in its place is refused, as the
  // table above shows.
  check(decode_gap_summary_rows,
        {
            {R"([["py","call",true,2,1]])",
             R"([{"lang":"py","ref_kind":"call","qualifier_captured":true,"total":2,"resolved":1,"resolved_pct":0.0}])"},
            {R"([{"lang":"py","ref_kind":"call","qualifier_captured":true,"total":2,"resolved":1,"resolved_pct":50}])", "ok"},
            {R"([["py","call",true,2]])", "invalid length 4, expected struct GapSummaryRow with 6 elements"},
            {R"([{"Lang":"py","ref_kind":"call","qualifier_captured":true,"total":2,"resolved":1}])", "missing field `lang`"},
            {"[[],null]", "invalid length 0, expected struct GapSummaryRow with 6 elements"},
        });
  // The two numbers of a name differ in width: the fifth element is a u64 and the seventh a u32,
  // so 4294967296 is out of range only for the last. An empty fourth element is accepted.
  check(decode_gap_names, {{R"([["n","py","call","",1,"a.py",3]])", "ok"},
                           {R"([["n","py","call","r",1,"a.py",4294967296]])", "invalid value: integer `4294967296`, expected u32"},
                           {R"([["n","py","call","r",-1,"a.py",3]])", "invalid value: integer `-1`, expected u64"},
                           {R"([["n","py","call","r",1,"a.py"]])", "invalid length 6, expected struct GapName with 7 elements"}});
  // Both leading elements may be absent, so even an empty array reports length 2, the place of
  // exclude_tests. To reach that place in an array they are given as null.
  check(decode_gap_scope,
        {
            {R"({"exclude_tests":true,"test_refs_excluded":1,"test_refs_excluded_unresolved":0,"semantics":"s"})",
             R"({"exclude_tests":true,"test_refs_excluded":1,"test_refs_excluded_unresolved":0,"semantics":"s"})"},
            {R"({"exclude_tests":true,"test_refs_excluded":1,"test_refs_excluded_unresolved":0})", "missing field `semantics`"},
            {"[]", "invalid length 2, expected struct GapScope with 6 elements"},
            {"[null,null,true]", "invalid length 3, expected struct GapScope with 6 elements"},
            {"[null,null,true,0,0,\"s\"]", "ok"},
            {"5", "invalid type: integer `5`, expected struct GapScope"},
        });
  // The four counts are required; components and semantics default when absent, so four elements
  // are a full answer, but neither accepts null.
  check(decode_dynamic_influence,
        {
            {R"({"builtin_only":1,"dynamic_endpoint":2,"dynamic_influenced":3,"not_reported":4})", "ok"},
            {R"({"builtin_only":1,"dynamic_endpoint":2,"dynamic_influenced":3,"not_reported":4,"components":null})",
             "invalid type: null, expected a sequence"},
            {R"({"builtin_only":1,"dynamic_endpoint":2,"dynamic_influenced":3,"not_reported":4,"semantics":null})",
             "invalid type: null, expected a string"},
            {"[1,2,3,4]", "ok"},
            {"[1,2,3]", "invalid length 3, expected struct DynamicInfluence with 6 elements"},
        });
}

// The total is taken as given and not compared with the list: a total of 2 beside no sources is
// read. That fits a list that shows only part of what was counted.
TEST(QueryReplyReaders, PartialSources) {
  check(decode_partial_sources, {{R"({"total":2,"sources":[]})", R"({"total":2,"sources":[]})"},
                                 {"[2,[]]", R"({"total":2,"sources":[]})"},
                                 {R"({"total":2})", "missing field `sources`"},
                                 {R"({"total":2,"sources":null})", "invalid type: null, expected a sequence"}});
  // The list, shown inside a census of total 0.
  auto list = [](Json v) -> Result<PartialSources> {
    // A failure of the list reader has to leave the lambda unchanged, as the table expects the
    // list's own messages.
    VOSSIK_TRY_ASSIGN(auto sources, decode_partial_source_list(std::move(v)));
    // Wraps the list in a record that the shown overloads can print. The 0 is fixed, so it appears
    // in the expected text even though that list has one source.
    return PartialSources{0, std::move(sources)};
  };
  check(list,
        {
            {R"([["a.py",[]]])", R"({"total":0,"sources":[{"path":"a.py","diagnostics":[]}]})"},
            {R"([["a.py"]])", "invalid length 1, expected struct PartialSource with 2 elements"},
            {R"([["a.py",[],3]])", "invalid length 3, expected fewer elements in array"},
            {R"([{}])", "missing field `path`"},
            {R"([{"path":"a.py","x":1}])", "missing field `diagnostics`"},
            {R"([{"path":"a.py","diagnostics":null}])", "invalid type: null, expected a sequence"},
            {R"([{"path":"a.py","diagnostics":[1]}])", "invalid type: integer `1`, expected a string"},
            {R"([["a.py",[]],5])", "invalid type: integer `5`, expected struct PartialSource"},
        });
}

}  // namespace
}  // namespace vossik::daemon::status
