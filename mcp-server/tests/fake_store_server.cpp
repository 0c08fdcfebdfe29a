// `vossik-mcp` with a fake plug-in store behind `plugin_add`, for the
// confirmation tests: every step answers at once, and what a step would
// write is recorded as a file in VOSSIK_FAKE_STORE_DIR. A `digest` of 64
// "f" digits is refused before the question; VOSSIK_FAKE_CONFIRMATION_MS
// shortens the operator's wait.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/plugins/plugin_add_internal.hpp"
#include "vossik/mcp_server/main.hpp"

namespace {

using namespace vossik::mcp_server;

void mark(const char* name) {
  const char* dir = std::getenv("VOSSIK_FAKE_STORE_DIR");
  if (dir && *dir) std::ofstream(std::string(dir) + "/" + name) << name << "\n";
}

class FakeStore final : public PluginInstaller {
 public:
  std::variant<PreparedInstall, ToolError> prepare(const PluginAddRequest& request) override {
    if (request.value == "sha256:" + std::string(64, 'f'))
      return tool_error_with_hint(tool_error_new("signature_untrusted"), "the fake store trusts no one for this digest");
    PreparedInstall p;
    p.digest = "sha256:" + std::string(64, 'd');
    p.package_label = "demo.snake 1.0.0";
    p.capability_grant = {"member_candidate"};
    p.bridge_grant = {};
    p.derived_names = false;
    p.reindex_domain_files = 3;
    p.reindex_universe = 12;
    p.activation_owner = "no daemon serves this project; the next `vossik index` activates it";
    p.prompt = "package             demo.snake 1.0.0\ngrants              member_candidate\n\u00e9 \u2014 approve?";
    return p;
  }
  std::optional<ToolError> require_worker_host(PreparedInstall&) override { return std::nullopt; }
  std::variant<std::string, ToolError> install(PreparedInstall&) override {
    mark("installed");
    return std::string("/fake-store/packages/demo.qar");
  }
  std::variant<ConformanceOutcome, ToolError> run_conformance(PreparedInstall&) override {
    mark("verdict");
    return ConformanceOutcome{true, "wabt-1.0.32"};
  }
  std::variant<std::string, ToolError> record_approval(PreparedInstall&) override {
    mark("approved");
    return std::string("/fake-store/approvals/project.toml");
  }
};

}  // namespace

int main(int argc, char** argv) {
  set_plugin_installer_for_tests([] { return std::make_unique<FakeStore>(); });
  if (const char* ms = std::getenv("VOSSIK_FAKE_CONFIRMATION_MS"); ms && *ms)
    set_confirmation_timeout_for_tests(std::chrono::milliseconds(std::strtoll(ms, nullptr, 10)));
  return vossik::mcp_server::main(argc, argv);
}
