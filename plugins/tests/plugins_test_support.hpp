// Helpers of the extractor tests: parse a snippet with a grammar and extract
// it, locate nodes with their ancestry, pick records by kind and name, and
// render records as short lines so that whole expected lists read like the
// source they come from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/grammars_internal.hpp"
#include "core/syntax_internal.hpp"
#include "core/walkers_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins::testing {


// Owns a source text together with its tree. Nodes from root() point into the tree, so they must
// not be used after this object is gone. It can be moved but not copied. Nodes survive a move,
// since the tree stays where it is on the heap; views of source() may not, because a short string
// is stored inside the object itself.
class Parsed {
 public:
  Parsed(const TSLanguage* language, std::string source) : source_(std::move(source)) {
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    EXPECT_TRUE(ts_parser_set_language(parser.get(), language));
    // Reads source_ and not the parameter, which has been moved from by now. The length is passed
    // explicitly, so zero bytes in a snippet do not cut it short. The tree does not depend on the
    // parser, which is deleted when the constructor ends.
    tree_.reset(ts_parser_parse_string(parser.get(), nullptr, source_.data(), static_cast<uint32_t>(source_.size())));
  }

  const TSTree* tree() const { return tree_.get(); }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  // The deleter is a function pointer, so it has to be given here; a unique_ptr of this type has
  // no default constructor.
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree_{nullptr, ts_tree_delete};
};

// Parses `source` with `language` and runs `extract` on it.
inline ExtractOutput extract_with(const TSLanguage* language, ExtractOutput (*extract)(const TSTree*, std::string_view),
                                  std::string_view source) {
  // Lives only for this call, so the extracted records have to own their strings.
  const Parsed p(language, std::string(source));
  return extract(p.tree(), p.source());
}

// The chain of paths from the root to one node. `with_siblings` decides
// whether each path carries its parent's child list (as walkers give it) or
// only its parent (helpers then collect the siblings themselves).
class PathTo {
 public:
  // The chain must start with the root, since its first element is skipped and `root` stands in
  // for it. An empty chain, as chain_to gives when nothing is found, leaves a path to the root
  // alone.
  PathTo(TSNode root, const std::vector<TSNode>& chain_from_root, bool with_siblings) {
    paths_.push_back(std::make_unique<NodePath>(root));
    for (std::size_t i = 1; i < chain_from_root.size(); ++i) {
      // Each path keeps the address of the one before it. The paths are allocated one by one, so
      // these addresses stay valid when the vector grows.
      const NodePath* parent = paths_.back().get();
      auto path = std::make_unique<NodePath>(chain_from_root[i], parent);
      if (with_siblings) {
        // One vector per level, kept in kids_, because the path below stores a bare pointer to its
        // data.
        kids_.push_back(std::make_unique<std::vector<TSNode>>(node_children(parent->node)));
        const auto& kids = *kids_.back();
        for (uint32_t k = 0; k < kids.size(); ++k) {
          // Finds the node's place among its parent's children. If none were equal, the sibling
          // fields would keep their initial values.
          if (ts_node_eq(kids[k], chain_from_root[i])) {
            path->siblings = kids.data();
            path->sibling_count = static_cast<uint32_t>(kids.size());
            path->index = k;
          }
        }
      }
      paths_.push_back(std::move(path));
    }
  }
  const NodePath& leaf() const { return *paths_.back(); }

 private:
  std::vector<std::unique_ptr<NodePath>> paths_;
  std::vector<std::unique_ptr<std::vector<TSNode>>> kids_;
};

namespace detail {
// Walks in pre-order. `n` is shared by reference over the whole recursion and goes down only at
// nodes of the right kind. On success the chain is left holding the way from the start node to the
// hit; on failure each call removes the node it pushed.
inline bool find_nth(TSNode node, std::string_view kind, int& n, std::vector<TSNode>& chain) {
  chain.push_back(node);
  if (node_kind(node) == kind && n-- == 0) return true;
  for (TSNode c : node_children(node)) {
    if (find_nth(c, kind, n, chain)) return true;
  }
  chain.pop_back();
  return false;
}
}  // namespace detail

// Root-to-node chain of the n-th node (pre-order) of that kind; empty when
// there is none.
inline std::vector<TSNode> chain_to(TSNode root, std::string_view kind, int n = 0) {
  std::vector<TSNode> chain;
  if (!detail::find_nth(root, kind, n, chain)) chain.clear();
  return chain;
}

