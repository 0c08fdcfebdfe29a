// plugin_add below the transport: the selector checks, the confirmation's
// capability test and answer grading, the outbound request routing with its
// time-out, and the flow over a fake installer (what each outcome writes).
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "server/client_peer_internal.hpp"
#include "tools/plugins/plugin_add_internal.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests plugin_add in layers, without a transport. Argument checks turn selectors into a request,
// grading turns a client's reply into a confirmation outcome, ClientPeer pairs outgoing requests
// with their responses, and run_plugin_add drives an installer around one question to the
// operator. A fake installer records which steps ran, and a later fixture uses the production
// installer over a temporary store with signed packages. An approved run prepares, asks, requires
// the worker host, installs, checks conformance and records the approval last, so a failure after
// the install leaves the bytes without a grant.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Joins the error code and hint into one string, so a single prefix in the table can check the
// code together with the start of its hint.
std::string add_hint_of(const std::variant<PluginAddRequest, ToolError>& checked) {
  if (const auto* refused = std::get_if<ToolError>(&checked)) return refused->error + ": " + refused->hint.value_or("");
  return "accepted";
}

TEST(PluginAddSelectors, RefusalRows) {
  auto dir = std::filesystem::temp_directory_path() / ("plugin-add-sel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "pkg.qar");  // a directory named like a package
  std::ofstream(dir / "ok.qar") << "x";
  std::ofstream(dir / "ok.zip") << "x";
  const std::string r2 = "invalid_arguments: pass exactly one of `digest`";
  const std::string r3 = "invalid_arguments: `digest` must be `sha256:<64 lowercase hex>`";
  const std::string r4 = "invalid_arguments: `file` must name a regular file ending in `.qar`";
  struct Case {
    PluginAddArgs args;
    std::string expected_prefix;
  };
  // Each row gives digest, file, package and grant in that order. Passing no selector and passing
  // two get the same refusal, and the 63 and 65 digit rows sit on either side of the required 64.
  // The package row is accepted with its version as written, because finding that version belongs
  // to the later catalogue lookup.
  const std::vector<Case> cases = {
      {{}, r2},
      {{kDigest, (dir / "ok.qar").string(), std::nullopt, std::nullopt}, r2},
      {{kDigest, std::nullopt, "brenholt.xaml", std::nullopt}, r2},
      {{"sha256:" + std::string(63, 'a'), std::nullopt, std::nullopt, std::nullopt}, r3},
      {{"sha256:" + std::string(65, 'a'), std::nullopt, std::nullopt, std::nullopt}, r3},
      {{"sha256:" + std::string(64, 'A'), std::nullopt, std::nullopt, std::nullopt}, r3},
      {{"sha512:" + std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt}, r3},
      {{kDigest, std::nullopt, std::nullopt, std::nullopt}, "accepted"},
      {{std::nullopt, (dir / "pkg.qar").string(), std::nullopt, std::nullopt}, r4},
      {{std::nullopt, (dir / "missing.qar").string(), std::nullopt, std::nullopt}, r4},
      {{std::nullopt, (dir / "ok.zip").string(), std::nullopt, std::nullopt}, r4},
      {{std::nullopt, (dir / "ok.qar").string(), std::nullopt, std::nullopt}, "accepted"},
      {{std::nullopt, std::nullopt, "brenholt.xaml@9.9", std::nullopt}, "accepted"},
  };
  for (const auto& c : cases) EXPECT_TRUE(add_hint_of(check_plugin_add_selectors(c.args)).starts_with(c.expected_prefix)) << c.expected_prefix;
  std::filesystem::remove_all(dir);
}

TEST(PluginAddSelectors, GrantRequests) {
  // std::get throws if the check refused, so each use below also requires that the arguments were
  // accepted.
  auto grant = [](std::optional<std::vector<std::string>> names) {
    auto checked = check_plugin_add_selectors({kDigest, std::nullopt, std::nullopt, std::move(names)});
    return std::get<PluginAddRequest>(checked);
  };
  EXPECT_EQ(grant(std::nullopt).grant, PluginAddRequest::Grant::requested);
  EXPECT_EQ(grant(std::vector<std::string>{" requested "}).grant, PluginAddRequest::Grant::requested);
  EXPECT_EQ(grant(std::vector<std::string>{"none"}).grant, PluginAddRequest::Grant::none);
  // `none` and `requested` act as keywords only when they stand alone. Together they are taken as
  // two literal capability names and kept in the order given.
  auto two = grant(std::vector<std::string>{"none", "requested"});
  EXPECT_EQ(two.grant, PluginAddRequest::Grant::explicit_names);
  EXPECT_EQ(two.grant_names, (std::vector<std::string>{"none", "requested"}));
  // An empty list is not the same as an absent one: absence asks for what the package requests,
  // while an empty list is an explicit choice of no names.
  EXPECT_EQ(grant(std::vector<std::string>{}).grant, PluginAddRequest::Grant::explicit_names);
}

TEST(OperatorConfirmation, FormCapability) {
  auto params = [](Json caps) { return std::optional<Json>(Json{{"capabilities", std::move(caps)}}); };
  EXPECT_FALSE(accepts_form_elicitation(std::nullopt));
  EXPECT_FALSE(accepts_form_elicitation(params(Json::object())));
  // An empty elicitation object counts as form support. Once modes are listed, `form` has to be
  // among them, so a client that lists `url` alone is refused.
  EXPECT_TRUE(accepts_form_elicitation(params(Json{{"elicitation", Json::object()}})));
  EXPECT_TRUE(accepts_form_elicitation(params(Json{{"elicitation", Json{{"form", Json::object()}}}})));
  EXPECT_FALSE(accepts_form_elicitation(params(Json{{"elicitation", Json{{"url", Json::object()}}}})));
  EXPECT_TRUE(accepts_form_elicitation(
      params(Json{{"elicitation", Json{{"url", Json::object()}, {"form", Json::object()}}}})));
}

// Flattens an outcome into one string so that a table row can compare the kind and reason
// together. The reason is kept for not_approved alone, so these rows say nothing about a reason
// attached to another kind.
std::string graded(const Result<Json>& response) {
  ConfirmationOutcome o = grade_elicitation_response(response);
  // There is no default branch, which lets a compiler warn when a new kind is added without a
  // label here.
  switch (o.kind) {
    case ConfirmationKind::approve: return "approve";
    case ConfirmationKind::inert: return "inert";
    case ConfirmationKind::answered_no: return "no";
    case ConfirmationKind::no_channel: return "no_channel";
    case ConfirmationKind::not_approved: return "not_approved: " + o.reason;
  }
  return "?";
}

TEST(OperatorConfirmation, ResponsesGraded) {
  auto accept = [](Json content) { return Result<Json>(Json{{"action", "accept"}, {"content", std::move(content)}}); };
  // The action `accept` means only that the form was sent; the text inside decides. Approval needs
  // `a` or `approve`, with case and outer spaces ignored, so `yes` and `y` count as no. A reply
  // that cannot be read as an answer becomes not_approved with a reason, which keeps it apart from
  // an operator who answered no.
  const std::vector<std::pair<Result<Json>, std::string>> cases = {
      {accept(Json{{"answer", "A"}}), "approve"},
      {accept(Json{{"answer", " approve "}}), "approve"},
      {accept(Json{{"answer", "I"}}), "inert"},
      {accept(Json{{"answer", "inert"}}), "inert"},
      {accept(Json{{"answer", ""}}), "no"},
      {accept(Json{{"answer", "n"}}), "no"},
      {accept(Json{{"answer", "yes"}}), "no"},
      {accept(Json{{"answer", "y"}}), "no"},
      {accept(Json::object()), "not_approved: Failed to parse response data: missing field `answer`\nReceived data: {}"},
      {accept(Json{{"answer", 1}}),
       "not_approved: Failed to parse response data: invalid type: integer `1`, expected a string\nReceived data: "
       "{\"answer\":1}"},
      {accept(Json::array()),
       "not_approved: Failed to parse response data: invalid type: sequence, expected struct PluginAddAnswer\n"
       "Received data: []"},
      {Result<Json>(Json{{"action", "accept"}}), "not_approved: No response content provided"},
      {Result<Json>(Json{{"action", "decline"}}), "not_approved: User explicitly declined the request"},
      {Result<Json>(Json{{"action", "cancel"}}), "not_approved: User cancelled/dismissed the request"},
      {Result<Json>(Json{{"action", "maybe"}}), "not_approved: Service error: Unexpected response type"},
      {Result<Json>(Error("Transport closed")), "not_approved: Service error: Transport closed"},
  };
  for (const auto& [response, expected] : cases) EXPECT_EQ(graded(response), expected);
}

TEST(OperatorConfirmation, SchemaAndRefusals) {
  Json schema = plugin_add_answer_schema();
  EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(schema["required"], Json::array({"answer"}));
  EXPECT_EQ(schema["properties"]["answer"]["type"], "string");
  EXPECT_TRUE(schema["description"].get<std::string>().starts_with("The operator's answer, elicited from the MCP client."));

  // text_sha256 gives bare hex, while the digest text form puts `sha256:` in front. Replies and
  // refusals quote the bare form.
  const std::string sha = text_sha256("the block");
  EXPECT_EQ("sha256:" + sha, core::sha256_digest_text("the block"));
  auto declined = confirmation_refusal({ConfirmationKind::not_approved, "User explicitly declined the request"}, kDigest, sha);
  ASSERT_TRUE(declined);
  // Json keeps insertion order, so comparing the dumped text checks the order of the fields as
  // well as their values.
  EXPECT_EQ(tool_error_to_json(*declined).value().dump(),
            Json({{"error", "confirmation_declined"},
                  {"query", kDigest},
                  {"hint", "the operator did not approve (User explicitly declined the request). Nothing was "
                           "installed, run or granted. The text they were shown hashes to " + sha + "."}})
                .dump());
  EXPECT_EQ(confirmation_refusal({ConfirmationKind::no_channel, {}}, kDigest, sha)->error, "confirmation_unavailable");
  // An inert answer gives no refusal, because the flow still has an install to perform.
  EXPECT_FALSE(confirmation_refusal({ConfirmationKind::inert, {}}, kDigest, sha));
}

TEST(OperatorConfirmation, NoRequestWithoutFormCapability) {
  int asked = 0;
  // This stub would approve at once, so a missing capability check would show twice: as an
  // `approve` outcome and as a raised count.
  ElicitRequest ask = [&](const Json&, std::chrono::nanoseconds) -> Result<Json> {
    ++asked;
    return Json{{"action", "accept"}, {"content", {{"answer", "a"}}}};
  };
  auto url_only = std::optional<Json>(Json{{"capabilities", {{"elicitation", {{"url", Json::object()}}}}}});
  EXPECT_EQ(elicit_operator_confirmation(url_only, ask, "text").kind, ConfirmationKind::no_channel);
  EXPECT_EQ(elicit_operator_confirmation(std::nullopt, ask, "text").kind, ConfirmationKind::no_channel);
  EXPECT_EQ(asked, 0);
  auto form = std::optional<Json>(Json{{"capabilities", {{"elicitation", Json::object()}}}});
  EXPECT_EQ(elicit_operator_confirmation(form, ask, "text").kind, ConfirmationKind::approve);
  EXPECT_EQ(asked, 1);
}

TEST(ClientPeer, RoutesResponsesByOwnIdsAndTimesOut) {
  // The peer's callback appends to this list while the helper thread polls its size, hence the
  // mutex. Both are declared before the peer because its callback refers to them.
  std::vector<Json> sent;
  std::mutex mu;
  ClientPeer peer([&](const Json& message) {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(message);
    return ok_status();
  });
  // No answer: the injected wait runs out.
  auto timed_out = peer.request("elicitation/create", Json::object(), 20ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "request timeout after 20ms");

  std::thread answer([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // The timed-out request already put one message in the list, so a size of 2 means the
        // second request has gone out. The delivery below must succeed from that moment, which
        // requires the peer to register a request as pending before sending it.
        if (sent.size() == 2) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    ClientMessage wrong;  // a client id that happens to spell ours as a number
    wrong.kind = ClientMessage::Kind::Response;
    wrong.id = 2;
    // Ids are matched by type as well as value: the number 2 must not match `s2`, and it must
    // leave that request waiting for its real answer.
    EXPECT_FALSE(peer.deliver(wrong));
    ClientMessage right;
    right.kind = ClientMessage::Kind::Response;
    right.id = "s2";
    right.payload = Json{{"action", "cancel"}};
    EXPECT_TRUE(peer.deliver(right));
  });
  // The 60 seconds are only an upper limit, since the helper's delivery ends the wait. The helper
  // has to be started first because this call blocks the thread.
  auto answered = peer.request("elicitation/create", Json{{"message", "m"}}, 60s);
  answer.join();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.value()["action"], "cancel");
  // The request that timed out used up `s1`, so the answered one is `s2`. An id is not handed out
  // again after a time-out.
  EXPECT_EQ(sent[0]["id"], "s1");
  EXPECT_EQ(sent[1]["id"], "s2");
  EXPECT_EQ(sent[1]["method"], "elicitation/create");

  ClientMessage error;
  error.kind = ClientMessage::Kind::ErrorResponse;
  error.id = "s3";
  error.payload = Json{{"code", -32600}, {"message", "no"}};
  // deliver returns false while no request `s3` is pending, so the thread retries until the call
  // below has registered it. The id is known beforehand because the peer numbers its requests in
  // order.
  std::thread late([&] {
    while (!peer.deliver(error)) std::this_thread::sleep_for(1ms);
  });
  auto failed = peer.request("elicitation/create", Json::object(), 60s);
  late.join();
  // An error response is reported as a failed result, with the code and the message from its
  // payload joined into one text.
  EXPECT_EQ(failed.error().message(), "Mcp error: -32600: no");

  peer.close();
  // The text tells this apart from a time-out: after close, a request reports the closed transport
  // even though it was given a 60 second wait.
  EXPECT_EQ(peer.request("elicitation/create", Json::object(), 60s).error().message(), "Transport closed");
}

