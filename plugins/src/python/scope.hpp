// Lexical scopes of one Python file: which names each function, lambda,
// class, comprehension and type-parameter scope binds, declares global or
// nonlocal, or imports, and from which byte offset on. Built once before the
// extractor's walk; the walk asks whether a name used at a node is bound by
// an enclosing local scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "core/syntax_internal.hpp"

namespace vossik::plugins::python {

enum class PythonScopeKind : std::uint8_t {
  Module = 0,
  Function = 1,  // a def or a lambda
  Class = 2,     // a class body
  Comprehension = 3,
  Annotation = 4,  // the type parameters of a def, class or type alias
};

using NameOffsets = std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>>;

struct PythonScope {
  std::optional<std::uint32_t> parent;  // absent only for the module scope
  PythonScopeKind kind = PythonScopeKind::Module;
  // A function pytest calls with fixtures (a test function or a fixture).
  bool is_pytest_function = false;
  // Every bound name with the smallest byte offset a binding was seen at.
  NameOffsets bindings;
  NameSet imported;
  NameSet globals;
  NameSet nonlocals;
  // Parameter names less those a parametrize mark supplies.
  NameSet fixture_params;
};

struct PythonScopeTable {
  std::vector<PythonScope> scopes;  // scope 0 is the module
  // (byte offset, scope), offsets strictly increasing, first entry (0, 0).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> scope_starts;

  // The innermost scope at a byte offset.
  std::uint32_t scope_at(std::uint64_t offset) const;
};

// The scope table of a file; none when the tree holds a syntax error or the
// pass went deeper than kMaxWalkDepth.
std::optional<PythonScopeTable> build_python_scopes(TSNode root, std::string_view source);

// 0, LOCALLY_BOUND, or LOCALLY_BOUND | PYTEST_FIXTURE for a name used at the
// node (its start byte decides the scope).
std::uint32_t python_is_locally_bound(const std::optional<PythonScopeTable>& table,
                                      std::string_view name, TSNode node);
std::uint32_t python_is_locally_bound(const PythonScopeTable* table, std::string_view name,
                                      std::uint64_t offset);

}  // namespace vossik::plugins::python
