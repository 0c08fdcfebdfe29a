// The project overview reply as a function of what the index answered: its
// field order and omissions, the rounding, the caps, the linked-project
// rows, the package-update forms and the build comparison.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/orientation/project_overview_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Returns the keys in iteration order. `ordered_json` iterates in insertion order, so comparing
// the result with a vector checks the order of the fields as well as which are present. The plain
// `nlohmann::json` type would sort the keys and hide a change of order.
std::vector<std::string> overview_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Holds the store refusal and one more block constant, so a test varies only the reads, the linked
// projects and the build. With the defaults, a null pointer and an empty optional, the reply has
// no `linked_projects` and no `daemon_build` key.
Json reply_of(const OverviewReads& reads, const LinkedProjects* linked = nullptr,
              std::optional<Json> build = std::nullopt) {
  return project_overview_reply(reads, linked, std::string("store_unavailable: x"),
                                Json{{"availability", "unavailable"}}, std::move(build));
}

// Default reads separate two kinds of absence: keys such as `resolution`, `state` and
// `file_health` vanish, while counts, lists and the blocks checked below stay. The exact key list
// fails if a field moves from one kind to the other.
TEST(ProjectOverview, NothingOptionalReportedKeepsEveryBlockInItsUnavailableForm) {
  OverviewReads reads;
  Json reply = reply_of(reads);
  EXPECT_EQ(overview_keys_of(reply),
            (std::vector<std::string>{"files", "symbols", "refs", "refs_resolved", "imports", "parse_errors",
                                      "extraction_diagnostics", "extraction_grant_refusals", "languages",
                                      "entry_points", "entry_points_total", "entry_points_truncated",
                                      "top_referenced_symbols", "plugin_activation", "symbol_blind_extensions",
                                      "activation_available", "package_updates", "count_basis"}));
  // Streaming `block` into the assertion names the key that failed, which the loop would otherwise
  // hide.
  for (const char* block : {"extraction_diagnostics", "extraction_grant_refusals", "plugin_activation",
                            "symbol_blind_extensions", "activation_available", "count_basis"})
    EXPECT_EQ(reply[block]["availability"], "unavailable") << block;
  // An empty language list must encode as an array, not as null or a missing key.
  EXPECT_EQ(reply["languages"].dump(), "[]");
  // The refusal text given to `reply_of` has to arrive here unchanged.
  EXPECT_EQ(reply["plugin_activation"]["package_store"]["refusal"], "store_unavailable: x");
}

