/*
 * Searches the indexed file texts for a name and reports the whole-word occurrences that the
 * symbol and reference tables do not explain. collect_text_evidence takes a path-ordered window of
 * candidates from the full-text index, verifies each with word_occurrence_lines, and for known
 * files subtracts what explained_lines finds. Two separate limits apply, one on candidates and one
 * on the output lists, and they are reported apart as saturated and truncated. The remaining
 * functions order reason codes and turn rows into use handles for the evidence engines.
 */
#include "analyses/refactor/text_evidence_internal.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "queries/sql/sql_internal.hpp"
#include "queries/text/text_rules_internal.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kNeverUsed =
    "this window was never used: the name is under the trigram minimum, so the index was never consulted and no "
    "candidate was ever produced. `saturated: false` here says NOTHING about coverage \u2014 see "
    "`text_scan_reliable`, and use grep for this name";
constexpr std::string_view kNotSaturated =
    "every trigram candidate for this name fell inside the window, so the window cut nothing and "
    "`candidates_available` is the whole candidate set. The OUTPUT list can still be cut \u2014 read `truncated`";
constexpr std::string_view kSaturated =
    "the FTS candidate set was CUT at `candidate_limit` files ordered by PATH, before word-boundary verification "
    "\u2014 `candidates_available` is how many candidates the index actually holds. `text_occurrence_files` "
    "therefore covers an alphabetical PREFIX of the corpus, and an empty or short list is NOT an absence of text "
    "uses";

// Decides where a name ends. Since '$' and '_' count as part of a word, foo is not found in
// foo$bar or foo_bar, but it is in foo-bar.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A trigram index cannot answer for names shorter than three characters. The name is later placed
// between double quotes as it is, so collect_text_evidence relies on this identifier check as
// well.
bool eligible_for_scan(std::string_view name) {
  return name.size() >= kTrigramMinimum && (is_identifier_for_lang("ruby", name) || is_identifier_for_lang("", name));
}

// The lines of one known file: symbols and non-binding references of the
// name the index records on each line.
Result<std::unordered_map<std::int64_t, std::uint64_t>> explained_lines(indexer::db::Connection& conn,
                                                                        const GenerationScope& scope,
                                                                        std::int64_t file_id,
                                                                        const std::string& name) {
  // UNION ALL matters: a line with one symbol and one reference yields two equal rows, which add
  // up to 2, whereas UNION would merge them and leave 1.
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT line, SUM(c) FROM (SELECT s.start_line AS line, COUNT(*) AS c "
                                             "FROM symbols s WHERE s.file_id = ?1 AND s.name = ?2 " +
                                                 active_generation_clause(scope, "s.generation_id") +
                                                 " GROUP BY s.start_line UNION ALL SELECT r.start_line AS line, "
                                                 "COUNT(*) AS c FROM refs r WHERE r.file_id = ?1 AND r.name = ?2 AND "
                                                 "r.kind != 'binding' " +
                                                 active_generation_clause(scope, "r.generation_id") +
                                                 " GROUP BY r.start_line) GROUP BY line"));
  VOSSIK_TRY(st.bind_values(file_id, name));
  std::unordered_map<std::int64_t, std::uint64_t> lines;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) return lines;
    VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(0));
    VOSSIK_TRY_ASSIGN(std::int64_t count, st.i64(1));
    // Clamped before the cast, as a negative number would become a huge unsigned one and explain
    // any count on that line.
    lines[line] = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  }
}

}  // namespace

