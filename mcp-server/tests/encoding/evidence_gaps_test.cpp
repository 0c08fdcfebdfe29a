// The evidence-gaps record's JSON and the builder's decisions.
#include <gtest/gtest.h>

#include "encoding/checks/encoding_texts_internal.hpp"
#include "encoding/evidence_gaps/evidence_gaps_builder_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

// Expected strings are compared as raw text, so member order and spacing count as much as the
// values. Reordering the members in partial_sources_to_json breaks these tests even when the JSON
// means the same.
std::string text_of(const EvidenceGaps& gaps) { return core::to_json_text(partial_sources_to_json(gaps).value()); }

TEST(EvidenceGapsRecord, NothingToSayAndEverything) {
  // Unset optionals, empty lists and a false partial_sources_truncated are all left out of the
  // record. Only semantics remains.
  EvidenceGaps none;
  none.semantics = "s";
  none.partial_sources_truncated = false;
  EXPECT_EQ(text_of(none), R"({"semantics":"s"})");

  EvidenceGaps all;
  // The same path under two projects stays two rows, since a path identifies a file only together
  // with its project. The second row has no diagnostics and still writes an empty array.
  all.partial_sources = std::vector<ProjectPartialSource>{{"a.py", "primary", {"cut"}}, {"a.py", "lib", {}}};
  all.partial_sources_in_index = 4;
  all.partial_sources_truncated = true;
  all.partial_sources_unmeasured = {"old"};
  all.unmeasured_population = {{7, "K", "const", "no_use_reference_channel"}};
  all.unmeasured_population_probe_capped = true;
  all.unfollowed_name_fallback = {{8, "f", "function", 3}};
  PartialSourceCensus census;
  // A list that is set but empty is written as [] and a total of 0 as 0, which keeps a measured
  // zero apart from a census that was not taken.
  census.sources = std::vector<ProjectPartialSource>{};
  census.total = 0;
  census.cap = 500;
  census.truncated = false;
  census.semantics = "c";
  all.partial_source_census = census;
  all.downgraded = ReasonDowngrade{"safe_delete", {"clean"}, "evidence_incomplete"};
  all.semantics = "s";
  EXPECT_EQ(text_of(all),
            R"({"partial_sources":[{"path":"a.py","project":"primary","diagnostics":["cut"]},)"
            R"({"path":"a.py","project":"lib","diagnostics":[]}],"partial_sources_in_index":4,)"
            R"("partial_sources_truncated":true,"partial_sources_unmeasured":["old"],)"
            R"("unmeasured_population":[{"symbol_id":7,"name":"K","kind":"const","reason":"no_use_reference_channel"}],)"
            R"("unmeasured_population_probe_capped":true,)"
            R"("unfollowed_name_fallback":[{"symbol_id":8,"name":"f","kind":"function","count":3}],)"
            R"("partial_source_census":{"sources":[],"total":0,"cap":500,"truncated":false,"semantics":"c"},)"
            R"("downgraded":{"tool":"safe_delete","removed_reasons":["clean"],"added_reason":"evidence_incomplete"},)"
            R"("semantics":"s"})");
  // A census left unset stays out, not false.
  EvidenceGaps unmeasured;
  // The four unset optionals are sources, total, cap and truncated, in that order. The unmeasured
  // list, empty and so absent in the census above, is written here because it holds a name.
  unmeasured.partial_source_census = PartialSourceCensus{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         {"p"}, "u"};
  unmeasured.semantics = "s";
  EXPECT_EQ(text_of(unmeasured), R"({"partial_source_census":{"unmeasured":["p"],"semantics":"u"},"semantics":"s"})");
}

// Replaces the first {} only. The pattern must contain one: without it find returns npos and
// replace throws std::out_of_range.
std::string fill1(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, value);
  return out;
}

