// `search_symbols` in its parts: one query on one project or ranked across
// the fan-out, the "symbol_not_found" refusal with its scope disclosure, the
// name-fallback census note and the token-tier fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/tool_replies/search_replies_internal.hpp"
#include "main/index_server_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"
#include "tools/search/search_fan_out_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as the definition decodes them, in declared order.
struct SearchSymbolsArgs {
  QueryInput query;
  std::optional<std::string> kind;
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  std::uint64_t limit = 20;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

ToolOutcome search_symbols(const ToolCall& call, const SearchSymbolsArgs& args);
ToolReply search_symbols_call(const IndexServer& server, const SearchSymbolsArgs& args);
ToolReply search_symbols_query(const IndexServer& server, const SearchSymbolsArgs& args, const std::string& query);
ToolReply symbol_search_fan_out(const IndexServer& server, const std::string& query, std::uint64_t limit,
                                const SearchSymbolsArgs& args, ResponseFormat format);

// 8 hex digits binding a fan-out cursor to this tool, the query and its
// filters.
std::string search_symbols_fingerprint(std::string_view query, const SearchSymbolsArgs& args);

// What each searched project reported.
struct SymbolSearchTally {
  std::map<std::string, daemon::TokenTier> tiers;
  std::map<std::string, std::uint64_t> totals;
};
void record_symbol_search(SymbolSearchTally& tally, const std::string& project, std::uint64_t total,
                           const std::optional<daemon::TokenTier>& tier);
// The page or refusal completed with the token-tier fields.
ToolReply search_symbols_results(ToolReply result, const SymbolSearchTally& tally);

// The notes about rows whose name-fallback count is absent, joined; none
// when every row reports one.
std::optional<std::string> name_fallback_census_note(const std::vector<const daemon::SymbolRow*>& rows);

// (measured, total) of the query over the projects, without the named
// filter ("kind", "lang", "path_glob"), with all filters ("cursor"), or
// without any (none).
std::optional<std::uint64_t> count_symbols_across(const std::vector<std::shared_ptr<daemon::IndexBackend>>& projects,
                                                  const SearchSymbolsArgs& args, std::string_view query,
                                                  std::optional<std::string_view> without);
std::optional<EmptyPopulation> search_symbols_scope_disclosure(
    const SearchSymbolsArgs& args, const std::vector<std::shared_ptr<daemon::IndexBackend>>& projects,
    std::string_view query, const std::optional<UnsearchedRoots>& other_checkouts);

ToolError symbol_not_found_refusal(std::string_view query, std::vector<std::string> suggestions, std::string hint,
                                   const std::optional<EmptyPopulation>& population);

}  // namespace vossik::mcp_server