// Returns pairs of a 1-based line and its number of hits, in ascending line order. For foo in
// "a\nfoo x foo\nfoobar foo" the result is (2, 2) and (3, 1).
std::vector<std::pair<std::uint32_t, std::uint32_t>> word_occurrence_lines(std::string_view text,
                                                                          std::string_view name) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // An empty name would match at every position and never advance the search.
  if (name.empty()) return out;
  std::uint32_t line = 1;
  std::size_t last = 0;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + name.size())) {
    const bool before_ok = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + name.size();
    const bool after_ok = end >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
    if (!before_ok || !after_ok) continue;
    // Counts only the newlines since the last accepted hit, so the text is not recounted from the
    // start each time. A rejected hit leaves both line and last alone, and its newlines are picked
    // up by the next accepted one.
    line += static_cast<std::uint32_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(last),
                                                  text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    // Hits come in text order, so a repeated line can only be the last entry.
    if (!out.empty() && out.back().first == line) {
      ++out.back().second;
    } else {
      out.emplace_back(line, 1);
    }
    last = at;
  }
  return out;
}

std::uint64_t count_word_occurrences(std::string_view text, std::string_view name) {
  std::uint64_t total = 0;
  for (const auto& [line, count] : word_occurrence_lines(text, name)) total += count;
  return total;
}

// Leaves defining_file_verified alone; safe_delete_evidence sets it after its own check of that
// file.
TextCandidateWindow text_window_semantics(std::uint64_t examined, std::uint64_t available, bool saturated) {
  TextCandidateWindow w;
  w.candidate_limit = kTextCandidateLimit;
  w.candidates_examined = examined;
  w.candidates_available = available;
  w.saturated = saturated;
  w.semantics = std::string(saturated ? kSaturated : kNotSaturated);
  return w;
}

Result<TextEvidence> collect_text_evidence(indexer::db::Connection& conn, const GenerationScope& scope,
                                           const std::string& name, const std::vector<std::string>& known_paths) {
  TextEvidence ev;
  // Returns before scanned is set, which is how the caller learns that an empty list here proves
  // nothing.
  if (!eligible_for_scan(name)) {
    ev.window.candidate_limit = kTextCandidateLimit;
    ev.window.semantics = std::string(kNeverUsed);
    return ev;
  }
  const std::unordered_set<std::string> known(known_paths.begin(), known_paths.end());
  // The quotes make the name one phrase for the full-text query. A trigram phrase also matches
  // inside longer words, hence the boundary check on each candidate later.
  const std::string phrase = "\"" + name + "\"";

  // Path and id first, ordered and cut at 201; the content is then read for
  // those rows alone, so the sorter never carries whole file texts.
  VOSSIK_TRY_ASSIGN(sql::Stmt candidates,
                    sql::Stmt::prepare(conn, "SELECT f.path, f.id FROM files_fts t JOIN files f ON f.id = t.rowid "
                                             "WHERE files_fts MATCH ?1 ORDER BY f.path LIMIT " +
                                                 std::to_string(kTextCandidateLimit + 1)));
  VOSSIK_TRY(candidates.bind_values(phrase));
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, candidates.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::string path, candidates.text(0));
    VOSSIK_TRY_ASSIGN(std::int64_t id, candidates.i64(1));
    rows.emplace_back(std::move(path), id);
  }
  // Prepared once and bound anew for each candidate, so each pass steps it to the end before the
  // next one binds.
  VOSSIK_TRY_ASSIGN(sql::Stmt content, sql::Stmt::prepare(conn, "SELECT content FROM files_fts WHERE rowid = ?1"));

  std::uint64_t fetched = 0, examined = 0, available = 0;
  bool saturated = false, stop = false;
  for (std::size_t k = 0;; ++k) {
    // Tested before the limit, so that a set of exactly the limit's size is not reported as cut.
    // With a limit of 200, 200 rows end here with 200 available; 201 rows reach the branch below
    // at k = 200.
    if (k == rows.size()) {
      available = fetched;
      break;
    }
    if (fetched == kTextCandidateLimit) {
      // The row list holds at most one row beyond the limit, so the true number needs a query of
      // its own, run only when the window was cut.
      VOSSIK_TRY_ASSIGN(available, sql::query_row(conn, "SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH ?1",
                                                  std::vector<sql::Value>{phrase},
                                                  [](const sql::Stmt& s) { return s.u64(0); }));
      saturated = true;
      break;
    }
    ++fetched;
    // Once a list is full, the loop still counts rows without reading their text. That keeps
    // available and saturated right, while examined stays at the number of files looked at.
    if (stop) continue;
    ++examined;
    const auto& [path, file_id] = rows[k];
    VOSSIK_TRY(content.bind_values(file_id));
    VOSSIK_TRY_ASSIGN(bool has_text, content.step());
    std::string text;
    if (has_text) {
      text = content.raw_text(0);
      while (true) {
        VOSSIK_TRY_ASSIGN(bool more, content.step());
        if (!more) break;
      }
    }
    auto lines = word_occurrence_lines(text, name);
    if (lines.empty()) continue;
    if (!known.contains(path)) {
      if (ev.text_occurrence_files.size() < kTextEvidenceListCap) {
        ev.text_occurrence_files.push_back(path);
      } else {
        // Set only when a further hit finds the list full, so a list that ends exactly at the cap
        // is not marked truncated.
        stop = true;
      }
      continue;
    }
    VOSSIK_TRY_ASSIGN(auto explained, explained_lines(conn, scope, file_id, name));
    for (const auto& [line, count] : lines) {
      // A line is covered when the index records at least as many uses as the text shows. Three
      // words against 2 recorded are reported with both numbers; 3 against 3 are skipped.
      auto it = explained.find(line);
      const std::uint64_t known_here = it == explained.end() ? 0 : it->second;
      if (known_here >= count) continue;
      if (ev.uncovered_occurrences.size() < kTextEvidenceListCap) {
        ev.uncovered_occurrences.push_back(UncoveredOccurrence{path, line, count, known_here});
      } else {
        stop = true;
        // Leaves only the loop over lines; the outer loop carries on in counting mode.
        break;
      }
    }
  }
  ev.window = text_window_semantics(examined, available, saturated);
  ev.truncated = stop;
  ev.scanned = true;
  return ev;
}

