/*
 * Puts an approval text to the operator through the client's form elicitation and reduces whatever
 * comes back to one ConfirmationOutcome. elicit_operator_confirmation checks that a channel
 * exists, builds the request, waits on the caller's `ask` and passes the result to
 * grade_elicitation_response. Grading reaches approve or inert through an accepted form whose
 * answer the shared package grader recognises; other responses become a refusal kind.
 * confirmation_refusal then maps the kinds that end the call to tool errors and lets approve and
 * inert through as no error. No state is kept between calls.
 */
#include "tools/plugins/plugin_add_internal.hpp"

#include "vossik/core/skills.hpp"
#include "vossik/package/approval_prompt.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAnswerDescription =
    "`a` to approve as requested, `i` to install the bytes inert (no execution, no grant). ANYTHING ELSE IS NO.";
constexpr std::string_view kRecordDescription =
    "The operator's answer, elicited from the MCP client.\n\nONE FIELD, AND IT IS GRADED BY THE SAME FUNCTION THE "
    "CLI USES.\n`vossik_indexer::confirm::answer` maps `a`/`approve` to approve,\n`i`/`inert` to inert, and "
    "EVERYTHING ELSE \u2014 an empty string, a\n`\"yes\"`, a word this build does not know \u2014 to no. A "
    "confirmation\nwhose unrecognised input meant yes would be a confirmation a stray\nkeystroke can answer, and "
    "the MCP side must not be the softer of the\ntwo doors.";

// The decoder's words for a JSON value it did not expect.
std::string unexpected(const Json& value) {
  // Scalars are named with their value and containers by kind alone: 7 gives "integer `7`", [1,2]
  // gives "sequence", and an object falls to the default as "map".
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The answer field, or the decoder's message.
std::variant<std::string, std::string> decode_answer(const Json& content) {
  // The object check comes first because find on a non-object just yields end(), which would
  // report a missing field instead of the wrong type. Keys other than `answer` are ignored.
  if (!content.is_object())
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "invalid type: " + unexpected(content) + ", expected struct PluginAddAnswer");
  auto it = content.find("answer");
  if (it == content.end())
    return std::variant<std::string, std::string>(std::in_place_index<1>, "missing field `answer`");
  if (!it->is_string())
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "invalid type: " + unexpected(*it) + ", expected a string");
  // Both alternatives are std::string, so the index is the sole thing that tells an answer (0)
  // from an error message (1). Construct and read this variant by index, not by type.
  return std::variant<std::string, std::string>(std::in_place_index<0>, it->get<std::string>());
}

ConfirmationOutcome not_approved(std::string reason) {
  return ConfirmationOutcome{ConfirmationKind::not_approved, std::move(reason)};
}

}  // namespace

bool accepts_form_elicitation(const std::optional<Json>& initialize_params) {
  // Each level must be present and be an object before the next is looked up, so `"elicitation":
  // true` counts as not declared.
  if (!initialize_params || !initialize_params->is_object()) return false;
  auto caps = initialize_params->find("capabilities");
  if (caps == initialize_params->end() || !caps->is_object()) return false;
  auto elicitation = caps->find("elicitation");
  if (elicitation == caps->end() || !elicitation->is_object()) return false;
  const bool form = elicitation->contains("form");
  const bool url = elicitation->contains("url");
  // contains looks at the key and not its value. Traced: `{}` gives !false, so yes; `{"url":{}}`
  // gives false || !true, so no; with both keys `form` decides, so yes.
  return form || !url;
}

Json plugin_add_answer_schema() {
  Json answer = Json::object();
  answer["description"] = kAnswerDescription;
  answer["type"] = "string";
  Json schema = Json::object();
  schema["$schema"] = "http://json-schema.org/draft-07/schema#";
  schema["title"] = "PluginAddAnswer";
  schema["description"] = kRecordDescription;
  schema["type"] = "object";
  // The inner braces hold a string and a value, which the JSON library reads as one key/value
  // pair, so this is an object with the key `answer`. `answer` is moved from here and must not be
  // used below.
  schema["properties"] = Json{{"answer", std::move(answer)}};
  schema["required"] = Json::array({"answer"});
  return schema;
}

