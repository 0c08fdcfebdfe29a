// Which symbol an agent's handle (path, identity name, kind, signature
// fingerprint with an optional shape fingerprint) means now: found exactly,
// found again after a signature change or a move, ambiguous with sorted
// candidates, or missing. At most four statements per resolution.
#pragma once

#include <string>

#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

struct SymbolHandle {
  std::string path;
  std::string identity_name;
  std::string kind;
  std::string fingerprint;  // signature fingerprint, optionally "." shape fingerprint
};

Result<HandleResolution> resolve_symbol_handle(indexer::db::Connection& conn, const SymbolHandle& handle);

}  // namespace vossik::daemon