// A fake store that records which steps ran.
class FakeInstaller final : public PluginInstaller {
 public:
  // Holds the step names in call order, so comparing the whole list checks both the order of the
  // steps and the absence of further ones.
  std::vector<std::string> steps;
  std::optional<ToolError> refuse_prepare;
  std::variant<PreparedInstall, ToolError> prepare(const PluginAddRequest&) override {
    steps.push_back("prepare");
    // Only the error code is passed on; a hint or query set on refuse_prepare is not copied.
    if (refuse_prepare) return tool_error_new(refuse_prepare->error);
    PreparedInstall p;
    p.digest = kDigest;
    p.package_label = "brenholt.xaml 1.2.0";
    p.capability_grant = {"xaml.bind"};
    // The approved reply describes this as granted, whereas an inert install of the same package
    // reports false, since the flag takes effect only with a grant.
    p.derived_names = true;
    p.reindex_domain_files = 7;
    p.reindex_universe = 40;
    p.activation_owner = "the daemon (pid 42, port 9000)";
    p.daemon_pid = 42;
    p.daemon_port = 9000;
    // The flow passes this text to the confirmation callback, and the reply's text_sha256 is the
    // hash of it.
    p.prompt = "Approve brenholt.xaml?";
    return p;
  }
  std::optional<ToolError> require_worker_host(PreparedInstall&) override {
    steps.push_back("host");
    return std::nullopt;
  }
  std::variant<std::string, ToolError> install(PreparedInstall&) override {
    steps.push_back("install");
    return std::string("/store/packages/x.qar");
  }
  std::variant<ConformanceOutcome, ToolError> run_conformance(PreparedInstall&) override {
    steps.push_back("c1");
    return ConformanceOutcome{true, "wabt 1.0.32"};
  }
  std::variant<std::string, ToolError> record_approval(PreparedInstall&) override {
    steps.push_back("approval");
    return std::string("/store/approvals/p.toml");
  }
};

