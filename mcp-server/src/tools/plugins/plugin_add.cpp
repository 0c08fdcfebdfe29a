/*
 * Installs a signed plugin package for one project after asking the operator, and records an
 * approval if the answer allows it. The handler routes the project, checks the arguments into a
 * request, and supplies an installer and a way to ask the client. `run_plugin_add` then drives
 * these in a fixed order: prepare, ask, install, and for an approval also conformance and the
 * record. Each step can end the call with a tool error, which is passed on unchanged. The
 * installer factory and the confirmation timeout are process-wide state that tests can replace,
 * guarded by a mutex and an atomic.
 */
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "server/client_peer_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "server/request_context_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/plugins/plugin_add_internal.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kD_Granted =
    "GRANTED: this package may assert a ref whose name was not copied out of the source it points at, so a "
    "`call`/`type` edge it produces is an assertion rather than a reading of the file. C1 above was graded under the "
    "same authority. Withdraw it with `vossik plugin enable` without `--derived-names`, or `plugin disable`";
constexpr std::string_view kD_Withheld =
    "withheld \u2014 the ordinary answer. A ref whose name is not its own bytes is refused with "
    "`fact.span_name_mismatch` and the refusal names this grant as the reason, so a package that needs it fails "
    "loudly rather than silently";
constexpr std::string_view kN_Approved =
    "the approval record is written; THIS TOOL DID NOT REINDEX. The activation owner above performs it on its next "
    "poll \u2014 a project served by a daemon has one writer, and a second one is not recoverable. Poll "
    "`project_overview` until this package's language id appears in `symbol_blind_extensions.structurally_indexed` "
    "with state `claimed_and_structurally_indexed`. Do NOT wait for `plugin_activation` to name the digest above: "
    "that block reports the ACTIVATION (generation) digest, never the package digest, so it is a condition that "
    "cannot become true.";
constexpr std::string_view kN_Inert =
    "the bytes are in the store and nothing else happened: no execution, no grant, no reindex. `plugin_add` again "
    "with a grant, or `vossik plugin check` then `plugin enable`, when you are ready";

ToolError invalid_arguments(std::string_view hint) {
  return tool_error_with_hint(tool_error_new("invalid_arguments"), hint);
}

// Checks the form only: 7 characters of `sha256:` plus 64 hex digits make 71. Uppercase digits are
// refused, and whether the store holds such a digest is not asked here.
bool is_digest_text(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An existing regular file (links followed) named `*.qar`; nothing is read.
bool is_package_file(const std::string& path) {
  // The name is tested before the file system is touched. A missing path or a directory called
  // `x.qar` fails the second test.
  if (!std::string_view(path).ends_with(".qar")) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Strips ASCII whitespace from both ends; text made only of whitespace becomes empty.
std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Guards `g_factory`, which a test may replace while a call is reading it.
std::mutex g_factory_mu;
std::function<std::unique_ptr<PluginInstaller>()> g_factory;

// The factory runs with the mutex held, so it must not call `set_plugin_installer_for_tests`,
// which takes the same non-recursive lock and would deadlock. Without a factory the production
// installer is used.
std::unique_ptr<PluginInstaller> current_installer() {
  std::lock_guard<std::mutex> lock(g_factory_mu);
  return g_factory ? g_factory() : production_plugin_installer();
}

// Reply for an approved package. The grants come from the prepared install, while `sha` ties the
// reply to the text the operator was shown.
Json approve_reply(const PreparedInstall& p, const std::string& installed, const std::string& approvals,
                   const ConformanceOutcome& conformance, const std::string& sha) {
  Json out = Json::object();
  out["status"] = "approved";
  out["digest"] = p.digest;
  out["package"] = p.package_label;
  out["installed"] = installed;
  out["approval_record"] = approvals;
  out["capability_grant"] = p.capability_grant;
  out["bridge_grant"] = p.bridge_grant;
  out["derived_names"] = p.derived_names;
  out["derived_names_semantics"] = p.derived_names ? kD_Granted : kD_Withheld;
  out["conformance"] = conformance.passed ? "passed" : "FAILED";
  out["conformance_engine"] = conformance.engine;
  out["text_sha256"] = sha;
  out["reindex_domain_files"] = p.reindex_domain_files;
  out["reindex_universe"] = p.reindex_universe;
  out["activation_owner"] = p.activation_owner;
  // Both daemon keys are present even when there is no value; null then stands for "none known".
  out["daemon_pid"] = p.daemon_pid ? Json(*p.daemon_pid) : Json(nullptr);
  out["daemon_port"] = p.daemon_port ? Json(*p.daemon_port) : Json(nullptr);
  out["reindex_performed"] = false;
  out["note"] = kN_Approved;
  return out;
}

// Reply for bytes stored without approval. The grant fields are fixed to empty and false rather
// than copied from the prepared install, because on this path no approval is recorded, whatever
// the package asked for.
Json inert_reply(const PreparedInstall& p, const std::string& installed, const std::string& sha) {
  Json out = Json::object();
  out["status"] = "installed_inert";
  out["digest"] = p.digest;
  out["package"] = p.package_label;
  out["installed"] = installed;
  out["granted"] = Json::array();
  out["derived_names"] = false;
  out["conformance"] = "not run";
  out["text_sha256"] = sha;
  out["note"] = kN_Inert;
  return out;
}

// The client's capabilities (as `initialize` parameters) and the way to ask it, through the
// session the call runs in.
std::optional<Json> plugin_add_client_params(const ToolCall& call) {
  // A call without a context and a client whose capabilities are not known give the same empty
  // result, leaving the confirmation code to decide what that means.
  if (!call.context) return std::nullopt;
  auto capabilities = client_capabilities(*call.context);
  if (!capabilities) return std::nullopt;
  Json params = Json::object();
  params["capabilities"] = std::move(*capabilities);
  return params;
}

// Returns an empty callable when there is no session peer to ask. Otherwise the callable holds its
// own shared pointer, so the peer stays alive while the question is pending.
ElicitRequest plugin_add_elicit(const ToolCall& call) {
  if (!call.context) return {};
  std::shared_ptr<ClientPeer> peer = call.context->session.peer();
  if (!peer) return {};
  // The operator's wait is not the daemon's per-call deadline.
  return [peer](const Json& params, std::chrono::nanoseconds timeout) {
    return peer->request("elicitation/create", params, timeout);
  };
}

// Kept as a plain nanosecond count so that it fits a lock-free style of access: handlers load it
// while a test may store a new value.
std::atomic<std::int64_t> g_confirmation_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kConfirmationTimeout).count()};