// The n-th node of that kind (null node when missing).
inline TSNode find(TSNode root, std::string_view kind, int n = 0) {
  auto chain = chain_to(root, kind, n);
  return chain.empty() ? TSNode{} : chain.back();
}

inline std::string text(TSNode node, std::string_view source) {
  // The placeholder lets a comparison fail with readable output when node_text gives no value.
  return std::string(node_text(node, source).value_or("<invalid>"));
}

// S-expression of a tree, for failure messages.
inline std::string sexp(TSNode node) {
  // The library allocates this string with malloc and hands it over, so it is copied and then
  // released with free.
  char* s = ts_node_string(node);
  std::string out(s);
  free(s);
  return out;
}

// ---------------------------------------------------------------------------
// Picking and rendering records

inline const RawSymbol* symbol_named(const ExtractOutput& out, std::string_view name) {
  for (const RawSymbol& s : out.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Since each parent index is smaller than the child's, following parents always ends at a symbol
// without one and can never run in a circle.
inline void expect_parents_before_children(const ExtractOutput& out) {
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    if (out.symbols[i].parent) {
      EXPECT_LT(*out.symbols[i].parent, i) << out.symbols[i].name;
    }
  }
}

// ---------------------------------------------------------------------------
// Per language

inline Parsed parse_python(std::string_view source) { return Parsed(tree_sitter_python(), std::string(source)); }
inline ExtractOutput extract_python(std::string_view source) {
  return extract_with(tree_sitter_python(), python_extract, source);
}

// Byte offset of the n-th (0-based) occurrence of `needle` as a whole word.
inline std::uint64_t offset_of(std::string_view source, std::string_view needle, int nth = 0) {
  // ASCII only: `$`, punctuation and the bytes of non-ASCII letters all count as word borders, so
  // "a" is found in `$a`.
  auto is_word = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t at = source.find(needle, from);
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no occurrence " << nth << " of " << needle;
      // The failure is recorded but does not stop the test, so the caller goes on with offset 0.
      return 0;
    }
    // Both ends of the text count as borders. In "foobar foo" the needle "foo" is refused at 0,
    // because `b` follows, and found at 7.
    const bool left_ok = at == 0 || !is_word(source[at - 1]);
    const bool right_ok = at + needle.size() >= source.size() || !is_word(source[at + needle.size()]);
    if (left_ok && right_ok) {
      if (nth == 0) return at;
      --nth;
    }
    from = at + 1;
  }
}

// Returns copies in their original order, so the result can outlive `out`.
inline std::vector<ExtractedRef> refs_of(const ExtractOutput& out, std::string_view kind,
                                         std::string_view name) {
  std::vector<ExtractedRef> found;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind && r.name == name) found.push_back(r);
  }
  return found;
}

inline ExtractOutput ruby(std::string_view source) { return extract_with(tree_sitter_ruby(), ruby_extract, source); }
inline ExtractOutput rust(std::string_view source) { return extract_with(tree_sitter_rust(), rust_extract, source); }

inline std::string span_text(std::uint32_t sl, std::uint32_t sc, std::uint32_t el, std::uint32_t ec) {
  return " @" + std::to_string(sl) + ":" + std::to_string(sc) + "-" + std::to_string(el) + ":" + std::to_string(ec);
}

// "kind name [q=qualifier] [Q] [r=0x...]" plus " @line:col-line:col" when
// `with_span`; Q marks `qualified`.
inline std::string ref_line(const ExtractedRef& r, bool with_span = false) {
  std::string s = r.kind + " " + r.name;
  if (r.qualifier) s += " q=" + *r.qualifier;
  if (r.qualified) s += " Q";
  if (r.roles != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " r=0x%x", r.roles);
    s += buf;
  }
  if (with_span) s += span_text(r.start_line, r.start_col, r.end_line, r.end_col);
  return s;
}

inline std::vector<std::string> ref_lines(const ExtractOutput& out, bool with_span = false) {
  std::vector<std::string> lines;
  for (const ExtractedRef& r : out.refs) lines.push_back(ref_line(r, with_span));
  return lines;
}

// Only the references of one kind.
inline std::vector<std::string> ref_lines_of(const ExtractOutput& out, std::string_view kind, bool with_span = false) {
  std::vector<std::string> lines;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind) lines.push_back(ref_line(r, with_span));
  }
  return lines;
}

