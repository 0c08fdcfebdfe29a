/*
 * Brings replies from daemons of other ages to the shape current readers expect. `normalize_reply`
 * renames old keys throughout the reply, then repairs, rebuilds or drops fields of its outer
 * objects. `annotate_refactor_reply` handles rename and removal reports: where a field is absent,
 * it adds a note saying what cannot be known, so that the gap is not read as a good result.
 */
#include "vossik/daemon/reply_fixups.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queries/status/status_parts_internal.hpp"
#include "server/wire/legacy_keys_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

// A `plugin_activation` block counts as complete only with every one of these keys.
constexpr std::string_view kActivationKeys[] = {
    "active_coverage_files",        "pending_activation_coverage_files", "permanently_unclaimed_files",
    "packages_rejected_by_failed_generations", "rollback_generations_retained", "rollback_retention_limit",
    "generations_awaiting_collection", "semantics",
};

// A present new key keeps its own value; the old one is dropped.
void rename_key(Json& object, std::string_view from, std::string_view to) {
  auto old = object.find(std::string(from));
  if (old == object.end()) return;
  if (!object.contains(std::string(to))) {
    // The value is moved out before the erase, which invalidates `old`. The renamed member is then
    // appended, so it ends up last in this ordered object.
    Json value = std::move(*old);
    object.erase(std::string(from));
    object[std::string(to)] = std::move(value);
    return;
  }
  object.erase(std::string(from));
}

void rename_everywhere(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) rename_everywhere(element);
    return;
  }
  if (!value.is_object()) return;
  // Renaming adds and erases members, so it is finished for this object before the loop below
  // iterates over them.
  for (const auto& [from, to] : kRenamedKeys) rename_key(value, from, to);
  for (auto& [key, member] : value.items()) rename_everywhere(member);
}

bool holds_all_activation_keys(const Json& block) {
  if (!block.is_object()) return false;
  for (std::string_view key : kActivationKeys) {
    if (!block.contains(std::string(key))) return false;
  }
  return true;
}

// Fixes one object in place and does not descend into its members, apart from the rows of
// `top_unresolved`. Fields of an unexpected type are mostly left as they are.
void normalize_object(Json& object) {
  if (!object.contains("depth_limited")) object.erase("max_depth_applied");

  // A block lacking even one key is dropped whole, so readers see either a full block or none.
  if (auto block = object.find("plugin_activation"); block != object.end() && !holds_all_activation_keys(*block))
    object.erase("plugin_activation");

  if (!object.contains("resolver_degradation")) {
    auto flag = object.find("tier3_degraded");
    // The replacement block is built only from a real boolean; with no flag, nothing is claimed
    // about degradation. The old flag stays beside the new block.
    if (flag != object.end() && flag->is_boolean()) {
      const bool degraded = flag->get<bool>();
      Json block = Json::object();
      block["tier3_import_boost_skipped"] = degraded;
      if (auto budget = object.find("tier3_work_budget"); budget != object.end() && budget->is_number_unsigned())
        block["work_budget"] = *budget;
      block["semantics"] = gap_budget_semantics(degraded, degraded ? std::vector<std::string>{"tier3"}
                                                                    : std::vector<std::string>{});
      object["resolver_degradation"] = std::move(block);
    }
  }

  if (auto rows = object.find("top_unresolved"); rows != object.end() && rows->is_array()) {
    for (Json& row : *rows) {
      if (!row.is_object()) continue;
      auto kind = row.find("ref_kind");
      auto reason = row.find("reason");
      if (kind != row.end() && reason != row.end() && *kind == "import" && *reason == "unresolved_qualified")
        *reason = "unresolved_import";
    }
  }

  // The daemon counts unresolved imports inside the qualified figure.
  auto imports = object.find("unresolved_import_refs");
  auto qualified = object.find("qualified_unresolved_refs");
  if (imports != object.end() && qualified != object.end() && imports->is_number_unsigned() &&
      qualified->is_number_unsigned()) {
    // With 12 qualified and 5 imports the figure becomes 7; with 3 and 5 it becomes 0 instead of
    // wrapping below zero. The subtraction leaves no mark, so a second pass over the same reply
    // would turn that 7 into 2: normalize each reply once.
    const auto i = imports->get<std::uint64_t>();
    const auto q = qualified->get<std::uint64_t>();
    *qualified = q > i ? q - i : 0;
  }
}

// Reaches the top object, or the objects of a top-level array, but not objects nested inside them,
// unlike `rename_everywhere`.
void normalize_shape(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) normalize_shape(element);
    return;
  }
  if (value.is_object()) normalize_object(value);
}

constexpr std::string_view kMissRiskNote =
    "daemon_predates_miss_risk; this reply cannot say how many same-name refs a rename would MISS, so `reasons` may "
    "read `clean` when it is not \u2014 restart the daemon";
constexpr std::string_view kProductionSplitNote =
    "daemon_predates_production_split; this reply cannot say how many of the same-name unresolved uses are "
    "production rather than test code \u2014 do not read the absence as \"all of them are tests\"; restart the daemon";
constexpr std::string_view kTextWindowNote =
    "daemon_predates_text_candidate_window; this reply cannot say whether the FTS candidate window behind "
    "`text_occurrence_files` was SATURATED, so an empty or short list may be a window cut rather than an absence of "
    "text uses \u2014 restart the daemon";
constexpr std::string_view kRosterNote =
    "daemon_predates_evidence_roster; this reply's `clean` was not derived from a channel roster, so it may rest on a "
    "channel that never ran (a name under the trigram floor) or on a file-level coverage test that cannot see an "
    "occurrence the index does not explain \u2014 restart the daemon";
constexpr std::string_view kCensusNote =
    "daemon_predates_member_census_basis; this reply cannot say whether the symbol is a member of a container whose "
    "inherited or implicit members this index never saw, so a same-name count here may read UNIQUE when it is only "
    "uniquely WRITTEN DOWN \u2014 restart the daemon";

}  // namespace

// The order matters: the shape step looks fields up by name and must see the names that renaming
// leaves.
void normalize_reply(Json& reply) {
  rename_everywhere(reply);
  normalize_shape(reply);
}

void annotate_refactor_reply(Json& reply) {
  if (!reply.is_object()) return;
  for (const auto& [from, to] : kRenamedRefactorKeys) rename_key(reply, from, to);
  // The kind of report is told by a key it carries. A reply with neither key gets no notes, though
  // its keys and reasons are still renamed.
  const bool rename = reply.contains("edit_sites_total");
  const bool remove = reply.contains("resolved_production_refs");
  // The note goes under a key of its own rather than a made-up count, since a 0 would read as
  // "nothing missed".
  if (rename && !reply.contains("same_name_unresolved")) reply["miss_risk_unavailable"] = kMissRiskNote;
  if (remove && !reply.contains("same_name_unresolved_production"))
    reply["production_split_unavailable"] = kProductionSplitNote;
  if ((rename || remove) && !reply.contains("text_candidate_window")) reply["text_window_unavailable"] = kTextWindowNote;
  if (rename && !reply.contains("evidence_channels")) reply["roster_unavailable"] = kRosterNote;
  if ((rename || remove) && !reply.contains("member_census_basis")) reply["census_basis_unavailable"] = kCensusNote;
  if (auto reasons = reply.find("reasons"); reasons != reply.end() && reasons->is_array()) {
    for (Json& reason : *reasons) {
      // Elements that are not strings simply compare unequal and stay as they are.
      if (reason == kRenamedOccurrenceReason.first) reason = kRenamedOccurrenceReason.second;
    }
  }
}

}  // namespace vossik::daemon
