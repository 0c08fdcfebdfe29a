#include <string>

#include "queries/health_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr const char* kTarget = "vossik_mcp";
constexpr std::uint32_t kExpectedSchema = 71;
constexpr auto kConnectLimit = std::chrono::seconds(2);

}  // namespace

Result<std::shared_ptr<IndexBackend>> connect_daemon_backend(const std::filesystem::path& root,
                                                             const std::filesystem::path& db,
                                                             const std::filesystem::path& program) {
  VOSSIK_TRY_ASSIGN(auto connected, DaemonClient::connect({root, program, db}, kConnectLimit));
  std::shared_ptr<DaemonClient> client(std::move(connected));
  auto index = std::make_shared<RpcIndex>(client, root);
  auto health = index->health();
  if (!health.ok()) return std::move(health).error().context("health handshake");

  if (health->root) {
    if (!platform::paths_equal_canonical(*health->root, root)) {
      std::string port = "?";
      if (auto reg = read_registration(root); reg.ok() && reg->kind == RegistrationRead::Kind::Present)
        port = std::to_string(reg->registration.port);
      return Error("daemon on port " + port + " serves " + *health->root + ", not " + root.string() +
                   " \u2014 refusing to attach");
    }
  }
  const std::uint32_t schema = health->schema_version;
  if (schema >= 1 && schema < kExpectedSchema) {
    VOSSIK_WARN(kTarget, "attached daemon serves an older schema version; restart the daemon to migrate",
                log::field("daemon_schema", schema), log::field("expected_schema", kExpectedSchema));
  } else if (schema > kExpectedSchema) {
    VOSSIK_WARN(kTarget, "attached daemon serves a newer schema version; upgrade this MCP server binary",
                log::field("daemon_schema", schema), log::field("expected_schema", kExpectedSchema));
  }
  if (health->plugin_host_abi && *health->plugin_host_abi != plugin_host_abi_text()) {
    VOSSIK_WARN(kTarget,
                "attached daemon speaks a different plugin-host ABI; package extraction is the daemon's own and "
                "unaffected, but the two binaries are from different builds \u2014 restart the daemon to pair them",
                log::field("daemon_plugin_host_abi", *health->plugin_host_abi),
                log::field("expected_plugin_host_abi", plugin_host_abi_text()));
  }
  return std::shared_ptr<IndexBackend>(std::move(index));
}

}  // namespace vossik::daemon
