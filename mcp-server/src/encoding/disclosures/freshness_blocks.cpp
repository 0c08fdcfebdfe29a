/*
 * Converts freshness records to Json by taking the daemon's own wire form and adding fixed
 * sentences under `semantics`. staleness_block works on the finished Json rather than on the
 * record, so it runs after the conversion and edits the object in place.
 */
#include "encoding/disclosures/freshness_blocks_internal.hpp"

#include "encoding/checks/encoding_texts_internal.hpp"
#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::mcp_server {

void writer_blocked_to_json(Json& object, const daemon::WriterBlocked& blocked) {
  object["writer_blocked"] = daemon::wire_json(blocked);
}

Json resolution_pending_to_json(const daemon::ResolutionPending& pending) {
  Json out = daemon::wire_json(pending);
  out["semantics"] = std::string(texts::kResolutionPending);
  return out;
}

Json freshness_to_json(const daemon::Freshness& freshness) {
  Json out = daemon::wire_json(freshness);
  // Sets the nested value again in the form that carries its sentence, which the plain wire form
  // does not get here.
  if (freshness.resolution_pending) out["resolution_pending"] = resolution_pending_to_json(*freshness.resolution_pending);
  return out;
}

void staleness_block(Json& freshness) {
  if (!freshness.is_object()) return;
  auto state = freshness.find("state");
  if (state == freshness.end() || !state->is_string()) return;
  const std::string& text = state->get_ref<const std::string&>();
  if (text == "metadata_agrees") return;
  // Stays in force for every state other than "metadata_agrees" and "lagging", unknown ones
  // included.
  std::string_view wording = texts::kFreshDefault;
  if (text == "lagging") {
    auto incomplete = freshness.find("incomplete");
    const bool complete = incomplete != freshness.end() && incomplete->is_boolean() && !incomplete->get<bool>();
    auto lagging = freshness.find("lagging_paths");
    const bool named = lagging != freshness.end() && lagging->is_array();
    // Completeness is decided first: with `incomplete` true the cut-short wording is used even if
    // paths are listed. With `incomplete` false, an array under `lagging_paths`, even an empty
    // one, selects the named wording.
    wording = !complete ? texts::kFreshCutShort : named ? texts::kFreshCompleteNamed : texts::kFreshCompleteUnnamed;
  }
  freshness["semantics"] = std::string(wording);
}

}  // namespace vossik::mcp_server