TEST(EvidenceGapsBuilder, ReadCodeNeverAndNothingToReport) {
  // This input would earn a block from another tool on either ground, the five partial sources or
  // the unmeasured project. For read_code it yields nothing.
  EvidenceCensusInput census;
  census.in_index = 5;
  census.unmeasured_projects = {"lib"};
  Json reply = Json::parse(R"({"reasons":["clean"]})");
  EXPECT_FALSE(build_evidence_gaps("read_code", census, reply).has_value());
  EvidenceCensusInput quiet;
  // Zero here is a measured zero with no project left unmeasured, so the evidence is complete and
  // even safe_delete has nothing to report.
  quiet.in_index = 0;
  EXPECT_FALSE(build_evidence_gaps("safe_delete", quiet, reply).has_value());
  // The builder may edit the reply it is given, so this checks that both calls above left the
  // reasons alone.
  EXPECT_EQ(reply, Json::parse(R"({"reasons":["clean"]})"));
  // Name-fallback rows alone, outside a resolved-edge traversal: nothing.
  quiet.name_fallback = {{1, "f", "function", 2}};
  EXPECT_FALSE(build_evidence_gaps("find_references", quiet, reply).has_value());
}

TEST(EvidenceGapsBuilder, NamedSourcesAreFoundOnlyInValues) {
  EvidenceCensusInput census;
  census.in_index = 3;
  // The reply below holds src/a.py only as a key, lacks src/b.py altogether, and has src/c.py as a
  // value twice, once two arrays deep. One row therefore comes out, because keys do not count and
  // repeats are merged.
  census.sources = {{"src/a.py", "primary", {"d"}}, {"src/b.py", "primary", {}}, {"src/c.py", "lib", {}}};
  Json reply = Json::parse(R"({"src/a.py":1,"results":[{"file":"src/c.py"},[["src/c.py"]]]})");
  auto gaps = build_evidence_gaps("find_references", census, reply);
  ASSERT_TRUE(gaps.has_value());
  ASSERT_TRUE(gaps->partial_sources.has_value());
  ASSERT_EQ(gaps->partial_sources->size(), 1u);
  EXPECT_EQ(gaps->partial_sources->at(0).path, "src/c.py");
  // The sentence counts all partial sources in the index, 3, and not the single one that the reply
  // names.
  EXPECT_TRUE(gaps->semantics.starts_with("PARTIAL SOURCES: 3 file(s) in the index(es)"));
  EXPECT_NE(gaps->semantics.find(texts::kTailGaps), std::string::npos);

  Json none = Json::parse(R"({"results":[]})");
  gaps = build_evidence_gaps("find_references", census, none);
  ASSERT_TRUE(gaps.has_value());
  // Set but empty means that sources were looked for and none was named. An unset list, as in the
  // population test below, means that there was no such count to work from.
  EXPECT_TRUE(gaps->partial_sources->empty());
  EXPECT_EQ(gaps->semantics, fill1(texts::kLineNamedNone, "3"));
}

TEST(EvidenceGapsBuilder, ResolvedEdgeTraversalTakesTheNameFallbackRows) {
  // The value of graph_semantics must be a string that begins with resolved_dependencies, at
  // whatever depth it sits. One letter short, the word further along, a number, or key and value
  // swapped all fail.
  struct Case {
    const char* reply;
    bool takes;
  } cases[] = {
      {R"({"x":[{"graph_semantics":"resolved_dependencies over call edges"}]})", true},
      {R"({"graph_semantics":"resolved_dependencies"})", true},
      {R"({"graph_semantics":"resolved_dependencie"})", false},
      {R"({"graph_semantics":"static resolved_dependencies"})", false},
      {R"({"graph_semantics":1})", false},
      {R"({"resolved_dependencies":"graph_semantics"})", false},
  };
  EvidenceCensusInput census;
  // With in_index unset and no unmeasured project, these rows are the only thing that could
  // produce a block, so its presence shows whether the traversal was recognised.
  census.name_fallback = {{1, "f", "function", 2}, {2, "g", "method", 1}};
  for (const Case& c : cases) {
    Json reply = Json::parse(c.reply);
    auto gaps = build_evidence_gaps("change_impact", census, reply);
    EXPECT_EQ(gaps.has_value(), c.takes) << c.reply;
    if (gaps) {
      EXPECT_EQ(gaps->unfollowed_name_fallback.size(), 2u);
      // Each row reads as name, kind and count, so {1, "f", "function", 2} becomes `f` (a
      // function) x2. Rows are joined by a comma and a space, in input order.
      EXPECT_EQ(gaps->semantics, fill1(texts::kLineFallback, "`f` (a function) x2, `g` (a method) x1"));
    }
  }
}

