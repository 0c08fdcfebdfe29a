// The two git review tools called the way the call pipeline calls them,
// over a server whose primary project is a real git repository with a real
// index (or a test backend).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "git/git_test_support.hpp"
#include "main/index_server_internal.hpp"
#include "server/tool_registry_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::mcp_server::testing_review {

namespace fs = std::filesystem;

// A server with one project, "primary", at `root`, attached to `backend`.
inline std::unique_ptr<IndexServer> server_on(const fs::path& root, std::shared_ptr<daemon::IndexBackend> backend) {
  auto server = std::make_unique<IndexServer>();
  server->root = root;
  server->db = root / ".vossik" / "index.db";
  server->roots["primary"] = root;
  server->projects["primary"] = new_attach_slot();
  set_attach_state(server->projects["primary"], Attached{std::move(backend)});
  server->attach_wait = std::chrono::milliseconds(10);
  return server;
}

// One tool call's answer: its text and whether it was a refusal.
struct CallAnswer {
  std::string text;
  bool is_error = false;
  Json json() const { return Json::parse(text); }
};

inline CallAnswer call(const IndexServer& server, std::string_view tool, const Json& arguments) {
  static const std::vector<ToolEntry> catalog = tool_catalog();
  const ToolEntry* entry = find_tool(catalog, tool);
  EXPECT_NE(entry, nullptr) << tool;
  // As a call hands them to the decoder, trimmed by the argument checker.
  Json checked = arguments;
  if (entry->definition) normalise_arguments(*entry->definition, checked);
  ToolReply reply = call_tool(server, *entry, &checked, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (auto* error = std::get_if<McpError>(&reply)) {
    ADD_FAILURE() << "MCP error " << error->code << ": " << error->message;
    return {};
  }
  const auto& result = std::get<ToolResult>(reply);
  EXPECT_EQ(result.content.size(), 1u);
  return CallAnswer{result.content.at(0).at("text").get<std::string>(), result.is_error};
}

// The project's index, written by the real index run; a reader over it as
// the in-process backend.
class ProjectIndex {
 public:
  explicit ProjectIndex(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    auto opened = indexer::db::open_index_db(root_ / ".vossik" / "index.db");
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    writer_.emplace(std::move(opened).value());
  }
  void reindex() {
    auto run = indexer::pipeline::index_path(*writer_, root_, plugins::builtin_extractors(), nullptr, nullptr);
    if (!run.ok()) throw std::runtime_error("index run failed: " + run.error().one_line());
  }
  std::shared_ptr<daemon::IndexBackend> reader() {
    auto local = daemon::open_local_index(root_ / ".vossik" / "index.db", root_);
    if (!local.ok()) throw std::runtime_error(local.error().one_line());
    return std::move(local).value();
  }

 private:
  fs::path root_;
  std::optional<indexer::db::Connection> writer_;
};

}  // namespace vossik::mcp_server::testing_review
