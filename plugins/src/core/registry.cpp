// The six built-in extractors, their path rules, and the extract skeleton
// shared by the Rust, C#, PHP and Ruby walkers.
#include <array>
#include <set>
#include <utility>

#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::plugins {

namespace {

namespace fs = std::filesystem;

// The switches over this enum have no default case; the return after each one is reached only by a
// value outside the list.
enum class Lang { Rust, Python, TypeScript, CSharp, Php, Ruby };

constexpr std::array<std::string_view, 1> kRustExt = {"rs"};
constexpr std::array<std::string_view, 3> kPythonExt = {"py", "pyi", "pyw"};
constexpr std::array<std::string_view, 6> kTypeScriptExt = {"ts", "tsx", "js", "jsx", "mjs", "cjs"};
constexpr std::array<std::string_view, 1> kCSharpExt = {"cs"};
constexpr std::array<std::string_view, 5> kPhpExt = {"php", "php3", "php4", "php5", "phtml"};
constexpr std::array<std::string_view, 3> kRubyExt = {"rb", "rake", "gemspec"};

// A built-in grammar as the extractors parse with it (its scanner's state
// bounded), copied once rather than looked up under the copies' lock for
// every file.
template <const TSLanguage* (*Grammar)()>
const TSLanguage* served() {
  // One static per grammar, as each template argument makes its own function. Its initialisation
  // is thread-safe, and later calls skip the mutex in bounded_state_grammar.
  static const TSLanguage* const grammar = bounded_state_grammar(Grammar());
  return grammar;
}

// The comparison is exact, so the extension must already be in lower case, as path_extension_lower
// returns it. A path without an extension matches nothing.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::optional<std::string>& ext) {
  if (!ext) return false;
  for (std::string_view e : list) {
    if (e == *ext) return true;
  }
  return false;
}

// One class serves the six languages: the language given at construction is its whole state and
// each method switches on it. The methods are const and change nothing in the object, so one
// shared instance can serve many files.
class BuiltinExtractor final : public LanguageExtractor {
 public:
  explicit BuiltinExtractor(Lang lang) : lang_(lang) {}

  std::string_view name() const override {
    switch (lang_) {
      case Lang::Rust: return "rust";
      case Lang::Python: return "python";
      case Lang::TypeScript: return "typescript";
      case Lang::CSharp: return "csharp";
      case Lang::Php: return "php";
      case Lang::Ruby: return "ruby";
    }
    return {};
  }

  std::span<const std::string_view> extensions() const override {
    switch (lang_) {
      case Lang::Rust: return kRustExt;
      case Lang::Python: return kPythonExt;
      case Lang::TypeScript: return kTypeScriptExt;
      case Lang::CSharp: return kCSharpExt;
      case Lang::Php: return kPhpExt;
      case Lang::Ruby: return kRubyExt;
    }
    return {};
  }

  // Decides by path alone; the head of the file is ignored. The extension is compared in lower
  // case, so "A.PY" is accepted, while whole file names must match exactly.
  bool handles(const fs::path& path, std::string_view /*head*/) const override {
    const auto file_name = path_file_name(path);
    if (!file_name) return false;
    const auto ext = path_extension_lower(path);
    switch (lang_) {
      case Lang::Rust: return listed(kRustExt, ext);
      case Lang::Python: return listed(kPythonExt, ext);
      case Lang::TypeScript: return listed(kTypeScriptExt, ext);
      case Lang::CSharp:
        // Generated designer and source-generator output is left out; the
        // suffixes compare with their letter case.
        return listed(kCSharpExt, ext) && !file_name->ends_with(".Designer.cs") &&
               !file_name->ends_with(".g.cs");
      case Lang::Php: return listed(kPhpExt, ext);
      // These two names have no extension, so the list cannot match them.
      case Lang::Ruby: return listed(kRubyExt, ext) || *file_name == "Gemfile" || *file_name == "Rakefile";
    }
    return false;
  }

