// Exact reply text of the refactoring and dependency records: every member
// that is left out or written as null when empty, both ways.
#include <gtest/gtest.h>

#include <cmath>

#include "encoding/tool_replies/outline_import_pages_internal.hpp"
#include "encoding/tool_replies/refactor_replies_internal.hpp"

namespace vossik::mcp_server {
namespace {

using namespace daemon;

// Kind and role are fixed to "call" and "production", so the tests vary just the path, the line
// and the symbol. Without a symbol the written handle has no "symbol" key at all, rather than a
// null.
UseHandle handle(std::string path, std::uint32_t line, std::optional<std::string> symbol = std::nullopt) {
  return UseHandle{std::move(path), line, "call", "production", std::move(symbol)};
}

// Three forms of empty meet in one reply: resolved_handles and newly_orphaned vanish, reasons and
// text_occurrence_files stay as [], and the unset split count, window and census block become
// null.
TEST(SafeDeleteReply, EmptyListsAreLeftOutAndAbsentBlocksAreNull) {
  SafeDeleteResp r;
  r.symbol_id = 7;
  r.name = "helper";
  r.path = "a.py";
  // JSON has no NaN, so a rate that could not be computed is expected as null.
  r.name_resolution_rate_pct = std::nan("");
  r.graph_semantics = "g";
  r.verification = "v";
  // The whole text is compared, so adding, moving or renaming a key in the writer means changing
  // this string as well.
  EXPECT_EQ(write_safe_delete_reply(r),
            "{\"symbol_id\":7,\"name\":\"helper\",\"path\":\"a.py\",\"reasons\":[],\"resolved_refs\":0,"
            "\"resolved_production_refs\":0,\"same_name_unresolved\":0,\"same_name_unresolved_production\":null,"
            "\"text_occurrence_files\":[],\"truncated\":false,\"text_scan_reliable\":false,"
            "\"text_candidate_window\":null,\"member_census_basis\":null,\"name_resolution_rate_pct\":null,"
            "\"graph_semantics\":\"g\",\"authoritative_for_refactor\":false,\"verification\":\"v\"}");
}

TEST(SafeDeleteReply, EveryMemberPresentInItsPlace) {
  SafeDeleteResp r;
  r.symbol_id = 7;
  r.name = "helper";
  r.path = "a.py";
  r.reasons = {"has_resolved_references", "text_occurrences_found"};
  r.resolved_refs = 3;
  r.resolved_production_refs = 2;
  // This handle carries a symbol and the one in newly_orphaned does not, so both written forms of
  // a handle occur in the same reply.
  r.resolved_handles = {handle("b.py", 4, "main")};
  r.same_name_unresolved = 1;
  // Zero is a known count and is written as 0; the unset value in the previous test is written as
  // null.
  r.same_name_unresolved_production = 0;
  r.text_occurrence_files = {"README.md"};
  r.newly_orphaned = {handle("c.py", 9)};
  r.truncated = true;
  r.text_scan_reliable = true;
  // candidate_limit is not assigned here, yet the reply shows 200, so that value is a default and
  // changing it breaks this test.
  TextCandidateWindow window;
  window.candidates_examined = 5;
  window.candidates_available = 5;
  window.semantics = "w";
  r.text_candidate_window = window;
  // The reason is set next to a window that is present. The writer treats the two independently:
  // both appear, the reason right after the block.
  r.text_window_unavailable = "twu";
  r.production_split_unavailable = "psu";
  // Only declared_in is set. Inside the block the unset container and container_kind are written
  // as null and the empty supertypes list as [], so nothing is left out at this level.
  MemberCensusBasis basis;
  basis.declared_in = 1;
  r.member_census_basis = basis;
  r.census_basis_unavailable = "cbu";
  // An integer goes in and 50.0 comes out: the field is a floating-point number and keeps its
  // decimal part even for whole values.
  r.name_resolution_rate_pct = 50;
  r.graph_semantics = "g";
  r.authoritative_for_refactor = true;
  r.verification = "v";
  EXPECT_EQ(write_safe_delete_reply(r),
            "{\"symbol_id\":7,\"name\":\"helper\",\"path\":\"a.py\","
            "\"reasons\":[\"has_resolved_references\",\"text_occurrences_found\"],\"resolved_refs\":3,"
            "\"resolved_production_refs\":2,"
            "\"resolved_handles\":[{\"path\":\"b.py\",\"line\":4,\"kind\":\"call\",\"role\":\"production\","
            "\"symbol\":\"main\"}],"
            "\"same_name_unresolved\":1,\"same_name_unresolved_production\":0,"
            "\"text_occurrence_files\":[\"README.md\"],"
            "\"newly_orphaned\":[{\"path\":\"c.py\",\"line\":9,\"kind\":\"call\",\"role\":\"production\"}],"
            "\"truncated\":true,\"text_scan_reliable\":true,"
            "\"text_candidate_window\":{\"candidate_limit\":200,\"candidates_examined\":5,\"candidates_available\":5,"
            "\"defining_file_verified\":false,\"saturated\":false,\"semantics\":\"w\"},"
            "\"text_window_unavailable\":\"twu\",\"production_split_unavailable\":\"psu\","
            "\"member_census_basis\":{\"container\":null,\"container_kind\":null,\"same_named_containers\":0,"
            "\"declared_in\":1,\"unexpanded_supertypes\":[]},"
            "\"census_basis_unavailable\":\"cbu\",\"name_resolution_rate_pct\":50.0,\"graph_semantics\":\"g\","
            "\"authoritative_for_refactor\":true,\"verification\":\"v\"}");
}

TEST(CheckRenameReply, UnknownCountsAreNullAndUnreportedListsAbsent) {
  CheckRenameResp r;
  r.symbol_id = 3;
  r.old_name = "a";
  r.new_name = "b";
  r.graph_semantics = "g";
  r.verification = "v";
  // same_name_unresolved is null here because no count was given, while unresolved_refs_named_new
  // is a plain counter and shows 0. text_scan_reliable is null too, unlike the false that the
  // safe-delete reply starts with. The collisions, uncovered_occurrences and evidence_channels
  // keys are missing altogether.
  EXPECT_EQ(write_check_rename_reply(r),
            "{\"symbol_id\":3,\"old_name\":\"a\",\"new_name\":\"b\",\"reasons\":[],\"unresolved_refs_named_new\":0,"
            "\"edit_sites\":[],\"edit_sites_total\":0,\"same_name_unresolved\":null,"
            "\"same_name_unresolved_production\":null,\"text_occurrence_files\":[],\"text_scan_reliable\":null,"
            "\"text_candidate_window\":null,\"member_census_basis\":null,\"truncated\":false,"
            "\"graph_semantics\":\"g\",\"authoritative_for_refactor\":false,\"verification\":\"v\"}");
}

TEST(CheckRenameReply, ReportedEmptyListsAreWrittenAndEveryMemberInItsPlace) {
  CheckRenameResp r;
  r.symbol_id = 3;
  r.old_name = "a";
  r.new_name = "b";
  r.reasons = {"clean"};
  r.collisions = {handle("x.py", 1)};
  r.unresolved_refs_named_new = 2;
  r.edit_sites = {handle("y.py", 5)};
  r.edit_sites_total = 1;
  // Zeros and a false are assigned on purpose: a writer that tested the value instead of its
  // presence would turn them into null.
  r.same_name_unresolved = 0;
  r.same_name_unresolved_production = 0;
  r.text_occurrence_files = {"y.py"};
  r.text_scan_reliable = false;
  // Here the reason comes without a window, so text_candidate_window is null and the text that
  // explains it follows directly.
  r.text_window_unavailable = "twu";
  r.miss_risk_unavailable = "mru";
  // The four values are path, line, occurrences and explained, in that order; 2 and 1 differ so
  // that a swap of the last two would show.
  r.uncovered_occurrences = std::vector<UncoveredOccurrence>{{"z.cs", 8, 2, 1}};
  r.roster_unavailable = "ru";
  r.evidence_channels = std::vector<EvidenceChannel>{{"text", "clear"}};
  r.census_basis_unavailable = "cbu";
  r.truncated = true;
  r.graph_semantics = "g";
  r.verification = "v";
  EXPECT_EQ(write_check_rename_reply(r),
            "{\"symbol_id\":3,\"old_name\":\"a\",\"new_name\":\"b\",\"reasons\":[\"clean\"],"
            "\"collisions\":[{\"path\":\"x.py\",\"line\":1,\"kind\":\"call\",\"role\":\"production\"}],"
            "\"unresolved_refs_named_new\":2,"
            "\"edit_sites\":[{\"path\":\"y.py\",\"line\":5,\"kind\":\"call\",\"role\":\"production\"}],"
            "\"edit_sites_total\":1,\"same_name_unresolved\":0,\"same_name_unresolved_production\":0,"
            "\"text_occurrence_files\":[\"y.py\"],\"text_scan_reliable\":false,\"text_candidate_window\":null,"
            "\"text_window_unavailable\":\"twu\",\"miss_risk_unavailable\":\"mru\","
            "\"uncovered_occurrences\":[{\"path\":\"z.cs\",\"line\":8,\"occurrences\":2,\"explained\":1}],"
            "\"roster_unavailable\":\"ru\",\"evidence_channels\":[{\"channel\":\"text\",\"status\":\"clear\"}],"
            "\"member_census_basis\":null,\"census_basis_unavailable\":\"cbu\",\"truncated\":true,"
            "\"graph_semantics\":\"g\",\"authoritative_for_refactor\":false,\"verification\":\"v\"}");
  // An optional that holds an empty list says that the check ran and found nothing. It must be
  // written as [], while the unset optional of the previous test leaves the key out.
  r.uncovered_occurrences = std::vector<UncoveredOccurrence>{};
  r.evidence_channels = std::vector<EvidenceChannel>{};
  const std::string text = write_check_rename_reply(r);
  // The searched text includes the key that follows, so it proves the position of the empty list
  // along with its form.
  EXPECT_NE(text.find("\"uncovered_occurrences\":[],\"roster_unavailable\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"evidence_channels\":[],\"member_census_basis\""), std::string::npos) << text;
}

TEST(ChangeImpactReply, OptionalMembersLeftOut) {
  ChangeImpactResp r;
  r.seeds = {5};
  // The number is set, but the expected text has no affected_matching_filter key, because
  // role_filter_applied is unset. In the next test both are set and both are written.
  r.affected_matching_filter = 4;  // without the filter it was taken under
  r.graph_semantics = "g";
  // The cut holds total, cap, truncated and omitted. These become the last keys of the reply,
  // after graph_semantics, and an omitted count of 0 is left out.
  EXPECT_EQ(write_change_impact_reply(r, TestRoleCut{0, 50, false, 0}),
            "{\"seeds\":[5],\"affected\":[],\"total_affected\":0,\"production_count\":0,\"test_count\":0,"
            "\"test_role_dependents\":[],\"test_role_files\":[],\"truncated\":false,\"consulted_files\":0,"
            "\"unresolved_refs_in_scope\":0,\"resolution_rate_pct\":null,\"graph_semantics\":\"g\","
            "\"test_role_dependents_total\":0,\"test_role_dependents_cap\":50,"
            "\"test_role_dependents_truncated\":false}");
  // Setting the depth brings two keys: depth_limited now appears as null although it is still
  // unset. In the text above, without a depth, neither key exists.
  r.max_depth_applied = 20;
  const std::string text = write_change_impact_reply(r, TestRoleCut{0, 50, false, 0});
  EXPECT_NE(text.find("\"truncated\":false,\"max_depth_applied\":20,\"depth_limited\":null,\"consulted_files\""),
            std::string::npos)
      << text;
}

TEST(ChangeImpactReply, EveryMemberInItsPlace) {
  ChangeImpactResp r;
  r.seeds = {5, 6};
  r.missing_seeds = {9};
  // Filled by position: id, name, kind, path, start line, package, depth, role and exported.
  // Reordering the struct's fields would shift these values without always failing to compile.
  r.affected = {ImpactSymbol{11, "f", "function", "a.py", 3, "pkg", 1, "production", true}};
  r.total_affected = 1;
  r.affected_matching_filter = 1;
  r.role_filter_applied = "production";
  r.production_count = 1;
  r.test_count = 2;
  r.test_role_dependents = {ImpactTest{12, "test_f", "tests/t.py", 4, "python"}};
  r.test_role_files = {"tests/t.py"};
  // The counts differ on purpose: 3 files in the population, listed per package and in total, and
  // 1 file reached.
  r.test_role_population = TestRolePopulation{{{"pkg", 3}}, 3, 1, "p"};
  r.no_test_role_dependents = {6};
  // The first hop has no weight and the second has 2, so the path shows the key both left out and
  // written. Each path is an array of its own inside witness_paths.
  r.witness_paths = {{PathHop{5, "s", "function", "a.py", 1, std::nullopt}, PathHop{11, "f", "function", "a.py", 3, 2}}};
  // truncated and affected_truncated are separate flags, and the opposite values show that neither
  // is derived from the other.
  r.truncated = false;
  r.affected_truncated = true;
  r.max_depth_applied = 3;
  r.depth_limited = true;
  r.stale_edges = 4;
  r.consulted_files = 2;
  r.unresolved_refs_in_scope = 1;
  r.resolution_rate_pct = 87.5;
  r.graph_semantics = "g";
  // The cut describes 80 dependents with a cap of 50, so 80 - 50 = 30 are omitted. The list in the
  // reply holds a single entry, which shows that the totals come from the cut and not from the
  // length of the list.
  EXPECT_EQ(write_change_impact_reply(r, TestRoleCut{80, 50, true, 30}),
            "{\"seeds\":[5,6],\"missing_seeds\":[9],"
            "\"affected\":[{\"id\":11,\"name\":\"f\",\"kind\":\"function\",\"path\":\"a.py\",\"start_line\":3,"
            "\"package\":\"pkg\",\"depth\":1,\"role\":\"production\",\"exported\":true}],"
            "\"total_affected\":1,\"affected_matching_filter\":1,\"role_filter_applied\":\"production\","
            "\"production_count\":1,\"test_count\":2,"
            "\"test_role_dependents\":[{\"id\":12,\"name\":\"test_f\",\"path\":\"tests/t.py\",\"start_line\":4,"
            "\"lang\":\"python\"}],"
            "\"test_role_files\":[\"tests/t.py\"],"
            "\"test_role_population\":{\"packages\":[{\"package\":\"pkg\",\"files\":3}],\"files\":3,"
            "\"files_reached\":1,\"semantics\":\"p\"},"
            "\"no_test_role_dependents\":[6],"
            "\"witness_paths\":[[{\"id\":5,\"name\":\"s\",\"kind\":\"function\",\"path\":\"a.py\",\"start_line\":1},"
            "{\"id\":11,\"name\":\"f\",\"kind\":\"function\",\"path\":\"a.py\",\"start_line\":3,\"weight\":2}]],"
            "\"truncated\":false,\"affected_truncated\":true,\"max_depth_applied\":3,\"depth_limited\":true,"
            "\"stale_edges\":4,\"consulted_files\":2,\"unresolved_refs_in_scope\":1,\"resolution_rate_pct\":87.5,"
            "\"graph_semantics\":\"g\",\"test_role_dependents_total\":80,\"test_role_dependents_cap\":50,"
            "\"test_role_dependents_truncated\":true,\"test_role_dependents_omitted\":30}");
}

TEST(ExplainDependencyReply, MissingIsNeverWrittenAndStaleEdgesOnlyWhenCounted) {
  ExplainDependencyResp r;
  r.direction = "forward";
  // Set here and kept for the second reply as well; neither expected text has a key for it.
  r.missing = {4};
  r.from_file_resolution_pct = 100;
  r.graph_semantics = "g";
  // With nothing found, hops is still written as [] and the unset rate of the target file as null.
  // There is no stale_edges key, because its count has not been set.
  EXPECT_EQ(write_explain_dependency_reply(r),
            "{\"found\":false,\"direction\":\"forward\",\"hops\":[],\"from_file_resolution_pct\":100.0,"
            "\"to_file_resolution_pct\":null,\"graph_semantics\":\"g\"}");
  // The same object is filled further, so the second text differs just by the found flag, the hop
  // and the stale_edges key, which comes before graph_semantics.
  r.found = true;
  r.hops = {PathHop{1, "a", "function", "a.py", 2, std::nullopt}};
  r.stale_edges = 2;
  EXPECT_EQ(write_explain_dependency_reply(r),
            "{\"found\":true,\"direction\":\"forward\",\"hops\":[{\"id\":1,\"name\":\"a\",\"kind\":\"function\","
            "\"path\":\"a.py\",\"start_line\":2}],\"from_file_resolution_pct\":100.0,\"to_file_resolution_pct\":null,"
            "\"stale_edges\":2,\"graph_semantics\":\"g\"}");
}

TEST(ResolutionGapsReply, UnreportedBlocksAreLeftOut) {
  // A response with nothing assigned: the lists come out as [] and the plain counters as 0, while
  // the optional counters and blocks leave no key.
  ResolutionGapsResp r;
  EXPECT_EQ(write_resolution_gaps_reply(r),
            "{\"summary\":[],\"by_kind\":[],\"top_unresolved\":[],\"qualified_unresolved_refs\":0,"
            "\"receiver_unbound_refs\":0,\"missing_receiver_refs\":0,\"ambiguous_refs\":0,\"no_candidate_refs\":0,"
            "\"unreachable_unique_refs\":0,\"single_candidate_method_calls\":0}");
  // Present but empty: the count 0 and the blocks' own empty forms.
  r.unresolved_import_refs = 0;
  // The second value is the work budget. Left unset, it has no key in the block, whereas the empty
  // list of skipped stages is written as [].
  r.resolver_degradation = ResolverDegradation{false, std::nullopt, std::vector<SkippedStage>{}, "rd"};
  // A default block still writes its four counters as 0, but its components and semantics are left
  // out because they are empty.
  r.dynamic_influence = DynamicInfluence{};
  r.name_asserted_refs = 0;
  const std::string text = write_resolution_gaps_reply(r);
  EXPECT_NE(text.find("\"qualified_unresolved_refs\":0,\"unresolved_import_refs\":0,\"receiver_unbound_refs\""),
            std::string::npos)
      << text;
  // The searched text ends with the brace that closes the whole reply, so name_asserted_refs has
  // to be the last key.
  EXPECT_NE(text.find("\"resolver_degradation\":{\"tier3_import_boost_skipped\":false,\"stages_skipped\":[],"
                      "\"semantics\":\"rd\"},\"dynamic_influence\":{\"builtin_only\":0,\"dynamic_endpoint\":0,"
                      "\"dynamic_influenced\":0,\"not_reported\":0},\"name_asserted_refs\":0}"),
            std::string::npos)
      << text;
}

TEST(ResolutionGapsReply, EveryMemberInItsPlace) {
  ResolutionGapsResp r;
  // The row gives language, reference kind, qualifier flag, total, resolved and percentage: 2 of 4
  // is 50.0. The by_kind row below has no language and calls its total "refs".
  r.summary = {GapSummaryRow{"python", "call", true, 4, 2, 50.0}};
  r.qualifier_semantics = "q";
  r.by_kind = {KindResolution{"call", false, 4, 2, 50.0}};
  r.top_unresolved = {GapName{"foo", "python", "call", "no_candidate", 2, "a.py", 7}};
  // The counters run from 1 to 8, each with a value of its own, so two counters swapped in the
  // writer would show up in the text.
  r.qualified_unresolved_refs = 1;
  r.unresolved_import_refs = 2;
  r.receiver_unbound_refs = 3;
  r.missing_receiver_refs = 4;
  r.ambiguous_refs = 5;
  r.no_candidate_refs = 6;
  r.unreachable_unique_refs = 7;
  r.single_candidate_method_calls = 8;
  // The budget of 1000 appears twice in the reply, as work_budget of the block and as budget of
  // the skipped stage, next to that stage's estimate of 5000.
  r.resolver_degradation =
      ResolverDegradation{true, 1000, std::vector<SkippedStage>{{"tier3", 5000, 1000, "VOSSIK_X"}}, "rd"};
  // The two numbers are the excluded test references, 3, and how many of those were unresolved, 1.
  r.scope = GapScope{"python", "src/**", true, 3, 1, "s"};
  r.dynamic_influence = DynamicInfluence{1, 2, 3, 4, {"eval"}, "d"};
  r.name_asserted_refs = 9;
  EXPECT_EQ(write_resolution_gaps_reply(r),
            "{\"summary\":[{\"lang\":\"python\",\"ref_kind\":\"call\",\"qualifier_captured\":true,\"total\":4,"
            "\"resolved\":2,\"resolved_pct\":50.0}],\"qualifier_semantics\":\"q\","
            "\"by_kind\":[{\"ref_kind\":\"call\",\"qualifier_captured\":false,\"refs\":4,\"resolved\":2,"
            "\"resolved_pct\":50.0}],"
            "\"top_unresolved\":[{\"name\":\"foo\",\"lang\":\"python\",\"ref_kind\":\"call\",\"reason\":\"no_candidate\","
            "\"count\":2,\"example_path\":\"a.py\",\"example_line\":7}],"
            "\"qualified_unresolved_refs\":1,\"unresolved_import_refs\":2,\"receiver_unbound_refs\":3,"
            "\"missing_receiver_refs\":4,\"ambiguous_refs\":5,\"no_candidate_refs\":6,\"unreachable_unique_refs\":7,"
            "\"single_candidate_method_calls\":8,"
            "\"resolver_degradation\":{\"tier3_import_boost_skipped\":true,\"work_budget\":1000,"
            "\"stages_skipped\":[{\"stage\":\"tier3\",\"work_estimate\":5000,\"budget\":1000,\"env\":\"VOSSIK_X\"}],"
            "\"semantics\":\"rd\"},"
            "\"scope\":{\"lang\":\"python\",\"path_glob\":\"src/**\",\"exclude_tests\":true,\"test_refs_excluded\":3,"
            "\"test_refs_excluded_unresolved\":1,\"semantics\":\"s\"},"
            "\"dynamic_influence\":{\"builtin_only\":1,\"dynamic_endpoint\":2,\"dynamic_influenced\":3,"
            "\"not_reported\":4,\"components\":[\"eval\"],\"semantics\":\"d\"},\"name_asserted_refs\":9}");
  // Inside the scope block the unset filters are left out instead of written as null, so
  // exclude_tests moves up to be the first key.
  r.scope->lang.reset();
  r.scope->path_glob.reset();
  const std::string text = write_resolution_gaps_reply(r);
  EXPECT_NE(text.find("\"scope\":{\"exclude_tests\":true,"), std::string::npos) << text;
}

TEST(OutlinePages, LastPageHasNullCursorAndNoDegradedBlock) {
  OutlinePage page;
  page.total = 0;
  // An empty cursor is written as null, so a client always finds the key, while a missing degraded
  // block leaves no trace.
  EXPECT_EQ(serialize_outline_page(page), "{\"results\":[],\"total\":0,\"next_cursor\":null}");
  ConciseOutlinePage concise;
  ConciseSymbolRow row;
  // The project is set so that the test can show it is not written: the row begins with id, and
  // the key must not occur anywhere in the text.
  row.project = "primary";
  row.id = 4;
  row.name = "f";
  row.kind = "function";
  row.path = "a.py";
  row.start_line = 1;
  row.end_line = 2;
  concise.results = {row};
  concise.total = 9;
  concise.next_cursor = "1";
  // Only from and to are assigned. The check below stops at the comma after them and so leaves the
  // rest of the block open.
  DegradedOutput degraded;
  degraded.from = "detailed";
  degraded.to = "concise";
  concise.degraded = degraded;
  const std::string text = serialize_outline_page_concise(concise);
  // A prefix check: it fixes the first four keys of the row and their order, but not how the line
  // numbers are written.
  EXPECT_TRUE(text.starts_with("{\"results\":[{\"id\":4,\"name\":\"f\",\"kind\":\"function\",\"path\":\"a.py\","))
      << text;
  EXPECT_EQ(text.find("\"project\""), std::string::npos) << text;
  EXPECT_NE(text.find("],\"total\":9,\"next_cursor\":\"1\",\"degraded\":{\"from\":\"detailed\",\"to\":\"concise\","),
            std::string::npos)
      << text;
}

// write_import_rows writes a key with its value and no braces around them, so this helper opens
// and closes the object to get complete JSON. The text has to exist before the writer, which is
// built on it and fills it. A null page is allowed and gives the key a null value.
std::string import_page_text(std::string_view key, const ImportPageRecord* page) {
  std::string text;
  CompactWriter w(text);
  w.begin_object();
  write_import_rows(w, key, page);
  w.end_object();
  return text;
}

TEST(ImportPages, AliasIsNullAndScopeMembersOnlyWhenPresent) {
  ImportPageRecord page;
  // An empty page is still an object with results, total and next_cursor, which keeps it distinct
  // from the null of an absent page in the next check.
  EXPECT_EQ(import_page_text("imports", &page), "{\"imports\":{\"results\":[],\"total\":0,\"next_cursor\":null}}");
  EXPECT_EQ(import_page_text("imports", nullptr), "{\"imports\":null}");
  // One import without an alias and one with: the first must show "alias":null, because rows keep
  // the key, unlike the scope members of the page, which disappear when unset.
  page.results = {ImportRow{"a.py", "os", std::nullopt, 1}, ImportRow{"a.py", "numpy", "np", 2}};
  page.total = 5;
  page.next_cursor = "2@t";
  // The inner struct is flattened: its four members and the semantics text end up side by side in
  // one scope_ambiguity object. The empty list of package roots is written as [].
  page.scope_ambiguity = ScopeAmbiguityBlock{ScopeAmbiguity{3, {"util"}, {}, 2}, "sem"};
  page.scope_ambiguity_unavailable = "u";
  // The key is the caller's choice, so the same page type serves "imports" and "importers" with
  // the same row layout. The total of 5 is written as given, although the page holds two rows.
  EXPECT_EQ(import_page_text("importers", &page),
            "{\"importers\":{\"results\":[{\"file\":\"a.py\",\"module\":\"os\",\"alias\":null,\"line\":1},"
            "{\"file\":\"a.py\",\"module\":\"numpy\",\"alias\":\"np\",\"line\":2}],\"total\":5,\"next_cursor\":\"2@t\","
            "\"scope_ambiguity\":{\"dropped_importers\":3,\"ambiguous_keys\":[\"util\"],\"declaring_package_roots\":[],"
            "\"declaring_files\":2,\"semantics\":\"sem\"},\"scope_ambiguity_unavailable\":\"u\"}}");
}

}  // namespace
}  // namespace vossik::mcp_server
