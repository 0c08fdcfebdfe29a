/*
 * Turns the outcome of the query size test into an RPC error: a failed test is a failed call, an
 * oversized query invalid parameters.
 */
#include "requests/method_params_internal.hpp"

#include "vossik/daemon/fts_query.hpp"

namespace vossik::daemon {

std::optional<rpc::RpcError> refuse_oversized_query(const std::string& query) {
  auto refused = oversized_text_query(query);
  if (!refused.ok()) return rpc::RpcError{rpc::kCallFailed, refused.error().one_line(), std::nullopt};
  if (*refused) return rpc::RpcError{rpc::kInvalidParams, std::move(**refused), std::nullopt};
  return std::nullopt;
}

}  // namespace vossik::daemon
