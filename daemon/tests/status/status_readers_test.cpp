// The record readers of a daemon's replies: every form they accept, every
// refusal with its exact text, on the value path (`stats`, `path_claims`,
// nested records) and the text path (the response envelope and its read
// evidence, the exit record).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/protocol_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "status/status_readers_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::status {
namespace {

using Json = nlohmann::ordered_json;

// A value tree holds each key once: the later of two equal keys.
Json parse_status_json(std::string_view text) {
  // Later-wins is what lets the helpers below override a field: `stats_with` puts a second
  // `by_lang` after the empty one in `kStatsMin`, and `progress_with` puts `"pass_seq":-1` after
  // `"pass_seq":1`. If the first value won, those cases would read the valid default and report
  // "ok".
  core::JsonReadOptions options;
  options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
  auto r = core::read_json(text, options);
  // A non-fatal check, because the fatal gtest macros return without a value and so cannot stand
  // in a function that returns one. After a failure the caller gets a null value.
  // `read_resolve_progress` accepts null, so this check is what marks malformed test input as a
  // failure there.
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r.value()) : Json();
}


// Folds success and refusal into one string, so a table can state either outcome in a single
// column. It takes any `Result<T>`, which lets the stats, path claims and exit record tests share
// it; the value itself has to be checked separately.
template <class T>
std::string status_outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().one_line();
}

// Object members without their braces, so that `stats_with` can append to them. `refs_resolved` is
// left out since it defaults to 0 in an object. The array form still has a place for it, the
// fourth, which is why the same minimum as an array is `[1,2,3,0,4,5,[]]`.
constexpr std::string_view kStatsMin =
    R"("files":1,"symbols":2,"refs":3,"imports":4,"parse_errors":5,"by_lang":[])";

