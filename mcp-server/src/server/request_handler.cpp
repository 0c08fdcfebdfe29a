/*
 * Turns one client message into one answer, from version checks through method dispatch to the
 * form the client's protocol version expects. `handle_request` drives it: it settles which version
 * governs the request, refuses unknown versions and bad `_meta`, hands the request to `dispatch`
 * and passes the outcome through `shape_answer`. That last step adapts answers to the version, so
 * a handler can set `resultType` without looking at it. The session carries the agreed version and
 * the per-request metadata mode from one request to the next. Tool calls are also timed and
 * counted in the server's telemetry.
 */
#include "server/request_handler_internal.hpp"

#include <chrono>
#include <exception>

#include "resources/resource_reader_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "server/prompts_internal.hpp"
#include "server/request_context_internal.hpp"
#include "server/resource_lists_internal.hpp"
#include "server/serve_internal.hpp"
#include "server/tool_registry_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace {

// Both keys are looked up as one literal member name of `_meta`; the slash does not mean a nested
// path.
constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// The result points into the request's own params, so it is valid only while the request lives. A
// `_meta` that is not an object counts as none.
const Json* request_meta(const ClientMessage& request) {
  if (!request.params) return nullptr;
  auto meta = request.params->find("_meta");
  return meta != request.params->end() && meta->is_object() ? &*meta : nullptr;
}

// Whether a value decodes as the MCP client-capabilities record: an object
// whose known groups, when present, are objects.
bool decodes_as_client_capabilities(const Json& value) {
  if (!value.is_object()) return false;
  // A null group counts as absent: `{"roots":null}` passes while `{"roots":[]}` does not. Groups
  // not named here are ignored.
  for (const char* group : {"experimental", "roots", "sampling", "elicitation", "tasks", "extensions"}) {
    auto member = value.find(group);
    if (member != value.end() && !member->is_null() && !member->is_object()) return false;
  }
  if (auto roots = value.find("roots"); roots != value.end() && roots->is_object()) {
    auto changed = roots->find("listChanged");
    if (changed != roots->end() && !changed->is_null() && !changed->is_boolean()) return false;
  }
  return true;
}

// The keys the metadata validation finds missing or malformed, in order.
std::string malformed_meta_keys(const Json* meta) {
  // An empty result means the metadata passes. The version is checked here for being a text, not
  // for being a known one; `handle_request` tests that beforehand.
  std::string keys;
  // A null value stands in for an absent key, being neither a text nor an object, so missing and
  // malformed take the same path. The `contains` tests must come first, since `[]` on a const
  // object may not be used with a key it lacks.
  const Json none;
  const Json& version = meta && meta->contains(kProtocolVersionKey) ? (*meta)[kProtocolVersionKey] : none;
  if (!version.is_string()) keys = kProtocolVersionKey;
  const Json& capabilities = meta && meta->contains(kClientCapabilitiesKey) ? (*meta)[kClientCapabilitiesKey] : none;
  if (!decodes_as_client_capabilities(capabilities))
    keys += (keys.empty() ? "" : ", ") + std::string(kClientCapabilitiesKey);
  return keys;
}

Json supported_versions() {
  Json list = Json::array();
  for (auto v : kKnownProtocolVersions) list.push_back(v);
  return list;
}

std::string skill_uri_list() {
  std::string out = "[";
  for (const core::Skill& skill : core::skill_catalog()) {
    // A length above 1 means an entry already follows the opening bracket, so the comma goes
    // before each entry but the first. An empty catalog gives `[]`.
    if (out.size() > 1) out += ",";
    core::append_json_string(out, core::skill_uri(skill));
  }
  return out + "]";
}

Answer skills_list_answer() {
  Json skills = Json::array();
  for (const core::Skill& skill : core::skill_catalog()) skills.push_back(core::skills_list(skill));
  Json result = Json::object();
  result["skills"] = std::move(skills);
  result_cache_meta(result);
  return Answer::ok(std::move(result));
}