// Builds a callback that gives the same answer each time. It captures the pointer and not the
// string, so the string passed in has to outlive the callback.
Confirm answering(ConfirmationKind kind, std::string* shown = nullptr) {
  return [kind, shown](std::string_view text, std::string_view) {
    if (shown) *shown = std::string(text);
    return ConfirmationOutcome{kind, "User cancelled/dismissed the request"};
  };
}

// Keys come back in insertion order, so comparing this list also fixes the order in which the
// reply's fields are written.
std::vector<std::string> plugin_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(PluginAddFlow, ApproveAndInertReplies) {
  PluginAddRequest request;
  FakeInstaller approve;
  Json reply = std::get<Json>(run_plugin_add(request, approve, answering(ConfirmationKind::approve)));
  // The worker host is required before anything is installed, and the approval is written last,
  // after C1 has passed.
  EXPECT_EQ(approve.steps, (std::vector<std::string>{"prepare", "host", "install", "c1", "approval"}));
  EXPECT_EQ(plugin_keys_of(reply),
            (std::vector<std::string>{"status", "digest", "package", "installed", "approval_record", "capability_grant",
                                      "bridge_grant", "derived_names", "derived_names_semantics", "conformance",
                                      "conformance_engine", "text_sha256", "reindex_domain_files", "reindex_universe",
                                      "activation_owner", "daemon_pid", "daemon_port", "reindex_performed", "note"}));
  EXPECT_EQ(reply["status"], "approved");
  EXPECT_EQ(reply["text_sha256"], text_sha256("Approve brenholt.xaml?"));
  EXPECT_EQ(reply["daemon_pid"], 42);
  EXPECT_EQ(reply["reindex_performed"], false);
  EXPECT_TRUE(reply["derived_names_semantics"].get<std::string>().starts_with("GRANTED: "));
  EXPECT_TRUE(reply["note"].get<std::string>().starts_with("the approval record is written; THIS TOOL DID NOT"));

  FakeInstaller inert;
  Json inert_reply = std::get<Json>(run_plugin_add(request, inert, answering(ConfirmationKind::inert)));
  // An inert install executes and grants nothing, so it needs neither the worker host nor C1.
  EXPECT_EQ(inert.steps, (std::vector<std::string>{"prepare", "install"}));
  EXPECT_EQ(inert_reply.dump(),
            Json({{"status", "installed_inert"},
                  {"digest", kDigest},
                  {"package", "brenholt.xaml 1.2.0"},
                  {"installed", "/store/packages/x.qar"},
                  {"granted", Json::array()},
                  {"derived_names", false},
                  {"conformance", "not run"},
                  {"text_sha256", text_sha256("Approve brenholt.xaml?")},
                  {"note", "the bytes are in the store and nothing else happened: no execution, no grant, no "
                           "reindex. `plugin_add` again with a grant, or `vossik plugin check` then `plugin enable`, "
                           "when you are ready"}})
                .dump());
}