// Fills each optional read so that every conditional key appears at once, which fixes where each
// one sits among the keys that are always there. A new field in the reply must be added to the
// list below at its exact place.
TEST(ProjectOverview, EveryFieldInOrder) {
  OverviewReads reads;
  daemon::Stats& s = reads.stats;
  s.files = 3;
  s.by_lang = {{"python", 2}, {"rust", 1}};
  s.last_indexed_at = 77;
  // 33.349 rounds plainly to 33.3. 12.25 is exact in binary, so it is a true tie at one decimal:
  // rounding half to even would give 12.2, and the test wants 12.3. The NaN sits on a row with 0
  // refs.
  s.lang_resolution = {{"python", 10, 33.349}, {"rust", 4, 12.25}, {"ruby", 0, std::nan("")}, {"go", 2, 50.0}};
  s.kind_resolution = {daemon::KindResolution{"call", false, 4, 2, 50.0}};
  s.parse_error_files = {daemon::ParseErrorFile{"a.py", "python", "bad"}};
  // The two empty optionals must leave no key behind: the dump checked below holds just the flag
  // and `semantics`, with no nulls.
  s.resolver_degradation = daemon::ResolverDegradation{false, std::nullopt, std::nullopt, "deg"};
  s.state = "ready";
  s.state_detail = "idle";
  // The optional must be given a value before the next line writes through `->`. The other members
  // keep their defaults, which the dump below shows as false, 0 and an empty list.
  s.resolve_progress = daemon::ResolveProgress{};
  s.resolve_progress->semantics = "rp";
  reads.entry_points = {daemon::FileRow{1, "main.py", "python", 10}};
  reads.top_referenced = {daemon::ReferencedSymbol{"helper", "function", 9}};
  // After the path, the numbers follow the order of the encoded row: refs, resolved, no_candidate,
  // internal_missed, unresolved_qualified, unresolved_bare. The resolved counts give R = 2 + 1 = 3
  // and the internal misses give M = 1 + 0 = 1.
  reads.health = std::vector<daemon::FileResolution>{{"a.py", 4, 2, 0, 1, 0, 1}, {"b.py", 1, 1, 0, 0, 0, 0}};
  LinkedProjects linked;
  linked.rows.push_back(Json{{"name", "lib"}});
  linked.package_set_semantics = "HOW";
  Json build = Json{{"availability", "unavailable"}};
  // `build` is copied into the by-value parameter, and only that copy is moved from, so the same
  // object can be passed again at the end of the test.
  Json reply = reply_of(reads, &linked, build);
  EXPECT_EQ(overview_keys_of(reply),
            (std::vector<std::string>{
                "files", "symbols", "refs", "refs_resolved", "resolution", "resolution_by_kind",
                "resolution_by_kind_semantics", "imports", "parse_errors", "extraction_diagnostics",
                "extraction_grant_refusals", "languages", "entry_points", "entry_points_total",
                "entry_points_truncated", "top_referenced_symbols", "last_indexed_at_ns", "parse_error_files",
                "resolver_degradation", "linked_projects", "linked_projects_package_set_semantics", "state",
                "state_detail", "resolve_progress", "file_health", "file_health_total", "file_health_truncated",
                "internal_resolution_pct", "internal_resolution_resolved", "internal_resolution_refs",
                "plugin_activation", "symbol_blind_extensions", "activation_available", "package_updates",
                "count_basis", "daemon_build"}));
  // Halves away from zero (122.5 -> 123), NaN as null, whole values with ".0".
  EXPECT_EQ(reply["resolution"].dump(), R"([["python",10,33.3],["rust",4,12.3],["ruby",0,null],["go",2,50.0]])");
  EXPECT_EQ(reply["resolution_by_kind"].dump(),
            R"([{"ref_kind":"call","qualifier_captured":false,"refs":4,"resolved":2,"resolved_pct":50.0}])");
  // Pins the length of the text in bytes, not its words. Any edit that changes the length needs a
  // new number here.
  EXPECT_EQ(reply["resolution_by_kind_semantics"].get<std::string>().size(), 368u);
  EXPECT_EQ(reply["languages"].dump(), R"([["python",2],["rust",1]])");
  EXPECT_EQ(reply["top_referenced_symbols"].dump(), R"([{"name":"helper","kind":"function","ref_count":9}])");
  EXPECT_EQ(reply["resolver_degradation"].dump(), R"({"tier3_import_boost_skipped":false,"semantics":"deg"})");
  EXPECT_EQ(reply["resolve_progress"].dump(),
            R"({"active":false,"pass_seq":0,"heartbeat_ticks":0,"cancel_requested":false,"stage_budgets":[],"semantics":"rp"})");
  // R = 3, M = 1.
  EXPECT_EQ(reply["internal_resolution_pct"].dump(), "75.0");
  EXPECT_EQ(reply["internal_resolution_resolved"], 3);
  // The denominator is R + M = 4, not the 4 + 1 = 5 refs of the two files: the unresolved bare ref
  // of `a.py` is left out. That gives 100 * 3 / 4 = 75.0.
  EXPECT_EQ(reply["internal_resolution_refs"], 4);
  EXPECT_EQ(reply["file_health"][0].dump(),
            R"({"path":"a.py","refs":4,"resolved":2,"no_candidate":0,"internal_missed":1,"unresolved_qualified":0,"unresolved_bare":1})");

  // Re-encoding the same reads gives the same bytes.
  EXPECT_EQ(reply.dump(), reply_of(reads, &linked, build).dump());
}

TEST(ProjectOverview, EntryPointAndHealthCaps) {
  // Each row gets a numbered path, so the test can tell which rows survive the cap and not only
  // how many.
  auto entry_points = [](std::size_t n) {
    OverviewReads reads;
    for (std::size_t i = 0; i < n; ++i) reads.entry_points.push_back(daemon::FileRow{0, "e" + std::to_string(i), "", 0});
    return reply_of(reads);
  };
  Json twenty = entry_points(20);
  // Exactly 20 rows fill the cap without counting as truncated; the flag turns true at 21.
  EXPECT_EQ(twenty["entry_points"].size(), 20u);
  EXPECT_EQ(twenty["entry_points_total"], 20);
  EXPECT_EQ(twenty["entry_points_truncated"], false);
  Json twenty_one = entry_points(21);
  EXPECT_EQ(twenty_one["entry_points"].size(), 20u);
  // Rows are dropped from the end: with `e0` to `e20` given, `e19` is the last one kept. The total
  // is still 21, because it is taken before the cut.
  EXPECT_EQ(twenty_one["entry_points"].back(), "e19");
  EXPECT_EQ(twenty_one["entry_points_total"], 21);
  EXPECT_EQ(twenty_one["entry_points_truncated"], true);

  auto health = [](std::size_t n) {
    OverviewReads reads;
    reads.health = std::vector<daemon::FileResolution>(n, daemon::FileResolution{"p", 1, 1, 0, 0, 0, 0});
    return reply_of(reads);
  };
  Json fifty = health(50);
  EXPECT_EQ(fifty["file_health"].size(), 50u);
  EXPECT_EQ(fifty["file_health_total"], 50);
  EXPECT_EQ(fifty["file_health_truncated"], false);
  Json fifty_one = health(51);
  EXPECT_EQ(fifty_one["file_health"].size(), 50u);
  // Unlike entry points, a truncated health list carries no total. A reader must treat the key as
  // optional and look at `file_health_truncated`.
  EXPECT_FALSE(fifty_one.contains("file_health_total"));
  EXPECT_EQ(fifty_one["file_health_truncated"], true);
  EXPECT_EQ(fifty_one["internal_resolution_resolved"], 50);  // over the kept rows only
  // An engaged but empty vector means the read worked and found nothing, so the total is 0 and the
  // flag false. The list and the percentage are left out. This must stay distinct from the
  // disengaged optional tested last.
  Json none = health(0);
  EXPECT_FALSE(none.contains("file_health"));
  EXPECT_EQ(none["file_health_total"], 0);
  EXPECT_EQ(none["file_health_truncated"], false);
  EXPECT_FALSE(none.contains("internal_resolution_pct"));

  // A failed `index_health` leaves all of them out.
  Json failed = reply_of(OverviewReads{});
  for (const char* key : {"file_health", "file_health_total", "file_health_truncated", "internal_resolution_pct",
                          "internal_resolution_resolved", "internal_resolution_refs"})
    EXPECT_FALSE(failed.contains(key)) << key;
}