// "kind name [<parent name] vis" plus " sig=..." when a signature exists.
inline std::string symbol_line(const ExtractOutput& out, const RawSymbol& s) {
  std::string line = s.kind + " " + s.name;
  // An index outside the list is shown as "?" instead of being followed, so a bad parent turns up
  // as a difference in the text. A method save in class User reads "method save <User exported",
  // with no closing bracket.
  if (s.parent) line += " <" + (*s.parent < out.symbols.size() ? out.symbols[*s.parent].name : "?");
  line += ' ';
  line += visibility_word(s.visibility);
  if (s.signature) line += " sig=" + *s.signature;
  return line;
}

inline std::vector<std::string> symbol_lines(const ExtractOutput& out) {
  std::vector<std::string> lines;
  for (const RawSymbol& s : out.symbols) lines.push_back(symbol_line(out, s));
  return lines;
}

inline std::vector<std::string> import_lines(const ExtractOutput& out) {
  std::vector<std::string> lines;
  for (const ExtractedImport& i : out.imports) {
    std::string line = i.module;
    if (i.alias) line += " as " + *i.alias;
    line += " L" + std::to_string(i.line);
    lines.push_back(line);
  }
  return lines;
}

// Deeply nested source: `open` repeated n times, then `close` n times.
inline std::string nested(std::string_view prefix, std::string_view open, std::string_view middle,
                          std::string_view close, int n) {
  std::string s(prefix);
  for (int i = 0; i < n; ++i) s += open;
  s += middle;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

enum class Dialect { TypeScript, Tsx, JavaScript };

inline const TSLanguage* grammar_of(Dialect d) {
  // Without a default branch a compiler can warn when a new dialect is not handled; the return
  // below is for values outside the enum.
  switch (d) {
    case Dialect::TypeScript: return tree_sitter_typescript();
    case Dialect::Tsx: return tree_sitter_tsx();
    case Dialect::JavaScript: return tree_sitter_javascript();
  }
  return nullptr;
}

inline const char* dialect_name(Dialect d) {
  switch (d) {
    case Dialect::TypeScript: return "ts";
    case Dialect::Tsx: return "tsx";
    case Dialect::JavaScript: return "js";
  }
  return "?";
}

inline Parsed parse(std::string_view source, Dialect d) { return Parsed(grammar_of(d), std::string(source)); }

// All three dialects go through the same extractor and differ only in the grammar that builds the
// tree.
inline ExtractOutput extract(std::string_view source, Dialect d = Dialect::TypeScript) {
  return extract_with(grammar_of(d), typescript_extract, source);
}

inline std::string read_data_file(const std::string& name) {
  // The build has to define the directory macro as a string literal. Binary mode keeps line
  // endings as they are on disk, so offsets match the file. A missing file fails the check and
  // yields an empty string.
  std::ifstream in(std::string(VOSSIK_TEST_DATA_DIR) + "/typescript/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<ExtractedRef> refs_of_kind(const ExtractOutput& out, std::string_view kind) {
  std::vector<ExtractedRef> found;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind) found.push_back(r);
  }
  return found;
}

inline std::size_t count_named(const ExtractOutput& out, std::string_view name) {
  std::size_t n = 0;
  for (const RawSymbol& s : out.symbols) n += s.name == name ? 1 : 0;
  return n;
}

// Index of the symbol named `name` (the first), or -1.
inline long index_of(const ExtractOutput& out, std::string_view name) {
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    if (out.symbols[i].name == name) return static_cast<long>(i);
  }
  return -1;
}

// 1-based (line, column) of the n-th occurrence of the needle, ASCII text.
inline std::pair<std::uint32_t, std::uint32_t> position_of(std::string_view source, std::string_view needle,
                                                           int nth = 0) {
  // Unlike offset_of this takes any substring match, also inside a longer word, and overlapping
  // matches count separately.
  std::size_t at = 0;
  std::size_t from = 0;
  for (;;) {
    at = source.find(needle, from);
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no occurrence " << nth << " of " << needle;
      // No real position, as lines and columns start at 1.
      return {0, 0};
    }
    if (nth-- == 0) break;
    from = at + 1;
  }
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(at - line_start + 1)};
}

inline std::string describe(const ExtractedRef& r) {
  std::ostringstream s;
  // std::hex stays in force on the stream, so without std::dec the line and column would be
  // printed in hex too.
  s << r.kind << " " << r.name << " q=" << r.qualifier.value_or("-") << " qualified=" << r.qualified
    << " roles=0x" << std::hex << r.roles << std::dec << " @" << r.start_line << ":" << r.start_col;
  return s.str();
}

inline std::string describe_refs(const ExtractOutput& out) {
  std::string all;
  for (const ExtractedRef& r : out.refs) all += describe(r) + "\n";
  return all;
}

}  // namespace vossik::plugins::testing