TEST(PluginAddFlow, RefusalsBeforeOrAtTheQuestionTouchNothing) {
  PluginAddRequest request;
  for (auto kind : {ConfirmationKind::no_channel, ConfirmationKind::not_approved, ConfirmationKind::answered_no}) {
    FakeInstaller fake;
    std::string shown;
    auto outcome = run_plugin_add(request, fake, answering(kind, &shown));
    ASSERT_TRUE(std::holds_alternative<ToolError>(outcome));
    // Only prepare has run, so the question comes before the worker host is required and before
    // the store is written.
    EXPECT_EQ(fake.steps, (std::vector<std::string>{"prepare"}));
    const ToolError& refused = std::get<ToolError>(outcome);
    EXPECT_EQ(refused.query, kDigest);
    // Without a channel nobody was shown the text, so the hash is checked just for the two kinds
    // where the operator saw it.
    if (kind != ConfirmationKind::no_channel) {
      EXPECT_TRUE(refused.hint->ends_with("hashes to " + text_sha256(shown) + "."));
    }
  }
  FakeInstaller early;
  early.refuse_prepare = tool_error_new("signature_untrusted");
  bool asked = false;
  // The callback would approve, so a flow that asked in spite of the refusal would go on instead
  // of returning the error from prepare.
  auto outcome = run_plugin_add(request, early, [&](std::string_view, std::string_view) {
    asked = true;
    return ConfirmationOutcome{ConfirmationKind::approve, {}};
  });
  EXPECT_EQ(std::get<ToolError>(outcome).error, "signature_untrusted");
  EXPECT_FALSE(asked);
}