// Covers four states of a link: not available, available without stats, stats without activation
// data, and stats with it. Counts appear only when there are stats, and `package_set` is always
// present in one of its two forms.
TEST(ProjectOverview, LinkedProjectRows) {
  const std::filesystem::path root = "/work/app";
  // The empty string is the description, which the row then omits; the flag after it becomes
  // `available`.
  LinkRowInput attaching{"attaching", "/work/lib", "dependency", "", false, std::nullopt};
  LinkRowInput failed{"failed", "/work/app/vendor/lib", "base", "vendored", true, std::nullopt};
  daemon::Stats old_daemon;
  old_daemon.files = 4;
  old_daemon.symbols = 9;
  LinkRowInput older{"older", "/work/app-lib", "sibling", "", true, old_daemon};
  daemon::Stats current = old_daemon;
  current.last_indexed_at = 5;
  // An engaged disclosure is enough to make `package_set` "reported", even with nothing in it:
  // generation and digest then show as null instead of turning the block "unavailable".
  current.plugin_activation = daemon::ActivationDisclosure{};
  current.package_set_consulted = false;
  LinkRowInput reported{"reported", "/elsewhere", "worktree", "", true, current};

  EXPECT_EQ(linked_project_row(attaching, root).dump(),
            R"({"name":"attaching","path":"/work/lib","outside_primary_root":true,"relationship":"dependency",)"
            R"("available":false,"package_set":{"availability":"unavailable"}})");
  EXPECT_EQ(linked_project_row(failed, root).dump(),
            R"({"name":"failed","path":"/work/app/vendor/lib","outside_primary_root":false,"relationship":"base",)"
            R"("description":"vendored","available":true,"package_set":{"availability":"unavailable"}})");
  // Whole components: /work/app-lib is not under /work/app.
  EXPECT_EQ(linked_project_row(older, root).dump(),
            R"({"name":"older","path":"/work/app-lib","outside_primary_root":true,"relationship":"sibling",)"
            R"("available":true,"files":4,"symbols":9,"package_set":{"availability":"unavailable"}})");
  EXPECT_EQ(linked_project_row(reported, root).dump(),
            R"({"name":"reported","path":"/elsewhere","outside_primary_root":true,"relationship":"worktree",)"
            R"("available":true,"last_indexed_at_ns":5,"files":4,"symbols":9,"package_set":{"availability":"reported",)"
            R"("active_generation":null,"active_activation_digest":null,"packages_consulted":false}})");
  // A primary root that could not be made canonical: every link is outside.
  EXPECT_EQ(linked_project_row(failed, std::nullopt)["outside_primary_root"], true);

  // The explanatory text is set only when some row needs it. One reported row gives none; adding
  // the single unavailable row below brings it in.
  EXPECT_FALSE(linked_projects_of({reported}, root).package_set_semantics);
  LinkedProjects mixed = linked_projects_of({reported, attaching}, root);
  // A fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(mixed.package_set_semantics);
  EXPECT_TRUE(mixed.package_set_semantics->starts_with("HOW TO READ `package_set.availability: \"unavailable\"`"));
  EXPECT_EQ(mixed.rows.size(), 2u);
}

