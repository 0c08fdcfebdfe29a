// Text functions the resolver applies to rows it reads before it writes its
// temporary tables: return types of signatures, the module name of a
// directory-module file, the dotted key of a qualified type reference, and
// the segments of an import's module.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::indexer::resolve {

// Whether the return type after the first "->" of `signature` names `type`,
// directly, as `Self`, or inside up to six layers of Rc/Box/Arc/Result/Option.
bool signature_returns_type(std::string_view signature, std::string_view type);

// "src/parser/mod.rs" -> "parser", "web/c/index.d.ts" -> "c", "pkg/__init__.py" -> "pkg".
std::optional<std::string_view> directory_module_name(std::string_view path);

// The stems the qualified tier's first_stem rows give a file
// (qualified/qualified_groups.cpp), which a written file's words must cover
// (refill/scope_refs.cpp): the part before the first dot of each piece of
// `path` that holds a dot past its first character ("a/b.c/d.py" -> "b",
// "d"), then the directory module name. Views into `path`; none empty.
std::vector<std::string_view> first_stems(std::string_view path);

// ("global::System.Collections", "List") -> "System.Collections.List".
std::optional<std::string> qualified_fqn_key(std::string_view qualifier, std::string_view name);

// Where a module's text is cut into segments besides '.', in the order the
// SQL form replaces them: the name tiers match a group's name against these
// segments (`module_segment_form`, groups/unqualified_tiers.cpp), and a
// rewrite in place notes the segments of the imports it changed for the
// names whose decisions they may move (db/writer_notes.cpp), so the two
// must cut alike.
inline constexpr std::array<std::string_view, 7> kModuleSegmentSeparators = {"::", "/", "\\", "{", "}", ",", " "};
// The SQL text of `column` in segment form: '.' + the module with every
// separator turned into '.' + '.'.
std::string module_segment_form(std::string_view column);
// The non-empty segments of `module`, added to `out`.
void add_module_segments(std::string_view module, std::set<std::string>& out);

}  // namespace vossik::indexer::resolve