// `extra` is raw member text such as `"root":"x"`, without braces or a leading comma. It lands
// after the minimal members, so a key repeated there replaces the earlier value.
std::string stats_with(std::string_view extra) {
  // The comma is added only when something follows it; a trailing comma would be a JSON syntax
  // error and the case would fail before reaching the reader.
  return "{" + std::string(kStatsMin) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// Gives a bare progress object, not a whole stats record. The stats table therefore prefixes it
// with `"resolve_progress":`, while the test of `read_resolve_progress` passes it as it stands.
// Extra members follow the same later-wins rule as in `stats_with`.
std::string progress_with(std::string_view extra) {
  return std::string(R"({"active":true,"pass_seq":1,"heartbeat_ticks":0,"cancel_requested":false,"semantics":"s")") +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// One element short of the 15 that the array form needs; the missing last one is a string. The
// table uses this to pin the boundary: 14 elements are refused, the same list with "s" added is
// accepted, and a sixteenth element is refused again.
constexpr std::string_view kDisclosure14 = R"([null,null,null,null,null,0,0,0,0,null,0,1,0,null])";

// Null and absence are different inputs here. Leaving out `kind_resolution`, `schema_version` or
// `parse_error_files` gives a default, but writing null for them is an error, whereas
// `last_indexed_at` and `extension_coverage` accept null. A change to how a field treats null
// shows up as a changed row in this table.
TEST(StatusReaders, StatsEdgeCasesWithTheirTexts) {
  struct Case {
    // Owns its text because many rows are built at run time by `stats_with`; a view would refer to
    // a temporary that is gone before the loop runs.
    std::string json;
    // Either "ok" or the complete error line, compared in full. When several required fields are
    // absent the text names the first in record order: with both `files` and `symbols` missing it
    // is `files`. A bad value that is present is reported ahead of missing fields, as the
    // `active_generation` row shows.
    std::string expected;
  };
  // For a short array the reported length is the zero-based position of the first required element
  // that is missing, not the number of elements given. `[1,2,3]` gives 4: position 3 is
  // `refs_resolved`, which may default, and position 4 is `imports`, which may not. In the same
  // way `[true,1]` for `resolve_progress` gives 5, after three optional positions. Integers beyond
  // 64 bits arrive as floating point, so 18446744073709551615 is accepted as u64 while one more is
  // refused as `1.8446744073709552e19`.
  const Case cases[] = {
      {stats_with(""), "ok"},
      {stats_with(R"("unknown":{"deep":[1,2]})"), "ok"},
      {R"({"files":1,"symbols":2,"refs":3,"imports":4,"parse_errors":5})", "missing field `by_lang`"},
      {R"({"refs":3,"imports":4,"parse_errors":5,"by_lang":[]})", "missing field `files`"},
      {stats_with(R"("last_indexed_at":null)"), "ok"},
      {stats_with(R"("kind_resolution":null)"), "invalid type: null, expected a sequence"},
      {stats_with(R"("kind_resolution":{})"), "invalid type: map, expected a sequence"},
      {stats_with(R"("schema_version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {stats_with(R"("schema_version":null)"), "invalid type: null, expected u32"},
      {stats_with(R"("packages_requested_not_installed":-1)"), "invalid value: integer `-1`, expected usize"},
      {R"({"files":-1,"symbols":2,"refs":3,"imports":4,"parse_errors":5,"by_lang":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"files":null,"symbols":2,"refs":3,"imports":4,"parse_errors":5,"by_lang":[]})",
       "invalid type: null, expected u64"},
      {stats_with(R"("tier3_degraded":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {R"([1,2,3,0,4,5,[]])", "ok"},
      {R"([1,2,3,0,4,5])", "invalid length 6, expected struct Stats with 33 elements"},
      {R"([1,2,3])", "invalid length 4, expected struct Stats with 33 elements"},
      {"[1,2,3,0,4,5,[],null,[],null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,[],[],null,null,null,0,9]",
       "invalid length 34, expected fewer elements in array"},
      {stats_with(R"("by_lang":[["rust",2,3]])"), "invalid length 3, expected fewer elements in array"},
      {stats_with(R"("by_lang":[["rust"]])"), "invalid length 1, expected a tuple of size 2"},
      {stats_with(R"("by_lang":[{"rust":2}])"), "invalid type: map, expected a tuple of size 2"},
      {stats_with(R"("by_lang":[["rust",2.5]])"), "invalid type: floating point `2.5`, expected u64"},
      {R"("stats")", "invalid type: string \"stats\", expected struct Stats"},
      {stats_with(R"("extension_coverage":null)"), "ok"},
      {stats_with(R"("extension_coverage":{})"), "invalid type: map, expected a sequence"},
      {stats_with(R"("extension_coverage":[{"extension":".rs","files":-1,"state":"s"}])"),
       "invalid value: integer `-1`, expected u64"},
      {stats_with(R"("extension_coverage":[{"extension":".rs","files":2.5,"state":"s"}])"),
       "invalid type: floating point `2.5`, expected u64"},
      {stats_with(R"("writer_blocked":true)"), "invalid type: boolean `true`, expected struct WriterBlocked"},
      {stats_with(R"("writer_blocked":[1,2,3,"e"])"), "invalid length 4, expected struct WriterBlocked with 5 elements"},
      {stats_with(R"("writer_blocked":[1,2,4294967296,"e","h"])"),
       "invalid value: integer `4294967296`, expected u32"},
      {stats_with(R"("writer_blocked":[1,2,4294967295,"e","h"])"), "ok"},
      {stats_with(R"("parse_error_files":[5])"), "invalid type: integer `5`, expected struct ParseErrorFile"},
      {stats_with(R"("parse_error_files":null)"), "invalid type: null, expected a sequence"},
      {stats_with(R"("withheld_grant_refusals":{"files":1,"packages":null})"),
       "invalid type: null, expected a sequence"},
      {stats_with(R"("withheld_grant_refusals":{"files":1})"), "missing field `packages`"},
      {stats_with(R"("withheld_grant_refusals":[1])"),
       "invalid length 1, expected struct WithheldGrantCensus with 2 elements"},
      // Activation records: exact array lengths, optional lists, nested lists.
      {stats_with("\"plugin_activation\":" + std::string(kDisclosure14)),
       "invalid length 14, expected struct ActivationDisclosure with 15 elements"},
      {stats_with(R"("plugin_activation":[null,null,null,null,null,0,0,0,0,null,0,1,0,null,"s"])"), "ok"},
      {stats_with(R"("plugin_activation":[null,null,null,null,null,0,0,0,0,null,0,1,0,null,"s",1])"),
       "invalid length 16, expected fewer elements in array"},
      {stats_with(R"("plugin_activation":{"pending_activation_coverage_files":0})"),
       "missing field `active_coverage_files`"},
      {stats_with(R"("plugin_activation":{"active_generation":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {stats_with(R"("plugin_activation":[null,null,null,null,null,0,0,0,0,null,0,1,0,{"filesystem":"f"},"s"])"),
       "missing field `network`"},
      {stats_with(R"("package_duplicate_ids":[null])"), "invalid type: null, expected struct DuplicatePackageId"},
      {stats_with(R"("package_duplicate_ids":[["p","d",[]]])"), "ok"},
      {stats_with(R"("activation_available":{})"), "invalid type: map, expected a sequence"},
      {stats_with(R"("activation_available":[{"package_id":"p","digest":"d","claims_present":null}])"),
       "invalid type: null, expected a sequence"},
      {stats_with(R"("activation_available":[{"package_id":"p","digest":"d","claims_present":[],"new_grant":1}])"),
       "invalid type: integer `1`, expected a boolean"},
      {stats_with(
           R"("activation_available":[{"package_id":"p","digest":"d","claims_present":[{"extension":".x","files":-1}]}])"),
       "invalid value: integer `-1`, expected usize"},
      {stats_with(R"("activation_available":[{"package_id":"p","digest":"d","claims_present":[],"new_grant":true,)"
                  R"("capabilities":null,"zzz":[1],"enable_command":"c"}])"),
       "ok"},
      {stats_with(R"("activation_auto_enabled":[{"package_id":"p","digest":"d","basis_project_root":"r",)"
                  R"("basis_digest":"b","capabilities":null,"bridges":[],"undo_command":"u"}])"),
       "invalid type: null, expected a sequence"},
      {stats_with(R"("activation_auto_enabled":[])"), "ok"},
      // Resolution records.
      {stats_with(R"("resolve_progress":true)"), "invalid type: boolean `true`, expected struct ResolveProgress"},
      {stats_with("\"resolve_progress\":" + progress_with("")), "ok"},
      {stats_with(R"("resolve_progress":{"active":true,"pass_seq":1,"heartbeat_ticks":0,"cancel_requested":false})"),
       "missing field `semantics`"},
      {stats_with(R"("resolve_progress":{"active":true,"heartbeat_ticks":0,"cancel_requested":false})"),
       "missing field `pass_seq`"},
      {stats_with("\"resolve_progress\":" + progress_with(R"("stage_budgets":null)")),
       "invalid type: null, expected a sequence"},
      {stats_with("\"resolve_progress\":" + progress_with(R"("heartbeat_age_ms":null)")), "ok"},
      {stats_with("\"resolve_progress\":" + progress_with(R"("pass_seq":-1)")),
       "invalid value: integer `-1`, expected u64"},
      {stats_with(R"("resolve_progress":[true,1])"),
       "invalid length 5, expected struct ResolveProgress with 13 elements"},
      {stats_with(R"("resolve_progress":[true,1,null,null,null,0,null,null,false,[],null,null])"),
       "invalid length 12, expected struct ResolveProgress with 13 elements"},
      {stats_with(R"("resolve_progress":[true,1,null,null,null,0,null,null,false,[],null,null,"s","x"])"),
       "invalid length 14, expected fewer elements in array"},
      {stats_with("\"resolve_progress\":" + progress_with(R"("stage_budgets":[{"stage":"t","work_estimate":1,)"
                                                          R"("budget":2,"degraded":false}])")),
       "missing field `scope`"},
      {stats_with("\"resolve_progress\":" + progress_with(R"("stage_budgets":[["t",1,2,false,null]])")),
       "invalid type: null, expected a string"},
      {stats_with(R"("resolver_degradation":{"work_budget":1,"semantics":"s"})"),
       "missing field `tier3_import_boost_skipped`"},
      {stats_with(R"("resolver_degradation":[false,null,null])"),
       "invalid length 3, expected struct ResolverDegradation with 4 elements"},
      {stats_with(R"("resolver_degradation":[false,null,[["t",1,2]],"s"])"),
       "invalid length 3, expected struct SkippedStage with 4 elements"},
      {stats_with(R"("kind_resolution":[{"ref_kind":"call","qualifier_captured":true,"refs":1,"resolved":1,)"
                  R"("resolved_pct":"x"}])"),
       "invalid type: string \"x\", expected f64"},
      {stats_with(R"("kind_resolution":[{"ref_kind":"call","qualifier_captured":true,"refs":2.5,"resolved":1,)"
                  R"("resolved_pct":50}])"),
       "invalid type: floating point `2.5`, expected u64"},
      {stats_with(R"("kind_resolution":[5])"), "invalid type: integer `5`, expected struct KindResolution"},
      {stats_with(R"("count_basis":[3,[]])"), "ok"},
      {stats_with(R"("count_basis":[3])"), "invalid length 1, expected struct CountBasis with 3 elements"},
      {stats_with(R"("count_basis":{"symbol_kinds_measured":3})"), "missing field `kinds_without_use_channel`"},
      {stats_with(R"("count_basis":[3,[["rust","fn",18446744073709551615]]])"), "ok"},
      {stats_with(R"("count_basis":[3,[["rust","fn",18446744073709551616]]])"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  // A mismatch does not stop the loop, so one run shows all the rows that changed, with the input
  // printed beside the two texts.
  for (const auto& c : cases) EXPECT_EQ(status_outcome(read_stats(parse_status_json(c.json))), c.expected) << c.json;
}

// The three states concern the degradation record: no record at all, a record whose
// `stages_skipped` is an empty list, and a record whose `stages_skipped` is null. The last two
// must not collapse, because an empty list says that nothing was skipped and null says that no
// list was reported.
TEST(StatusReaders, StatsReadsDefaultsAndKeepsThreeStatesApart) {
  auto minimal = read_stats(parse_status_json(stats_with("")));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->refs_resolved, 0u);
  EXPECT_EQ(minimal->schema_version, 0u);
  EXPECT_TRUE(minimal->parse_error_files.empty());
  EXPECT_FALSE(minimal->resolver_degradation.has_value());
  EXPECT_FALSE(minimal->root.has_value());

  // Seven elements are the shortest accepted array form. The fourth value, 9, must land in
  // `refs_resolved`; a reader that skipped this defaulted position would shift `imports` and what
  // follows it by one.
  auto seven = read_stats(parse_status_json(R"([1,2,3,9,4,5,[["rust",2],["python",1]]])"));
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->refs_resolved, 9u);
  // Fatal, since the next line indexes the list. The order of the input is kept: "rust" stays
  // ahead of "python" although it sorts after it.
  ASSERT_EQ(seven->by_lang.size(), 2u);
  // The extra parentheses keep the comma between the pair's template arguments from splitting the
  // macro's argument list.
  EXPECT_EQ(seven->by_lang[0], (std::pair<std::string, std::uint64_t>("rust", 2)));

  auto degraded = read_stats(parse_status_json(stats_with(R"("resolver_degradation":{"tier3_import_boost_skipped":false,)"
                                              R"("stages_skipped":[],"semantics":"s"})")));
  ASSERT_TRUE(degraded.ok());
  ASSERT_TRUE(degraded->resolver_degradation->stages_skipped.has_value());
  EXPECT_TRUE(degraded->resolver_degradation->stages_skipped->empty());
  auto unreported = read_stats(parse_status_json(stats_with(R"("resolver_degradation":{"tier3_import_boost_skipped":false,)"
                                                R"("stages_skipped":null,"semantics":"s"})")));
  ASSERT_TRUE(unreported.ok());
  EXPECT_FALSE(unreported->resolver_degradation->stages_skipped.has_value());

  // The percentage is written as the integer 50 and must be read into a floating-point field. The
  // reverse is refused: the table above shows 2.5 rejected for u64 counts.
  auto pct = read_stats(parse_status_json(stats_with(R"("lang_resolution":[["rust",4,50]])")));
  ASSERT_TRUE(pct.ok());
  EXPECT_EQ(pct->lang_resolution[0].resolved_pct, 50.0);
}

// What the daemon writes, the client reads back whole.
TEST(StatusReaders, ReadsWhatTheDaemonWrites) {
  // Fills nested and optional records with recognisable values, then passes the result of
  // `to_wire` straight to `read_stats` with no JSON text in between. A field name or type that
  // differs between writer and reader shows up here, but only for fields that are set and checked
  // below.
  Stats stats;
  stats.files = 7;
  stats.by_lang = {{"rust", 7}};
  stats.root = "/p";
  stats.schema_version = 71;
  stats.resolve_progress = ResolveProgress{};
  stats.resolve_progress->semantics = "s";
  // Initialised by position, so the order of the members matters: the last value is `scope`, which
  // is read back below as "full". Reordering the struct's members means revisiting this line.
  stats.resolve_progress->stage_budgets.push_back({"tier3", 5, 9, true, "full"});
  stats.plugin_activation = ActivationDisclosure{};
  stats.plugin_activation->worker_containment = WorkerContainment{"unconfined", "not_requested", "linux/x86_64", "n"};
  stats.plugin_activation->semantics = "d";
  stats.writer_blocked = WriterBlocked{1, 2, 3, "busy", "h"};
  stats.kind_resolution.push_back({"call", true, 4, 2, 50.0});
  auto back = read_stats(wire::to_wire(stats));
  // The streamed text is evaluated only when the assertion fails, so `error()` is not called on a
  // successful result.
  ASSERT_TRUE(back.ok()) << back.error().one_line();
  EXPECT_EQ(back->files, 7u);
  EXPECT_EQ(back->root, "/p");
  EXPECT_EQ(back->schema_version, 71u);
  EXPECT_EQ(back->resolve_progress->stage_budgets[0].scope, "full");
  EXPECT_EQ(back->plugin_activation->worker_containment->target, "linux/x86_64");
  EXPECT_EQ(back->writer_blocked->attempts, 3u);
  EXPECT_EQ(back->kind_resolution[0].resolved_pct, 50.0);
  Freshness f;
  f.state = "metadata_agrees";
  // The three counts differ on purpose of the check: 2 files, 3 names and 1 path. If the writer
  // and the reader disagreed about which count is which, one of the comparisons below would fail.
  f.resolution_pending = ResolutionPending{2, {"a.py", "b.py"}, true, 3, 1};
  auto fresh = read_freshness(wire::to_wire(f));
  ASSERT_TRUE(fresh.ok()) << fresh.error().one_line();
  // Tests that the optional holds a record, and must be fatal because the lines after it
  // dereference it.
  ASSERT_TRUE(fresh->resolution_pending);
  EXPECT_EQ(fresh->resolution_pending->files, (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(fresh->resolution_pending->files_waiting, 2u);
  EXPECT_TRUE(fresh->resolution_pending->files_truncated);
  EXPECT_EQ(fresh->resolution_pending->names_waiting, 3u);
  EXPECT_EQ(fresh->resolution_pending->paths_waiting, 1u);
}

TEST(StatusReaders, PathClaimsEdgeCasesWithTheirTexts) {
  struct Case {
    std::string json;
    std::string expected;
  };
  // Brackets mean different things by depth. `[[]]` is the record in array form with an empty
  // claims list and is accepted, while `{"claims":[[]]}` holds one claim with no elements and is
  // refused. A claim needs its first two elements, path and kind; the other two may be left out.
  const Case cases[] = {
      {R"({"claims":[]})", "ok"},
      {R"([[]])", "ok"},
      {R"([])", "invalid length 0, expected struct PathClaims with 7 elements"},
      {R"({"claims":[],"packages_consulted":null})", "invalid type: null, expected usize"},
      {R"({"claims":[],"requested_not_installed":null})", "ok"},
      {R"({"claims":[],"signature_refusals":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"packages_consulted":1})", "missing field `claims`"},
      {R"("x")", "invalid type: string \"x\", expected struct PathClaims"},
      {R"({"claims":null})", "invalid type: null, expected a sequence"},
      {R"({"claims":[["a.rs","code"]]})", "ok"},
      {R"({"claims":[["a.rs"]]})", "invalid length 1, expected struct PathClaim with 4 elements"},
      {R"({"claims":[[]]})", "invalid length 0, expected struct PathClaim with 4 elements"},
      {R"({"claims":[["a.rs","code",null,null,1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"claims":[{"path":"a","kind":null}]})", "invalid type: null, expected a string"},
      {R"({"claims":[{"path":"a"}]})", "missing field `kind`"},
      {R"({"claims":[{}]})", "missing field `path`"},
      {R"({"claims":[{"path":"a","kind":"text","reason":null}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_outcome(read_path_claims(parse_status_json(c.json))), c.expected) << c.json;

  // Three levels of array: the record, its claims list, and one claim. The positions left out at
  // both record levels must give 0 for the count and no value for the optionals.
  auto one = read_path_claims(parse_status_json(R"([[["a.rs","code"]]])"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->packages_consulted, 0u);
  EXPECT_FALSE(one->package_scope.has_value());
  EXPECT_FALSE(one->claims[0].reason.has_value());
  EXPECT_EQ(one->claims[0].kind, "code");
}

// There are two layers to tell apart: the result says whether the reading succeeded, and the
// optional inside it says whether there was a record. Null is a success with an empty optional,
// not an error.
TEST(StatusReaders, ResolveProgressAloneAcceptsNull) {
  auto none = read_resolve_progress(Json());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = read_resolve_progress(parse_status_json(progress_with("")));
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->has_value());
  // The star unwraps the result and the arrow then goes through the optional, hence the
  // `has_value` check just before.
  EXPECT_TRUE((*some)->stage_budgets.empty());
}

// The envelope is read from the response text: repeated record members are
// refused there with their position, and the read evidence follows the
// same rules as every other record.
TEST(StatusReaders, EnvelopeAndEvidenceFromText) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // One complete revision in object form, spliced into the text further down; the table's own rows
  // use the array form as well.
  const std::string rev = R"({"incarnation":"i","commit_nonce":"n","revision":1})";
  // Columns count from 1 and point at the last character read: in `{"id":1,"id":1}` column 12 is
  // the closing quote of the second `id`. The text path words one refusal differently from the
  // value path: an extra array element gives "trailing characters" instead of "expected fewer
  // elements in array".
  const Case cases[] = {
      {R"({"id":1,"result":null})", "ok"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"index_reads":{"reads":{},"reads":{},"unreported":false},"id":1})", "duplicate field `reads`"},
      {R"({"index_reads":{"unreported":false},"id":1})", "missing field `reads`"},
      {R"({"index_reads":{},"id":1})", "missing field `reads`"},
      {R"({"index_reads":5,"id":1})", "invalid type: integer `5`, expected struct ReadEvidence"},
      {R"({"index_reads":{"reads":[],"unreported":false},"id":1})", "invalid type: sequence, expected a map"},
      {R"({"index_reads":{"reads":{"a":{}},"unreported":false},"id":1})", "invalid type: map, expected a sequence"},
      {R"({"index_reads":{"reads":{"a":[["i","n"]]},"unreported":false},"id":1})",
       "invalid length 2, expected struct ContentRevision with 3 elements"},
      {R"({"index_reads":{"reads":{"a":[["i","n",1,2]]},"unreported":false},"id":1})", "trailing characters"},
      {R"({"index_reads":{"reads":{"a":[["i","n",9223372036854775808]]},"unreported":false},"id":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"index_reads":{"reads":{"a":[["i","n",1.0]]},"unreported":false},"id":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"index_reads":{"reads":{"a":[{"incarnation":"i","commit_nonce":"n","revision":1,"x":[1]}]},)"
       R"("unreported":false},"id":1})",
       "ok"},
      {R"({"id":1,"error":{"message":"m"}})", "missing field `code`"},
      {R"({"id":1,"error":{"code":2147483648,"message":"m"}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"error":[-2]})", "invalid length 1, expected struct RpcError with 3 elements"},
      {R"({"id":1,"error":[-2,"unknown method: x"]})", "ok"},
      {R"([null,1])", "ok"},
      {R"({"id":1}  )" "\n", "ok"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
          "column 0"},
  };
  for (const auto& c : cases) {
    auto r = rpc::decode_response(c.body);
    std::string got = r.ok() ? "ok" : r.error().one_line();
    // Rows that state a position, and "ok", must match in full. The other rows give just the start
    // of the message, so the position that may follow it is not pinned.
    if (c.expected == "ok" || c.expected.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got, c.expected) << c.body;
    } else {
      // `substr` shortens its count when the text is shorter than expected, so an unexpected "ok"
      // is compared as it is and fails normally.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body;
    }
  }

  // "b" is written before "a" and holds one revision against two for "a". The checks below can
  // thus tell that the entries come out ordered by name, and that each list stayed with its own
  // key.
  auto sorted = rpc::decode_response(R"({"index_reads":{"reads":{"b":[)" + rev + R"(],"a":[)" + rev + "," + rev +
                                     R"(]},"unreported":true},"id":3})");
  ASSERT_TRUE(sorted.ok());
  ASSERT_EQ(sorted->index_reads->reads.size(), 2u);
  EXPECT_EQ(sorted->index_reads->reads.begin()->first, "a");
  EXPECT_EQ(sorted->index_reads->reads.begin()->second.size(), 2u);
  EXPECT_TRUE(sorted->index_reads->unreported);
  // A null `index_reads` counts as no evidence, unlike the number 5 in the table, which is
  // refused.
  auto null_reads = rpc::decode_response(R"({"index_reads":null,"id":1})");
  ASSERT_TRUE(null_reads.ok());
  EXPECT_FALSE(null_reads->index_reads.has_value());
}

// The array form is ordered pid, cause, time, while an object may give its members in any order
// and with unknown ones added. A trailing newline is accepted in the text.
TEST(StatusReaders, ExitRecordForms) {
  EXPECT_EQ(status_outcome(parse_exit_record(R"({"cause":"idle","pid":7,"at_unix_s":1,"more":[1]})")), "ok");
  EXPECT_EQ(status_outcome(parse_exit_record(R"([7,"idle",1])" "\n")), "ok");
  EXPECT_EQ(status_outcome(parse_exit_record(R"({"pid":-1,"cause":"c","at_unix_s":1})")),
            "invalid value: integer `-1`, expected u32");
  // 4294967296 is one above the largest u32, so it must be refused rather than wrapped to 0.
  EXPECT_EQ(status_outcome(parse_exit_record(R"({"pid":4294967296,"cause":"c","at_unix_s":1})")),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(status_outcome(parse_exit_record(R"({"pid":1,"cause":"c"})")), "missing field `at_unix_s`");
  // This record is parsed from text, where a repeated member is refused instead of the later one
  // winning. This check and the next, a second JSON value after the record, require a refusal but
  // leave its wording open.
  EXPECT_NE(status_outcome(parse_exit_record(R"({"pid":1,"pid":1,"cause":"c","at_unix_s":1})")), "ok");
  EXPECT_NE(status_outcome(parse_exit_record(R"([7,"idle",1] [])")), "ok");
}

}  // namespace
}  // namespace vossik::daemon::status
