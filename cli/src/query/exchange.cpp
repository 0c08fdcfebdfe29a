// The JSON-RPC exchange with the spawned server, and what is made of its
// answer.
#include <chrono>
#include <ostream>

#include "commands_internal.hpp"
#include "query/query_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::cli::query {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kAnswerWait{60};

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool id_matches(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  return false;
}

// The reply's `result` member when it is an object.
const Json* result_object(const Json& response) {
  auto it = response.find("result");
  return it != response.end() && it->is_object() ? &*it : nullptr;
}

// "content[N]" with N decimal digits, an optional leading "+".
std::optional<std::size_t> content_index(std::string_view pointer) {
  constexpr std::string_view kOpen = "content[";
  if (!pointer.starts_with(kOpen) || !pointer.ends_with("]")) return std::nullopt;
  std::string_view digits = pointer.substr(kOpen.size(), pointer.size() - kOpen.size() - 1);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::size_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index;
}

Result<ServerLink> start(const fs::path& root, const fs::path& db, const std::string& log_filter, std::ostream& err) {
  VOSSIK_TRY_ASSIGN(ServerLink link, spawn_index_server(root, db, log_filter, err));
  VOSSIK_TRY(mcp_initialize(link));
  return link;
}

}  // namespace

std::optional<std::string> build_mismatch_warning(std::string_view label, const std::optional<std::string>& build,
                                                  std::optional<std::uint32_t> pid) {
  const std::string version = version_text();
  std::string suffix = pid ? " Stop it (pid " + std::to_string(*pid) + ") to have this build answer." : "";
  if (!build)
    return "warning: could not read which build " + std::string(label) + " is (this vossik is build " + version +
           "), so the answer below may be a different build's." + suffix;
  if (*build == version) return std::nullopt;
  return "warning: " + std::string(label) + " is build " + *build + ", but this vossik is build " + version +
         ". The answer below is that build's." + suffix;
}

Result<Json> mcp_request(ServerLink& link, std::string_view method, const Json& params) {
  const std::uint64_t id = link.take_id();
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  VOSSIK_TRY(link.write_line(core::to_json_text(request)));

  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    platform::RecvResult<std::string> next = link.lines().recv_timeout(kAnswerWait);
    if (next.status == platform::RecvStatus::Timeout)
      return Error("no answer from the index server within 60s. This is a FAILURE, not an empty result.");
    if (next.status == platform::RecvStatus::Disconnected)
      return Error("the index server closed its output before answering");
    const std::string& line = *next.value;
    core::JsonReadResult parsed = core::read_json(trim(line));
    if (!parsed.ok())
      return Error(parsed.error().to_string()).context("server sent a non-JSON line: " + line);
    if (id_matches(parsed.value(), id)) return std::move(parsed.value());
    if (std::chrono::steady_clock::now() > deadline)
      return Error("the index server never answered request " + std::to_string(id) + " (" + std::string(method) +
                   ")");
  }
}

Status mcp_initialize(ServerLink& link) {
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json::object();
  params["clientInfo"]["name"] = "vossik-cli";
  params["clientInfo"]["version"] = version_text();
  VOSSIK_TRY_ASSIGN(Json response, mcp_request(link, "initialize", params));
  if (result_object(response) == nullptr)
    return Error("the index server refused the handshake: " + core::to_json_text(response));
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  return link.write_line(core::to_json_text(initialized));
}

Result<std::vector<std::string>> list_tools(const fs::path& root, const fs::path& db, const std::string& log_filter,
                                            std::ostream& err) {
  Json response;
  {
    VOSSIK_TRY_ASSIGN(ServerLink link, start(root, db, log_filter, err));
    VOSSIK_TRY_ASSIGN(response, mcp_request(link, "tools/list", Json::object()));
  }
  const Json* result = result_object(response);
  const Json* tools = result != nullptr && result->contains("tools") ? &(*result)["tools"] : nullptr;
  if (tools == nullptr || !tools->is_array()) return Error("tools/list returned no tool array");
  std::vector<std::string> names;
  for (const Json& tool : *tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name != tool.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

Status resolve_content_in(Json& doc, const Json& content) {
  if (!doc.is_object()) return ok_status();
  auto pointer = doc.find("content_in");
  if (pointer == doc.end() || !pointer->is_string()) return ok_status();
  const std::string value = pointer->get<std::string>();
  std::optional<std::size_t> index = content_index(value);
  if (!index) return Error("`content_in` is not a `content[N]` pointer: " + value);
  if (!content.is_array() || *index >= content.size() || !content[*index].is_object() ||
      !content[*index].contains("text") || !content[*index]["text"].is_string())
    return Error("`content_in` points at " + value + ", and the reply carries no text item there");
  doc["content"] = content[*index]["text"];
  return ok_status();
}

bool all_batches_refused(const Json& doc) {
  if (!doc.is_object()) return false;
  auto batches = doc.find("batches");
  if (batches == doc.end() || !batches->is_array() || batches->empty()) return false;
  for (const Json& entry : *batches)
    if (!entry.is_object() || !entry.contains("error")) return false;
  return true;
}

Result<QueryOutcome> run(const fs::path& root, const fs::path& db, const std::string& tool, const Json& arguments,
                         const std::string& log_filter, std::ostream& err) {
  Json response;
  {
    VOSSIK_TRY_ASSIGN(ServerLink link, start(root, db, log_filter, err));
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments;
    VOSSIK_TRY_ASSIGN(response, mcp_request(link, "tools/call", params));
  }  // the server is ended before anything of the reply is printed

  if (response.contains("error")) return QueryOutcome{RpcError{response["error"]}};
  const Json* result = result_object(response);
  const Json* content = nullptr;
  if (result != nullptr) {
    auto it = result->find("content");
    if (it != result->end() && it->is_array()) content = &*it;
  }
  if (content == nullptr || content->empty() || !(*content)[0].is_object() || !(*content)[0].contains("text") ||
      !(*content)[0]["text"].is_string())
    return Error("tool reply carried no text content: " + core::to_json_text(response));
  const std::string text = (*content)[0]["text"].get<std::string>();
  core::JsonReadResult parsed = core::read_json(text);
  if (!parsed.ok()) return Error(parsed.error().to_string()).context("tool reply was not JSON: " + text);
  Json doc = std::move(parsed.value());
  VOSSIK_TRY(resolve_content_in(doc, *content));

  if (doc.is_object()) {
    auto provenance = doc.find("answer_provenance");
    if (provenance != doc.end() && provenance->is_object()) {
      auto build = provenance->find("build");
      if (build != provenance->end() && build->is_string()) {
        if (auto warning = build_mismatch_warning("the index server that answered", build->get<std::string>(),
                                                  std::nullopt))
          err << *warning << "\n";
      }
    }
  }
  auto is_error = result->find("isError");
  if ((is_error != result->end() && is_error->is_boolean() && is_error->get<bool>()) || all_batches_refused(doc))
    return QueryOutcome{Refused{std::move(doc)}};
  return QueryOutcome{Answered{std::move(doc)}};
}

}  // namespace vossik::cli::query
