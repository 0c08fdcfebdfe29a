// The `health` body and the activation identity it shares with `stats`:
// which index (schema), which plug-in generation is active or in flight, and
// the ABI of this build's plug-in host. Clients compare these with their own
// right after connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// The ABI this build's plug-in host speaks, as `health` reports it.
struct PluginHostAbi {
  unsigned report = 2;
  unsigned fact_major = 1;
  unsigned fact_minor = 2;
  unsigned guest = 2;
  unsigned request = 1;
};
// "report=R;fact=M.m;guest=G;request=Q".
std::string plugin_host_abi_text(const PluginHostAbi& abi = {});

// Absent when the active part cannot be read (an index without generation
// tables); a failing in-flight part only leaves the pending members absent.
std::optional<ActivationIdentity> load_activation_identity(indexer::db::Connection& conn,
                                                           std::optional<std::int64_t> active_generation);

// Never fails: an unreadable schema version reads 0, an unreadable
// activation is left out. `root` stays for the dispatcher to fill.
Health local_health(indexer::db::Connection& conn);

}  // namespace vossik::daemon