TEST(EvidenceGapsBuilder, CensusOnlyForResolutionGaps) {
  Json reply = Json::object();
  EvidenceCensusInput zero;
  // resolution_gaps reports its census even for a measured zero. The total comes from in_index,
  // the truncated flag is passed on, and the cap of 500 is written although this input does not
  // set one.
  zero.in_index = 0;
  zero.truncated = true;
  zero.unmeasured_projects = {};
  auto gaps = build_evidence_gaps("resolution_gaps", zero, reply);
  ASSERT_TRUE(gaps.has_value());
  ASSERT_TRUE(gaps->partial_source_census.has_value());
  EXPECT_EQ(core::to_json_text(partial_sources_to_json(*gaps).value()),
            std::string(R"({"partial_sources_in_index":0,"partial_sources_truncated":true,"partial_source_census":)"
                        R"({"sources":[],"total":0,"cap":500,"truncated":true,"semantics":")") +
                std::string(texts::kCensusZero) + R"("},"semantics":")" + std::string(texts::kLineCensus) + "\"}");
  // The same input gives another tool nothing: a truncated flag over a zero count is not a gap by
  // itself.
  EXPECT_FALSE(build_evidence_gaps("find_references", zero, reply).has_value());

  // in_index is left unset, so nothing was counted. The census must then name the project and give
  // no numbers, since a 0 would read as a result.
  EvidenceCensusInput unasked;
  unasked.unmeasured_projects = {"primary"};
  gaps = build_evidence_gaps("resolution_gaps", unasked, reply);
  ASSERT_TRUE(gaps.has_value());
  const auto& c = *gaps->partial_source_census;
  // These are optionals, so the test is for presence and not value. A truncated that was set to
  // false would fail here as well.
  EXPECT_FALSE(c.sources || c.total || c.cap || c.truncated);
  EXPECT_EQ(c.unmeasured, std::vector<std::string>{"primary"});
  EXPECT_EQ(c.semantics, texts::kCensusUnmeasured);

  EvidenceCensusInput some;
  // Two sources counted and two supplied, so the list covers the whole count and gets the
  // kCensusAll wording.
  some.in_index = 2;
  some.sources = {{"a", "primary", {}}, {"b", "primary", {}}};
  gaps = build_evidence_gaps("resolution_gaps", some, reply);
  EXPECT_EQ(gaps->partial_source_census->semantics, texts::kCensusAll);
  EXPECT_EQ(gaps->partial_source_census->sources->size(), 2u);
  EXPECT_NE(gaps->semantics.find(texts::kTailCensus), std::string::npos);
}

