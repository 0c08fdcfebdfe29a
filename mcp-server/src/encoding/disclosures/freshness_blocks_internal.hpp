// The JSON form of an index freshness report and the sentence that says
// what it establishes, for replies that rest on an index snapshot.
#pragma once

#include "encoding/reply/tool_reply_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::mcp_server {

// {content, state, observed_at_ms, compared, changed, added, deleted,
//  incomplete, lagging_paths?, lagging_paths_truncated, writer_blocked?,
//  resolution_pending?}
Json freshness_to_json(const daemon::Freshness& freshness);

// {files_waiting, files, files_truncated, names_waiting, paths_waiting,
//  semantics}
Json resolution_pending_to_json(const daemon::ResolutionPending& pending);

// Adds `writer_blocked` to `object`.
void writer_blocked_to_json(Json& object, const daemon::WriterBlocked& blocked);

// Adds `semantics` to a freshness object with a text `state` (none for
// "metadata_agrees"); the comparison counts as complete only when
// `incomplete` is present and false.
void staleness_block(Json& freshness);

}  // namespace vossik::mcp_server
