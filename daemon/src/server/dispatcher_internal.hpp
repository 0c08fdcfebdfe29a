// Turns one admitted request into one answer: the method name picks one row of
// its table, its parameters are read by the method's parameter table
// (`requests/method_params_internal.hpp`), one
// `IndexBackend` operation runs (or `capabilities` and `tree_state` answer
// themselves), and the result record becomes the JSON `result`, rewritten for
// older clients where the method asks for it. Keeps nothing between calls;
// `tree_state` answers from the daemon's kept observation of its root
// (`git/kept_tree_state_internal.hpp`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "queries/pool/call_scope_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "server/protocol_internal.hpp"

namespace vossik::daemon {

// Either the value that becomes `result` (JSON null included), that value
// already written as JSON text (the short reads), or an error.
struct CallOutcome {
  std::optional<nlohmann::ordered_json> result;
  std::optional<rpc::RpcError> error;
  std::optional<std::string> result_text;

  static CallOutcome value(nlohmann::ordered_json v) { return {std::move(v), std::nullopt, std::nullopt}; }
  static CallOutcome text(std::string json_text) { return {std::nullopt, std::nullopt, std::move(json_text)}; }
  static CallOutcome failure(std::int32_t code, std::string message) {
    return {std::nullopt, rpc::RpcError{code, std::move(message), std::nullopt}, std::nullopt};
  }
  bool ok() const { return result.has_value() || result_text.has_value(); }
};

// The optional filters this daemon honours, in the order `capabilities` lists them.
inline constexpr std::string_view kCapabilities[] = {
    "search_symbols.path_glob",      "file_outline.top_level_only", "resolution_gaps.exclude_tests",
    "change_impact.role_filter",     "find_references.resolution",  "find_callers.resolution",
};

// Whether `method` is a short read through the read pool, holding one
// connection for a moment: the calls of the runtime's read lane.
bool runs_in_read_lane(std::string_view method);
// The part of the read pool the call of `method` may take: all of it for
// the short reads, the `stats` and `health` a client opens every
// connection with and the one-row reads of the index's state, the long
// share for every other call.
ReadShare read_share_of(std::string_view method);

CallOutcome dispatch_method(IndexBackend& backend, const std::filesystem::path& project_root, std::string_view method,
                            const nlohmann::ordered_json& params);

}  // namespace vossik::daemon
