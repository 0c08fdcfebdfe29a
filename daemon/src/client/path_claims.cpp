#include "client/path_claims_internal.hpp"

#include "status/status_readers_internal.hpp"

namespace vossik::daemon::client {

Result<std::optional<PathClaims>> path_claims(DaemonClient& client, std::vector<std::string> paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& path : paths) list.push_back(std::move(path));
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["paths"] = std::move(list);
  auto result = client.call("path_claims", std::move(params));
  if (!result.ok()) {
    Error error = std::move(result).error();
    if (error.one_line().find("unknown method") != std::string::npos) return std::optional<PathClaims>();
    return error;
  }
  if (result->is_null()) return std::optional<PathClaims>();
  auto claims = status::read_path_claims(std::move(result).value());
  if (!claims.ok()) return Error(claims.error().one_line()).context("decoding RPC result");
  return std::optional<PathClaims>(std::move(claims).value());
}

}  // namespace vossik::daemon::client
