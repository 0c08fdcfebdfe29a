#include "encoding/disclosures/freshness_blocks_internal.hpp"

#include "encoding/checks/encoding_texts_internal.hpp"

namespace vossik::mcp_server {

void writer_blocked_to_json(Json& object, const daemon::WriterBlocked& blocked) {
  Json block = Json::object();
  block["since_unix_ms"] = blocked.since_unix_ms;
  block["blocked_for_ms"] = blocked.blocked_for_ms;
  block["attempts"] = blocked.attempts;
  block["error"] = blocked.error;
  block["holder_unmeasured"] = blocked.holder_unmeasured;
  object["writer_blocked"] = std::move(block);
}

Json resolution_pending_to_json(const daemon::ResolutionPending& pending) {
  Json out = Json::object();
  out["files_waiting"] = pending.files_waiting;
  Json files = Json::array();
  for (const std::string& path : pending.files) files.push_back(path);
  out["files"] = std::move(files);
  out["files_truncated"] = pending.files_truncated;
  out["names_waiting"] = pending.names_waiting;
  out["paths_waiting"] = pending.paths_waiting;
  out["semantics"] = std::string(texts::kResolutionPending);
  return out;
}

Json freshness_to_json(const daemon::Freshness& freshness) {
  Json out = Json::object();
  if (freshness.content) {
    Json content = Json::object();
    content["incarnation"] = freshness.content->incarnation;
    content["commit_nonce"] = freshness.content->commit_nonce;
    content["revision"] = freshness.content->revision;
    out["content"] = std::move(content);
  } else {
    out["content"] = nullptr;
  }
  out["state"] = freshness.state;
  out["observed_at_ms"] = freshness.observed_at_ms;
  out["compared"] = freshness.compared;
  out["changed"] = freshness.changed;
  out["added"] = freshness.added;
  out["deleted"] = freshness.deleted;
  out["incomplete"] = freshness.incomplete;
  if (freshness.lagging_paths) {
    Json paths = Json::array();
    for (const auto& lagging : *freshness.lagging_paths) {
      Json row = Json::object();
      row["path"] = lagging.path;
      row["change"] = lagging.change;
      paths.push_back(std::move(row));
    }
    out["lagging_paths"] = std::move(paths);
  }
  out["lagging_paths_truncated"] = freshness.lagging_paths_truncated;
  if (freshness.writer_blocked) writer_blocked_to_json(out, *freshness.writer_blocked);
  if (freshness.resolution_pending) out["resolution_pending"] = resolution_pending_to_json(*freshness.resolution_pending);
  return out;
}

void staleness_block(Json& freshness) {
  if (!freshness.is_object()) return;
  auto state = freshness.find("state");
  if (state == freshness.end() || !state->is_string()) return;
  const std::string& text = state->get_ref<const std::string&>();
  if (text == "metadata_agrees") return;
  std::string_view wording = texts::kFreshDefault;
  if (text == "lagging") {
    auto incomplete = freshness.find("incomplete");
    const bool complete = incomplete != freshness.end() && incomplete->is_boolean() && !incomplete->get<bool>();
    auto lagging = freshness.find("lagging_paths");
    const bool named = lagging != freshness.end() && lagging->is_array();
    wording = !complete ? texts::kFreshCutShort : named ? texts::kFreshCompleteNamed : texts::kFreshCompleteUnnamed;
  }
  freshness["semantics"] = std::string(wording);
}

}  // namespace vossik::mcp_server
