// Text functions the resolver applies to rows it reads before it writes its
// temporary tables: return types of signatures, the module name of a
// directory-module file, and the dotted key of a qualified type reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vossik::indexer::resolve {

// Whether the return type after the first "->" of `signature` names `type`,
// directly, as `Self`, or inside up to six layers of Rc/Box/Arc/Result/Option.
bool signature_returns_type(std::string_view signature, std::string_view type);

// "src/parser/mod.rs" -> "parser", "web/c/index.d.ts" -> "c", "pkg/__init__.py" -> "pkg".
std::optional<std::string_view> directory_module_name(std::string_view path);

// ("global::System.Collections", "List") -> "System.Collections.List".
std::optional<std::string> qualified_fqn_key(std::string_view qualifier, std::string_view name);

}  // namespace vossik::indexer::resolve