// The one handler that also reads the request (`call.context`): it asks
// the operator through the client of the call's session.
ToolOutcome plugin_add_handler(const ToolCall& call, const PluginAddArgs& args) {
  // Routing comes first because the request needs the project's root, so an unknown project is
  // refused before the selectors are looked at.
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();

  auto checked = check_plugin_add_selectors(args);
  if (auto* refused = std::get_if<ToolError>(&checked)) return std::move(*refused);
  PluginAddRequest request = std::get<PluginAddRequest>(std::move(checked));
  // The selector check knows nothing of the project and leaves these two paths unset; they must be
  // filled in before the request is run.
  request.project_root = routed.value().root;
  request.index_path = routed.value().root / ".vossik" / "index.db";

  auto installer = current_installer();
  // The hash argument is ignored, since only the text is put to the operator. The lambda refers to
  // `call` and may therefore be used only during this handler. The timeout is read when the
  // question is asked, not when the lambda is made.
  Confirm confirm = [&call](std::string_view text, std::string_view) {
    return elicit_operator_confirmation(plugin_add_client_params(call), plugin_add_elicit(call), text,
                                        std::chrono::nanoseconds(g_confirmation_timeout_ns.load()));
  };
  auto outcome = run_plugin_add(request, *installer, confirm);
  if (auto* refused = std::get_if<ToolError>(&outcome)) return std::move(*refused);
  return std::get<Json>(std::move(outcome));
}

}  // namespace

// Applies to every later confirmation in the process until it is set again.
void set_confirmation_timeout_for_tests(std::chrono::nanoseconds timeout) {
  g_confirmation_timeout_ns.store(timeout.count());
}

// Passing an empty function brings the production installer back.
void set_plugin_installer_for_tests(std::function<std::unique_ptr<PluginInstaller>()> factory) {
  std::lock_guard<std::mutex> lock(g_factory_mu);
  g_factory = std::move(factory);
}

// Turns the raw arguments into a request, or into an `invalid_arguments` error whose hint says
// what to pass. It needs no installer; the one outside lookup is the file check.
std::variant<PluginAddRequest, ToolError> check_plugin_add_selectors(const PluginAddArgs& args) {
  // Counts arguments that are present, not ones that have content: an empty `digest` still counts
  // as the selector and is then refused by its form check. None and two or more are refused alike.
  const int selectors = (args.digest ? 1 : 0) + (args.file ? 1 : 0) + (args.package ? 1 : 0);
  if (selectors != 1)
    return invalid_arguments(
        "pass exactly one of `digest` (sha256:<64 lowercase hex>, already in the store), `file` (a path to a signed "
        ".qar), or `package` (e.g. `brenholt.xaml` from the distribution registry). `project_overview`'s "
        "`plugin_activation.package_store` says how many packages this machine's store holds and names the resource "
        "that lists them \u2014 digest, id, version, and whether THIS project has approved each");
  PluginAddRequest request;
  if (args.digest) {
    if (!is_digest_text(*args.digest)) return invalid_arguments("`digest` must be `sha256:<64 lowercase hex>`");
    request.selector = PluginAddRequest::Selector::digest;
    request.value = *args.digest;
  } else if (args.file) {
    if (!is_package_file(*args.file)) return invalid_arguments("`file` must name a regular file ending in `.qar`");
    request.selector = PluginAddRequest::Selector::file;
    request.value = *args.file;
  } else {
    // The registry ID is taken as given; unlike the other two selectors it has no check at this
    // point.
    request.selector = PluginAddRequest::Selector::package;
    request.value = *args.package;
  }
  if (!args.grant) {
    request.grant = PluginAddRequest::Grant::requested;
  } else if (args.grant->size() == 1 && trimmed((*args.grant)[0]) == "none") {
    // The keywords count only as the sole entry and in lower case. `[" none "]` means none, but
    // `["none", "x"]` falls through and asks for two grants by those names.
    request.grant = PluginAddRequest::Grant::none;
  } else if (args.grant->size() == 1 && trimmed((*args.grant)[0]) == "requested") {
    request.grant = PluginAddRequest::Grant::requested;
  } else {
    // An empty list also lands here, as an explicit request with no names. The names are kept as
    // sent, without trimming.
    request.grant = PluginAddRequest::Grant::explicit_names;
    request.grant_names = *args.grant;
  }
  return request;
}