Answer skills_get_answer(const std::optional<Json>& params) {
  const Json* uri = nullptr;
  if (params && params->is_object()) {
    auto member = params->find("uri");
    if (member != params->end() && member->is_string()) uri = &*member;
  }
  // Absent params, a missing `uri` and a `uri` of another type share this refusal; a text that
  // matches no skill gets the one at the end, which lists the valid ones.
  if (uri == nullptr) return Answer::error(-32602, "skills/get requires a string `uri` naming the skill's SKILL.md");
  const std::string& given = uri->get_ref<const std::string&>();
  for (const core::Skill& skill : core::skill_catalog()) {
    if (core::skill_uri(skill) != given) continue;
    Json result = Json::object();
    result["skill"] = core::skills_list(skill);
    result_cache_meta(result);
    return Answer::ok(std::move(result));
  }
  return Answer::error(-32602, "unknown skill uri `" + given + "`; this server serves " + skill_uri_list());
}

Answer tools_list_answer(const IndexServer& server, const RequestContext& context) {
  // The list never changes: its text is spliced into each answer.
  const bool current = protocol_at_least_2026_07_28(context.effective_version);
  // A prepared text is returned as it stands, without the fields set below, so there is one for
  // the current version and another for earlier ones. The lines below run when the chosen text is
  // not set.
  if (const auto& text = current ? server.tools_list_current_text : server.tools_list_text) return Answer::ok_text(text);
  Json result = server.tools_list.is_null() ? tools_list_result(server.tools) : server.tools_list;
  result["resultType"] = "complete";
  if (protocol_at_least_2026_07_28(context.effective_version)) result["cacheScope"] = "public";
  return Answer::ok(std::move(result));
}

