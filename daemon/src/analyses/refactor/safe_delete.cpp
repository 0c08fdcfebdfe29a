/*
 * Collects the evidence about deleting one symbol into a single response. safe_delete_evidence
 * loads the subject first, and its name, language and path steer the later queries for resolved
 * uses, same-name references, text occurrences and orphans. The files with resolved uses go to
 * collect_text_evidence as known paths, so the reference queries have to come before the text
 * scan. Reason codes are derived once these channels are filled; the member census then adds its
 * own code, and the list is sorted.
 */
#include <algorithm>

#include "analyses/refactor/member_census_internal.hpp"
#include "analyses/refactor/refactor_evidence_internal.hpp"
#include "analyses/refactor/text_evidence_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/test_path.hpp"

namespace vossik::daemon {

namespace {

// A linear search instead of a set, so that the list keeps the order in which paths were first
// seen.
void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

// An id without a row in the given scope yields an empty optional, which callers must tell apart
// from a failed query. The language is that of the file, not of the symbol row.
Result<std::optional<SymbolSubject>> load_symbol_subject(indexer::db::Connection& conn, const GenerationScope& scope,
                                                         std::int64_t symbol_id) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.name, f.path, f.lang, s.file_id FROM symbols s "
                                                            "JOIN files f ON f.id = s.file_id WHERE s.id = ?1 " +
                                                                active_generation_clause(scope, "s.generation_id")));
  VOSSIK_TRY(st.bind_values(symbol_id));
  VOSSIK_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<SymbolSubject>();
  SymbolSubject s;
  VOSSIK_TRY_ASSIGN(s.name, st.text(0));
  VOSSIK_TRY_ASSIGN(s.path, st.text(1));
  VOSSIK_TRY_ASSIGN(s.lang, st.text(2));
  VOSSIK_TRY_ASSIGN(s.file_id, st.i64(3));
  while (true) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return std::optional<SymbolSubject>(std::move(s));
}

