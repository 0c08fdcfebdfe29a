/*
 * Gathers what the index can say about renaming one symbol: symbols that already bear the new
 * name, unresolved references to either name, the places to edit, and text matches of the old
 * name. Each search adds reasons and counts to one response, and those are then condensed into a
 * status per evidence channel. The channels decide the closing reason, so they are built after
 * every search has run. All queries share one connection and one generation scope read at the
 * start. Lists are cut at fixed limits, and a cut shows up as `truncated`.
 */
#include <algorithm>
#include <iterator>

#include "analyses/refactor/member_census_internal.hpp"
#include "analyses/refactor/refactor_evidence_internal.hpp"
#include "analyses/refactor/text_evidence_internal.hpp"
#include "queries/references/imports_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/test_path.hpp"

namespace vossik::daemon {

namespace {

struct Site {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::string path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};

// Steps past the remaining rows so that the statement has finished before it is bound again or
// left; a failing step is passed on.
Status drain(sql::Stmt& st) {
  while (true) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return {};
  }
}

// "test" for a site in a test path, inside a test module, or whose lines
// hold a reference with the test role; else "production".
Result<std::string> site_role(indexer::db::Connection& conn, const GenerationScope& scope, const Site& site) {
  // The path alone can settle the role, which spares the queries below.
  if (indexer::db::is_test_path(site.path)) return std::string("test");
  VOSSIK_TRY_ASSIGN(sql::Stmt parent, sql::Stmt::prepare(conn, "SELECT parent_id, name, kind FROM symbols s WHERE s.id = "
                                                                "?1 " + active_generation_clause(scope, "s.generation_id")));
  std::optional<std::int64_t> at = site.id;
  // The level limit bounds the walk even if parent ids were to form a loop; a symbol without a
  // parent ends it earlier.
  for (int level = 0; at && level < kRoleParentWalkLimit; ++level) {
    VOSSIK_TRY(parent.bind_values(*at));
    VOSSIK_TRY_ASSIGN(bool found, parent.step());
    if (!found) break;
    VOSSIK_TRY_ASSIGN(auto next, parent.opt_i64(0));
    VOSSIK_TRY_ASSIGN(std::string name, parent.text(1));
    VOSSIK_TRY_ASSIGN(std::string kind, parent.text(2));
    // The columns are read out first, because draining moves the statement off this row.
    VOSSIK_TRY(drain(parent));
    // Level 0 is the site itself: a module with a test name is not counted as lying inside one,
    // only what is nested in it is.
    if (level > 0 && kind == "module" && indexer::db::is_test_name(name)) return std::string("test");
    at = next;
  }
  VOSSIK_TRY_ASSIGN(auto marked,
                    sql::query_row(conn,
                                   "SELECT MAX(CASE WHEN r.roles & 32 THEN 1 ELSE 0 END) FROM refs r WHERE r.file_id = "
                                   "?1 AND r.start_line >= ?2 AND r.start_line <= ?3 " +
                                       active_generation_clause(scope, "r.generation_id"),
                                   std::vector<sql::Value>{site.file_id, site.start_line, site.end_line},
                                   [](const sql::Stmt& s) { return s.opt_i64(0); }));
  // MAX over no rows is NULL, so lines without references give an empty value, which does not
  // equal 1 and falls to production.
  return std::string(marked == 1 ? "test" : "production");
}

// Keeps the first of equal reasons, so ten collisions of one class still give one reason.
void add_reason(std::vector<std::string>& reasons, const std::string& reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

}  // namespace

Result<std::optional<CheckRenameResp>> check_rename_evidence(indexer::db::Connection& conn, std::int64_t symbol_id,
                                                             const std::string& new_name) {
  GenerationScope scope = read_generation_scope(conn);
  const std::string gen_r = active_generation_clause(scope, "r.generation_id");
  const std::string gen_s = active_generation_clause(scope, "s.generation_id");
  VOSSIK_TRY_ASSIGN(auto subject, load_symbol_subject(conn, scope, symbol_id));
  // An empty optional tells the caller that no subject was loaded for this id, as distinct from a
  // failed query.
  if (!subject) return std::optional<CheckRenameResp>();

  CheckRenameResp resp;
  resp.symbol_id = symbol_id;
  resp.old_name = subject->name;
  resp.new_name = new_name;
  const std::string package = lexical_package_of(subject->path);

  // Symbols the new name would meet; PHP names meet regardless of case.
  const std::string match = subject->lang == "php" ? "s.name = ?1 COLLATE NOCASE" : "s.name = ?1";
  VOSSIK_TRY_ASSIGN(sql::Stmt candidates,
                    sql::Stmt::prepare(conn, "SELECT f.path, s.start_line, s.kind, s.visibility, s.file_id, "
                                             "s.end_line, s.id FROM symbols s JOIN files f ON f.id = s.file_id WHERE " +
                                                 match + " AND f.lang = ?2 AND s.kind != 'impl' " + gen_s +
                                                 " ORDER BY f.path LIMIT " + std::to_string(kCollisionCandidateLimit)));
  VOSSIK_TRY(candidates.bind_values(new_name, subject->lang));
  std::size_t candidate_rows = 0;
  struct Candidate {
    Site site;
    std::string kind;
    std::string visibility;
  };
  // The rows are collected first, so the candidate query has run to its end before `site_role`
  // starts its own queries for each of them.
  std::vector<Candidate> rows;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, candidates.step());
    if (!row) break;
    ++candidate_rows;
    Candidate c;
    VOSSIK_TRY_ASSIGN(c.site.path, candidates.text(0));
    VOSSIK_TRY_ASSIGN(c.site.start_line, candidates.i64(1));
    VOSSIK_TRY_ASSIGN(c.kind, candidates.text(2));
    VOSSIK_TRY_ASSIGN(auto visibility, candidates.opt_text(3));
    c.visibility = visibility.value_or("");
    VOSSIK_TRY_ASSIGN(c.site.file_id, candidates.i64(4));
    VOSSIK_TRY_ASSIGN(c.site.end_line, candidates.i64(5));
    VOSSIK_TRY_ASSIGN(c.site.id, candidates.i64(6));
    rows.push_back(std::move(c));
  }
  for (const auto& c : rows) {
    std::string cls;
    // The order of the tests matters: a symbol in the same file would also pass the package test.
    // Narrow visibility is looked at last, so a local symbol still counts as a collision within
    // the subject's own file or package.
    if (c.site.path == subject->path) {
      cls = "collision_same_file";
    } else if (lexical_package_of(c.site.path) == package) {
      cls = "collision_same_package";
    } else if (c.visibility == "local" || c.visibility == "file") {
      continue;
    } else {
      cls = "collision_exported";
    }
    // The reason is added before the handle limit is checked, so a class met after the list is
    // full is still reported.
    add_reason(resp.reasons, cls);
    if (resp.collisions.size() < kCollisionHandleLimit) {
      VOSSIK_TRY_ASSIGN(std::string role, site_role(conn, scope, c.site));
      resp.collisions.push_back(UseHandle{c.site.path, static_cast<std::uint32_t>(c.site.start_line), c.kind, role, {}});
    }
  }

  // One clause serves both names, so the counts for the new and the old name follow the same
  // rules.
  const std::string unresolved_named =
      "FROM refs r JOIN files f ON f.id = r.file_id WHERE r.name = ?1 AND f.lang = ?2 AND r.target_id IS NULL AND "
      "r.kind != 'binding' " +
      gen_r;
  VOSSIK_TRY_ASSIGN(resp.unresolved_refs_named_new,
                    sql::query_row(conn, "SELECT COUNT(*) " + unresolved_named,
                                   std::vector<sql::Value>{new_name, subject->lang},
                                   [](const sql::Stmt& s) { return s.u64(0); }));
  if (resp.unresolved_refs_named_new > 0) add_reason(resp.reasons, "captures_unresolved_refs");
  // The comparison yields 1 for a reference without the test role, so the sum counts production
  // ones: five references, two of them in tests, give 5 and 3. SUM over no rows is NULL, hence the
  // COALESCE.
  VOSSIK_TRY_ASSIGN(sql::Stmt missed, sql::Stmt::prepare(conn, "SELECT COUNT(*), COALESCE(SUM((r.roles & 32) = 0), 0) " +
                                                                   unresolved_named));
  VOSSIK_TRY(missed.bind_values(subject->name, subject->lang));
  VOSSIK_TRY_ASSIGN(bool missed_row, missed.step());
  std::uint64_t same_unresolved = 0, same_production = 0;
  if (missed_row) {
    VOSSIK_TRY_ASSIGN(same_unresolved, missed.u64(0));
    VOSSIK_TRY_ASSIGN(same_production, missed.u64(1));
    VOSSIK_TRY(drain(missed));
  }
  resp.same_name_unresolved = same_unresolved;
  resp.same_name_unresolved_production = same_production;
  if (same_unresolved > 0) add_reason(resp.reasons, "misses_unresolved_refs");

  // An edit site spells the symbol's name: a use through an import alias
  // (`_slugify(v)` after `import slugify as _slugify`) binds to the symbol
  // but keeps its own name through a rename, so it is no edit.
  const std::string spelled =
      std::string(" AND r.name = ?2") + (subject->lang == "php" ? " COLLATE NOCASE " : " ") + gen_r;
  // Counted without a limit, so that the list read below can be compared with it to see whether it
  // was cut.
  VOSSIK_TRY_ASSIGN(resp.edit_sites_total,
                    sql::query_row(conn, "SELECT COUNT(*) FROM refs r WHERE r.target_id = ?1" + spelled,
                                   std::vector<sql::Value>{symbol_id, subject->name},
                                   [](const sql::Stmt& s) { return s.u64(0); }));

  VOSSIK_TRY_ASSIGN(auto span, sql::query_row(conn, "SELECT s.start_line, s.end_line FROM symbols s WHERE s.id = ?1 " + gen_s,
                                              std::vector<sql::Value>{symbol_id},
                                              [](const sql::Stmt& s) -> Result<std::pair<std::int64_t, std::int64_t>> {
                                                VOSSIK_TRY_ASSIGN(std::int64_t a, s.i64(0));
                                                VOSSIK_TRY_ASSIGN(std::int64_t b, s.i64(1));
                                                return std::make_pair(a, b);
                                              }));
  // The definition heads the edit list but is not part of `edit_sites_total`, which counts
  // references only. With three listed uses the total is 3 and the list has four entries.
  Site definition{symbol_id, subject->file_id, subject->path, span.first, span.second};
  VOSSIK_TRY_ASSIGN(std::string definition_role, site_role(conn, scope, definition));
  resp.edit_sites.push_back(
      UseHandle{subject->path, static_cast<std::uint32_t>(span.first), "definition", definition_role, {}});

  VOSSIK_TRY_ASSIGN(sql::Stmt sites, sql::Stmt::prepare(conn, std::string(kBoundUseRows) + spelled +
                                                               " ORDER BY f.path, r.start_line LIMIT ?3"));
  VOSSIK_TRY(sites.bind_values(symbol_id, subject->name, kEditSiteLimit));
  VOSSIK_TRY_ASSIGN(std::vector<UseHandle> uses, read_bound_uses(sites));
  // Taken before the uses are moved out and without the definition, so it compares directly with
  // the total.
  const std::uint64_t listed = uses.size();
  std::move(uses.begin(), uses.end(), std::back_inserter(resp.edit_sites));

  std::vector<std::string> known;
  // The spelling filter is left out on purpose of scope: a file that uses the symbol only under an
  // alias is still a known file.
  VOSSIK_TRY_ASSIGN(sql::Stmt files, sql::Stmt::prepare(conn, "SELECT DISTINCT f.path FROM refs r JOIN files f ON f.id = "
                                                               "r.file_id WHERE r.target_id = ?1 " + gen_r));
  VOSSIK_TRY(files.bind_values(symbol_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, files.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::string path, files.text(0));
    known.push_back(std::move(path));
  }
  // The defining file may hold no reference to its own symbol, so it is added unless the query
  // already gave it.
  if (std::find(known.begin(), known.end(), subject->path) == known.end()) known.push_back(subject->path);
  VOSSIK_TRY_ASSIGN(TextEvidence text, collect_text_evidence(conn, scope, subject->name, known));
  if (!text.uncovered_occurrences.empty()) add_reason(resp.reasons, "uncovered_text_occurrences");
  if (!text.text_occurrence_files.empty()) add_reason(resp.reasons, "text_occurrences_found");

  // Rows skipped for their visibility count too, since the limit applies to the query. A result of
  // exactly the limit is taken as cut, even if nothing more was there.
  const bool capped_collisions = candidate_rows == kCollisionCandidateLimit;
  const bool capped_sites = resp.edit_sites_total > listed;
  resp.truncated = text.window.saturated || text.truncated || capped_collisions ||
                   resp.collisions.size() == kCollisionHandleLimit || capped_sites;

  VOSSIK_TRY_ASSIGN(MemberCensusBasis census, member_census(conn, scope, symbol_id));

  // The order sets which status wins. Without a scan, empty lists prove nothing, so that comes
  // first; a match found counts even when the window was cut; only a full scan without matches is
  // clear.
  auto text_channel = [&](bool has_evidence) -> std::string {
    if (!text.scanned) return "dark";
    if (has_evidence) return "evidence";
    if (text.window.saturated || text.truncated) return "capped";
    return "clear";
  };
  // A channel shows one status, so collisions found in a cut list read as evidence here, and the
  // cut itself is told by `truncated`.
  std::vector<EvidenceChannel> channels = {
      {"collisions", !resp.collisions.empty() ? "evidence" : capped_collisions ? "capped" : "clear"},
      {"captures_unresolved_refs", resp.unresolved_refs_named_new > 0 ? "evidence" : "clear"},
      {"misses_unresolved_refs", same_unresolved > 0 ? "evidence" : "clear"},
      {"resolved_edit_sites", capped_sites ? "capped" : "clear"},
      {"text_occurrences", text_channel(!text.text_occurrence_files.empty())},
      {"uncovered_occurrences", text_channel(!text.uncovered_occurrences.empty())},
      {"inherited_members", inherited_surface_unknown(census) ? "dark" : "clear"},
  };
  const bool all_clear =
      std::all_of(channels.begin(), channels.end(), [](const EvidenceChannel& c) { return c.status == "clear"; });
  // One channel that is capped or dark is enough to withhold this reason, even when no search
  // found anything.
  if (all_clear) {
    resp.reasons.push_back("clean");
  } else if (resp.reasons.empty()) {
    // Reached when nothing was found but some channel could not be fully checked. Dark outranks
    // capped: with one of each, the reason given is the dark one.
    const bool dark =
        std::any_of(channels.begin(), channels.end(), [](const EvidenceChannel& c) { return c.status == "dark"; });
    resp.reasons.push_back(dark ? "evidence_channel_dark" : "evidence_capped");
  }
  sort_reasons(resp.reasons);

  // The lists are moved out only now, because the channels and the `truncated` flag above still
  // read them.
  resp.text_occurrence_files = std::move(text.text_occurrence_files);
  resp.text_scan_reliable = text.scanned;
  resp.text_candidate_window = std::move(text.window);
  resp.uncovered_occurrences = std::move(text.uncovered_occurrences);
  resp.evidence_channels = std::move(channels);
  resp.member_census_basis = std::move(census);
  resp.graph_semantics = std::string(kEvidenceScopeSemantics);
  // Set to false whatever the channels say, so even a result with all channels clear does not
  // claim authority.
  resp.authoritative_for_refactor = false;
  resp.verification = std::string(kCheckRenameAdvice);
  return std::optional<CheckRenameResp>(std::move(resp));
}

}  // namespace vossik::daemon
