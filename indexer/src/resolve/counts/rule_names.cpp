// The names under which readers of the index show a `refs.resolved_by` rule.
#include "resolve/pass/rules_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {

std::optional<std::string_view> resolved_by_name(std::int64_t code) {
  for (const Rule& r : kRules)
    if (r.code == code) return r.name;
  return std::nullopt;
}

}  // namespace vossik::indexer::resolve
