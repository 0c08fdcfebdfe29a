// Helpers for the Python extractor tests: parse a snippet, extract it, pick
// records by kind and name, and locate a name's n-th occurrence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins::pytest_util {

// Parses Python snippets with tree-sitter, runs the extractor on them and offers lookups over the
// result. The parsed value owns both the text and the tree, since tree nodes carry byte offsets
// rather than text. Node handles from root() point into that tree, so the value must outlive them.
// The lookups only read an extraction result.
struct ParsedPython {
  std::string source;
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, ts_tree_delete};
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

inline ParsedPython parse_python(std::string_view source) {
  ParsedPython p;
  p.source = std::string(source);
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  EXPECT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_python()));
  // The tree does not depend on the parser, which is deleted on return. Passing the length lets a
  // NUL byte in the snippet count as text.
  p.tree.reset(ts_parser_parse_string(parser.get(), nullptr, p.source.data(),
                                      static_cast<uint32_t>(p.source.size())));
  return p;
}

inline ExtractOutput extract_python(std::string_view source) {
  ParsedPython p = parse_python(source);
  return python_extract(p.tree.get(), p.source);
}

// Byte offset of the n-th (0-based) occurrence of `needle` as a whole word.
inline std::uint64_t offset_of(std::string_view source, std::string_view needle, int nth = 0) {
  auto is_word = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t at = source.find(needle, from);
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no occurrence " << nth << " of " << needle;
      return 0;
    }
    const bool left_ok = at == 0 || !is_word(source[at - 1]);
    // The size test comes first so that a match at the very end never indexes past the source. In
    // "ab a", needle "a" fails at 0 because of the b, and the match at 3 is returned.
    const bool right_ok = at + needle.size() >= source.size() || !is_word(source[at + needle.size()]);
    if (left_ok && right_ok) {
      if (nth == 0) return at;
      --nth;
    }
    from = at + 1;
  }
}

inline std::vector<ExtractedRef> refs_of(const ExtractOutput& out, std::string_view kind,
                                         std::string_view name) {
  std::vector<ExtractedRef> found;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind && r.name == name) found.push_back(r);
  }
  return found;
}

// The first match wins. The pointer leads into `out`, which must outlive it; null means no symbol
// has the name.
inline const RawSymbol* symbol_named(const ExtractOutput& out, std::string_view name) {
  for (const RawSymbol& s : out.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

inline void expect_parents_before_children(const ExtractOutput& out) {
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    if (out.symbols[i].parent) {
      // `parent` is an index into the same list, and the strict comparison also rejects a symbol
      // that is its own parent.
      EXPECT_LT(*out.symbols[i].parent, i) << out.symbols[i].name;
    }
  }
}

}  // namespace vossik::plugins::pytest_util
