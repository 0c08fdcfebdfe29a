/*
 * Declares the name, description and parameters of the `get_dependencies` tool as one shared
 * definition; the dependency lookup itself is not done in this function.
 */
#include "tools/tools_internal.hpp"

namespace vossik::mcp_server {

const ToolDefinition& get_dependencies_tool() {
  // A function-local static is built on the first call, and C++ makes concurrent first calls wait
  // for that one initialization. Only `target` is required: a call that names nothing else is
  // described as direction "both" with a limit of 50, while `cursor` and `project` carry no
  // default value.
  static const ToolDefinition tool{
      "get_dependencies",
      "Understand what a file imports and what imports it — use INSTEAD OF `grep` for `import`/`use`/`require` "
      "statements. For a path target, returns the imports the file declares (`out`) and the files that import the "
      "same module name (`in`); `direction` is \"in\", \"out\" or \"both\" (default). For a `symbol_id` target it "
      "first resolves the symbol's file, then applies the same logic. Absolute paths route to the owning project; "
      "`symbol_id` targets resolve within the explicit `project` argument (default \"primary\"). A path the index "
      "has never seen returns a structured `path_not_indexed` error; directories are NOT valid targets — pass a file "
      "path. An indexed file that simply has no imports is a normal, empty success. `limit=0` returns the counts "
      "only.",
      {
          required("target", ValueKind::symbol_id_or_string, "Path or symbol_id (numeric)."),
          defaulted("direction", ValueKind::text, "both", "\"in\" | \"out\" | \"both\" (default)."),
          defaulted("limit", ValueKind::uint, 50),
          optional("cursor", ValueKind::optional_text),
          optional("project", ValueKind::optional_text,
                   "Override routing. For a path target, an absolute `target` auto-routes to the owning project; a "
                   "relative one defaults to primary. For a symbol_id target, this picks the project that owns the id "
                   "(default \"primary\")."),
      }};
  // The reference stays valid until static destruction at exit, so callers need no copy.
  return tool;
}

}  // namespace vossik::mcp_server
