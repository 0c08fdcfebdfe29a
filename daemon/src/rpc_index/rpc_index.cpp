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

Error not_built_yet(std::string_view operation) {
  return Error("`" + std::string(operation) + "` is not built yet in this client");
}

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

bool names_unknown_method(const Error& error) {
  return error.one_line().find("unknown method") != std::string::npos;
}

RpcIndex::RpcIndex(std::shared_ptr<DaemonClient> client, std::optional<std::filesystem::path> root)
    : client_(std::move(client)), root_(std::move(root)), capabilities_(std::make_shared<FilterCapabilities>()) {}

Result<nlohmann::ordered_json> RpcIndex::call(std::string_view method, nlohmann::ordered_json params) {
  auto r = client_->call(method, std::move(params));
  if (!r.ok()) return Error(std::move(r).error());
  return std::move(r).value();
}

Result<nlohmann::ordered_json> RpcIndex::call_known_method(std::string_view method, nlohmann::ordered_json params) {
  auto r = call(method, std::move(params));
  if (!r.ok() && names_unknown_method(r.error())) return Error(older_daemon_text(method));
  return r;
}

Result<nlohmann::ordered_json> RpcIndex::call_with_fixups(std::string_view method, nlohmann::ordered_json params) {
  VOSSIK_TRY_ASSIGN(auto reply, call_known_method(method, std::move(params)));
  normalize_reply(reply);
  annotate_refactor_reply(reply);
  return reply;
}

Status RpcIndex::ensure_filter_capability(std::string_view capability, bool in_use) {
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
          names.clear();
          break;
        }
        names.insert(name.get<std::string>());
      }
    }
    cell.names = std::move(names);
    cell.filled_for_pid = client_->state().last_known_pid.load();
    cell.filled = true;
  }
  if (cell.names.count(std::string(capability)) != 0) return {};
  return Error(predates_filter_text(capability));
}

std::vector<RestartNotice> RpcIndex::restarts_in_this_call() {
  auto* scope = RestartNoticeScope::current();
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
    if (*reg.build == own_build) return DaemonMatching{reg.version};
    return DaemonDiffers{std::string(own_build), *reg.build, reg.pid};
  }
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

// The operations whose bodies come with the next readers.
Result<ExplainDependencyResp> RpcIndex::explain_dependency(std::int64_t, std::int64_t, bool) {
  return not_built_yet("explain_dependency");
}
Result<ChangeImpactResp> RpcIndex::change_impact(std::vector<std::int64_t>, std::uint32_t, std::string,
                                                 std::uint64_t) {
  return not_built_yet("change_impact");
}
Result<HandleResolution> RpcIndex::resolve_symbol_identity(std::string, std::string, std::string, std::string) {
  return not_built_yet("resolve_symbol_identity");
}
Result<std::optional<PartialSources>> RpcIndex::partial_sources() { return not_built_yet("partial_sources"); }
Result<std::optional<SafeDeleteResp>> RpcIndex::safe_delete(std::int64_t) { return not_built_yet("safe_delete"); }
Result<std::optional<CheckRenameResp>> RpcIndex::check_rename(std::int64_t, std::string) {
  return not_built_yet("check_rename");
}
Result<ResolutionGapsResp> RpcIndex::resolution_gaps(std::optional<std::string>, std::optional<std::string>, bool,
                                                     std::uint64_t) {
  return not_built_yet("resolution_gaps");
}
Result<SymbolPage> RpcIndex::search_symbols(std::string, std::optional<std::string>, std::optional<std::string>,
                                            std::optional<std::string>, std::uint64_t, std::uint64_t) {
  return not_built_yet("search_symbols");
}
Result<SymbolSearch> RpcIndex::search_symbols_ex(std::string, std::optional<std::string>,
                                                 std::optional<std::string>, std::optional<std::string>,
                                                 std::uint64_t, std::uint64_t) {
  return not_built_yet("search_symbols_ex");
}
Result<std::optional<SymbolRow>> RpcIndex::get_symbol(std::int64_t) { return not_built_yet("get_symbol"); }
Result<std::optional<SymbolRow>> RpcIndex::symbol_at(std::string, std::uint32_t) {
  return not_built_yet("symbol_at");
}
Result<std::vector<std::string>> RpcIndex::similar_symbol_names(std::string, std::uint64_t) {
  return not_built_yet("similar_symbol_names");
}
Result<FileListPage> RpcIndex::list_files(std::string, std::uint64_t, std::uint64_t) {
  return not_built_yet("list_files");
}
Result<SymbolPage> RpcIndex::file_outline(std::string, bool, std::uint64_t, std::uint64_t) {
  return not_built_yet("file_outline");
}
Result<RefsReply> RpcIndex::find_references(std::int64_t, bool, bool, std::optional<ResolutionFilter>,
                                            std::uint64_t, std::uint64_t) {
  return not_built_yet("find_references");
}
Result<CallersReply> RpcIndex::find_callers(std::int64_t, bool, std::optional<ResolutionFilter>, std::uint64_t,
                                            std::uint64_t) {
  return not_built_yet("find_callers");
}
Result<CalleesPage> RpcIndex::find_callees(std::int64_t, bool, std::uint64_t, std::uint64_t) {
  return not_built_yet("find_callees");
}
Result<ImportPage> RpcIndex::imports_of(std::string, std::uint64_t, std::uint64_t) {
  return not_built_yet("imports_of");
}
Result<ImportPage> RpcIndex::importers_of(std::string, std::uint64_t, std::uint64_t) {
  return not_built_yet("importers_of");
}
Result<ImportersReply> RpcIndex::importers_of_file(std::string, std::uint64_t, std::uint64_t) {
  return not_built_yet("importers_of_file");
}
Result<TextHitPage> RpcIndex::search_text(std::string, std::optional<std::string>, std::optional<std::string>,
                                          std::optional<std::string>, std::uint32_t, std::uint64_t,
                                          std::uint64_t) {
  return not_built_yet("search_text");
}
Result<std::optional<std::string>> RpcIndex::read_span(std::string, std::uint32_t, std::uint32_t, std::uint32_t) {
  return not_built_yet("read_span");
}
Result<std::vector<FileRow>> RpcIndex::entry_points() { return not_built_yet("entry_points"); }
Result<std::vector<ReferencedSymbol>> RpcIndex::top_referenced_symbols(std::uint64_t) {
  return not_built_yet("top_referenced_symbols");
}
Result<std::vector<RankedSymbol>> RpcIndex::repo_map(std::vector<std::int64_t>, std::uint64_t) {
  return not_built_yet("repo_map");
}
Result<FileOverlap> RpcIndex::symbols_overlapping(std::string, std::vector<LineRange>) {
  return not_built_yet("symbols_overlapping");
}
Result<SymbolNames> RpcIndex::symbol_names(std::string) { return not_built_yet("symbol_names"); }

}  // namespace vossik::daemon
