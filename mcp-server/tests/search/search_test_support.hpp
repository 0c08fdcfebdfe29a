// Helpers of the search tools' tests: project roots on disk with files in
// them, text hits as an index would answer them, and replies read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "encoding/reply/tool_reply_internal.hpp"
#include "main/index_server_internal.hpp"
#include "navigation/navigation_test_support.hpp"

namespace vossik::mcp_server::testing {

namespace fs = std::filesystem;

// A directory removed when the test ends.
class ScratchRoots {
 public:
  // The directory has to exist before canonical() can resolve it. The two random numbers keep test
  // processes that run at the same time apart.
  ScratchRoots() {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("vossik-search-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(base_);
    base_ = fs::canonical(base_);
  }
  ~ScratchRoots() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Creates the directory on request, so a project can be attached before a file has been written
  // to it.
  fs::path root(const std::string& project) const {
    fs::path r = base_ / project;
    fs::create_directories(r);
    return r;
  }
  void write(const std::string& project, const std::string& rel, const std::string& content) const {
    fs::path p = root(project) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends as given on every platform. The temporary stream closes at the
    // end of the statement, so the content is on disk before an index run starts.
    std::ofstream(p, std::ios::binary) << content;
  }
  const fs::path& base() const { return base_; }

 private:
  fs::path base_;
};

inline TextHit text_hit(std::string path, std::uint32_t line, std::uint64_t count = 1,
                        std::vector<std::uint32_t> lines = {}, bool truncated = false) {
  TextHit h;
  h.path = std::move(path);
  h.lang = "python";
  h.kind = "code";
  h.line = line;
  h.snippet = "<<x>>";
  h.snippet_line = line;
  FileMatches m;
  m.count = count;
  m.lines = lines.empty() ? std::vector<std::uint32_t>{line} : std::move(lines);
  m.lines_truncated = truncated;
  h.matches_in_file = std::move(m);
  return h;
}

// The reply's JSON, or the MCP error as {"mcp_error": code, "message": ...}.
inline nlohmann::ordered_json reply_json(const ToolReply& reply) {
  if (const auto* error = std::get_if<McpError>(&reply)) {
    nlohmann::ordered_json out;
    out["mcp_error"] = error->code;
    out["message"] = error->message;
    return out;
  }
  const auto& result = std::get<ToolResult>(reply);
  auto value = nlohmann::ordered_json::parse(result.content.at(0).at("text").get<std::string>());
  // Added after parsing, so a refusal shows one key more, at the end, than the text that was sent.
  if (result.is_error) value["is_error"] = true;
  return value;
}

// Returns the text unparsed, for checks on its exact form; an error result is not marked here.
inline std::string reply_text(const ToolReply& reply) {
  if (const auto* error = std::get_if<McpError>(&reply)) return "mcp_error: " + error->message;
  return std::get<ToolResult>(reply).content.at(0).at("text").get<std::string>();
}

}  // namespace vossik::mcp_server::testing
