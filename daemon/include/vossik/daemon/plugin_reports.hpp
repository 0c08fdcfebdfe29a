// What the command line's plug-in reports read of the daemon's status
// measurements, without a daemon: the census of files refused for want of
// the derived-names grant, and the worker containment this build attempts.
#pragma once

#include <optional>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// Files whose parse error is a `fact.span_name_mismatch` refusal, by package
// and language; none when the index cannot be asked.
std::optional<WithheldGrantCensus> parse_error_census(indexer::db::Connection& conn);

// The project's plug-in activation evidence for the active generation; none
// when the activation identity or one of its counts cannot be read.
std::optional<ActivationDisclosure> activation_state_evidence(indexer::db::Connection& conn);

// `filesystem`, `network` (not_requested, unsupported, requested_unverified)
// and the build's `target`.
WorkerContainment worker_containment_block(bool network_requested, bool network_attempted);

}  // namespace vossik::daemon
