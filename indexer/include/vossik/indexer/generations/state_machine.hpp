// The plug-in generation record and its state machine. The schema's triggers
// refuse illegal births and transitions, a failure without a reason and an
// unknown reason, and log every change; these operations rely on them and
// never check in code what a trigger refuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::generations {

enum class GenerationState : std::uint8_t {
  Requested,
  Building,
  Validating,
  Ready,
  Active,
  Failed,
  Superseded,
  Deleting,
};

// The stored words, in declaration order.
inline constexpr std::array<std::string_view, 8> GENERATION_STATES = {
    "requested", "building", "validating", "ready", "active", "failed", "superseded", "deleting"};
inline constexpr std::array<std::string_view, 4> IN_FLIGHT_STATES = {"requested", "building", "validating",
                                                                    "ready"};
// In seeding order: the schema's `generation_state_edges` is seeded from it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> LEGAL_TRANSITIONS = {{
    {"requested", "building"},
    {"requested", "failed"},
    {"requested", "deleting"},
    {"building", "validating"},
    {"building", "failed"},
    {"building", "deleting"},
    {"validating", "ready"},
    {"validating", "failed"},
    {"validating", "deleting"},
    {"ready", "active"},
    {"ready", "failed"},
    {"ready", "deleting"},
    {"active", "superseded"},
    {"superseded", "active"},
    {"superseded", "deleting"},
    {"failed", "deleting"},
}};

enum class GenerationFailureReason : std::uint8_t {
  PackageMissing,
  DigestMismatch,
  AbiRejected,
  CapabilityRefused,
  WorkerTimeout,
  WorkerCrash,
  WorkerQuarantined,
  InvalidFact,
  BudgetExceeded,
  GateFailed,
  SourceChurnDeadline,
  DiskAdmissionRefused,
  StorageExhausted,
  DaemonCrash,
  Unclassified,
};
// The registry's words, in seeding order (the enumeration's order).
inline constexpr std::array<std::string_view, 15> GENERATION_FAILURE_REASONS = {
    "package_missing", "digest_mismatch",     "abi_rejected",           "capability_refused",
    "worker_timeout",  "worker_crash",        "worker_quarantined",     "invalid_fact",
    "budget_exceeded", "gate_failed",         "source_churn_deadline",  "disk_admission_refused",
    "storage_exhausted", "daemon_crash",      "unclassified"};

inline constexpr std::size_t MAX_FAILURE_DETAIL_BYTES = 4096;

std::string_view state_word(GenerationState state);
std::optional<GenerationState> parse_state_word(std::string_view word);
std::string_view reason_word(GenerationFailureReason reason);

// What durable state says is owed next: nothing, or one generation in
// `requested`, `building`, `validating`, `ready` or `deleting`.
struct NextAction {
  std::int64_t generation_id = 0;
  GenerationState state = GenerationState::Requested;
  friend bool operator==(const NextAction&, const NextAction&) = default;
};

// Births a `requested` generation with the activation digest and, where
// grants are generation-scoped, grants the reserved components every
// capability in it. Opens no transaction.
db::IndexResult<std::int64_t> create_generation(db::Connection& conn, std::string_view activation_digest);
// "generation {} does not exist, so it cannot move to {}" for an unknown id;
// a trigger's refusal comes back as the database error. Opens no transaction.
db::IndexStatus set_generation_state(db::Connection& conn, std::int64_t id, std::string_view state);
// Records the reason and the bounded detail and moves the generation to
// `failed`, in its own IMMEDIATE transaction when the connection is in
// autocommit mode, else inside the caller's.
db::IndexStatus fail_generation(db::Connection& conn, std::int64_t id, std::string_view reason,
                                std::string_view detail);
db::IndexStatus fail_generation_in_transaction(db::Connection& conn, std::int64_t id, std::string_view reason,
                                               std::string_view detail);
// At most 4096 bytes, cut after the last whole UTF-8 character that fits.
std::string bound_failure_detail(std::string_view detail);
// The state word, or nothing when the generation does not exist.
db::IndexResult<std::optional<std::string>> generation_state(db::Connection& conn, std::int64_t id);
// The oldest in-flight generation, else the oldest `deleting` one.
db::IndexResult<std::optional<NextAction>> next_action(db::Connection& conn);
// "state IN ('requested', 'building', 'validating', 'ready')".
std::string in_flight_state_predicate();
// The newest active generation; the no-rows error when none is active.
db::IndexResult<std::int64_t> current_generation(db::Connection& conn);
// The ids of the `deleting` generations, ascending.
db::IndexResult<std::vector<std::int64_t>> generation_ids_in_state(db::Connection& conn);

// Whether the database has `plugin_generations` at all (an index from before
// generations does not).
db::IndexResult<bool> has_generations_table(db::Connection& conn);
// One generation with the reason it failed, if it did.
struct GenerationListing {
  std::int64_t id = 0;
  std::string state;
  std::optional<std::string> failure_reason;
};
// Every generation in id order, once per failure row (once without one).
db::IndexResult<std::vector<GenerationListing>> list_generations(db::Connection& conn);

}  // namespace vossik::indexer::generations