Result<std::optional<SafeDeleteResp>> safe_delete_evidence(indexer::db::Connection& conn, std::int64_t symbol_id) {
  // Read once and passed on, so that all channels describe the same generation scope.
  GenerationScope scope = read_generation_scope(conn);
  const std::string gen_r = active_generation_clause(scope, "r.generation_id");
  const std::string gen_s = active_generation_clause(scope, "s.generation_id");
  VOSSIK_TRY_ASSIGN(auto subject, load_symbol_subject(conn, scope, symbol_id));
  if (!subject) return std::optional<SafeDeleteResp>();

  SafeDeleteResp resp;
  resp.symbol_id = symbol_id;
  resp.name = subject->name;
  resp.path = subject->path;

  // Bit 32 marks a test reference, as in role_name. Five references, two of them with that bit,
  // give 5 resolved and 3 production.
  VOSSIK_TRY_ASSIGN(sql::Stmt resolved,
                    sql::Stmt::prepare(conn, "SELECT COUNT(*), COALESCE(SUM((r.roles & 32) = 0), 0) FROM refs r WHERE "
                                             "r.target_id = ?1 " + gen_r));
  VOSSIK_TRY(resolved.bind_values(symbol_id));
  VOSSIK_TRY_ASSIGN(bool counted, resolved.step());
  if (counted) {
    VOSSIK_TRY_ASSIGN(resp.resolved_refs, resolved.u64(0));
    VOSSIK_TRY_ASSIGN(resp.resolved_production_refs, resolved.u64(1));
    while (true) {
      VOSSIK_TRY_ASSIGN(bool more, resolved.step());
      if (!more) break;
    }
  }

  // The list stops at the limit while the count above does not, so the two can differ.
  // read_bound_uses takes the columns by position: path, line, kind, roles.
  VOSSIK_TRY_ASSIGN(sql::Stmt handles, sql::Stmt::prepare(conn, std::string(kBoundUseRows) + " " + gen_r +
                                                                 " ORDER BY f.path, r.start_line LIMIT ?2"));
  VOSSIK_TRY(handles.bind_values(symbol_id, kResolvedHandleLimit));
  VOSSIK_TRY_ASSIGN(resp.resolved_handles, read_bound_uses(handles));

  std::uint64_t same_name_total = 0;
  // The total includes references that did resolve, even to another symbol of the same name,
  // because it is the denominator of the resolution rate.
  VOSSIK_TRY_ASSIGN(sql::Stmt same,
                    sql::Stmt::prepare(conn, "SELECT COUNT(*), COALESCE(SUM(r.target_id IS NULL), 0), "
                                             "COALESCE(SUM(r.target_id IS NULL AND (r.roles & 32) = 0), 0) FROM refs r "
                                             "JOIN files f ON f.id = r.file_id WHERE r.name = ?1 AND f.lang = ?2 AND "
                                             "r.kind != 'binding' " + gen_r));
  VOSSIK_TRY(same.bind_values(subject->name, subject->lang));
  VOSSIK_TRY_ASSIGN(bool same_row, same.step());
  std::uint64_t unresolved_production = 0;
  if (same_row) {
    VOSSIK_TRY_ASSIGN(same_name_total, same.u64(0));
    VOSSIK_TRY_ASSIGN(resp.same_name_unresolved, same.u64(1));
    VOSSIK_TRY_ASSIGN(unresolved_production, same.u64(2));
    while (true) {
      VOSSIK_TRY_ASSIGN(bool more, same.step());
      if (!more) break;
    }
  }
  resp.same_name_unresolved_production = unresolved_production;

  // Files where the symbol is bound by something other than an import. The text scan checks these
  // line by line, while in other files one whole-word hit is enough to list them. A file that only
  // imports the symbol therefore stays out of this query's result. The defining file is added by
  // hand, since it may hold no reference at all; a duplicate does no harm, as the scan turns the
  // list into a set.
  std::vector<std::string> known;
  VOSSIK_TRY_ASSIGN(sql::Stmt files, sql::Stmt::prepare(conn, "SELECT DISTINCT f.path FROM refs r JOIN files f ON f.id = "
                                                               "r.file_id WHERE r.target_id = ?1 AND r.kind != 'import' " +
                                                                   gen_r));
  VOSSIK_TRY(files.bind_values(symbol_id));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, files.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::string path, files.text(0));
    known.push_back(std::move(path));
  }
  known.push_back(subject->path);

  VOSSIK_TRY_ASSIGN(TextEvidence text, collect_text_evidence(conn, scope, subject->name, known));
  resp.text_occurrence_files = text.text_occurrence_files;
  // One file can have several uncovered lines, but its path should appear once.
  for (const auto& u : text.uncovered_occurrences) add_unique(resp.text_occurrence_files, u.path);

  // The defining file: more whole-word occurrences than the index records there.
  if (text.scanned) {
    // Fetched by path because the scan's window is cut in path order and may end before this file.
    VOSSIK_TRY_ASSIGN(sql::Stmt own, sql::Stmt::prepare(conn, "SELECT t.content FROM files_fts t JOIN files f ON f.id = "
                                                               "t.rowid WHERE f.path = ?1"));
    VOSSIK_TRY(own.bind_values(subject->path));
    VOSSIK_TRY_ASSIGN(bool has_text, own.step());
    if (has_text) {
      std::string content = own.raw_text(0);
      while (true) {
        VOSSIK_TRY_ASSIGN(bool more, own.step());
        if (!more) break;
      }
      const std::uint64_t written = count_word_occurrences(content, subject->name);
      // The declaration itself is one of the written words, so symbols are added to references.
      // With 5 words in the text, 1 symbol and 3 references, 5 > 4 lists the file.
      VOSSIK_TRY_ASSIGN(std::int64_t recorded,
                        sql::query_row(conn,
                                       "SELECT (SELECT COUNT(*) FROM symbols s WHERE s.file_id = ?1 AND s.name = ?2 " +
                                           gen_s + ") + (SELECT COUNT(*) FROM refs r WHERE r.file_id = ?1 AND r.name = ?2 " +
                                           gen_r + ")",
                                       std::vector<sql::Value>{subject->file_id, subject->name},
                                       [](const sql::Stmt& s) { return s.i64(0); }));
      if (static_cast<std::int64_t>(written) > recorded) add_unique(resp.text_occurrence_files, subject->path);
      // Set whether or not a surplus was found: it says that the comparison took place, not how it
      // came out.
      text.window.defining_file_verified = true;
    }
  }

  const std::string pred = active_generation_predicate(scope, "s.generation_id");
  // Finds symbols whose incoming edges all start at this one. With edges A to B, A to C and D to
  // C, asking about A lists B but not C. The innermost SELECT limits the search for other sources
  // to this symbol's own targets.
  VOSSIK_TRY_ASSIGN(sql::Stmt orphans,
                    sql::Stmt::prepare(conn, "SELECT s.name, f.path, s.start_line FROM symbol_edges e JOIN symbols s ON "
                                             "s.id = e.to_id AND " +
                                                 pred +
                                                 " JOIN files f ON f.id = s.file_id WHERE e.from_id = ?1 AND e.to_id != "
                                                 "?1 AND e.to_id NOT IN (SELECT e2.to_id FROM symbol_edges e2 WHERE "
                                                 "e2.from_id != ?1 AND e2.to_id IN (SELECT to_id FROM symbol_edges WHERE "
                                                 "from_id = ?1)) ORDER BY f.path LIMIT ?2"));
  VOSSIK_TRY(orphans.bind_values(symbol_id, kOrphanLimit));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, orphans.step());
    if (!row) break;
    UseHandle h;
    VOSSIK_TRY_ASSIGN(std::string name, orphans.text(0));
    VOSSIK_TRY_ASSIGN(h.path, orphans.text(1));
    VOSSIK_TRY_ASSIGN(std::int64_t line, orphans.i64(2));
    h.line = static_cast<std::uint32_t>(line);
    h.kind = "orphan_candidate";
    // The edge query selects no role bits, so the role comes from the path here.
    h.role = indexer::db::is_test_path(h.path) ? "test" : "production";
    h.symbol = std::move(name);
    resp.newly_orphaned.push_back(std::move(h));
  }

  if (resp.resolved_refs > 0) resp.reasons.push_back("has_resolved_references");
  if (!resp.text_occurrence_files.empty()) resp.reasons.push_back("text_occurrences_found");
  // Unlinked matches become a reason only when nothing resolved: 0 resolved and 3 unresolved give
  // this code, 2 resolved and 3 unresolved do not.
  if (resp.resolved_refs == 0 && resp.same_name_unresolved > 0) resp.reasons.push_back("name_matches_only");
  // "No evidence" is a claim about every channel: when the text channel
  // never ran (a name under the trigram minimum), a use only it could have
  // seen may be there, so the verdict says so instead.
  if (resp.reasons.empty()) resp.reasons.push_back(text.scanned ? "no_evidence_of_use" : "evidence_channel_dark");

  // Runs after the check for an empty list, so its code stands beside no_evidence_of_use and does
  // not suppress it.
  VOSSIK_TRY_ASSIGN(MemberCensusBasis census, member_census(conn, scope, symbol_id));
  if (inherited_surface_unknown(census)) resp.reasons.push_back("inherited_surface_unknown");
  sort_reasons(resp.reasons);

  // Reads text.window, so it must stay ahead of the move below. The first test is true from 21
  // resolved references on. Exactly 20 orphans count as truncated, because the query stops there
  // and cannot show whether more exist.
  resp.truncated = resp.resolved_refs >= static_cast<std::uint64_t>(kResolvedHandleLimit) + 1 || text.truncated ||
                   text.window.saturated || resp.newly_orphaned.size() == static_cast<std::size_t>(kOrphanLimit);
  // No same-name reference at all gives 100 and avoids dividing by zero. Ten with 4 unresolved
  // give 60. The unresolved ones are a subset of the total, so the unsigned subtraction cannot
  // wrap.
  resp.name_resolution_rate_pct =
      same_name_total == 0 ? 100.0
                           : static_cast<double>(same_name_total - resp.same_name_unresolved) * 100.0 /
                                 static_cast<double>(same_name_total);
  resp.text_scan_reliable = text.scanned;
  resp.text_candidate_window = std::move(text.window);
  resp.member_census_basis = std::move(census);
  resp.graph_semantics = std::string(kEvidenceScopeSemantics);
  resp.authoritative_for_refactor = false;
  resp.verification = std::string(kSafeDeleteAdvice);
  return std::optional<SafeDeleteResp>(std::move(resp));
}

}  // namespace vossik::daemon
