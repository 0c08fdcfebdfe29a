/*
 * Reads the schema version and the plug-in generation state behind the `health` body over one
 * database connection. local_health lets load_activation_identity find the active generation by
 * its state, while a caller that already holds a generation id passes it in and only the digest is
 * looked up. A failed read of the active part drops the whole identity, but the in-flight part is
 * optional.
 */
#include "queries/status/health_internal.hpp"

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

std::string plugin_host_abi_text(const PluginHostAbi& abi) {
  return "report=" + std::to_string(abi.report) + ";fact=" + std::to_string(abi.fact_major) + "." +
         std::to_string(abi.fact_minor) + ";guest=" + std::to_string(abi.guest) +
         ";request=" + std::to_string(abi.request);
}

std::optional<ActivationIdentity> load_activation_identity(indexer::db::Connection& conn,
                                                           std::optional<std::int64_t> active_generation) {
  ActivationIdentity identity;
  if (active_generation) {
    identity.active_generation = active_generation;
    sql::Value id{*active_generation};
    // A SELECT without FROM yields exactly one row, so an id with no matching generation gives a
    // NULL digest, not an empty result. Only a failing query ends in nullopt.
    auto digest = sql::query_row(conn, "SELECT (SELECT activation_digest FROM plugin_generations WHERE id = ?1)",
                                 {&id, 1}, [](const sql::Stmt& st) { return st.opt_text(0); });
    if (!digest.ok()) return std::nullopt;
    identity.active_activation_digest = std::move(digest).value();
  } else {
    // With no active generation both subqueries yield NULL, and the identity is still returned
    // with both members empty.
    auto active = sql::query_row(
        conn,
        "SELECT (SELECT id FROM plugin_generations WHERE state = 'active'), "
        "(SELECT activation_digest FROM plugin_generations WHERE state = 'active')",
        {}, [&](const sql::Stmt& st) -> Status {
          VOSSIK_TRY_ASSIGN(identity.active_generation, st.opt_i64(0));
          VOSSIK_TRY_ASSIGN(identity.active_activation_digest, st.opt_text(1));
          return {};
        });
    if (!active.ok()) return std::nullopt;
  }
  // The oldest generation in flight; any failure leaves the pending part out.
  (void)sql::query_row(
      conn,
      "SELECT id, activation_digest, state FROM plugin_generations WHERE " + in_flight_state_predicate() +
          " ORDER BY id LIMIT 1",
      {}, [&](const sql::Stmt& st) -> Status {
        // All three columns are read before the first is assigned, so the pending members are set
        // together or not at all.
        auto id = st.opt_i64(0);
        auto digest = st.opt_text(1);
        auto state = st.opt_text(2);
        if (!id.ok() || !digest.ok() || !state.ok()) return Error("pending generation unreadable");
        identity.pending_generation = *id;
        identity.pending_activation_digest = *digest;
        identity.pending_state = *state;
        return {};
      });
  return identity;
}

Health local_health(indexer::db::Connection& conn) {
  Health health;
  auto version = schema_version_max(conn);
  health.schema_version = version.ok() ? *version : 0;
  health.activation = load_activation_identity(conn, std::nullopt);
  health.plugin_host_abi = plugin_host_abi_text();
  return health;
}

}  // namespace vossik::daemon