// Negative durations become 0, because the cast to unsigned would turn -1 into
// 18446744073709551615. Fractions are dropped: 1999 ns counts as 1 microsecond.
std::uint64_t elapsed_micros(std::chrono::steady_clock::duration elapsed) {
  if (elapsed < std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

Answer call_tool_answer(const IndexServer& server, const Json& params, const RequestContext& context) {
  std::string name;
  if (auto member = params.find("name"); member != params.end() && member->is_string()) name = member->get<std::string>();
  std::optional<Json> arguments;
  if (auto member = params.find("arguments"); member != params.end()) arguments = *member;
  // Points into the local `arguments`, which must outlive the call. For a non-object it is null
  // while `arguments` still holds the value, so the pipeline can tell a wrong type from an absent
  // one.
  const Json* original = arguments && arguments->is_object() ? &*arguments : nullptr;

  // Taken before the scopes are made, so the deadline and the reported time count from the same
  // instant. The block below ends the scopes before the clock is read again, so their teardown is
  // included.
  const auto start = std::chrono::steady_clock::now();
  Answer answer;
  bool failed = false;
  {
    ToolCallScopes scopes(tool_call_deadline(start));
    try {
      ToolReply reply = call_tool_checked(server, name, arguments, original, scopes, &context);
      // An `McpError` becomes a protocol error. A `ToolResult` with `is_error` set remains a
      // successful answer on the protocol level, yet counts as failed in the telemetry.
      if (auto* error = std::get_if<McpError>(&reply)) {
        answer = Answer::error(error->code, std::move(error->message));
        failed = true;
      } else {
        const ToolResult& result = std::get<ToolResult>(reply);
        failed = result.is_error;
        Json value = result.to_json();
        value["resultType"] = "complete";
        answer = Answer::ok(std::move(value));
      }
    } catch (const std::exception& e) {
      VOSSIK_WARN(kServerTarget, "tool call failed (internal error)", log::field("error", e.what()));
      // The client gets a fixed text; what the exception says goes to the log alone.
      answer = Answer::error(-32603, "internal error");
      failed = true;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A call the client cancelled is answered to nobody and counted nowhere.
  if (current_request_cancelled()) return answer;
  const std::uint64_t us = elapsed_micros(elapsed);
  record_tool_call(server, name, failed, us);
  VOSSIK_DEBUG(kServerTarget, "tool call", log::field("tool", name), log::field("ms", us / 1000),
               log::field("error", failed));
  return answer;
}

// The kinds whose results lose `resultType` under the earlier versions.
bool strips_result_type(const ClientMessage& request) {
  // A custom request is excluded here whatever its method; `handle_request` adds `tools/call`
  // back.
  if (request.custom) return false;
  for (std::string_view method : {"completion/complete", "prompts/get", "prompts/list", "resources/list",
                                  "resources/templates/list", "resources/read", "tools/list", "tools/call"})
    if (request.method == method) return true;
  return false;
}

Answer dispatch(const IndexServer& server, SessionState& session, const ClientMessage& request,
                const RequestContext& context) {
  const std::string& method = request.method;
  // Stands in for absent params, so the lookups below need no null test.
  const Json no_params = Json::object();
  const Json& params = request.params ? *request.params : no_params;

  if (method == "initialize" && !request.custom) return handle_initialize(server, session, params);
  // Tested ahead of the custom branches, so a `tools/call` marked custom still reaches the
  // pipeline as long as its name is a text. On params that are not an object `contains` is false,
  // and `[]` is not reached.
  if (method == "tools/call" && params.contains("name") && params["name"].is_string())
    return call_tool_answer(server, params, context);  // a non-object `arguments` is the pipeline's refusal
  // A known method that arrives as custom is refused for its params, -32602, and not as an unknown
  // method, -32601. This must precede the next branch, which would give it the latter.
  if (request.custom && is_known_request_method(method))
    return Answer::error(-32602, "invalid params for `" + method + "`");
  if (request.custom) {
    if (method == "skills/list") return skills_list_answer();
    if (method == "skills/get") return skills_get_answer(request.params);
    return Answer::error(-32601, method);
  }
  if (method == "ping") return context.current_rules ? Answer::error(-32601, "ping") : Answer::ok(Json::object());
  if (method == "server/discover") return handle_discover(server);
  if (method == "completion/complete") return empty_completion();
  if (method == "prompts/get") {
    auto arguments = params.find("arguments");
    // This branch relies on `name` being a text. A non-object `arguments` is passed as nullptr,
    // which gives the prompt its placeholder.
    return get_prompt(params["name"].get_ref<const std::string&>(),
                      arguments != params.end() && arguments->is_object() ? &*arguments : nullptr);
  }
  if (method == "prompts/list") return Answer::ok(prompts_list_result());
  if (method == "resources/list") return Answer::ok(resources_list_result());
  if (method == "resources/templates/list") return Answer::ok(resource_templates_list_result());
  if (method == "resources/read") return read_resource(server, params, context);
  if (method == "tools/list") return tools_list_answer(server, context);
  // logging/setLevel, subscriptions/listen, resources/subscribe,
  // resources/unsubscribe and the task methods are not offered.
  return Answer::error(-32601, method);
}

}  // namespace

std::optional<Json> client_capabilities(const RequestContext& context) {
  // In this mode a missing or malformed declaration yields none, with no fallback to the
  // handshake. Otherwise the handshake's value is returned as sent, without the shape check.
  if (context.session.per_request_metadata()) {
    if (context.meta == nullptr) return std::nullopt;
    auto declared = context.meta->find(kClientCapabilitiesKey);
    if (declared == context.meta->end() || !decodes_as_client_capabilities(*declared)) return std::nullopt;
    return *declared;
  }
  auto info = context.session.client_info();
  if (!info || !info->is_object()) return std::nullopt;
  auto sent = info->find("capabilities");
  if (sent == info->end()) return std::nullopt;
  return *sent;
}

Answer shape_answer(Answer answer, const std::optional<std::string>& effective_version, bool strip_result_type) {
  const bool current = protocol_at_least_2026_07_28(effective_version);
  // Comes first because it replaces the whole answer: a client on an earlier version gets a
  // refusal instead of a request for input.
  if (answer.input_required && !current) return Answer::error(-32600, std::string(kInputRequiredRefusal));
  if (!current && strip_result_type && !answer.is_error && answer.result.is_object()) {
    // Only the value "complete" is removed; another `resultType` stays in the result.
    auto type = answer.result.find("resultType");
    if (type != answer.result.end() && *type == "complete") answer.result.erase("resultType");
  }
  // The code alone changes; the rest of the answer is kept.
  if (current && answer.is_error && answer.code == -32002) answer.code = -32602;
  return answer;
}

void record_tool_call(const IndexServer& server, const std::string& tool, bool failed, std::uint64_t elapsed_us) {
  // The lock covers both the lookup, which creates the entry on a tool's first call, and the
  // updates.
  std::lock_guard<std::mutex> lock(server.telemetry_mu);
  ToolCallStats& stats = server.telemetry[tool];
  ++stats.calls;
  if (failed) ++stats.errors;
  // The sum stops at the maximum instead of wrapping. Comparing with the room left avoids the
  // overflow itself: with a total of UINT64_MAX - 5 and 10 to add, the total exceeds UINT64_MAX -
  // 10 and is set to UINT64_MAX.
  stats.total_us = stats.total_us > UINT64_MAX - elapsed_us ? UINT64_MAX : stats.total_us + elapsed_us;
}

Answer handle_request(const IndexServer& server, SessionState& session, const ClientMessage& request) {
  const Json* meta = request_meta(request);
  RequestContext context{session, declared_protocol_version(request.params), std::nullopt, false, meta};
  // Settled before dispatch, so an `initialize` is itself shaped by its declared version or the
  // one the session held before it.
  context.effective_version = context.declared_version ? context.declared_version : session.protocol_version();
  const bool is_initialize = request.method == "initialize" && !request.custom;

  bool validated = false;
  // `initialize` skips both checks. The refusals inside return directly, without passing through
  // `shape_answer`.
  if (!is_initialize) {
    if (context.declared_version && !is_known_protocol_version(*context.declared_version)) {
      Json data = Json::object();
      data["requested"] = *context.declared_version;
      data["supported"] = supported_versions();
      return Answer::error(-32022, "Unsupported protocol version", std::move(data));
    }
    // Complete metadata is demanded in three cases: discovery, a session in per-request mode, and
    // a request that itself declares a current version. A version merely agreed in the handshake
    // does not trigger it.
    if (request.method == "server/discover" || session.per_request_metadata() ||
        protocol_at_least_2026_07_28(context.declared_version)) {
      std::string keys = malformed_meta_keys(meta);
      if (!keys.empty())
        return Answer::error(-32602, "request _meta is missing or has malformed required fields: " + keys);
      validated = true;
    }
  }
  // Passing the metadata check is enough, even with an earlier version: in a per-request session a
  // `ping` declaring an older known version is refused, though `shape_answer` still goes by that
  // older version.
  context.current_rules = validated || protocol_at_least_2026_07_28(context.effective_version);

  // Must run before the mode is set, since a failed handshake leaves the session's mode as it was.
  Answer answer = dispatch(server, session, request, context);
  // A client that opens the session declaring the current version, with its
  // capabilities, in the `_meta` of `initialize` states them request by
  // request from then on: every request is held to that, and the
  // handshake's own capabilities are never read. Each `initialize` decides
  // anew.
  if (is_initialize && !answer.is_error)
    session.set_per_request_metadata(protocol_at_least_2026_07_28(context.declared_version) &&
                                      malformed_meta_keys(meta).empty());
  // `tools/call` is named separately because `dispatch` also serves it when the request is custom,
  // a case `strips_result_type` answers with false.
  return shape_answer(std::move(answer), context.effective_version,
                      strips_result_type(request) || request.method == "tools/call");
}

}  // namespace vossik::mcp_server
