/*
 * Turns a filled EvidenceGaps into a Json object, leaving out parts that are absent, empty or
 * false, while `semantics` is written each time. One row helper serves both the top-level partial
 * sources and those inside the census, so their rows have the same shape. Standard exceptions
 * thrown on the way become an Error instead of leaving the function.
 */
#include "encoding/evidence_gaps/evidence_gaps_internal.hpp"

namespace vossik::mcp_server {

// Assigns the array even when there are no rows, giving `[]`, and replaces whatever `object` held
// under `key`.
void insert_partial_source_rows(Json& object, const char* key, const std::vector<ProjectPartialSource>& rows) {
  Json list = Json::array();
  for (const ProjectPartialSource& s : rows) {
    Json row = Json::object();
    row["path"] = s.path;
    row["project"] = s.project;
    row["diagnostics"] = s.diagnostics;
    list.push_back(std::move(row));
  }
  object[key] = std::move(list);
}

Result<Json> partial_sources_to_json(const EvidenceGaps& r) {
  try {
    Json out = Json::object();
    // Absent and empty mean different things: no optional gives no key, while an empty list gives
    // `[]`, which the builder uses when the index has partial sources but the reply names none of
    // them.
    if (r.partial_sources) insert_partial_source_rows(out, "partial_sources", *r.partial_sources);
    if (r.partial_sources_in_index) out["partial_sources_in_index"] = *r.partial_sources_in_index;
    // A plain flag, written only when true. The census below keeps its `truncated` as an optional,
    // so there a known false is written too.
    if (r.partial_sources_truncated) out["partial_sources_truncated"] = true;
    if (!r.partial_sources_unmeasured.empty()) out["partial_sources_unmeasured"] = r.partial_sources_unmeasured;
    if (!r.unmeasured_population.empty()) {
      Json rows = Json::array();
      for (const UnmeasuredSymbol& s : r.unmeasured_population) {
        Json row = Json::object();
        row["symbol_id"] = s.symbol_id;
        row["name"] = s.name;
        row["kind"] = s.kind;
        row["reason"] = s.reason;
        rows.push_back(std::move(row));
      }
      out["unmeasured_population"] = std::move(rows);
    }
    if (r.unmeasured_population_probe_capped) out["unmeasured_population_probe_capped"] = true;
    if (!r.unfollowed_name_fallback.empty()) {
      Json rows = Json::array();
      for (const NameFallbackSymbol& s : r.unfollowed_name_fallback) {
        Json row = Json::object();
        row["symbol_id"] = s.symbol_id;
        row["name"] = s.name;
        row["kind"] = s.kind;
        row["count"] = s.count;
        rows.push_back(std::move(row));
      }
      out["unfollowed_name_fallback"] = std::move(rows);
    }
    // Inside the census each figure is tested on its own; when no project could be asked, the
    // builder leaves them unset and only `unmeasured` and `semantics` can appear.
    if (const auto& c = r.partial_source_census) {
      Json census = Json::object();
      if (c->sources) insert_partial_source_rows(census, "sources", *c->sources);
      if (c->total) census["total"] = *c->total;
      if (c->cap) census["cap"] = *c->cap;
      if (c->truncated) census["truncated"] = *c->truncated;
      if (!c->unmeasured.empty()) census["unmeasured"] = c->unmeasured;
      census["semantics"] = c->semantics;
      out["partial_source_census"] = std::move(census);
    }
    if (const auto& d = r.downgraded) {
      Json down = Json::object();
      down["tool"] = d->tool;
      down["removed_reasons"] = d->removed_reasons;
      down["added_reason"] = d->added_reason;
      out["downgraded"] = std::move(down);
    }
    out["semantics"] = r.semantics;
    return out;
  } catch (const std::exception& e) {
    // The half-built object is dropped, so a caller gets either the whole block or an error.
    return Error(e.what());
  }
}

}  // namespace vossik::mcp_server
