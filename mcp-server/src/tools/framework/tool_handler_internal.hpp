// The contract between the call pipeline and a tool's handler: what a
// handler is given for one call and what it answers. A tool gets a handler
// by naming it in its definition (`define_tool`); the handler receives the
// call and the tool's decoded argument record. A tool without one answers
// `tool_not_available`.
#pragma once

#include <chrono>
#include <string_view>
#include <variant>

#include "encoding/reply/tool_reply_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"

namespace vossik::mcp_server {

struct IndexServer;
struct RequestContext;

// One running tool call as its handler sees it. The handler runs on the
// thread of its request, inside the call's scope: every index read it makes
// on this thread (through an `IndexBackend` obtained by routing) is bounded
// by `deadline` and reported in the call's read record, and a daemon replaced
// meanwhile is recorded for the reply's provenance. Nothing of the call
// outlives it.
struct ToolCall {
  const IndexServer& server;
  std::string_view tool;
  // The arguments object as the client sent it without `envelope`, its
  // trimmed parameters trimmed; nullptr when the call had none.
  const Json* arguments = nullptr;
  std::chrono::steady_clock::time_point deadline;
  // The request this call answers (its session, protocol version); nullptr
  // when the call was not made for a client request.
  const RequestContext* context = nullptr;
};

// The outcome as the pipeline continues with it.
ToolReply tool_outcome_reply(ToolOutcome outcome);
// A finished result (a typed reply already written as text) as an outcome.
ToolOutcome reply_outcome(ToolReply reply);

}  // namespace vossik::mcp_server
