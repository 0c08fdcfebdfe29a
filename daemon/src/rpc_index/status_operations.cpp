// The status operations of `RpcIndex`. Callers use them to qualify answers,
// so several must not fail where a plain query would: against an older
// daemon they answer none or fall back, and the freshness and revision
// reads answer none for any failed call.
#include <algorithm>
#include <limits>
#include <utility>

#include "git/tree_state_wire_internal.hpp"
#include "requests/method_params_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/status_readers_internal.hpp"
#include "vossik/daemon/git_runner.hpp"
#include "vossik/daemon/reply_fixups.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

Json no_params() { return Json::object(); }

}  // namespace

Result<Stats> RpcIndex::stats() {
  VOSSIK_TRY_ASSIGN(Json reply, call("stats", no_params()));
  normalize_reply(reply);
  return decoded(status::read_stats(std::move(reply)));
}

Result<Health> RpcIndex::health() {
  auto reply = call("health", no_params());
  if (!reply.ok()) {
    if (!names_unknown_method(reply.error())) return std::move(reply).error();
    // The daemon predates `health`: its `stats` carries the root and schema.
    VOSSIK_TRY_ASSIGN(Stats s, stats());
    Health h;
    h.root = std::move(s.root);
    h.schema_version = s.schema_version;
    return h;
  }
  return decoded(status::read_health(std::move(reply).value()));
}

Result<std::vector<FileResolution>> RpcIndex::index_health(std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("index_health", params_json(IndexHealthParams{limit})));
  return decoded(status::read_file_resolutions(std::move(reply)));
}

Result<std::optional<Freshness>> RpcIndex::index_freshness() {
  auto reply = call("index_freshness", no_params());
  if (!reply.ok() || reply->is_null()) return std::optional<Freshness>();
  VOSSIK_TRY_ASSIGN(Freshness f, decoded(status::read_freshness(std::move(reply).value())));
  return std::optional<Freshness>(std::move(f));
}

Result<std::optional<ContentRevision>> RpcIndex::read_content_revision() {
  auto reply = call("read_content_revision", no_params());
  if (!reply.ok()) return std::optional<ContentRevision>();
  return decoded(status::read_content_revision(std::move(reply).value()));
}

Result<std::optional<std::int64_t>> RpcIndex::read_epoch() {
  auto reply = call("read_epoch", no_params());
  if (!reply.ok()) {
    if (names_unknown_method(reply.error())) return std::optional<std::int64_t>();
    return std::move(reply).error();
  }
  if (reply->is_null()) return std::optional<std::int64_t>();
  VOSSIK_TRY_ASSIGN(std::uint64_t epoch, decoded(status::U64::read(*reply)));
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Error("invalid value: integer `" + std::to_string(epoch) + "`, expected i64").context("decoding RPC result");
  return std::optional<std::int64_t>(static_cast<std::int64_t>(epoch));
}

Result<std::optional<AgedTreeObservation>> RpcIndex::tree_state(std::chrono::milliseconds max_age) {
  const auto max_age_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(max_age.count(), 0));
  auto reply = call("tree_state", params_json(TreeStateParams{max_age_ms}));
  if (!reply.ok()) {
    if (names_unknown_method(reply.error())) return std::optional<AgedTreeObservation>();
    return std::move(reply).error();
  }
  VOSSIK_TRY_ASSIGN(AgedTreeObservation aged, decoded(tree_state_from_wire(*reply)));
  // The daemon keeps an observation stopped at its time limit for good; its
  // words say so, and this process then runs no git there that would only
  // wait again (a diff).
  TreeObservation& o = aged.observation;
  std::optional<std::string> stop;
  if (const auto* none = std::get_if<TreeObservation::Unavailable>(&o.head)) stop = git_time_limit_words(none->reason);
  if (const auto* part = std::get_if<TreeObservation::ComparisonUnmeasured>(&o.head))
    stop = git_time_limit_words(part->reason);
  if (const auto* trees = std::get_if<TreeObservation::WorktreesUnmeasured>(&o.worktrees); trees && !stop)
    stop = git_time_limit_words(trees->reason);
  if (stop) {
    o.stopped_at_time_limit = true;
    if (root_) remember_git_stop(*root_, *stop);
  }
  return std::optional<AgedTreeObservation>(std::move(aged));
}

Result<std::optional<ResolveProgress>> RpcIndex::resolve_progress() {
  auto reply = call("resolve_progress", no_params());
  if (!reply.ok()) {
    if (names_unknown_method(reply.error())) return std::optional<ResolveProgress>();
    return std::move(reply).error();
  }
  return decoded(status::read_resolve_progress(std::move(reply).value()));
}

}  // namespace vossik::daemon