ConfirmationOutcome grade_elicitation_response(const Result<Json>& response) {
  // A failed request, such as one that ran out of time, ends as not_approved and not as
  // no_channel: the client had declared the capability, so the refusal carries the error text
  // instead of advice to change client.
  if (!response.ok()) return not_approved("Service error: " + response.error().message());
  const Json& result = response.value();
  // A result that is not an object also lands in the refusal below, since find then returns end().
  auto action = result.find("action");
  if (action == result.end() || !action->is_string()) return not_approved("Service error: Unexpected response type");
  const std::string& verb = action->get_ref<const std::string&>();
  if (verb == "decline") return not_approved("User explicitly declined the request");
  if (verb == "cancel") return not_approved("User cancelled/dismissed the request");
  // The comparison is exact and case-sensitive. Content is looked at after this point alone, so a
  // decline that carries an `a` in its content is still a decline.
  if (verb != "accept") return not_approved("Service error: Unexpected response type");
  auto content = result.find("content");
  if (content == result.end() || content->is_null()) return not_approved("No response content provided");
  auto decoded = decode_answer(*content);
  // Index 1 holds the decoder's message. The received content is echoed on one line, and the
  // replace handler writes U+FFFD for invalid UTF-8 where the default handler would throw.
  if (decoded.index() == 1)
    return not_approved("Failed to parse response data: " + std::get<1>(decoded) +
                        "\nReceived data: " + content->dump(-1, ' ', false, Json::error_handler_t::replace));
  // kNo, and any value without a case here, falls out of the switch to answered_no. A new grader
  // result therefore refuses until it is given its own case.
  switch (package::read_approval_answer(std::get<0>(decoded))) {
    case package::ApprovalAnswer::kApprove: return {ConfirmationKind::approve, {}};
    case package::ApprovalAnswer::kInert: return {ConfirmationKind::inert, {}};
    case package::ApprovalAnswer::kNo: break;
  }
  return {ConfirmationKind::answered_no, {}};
}

ConfirmationOutcome elicit_operator_confirmation(const std::optional<Json>& initialize_params, const ElicitRequest& ask,
                                                 std::string_view text, std::chrono::nanoseconds timeout) {
  // `ask` is tested because calling an empty std::function throws. Both conditions give
  // no_channel, meaning the text was never sent.
  if (!ask || !accepts_form_elicitation(initialize_params)) return {ConfirmationKind::no_channel, {}};
  Json params = Json::object();
  params["message"] = text;
  params["requestedSchema"] = plugin_add_answer_schema();
  return grade_elicitation_response(ask(params, timeout));
}

std::string text_sha256(std::string_view text) {
  std::string digest = core::sha256_digest_text(text);
  // Drops everything up to the first colon, so `sha256:9f…` becomes `9f…`. Without a colon, npos +
  // 1 wraps to 0 and the whole string is kept.
  return digest.substr(digest.find(':') + 1);
}

std::optional<ToolError> confirmation_refusal(const ConfirmationOutcome& outcome, std::string_view digest,
                                              std::string_view sha256) {
  // No error means the call may go on, for inert as well as approve, so the caller still has to
  // tell those two apart by the kind. The no_channel hint leaves out the hash because no text was
  // shown.
  switch (outcome.kind) {
    case ConfirmationKind::approve:
    case ConfirmationKind::inert: return std::nullopt;
    case ConfirmationKind::no_channel:
      return tool_error_with_hint(
          tool_error_with_query(tool_error_new("confirmation_unavailable"), digest),
          "this client declared no elicitation capability, so there is nowhere to put the confirmation in front of "
          "the operator. There is no fallback and no argument that approves: run `vossik plugin add` at a terminal, "
          "or use a client that supports elicitation. Nothing was installed, run or granted.");
    case ConfirmationKind::not_approved:
      return tool_error_with_hint(tool_error_with_query(tool_error_new("confirmation_declined"), digest),
                                  "the operator did not approve (" + outcome.reason +
                                      "). Nothing was installed, run or granted. The text they were shown hashes to " +
                                      std::string(sha256) + ".");
    // Shares the code `confirmation_declined` with not_approved; the hint is what separates an
    // answer graded as no from a decline, a cancel or a failed request.
    case ConfirmationKind::answered_no:
      return tool_error_with_hint(
          tool_error_with_query(tool_error_new("confirmation_declined"), digest),
          "the operator answered no (an unrecognised answer, an empty one and `n` are all no). Nothing was "
          "installed, run or granted. The text they were shown hashes to " +
              std::string(sha256) + ".");
  }
  return std::nullopt;
}

}  // namespace vossik::mcp_server
