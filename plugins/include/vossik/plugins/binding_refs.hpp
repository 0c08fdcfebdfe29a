// "binding" references: where a local name is introduced (parameter, local
// variable, loop variable, assignment target, destructuring element),
// optionally with the simple name of the type it is bound to. Shared by the
// C#, Rust, Ruby and Python walkers.
#pragma once

#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

#include "vossik/plugins/syntax.hpp"

namespace vossik::plugins {

// Appends one "binding" reference named by the node's text (untrimmed), with
// the node's span, roles 0 and `qualified` false; an empty qualifier counts
// as none. Nothing is appended when the text is empty or not valid UTF-8.
// Duplicates are not filtered.
void push_binding_ref(ExtractContext& ctx, TSNode node, std::optional<std::string_view> qualifier);

}  // namespace vossik::plugins
