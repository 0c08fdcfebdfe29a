// Judgements that walk a symbol's chain of parents through the rows a tool
// fetched: whether it is test code, and which seed containers give way to
// the seeds inside them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "support/symbol_judgements_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

// Rows by symbol id, as the calling tool fetched them.
using SymbolTable = std::unordered_map<std::int64_t, daemon::SymbolRow>;

// Steps a parent walk takes at most (a cycle of parent links cannot hold it).
inline constexpr int kMaxAncestorSteps = 64;

// Test code: the row's path is a test path, or the row or one of its
// ancestors is a class, namespace or module with a test name.
bool is_test_symbol(std::int64_t id, const SymbolTable& table);

// Removes from `seeds` every container (impl, enum, class, trait, module,
// struct, package, namespace, interface) that is an ancestor of another
// seed, unless the agent asked for it directly (rank 0 or 1). Returns the
// removed ids, ascending.
std::vector<std::int64_t> collapse_enclosing_seeds(std::vector<std::int64_t>& seeds, const SeedOrigins& origins,
                                                   const SymbolTable& table);

}  // namespace vossik::mcp_server
