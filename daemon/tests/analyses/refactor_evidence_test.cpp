// Rename and delete evidence: whole-word text matching, the candidate
// window, the member census, safe-delete reasons and rename channels.
#include <gtest/gtest.h>

#include "analyses/refactor/member_census_internal.hpp"
#include "analyses/refactor/refactor_evidence_internal.hpp"
#include "analyses/refactor/text_evidence_internal.hpp"
#include "analysis_test_support.hpp"
#include "query_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// The cases pin the word boundary: underscore, dollar sign, letters and digits all continue a
// word, so none of the four tokens in the first text counts, while a dot, a bracket or a space
// ends one. "aaa" holds "aa" twice by overlap and still gives 0. A name may itself end in a
// question mark, and the match is case-sensitive.
TEST(WordOccurrences, WholeWordsOnBytes) {
  struct Case {
    std::string text;
    std::string name;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"foobar _foo $foo foo1", "foo", 0}, {"foo.bar", "foo", 1},   {"(foo)", "foo", 1},
      {"\xC3\xA9 foo", "foo", 1},          {"aaa", "aa", 0},        {"aa aa", "aa", 2},
      {"x.is_valid? y", "is_valid?", 1},   {"Foo foo", "foo", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_word_occurrences(c.text, c.name), c.count) << c.text;
  using Lines = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The pairs are line number from 1 and count on that line. The empty third line yields no pair,
  // so the result jumps from 2 to 4.
  EXPECT_EQ(word_occurrence_lines("foo\nbar foo foo\n\nfoo", "foo"), (Lines{{1, 1}, {2, 2}, {4, 1}}));
}

TEST(ReasonRank, StableByRank) {
  std::vector<std::string> reasons = {"no_evidence_of_use", "clean", "inherited_surface_unknown", "name_matches_only",
                                      "text_occurrences_found", "has_resolved_references", "evidence_capped"};
  // The sort works in place and goes by a fixed rank, not by the alphabet: "clean" would otherwise
  // lead the list. Later tests read reasons.front() as the strongest reason and compare whole
  // lists, so both rest on this order.
  sort_reasons(reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"has_resolved_references", "text_occurrences_found",
                                               "name_matches_only", "inherited_surface_unknown", "evidence_capped",
                                               "clean", "no_evidence_of_use"}));
}