  const TSLanguage* grammar(const fs::path& path) const override {
    switch (lang_) {
      case Lang::Rust: return served<tree_sitter_rust>();
      case Lang::Python: return served<tree_sitter_python>();
      // The extension picks one of three grammars, and anything not listed here gets the plain
      // TypeScript one. A jsx file is parsed with the TSX grammar although language_id calls it
      // "javascript", so the two functions group extensions differently.
      case Lang::TypeScript: {
        const auto ext = path_extension_lower(path);
        if (ext == "js" || ext == "mjs" || ext == "cjs") return served<tree_sitter_javascript>();
        if (ext == "tsx" || ext == "jsx") return served<tree_sitter_tsx>();
        return served<tree_sitter_typescript>();
      }
      case Lang::CSharp: return served<tree_sitter_c_sharp>();
      case Lang::Php: return served<tree_sitter_php>();
      // The Ruby copy has its own bounded serialize function beside the heredoc check, so it does
      // not go through served().
      case Lang::Ruby: return guarded_ruby_grammar();
    }
    return nullptr;
  }

  std::string_view language_id(const fs::path& path) const override {
    if (lang_ == Lang::TypeScript) {
      const auto ext = path_extension_lower(path);
      if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") return "javascript";
      return "typescript";
    }
    return name();
  }

  ExtractOutput extract(const TSTree* tree, std::string_view source) const noexcept override {
    // A missing tree gives an empty output; the walkers below use the tree without testing it.
    if (tree == nullptr) return {};
    try {
      switch (lang_) {
        case Lang::Rust: return rust_extract(tree, source);
        case Lang::Python: return python_extract(tree, source);
        case Lang::TypeScript: return typescript_extract(tree, source);
        case Lang::CSharp: return csharp_extract(tree, source);
        case Lang::Php: return php_extract(tree, source);
        case Lang::Ruby: return ruby_extract(tree, source);
      }
    } catch (...) {
      // Walkers do not throw; only allocation failure can land here, and the
      // contract is an output, never an exception.
    }
    return {};
  }

 private:
  Lang lang_;
};

using Visitor = void (*)(ExtractContext&, const NodePath&, std::optional<std::size_t>, unsigned);

// Visits the root's children, named and anonymous, with no parent at depth 0.
void walk_root(ExtractContext& ctx, const TSTree* tree, Visitor visit) {
  const NodePath root(ts_tree_root_node(tree));
  for_each_child(root, [&](const NodePath& child) { visit(ctx, child, std::nullopt, 0); });
}

}  // namespace

std::vector<ExtractorHandle> builtin_extractors() {
  return {
      std::make_shared<const BuiltinExtractor>(Lang::Rust),
      std::make_shared<const BuiltinExtractor>(Lang::Python),
      std::make_shared<const BuiltinExtractor>(Lang::TypeScript),
      std::make_shared<const BuiltinExtractor>(Lang::CSharp),
      std::make_shared<const BuiltinExtractor>(Lang::Php),
      std::make_shared<const BuiltinExtractor>(Lang::Ruby),
  };
}

