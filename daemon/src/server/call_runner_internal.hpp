// Runs one admitted call to completion on the calling pool thread, inside a
// call context of its own: an empty read-evidence collector and the call's
// deadline. A failure that escapes the query is caught here, reported, and
// answered; the leases it held were given back as the stack unwound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "queries/pool/call_scope_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "server/dispatcher_internal.hpp"

namespace vossik::daemon {

struct CallReply {
  CallOutcome outcome;
  // Always present for a call that ran (empty when it read nothing); none
  // for a call that failed unhandled.
  std::optional<ReadEvidence> evidence;
};

// `task` numbers the call in this process, for the failure text. The
// deadline runs from `admitted`, when the call's request was read, so time
// spent queued for a thread counts against it. `stop`, once set, ends the
// call as its deadline would (its client has gone); `share` is the part of
// the read pool its leases may take.
CallReply run_blocking_call(IndexBackend& backend, const std::filesystem::path& project_root, std::string_view method,
                            const nlohmann::ordered_json& params, std::uint64_t task,
                            std::chrono::milliseconds deadline, SteadyClock::time_point admitted = SteadyClock::now(),
                            const std::atomic<bool>* stop = nullptr, ReadShare share = ReadShare::Any);

// "call `<method>` exceeded the daemon's call deadline of <N>s"
std::string call_deadline_text(std::string_view method, std::chrono::milliseconds deadline);
// "call `<method>` was stopped: its client closed the connection"
std::string call_stopped_text(std::string_view method);

}  // namespace vossik::daemon
