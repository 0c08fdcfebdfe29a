/*
 * Carries the shared plumbing of `RpcIndex`: sending a request, turning version mismatches into
 * advice, and judging whether the daemon is the same build. Requests build up in layers, from
 * `call` through `call_known_method` to `call_with_fixups`, and each operation picks the layer it
 * needs. Filters pass `ensure_filter_capability` first, which asks the daemon for its capabilities
 * and caches the answer per daemon pid. The version judgement sends nothing and relies on the
 * registration file alone.
 */
#include "rpc_index/rpc_index_internal.hpp"

#include <utility>

#include "client/daemon_client_internal.hpp"
#include "client/path_claims_internal.hpp"
#include "lifecycle/registration_internal.hpp"
#include "vossik/daemon/reply_fixups.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace {

constexpr const char* kTarget = "vossik_daemon::rpc_index";

}  // namespace

std::string older_daemon_text(std::string_view method) {
  return "the running daemon is older than this client and lacks `" + std::string(method) +
         "`. Stop it (or wait out its idle timeout) and retry \u2014 the next call spawns the upgraded daemon "
         "automatically";
}

std::string predates_filter_text(std::string_view capability) {
  return "the running daemon predates the `" + std::string(capability) +
         "` filter and would silently ignore it, returning an unfiltered result. Stop it (or wait out its idle "
         "timeout) and retry \u2014 the next call spawns the upgraded daemon automatically";
}

// Recognition rests on the wording of the error. If the daemon phrased it differently, the
// fallbacks and upgrade advice built on this test would stop working and the plain error would
// surface instead.
bool names_unknown_method(const Error& error) {
  return error.one_line().find("unknown method") != std::string::npos;
}

// The client and the capability cell are held by shared pointer, so copies of an index share one
// connection state and one cached answer.
RpcIndex::RpcIndex(std::shared_ptr<DaemonClient> client, std::optional<std::filesystem::path> root)
    : client_(std::move(client)), root_(std::move(root)), capabilities_(std::make_shared<FilterCapabilities>()) {}

Result<nlohmann::ordered_json> RpcIndex::call(std::string_view method, nlohmann::ordered_json params) {
  auto r = client_->call(method, std::move(params));
  if (!r.ok()) return Error(std::move(r).error());
  return std::move(r).value();
}

Result<nlohmann::ordered_json> RpcIndex::call_known_method(std::string_view method, nlohmann::ordered_json params) {
  auto r = call(method, std::move(params));
  // Only the unknown-method error is replaced; time-outs and other failures pass through
  // unchanged.
  if (!r.ok() && names_unknown_method(r.error())) return Error(older_daemon_text(method));
  return r;
}

Result<nlohmann::ordered_json> RpcIndex::call_with_fixups(std::string_view method, nlohmann::ordered_json params) {
  VOSSIK_TRY_ASSIGN(auto reply, call_known_method(method, std::move(params)));
  // A null reply also goes through both steps, as callers test for null only after this returns.
  normalize_reply(reply);
  annotate_refactor_reply(reply);
  return reply;
}

