// The built-in language extractors: the interface the indexing pipeline
// talks to, the registry of the six built-ins in their fixed order, and the
// walker hooks each language's own source folder defines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "vossik/plugins/records.hpp"
#include "vossik/plugins/syntax.hpp"

namespace vossik::plugins {

// One language with built-in support. Stateless; every operation may be
// called from many threads at once.
class LanguageExtractor {
 public:
  virtual ~LanguageExtractor() = default;

  // "rust", "python", "typescript", "csharp", "php" or "ruby".
  virtual std::string_view name() const = 0;
  // Claimed extensions, lower case, without the dot.
  virtual std::span<const std::string_view> extensions() const = 0;
  // Whether the extractor takes the file; the built-ins decide on the path
  // alone and ignore `head` (the file's first bytes, possibly empty).
  virtual bool handles(const std::filesystem::path& path, std::string_view head) const = 0;
  // The grammar to parse the file with (never null).
  virtual const TSLanguage* grammar(const std::filesystem::path& path) const = 0;
  // The language word stored for the file.
  virtual std::string_view language_id(const std::filesystem::path& path) const = 0;
  // Symbols, references and imports of one parsed file. `source` is the
  // file's full text (valid UTF-8) and must be the text `tree` was parsed
  // from. Never fails and never throws; a tree with syntax errors is walked
  // like any other.
  virtual ExtractOutput extract(const TSTree* tree, std::string_view source) const noexcept = 0;
};

using ExtractorHandle = std::shared_ptr<const LanguageExtractor>;

// The six built-ins in registry order: rust, python, typescript, csharp,
// php, ruby. Every call builds a fresh list.
std::vector<ExtractorHandle> builtin_extractors();

// Stack size for threads that run extract: walks go 512 levels deep with
// helpers recursing inside them. Pools that parse (e.g. through
// tbb::global_control::thread_stack_size) use at least this.
inline constexpr std::size_t kParseThreadStackBytes = std::size_t{16} << 20;

// Path rules shared by the registry: the file name is the last component
// ("." components ignored; none when it is ".." or missing); the extension is
// the text after the file name's last "." (none for ".eslintrc", "Makefile."
// and names without "."), ASCII-lower-cased; not valid UTF-8 counts as none.
std::optional<std::string_view> path_file_name(const std::filesystem::path& path);
std::optional<std::string> path_extension_lower(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Extract entries. Rust, C#, PHP and Ruby share the skeleton here (line
// index, context, root children at depth 0, post-pass, dedupe_access_refs);
// Python and TypeScript run their own passes.

ExtractOutput rust_extract(const TSTree* tree, std::string_view source);
ExtractOutput csharp_extract(const TSTree* tree, std::string_view source);
// Statement-form namespaces (`namespace A;`) become "module" symbols that
// parent the top-level declarations after them.
ExtractOutput php_extract(const TSTree* tree, std::string_view source);
// After the walk, calls in `pending_self_calls` whose (enclosing type, name)
// matches a "method"/"function" symbol become qualified by "self".
ExtractOutput ruby_extract(const TSTree* tree, std::string_view source);

// Appends a PHP declaration symbol named by the node's `name` field (kind as
// given, signature, span, visibility from php_member_visibility, doc start
// line from the PHP doc style); none and nothing appended when the name is
// missing, empty or not valid UTF-8.
std::optional<std::size_t> php_push_declaration(ExtractContext& ctx, const NodePath& declaration,
                                                std::string_view kind,
                                                std::optional<std::size_t> parent);

// The Ruby implicit-self rewrite on its own (run by ruby_extract).
void ruby_qualify_self_calls(ExtractContext& ctx);

// ---------------------------------------------------------------------------
// Walker hooks, each defined in its language's folder (plugins/src/<lang>/).
//
// The *_visit_node hooks visit one node and its descendants, appending to the
// context. `parent` is the index of the enclosing declaration symbol (none at
// top level); `depth` is 0 for the root's children and one more per nested
// visit; a node deeper than kMaxWalkDepth is skipped with its subtree. They
// never throw. Language state lives in `ctx.state<T>()` with T derived from
// LanguageState.

void rust_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                     unsigned depth);
void csharp_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                       unsigned depth);
void php_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                    unsigned depth);
// Also records the bare identifiers that may be implicit-self calls in
// ctx.pending_self_calls.
void ruby_visit_node(ExtractContext& ctx, const NodePath& node, std::optional<std::size_t> parent,
                     unsigned depth);

// PHP: "file" when the first "visibility_modifier" child of a method,
// property or promoted parameter reads "private"; "exported" otherwise.
Visibility php_member_visibility(std::string_view source, TSNode declaration);

// Whole extract entries of Python and TypeScript/JavaScript (the latter
// tells the dialect from ts_tree_language(tree)).
ExtractOutput python_extract(const TSTree* tree, std::string_view source);
ExtractOutput typescript_extract(const TSTree* tree, std::string_view source);

}  // namespace vossik::plugins
