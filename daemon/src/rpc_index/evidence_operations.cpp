// The refactoring-evidence, resolution-gap and partial-source operations of
// `RpcIndex`. Their replies pass the older-reply fix-ups before they are
// read (except the partial sources, whose absence an older daemon is
// allowed), and a guarded filter in use is checked before anything is sent.
#include <utility>

#include "requests/method_params_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace vossik::daemon {

using Json = nlohmann::ordered_json;

Result<std::optional<SafeDeleteResp>> RpcIndex::safe_delete(std::int64_t symbol_id) {
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("safe_delete", params_json(SymbolIdParams{symbol_id})));
  if (reply.is_null()) return std::optional<SafeDeleteResp>();
  VOSSIK_TRY_ASSIGN(SafeDeleteResp resp, decoded(status::decode_safe_delete_resp(std::move(reply))));
  return std::optional<SafeDeleteResp>(std::move(resp));
}

Result<std::optional<CheckRenameResp>> RpcIndex::check_rename(std::int64_t symbol_id, std::string new_name) {
  VOSSIK_TRY_ASSIGN(Json reply,
                    call_with_fixups("check_rename", params_json(CheckRenameParams{symbol_id, std::move(new_name)})));
  if (reply.is_null()) return std::optional<CheckRenameResp>();
  VOSSIK_TRY_ASSIGN(CheckRenameResp resp, decoded(status::decode_check_rename_resp(std::move(reply))));
  return std::optional<CheckRenameResp>(std::move(resp));
}

Result<ChangeImpactResp> RpcIndex::change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth,
                                                 std::string role_filter, std::uint64_t limit) {
  // "all" filters nothing; any other text, "ALL" included, asks the daemon to.
  VOSSIK_TRY(ensure_filter_capability("change_impact.role_filter", role_filter != "all"));
  const ChangeImpactParams params{std::move(seeds), max_depth, std::move(role_filter), limit};
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("change_impact", params_json(params)));
  return decoded(status::decode_change_impact_resp(std::move(reply)));
}

Result<ExplainDependencyResp> RpcIndex::explain_dependency(std::int64_t from, std::int64_t to, bool reverse) {
  VOSSIK_TRY_ASSIGN(Json reply,
                    call_with_fixups("explain_dependency", params_json(ExplainDependencyParams{from, to, reverse})));
  return decoded(status::decode_explain_dependency_resp(std::move(reply)));
}

Result<ResolutionGapsResp> RpcIndex::resolution_gaps(std::optional<std::string> lang,
                                                     std::optional<std::string> path_glob, bool exclude_tests,
                                                     std::uint64_t limit) {
  VOSSIK_TRY(ensure_filter_capability("resolution_gaps.exclude_tests", exclude_tests));
  const ResolutionGapsParams params{std::move(lang), std::move(path_glob), exclude_tests, limit};
  VOSSIK_TRY_ASSIGN(Json reply, call_with_fixups("resolution_gaps", params_json(params)));
  return decoded(status::decode_resolution_gaps_resp(std::move(reply)));
}

Result<std::optional<PartialSources>> RpcIndex::partial_sources() {
  auto reply = call("partial_sources", Json::object());
  if (!reply.ok()) {
    // A daemon from before the census leaves it absent.
    if (names_unknown_method(reply.error())) return std::optional<PartialSources>();
    return std::move(reply).error();
  }
  if (reply->is_null()) return std::optional<PartialSources>();
  VOSSIK_TRY_ASSIGN(PartialSources sources, decoded(status::decode_partial_sources(std::move(reply).value())));
  return std::optional<PartialSources>(std::move(sources));
}

}  // namespace vossik::daemon
