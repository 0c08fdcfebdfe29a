// The server state every request handler reads, built once at start-up.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/census_cache_internal.hpp"
#include "server/tree_state_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "vossik/indexer/config/links.hpp"

namespace vossik::mcp_server {

using indexer::config::LinkedProject;
using indexer::config::LinkRelationship;
using indexer::config::SkippedLink;

struct ToolDefinition;

// One tool as the server publishes it, with the definition its calls are
// decoded by (none for an entry made by hand).
struct ToolEntry {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;
  const ToolDefinition* definition = nullptr;
};

struct ToolCallStats {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t total_us = 0;
};

struct IndexServer {
  std::filesystem::path root;
  std::filesystem::path db;
  std::vector<LinkedProject> links;
  // The `[[links]]` entries as configured, in file order (resolved or not).
  std::vector<indexer::config::LinkConfig> configured_links;
  std::set<std::string> unavailable;
  // Configured links this user has not approved for the project: disclosed
  // by name, target and approving command, never attached or served.
  std::vector<indexer::config::UnapprovedLink> unapproved_links;
  std::map<std::string, ProjectSlot> projects;
  std::map<std::string, std::filesystem::path> roots;
  std::vector<ToolEntry> tools;
  // The `tools/list` result, built once at start-up (null: build per request).
  nlohmann::ordered_json tools_list;
  // Its text for the earlier protocol versions and for "2026-07-28" (with
  // `resultType` and `cacheScope`), written once at start-up; empty: none.
  std::shared_ptr<const std::string> tools_list_text;
  std::shared_ptr<const std::string> tools_list_current_text;

  std::mutex workspace_ids_mu;
  std::map<std::string, std::optional<std::string>> workspace_ids;
  // Requests share the server as const; these are what they write.
  mutable TreeStateCache tree_state;
  mutable CensusCache census_cache;
  // Per tool name as requested, known to the catalogue or not.
  mutable std::mutex telemetry_mu;
  mutable std::map<std::string, ToolCallStats> telemetry;

  bool one_shot = false;
  // How long routing waits for a project still attaching.
  std::chrono::milliseconds attach_wait{2000};
  // How long a one-shot server's routing waits for its in-process open (the
  // migrations and the integrity check of the whole file) before
  // `attach_wait` starts: the check reads every page, 1.4 s for a 450 MB
  // index of 3,171 files and about 16 s for 10 GB, so a one-shot call on any
  // but a small project was refused as "still reconciling" while it was only
  // checking. Under the call budget of 180 s.
  std::chrono::milliseconds one_shot_open_wait{120000};
};

// Adds `envelope` {"type":"string"} to the `properties` object of every input
// schema that has one; others stay as they are.
void add_envelope_property(std::vector<ToolEntry>& tools);

}  // namespace vossik::mcp_server
