/*
 * Resolves a handle by trying ever looser matches and stopping at the first that decides: path,
 * kind and name; then kind and name anywhere with the same signature; then path and kind with the
 * same shape. The queries share one column list, so a single reader turns their rows into
 * candidates, and fingerprints are computed from those rows and compared here, not in SQL. A
 * failed query is returned as an error, apart from the "missing" status.
 */
#include "analyses/identity/symbol_identity_internal.hpp"

#include <algorithm>
#include <optional>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/text/text_rules_internal.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

namespace {

// The fields follow the column order of the SELECT in `resolve_symbol_handle`; a NULL signature
// stays empty.
struct CandidateRow {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::int64_t start_line = 0;
  std::optional<std::string> signature;
};

// `text` must select those six columns in that order, and `values` fill ?1, ?2 and so on.
Result<std::vector<CandidateRow>> query_handle_candidates(Connection& conn, const std::string& text,
                                                          const std::vector<sql::Value>& values) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::prepare_bound(conn, text, values));
  std::vector<CandidateRow> rows;
  VOSSIK_TRY(sql::each_row(st, [&](const sql::Stmt& row) -> Status {
    CandidateRow c;
    VOSSIK_TRY_ASSIGN(c.id, row.i64(0));
    VOSSIK_TRY_ASSIGN(c.name, row.text(1));
    VOSSIK_TRY_ASSIGN(c.kind, row.text(2));
    VOSSIK_TRY_ASSIGN(c.path, row.text(3));
    VOSSIK_TRY_ASSIGN(c.start_line, row.i64(4));
    VOSSIK_TRY_ASSIGN(c.signature, row.opt_text(5));
    rows.push_back(std::move(c));
    return {};
  }));
  return rows;
}

// The queries have no ORDER BY, so sorting keeps the candidate list stable between calls; the id
// settles symbols that start on the same line.
HandleResolution ambiguous_resolution(std::vector<CandidateRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const CandidateRow& a, const CandidateRow& b) {
    return std::tie(a.path, a.start_line, a.id) < std::tie(b.path, b.start_line, b.id);
  });
  HandleResolution r;
  r.status = "ambiguous";
  for (auto& c : rows) {
    r.candidates.push_back(HandleCandidate{c.id, std::move(c.name), std::move(c.kind), std::move(c.path),
                                           static_cast<std::uint32_t>(c.start_line), std::move(c.signature)});
  }
  return r;
}

// `evidence` says what changed since the handle was made and stays empty for an exact match.
HandleResolution found(std::string status, std::int64_t id, std::optional<std::string> evidence = std::nullopt) {
  HandleResolution r;
  r.status = std::move(status);
  r.symbol_id = id;
  r.evidence = std::move(evidence);
  return r;
}

std::string signature_fingerprint(const CandidateRow& c) {
  return fingerprint_text(c.signature ? std::optional<std::string_view>(*c.signature) : std::nullopt);
}

}  // namespace

Result<HandleResolution> resolve_symbol_handle(Connection& conn, const SymbolHandle& handle) {
  GenerationScope scope = read_generation_scope(conn);
  // Ends inside the join condition, so each step appends its own WHERE.
  const std::string base = "SELECT s.id, s.name, s.kind, f.path, s.start_line, s.signature FROM symbols s JOIN files f "
                           "ON f.id = s.file_id AND " +
                           active_generation_predicate(scope, "s.generation_id");

  std::string signature = handle.fingerprint;
  std::optional<std::string> shape;
  // The combined form is 16 characters, a dot at index 16 and 16 more, 33 in all. Any other text
  // is taken whole as the signature fingerprint, which leaves `shape` empty and rules out the last
  // step.
  if (handle.fingerprint.size() == 33 && handle.fingerprint.find('.') == 16) {
    signature = handle.fingerprint.substr(0, 16);
    shape = handle.fingerprint.substr(17);
  }

  // At the path, by kind and name.
  VOSSIK_TRY_ASSIGN(auto at_path, query_handle_candidates(conn,
                                                          base + " WHERE s.kind = ?1 AND f.path = ?2 AND "
                                                                 "(s.qualified_name = ?3 OR (s.qualified_name IS NULL "
                                                                 "AND s.name = ?3))",
                                                          {handle.kind, handle.path, handle.identity_name}));
  // Several symbols of one kind and name at the path, such as overloads, are all offered, even if
  // one of them has the handle's signature.
  if (at_path.size() >= 2) return ambiguous_resolution(std::move(at_path));
  if (at_path.size() == 1) {
    // A single match at the path is accepted whatever its signature; the fingerprint only chooses
    // between "exact" and "signature_changed".
    if (signature_fingerprint(at_path.front()) == signature) return found("exact", at_path.front().id);
    return found("moved_or_changed", at_path.front().id, "signature_changed");
  }

  // Anywhere, by kind and name, with the same signature.
  VOSSIK_TRY_ASSIGN(auto qualified, query_handle_candidates(conn, base + " WHERE s.kind = ?1 AND s.qualified_name = ?2",
                                                            {handle.kind, handle.identity_name}));
  // This query wants a NULL qualified name and the one before it a matching one, so no symbol is
  // in both results. A repeated row would turn a unique match into an ambiguous one.
  VOSSIK_TRY_ASSIGN(auto plain, query_handle_candidates(
                                    conn, base + " WHERE s.kind = ?1 AND s.qualified_name IS NULL AND s.name = ?2",
                                    {handle.kind, handle.identity_name}));
  std::vector<CandidateRow> kept;
  for (auto* rows : {&qualified, &plain}) {
    for (auto& c : *rows) {
      if (signature_fingerprint(c) == signature) kept.push_back(std::move(c));
    }
  }
  // No symbol of this kind and name was found at the handle's path, so a match here lies in
  // another file.
  if (kept.size() == 1) return found("moved_or_changed", kept.front().id, "path_changed");
  if (kept.size() >= 2) return ambiguous_resolution(std::move(kept));

  // A symbol without a signature has no shape worth comparing.
  HandleResolution missing;
  missing.status = "missing";
  if (signature == fingerprint_text(std::string_view())) return missing;

  // At the path, by kind and shape: a rename in place.
  VOSSIK_TRY_ASSIGN(auto same_kind,
                    query_handle_candidates(conn, base + " WHERE s.kind = ?1 AND f.path = ?2", {handle.kind, handle.path}));
  if (!shape) return missing;
  std::vector<CandidateRow> shaped;
  for (auto& c : same_kind) {
    auto sig = c.signature ? std::optional<std::string_view>(*c.signature) : std::nullopt;
    // The row's own name goes in with its signature, since after a rename the handle's name no
    // longer fits.
    if (shape_fingerprint(sig, c.name) == *shape) shaped.push_back(std::move(c));
  }
  if (shaped.empty()) return missing;
  // Even one match is returned as a candidate and not as found, because its name differs from the
  // handle's and only the shape speaks for it.
  return ambiguous_resolution(std::move(shaped));
}

}  // namespace vossik::daemon
