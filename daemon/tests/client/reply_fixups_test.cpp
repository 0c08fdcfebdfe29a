// The rewrites that bring an older daemon's replies into the current form,
// on recorded older replies.
#include <gtest/gtest.h>

#include <string>

#include "vossik/core/json_reader.hpp"
#include "vossik/daemon/reply_fixups.hpp"

namespace vossik::daemon {
namespace {

using Json = nlohmann::ordered_json;

// Text that does not parse fails the test without ending it, and the caller goes on with a null
// value.
Json parse_reply(std::string_view text) {
  auto r = core::read_json(text, {});
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r.value()) : Json();
}

// normalize_reply rewrites its argument in place; working on a fresh parse keeps one expectation
// from affecting the next.
Json normalized(std::string_view text) {
  Json v = parse_reply(text);
  normalize_reply(v);
  return v;
}

TEST(ReplyFixups, DepthIsKeptOnlyWhenItsHorizonWasMeasured) {
  EXPECT_FALSE(normalized(R"({"max_depth_applied":3})").contains("max_depth_applied"));
  // The presence of `depth_limited` is what keeps the depth: it is false here and the 3 still
  // stays.
  EXPECT_EQ(normalized(R"({"max_depth_applied":3,"depth_limited":false})")["max_depth_applied"], 3);
  // Objects below the reply keep what they hold; list elements are replies of their own.
  EXPECT_TRUE(normalized(R"({"depth_limited":true,"x":{"max_depth_applied":1}})")["x"].contains("max_depth_applied"));
  EXPECT_FALSE(normalized(R"([[{"max_depth_applied":1}]])")[0][0].contains("max_depth_applied"));
}

TEST(ReplyFixups, PartialActivationBlockIsDropped) {
  // Holds the eight keys a complete block needs, plus `extra`, which must come through untouched.
  const std::string whole =
      R"({"active_coverage_files":1,"pending_activation_coverage_files":0,"permanently_unclaimed_files":0,)"
      R"("packages_rejected_by_failed_generations":[],"rollback_generations_retained":0,)"
      R"("rollback_retention_limit":2,"generations_awaiting_collection":0,"semantics":"s","extra":true})";
  EXPECT_EQ(normalized(R"({"plugin_activation":)" + whole + "}")["plugin_activation"], parse_reply(whole));
  std::string partial = whole;
  // The 29 characters include the trailing comma, so the text is still valid JSON and lacks just
  // one of the eight keys.
  partial.replace(partial.find("\"rollback_retention_limit\":2,"), 29, "");
  EXPECT_FALSE(normalized(R"({"plugin_activation":)" + partial + "}").contains("plugin_activation"));
  EXPECT_FALSE(normalized(R"({"plugin_activation":null})").contains("plugin_activation"));
  // The older name of one of the eight keys counts once renamed.
  std::string older = whole;
  // Replaces the 39 characters of the name and leaves its quotes in place.
  older.replace(older.find("packages_rejected_by_failed_generations"), 39, "rejected_quarantined_packages");
  EXPECT_TRUE(normalized(R"({"plugin_activation":)" + older + "}").contains("plugin_activation"));
}

TEST(ReplyFixups, ResolverDegradationDerivedFromTheOlderFlag) {
  Json fine = normalized(R"({"tier3_degraded":false,"tier3_work_budget":50000000})");
  // ordered_json compares objects in key order, so this pins the order of the derived keys as well
  // as their values.
  EXPECT_EQ(fine["resolver_degradation"],
            Json({{"tier3_import_boost_skipped", false},
                  {"work_budget", 50000000},
                  {"semantics", "all resolver tiers ran at the last FULL resolve; the gaps below are genuine resolver "
                                "blind spots, not budget artifacts"}}));
  EXPECT_TRUE(fine.contains("tier3_degraded"));
  // A negative budget is no measurement: the block is still derived from the flag, but without
  // `work_budget`.
  Json skipped = normalized(R"({"tier3_degraded":true,"tier3_work_budget":-1})");
  EXPECT_FALSE(skipped["resolver_degradation"].contains("work_budget"));
  EXPECT_EQ(skipped["resolver_degradation"]["semantics"].get<std::string>().rfind("the resolver SKIPPED 1 of", 0), 0u);
  // The flag must be a boolean; a string derives nothing. A block the reply already carries wins
  // over the flag, as the next case shows.
  EXPECT_FALSE(normalized(R"({"tier3_degraded":"yes"})").contains("resolver_degradation"));
  EXPECT_EQ(normalized(R"({"tier3_degraded":true,"resolver_degradation":{"kept":1}})")["resolver_degradation"],
            parse_reply(R"({"kept":1})"));
}

TEST(ReplyFixups, ImportGapsSeparatedFromQualifiedOnes) {
  // Both rows give the same reason, so `ref_kind` alone decides which is renamed. The bare 7
  // checks that a list element that is not an object is passed over.
  Json rows = normalized(
      R"({"top_unresolved":[{"ref_kind":"import","reason":"unresolved_qualified"},)"
      R"({"ref_kind":"call","reason":"unresolved_qualified"},7]})");
  EXPECT_EQ(rows["top_unresolved"][0]["reason"], "unresolved_import");
  EXPECT_EQ(rows["top_unresolved"][1]["reason"], "unresolved_qualified");
  // Import gaps are taken out of the qualified count: 10 - 4 gives 6, while 3 - 4 stops at 0
  // instead of going negative. A missing import count leaves 10 as it is, and so does -4, which
  // would otherwise raise it to 14. With `external_refs` the result is also 6, so the subtraction
  // applies to the renamed key too.
  const struct {
    std::string in;
    Json qualified;
  } counts[] = {
      {R"({"qualified_unresolved_refs":10,"unresolved_import_refs":4})", 6},
      {R"({"qualified_unresolved_refs":3,"unresolved_import_refs":4})", 0},
      {R"({"qualified_unresolved_refs":10})", 10},
      {R"({"external_refs":10,"unresolved_import_refs":4})", 6},
      {R"({"qualified_unresolved_refs":10,"unresolved_import_refs":-4})", 10},
  };
  for (const auto& c : counts) EXPECT_EQ(normalized(c.in)["qualified_unresolved_refs"], c.qualified) << c.in;
}

TEST(ReplyFixups, OlderKeysRenamedAtEveryDepth) {
  Json deep = normalized(R"({"a":[{"b":{"external_refs":5}}],"affected_tests":[1],"test_files":["t"]})");
  EXPECT_EQ(deep["a"][0]["b"], parse_reply(R"({"qualified_unresolved_refs":5})"));
  EXPECT_EQ(deep["test_role_dependents"], parse_reply("[1]"));
  EXPECT_EQ(deep["test_role_files"], parse_reply(R"(["t"])"));
  EXPECT_FALSE(deep.contains("affected_tests"));
  // When a reply holds both names, the current one keeps its value 7 and the older one is dropped,
  // not merged or copied over it.
  Json both = normalized(R"({"external_refs":5,"qualified_unresolved_refs":7})");
  EXPECT_EQ(both, parse_reply(R"({"qualified_unresolved_refs":7})"));
}

TEST(ReplyFixups, RefactorNotesSayWhatAnOlderDaemonDidNotMeasure) {
  Json rename = parse_reply(
      R"({"symbol_id":1,"edit_sites_total":2,"string_occurrence_files":["a"],"string_scan_reliable":true,)"
      R"("reasons":["string_occurrences_found","collision"]})");
  // Called on the parsed reply without normalize_reply, so the renames checked below are made by
  // annotate_refactor_reply itself.
  annotate_refactor_reply(rename);
  for (const char* key : {"miss_risk_unavailable", "text_window_unavailable", "roster_unavailable",
                          "census_basis_unavailable"})
    EXPECT_TRUE(rename.contains(key)) << key;
  EXPECT_FALSE(rename.contains("production_split_unavailable"));
  EXPECT_EQ(rename["text_occurrence_files"], parse_reply(R"(["a"])"));
  EXPECT_EQ(rename["text_scan_reliable"], true);
  // Only the older reason is renamed; the other entry and the order of the list stay.
  EXPECT_EQ(rename["reasons"], parse_reply(R"(["text_occurrences_found","collision"])"));
  // Compared in full, because this note warns that `clean` may be wrong; a change to its wording
  // has to be made here too.
  EXPECT_EQ(rename["miss_risk_unavailable"],
            "daemon_predates_miss_risk; this reply cannot say how many same-name refs a rename would MISS, so "
            "`reasons` may read `clean` when it is not \u2014 restart the daemon");

  // The null matters: `same_name_unresolved_production` being present, whatever its value, is
  // enough to leave out the production split note. The miss risk and roster notes, which the
  // rename reply above received, must not appear on a delete reply.
  Json remove = parse_reply(R"({"resolved_production_refs":0,"same_name_unresolved_production":null})");
  annotate_refactor_reply(remove);
  EXPECT_FALSE(remove.contains("production_split_unavailable"));
  EXPECT_FALSE(remove.contains("miss_risk_unavailable"));
  EXPECT_FALSE(remove.contains("roster_unavailable"));
  EXPECT_TRUE(remove.contains("text_window_unavailable"));
  EXPECT_TRUE(remove.contains("census_basis_unavailable"));

  // The same reply without that key gets the note, so a reader does not take a missing split for a
  // count of zero production references.
  Json older_delete = parse_reply(R"({"resolved_production_refs":0})");
  annotate_refactor_reply(older_delete);
  EXPECT_NE(older_delete["production_split_unavailable"].get<std::string>().find(
                "do not read the absence as \"all of them are tests\"; restart the daemon"),
            std::string::npos);

  // A reply of neither shape must come back exactly as it was, with no notes added.
  Json other = parse_reply(R"({"rows":[]})");
  annotate_refactor_reply(other);
  EXPECT_EQ(other, parse_reply(R"({"rows":[]})"));
}

}  // namespace
}  // namespace vossik::daemon
