// Blocks that shape a tool reply after its handler built it: the index
// snapshot the reads saw, the measured token budget, the minimal envelope's
// removal of explanatory texts, batch echoes, snippets, the resolved-symbol
// and widening blocks, and the rebuilding of a result around new text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::mcp_server {

// {"status":"unreported"} without evidence (no scope open), else
// {"reads":{label: revision text or list},"status":...}; a key is labelled
// with the project whose root is its longest component-wise prefix.
Json index_snapshot_block(const std::map<std::string, std::filesystem::path>& roots,
                          const daemon::ReadEvidence* evidence);

// Rewrites `budget.tokens_used` (and `budget_exceeded` where the tool wrote
// one with a usable `token_budget`) from the reply's compact size.
void token_budget_block(Json& reply);

// Removes every text under a key "semantics" or ending in "_semantics", at
// any depth, and adds the path of each to `dropped` ("/a/*/semantics").
void strip_semantics(Json& value, const std::string& path, std::set<std::string>& dropped);

// {"query": query, ...entry} with the entry's own `query` moved to
// `error_subject`.
Json query_echo(std::string_view query, Json entry);

// A `search_text` file hit as far as its snippet goes.
struct SnippetHit {
  std::string snippet;
  std::uint32_t line = 0;
  std::optional<std::uint32_t> snippet_line;
  std::optional<std::string> snippet_origin;  // "other_line", "unlocated"
};
SnippetHit mark_snippet_origin(SnippetHit hit);

Json build_resolved_symbol(std::string_view query, std::int64_t id, std::string_view name, std::string_view project,
                           std::string_view via, const std::optional<std::vector<std::string>>& projects_not_searched);
ToolReply attach_resolved_symbol(ToolReply result, const std::optional<Json>& block);
ToolReply attach_lines_widening(ToolReply result, const std::optional<Json>& block);

// The result with `text` as its first item, its other items kept.
ToolResult replace_reply_text(const ToolResult& old, std::string text);

// resultType, ttlMs and cacheScope of a cacheable result, for objects only.
void result_cache_meta(Json& value);

// False (and the reason recorded) for "clean" and "no_evidence_of_use".
bool retract_clean_reason(std::vector<std::string>& retracted, const Json& reason);

}  // namespace vossik::mcp_server
