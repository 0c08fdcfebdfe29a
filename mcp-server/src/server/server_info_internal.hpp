// How the server describes itself: identity, capabilities, instructions.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/index_server_internal.hpp"

namespace vossik::mcp_server {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kServerName = "vossik";
inline constexpr std::string_view kServerTitle = "vossik MCP";
inline constexpr std::string_view kProgramVersion = "0.32.2";
inline constexpr std::string_view kBuildId = "1f6430f";
// The protocol version the server declares; sessions never agree on it.
inline constexpr std::string_view kDeclaredProtocolVersion = "2026-07-28";

extern const std::string_view kInstructionsHead;
extern const std::string_view kInstructionsTail;

// {"extensions":{"io.modelcontextprotocol/skills":{"directoryRead":false}},
//  "prompts":{},"resources":{},"tools":{}}
Json server_capabilities();
// {"name":"vossik","title":"vossik MCP","version":"0.32.2"}
Json server_implementation();

// The hosted projects, one line each, primary first, links by name (bytes),
// then the links not approved, each with where it would reach and the
// command that approves it.
std::string project_list(const std::filesystem::path& primary_root, const std::vector<LinkedProject>& links,
                         const std::set<std::string>& unavailable,
                         const std::vector<indexer::config::UnapprovedLink>& unapproved = {});
std::string server_instructions(const IndexServer& server);

// protocolVersion (the declared one), capabilities, serverInfo, instructions.
Json server_info(const IndexServer& server);

// A root as shown to agents (Linux paths have no verbatim prefix).
std::string display_path(const std::filesystem::path& path);

}  // namespace vossik::mcp_server
