// `plugin_add`: the selector checks, the operations after them behind one
// interface (store, catalogue, signature, grant plan, approvals, reindex
// plan, owner probe, prompt, host, install, C1, approval record; in the
// order the tool runs them), the operator confirmation and the two replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/reply/tool_reply_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

class SessionState;

// ---- Operator confirmation --------------------------------------------

inline constexpr std::chrono::seconds kConfirmationTimeout{300};

enum class ConfirmationKind { approve, inert, answered_no, no_channel, not_approved };
struct ConfirmationOutcome {
  ConfirmationKind kind = ConfirmationKind::no_channel;
  std::string reason;  // not_approved only
};

// Whether the client's `initialize` parameters declare form elicitation:
// `elicitation` naming `form`, or naming neither `form` nor `url` (so `{}`
// is form). No parameters (not initialized) is no.
bool accepts_form_elicitation(const std::optional<nlohmann::ordered_json>& initialize_params);

// The draft-07 schema of the answer record the operator fills in.
nlohmann::ordered_json plugin_add_answer_schema();

// The `elicitation/create` response (or the request's failure text) as an
// outcome; the answer is graded by the command line's own function.
ConfirmationOutcome grade_elicitation_response(const Result<nlohmann::ordered_json>& response);

// Sends the request when the client can take it. `ask` sends one request
// and waits; none when there is no session peer.
using ElicitRequest =
    std::function<Result<nlohmann::ordered_json>(const nlohmann::ordered_json& params, std::chrono::nanoseconds)>;
ConfirmationOutcome elicit_operator_confirmation(const std::optional<nlohmann::ordered_json>& initialize_params,
                                                 const ElicitRequest& ask, std::string_view text,
                                                 std::chrono::nanoseconds timeout = kConfirmationTimeout);

// 64 lower-case hex digits of the SHA-256 of the text's bytes.
std::string text_sha256(std::string_view text);

// `confirmation_unavailable` or `confirmation_declined` for an outcome that
// ends the call (none for approve and inert).
std::optional<ToolError> confirmation_refusal(const ConfirmationOutcome& outcome, std::string_view digest,
                                              std::string_view sha256);

// ---- The operations after the selector checks --------------------------

struct PluginAddRequest {
  enum class Selector { digest, file, package };
  Selector selector = Selector::digest;
  std::string value;  // the selector's text as given
  // What to put to the operator: the package's own request, nothing, or
  // explicit capability names (no bridges, no derived names).
  enum class Grant { requested, none, explicit_names };
  Grant grant = Grant::requested;
  std::vector<std::string> grant_names;
  std::filesystem::path project_root;
  std::filesystem::path index_path;  // <root>/.vossik/index.db
};

// Everything the call carries from the prompt to the reply.
struct PreparedInstall {
  std::string digest;          // sha256:<64 hex>
  std::string package_label;   // "<id> <version>"
  std::vector<std::string> capability_grant;
  std::vector<std::string> bridge_grant;
  bool derived_names = false;
  std::uint64_t reindex_domain_files = 0;
  std::uint64_t reindex_universe = 0;
  std::string activation_owner;
  std::optional<std::uint32_t> daemon_pid;
  std::optional<std::uint16_t> daemon_port;
  std::string prompt;  // the rendered approval block, sent unchanged
  // The implementation's own state between the steps.
  std::shared_ptr<void> state;
};

struct ConformanceOutcome {
  bool passed = false;
  std::string engine;
};

// The steps of the tool below the selector checks, in the order it runs
// them. Each refusal is the tool's refusal as it is returned.
class PluginInstaller {
 public:
  virtual ~PluginInstaller() = default;
  // Store root and disjointness, the bytes, the signature, the grant plan,
  // the approvals copy, the reindex plan, the owner probe and the prompt.
  virtual std::variant<PreparedInstall, ToolError> prepare(const PluginAddRequest& request) = 0;
  // Approve only: the plug-in worker host must be usable.
  virtual std::optional<ToolError> require_worker_host(PreparedInstall& install) = 0;
  // The bytes into the store; the installed file's display path.
  virtual std::variant<std::string, ToolError> install(PreparedInstall& install) = 0;
  // Approve only: C1 under the grant's derived-names authority, then the
  // gate that the verdict covers the grant.
  virtual std::variant<ConformanceOutcome, ToolError> run_conformance(PreparedInstall& install) = 0;
  // Approve only: the copied approval record; the approvals file's display
  // path.
  virtual std::variant<std::string, ToolError> record_approval(PreparedInstall& install) = 0;
};

// What a test runs between the production installer's steps.
struct StoreInstallerHooks {
  // After the store verified a package chosen by digest, before its file is
  // read.
  std::function<void(const std::filesystem::path& stored)> after_store_get;
};

// The installer over the user package store, its trust set, the catalogue,
// the conformance run and the project's approvals file.
std::unique_ptr<PluginInstaller> production_plugin_installer(StoreInstallerHooks hooks = {});
// Tests shorten the operator's wait (the server program of the
// confirmation tests).
void set_confirmation_timeout_for_tests(std::chrono::nanoseconds timeout);
// Tests replace the installer the tool uses (null restores production).
void set_plugin_installer_for_tests(std::function<std::unique_ptr<PluginInstaller>()> factory);

// The decoded arguments of one call, in declared order.
struct PluginAddArgs {
  std::optional<std::string> digest;
  std::optional<std::string> file;
  std::optional<std::string> package;
  std::optional<std::vector<std::string>> grant;
  std::optional<std::string> project;
};

// R2–R4 and the grant request; a refusal, or the request without its root.
std::variant<PluginAddRequest, ToolError> check_plugin_add_selectors(const PluginAddArgs& args);

// Steps 3 to 16 over the installer and the confirmation.
using Confirm = std::function<ConfirmationOutcome(std::string_view text, std::string_view sha256)>;
std::variant<nlohmann::ordered_json, ToolError> run_plugin_add(const PluginAddRequest& request,
                                                               PluginInstaller& installer, const Confirm& confirm);

}  // namespace vossik::mcp_server