// Runs the whole exchange against the given installer and confirmation callback, which lets both
// be substituted. Installation is not requested until the operator's answer is in.
std::variant<Json, ToolError> run_plugin_add(const PluginAddRequest& request, PluginInstaller& installer,
                                             const Confirm& confirm) {
  auto prepared = installer.prepare(request);
  if (auto* refused = std::get_if<ToolError>(&prepared)) return std::move(*refused);
  // Refers into `prepared`, so that variant must not be reassigned while the later steps use the
  // install.
  PreparedInstall& install = std::get<PreparedInstall>(prepared);

  // The hash is taken before the question is sent, over the exact text sent.
  const std::string sha = text_sha256(install.prompt);
  ConfirmationOutcome answer = confirm(install.prompt, sha);
  // Answers that end the call are turned into errors here, before install. What passes is either
  // an approval or a choice to store the package without one.
  if (auto refused = confirmation_refusal(answer, install.digest, sha)) return std::move(*refused);
  const bool approve = answer.kind == ConfirmationKind::approve;

  // Only an approval goes on to the conformance run, so only then is the worker host required.
  // Asking before `install` means a refusal here leaves that step undone.
  if (approve)
    if (auto refused = installer.require_worker_host(install)) return std::move(*refused);
  auto installed = installer.install(install);
  if (auto* refused = std::get_if<ToolError>(&installed)) return std::move(*refused);
  const std::string installed_path = std::get<std::string>(installed);
  // Without approval the work ends once the bytes are stored: no conformance run and no approval
  // record.
  if (!approve) return inert_reply(install, installed_path, sha);

  // Comes before the record is written, so an error from the run returns without an approval
  // having been recorded. The package is already installed by then, and this function does not
  // remove it.
  auto conformance = installer.run_conformance(install);
  if (auto* refused = std::get_if<ToolError>(&conformance)) return std::move(*refused);
  auto recorded = installer.record_approval(install);
  if (auto* refused = std::get_if<ToolError>(&recorded)) return std::move(*refused);
  // The record step's string result is handed over as the reply's `approval_record`.
  return approve_reply(install, installed_path, std::get<std::string>(recorded),
                       std::get<ConformanceOutcome>(conformance), sha);
}

// `digest`, `file` and `package` only select which bytes are read; `grant`
// shapes the question put to the operator and can only narrow what the
// package declares. No parameter is an answer (no yes/approve/force): an agent
// cannot confirm on the operator's behalf, so a client without elicitation
// cannot enable a package.
const ToolDefinition& plugin_add_tool() {
  // Created on the first call and shared afterwards. Trimming is requested for `project` alone,
  // which is why the grant keywords are trimmed by hand in the selector check.
  static const ToolDefinition tool = define_tool<PluginAddArgs, &plugin_add_handler>(
      "plugin_add",
      "Install, C1-check and grant a SIGNED plugin package for one project. Pass exactly one of `digest`, `file` or "
      "`package`. THE OPERATOR ANSWERS, NOT YOU: the tool elicits the confirmation; no argument approves. "
      "`confirmation_unavailable` (the client declared no elicitation) and `confirmation_declined` both write "
      "nothing. `text_sha256` hashes the exact text shown. Writes the approval record and does not reindex; "
      "`activation_owner` names who will.",
      optional<&PluginAddArgs::digest>("digest", "`sha256:<64 lowercase hex>` already in the store."),
      optional<&PluginAddArgs::file>("file", "Signed `.qar` path, `.qars` beside it."),
      optional<&PluginAddArgs::package>(
          "package", "Registry ID from the distribution catalog, whose pinned digest is enforced against the bytes."),
      optional<&PluginAddArgs::grant>(
          "grant",
          "A request PUT TO THE OPERATOR, never an answer: `[\"requested\"]` (default), `[\"none\"]`, or "
          "names."),
      optional<&PluginAddArgs::project>("project", "Project name (default \"primary\").").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