class EvidenceTest : public ::testing::Test {
 protected:
  // Reads the generation scope on the same leased connection that collects the evidence. `known`
  // lists paths whose occurrences are compared line by line with the indexed references. On an
  // error the expectation fails and an empty result comes back, so the caller's checks still run
  // without unwrapping an error.
  TextEvidence text(const std::string& name, std::vector<std::string> known = {}) {
    auto r = on_lease(p_.index(), [&](Connection& c) {
      return collect_text_evidence(c, read_generation_scope(c), name, known);
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::move(r).value() : TextEvidence{};
  }
  // The answer has two layers: the Result fails when the query fails, and the optional inside it
  // is empty for an id that is not found. The double dereference is reached only when both hold a
  // value, so use this helper for existing ids and call safe_delete directly to test an unknown
  // one.
  SafeDeleteResp delete_evidence(std::int64_t id) {
    auto r = p_.index().safe_delete(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : SafeDeleteResp{};
  }
  CheckRenameResp rename(std::int64_t id, const std::string& to) {
    auto r = p_.index().check_rename(id, to);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : CheckRenameResp{};
  }
  // Turns the optional channel list into a map from channel to status. An absent list gives an
  // empty map, and indexing the map with an unknown channel gives an empty string, so a comparison
  // with "clear" fails plainly instead of throwing.
  static std::map<std::string, std::string> channels(const CheckRenameResp& r) {
    std::map<std::string, std::string> out;
    for (const auto& c : r.evidence_channels.value_or(std::vector<EvidenceChannel>{})) out[c.channel] = c.status;
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so the rows and ids one test adds are
  // not seen by another.
  AnalysisProject p_;
};

TEST_F(EvidenceTest, TheWindowCoversTwoHundredCandidatesByPath) {
  for (int k = 0; k < 201; ++k) {
    char path[32];
    // The number is zero-padded so that path order equals creation order: f000.txt to f200.txt,
    // one file more than the window of two hundred.
    std::snprintf(path, sizeof path, "f%03d.txt", k);
    p_.file(path, "text", "uses widget_name here\n");
  }
  auto ev = text("widget_name");
  EXPECT_TRUE(ev.scanned);
  EXPECT_TRUE(ev.window.saturated);
  EXPECT_EQ(ev.window.candidates_available, 201u);
  // Two limits are at work: the window over candidates, exceeded by 201 files, and the list of
  // confirmed files, which holds 20. Either one alone leaves the evidence incomplete, hence the
  // separate saturated and truncated flags.
  EXPECT_EQ(ev.text_occurrence_files.size(), 20u);
  EXPECT_TRUE(ev.truncated);
  EXPECT_EQ(ev.window.candidates_examined, 21u);  // the 21st file stopped the verification

  // Two letters are too few for a trigram lookup, so nothing is scanned. The number of available
  // candidates is then unset rather than 0, which keeps "not asked" apart from "asked and found
  // none".
  auto short_name = text("wi");
  EXPECT_FALSE(short_name.scanned);
  EXPECT_FALSE(short_name.window.candidates_available.has_value());
  EXPECT_EQ(short_name.window.candidates_examined, 0u);
  // Length is not the only condition: this name has six characters, but the hyphen keeps it from
  // being scanned.
  EXPECT_FALSE(text("w-name").scanned);
}

TEST_F(EvidenceTest, AKnownFileReportsLinesTheIndexDoesNotExplain) {
  auto f = p_.file("src/a.py", "python", "x = helper + helper\nhelper()\n");
  p_.ref(f, {.name = "helper", .line = 1});
  p_.ref(f, {.name = "helper", .kind = "binding", .line = 2});
  auto ev = text("helper", {"src/a.py"});
  ASSERT_EQ(ev.uncovered_occurrences.size(), 2u);
  EXPECT_EQ(ev.uncovered_occurrences[0].line, 1u);
  EXPECT_EQ(ev.uncovered_occurrences[0].occurrences, 2u);
  EXPECT_EQ(ev.uncovered_occurrences[0].explained, 1u);
  EXPECT_EQ(ev.uncovered_occurrences[1].explained, 0u);  // a binding explains nothing
  EXPECT_FALSE(ev.window.saturated);
  EXPECT_EQ(ev.window.candidates_available, 1u);
}

TEST_F(EvidenceTest, DeleteReasonsInRankOrderAndTheHandleBoundary) {
  auto f = p_.file("src/a.py", "python", "def lonely():\n    pass\n");
  auto lonely = p_.fn(f, "lonely");
  // The definition's own line contains the name and must not count as a text occurrence; otherwise
  // no symbol could reach this verdict.
  EXPECT_EQ(delete_evidence(lonely).reasons, std::vector<std::string>{"no_evidence_of_use"});
  // With no reference of that name there is nothing unresolved, and the rate is 100 rather than a
  // division by zero. Further down, two unresolved references out of two give 0.
  EXPECT_EQ(delete_evidence(lonely).name_resolution_rate_pct, 100.0);
  EXPECT_FALSE(p_.index().safe_delete(987654)->has_value());

  auto used = p_.fn(f, "used_fn", 5);
  auto user = p_.file("src/b.py", "python", "used_fn()\nprint('used_fn')\n");
  // Twenty references exactly fill the handle list, so nothing is cut off yet; the next one sets
  // the truncated flag. Role 32 marks them as test references, which is why all twenty are
  // resolved and none counts as production use.
  for (int k = 0; k < 20; ++k) p_.ref(user, {.name = "used_fn", .target = used, .line = 1, .roles = 32});
  auto twenty = delete_evidence(used);
  EXPECT_EQ(twenty.resolved_refs, 20u);
  EXPECT_EQ(twenty.resolved_production_refs, 0u);
  EXPECT_EQ(twenty.resolved_handles.size(), 20u);
  EXPECT_EQ(twenty.resolved_handles.front().role, "test");
  EXPECT_FALSE(twenty.truncated);
  p_.ref(user, {.name = "used_fn", .target = used, .line = 1});
  p_.ref(user, {.name = "used_fn", .line = 3});  // unresolved, on a line without the name
  p_.file("docs/notes.txt", "text", "see used_fn\n");
  auto more = delete_evidence(used);
  EXPECT_TRUE(more.truncated);
  EXPECT_EQ(more.reasons, (std::vector<std::string>{"has_resolved_references", "text_occurrences_found"}));
  // The docs file and the line of b.py whose second mention nothing explains.
  EXPECT_EQ(more.text_occurrence_files, (std::vector<std::string>{"docs/notes.txt", "src/b.py"}));
  EXPECT_EQ(more.same_name_unresolved, 1u);

  auto named = p_.fn(f, "named_only", 9);
  // The name occurs in no file text, so the two unresolved references are the only evidence. The
  // binding below is not counted, which leaves 2 and not 3.
  p_.ref(user, {.name = "named_only", .line = 3});
  p_.ref(user, {.name = "named_only", .line = 4});
  p_.ref(user, {.name = "named_only", .kind = "binding", .line = 5});
  auto names = delete_evidence(named);
  EXPECT_EQ(names.reasons.front(), "name_matches_only");
  EXPECT_EQ(names.same_name_unresolved, 2u);
  EXPECT_EQ(names.name_resolution_rate_pct, 0.0);
}

// A two-letter name is below the text channel's trigram minimum: the channel
// never ran, so no verdict may claim there is no evidence of use.
TEST_F(EvidenceTest, ADeleteVerdictWithADarkTextChannelNeverClaimsNoEvidence) {
  auto f = p_.file("src/telnet.py", "python", "GA = 249\nIP = 244\ncommand(GA)\n");
  auto ga = p_.symbol(f, {.name = "GA", .kind = "const", .line = 1});
  const SafeDeleteResp unseen = delete_evidence(ga);
  EXPECT_FALSE(unseen.text_scan_reliable);
  EXPECT_EQ(unseen.reasons, std::vector<std::string>{"evidence_channel_dark"});
  // One resolved reference is proof of use by itself, so the dark text channel no longer appears
  // among the reasons.
  p_.ref(f, {.name = "GA", .target = ga, .line = 3});
  EXPECT_EQ(delete_evidence(ga).reasons, std::vector<std::string>{"has_resolved_references"});
}

TEST_F(EvidenceTest, OrphansAreWhatOnlyThisSymbolReaches) {
  auto f = p_.file("src/a.py");
  auto main_fn = p_.fn(f, "main_fn"), only = p_.fn(f, "only_mine", 3), shared = p_.fn(f, "shared", 5),
       other = p_.fn(f, "other", 7);
  p_.edge(main_fn, only);
  p_.edge(main_fn, shared);
  // The recursive edge must not make the function its own orphan. Of its two other callees,
  // `shared` is also reached from `other`, which leaves only_mine as the single candidate.
  p_.edge(main_fn, main_fn);
  p_.edge(other, shared);
  auto r = delete_evidence(main_fn);
  ASSERT_EQ(r.newly_orphaned.size(), 1u);
  EXPECT_EQ(r.newly_orphaned[0].symbol, "only_mine");
  EXPECT_EQ(r.newly_orphaned[0].kind, "orphan_candidate");
}

TEST_F(EvidenceTest, MemberCensusFindsTheInheritedBlindSpot) {
  auto f = p_.file("src/a.py");
  auto g = p_.file("src/b.py");
  auto cls = p_.symbol(f, {.name = "Shape", .kind = "class", .line = 1, .end_line = 10});
  auto area = p_.symbol(f, {.name = "area", .kind = "method", .line = 2, .end_line = 3, .parent = cls});
  auto census = [&](std::int64_t id) {
    auto r = on_lease(p_.index(), [&](Connection& c) { return member_census(c, read_generation_scope(c), id); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : MemberCensusBasis{};
  };
  auto alone = census(area);
  // The count includes the method's own class, so 1 means that no other Shape exists. A class at
  // top level has no container at all, as the check on `cls` shows.
  EXPECT_EQ(alone.same_named_containers, 1u);
  EXPECT_EQ(alone.declared_in, 1u);
  EXPECT_FALSE(alone.semantics.has_value());
  EXPECT_FALSE(census(cls).container.has_value());

  // A second Shape names a base in its header and declares no area.
  auto other = p_.symbol(g, {.name = "Shape", .kind = "class", .line = 1, .end_line = 10});
  p_.symbol(g, {.name = "perimeter", .kind = "method", .line = 3, .end_line = 5, .parent = other});
  p_.exec("INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, roles) VALUES (" +
          std::to_string(g) + ", 'Base', 'type', 1, 12, 1, 16, 1048576), (" + std::to_string(g) +
          ", 'Inner', 'type', 4, 4, 4, 9, 1048576)");
  auto blind = census(area);
  EXPECT_EQ(blind.same_named_containers, 2u);
  EXPECT_EQ(blind.declared_in, 1u);
  EXPECT_EQ(blind.undeclared_containers_with_supertypes, 1u);
  EXPECT_TRUE(blind.semantics.has_value());
  auto theirs = census(p_.symbol(g, {.name = "x", .kind = "method", .line = 6, .end_line = 7, .parent = other}));
  EXPECT_EQ(theirs.unexpanded_supertypes, std::vector<std::string>{"Base"});  // Inner lies inside a member
  auto reasons = delete_evidence(area).reasons;
  // The unknown inherited surface does not replace the missing evidence of use; both are reported,
  // in rank order.
  EXPECT_EQ(reasons, (std::vector<std::string>{"inherited_surface_unknown", "no_evidence_of_use"}));
}

TEST_F(EvidenceTest, RenameChannelsAndTheEditSiteBoundary) {
  auto f = p_.file("src/a.py", "python", "def target_fn():\n    pass\n");
  auto user = p_.file("lib2/b.py", "python", "");
  auto target = p_.fn(f, "target_fn");
  auto clean = rename(target, "brand_new");
  EXPECT_EQ(clean.reasons, std::vector<std::string>{"clean"});
  for (const auto& [channel, status] : channels(clean)) EXPECT_EQ(status, "clear") << channel;
  EXPECT_EQ(clean.edit_sites.size(), 1u);
  EXPECT_EQ(clean.edit_sites[0].kind, "definition");

  for (int k = 0; k < 40; ++k) p_.ref(user, {.name = "target_fn", .target = target, .line = k + 1});
  auto forty = rename(target, "brand_new");
  // The list holds the definition plus at most 40 references, while edit_sites_total counts
  // references alone: 40 references give 41 sites and a total of 40. With one more the list stays
  // at 41, the total rises to 41, and the verdict turns from clean to capped.
  EXPECT_EQ(forty.edit_sites.size(), 41u);
  EXPECT_EQ(forty.edit_sites_total, 40u);
  EXPECT_EQ(channels(forty)["resolved_edit_sites"], "clear");
  p_.ref(user, {.name = "target_fn", .target = target, .line = 41});
  auto forty_one = rename(target, "brand_new");
  EXPECT_EQ(forty_one.edit_sites.size(), 41u);
  EXPECT_EQ(forty_one.edit_sites_total, 41u);
  EXPECT_EQ(channels(forty_one)["resolved_edit_sites"], "capped");
  EXPECT_TRUE(forty_one.truncated);
  EXPECT_EQ(forty_one.reasons, std::vector<std::string>{"evidence_capped"});

  // Collisions: same file even when local; exported elsewhere; file-local elsewhere is none.
  p_.symbol(f, {.name = "taken", .line = 9, .visibility = std::string("local")});
  p_.symbol(user, {.name = "taken", .line = 2, .visibility = std::string("file")});
  auto same_file = rename(target, "taken");
  EXPECT_EQ(same_file.reasons.front(), "collision_same_file");
  EXPECT_EQ(same_file.collisions.size(), 1u);
  p_.symbol(user, {.name = "elsewhere", .line = 4});
  // This unresolved reference already has the new name, so after the rename it could start to mean
  // the renamed symbol. That is a reason of its own beside the collision.
  p_.ref(user, {.name = "elsewhere", .line = 50});
  auto exported = rename(target, "elsewhere");
  EXPECT_EQ(exported.reasons, (std::vector<std::string>{"collision_exported", "captures_unresolved_refs"}));
  EXPECT_EQ(channels(exported)["captures_unresolved_refs"], "evidence");
  // Python names are case-sensitive, so a different capital is no collision. The PHP pair below
  // differs only in case as well and does collide, so the comparison depends on the language.
  EXPECT_EQ(rename(target, "Elsewhere").collisions.size(), 0u);

  auto php = p_.file("web/c.php", "php");
  auto fn = p_.symbol(php, {.name = "render"}, "php");
  p_.symbol(php, {.name = "Display", .line = 5}, "php");
  auto collide = rename(fn, "display");
  EXPECT_EQ(collide.reasons.front(), "collision_same_file");

  auto two = p_.fn(f, "ab", 20);
  auto dark = rename(two, "cd");
  EXPECT_EQ(dark.reasons, std::vector<std::string>{"evidence_channel_dark"});
  EXPECT_EQ(channels(dark)["text_occurrences"], "dark");
}

TEST_F(EvidenceTest, AUseThroughAnImportAliasIsNoEditSite) {
  auto text = p_.file("utils/text.py", "python", "def slugify(v):\n    return v\n");
  auto slugify = p_.fn(text, "slugify");
  auto user = p_.file("app/models.py", "python",
                      "from utils.text import slugify as _slugify\n_slugify(name)\nslugify = 1\n");
  p_.ref(user, {.name = "slugify", .kind = "import", .target = slugify, .line = 1});
  // The reference resolves to the function but is spelled with the alias, so a rename must leave
  // this line alone. Only the import line spells the real name, which makes one edit site beside
  // the definition.
  p_.ref(user, {.name = "_slugify", .target = slugify, .line = 2});
  const CheckRenameResp r = rename(slugify, "make_slug");
  EXPECT_EQ(r.edit_sites_total, 1u);
  ASSERT_EQ(r.edit_sites.size(), 2u);
  EXPECT_EQ(r.edit_sites[0].kind, "definition");
  EXPECT_EQ(r.edit_sites[1].path, "app/models.py");
  EXPECT_EQ(r.edit_sites[1].line, 1u);
}

TEST_F(EvidenceTest, ACollisionInATestModuleHasTheTestRole) {
  auto f = p_.file("src/a.py");
  auto g = p_.file("pkg/b.py");
  auto target = p_.fn(f, "target_fn");
  // The path pkg/b.py does not look like a test; the role comes from the enclosing module named
  // "tests". Without the parent link the collision would have nothing to mark it as test code.
  auto tests_module = p_.symbol(g, {.name = "tests", .kind = "module", .line = 1, .end_line = 20});
  p_.symbol(g, {.name = "renamed", .line = 2, .parent = tests_module});
  auto r = rename(target, "renamed");
  ASSERT_EQ(r.collisions.size(), 1u);
  EXPECT_EQ(r.collisions[0].role, "test");
}

}  // namespace
}  // namespace vossik::daemon::testing