// The first argument is a store refusal and the second a load result; each call passes one and
// leaves the other null. The forms must keep "could not tell" apart from "checked, and nothing
// found".
TEST(ProjectOverview, PackageUpdateForms) {
  package::StoreRefusal refusal{"store_unavailable", "neither variable is usable"};
  EXPECT_EQ(package_updates_block(&refusal, nullptr).dump(),
            R"({"availability":"unavailable","reason":"the package store did not resolve (store_unavailable: neither )"
            R"(variable is usable), so this project's update record has no location. NOT a measurement that no update exists"})");
  package::UpdateRecordsLoad absent;
  // A default-constructed load stands for a project with no record yet, so no status is set here.
  EXPECT_EQ(package_updates_block(nullptr, &absent).dump(),
            R"({"availability":"unavailable","reason":"UNKNOWN: no update check has run here"})");
  package::UpdateRecordsLoad unusable;
  unusable.status = package::UpdateRecordsStatus::kUnusable;
  unusable.message = "belongs to /other";
  EXPECT_EQ(package_updates_block(nullptr, &unusable)["reason"],
            "this project's update record could not be used: belongs to /other. NOT a measurement that no update exists");

  package::UpdateRecordsLoad empty;
  empty.status = package::UpdateRecordsStatus::kLoaded;
  // A loaded but empty record is a real answer: "reported" with zero notifications, and no
  // `semantics` text, which comes only once there are packages.
  EXPECT_EQ(package_updates_block(nullptr, &empty).dump(), R"({"availability":"reported","packages":[],"notifications":0})");

  package::UpdateRecordsLoad two = empty;
  package::PackageUpdate fresh;
  fresh.package_id = "a.lang";
  fresh.source = "https://example.org/a";
  fresh.checked_at = "1700000000";
  fresh.state = "up_to_date";
  fresh.current_digest = "sha256:aa";
  package::PackageUpdate unreachable = fresh;
  // Copied from `fresh`, so the two rows differ only in the fields set here.
  unreachable.package_id = "b.lang";
  unreachable.state = "unreachable";
  unreachable.unreachable = "connection refused";
  unreachable.blockers = {package::Blocker{"capability_added", "resolver"}};
  two.record.packages = {fresh, unreachable};
  Json block = package_updates_block(nullptr, &two);
  EXPECT_EQ(overview_keys_of(block), (std::vector<std::string>{"availability", "packages", "notifications", "semantics"}));
  // Two packages give one notification, so the count is not the number of rows.
  EXPECT_EQ(block["notifications"], 1);
  EXPECT_EQ(block["semantics"].get<std::string>().size(), 653u);
  // A package row keeps all its keys whatever its state, so a value that is not set shows as null,
  // as `unreachable` does for the first package.
  EXPECT_EQ(overview_keys_of(block["packages"][0]),
            (std::vector<std::string>{"package_id", "source", "auto_apply", "checked_at_epoch_seconds", "state",
                                      "current_digest", "available_digest", "available_version", "blocked_by",
                                      "unreachable", "summary"}));
  EXPECT_TRUE(block["packages"][0]["unreachable"].is_null());
  EXPECT_EQ(block["packages"][1]["unreachable"], "connection refused");
  EXPECT_EQ(block["packages"][1]["blocked_by"].dump(), R"([{"reason":"capability_added","witness":"resolver"}])");
  // Only checks that a summary exists, which leaves its wording free to change.
  EXPECT_FALSE(block["packages"][0]["summary"].get<std::string>().empty());
}

TEST(ProjectOverview, BuildComparison) {
  // No daemon and a matching daemon both return an empty optional, and the reply then has no
  // `daemon_build` key.
  EXPECT_FALSE(daemon_build_block(daemon::NoDaemon{}));
  EXPECT_FALSE(daemon_build_block(daemon::DaemonMatching{"1.0"}));
  auto skew = daemon_build_block(daemon::DaemonDiffers{"1.1 (b)", "1.0 (a)", 4242});
  ASSERT_TRUE(skew);
  EXPECT_EQ(overview_keys_of(*skew), (std::vector<std::string>{"availability", "skew", "client_version", "daemon_version",
                                                      "daemon_pid", "semantics"}));
  EXPECT_EQ((*skew)["daemon_pid"], 4242);
  EXPECT_EQ((*skew)["skew"], true);
  // A version that could not be read still produces a block, so it cannot pass for a match. It has
  // no `skew` key, since neither true nor false is known, and `why` carries the cause word for
  // word.
  auto unknown = daemon_build_block(daemon::DaemonVersionUnknown{"no daemon registration at /r"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(overview_keys_of(*unknown), (std::vector<std::string>{"availability", "why", "semantics"}));
  EXPECT_EQ((*unknown)["why"], "no daemon registration at /r");
  EXPECT_TRUE((*unknown)["semantics"].get<std::string>().starts_with("This session could NOT read which build"));
}

}  // namespace
}  // namespace vossik::mcp_server