// The production installer over a temporary user store (VOSSIK_HOME), a
// trusted test publisher and a small package signed by it.
class RealStore : public ::testing::Test {
 protected:
  // Leaves a store that trusts one publisher but holds no package. The signed package lies outside
  // both store and project, with its signature beside it under the same name plus `s`. The digest
  // is computed before the signature because that is what gets signed.
  void SetUp() override {
    fs::create_directories(project());
    key_ = vossik::testing::test_public_key(seed_);
    vossik::testing::write_anchor(store(), key_, "Acme");
    bytes_ = vossik::testing::demo_package();
    digest_ = vossik::testing::digest_of(bytes_);
    vossik::testing::write_file(signed_file(), bytes_);
    vossik::testing::write_file(signed_file().string() + "s", vossik::testing::signature_for(digest_, seed_));
  }

  fs::path top() const { return tmp_.path(); }
  fs::path store() const { return top() / "store"; }
  fs::path project() const { return top() / "proj"; }
  fs::path signed_file() const { return top() / "drop" / "pkg.qar"; }
  fs::path installed_path() const { return store() / "packages" / ("sha256_" + digest_.substr(7) + ".qar"); }

  PluginAddRequest request(PluginAddRequest::Selector selector, std::string value,
                           PluginAddRequest::Grant grant = PluginAddRequest::Grant::requested,
                           std::vector<std::string> names = {}) const {
    PluginAddRequest r;
    r.selector = selector;
    r.value = std::move(value);
    r.grant = grant;
    r.grant_names = std::move(names);
    r.project_root = project();
    r.index_path = project() / ".vossik" / "index.db";
    return r;
  }

  // Runs the whole flow; `asked` counts the questions, `shown` keeps the text.
  std::variant<Json, ToolError> add(const PluginAddRequest& r, ConfirmationKind answer) {
    // Each call makes its own installer, as separate commands would. Tests that call twice rely on
    // what the first call left in the store.
    auto installer = production_plugin_installer();
    return run_plugin_add(r, *installer, [&](std::string_view text, std::string_view) {
      ++asked;
      shown = std::string(text);
      // Runs after the text has been prepared and before the answer is returned, which lets a test
      // change the disk in the gap between prepare and install.
      if (during_question) during_question();
      return ConfirmationOutcome{answer, {}};
    });
  }

