// Golden JSON of every result record: once with every optional member
// absent (what must still be written, as null or [], and what must go), and
// once with every member present, in both of the forms the daemon writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/wire/records_text_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::daemon::wire {
namespace {

// Takes the tree form only; the member order in the golden strings is therefore the order in which
// to_wire adds members, and a reordered field table fails these tests even though the JSON would
// mean the same.
std::string text(const Json& v) { return core::to_json_text(v); }

// Every record below is checked in both forms it is written in: the JSON
// value (replies rewritten after they are built, the MCP server's blocks)
// and the text written straight into a reply (the short reads, the MCP
// server's typed replies). Both walk the same field table with different
// writers, so their bytes must agree.
template <class T>
std::string text_of(const T& record) {
  // The tree form is the one handed back, so a caller's golden string is compared with to_wire,
  // and append_wire is held to the same bytes through the check below. One call thus covers both
  // writers.
  const std::string value = text(to_wire(record));
  std::string direct;
  append_wire(direct, record);
  // EXPECT rather than ASSERT lets the function go on and return its value, so the caller's golden
  // comparison still runs after a mismatch here. Such a failure is reported at this line, not at
  // the caller's, so look for the record in the printed strings.
  EXPECT_EQ(direct, value);
  return value;
}

// The initialiser is positional and follows the declaration order of SymbolRow, so a member
// inserted in the middle of that struct shifts the values here. The numbers differ where they can,
// such as parent 9, ref_count 3 and fallback count 2, so that two swapped members show up in the
// output.
SymbolRow full_symbol() {
  return SymbolRow{1, "f", "function", "python", "a.py", 2, 0, 4, 1, "def f()", "doc", 9, "C", "m.C.f", "public",
                   "m", 3, 2, "why", 1, "h"};
}

TEST(WireSymbols, SymbolRowAndPages) {
  // The first member is the id, absent here, and the twelve trailing {} are the members from
  // signature onward. Seven of those twelve come out as null and the other five are left out:
  // visibility, the three name_fallback members and stable_handle.
  SymbolRow bare{std::nullopt, "os", "import", "python", "a.py", 1, 0, 1, 9, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(text_of(bare),
            R"({"id":null,"name":"os","kind":"import","lang":"python","path":"a.py","start_line":1,"start_col":0,)"
            R"("end_line":1,"end_col":9,"signature":null,"doc":null,"parent_id":null,"container_name":null,)"
            R"("qualified_name":null,"module":null,"ref_count":null})");
  // Nine members up to end_col plus seven nullable ones from signature to ref_count make 16. A
  // member added to the always-written set has to change this number as well as the string above.
  EXPECT_EQ(to_wire(bare).size(), 16u);
  // The signature ends in a parenthesis followed by a quote, which would close a plain raw string
  // early. That piece of the literal therefore uses the delimiter J.
  EXPECT_EQ(text_of(full_symbol()),
            R"({"id":1,"name":"f","kind":"function","lang":"python","path":"a.py","start_line":2,"start_col":0,)"
            R"J("end_line":4,"end_col":1,"signature":"def f()","doc":"doc","parent_id":9,"container_name":"C",)J"
            R"("qualified_name":"m.C.f","visibility":"public","module":"m","ref_count":3,"name_fallback_count":2,)"
            R"("name_fallback_unmeasured":"why","name_fallback_shape_excluded":1,"stable_handle":"h"})");
  // The optional type is spelled out because text_of deduces T from its argument. An empty
  // optional at the top level becomes the bare word null, not an empty object.
  EXPECT_EQ(text_of(std::optional<SymbolRow>()), "null");
  EXPECT_EQ(text_of(SymbolPage{{}, 0}), "[[],0]");
  // The total is carried beside the rows and not counted from them: a page with no rows can still
  // report 7, as it would when the offset lies past the last match.
  EXPECT_EQ(text_of(SymbolPage{{}, 7}), "[[],7]");
}

TEST(WireSymbols, FilesImportsRankedAndNames) {
  // JSON has no NaN, so a score that is not a number is written as null. The key stays, which lets
  // a reader tell an unusable score from 0.
  EXPECT_EQ(text_of(RankedSymbol{1, "f", "function", "a.py", 2, {}, {}, std::nan("")}),
            R"({"id":1,"name":"f","kind":"function","path":"a.py","start_line":2,"signature":null,"qualified_name":null,"score":null})");
  EXPECT_EQ(text_of(RankedSymbol{1, "f", "function", "a.py", 2, "s", "q", 0.5}),
            R"({"id":1,"name":"f","kind":"function","path":"a.py","start_line":2,"signature":"s","qualified_name":"q","score":0.5})");
  EXPECT_EQ(text_of(FileRow{3, "src/main.rs", "rust", 120}),
            R"({"id":3,"path":"src/main.rs","lang":"rust","size":120})");
  // A page is a two-element array of rows and total. One row with a total of 9 shows again that
  // the total is independent of the rows on the page.
  EXPECT_EQ(text_of(FileListPage{{{"a.py", "python", "code", 4}}, 9}),
            R"([[{"path":"a.py","lang":"python","kind":"code","symbols":4}],9])");
  EXPECT_EQ(text_of(ImportPage{{{"a.py", "os", std::nullopt, 1}, {"b.py", "x", "y", 2}}, 2}),
            R"([[{"file":"a.py","module":"os","alias":null,"line":1},{"file":"b.py","module":"x","alias":"y","line":2}],2])");
  // Each name is a three-element array of name, kind and the number, not an object, so the
  // positions are part of the format. The two flags are written even when false.
  EXPECT_EQ(text_of(SymbolNames{true, false, {{"f", "function", 3}}}),
            R"({"file_found":true,"parse_error":false,"names":[["f","function",3]]})");
  EXPECT_EQ(text_of(ReferencedSymbol{"f", "function", 3}), R"(["f","function",3])");
}

TEST(WireSymbols, SearchAndImporters) {
  EXPECT_EQ(text_of(SymbolSearch{{}, 0, std::nullopt}), R"({"rows":[],"total":0})");
  // The tier is written flat: the alternative it holds supplies the state word, and its own
  // members follow in the same object. Served carries names, while refused below carries bound,
  // matched and cap.
  EXPECT_EQ(text_of(SymbolSearch{{}, 3, TokenTier{TokenTierServed{"name_tokens", 2}}}),
            R"({"rows":[],"total":3,"tier":{"state":"served","matched_by":"name_tokens","names":2}})");
  EXPECT_EQ(text_of(TokenTier{TokenTierRefused{"name_tokens", "rows", 2500, 2000}}),
            R"({"state":"refused","matched_by":"name_tokens","bound":"rows","matched":2500,"cap":2000})");
  // scope_unmeasured is a flag that disappears when false, unlike flags such as parse_error that
  // are written either way. Both kinds exist in these records, so the choice has to be checked per
  // member.
  EXPECT_EQ(text_of(ImportersReply{{}, 0, std::nullopt, false}), R"({"rows":[],"total":0})");
  EXPECT_EQ(text_of(ImportersReply{{}, 1, ScopeAmbiguity{2, {"k"}, {"pkg"}, 3}, true}),
            R"({"rows":[],"total":1,"scope_ambiguity":{"dropped_importers":2,"ambiguous_keys":["k"],)"
            R"("declaring_package_roots":["pkg"],"declaring_files":3},"scope_unmeasured":true})");
}

TEST(WireSymbols, FileOverlap) {
  // A default-constructed overlap still writes four members, so a reader can rely on file_found
  // and an array of symbols even when nothing was found.
  FileOverlap none;
  EXPECT_EQ(text_of(none), R"({"file_found":false,"mtime_ns":0,"is_code":false,"symbols":[]})");
  // The time is negative to show that mtime_ns is written as signed, and the hash bytes 0 and 255
  // to show that they come out as numbers in an array rather than as text. The claim has no active
  // generation, and inside a present claim that is written as null.
  FileOverlap all{true, -5, true, std::vector<std::uint8_t>{0, 255}, FileClaim{std::nullopt, true, false},
                  std::vector<std::string>{"d"}, FactsState{FactsRefused{"why"}},
                  {OverlapSymbol{full_symbol(), 2, "u"}}};
  // The nested symbol is spliced in from its own output instead of being spelled out again. This
  // pins that a symbol inside an overlap is written exactly as it is on its own; its golden string
  // is in the first test.
  std::string symbol = text_of(full_symbol());
  EXPECT_EQ(text_of(all),
            R"({"file_found":true,"mtime_ns":-5,"is_code":true,"content_hash":[0,255],)"
            R"("claim":{"active_generation":null,"claimed_by_active":true,"claimed_by_pending":false},)"
            R"("extraction_diagnostics":["d"],"facts":{"state":"refused","detail":"why"},)"
            R"("symbols":[{"symbol":)" + symbol + R"(,"direct_callers":2,"direct_callers_unmeasured":"u"}]})");
  // These two alternatives have no data of their own, so the state word is the whole object.
  // Refused, used above, adds its detail.
  EXPECT_EQ(text_of(FactsState{FactsAccepted{}}), R"({"state":"accepted"})");
  EXPECT_EQ(text_of(FactsState{FactsUnrecognised{}}), R"({"state":"unrecognised"})");
}

TEST(WireSymbols, TextHits) {
  // The three absent members at the end vanish altogether here, whereas an absent signature or doc
  // in a symbol row is kept as null.
  TextHit bare{"a.py", "python", "code", 3, "x <<y>>", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(bare), R"({"path":"a.py","lang":"python","kind":"code","line":3,"snippet":"x <<y>>"})");
  TextHit full = bare;
  full.matches_in_file = FileMatches{2, {3, 9}, true, std::vector<MatchLine>{{3, "y", false}, {9, "yy", true}}, "a",
                                     std::vector<MatchEnclosure>{{3, EnclosingSymbol{"f", "function", 1}}, {9, {}}},
                                     "b"};
  full.matches_in_file_unmeasured = "m";
  full.snippet_line = 3;
  EXPECT_EQ(text_of(full),
            R"({"path":"a.py","lang":"python","kind":"code","line":3,"snippet":"x <<y>>","matches_in_file":)"
            R"({"count":2,"lines":[3,9],"lines_truncated":true,"line_text":[{"line":3,"text":"y"},)"
            R"({"line":9,"text":"yy","text_truncated":true}],"line_text_unavailable":"a","enclosing":)"
            R"([{"line":3,"symbol":{"name":"f","kind":"function","start_line":1}},{"line":9}],)"
            R"("enclosing_unavailable":"b"},"matches_in_file_unmeasured":"m","snippet_line":3})");
  // With no matches the list of lines is still written as [], because it is a plain list.
  // line_text and enclosing are optional lists, and an absent one leaves no key.
  EXPECT_EQ(text_of(FileMatches{0, {}, false, {}, {}, {}, {}}), R"({"count":0,"lines":[],"lines_truncated":false})");
}

RefRow bare_ref() {
  // The roles value of 0 produces no key in the output, so zero stands for absence there. An
  // absent snippet, on the other hand, is written as null.
  return RefRow{"a.py", 1, 2, 1, 5, "call", "f", std::nullopt, 7, "resolved", 0, {}, {}, {}, {}, {}};
}

TEST(WireRefs, RowsCountsAndReplies) {
  EXPECT_EQ(text_of(bare_ref()),
            R"({"file":"a.py","line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f","snippet":null,)"
            R"("target_id":7,"resolution":"resolved"})");
  RefRow full = bare_ref();
  full.snippet = "f()";
  // An unresolved reference keeps the target_id key with null. Dropping the key would make a
  // reference without a target look like a row that never had the member.
  full.target_id.reset();
  full.resolution = "name_fallback";
  full.roles = 32;
  full.name_asserted = true;
  full.in_test = true;
  full.qualifier = "m";
  full.resolved_by = "tier2_same_file";
  full.influence = RefInfluence{"dynamic_endpoint", "pkg/comp"};
  EXPECT_EQ(text_of(full),
            R"J({"file":"a.py","line":1,"col":2,"end_line":1,"end_col":5,"kind":"call","name":"f","snippet":"f()",)J"
            R"("target_id":null,"resolution":"name_fallback","roles":32,"name_asserted":true,"in_test":true,)"
            R"("qualifier":"m","resolved_by":"tier2_same_file","influence":{"class":"dynamic_endpoint","component":"pkg/comp"}})");
  // The first member is written under the key class, a reserved word in C++. The component has no
  // null form: when absent, its key goes too.
  EXPECT_EQ(text_of(RefInfluence{"builtin_only", std::nullopt}), R"({"class":"builtin_only"})");
  EXPECT_EQ(text_of(RefCounts{5, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}),
            R"({"visible_total":5,"excluded_total":1})");
  // excluded_resolved holds 0 and is written, because the optional is set. Compare the call above,
  // where the same member is unset and missing: 0 means counted and none found, no key means not
  // counted.
  EXPECT_EQ(text_of(RefCounts{5, 4, 1, 0, 1, 2}),
            R"({"visible_total":5,"visible_resolved":4,"excluded_total":1,"excluded_resolved":0,"excluded_name_fallback":1,"page_name_asserted":2})");
  RefsReply refs{{bare_ref()}, std::nullopt, RefCounts{1, 1, 0, {}, {}, {}}};
  std::string row = text_of(bare_ref());
  // The definition is kept as null in the object form, while the three unset counts are dropped
  // from the nested counts object.
  EXPECT_EQ(text_of(refs), "{\"rows\":[" + row + R"(],"definition":null,"counts":{"visible_total":1,"visible_resolved":1,"excluded_total":0}})");
  // The positional form is a plain array, so meaning rests on position alone.
  // append_refs_positional writes rows, definition and visible_total, and the long form adds
  // excluded_total and then visible_resolved.
  auto refs_text = [](const RefsReply& r, bool long_form) {
    std::string out;
    append_refs_positional(out, r, long_form);
    return out;
  };
  // The numbers after null are visible_total 1, excluded_total 0 and visible_resolved 1. This is
  // not the order of RefCounts, where visible_resolved comes second.
  EXPECT_EQ(refs_text(refs, true), "[[" + row + "],null,1,0,1]");
  // An unset count is dropped in the object form but must hold its place as null here, so that the
  // long form keeps five elements.
  refs.counts.visible_resolved.reset();
  EXPECT_EQ(refs_text(refs, true), "[[" + row + "],null,1,0,null]");
  refs.definition = bare_ref();
  // The short form stops after visible_total, giving three elements. The definition is now set and
  // is written as a full row rather than as an id.
  EXPECT_EQ(refs_text(refs, false), "[[" + row + "]," + row + ",1]");
  CallersReply callers{{}, RefCounts{3, {}, 2, {}, {}, {}}};
  EXPECT_EQ(text_of(callers), R"({"rows":[],"counts":{"visible_total":3,"excluded_total":2}})");
  auto callers_text = [](const CallersReply& r, bool long_form) {
    std::string out;
    append_callers_positional(out, r, long_form);
    return out;
  };
  // Callers have no definition slot, so visible_total 3 is the second element here and
  // excluded_total 2 the third. The short form drops the excluded count.
  EXPECT_EQ(callers_text(callers, true), "[[],3,2]");
  EXPECT_EQ(callers_text(callers, false), "[[],3]");
  EXPECT_EQ(text_of(CalleesPage{{}, 4, 1}), "[[],4,1]");
}

// The short reads write their rows straight into the reply: the bytes must
// be those of the tree, for every member present or absent and for text that
// needs escaping.
TEST(WireText, RowsWrittenAsTextMatchTheTree) {
  // Holds the cases an escaper has to treat separately: a quote, a backslash, two control
  // characters with short escapes, one without, a valid two-byte UTF-8 character and the byte
  // 0xff, which is never valid in UTF-8. The tests using it compare the two writers with each
  // other, so how each case is spelled is not pinned here.
  const std::string awkward = "q\"b\\s\n\t\x01 \xc3\xa9 \xff";
  SymbolRow bare{std::nullopt, "os", "import", "python", "a.py", 1, 0, 1, 9, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  SymbolRow odd = full_symbol();
  odd.name = awkward;
  odd.doc = awkward;
  // The extreme values catch a writer that passes a number through a narrower type or one of the
  // other sign. For example, the largest 64-bit unsigned value would come out as -1 if it went
  // through a signed 64-bit integer.
  odd.id = std::numeric_limits<std::int64_t>::min();
  odd.end_line = std::numeric_limits<std::uint32_t>::max();
  odd.ref_count = -1;
  odd.name_fallback_count = std::numeric_limits<std::uint64_t>::max();
  const std::vector<SymbolRow> symbols{bare, full_symbol(), odd};
  for (const SymbolRow& row : symbols) {
    // A new string for each row, because append_wire adds to what is already there and the
    // comparison takes in the whole string.
    std::string out;
    append_wire(out, row);
    EXPECT_EQ(out, text_of(row));
  }
  // The empty page and the page of three rows cover the separators between rows, and a total of 12
  // keeps the count distinct from the number of rows.
  for (const SymbolPage& page : {SymbolPage{{}, 0}, SymbolPage{symbols, 12}}) {
    std::string out;
    append_wire(out, page);
    EXPECT_EQ(out, text_of(page));
  }
  std::string absent;
  append_wire(absent, std::optional<SymbolRow>());
  EXPECT_EQ(absent, "null");

  RefRow full = bare_ref();
  full.snippet = awkward;
  full.roles = 32;
  full.name_asserted = false;
  full.in_test = true;
  full.qualifier = "m";
  full.resolved_by = "tier2_same_file";
  full.influence = RefInfluence{"dynamic_endpoint", "pkg/comp"};
  // With nothing else set, influence follows directly after resolution. This checks the comma
  // handling when all the optional members in between are skipped.
  RefRow influence_only = bare_ref();
  influence_only.influence = RefInfluence{"builtin_only", std::nullopt};
  for (const RefRow& row : {bare_ref(), full, influence_only}) {
    std::string out;
    append_wire(out, row);
    EXPECT_EQ(out, text_of(row));
  }
}

// candidates_available is left unset and so has no key in the output, while both flags are false
// and are written.
TextCandidateWindow window() { return TextCandidateWindow{200, 3, std::nullopt, false, false, "s"}; }
// The two leading members, container and container_kind, are written as null when absent, and the
// empty supertypes list as []. The last three members leave no key.
MemberCensusBasis census() { return MemberCensusBasis{std::nullopt, std::nullopt, 0, 1, {}, {}, {}, {}}; }

TEST(WireRefs, SafeDelete) {
  // Only the identifying members and the two texts are set, so the rest of the expected string
  // shows the defaults. Among the lists, reasons and text_occurrence_files are written as [], but
  // resolved_handles and newly_orphaned are dropped when empty.
  SafeDeleteResp bare;
  bare.symbol_id = 1;
  bare.name = "f";
  bare.path = "a.py";
  bare.graph_semantics = "g";
  bare.verification = "v";
  EXPECT_EQ(text_of(bare),
            R"({"symbol_id":1,"name":"f","path":"a.py","reasons":[],"resolved_refs":0,"resolved_production_refs":0,)"
            R"("same_name_unresolved":0,"same_name_unresolved_production":null,"text_occurrence_files":[],)"
            R"("truncated":false,"text_scan_reliable":false,"text_candidate_window":null,"member_census_basis":null,)"
            R"("name_resolution_rate_pct":null,"graph_semantics":"g","authoritative_for_refactor":false,"verification":"v"})");
  SafeDeleteResp full = bare;
  full.reasons = {"r"};
  // The fifth member of UseHandle is the symbol. This handle has none and writes no key; the
  // orphaned one below has g and does.
  full.resolved_handles = {UseHandle{"b.py", 3, "call", "production", std::nullopt}};
  full.same_name_unresolved_production = 2;
  full.text_occurrence_files = {"c.py"};
  full.newly_orphaned = {UseHandle{"d.py", 4, "function", "test", "g"}};
  // A window and the text saying that it is unavailable are set together so that both keys appear
  // in one golden string. The writer does not treat them as exclusive; the same holds for the
  // census and its counterpart.
  full.text_candidate_window = window();
  full.text_window_unavailable = "w";
  full.production_split_unavailable = "p";
  full.member_census_basis = census();
  full.census_basis_unavailable = "c";
  // A whole-valued double is written as 100.0 and keeps its fraction, so the percentage does not
  // change its look to that of an integer when it happens to be round.
  full.name_resolution_rate_pct = 100.0;
  EXPECT_EQ(text_of(full),
            R"({"symbol_id":1,"name":"f","path":"a.py","reasons":["r"],"resolved_refs":0,"resolved_production_refs":0,)"
            R"("resolved_handles":[{"path":"b.py","line":3,"kind":"call","role":"production"}],)"
            R"("same_name_unresolved":0,"same_name_unresolved_production":2,"text_occurrence_files":["c.py"],)"
            R"("newly_orphaned":[{"path":"d.py","line":4,"kind":"function","role":"test","symbol":"g"}],)"
            R"("truncated":false,"text_scan_reliable":false,"text_candidate_window":{"candidate_limit":200,)"
            R"("candidates_examined":3,"defining_file_verified":false,"saturated":false,"semantics":"s"},)"
            R"("text_window_unavailable":"w","production_split_unavailable":"p","member_census_basis":)"
            R"({"container":null,"container_kind":null,"same_named_containers":0,"declared_in":1,"unexpanded_supertypes":[]},)"
            R"("census_basis_unavailable":"c","name_resolution_rate_pct":100.0,"graph_semantics":"g",)"
            R"("authoritative_for_refactor":false,"verification":"v"})");
  EXPECT_EQ(text_of(std::optional<SafeDeleteResp>()), "null");
}

TEST(WireRefs, CheckRenameAndItsParts) {
  // The two semantic texts are left unset here and come out as "", not as null. text_scan_reliable
  // defaults to null in this record, while in the safe-delete one it defaults to false.
  CheckRenameResp bare;
  bare.symbol_id = 1;
  bare.old_name = "a";
  bare.new_name = "b";
  EXPECT_EQ(text_of(bare),
            R"({"symbol_id":1,"old_name":"a","new_name":"b","reasons":[],"unresolved_refs_named_new":0,"edit_sites":[],)"
            R"("edit_sites_total":0,"same_name_unresolved":null,"same_name_unresolved_production":null,)"
            R"("text_occurrence_files":[],"text_scan_reliable":null,"text_candidate_window":null,)"
            R"("member_census_basis":null,"truncated":false,"graph_semantics":"","authoritative_for_refactor":false,"verification":""})");
  CheckRenameResp full = bare;
  full.collisions = {UseHandle{"c.py", 1, "function", "production", {}}};
  full.same_name_unresolved = 1;
  // A set value of 0 is written as 0, where the bare record shows null for the same member. A
  // reader can thus tell a count of none from no count.
  full.same_name_unresolved_production = 0;
  full.text_scan_reliable = true;
  full.text_window_unavailable = "w";
  full.miss_risk_unavailable = "m";
  // The values 2, 3 and 1 are line, occurrences and explained. The list is optional: unset it has
  // no key, as in the bare record above.
  full.uncovered_occurrences = std::vector<UncoveredOccurrence>{{"d.py", 2, 3, 1}};
  full.roster_unavailable = "r";
  full.evidence_channels = std::vector<EvidenceChannel>{{"collisions", "evidence"}};
  EXPECT_EQ(text_of(full),
            R"({"symbol_id":1,"old_name":"a","new_name":"b","reasons":[],)"
            R"("collisions":[{"path":"c.py","line":1,"kind":"function","role":"production"}],)"
            R"("unresolved_refs_named_new":0,"edit_sites":[],"edit_sites_total":0,"same_name_unresolved":1,)"
            R"("same_name_unresolved_production":0,"text_occurrence_files":[],"text_scan_reliable":true,)"
            R"("text_candidate_window":null,"text_window_unavailable":"w","miss_risk_unavailable":"m",)"
            R"("uncovered_occurrences":[{"path":"d.py","line":2,"occurrences":3,"explained":1}],"roster_unavailable":"r",)"
            R"("evidence_channels":[{"channel":"collisions","status":"evidence"}],"member_census_basis":null,)"
            R"("truncated":false,"graph_semantics":"","authoritative_for_refactor":false,"verification":""})");
  // Setting the available count to 250 against a limit of 200 makes its key appear. The saturated
  // flag is set separately, since the writer copies both and derives neither.
  TextCandidateWindow w = window();
  w.candidates_available = 250;
  w.saturated = true;
  EXPECT_EQ(text_of(w),
            R"({"candidate_limit":200,"candidates_examined":3,"candidates_available":250,"defining_file_verified":false,"saturated":true,"semantics":"s"})");
  // The total of 4 beside a single listed supertype shows that the list may be partial and that
  // the total is carried on its own.
  MemberCensusBasis basis{"C", "class", 2, 1, {"Base"}, 4, 1, "DECLARED-ONLY"};
  EXPECT_EQ(text_of(basis),
            R"({"container":"C","container_kind":"class","same_named_containers":2,"declared_in":1,)"
            R"("unexpanded_supertypes":["Base"],"unexpanded_supertypes_total":4,"undeclared_containers_with_supertypes":1,"semantics":"DECLARED-ONLY"})");
}

// The thirteen are six counters, by_lang, last_indexed_at, parse_error_files, the two resolution
// lists, root and schema_version. A new optional member must stay out of this string when unset.
TEST(WireStatus, StatsWithNothingOptionalHasThirteenMembers) {
  Stats s;
  s.root = "/r";
  s.schema_version = 71;
  EXPECT_EQ(text_of(s),
            R"({"files":0,"symbols":0,"refs":0,"refs_resolved":0,"imports":0,"parse_errors":0,"by_lang":[],)"
            R"("last_indexed_at":null,"parse_error_files":[],"lang_resolution":[],"kind_resolution":[],"root":"/r","schema_version":71})");
}

TEST(WireStatus, StatsWithEverything) {
  Stats s;
  s.files = 2;
  s.by_lang = {{"python", 2}};
  s.last_indexed_at = 5;
  s.parse_error_files = {ParseErrorFile{"a.py", "python", "e"}};
  s.extraction_diagnostic_files = 1;
  s.withheld_grant_refusals = WithheldGrantCensus{1, {WithheldGrantPackage{"p", "l", 1}}};
  // Set to false rather than true: the flag is optional, so false is written, while the unset flag
  // in the test above leaves no key.
  s.tier3_degraded = false;
  s.tier3_work_budget = 9;
  s.resolver_degradation = ResolverDegradation{true, std::nullopt, std::nullopt, "s"};
  // The object has to be created before its semantics can be assigned through the arrow. Its other
  // members keep their defaults, and the expected string shows them as nulls and zeros.
  s.plugin_activation = ActivationDisclosure{};
  s.plugin_activation->semantics = "a";
  s.packages_requested_not_installed = 0;
  // A list that is set but empty is written as [], and an unset one is left out. The same
  // distinction is tested by activation_available and activation_auto_enabled below.
  s.package_signature_refusals = std::vector<std::string>{};
  s.package_refusals = std::vector<std::string>{"digest_mismatch"};
  s.package_set_consulted = true;
  s.package_duplicate_ids = std::vector<DuplicatePackageId>{{"id", "a", {}}};
  s.activation_available = std::vector<ActivationOffer>{};
  s.activation_auto_enabled = std::vector<SilentEnable>{};
  s.activation_auto_enable_state = "recorded";
  s.extension_coverage = std::vector<ExtensionCoverage>{{".zig", 3, "unclaimed"}};
  s.count_basis = CountBasis{4, {}, std::nullopt};
  s.resolve_progress = ResolveProgress{};
  s.resolve_progress->semantics = "p";
  s.writer_blocked = WriterBlocked{1, 2, 3, "e", "h"};
  // No references means no rate to compute, so resolved_pct is NaN and is written as null next to
  // refs 0. It is not reported as 0 percent.
  s.lang_resolution = {LangResolution{"python", 0, std::nan("")}};
  s.kind_resolution = {KindResolution{"call", true, 4, 2, 50.0}};
  s.state = "reconciling";
  s.state_detail = "d";
  s.root = "/r";
  EXPECT_EQ(text_of(s),
            R"({"files":2,"symbols":0,"refs":0,"refs_resolved":0,"imports":0,"parse_errors":0,"by_lang":[["python",2]],)"
            R"("last_indexed_at":5,"parse_error_files":[{"path":"a.py","lang":"python","error":"e"}],)"
            R"("extraction_diagnostic_files":1,"withheld_grant_refusals":{"files":1,"packages":[{"package":"p","lang":"l","files":1}]},)"
            R"("tier3_degraded":false,"tier3_work_budget":9,"resolver_degradation":{"tier3_import_boost_skipped":true,"semantics":"s"},)"
            R"("plugin_activation":{"active_generation":null,"active_activation_digest":null,"pending_generation":null,)"
            R"("pending_activation_digest":null,"pending_state":null,"active_coverage_files":0,"pending_activation_coverage_files":0,)"
            R"("permanently_unclaimed_files":0,"packages_rejected_by_failed_generations":0,"runtime_quarantined_packages":null,)"
            R"("rollback_generations_retained":0,"rollback_retention_limit":0,"generations_awaiting_collection":0,"semantics":"a"},)"
            R"("packages_requested_not_installed":0,"package_signature_refusals":[],"package_refusals":["digest_mismatch"],)"
            R"("package_set_consulted":true,"package_duplicate_ids":[{"package_id":"id","active":"a","shadowed":[]}],)"
            R"("activation_available":[],"activation_auto_enabled":[],"activation_auto_enable_state":"recorded",)"
            R"("extension_coverage":[{"extension":".zig","files":3,"state":"unclaimed"}],)"
            R"("count_basis":{"symbol_kinds_measured":4,"kinds_without_use_channel":[]},)"
            R"("resolve_progress":{"active":false,"pass_seq":0,"heartbeat_ticks":0,"cancel_requested":false,"stage_budgets":[],"semantics":"p"},)"
            R"("writer_blocked":{"since_unix_ms":1,"blocked_for_ms":2,"attempts":3,"error":"e","holder_unmeasured":"h"},)"
            R"("lang_resolution":[{"lang":"python","refs":0,"resolved_pct":null}],)"
            R"("kind_resolution":[{"ref_kind":"call","qualifier_captured":true,"refs":4,"resolved":2,"resolved_pct":50.0}],)"
            R"("state":"reconciling","state_detail":"d","root":"/r","schema_version":0})");
}

TEST(WireStatus, HealthProgressFreshnessClaimsAndSources) {
  EXPECT_EQ(text_of(Health{"/r", 71, std::nullopt, std::nullopt}), R"({"root":"/r","schema_version":71})");
  // Once an activation is present, its three unset pending members are written as null. Whether
  // the object appears at all is decided by the outer optional, as the call above shows.
  EXPECT_EQ(text_of(Health{"/r", 71, ActivationIdentity{4, "d", std::nullopt, std::nullopt, std::nullopt}, "abi"}),
            R"({"root":"/r","schema_version":71,"activation":{"active_generation":4,"active_activation_digest":"d",)"
            R"("pending_generation":null,"pending_activation_digest":null,"pending_state":null},"plugin_host_abi":"abi"})");
  // Every member is set here. The default-constructed progress in the full stats test shows the
  // other side: scope, the times, the last step and the last outcome are dropped when unset.
  ResolveProgress p{true, 2, "full", 10, 1, 5, "step", 3, true, {ResolveStageBudget{"tier3", 9, 8, true, "full"}}, 7, "ok", "s"};
  EXPECT_EQ(text_of(p),
            R"({"active":true,"pass_seq":2,"scope":"full","elapsed_ms":10,"heartbeat_age_ms":1,"heartbeat_ticks":5,)"
            R"("last_completed_step":"step","since_last_step_ms":3,"cancel_requested":true,"stage_budgets":)"
            R"([{"stage":"tier3","work_estimate":9,"budget":8,"degraded":true,"scope":"full"}],"last_pass_ms":7,"last_outcome":"ok","semantics":"s"})");
  // content is written as null when absent, but lagging_paths and writer_blocked are dropped. The
  // flag lagging_paths_truncated is written even when there is no list.
  Freshness f;
  f.state = "unmeasured";
  EXPECT_EQ(text_of(f),
            R"({"content":null,"state":"unmeasured","observed_at_ms":0,"compared":0,"changed":0,"added":0,"deleted":0,)"
            R"("incomplete":false,"lagging_paths_truncated":false})");
  f.content = ContentRevision{"i", "n", 3};
  f.lagging_paths = std::vector<LaggingPath>{{"a.py", "changed"}};
  // A default-constructed value is still a present one, so the key appears with zeros and empty
  // texts inside. Only an unset optional leaves it out.
  f.writer_blocked = WriterBlocked{};
  EXPECT_EQ(text_of(f),
            R"({"content":{"incarnation":"i","commit_nonce":"n","revision":3},"state":"unmeasured","observed_at_ms":0,)"
            R"("compared":0,"changed":0,"added":0,"deleted":0,"incomplete":false,"lagging_paths":[{"path":"a.py","change":"changed"}],)"
            R"("lagging_paths_truncated":false,"writer_blocked":{"since_unix_ms":0,"blocked_for_ms":0,"attempts":0,"error":"","holder_unmeasured":""}})");
  EXPECT_EQ(text_of(std::optional<Freshness>()), "null");
  // The sample adds up, 3 + 1 + 0 + 1 + 0 = 5, so it reads as a real file would. The writer copies
  // the numbers and does not check the sum.
  EXPECT_EQ(text_of(FileResolution{"a.py", 5, 3, 1, 0, 1, 0}),
            R"({"path":"a.py","refs":5,"resolved":3,"no_candidate":1,"internal_missed":0,"unresolved_qualified":1,"unresolved_bare":0})");
  EXPECT_EQ(text_of(PartialSources{1, {PartialSource{"a.py", {"d"}}}}),
            R"({"total":1,"sources":[{"path":"a.py","diagnostics":["d"]}]})");
  EXPECT_EQ(text_of(PathClaims{{PathClaim{"a.x", "ineligible", "ineligible_extension", std::nullopt}}, 0, {}, {}, {}, {}, {}}),
            R"({"claims":[{"path":"a.x","kind":"ineligible","reason":"ineligible_extension"}],"packages_consulted":0})");
  // The claim has an owner and no reason, the opposite of the one above, and each missing half
  // leaves no key. The empty signature_refusals is set and so becomes [].
  EXPECT_EQ(text_of(PathClaims{{PathClaim{"a.py", "code", std::nullopt, "builtin"}}, 1, "s", 2,
                                    std::vector<std::string>{}, std::vector<std::string>{"r"}, "armed"}),
            R"({"claims":[{"path":"a.py","kind":"code","claimed_by":"builtin"}],"packages_consulted":1,"package_scope":"s",)"
            R"("requested_not_installed":2,"signature_refusals":[],"package_refusals":["r"],"lifecycle_state":"armed"})");
}

TEST(WireActivation, OffersEnablesDegradationAndContainment) {
  // claims_present is a plain list and new_grant a plain flag, so both are written when empty or
  // false. The five members between new_grant and the command are optional and vanish.
  ActivationOffer bare{"p", "d", {}, false, {}, {}, {}, {}, {}, "vossik plugin enable p"};
  EXPECT_EQ(text_of(bare),
            R"({"package_id":"p","digest":"d","claims_present":[],"new_grant":false,"enable_command":"vossik plugin enable p"})");
  // capabilities is set but empty and gives [], as opposed to the bare offer, where the key is
  // missing.
  ActivationOffer full{"p", "d", {ClaimPresence{".zig", 2}}, true, "/o", "e", std::vector<std::string>{},
                       std::vector<std::string>{"b"}, "no_parity_basis", "c"};
  EXPECT_EQ(text_of(full),
            R"({"package_id":"p","digest":"d","claims_present":[{"extension":".zig","files":2}],"new_grant":true,)"
            R"("parity_basis_project":"/o","parity_basis_digest":"e","capabilities":[],"bridges":["b"],)"
            R"("no_parity_reason":"no_parity_basis","enable_command":"c"})");
  // Here capabilities and bridges are both plain lists, so the empty bridges is written as []. In
  // an offer the same two names are optional.
  EXPECT_EQ(text_of(SilentEnable{"p", "d", "/o", "e", {"c"}, {}, "u"}),
            R"({"package_id":"p","digest":"d","basis_project_root":"/o","basis_digest":"e","capabilities":["c"],"bridges":[],"undo_command":"u"})");
  EXPECT_EQ(text_of(ResolverDegradation{false, 50, std::vector<SkippedStage>{{"bridge", 9, 5, "VOSSIK_ BRIDGE_WORK_BUDGET"}}, "s"}),
            R"({"tier3_import_boost_skipped":false,"work_budget":50,"stages_skipped":[{"stage":"bridge","work_estimate":9,)"
            R"("budget":5,"env":"VOSSIK_ BRIDGE_WORK_BUDGET"}],"semantics":"s"})");
  ActivationDisclosure d;
  d.active_generation = 1;
  d.runtime_quarantined_packages = 0;
  d.worker_containment = WorkerContainment{"f", "n", "linux/x86_64", "s"};
  Json v = to_wire(d);
  // Fourteen members are written without a containment, as the plugin_activation object in the
  // full stats test shows, and worker_containment makes fifteen.
  EXPECT_EQ(v.size(), 15u);
  EXPECT_EQ(text(v["worker_containment"]), R"({"filesystem":"f","network":"n","target":"linux/x86_64","semantics":"s"})");
  EXPECT_EQ(text_of(CountBasis{4, {BlindSymbolKind{"rust", "macro", 2}}, 3}),
            R"({"symbol_kinds_measured":4,"kinds_without_use_channel":[{"lang":"rust","kind":"macro","symbols":2}],"alias_qualified_refs":3})");
}

TEST(WireImpact, ChangeImpact) {
  ChangeImpactResp bare;
  bare.seeds = {1};
  bare.graph_semantics = "g";
  bare.affected_matching_filter = 3;  // no filter in force: not written
  EXPECT_EQ(text_of(bare),
            R"({"seeds":[1],"affected":[],"total_affected":0,"production_count":0,"test_count":0,"test_role_dependents":[],)"
            R"("test_role_files":[],"truncated":false,"consulted_files":0,"unresolved_refs_in_scope":0,"resolution_rate_pct":null,"graph_semantics":"g"})");
  // Copying bare carries over the matching count of 3, which was withheld there. It appears in
  // this record because role_filter_applied is set below.
  ChangeImpactResp full = bare;
  full.missing_seeds = {9};
  full.affected = {ImpactSymbol{2, "g", "function", "b.py", 3, "pkg", 1, "production", true}};
  full.role_filter_applied = "test";
  full.test_role_dependents = {ImpactTest{4, "t", "t.py", 1, "python"}};
  full.test_role_files = {"t.py"};
  full.test_role_population = TestRolePopulation{{PackageTestRoleFiles{"pkg", 1}}, 1, 1, "s"};
  full.no_test_role_dependents = {1};
  // A path is an array of hops inside an array of paths. The last hop has no weight, so the key is
  // dropped for it rather than written as null.
  full.witness_paths = {{PathHop{1, "f", "function", "a.py", 1, 3}, PathHop{2, "g", "function", "b.py", 3, {}}}};
  full.affected_truncated = true;
  // depth_limited is not set in this test, yet the expected string has it as null right after
  // max_depth_applied. The bare record writes neither of the two.
  full.max_depth_applied = 20;
  full.stale_edges = 2;
  // Small enough that many number formatters would switch to 1e-05. The expected string pins plain
  // decimal notation.
  full.resolution_rate_pct = 0.00001;
  EXPECT_EQ(text_of(full),
            R"({"seeds":[1],"missing_seeds":[9],"affected":[{"id":2,"name":"g","kind":"function","path":"b.py",)"
            R"("start_line":3,"package":"pkg","depth":1,"role":"production","exported":true}],"total_affected":0,)"
            R"("affected_matching_filter":3,"role_filter_applied":"test","production_count":0,"test_count":0,)"
            R"("test_role_dependents":[{"id":4,"name":"t","path":"t.py","start_line":1,"lang":"python"}],"test_role_files":["t.py"],)"
            R"("test_role_population":{"packages":[{"package":"pkg","files":1}],"files":1,"files_reached":1,"semantics":"s"},)"
            R"("no_test_role_dependents":[1],"witness_paths":[[{"id":1,"name":"f","kind":"function","path":"a.py","start_line":1,"weight":3},)"
            R"({"id":2,"name":"g","kind":"function","path":"b.py","start_line":3}]],"truncated":false,"affected_truncated":true,)"
            R"("max_depth_applied":20,"depth_limited":null,"stale_edges":2,"consulted_files":0,"unresolved_refs_in_scope":0,)"
            R"("resolution_rate_pct":0.00001,"graph_semantics":"g"})");
}

TEST(WireImpact, DependencyIdentityAndGaps) {
  // The two percentages are independent: the missing one is written as null and the other as 50.0.
  // The empty missing list and the stale_edges value of 0 leave no key, while hops stays as [].
  ExplainDependencyResp dep{false, "forward", {}, {}, std::nullopt, 50.0, 0, "resolved_dependencies"};
  EXPECT_EQ(text_of(dep),
            R"({"found":false,"direction":"forward","hops":[],"from_file_resolution_pct":null,"to_file_resolution_pct":50.0,"graph_semantics":"resolved_dependencies"})");
  dep.missing = {3};
  dep.stale_edges = 1;
  EXPECT_EQ(text_of(dep),
            R"({"found":false,"direction":"forward","hops":[],"missing":[3],"from_file_resolution_pct":null,)"
            R"("to_file_resolution_pct":50.0,"stale_edges":1,"graph_semantics":"resolved_dependencies"})");
  EXPECT_EQ(text_of(HandleResolution{"missing", std::nullopt, std::nullopt, {}}), R"({"status":"missing"})");
  // The second candidate has no signature and drops the key, unlike a symbol row, which writes
  // null for it. The empty candidate list in the call above is dropped as well.
  EXPECT_EQ(text_of(HandleResolution{"ambiguous", 3, "signature_changed",
                                          {HandleCandidate{3, "f", "function", "a.py", 1, "s"}, HandleCandidate{4, "f", "function", "b.py", 2, {}}}}),
            R"({"status":"ambiguous","symbol_id":3,"evidence":"signature_changed","candidates":[{"symbol_id":3,"name":"f",)"
            R"("kind":"function","path":"a.py","start_line":1,"signature":"s"},{"symbol_id":4,"name":"f","kind":"function","path":"b.py","start_line":2}]})");
  // The two lists and the top names are written as [] and the seven plain counters as 0. The
  // optional members, such as unresolved_import_refs, take their places between them in the full
  // record below.
  ResolutionGapsResp bare;
  EXPECT_EQ(text_of(bare),
            R"({"summary":[],"by_kind":[],"top_unresolved":[],"qualified_unresolved_refs":0,"receiver_unbound_refs":0,)"
            R"("missing_receiver_refs":0,"ambiguous_refs":0,"no_candidate_refs":0,"unreachable_unique_refs":0,"single_candidate_method_calls":0})");
  ResolutionGapsResp full;
  full.summary = {GapSummaryRow{"python", "call", false, 2, 1, 50.0}};
  full.qualifier_semantics = "q";
  full.top_unresolved = {GapName{"f", "python", "call", "no_candidate", 2, "a.py", 3}};
  full.unresolved_import_refs = 4;
  full.resolver_degradation = ResolverDegradation{false, {}, {}, "s"};
  full.scope = GapScope{"python", "src/*", true, 2, 1, "counts describe refs"};
  full.dynamic_influence = DynamicInfluence{1, 0, 0, 1, {"pkg/c"}, "d"};
  // Set to 0 on purpose, since a set zero is written and the bare record has no such key.
  full.name_asserted_refs = 0;
  EXPECT_EQ(text_of(full),
            R"({"summary":[{"lang":"python","ref_kind":"call","qualifier_captured":false,"total":2,"resolved":1,"resolved_pct":50.0}],)"
            R"("qualifier_semantics":"q","by_kind":[],"top_unresolved":[{"name":"f","lang":"python","ref_kind":"call",)"
            R"("reason":"no_candidate","count":2,"example_path":"a.py","example_line":3}],"qualified_unresolved_refs":0,)"
            R"("unresolved_import_refs":4,"receiver_unbound_refs":0,"missing_receiver_refs":0,"ambiguous_refs":0,)"
            R"("no_candidate_refs":0,"unreachable_unique_refs":0,"single_candidate_method_calls":0,)"
            R"("resolver_degradation":{"tier3_import_boost_skipped":false,"semantics":"s"},"scope":{"lang":"python",)"
            R"("path_glob":"src/*","exclude_tests":true,"test_refs_excluded":2,"test_refs_excluded_unresolved":1,)"
            R"("semantics":"counts describe refs"},"dynamic_influence":{"builtin_only":1,"dynamic_endpoint":0,)"
            R"("dynamic_influenced":0,"not_reported":1,"components":["pkg/c"],"semantics":"d"},"name_asserted_refs":0})");
  // Components and semantics are dropped when empty, while the four counters remain. An empty
  // graph_semantics in the rename reply is instead written as "", so emptiness is not handled
  // alike across records.
  EXPECT_EQ(text_of(DynamicInfluence{0, 0, 0, 0, {}, ""}),
            R"({"builtin_only":0,"dynamic_endpoint":0,"dynamic_influenced":0,"not_reported":0})");
}

}  // namespace
}  // namespace vossik::daemon::wire
