/*
 * Turns a finished report into the JSON the caller reads, from the outside in: the report object
 * collects one object per file, and each file one per symbol row. Nothing is sorted or capped
 * here, so the arrays keep the report's order. Two small helpers decide which keys may be missing;
 * the other keys are written whatever their value.
 */
#include "tools/git_review/changed_symbols_internal.hpp"

namespace vossik::mcp_server {
namespace {

// Tests presence, not value: a `name_fallback_count` holding 0 is still written as 0, while an
// empty optional leaves no key at all, not even a null.
template <class T>
void put_if(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// For flags whose missing key means false, so a reader must not rely on the key being there.
void put_true(Json& object, const char* key, bool value) {
  if (value) object[key] = true;
}

Json symbol_json(const ChangedSymbol& row, bool concise) {
  Json out = Json::object();
  put_if(out, "id", row.id);
  out["name"] = row.name;
  out["kind"] = row.kind;
  out["start_line"] = row.start_line;
  out["change"] = row.change;
  if (!concise) {
    put_if(out, "signature", row.signature);
    put_if(out, "stable_handle", row.stable_handle);
  }
  out["ref_count"] = row.ref_count;
  put_if(out, "name_fallback_count", row.name_fallback_count);
  put_if(out, "name_fallback_unmeasured", row.name_fallback_unmeasured);
  put_if(out, "name_fallback_shape_excluded", row.name_fallback_shape_excluded);
  out["direct_callers"] = row.direct_callers;
  put_if(out, "direct_callers_unmeasured", row.direct_callers_unmeasured);
  put_if(out, "visibility", row.visibility);
  return out;
}

Json file_json(const ChangedFile& file, bool concise) {
  Json out = Json::object();
  out["path"] = file.path;
  out["change"] = file.change;
  put_if(out, "renamed_from", file.renamed_from);
  put_true(out, "index_stale", file.index_stale);
  put_true(out, "not_indexed", file.not_indexed);
  put_if(out, "not_indexed_reason", file.not_indexed_reason);
  put_if(out, "activation_claim", file.activation_claim);
  // Built even when the file has no rows, so `symbols` is then an empty array and not a missing
  // key.
  Json symbols = Json::array();
  for (const auto& row : file.symbols) symbols.push_back(symbol_json(row, concise));
  out["symbols"] = std::move(symbols);
  put_true(out, "symbols_has_more", file.symbols_has_more);
  return out;
}

}  // namespace

Json changed_symbols_reply(const ChangedSymbolsReport& report, bool concise) {
  Json out = Json::object();
  out["project"] = report.project;
  out["base"] = report.base;
  // Assigned directly, unlike the flags below: false is written too.
  out["staged"] = report.staged;
  Json files = Json::array();
  for (const auto& file : report.files) files.push_back(file_json(file, concise));
  out["files"] = std::move(files);
  out["untracked_files"] = report.untracked_files;
  out["total_files"] = report.total_files;
  out["total_symbols"] = report.total_symbols;
  put_true(out, "truncated", report.truncated);
  put_if(out, "omitted_files", report.omitted_files);
  put_if(out, "omitted_symbols", report.omitted_symbols);
  put_true(out, "classification_degraded", report.classification_degraded);
  out["eligibility_source"] = report.eligibility_source;
  put_if(out, "hint", report.hint);
  return out;
}

}  // namespace vossik::mcp_server
