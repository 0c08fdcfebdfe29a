// find_references and find_callers: one page of a symbol's references, every
// kind (with the definition apart) or its call sites only. They take the
// same arguments but `include_definition` and answer through one path; what
// tells them apart is the `ReferenceTool` they pass: the question asked of
// the index, and what an empty page says (why a zero may be unmeasured, or
// the member census of a type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tools/framework/tool_definition_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/references/reference_pages_internal.hpp"

namespace vossik::mcp_server {

// The arguments of find_callers; find_references extends them with
// `include_definition`.
struct SymbolReferenceArgs {
  SymbolIdOrString symbol_id;
  bool exclude_tests = false;
  std::optional<std::string> resolution;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

ToolOutcome symbol_reference_page(const ToolCall& call, ReferenceTool tool, const SymbolReferenceArgs& args,
                                  bool include_definition = false);

inline constexpr std::string_view kSymbolTargetHelp =
    "An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`.";

// The parameters both tools take after `symbol_id` (and `include_definition`),
// with the help texts in which they differ.
inline auto symbol_reference_params(std::string_view exclude_tests_help, std::string_view response_format_help) {
  using Args = SymbolReferenceArgs;
  return std::tuple{
      defaulted<&Args::exclude_tests>("exclude_tests", false, exclude_tests_help),
      optional<&Args::resolution>(
          "resolution",
          "One arm only: `resolved` or `name_fallback`. Omit for both; `excluded_by_resolution` says what it "
          "hid.")
          .trimmed(),
      defaulted<&Args::limit>("limit", 50, "`0` = count only: `results: []`, real `total`, `next_cursor: null`."),
      optional<&Args::cursor>("cursor"),
      optional<&Args::project>(
          "project",
          "Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no "
          "`project` is looked up in every fan-out project.")
          .trimmed(),
      optional<&Args::response_format>("response_format", response_format_help).trimmed(),
  };
}

}  // namespace vossik::mcp_server