// The last real component of the path, worked out on its text without touching the file system.
// "a/b/./" loses its slash, then the "." component, then another slash, and gives "b". A path
// ending in ".." or holding nothing but slashes and dots gives none. The result is a view into the
// path's own string, so the path must outlive it.
std::optional<std::string_view> path_file_name(const fs::path& path) {
  const std::string& s = path.native();
  std::size_t end = s.size();
  while (true) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = s.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view component(s.data() + begin, end - begin);
    if (component == ".") {
      // Cuts the "." off and goes round again; `end` shrinks on each pass, so the loop ends.
      end = begin;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
}

std::optional<std::string> path_extension_lower(const fs::path& path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot does not start an extension and a trailing one has nothing after it: ".py" and
  // "a." give none, "x.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  const std::string_view ext = name->substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return platform::ascii_lower(ext);
}

ExtractOutput rust_extract(const TSTree* tree, std::string_view source) {
  ExtractContext ctx(source);
  walk_root(ctx, tree, rust_visit_node);
  // Runs after the whole walk, because it compares accesses with the other references of the file,
  // and before take_output moves the references away.
  dedupe_access_refs(ctx.refs);
  return ctx.take_output();
}

ExtractOutput csharp_extract(const TSTree* tree, std::string_view source) {
  ExtractContext ctx(source);
  walk_root(ctx, tree, csharp_visit_node);
  dedupe_access_refs(ctx.refs);
  return ctx.take_output();
}

ExtractOutput php_extract(const TSTree* tree, std::string_view source) {
  ExtractContext ctx(source);
  // A statement-form namespace parents every top-level node after it until
  // the next one.
  std::optional<std::size_t> current_namespace;
  const NodePath root(ts_tree_root_node(tree));
  for_each_child(root, [&](const NodePath& child) {
    if (child.kind() == "namespace_definition" && !child_by_field(child.node, "body")) {
      // The index of the pushed symbol becomes the parent of the nodes that follow. If the
      // declaration has no usable name nothing is pushed and the parent is reset to none, so later
      // nodes do not fall under the previous namespace.
      current_namespace = php_push_declaration(ctx, child, "module", std::nullopt);
    } else {
      // A namespace with a body comes here too, and the visitor gets it like any other node.
      php_visit_node(ctx, child, current_namespace, 0);
    }
  });
  dedupe_access_refs(ctx.refs);
  return ctx.take_output();
}

ExtractOutput ruby_extract(const TSTree* tree, std::string_view source) {
  ExtractContext ctx(source);
  walk_root(ctx, tree, ruby_visit_node);
  // Must come before dedupe_access_refs: the pending calls hold indexes into ctx.refs, and erasing
  // references would shift them onto other entries. It must also follow the walk, since a method
  // may be defined after the call to it.
  ruby_qualify_self_calls(ctx);
  dedupe_access_refs(ctx.refs);
  return ctx.take_output();
}

// Adds a symbol with signature, visibility and doc line and returns its index in ctx.symbols, for
// use as a parent. Without a usable name it adds nothing and returns none.
std::optional<std::size_t> php_push_declaration(ExtractContext& ctx, const NodePath& declaration,
                                                std::string_view kind, std::optional<std::size_t> parent) {
  auto symbol = ctx.named_declaration(declaration.node, kind, parent);
  if (!symbol) return std::nullopt;
  symbol->signature = declaration_signature(declaration.node, ctx.source);
  symbol->visibility = php_member_visibility(ctx.source, declaration.node);
  if (const auto doc = leading_doc_comment(declaration, ctx.source, php_doc_style())) {
    // Tree-sitter rows count from 0, lines in the records from 1.
    symbol->doc_start_line = ts_node_start_point(*doc).row + 1;
  }
  return ctx.push_symbol_record(std::move(*symbol));
}

void ruby_qualify_self_calls(ExtractContext& ctx) {
  if (ctx.pending_self_calls.empty()) return;
  // Keyed by enclosing symbol and name, so a call matches a method of its own type and not one of
  // the same name elsewhere; a parent of none stands for the top level. The names are views into
  // ctx.symbols, which must not change while the set is in use.
  std::set<std::pair<std::optional<std::size_t>, std::string_view>> methods;
  for (const RawSymbol& s : ctx.symbols) {
    if (s.kind == "method" || s.kind == "function") methods.emplace(s.parent, s.name);
  }
  for (const PendingSelfCall& call : ctx.pending_self_calls) {
    if (call.ref_index >= ctx.refs.size()) continue;
    ExtractedRef& ref = ctx.refs[call.ref_index];
    // With a method "save" whose parent is symbol 2, a pending call "save" from type 2 becomes
    // qualified by "self"; the same call from type 5 stays as it was.
    if (methods.contains({call.enclosing_type, ref.name})) {
      ref.qualifier = "self";
      ref.qualified = true;
    }
  }
}

}  // namespace vossik::plugins