TEST(EvidenceGapsBuilder, VerdictDowngradeOfTheAbsenceTools) {
  EvidenceCensusInput census;
  census.in_index = 2;
  // Two of the three reasons claim absence and are removed. evidence_incomplete ends up first,
  // text_occurrences_found survives because it reports something found, and the unrelated member n
  // is untouched.
  Json reply = Json::parse(R"({"reasons":["no_evidence_of_use","text_occurrences_found","clean"],"n":1})");
  auto gaps = build_evidence_gaps("safe_delete", census, reply);
  ASSERT_TRUE(gaps && gaps->downgraded);
  EXPECT_EQ(reply.dump(), R"({"reasons":["evidence_incomplete","text_occurrences_found"],"n":1})");
  // Removed reasons keep the order they had in the reply, and the sentence below lists them in
  // that order too.
  EXPECT_EQ(gaps->downgraded->removed_reasons, (std::vector<std::string>{"no_evidence_of_use", "clean"}));
  EXPECT_TRUE(gaps->semantics.ends_with(
      "VERDICT DOWNGRADED: `safe_delete` removed `no_evidence_of_use`, `clean` from `reasons` and added "
      "`evidence_incomplete`, because its contract is never to report an absence verdict over incomplete evidence."));
  // Already downgraded: unchanged, no second downgrade.
  auto again = build_evidence_gaps("safe_delete", census, reply);
  // The second call sees the reply as the first one left it. A block still comes back, but without
  // a downgrade, so running the builder twice does not add the reason twice.
  EXPECT_FALSE(again->downgraded.has_value());

  EvidenceCensusInput unmeasured;
  // An unmeasured project is incomplete evidence by itself, with no count in in_index. The empty
  // reasons list still gains evidence_incomplete, and the text says that nothing was removed.
  unmeasured.unmeasured_projects = {"lib", "other"};
  Json rename = Json::parse(R"({"reasons":[]})");
  gaps = build_evidence_gaps("check_rename", unmeasured, rename);
  EXPECT_EQ(rename.dump(), R"({"reasons":["evidence_incomplete"]})");
  EXPECT_EQ(gaps->semantics, fill1(texts::kLineUnmeasured, "lib, other") +
                                 " VERDICT DOWNGRADED: `check_rename` removed nothing from `reasons` and added "
                                 "`evidence_incomplete`, because its contract is never to report an absence verdict "
                                 "over incomplete evidence.");
  // Another tool's `reasons` is never touched.
  Json other = Json::parse(R"({"reasons":["clean"]})");
  // The returned block is ignored on purpose, as only the effect on the reply matters here.
  build_evidence_gaps("find_references", census, other);
  EXPECT_EQ(other.dump(), R"({"reasons":["clean"]})");
}

TEST(EvidenceGapsBuilder, UnmeasuredPopulationLine) {
  EvidenceCensusInput census;
  census.unmeasured_population = {{1, "MAX", "const", "no_use_reference_channel"}};
  // The capped probe shows up in its own flag and not in the wording: semantics below is exactly
  // the population line.
  census.probe_capped = true;
  Json reply = Json::object();
  auto gaps = build_evidence_gaps("get_symbol", census, reply);
  ASSERT_TRUE(gaps.has_value());
  EXPECT_TRUE(gaps->unmeasured_population_probe_capped);
  // No in_index was given, so the list stays unset and is not an empty one.
  EXPECT_FALSE(gaps->partial_sources.has_value());
  EXPECT_EQ(gaps->semantics, fill1(texts::kLinePopulation, "`MAX` (a const)"));
}

// Each reason is explained in its own words, never in another's: a decorated
// function has a use channel, so the population line would be untrue of it.
TEST(EvidenceGapsBuilder, EachWithheldCountReasonHasItsOwnLine) {
  // Rows are grouped by reason, so route and view share one sentence although MAX stands between
  // them. A reason the builder does not know gets the unrecognised line and is not dropped, and
  // the record keeps all four rows.
  EvidenceCensusInput census;
  census.unmeasured_population = {{1, "route", "function", "uses_may_be_generated"},
                                  {2, "MAX", "const", "no_use_reference_channel"},
                                  {3, "view", "method", "uses_may_be_generated"},
                                  {4, "odd", "function", "some_newer_reason"}};
  Json reply = Json::object();
  auto gaps = build_evidence_gaps("find_callers", census, reply);
  ASSERT_TRUE(gaps.has_value());
  EXPECT_EQ(gaps->semantics, fill1(texts::kLineGenerated, "`route` (a function), `view` (a method)") + " " +
                                 fill1(texts::kLinePopulation, "`MAX` (a const)") + " " +
                                 fill1(texts::kLineUnrecognisedReason, "`odd` (a function)"));
  EXPECT_EQ(gaps->unmeasured_population.size(), 4u);
}

}  // namespace
}  // namespace vossik::mcp_server