// A lower rank sorts earlier. Codes missing from the table get 9 and follow even "clean";
// no_evidence_of_use is one of them.
int reason_rank(std::string_view reason) {
  static const std::unordered_map<std::string_view, int> ranks = {
      {"collision_same_file", 0},      {"misses_unresolved_refs", 0},    {"has_resolved_references", 0},
      {"uncovered_text_occurrences", 0}, {"text_occurrences_found", 1},  {"collision_same_package", 1},
      {"name_matches_only", 2},        {"collision_exported", 2},        {"captures_unresolved_refs", 3},
      {"evidence_channel_dark", 4},    {"inherited_surface_unknown", 4}, {"evidence_capped", 5},
      {"clean", 8},
  };
  auto it = ranks.find(reason);
  return it == ranks.end() ? 9 : it->second;
}

// The stable sort keeps the order of insertion among equal ranks, so evidence_channel_dark stays
// ahead of inherited_surface_unknown when it was added first.
void sort_reasons(std::vector<std::string>& reasons) {
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const std::string& a, const std::string& b) { return reason_rank(a) < reason_rank(b); });
}

// The mask must agree with the one in the SQL of safe_delete_evidence, or counts and handles would
// disagree about which uses are tests.
std::string role_name(std::int64_t roles) { return (roles & 32) != 0 ? "test" : "production"; }

// The caller prepares and binds the statement; this reads it to the end by column position. A
// failed step or column returns the error and drops the handles read so far.
Result<std::vector<UseHandle>> read_bound_uses(sql::Stmt& rows) {
  std::vector<UseHandle> out;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    UseHandle h;
    VOSSIK_TRY_ASSIGN(h.path, rows.text(0));
    VOSSIK_TRY_ASSIGN(std::int64_t line, rows.i64(1));
    h.line = static_cast<std::uint32_t>(line);
    VOSSIK_TRY_ASSIGN(h.kind, rows.text(2));
    VOSSIK_TRY_ASSIGN(std::int64_t roles, rows.i64(3));
    h.role = role_name(roles);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace vossik::daemon