  std::size_t files_in(const fs::path& dir) const {
    // With an error code, opening a missing directory gives the end iterator instead of throwing,
    // so a result of 0 means either an empty directory or one that was never made.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // Declared ahead of the environment members because home_ is initialised from its path.
  vossik::testing::ScratchDir tmp_;
  vossik::testing::ScopedEnv home_{"VOSSIK_HOME", (tmp_.path() / "store").string()};
  vossik::testing::ScopedEnv registry_path_{"TAVU_REGISTRY_PATH", std::nullopt};
  vossik::testing::ScopedEnv registry_url_{"TAVU_REGISTRY_URL", std::nullopt};
  package::SecretSeed seed_ = vossik::testing::test_seed(7);
  package::PublicKey key_{};
  std::string bytes_;
  std::string digest_;
  int asked = 0;
  std::string shown;
  // Runs while the operator is being asked.
  std::function<void()> during_question;
};

TEST_F(RealStore, RefusalsBeforeTheQuestionReadOrWriteNothing) {
  using S = PluginAddRequest::Selector;
  // These are the same bytes as the signed file, but no signature is written beside them, so the
  // missing signature is the only difference.
  const fs::path unsigned_file = top() / "loose" / "pkg.qar";
  vossik::testing::write_file(unsigned_file, bytes_);
  const fs::path garbage = top() / "loose" / "junk.qar";
  vossik::testing::write_file(garbage, "not a package");
  const std::string absent = "sha256:" + std::string(64, 'b');
  struct Case {
    PluginAddRequest request;
    std::string error;
    // An absent value is compared too: these refusals must carry no query, unlike a declined
    // question, which names the digest.
    std::optional<std::string> query;
    std::string hint_prefix;
  };
  const std::vector<Case> cases = {
      {request(S::digest, absent), "package_requested_not_installed", std::nullopt, absent + " is not in "},
      {request(S::file, unsigned_file.string()), "signature_missing", std::nullopt, ""},
      {request(S::file, garbage.string()), "archive_refused", std::nullopt, garbage.string() + ": "},
      {request(S::file, signed_file().string(), PluginAddRequest::Grant::explicit_names, {"no_such_capability"}),
       "capability_not_granted", std::nullopt, ""},
      {request(S::package, "no.such.package"), "invalid_arguments", std::nullopt,
       "package `no.such.package` is not found in the registry catalog. Available packages: "},
  };
  for (const auto& c : cases) {
    // The answer would be approval in every row, so a case that got past its refusal would raise
    // the count and could write to the store.
    auto outcome = add(c.request, ConfirmationKind::approve);
    ASSERT_TRUE(std::holds_alternative<ToolError>(outcome)) << c.error;
    const ToolError& refused = std::get<ToolError>(outcome);
    EXPECT_EQ(refused.error, c.error);
    EXPECT_EQ(refused.query, c.query) << c.error;
    EXPECT_TRUE(refused.hint.value_or("").starts_with(c.hint_prefix)) << refused.hint.value_or("");
  }
  // The counts are taken after all rows have run, so one question or one stored file from a single
  // row is enough to fail.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(files_in(store() / "packages"), 0u);
  EXPECT_EQ(files_in(store() / "approvals"), 0u);

  // A catalogue that cannot be read names the selector and fetches nothing.
  {
    // The override lasts for this block only, so the store check that follows does not run with a
    // broken catalogue path.
    vossik::testing::ScopedEnv path("TAVU_REGISTRY_PATH", (top() / "missing-catalog.json").string());
    auto outcome = add(request(S::package, "demo.lang"), ConfirmationKind::approve);
    const ToolError& refused = std::get<ToolError>(outcome);
    EXPECT_EQ(refused.error, "registry_unavailable");
    EXPECT_EQ(refused.query, "demo.lang");
    EXPECT_TRUE(refused.hint->starts_with("the distribution catalog could not be loaded or did not verify: "));
    EXPECT_TRUE(refused.hint->ends_with(". Nothing was fetched, installed or granted.")) << *refused.hint;
  }
  // A store inside the project is refused before anything else is looked at.
  {
    vossik::testing::ScopedEnv inside("VOSSIK_HOME", (project() / "store").string());
    auto outcome = add(request(S::digest, absent), ConfirmationKind::approve);
    // The same absent digest gave package_requested_not_installed in the first row. Getting this
    // error instead shows that the store's location is checked before the package is looked up.
    EXPECT_EQ(std::get<ToolError>(outcome).error, "store_not_user_scoped");
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(RealStore, InertInstallsTheBytesAndGrantsNothing) {
  auto outcome = add(request(PluginAddRequest::Selector::file, signed_file().string(), PluginAddRequest::Grant::none),
                     ConfirmationKind::inert);
  ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << std::get<ToolError>(outcome).hint.value_or("");
  const Json& reply = std::get<Json>(outcome);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(reply["status"], "installed_inert");
  EXPECT_EQ(reply["digest"], digest_);
  EXPECT_EQ(reply["package"], "demo.lang 1.0.0");
  EXPECT_EQ(reply["installed"], installed_path().string());
  EXPECT_EQ(reply["text_sha256"], text_sha256(shown));
  EXPECT_TRUE(fs::is_regular_file(installed_path()));
  // The signature is stored beside the package, which lets a later call by digest work without the
  // original file.
  EXPECT_TRUE(fs::is_regular_file(installed_path().string() + "s"));
  EXPECT_EQ(files_in(store() / "approvals"), 0u);
  // The operator saw the package's own report and the three answers.
  EXPECT_NE(shown.find(digest_), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n[a] approve as requested   [i] install inert, grant nothing   [n] no\n"), std::string::npos);

  // Now in the store, the same bytes are found by digest.
  asked = 0;
  // This digest would be refused before the question if the store lacked it, so reaching a
  // declined answer shows that the lookup succeeded.
  auto again = add(request(PluginAddRequest::Selector::digest, digest_), ConfirmationKind::answered_no);
  EXPECT_EQ(std::get<ToolError>(again).error, "confirmation_declined");
  EXPECT_EQ(asked, 1);
}

TEST_F(RealStore, AnsweringNoInstallsNothing) {
  auto outcome = add(request(PluginAddRequest::Selector::file, signed_file().string()), ConfirmationKind::answered_no);
  EXPECT_EQ(std::get<ToolError>(outcome).error, "confirmation_declined");
  EXPECT_EQ(std::get<ToolError>(outcome).query, digest_);
  EXPECT_FALSE(fs::exists(installed_path()));
}

// Approving runs C1 after the install; a package with no fixtures cannot be
// graded, so it stays installed and the grant is not written.
TEST_F(RealStore, ApprovedPackageWithoutFixturesIsInstalledButNotGranted) {
  auto outcome = add(request(PluginAddRequest::Selector::file, signed_file().string()), ConfirmationKind::approve);
  ASSERT_TRUE(std::holds_alternative<ToolError>(outcome));
  const ToolError& refused = std::get<ToolError>(outcome);
  // The host is required after approval but before the install, so without one the flow stops here
  // and the conformance checks below have nothing to examine.
  if (refused.error == "plugin_host_unavailable") GTEST_SKIP() << "no worker host beside the test program";
  EXPECT_EQ(refused.error, "conformance_not_gradable");
  EXPECT_EQ(refused.query, digest_);
  EXPECT_TRUE(refused.hint->starts_with("C1 could not be run: conformance_not_gradable: " + digest_ +
                                        " declares no `[[fixtures]]`"))
      << *refused.hint;
  EXPECT_TRUE(refused.hint->ends_with(". The grant was NOT written."));
  EXPECT_TRUE(fs::is_regular_file(installed_path()));
  EXPECT_EQ(files_in(store() / "approvals"), 0u);
}

#ifdef VOSSIK_GUEST_SAMPLES_DIR
// The sample package as the build lays it out; `expected` replaces its
// shapes fixture's expectation when given.
std::string sample_package(std::optional<std::string> expected) {
  const fs::path samples = fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake";
  // Replacing the expectation leaves the code, grammar and manifest unchanged but still alters the
  // package bytes, so callers have to compute the digest and sign again. The original shapes.toml
  // is read even when a replacement is given, since the argument of value_or is evaluated first.
  std::vector<package::PackageEntry> entries = {
      {"extractor.wasm", vossik::testing::read_file(samples / "extractor.wasm")},
      {"fixtures/broken.snk", vossik::testing::read_file(samples / "fixtures" / "broken.snk")},
      {"fixtures/shapes.snk", vossik::testing::read_file(samples / "fixtures" / "shapes.snk")},
      {"fixtures/shapes.toml",
       expected.value_or(vossik::testing::read_file(samples / "fixtures" / "shapes.toml"))},
      {"grammar.wasm", vossik::testing::read_file(samples / "grammar.wasm")},
      {"plugin.toml", vossik::testing::read_file(samples / "plugin.toml")},
  };
  return package::write_container(entries).value();
}

// The sample package, approved: C1 passes with the real
// worker beside the test program and the approval record is written; the
// reply says nobody reindexed.
TEST_F(RealStore, ApprovedSamplePackagePassesConformanceAndIsRecorded) {
  const fs::path samples = fs::path(VOSSIK_GUEST_SAMPLES_DIR) / "demo.snake";
  const std::string bytes = sample_package(std::nullopt);
  const std::string digest = vossik::testing::digest_of(bytes);
  const fs::path file = top() / "drop" / "snake.qar";
  vossik::testing::write_file(file, bytes);
  vossik::testing::write_file(file.string() + "s", vossik::testing::signature_for(digest, seed_));
  // This is the one file in the project that the package covers, and it is the source of the count
  // of 1 in reindex_domain_files below.
  vossik::testing::write_file(project() / "shapes.snk", vossik::testing::read_file(samples / "fixtures" / "shapes.snk"));

  // Another command approves a package while the operator reads the prompt.
  const std::string elsewhere = "sha256:" + std::string(64, 'e');
  // Writes to the same approvals file that the command will update once the answer is in. The
  // command must therefore add to the record as it stands after the question, or this entry would
  // be lost.
  during_question = [&] {
    package::ApprovalRecord record = package::fresh_approval_record(project());
    package::upsert_approval(record, package::Approval{elsewhere, "other.pkg", {}, {}, std::nullopt, false, 0});
    ASSERT_TRUE(package::record_approval(store(), project(), record).ok());
  };
  auto outcome = add(request(PluginAddRequest::Selector::file, file.string()), ConfirmationKind::approve);
  ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << std::get<ToolError>(outcome).error << ": "
                                                     << std::get<ToolError>(outcome).hint.value_or("");
  const Json& reply = std::get<Json>(outcome);
  EXPECT_EQ(reply["status"], "approved");
  EXPECT_EQ(reply["digest"], digest);
  EXPECT_EQ(reply["conformance"], "passed");
  EXPECT_EQ(reply["text_sha256"], text_sha256(shown));
  EXPECT_EQ(reply["reindex_performed"], false);
  EXPECT_EQ(reply["activation_owner"], "this command (no daemon is serving this project)");
  // No daemon serves the temporary project, so the pid is null and the command itself is named as
  // the activation owner.
  EXPECT_TRUE(reply["daemon_pid"].is_null());
  EXPECT_EQ(reply["reindex_domain_files"], 1u) << shown;
  const auto load = package::load_approvals_file(store(), project());
  ASSERT_EQ(load.record.approvals.size(), 2u);
  // The approval made during the question came first and holds number 1; the command's own
  // approval takes the next number, 2. Finding both shows that neither write replaced the other.
  EXPECT_EQ(package::find_approval(load.record, elsewhere)->approved_seq, 1u);
  EXPECT_EQ(package::find_approval(load.record, digest)->approved_seq, 2u);
  EXPECT_EQ(reply["approval_record"], package::approvals_file_path(store(), project()).string());
}
#endif

// R7: the store verified the package, then its file could not be read.
TEST_F(RealStore, AStoredFileThatCannotBeReadIsRefusedWithItsPath) {
  // Installs the package inert first, so that the later request by digest has a stored file to
  // find.
  ASSERT_TRUE(std::holds_alternative<Json>(
      add(request(PluginAddRequest::Selector::file, signed_file().string(), PluginAddRequest::Grant::none),
          ConfirmationKind::inert)));
  asked = 0;
  StoreInstallerHooks hooks;
  // Removing the file in this hook places the loss between the store's lookup and the read.
  // Removing it before the call would test a package that is simply not installed.
  hooks.after_store_get = [](const fs::path& stored) { fs::remove(stored); };
  // The flow is called directly here because the fixture's add helper builds its installer without
  // hooks.
  auto installer = production_plugin_installer(std::move(hooks));
  auto outcome = run_plugin_add(request(PluginAddRequest::Selector::digest, digest_), *installer,
                                [&](std::string_view, std::string_view) {
                                  ++asked;
                                  return ConfirmationOutcome{ConfirmationKind::approve, {}};
                                });
  ASSERT_TRUE(std::holds_alternative<ToolError>(outcome));
  const ToolError& refused = std::get<ToolError>(outcome);
  EXPECT_EQ(refused.error, "store_unavailable");
  EXPECT_EQ(refused.query, digest_);
  EXPECT_EQ(refused.hint, installed_path().string() + ": No such file or directory");
  EXPECT_EQ(asked, 0);
}


#ifdef VOSSIK_GUEST_SAMPLES_DIR
// R23: C1 ran and the package failed it; R24: C1 passed and the approvals
// file could not be written. Both leave the package installed and no grant.
TEST_F(RealStore, AfterTheInstallAFailedCheckOrAnUnwritableRecordGrantsNothing) {
  const fs::path approvals = package::approvals_file_path(store(), project());
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    bool block_record;
    std::string error;
    std::optional<std::string> hint;
  };
  // The first row swaps in an expectation that is not valid UTF-8, which TOML requires, so C1
  // fails although the package itself installs. The second row keeps the sample as it is and
  // blocks the record; its error and hint fields are not read, because the branch below checks the
  // path instead. The order matters: the rows share one store, and the first expects no approvals
  // path to exist.
  const std::vector<Case> cases = {
      {"C1 fails", std::string("\xff\xfe"), false, "conformance_failed",
       "the bytes are installed and the grant was NOT written \u2014 a package failing C1 cannot be enabled"},
      {"record unwritable", std::nullopt, true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = sample_package(c.expected);
    const std::string digest = vossik::testing::digest_of(bytes);
    // The rows use different file names, so the second package and signature do not overwrite the
    // first.
    const fs::path file = top() / "drop" / (std::string(c.block_record ? "b" : "a") + ".qar");
    vossik::testing::write_file(file, bytes);
    vossik::testing::write_file(file.string() + "s", vossik::testing::signature_for(digest, seed_));
    // A directory where the approvals file goes, made while the operator reads.
    during_question = [&] {
      if (c.block_record) fs::create_directories(approvals);
    };
    auto outcome = add(request(PluginAddRequest::Selector::file, file.string()), ConfirmationKind::approve);
    ASSERT_TRUE(std::holds_alternative<ToolError>(outcome));
    const ToolError& refused = std::get<ToolError>(outcome);
    // The skip returns from the whole test and not just from this row, so the second row is not
    // run either.
    if (refused.error == "plugin_host_unavailable") GTEST_SKIP() << "no worker host beside the test program";
    // Refusals after the check has run carry no query here, unlike the package without fixtures,
    // whose refusal names its digest.
    EXPECT_EQ(refused.query, std::nullopt);
    if (c.block_record) {
      EXPECT_EQ(refused.error, "store_unavailable");
      EXPECT_NE(refused.hint.value_or("").find(approvals.string()), std::string::npos) << refused.hint.value_or("");
      // The verdict is stored separately from the approval, so a passed C1 stays on record even
      // when the grant could not be written.
      EXPECT_TRUE(package::read_verdict(store(), digest).has_value());
      // The directory is still in place, so the failed write did not replace what was at that
      // path.
      EXPECT_TRUE(fs::is_directory(approvals));
    } else {
      EXPECT_EQ(refused.error, c.error);
      EXPECT_EQ(refused.hint, c.hint);
      EXPECT_FALSE(fs::exists(approvals));
    }
    // Both rows end with the package in the store: neither a failed check nor a failed record
    // undoes the install.
    EXPECT_TRUE(fs::is_regular_file(store() / "packages" / ("sha256_" + digest.substr(7) + ".qar")));
  }
}
#endif

}  // namespace
}  // namespace vossik::mcp_server