Status RpcIndex::ensure_filter_capability(std::string_view capability, bool in_use) {
  // A filter that is not in use costs neither the lock nor a request.
  if (!in_use) return {};
  FilterCapabilities& cell = *capabilities_;
  // One filler; the others wait on the lock and then find the cell filled.
  std::lock_guard lock(cell.fill);
  const std::uint32_t pid_now = client_->state().last_known_pid.load();
  // A replaced daemon may be the upgraded one: ask it again.
  const bool stale = cell.filled && pid_now != 0 && cell.filled_for_pid != 0 && pid_now != cell.filled_for_pid;
  if (!cell.filled || stale) {
    auto reply = call("capabilities", nlohmann::ordered_json::object());
    std::set<std::string> names;
    if (!reply.ok()) {
      // Only a daemon that lacks the method is an older one; a time-out or a
      // lost connection says nothing about its filters.
      if (!names_unknown_method(reply.error())) return std::move(reply).error();
      VOSSIK_WARN(kTarget, "daemon does not advertise filter capabilities", log::field("error", reply.error().one_line()));
    } else if (reply->is_array()) {
      for (const auto& name : *reply) {
        if (!name.is_string()) {
          // One entry that is not a string voids the whole list: `["a", 3, "b"]` ends as no
          // capabilities, not as `a` alone. A reply that is no array also ends empty.
          names.clear();
          break;
        }
        names.insert(name.get<std::string>());
      }
    }
    cell.names = std::move(names);
    // The pid is read again because the request itself may have reached a new daemon. Storing
    // `pid_now` would then make the fresh answer look stale on the next check.
    cell.filled_for_pid = client_->state().last_known_pid.load();
    // An empty set counts as filled too, so an older daemon is not asked each time; its filters
    // stay refused until the pid changes.
    cell.filled = true;
  }
  if (cell.names.count(std::string(capability)) != 0) return {};
  return Error(predates_filter_text(capability));
}

std::vector<RestartNotice> RpcIndex::restarts_in_this_call() {
  auto* scope = RestartNoticeScope::current();
  // Without an open scope the list is empty, which does not prove that no restart happened.
  return scope == nullptr ? std::vector<RestartNotice>{} : scope->notices();
}

DaemonVersion RpcIndex::daemon_version() const { return judge_daemon_version(root_, kDaemonVersion, kDaemonBuild); }

DaemonVersion judge_daemon_version(const std::optional<std::filesystem::path>& root, std::string_view own_version,
                                   std::string_view own_build) {
  if (!root)
    return DaemonVersionUnknown{
        "this handle was opened by port alone, so there is no daemon registration to read a version from"};
  const std::string path = registration_path(*root).string();
  auto read = read_registration(*root);
  // A failed read is reported as an unknown version with its reason, so the caller has no separate
  // error path to handle.
  if (!read.ok()) return DaemonVersionUnknown{read.error().one_line()};
  switch (read->kind) {
    case RegistrationRead::Kind::Absent: return DaemonVersionUnknown{"no daemon registration at " + path};
    case RegistrationRead::Kind::Unreadable:
      return DaemonVersionUnknown{"the daemon registration at " + path + " does not parse (" + read->message +
                                  "), and re-reading it will not change that \u2014 it is the same " +
                                  std::to_string(read->byte_length) +
                                  " bytes every time. It is a disposable registration file, not your index: delete "
                                  "it and the next tool call starts a fresh daemon."};
    case RegistrationRead::Kind::ForeignRoot:
      return DaemonVersionUnknown{"the registration at " + path + " names a different project (" +
                                  read->foreign_root + "), so the version in it is not this daemon's"};
    case RegistrationRead::Kind::Present: break;
  }
  const Registration& reg = read->registration;
  if (reg.build) {
    // When a build hash is registered it decides alone: equal versions with different hashes still
    // count as different daemons.
    if (*reg.build == own_build) return DaemonMatching{reg.version};
    return DaemonDiffers{std::string(own_build), *reg.build, reg.pid};
  }
  // Without a hash, equal versions prove nothing, but unequal ones do. With own version 1.4, a
  // registered 1.4 gives unknown and a registered 1.3 gives differing.
  if (reg.version == own_version)
    return DaemonVersionUnknown{"the daemon registration records version " + reg.version +
                                " but no build hash, so a different build of " + reg.version +
                                " cannot be told from this one; stop pid " + std::to_string(reg.pid) +
                                " to be sure of picking up this build"};
  return DaemonDiffers{std::string(own_version), reg.version, reg.pid};
}

Result<std::optional<PathClaims>> RpcIndex::path_claims(std::vector<std::string> paths) {
  return client::path_claims(*client_, std::move(paths));
}

}  // namespace vossik::daemon
