/*
 * Renders the explanation of an empty result in two forms, streamed through a CompactWriter or
 * built as a Json value, and streams the block about a shrunk page. The two forms of the first
 * block are written out separately with the same names, order and conditions, so a member added to
 * one has to be added to the other. The writer calls depend on their order: a key comes directly
 * before its value, and every opened object or array is closed in the same function.
 */
#include "encoding/disclosures/empty_results_internal.hpp"

namespace vossik::mcp_server {

namespace {

// Writes the bare object without a key, so the caller must have written the key just before.
void write_population_object(CompactWriter& w, const EmptyPopulation& block) {
  w.begin_object();
  w.member("basis", block.basis);
  w.member_uint("unfiltered_total", block.unfiltered_total);
  // An empty list drops the key altogether instead of giving an empty array; the Json form does
  // the same.
  if (!block.filters.empty()) {
    w.key("filters");
    w.begin_array();
    for (const FilterImpact& f : block.filters) {
      w.begin_object();
      w.member("arg", f.arg);
      w.member("value", f.value);
      w.optional_uint("total_without", f.total_without);
      w.member("alone_emptied_the_result", f.alone_emptied_the_result);
      w.end_object();
    }
    w.end_array();
  }
  if (block.unsearched) {
    w.key("unsearched");
    w.begin_object();
    // Unlike `filters`, this array is written even when it has no rows.
    w.key("searched_roots");
    w.begin_array();
    for (const SearchedRoot& r : block.unsearched->searched_roots) {
      w.begin_object();
      w.member("project", r.project);
      w.member("root", r.root);
      w.optional_uint("other_checkouts", r.other_checkouts);
      w.optional_member("other_checkouts_unmeasured", r.other_checkouts_unmeasured);
      w.end_object();
    }
    w.end_array();
    w.member("note", block.unsearched->note);
    w.end_object();
  }
  w.member("note", block.note);
  w.end_object();
}

}  // namespace

void write_empty_population(CompactWriter& w, const EmptyPopulation* block) {
  w.key("empty_population");
  // The key is already out at this point, so a value has to follow; returning without the null
  // would leave the key dangling.
  if (block == nullptr) return w.null();
  write_population_object(w, *block);
}

// Returns the object without the "empty_population" key, which is left to the caller.
Json empty_population_to_json(const EmptyPopulation& block) {
  Json out = Json::object();
  out["basis"] = block.basis;
  out["unfiltered_total"] = block.unfiltered_total;
  if (!block.filters.empty()) {
    Json filters = Json::array();
    for (const FilterImpact& f : block.filters) {
      Json row = Json::object();
      row["arg"] = f.arg;
      row["value"] = f.value;
      // The test asks whether a count exists, not whether it is above zero: a measured 0 is kept
      // as 0, and only a missing count drops the key.
      if (f.total_without) row["total_without"] = *f.total_without;
      row["alone_emptied_the_result"] = f.alone_emptied_the_result;
      filters.push_back(std::move(row));
    }
    out["filters"] = std::move(filters);
  }
  if (block.unsearched) {
    Json unsearched = Json::object();
    Json roots = Json::array();
    for (const SearchedRoot& r : block.unsearched->searched_roots) {
      Json row = Json::object();
      row["project"] = r.project;
      row["root"] = r.root;
      if (r.other_checkouts) row["other_checkouts"] = *r.other_checkouts;
      if (r.other_checkouts_unmeasured) row["other_checkouts_unmeasured"] = *r.other_checkouts_unmeasured;
      roots.push_back(std::move(row));
    }
    unsearched["searched_roots"] = std::move(roots);
    unsearched["note"] = block.unsearched->note;
    out["unsearched"] = std::move(unsearched);
  }
  out["note"] = block.note;
  return out;
}

// Writes key and value together, so the caller must be inside an open object. The figures are
// copied from the block as given; nothing here checks that the estimate fits the budget or that
// the dropped rows add up.
void write_degraded_output(CompactWriter& w, const DegradedOutput* block) {
  w.key("degraded");
  if (block == nullptr) return w.null();
  w.begin_object();
  w.member("from", block->from);
  w.member("to", block->to);
  w.member_uint("would_have_been_tokens", block->would_have_been_tokens);
  w.member_uint("estimated_tokens", block->estimated_tokens);
  w.member_uint("budget_tokens", block->budget_tokens);
  w.member_strings("dropped_fields", block->dropped_fields);
  w.member_uint("dropped_rows", block->dropped_rows);
  w.member("recover", block->recover);
  w.end_object();
}

}  // namespace vossik::mcp_server
