// Helpers for the TypeScript/JavaScript extractor tests: parse a snippet with
// one of the three grammars, extract it, and pick records by kind and name.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins::tstest {

// Turns a snippet into extractor output and gives tests small queries over the result. `extract`
// goes through `parse`, which takes its grammar from `Dialect`, then hands the tree and the text
// to `typescript_extract`. The finders scan the resulting symbols or refs in order, and
// `position_of` works out a line and column from the snippet itself. No state is kept between
// calls, and a failed check here is non-fatal, so the helper goes on and still returns a value.
enum class Dialect { TypeScript, Tsx, JavaScript };

inline const TSLanguage* grammar_of(Dialect d) {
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

// The text stays beside its tree because tree-sitter nodes hold byte offsets, not characters.
struct Parsed {
  std::string source;
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, ts_tree_delete};
};

inline Parsed parse(std::string_view source, Dialect d) {
  Parsed p;
  p.source = std::string(source);
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  // False when the grammar's ABI version is outside the range the linked tree-sitter accepts.
  EXPECT_TRUE(ts_parser_set_language(parser.get(), grammar_of(d)));
  // With no old tree this is a full parse. The tree outlives the parser, which is freed on return.
  p.tree.reset(ts_parser_parse_string(parser.get(), nullptr, p.source.data(),
                                      static_cast<uint32_t>(p.source.size())));
  return p;
}

inline ExtractOutput extract(std::string_view source, Dialect d = Dialect::TypeScript) {
  Parsed p = parse(source, d);
  return typescript_extract(p.tree.get(), p.source);
}

inline std::string read_data_file(const std::string& name) {
  // Binary mode keeps line endings as stored, so byte offsets match the file.
  std::ifstream in(std::string(VOSSIK_TEST_DATA_DIR) + "/typescript/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<ExtractedRef> refs_of(const ExtractOutput& out, std::string_view kind,
                                         std::string_view name) {
  std::vector<ExtractedRef> found;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind && r.name == name) found.push_back(r);
  }
  return found;
}

inline std::vector<ExtractedRef> refs_of_kind(const ExtractOutput& out, std::string_view kind) {
  std::vector<ExtractedRef> found;
  for (const ExtractedRef& r : out.refs) {
    if (r.kind == kind) found.push_back(r);
  }
  return found;
}

// The pointer goes into `out.symbols`, so `out` must be a named object that outlives it, not a
// temporary. Of duplicates the first wins.
inline const RawSymbol* symbol_named(const ExtractOutput& out, std::string_view name) {
  for (const RawSymbol& s : out.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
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

inline void expect_parents_before_children(const ExtractOutput& out) {
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    // A parent is an index into the same vector and must be strictly smaller: symbol 2 may have
    // parent 1, but not 2 or 3.
    if (out.symbols[i].parent) {
      EXPECT_LT(*out.symbols[i].parent, i) << out.symbols[i].name;
    }
  }
}

// 1-based (line, column) of the n-th occurrence of the needle, ASCII text.
inline std::pair<std::uint32_t, std::uint32_t> position_of(std::string_view source, std::string_view needle,
                                                           int nth = 0) {
  std::size_t at = 0;
  std::size_t from = 0;
  for (;;) {
    at = source.find(needle, from);
    if (at == std::string_view::npos) {
      ADD_FAILURE() << "no occurrence " << nth << " of " << needle;
      // Real positions start at 1, so this matches none.
      return {0, 0};
    }
    if (nth-- == 0) break;
    // Moving on by one byte counts overlapping matches: "aa" occurs in "aaa" at 0 and 1. `nth`
    // counts from 0.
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
  // A ref without a qualifier shows "-". Only the roles are in hex; `std::dec` restores decimal
  // for the position.
  s << r.kind << " " << r.name << " q=" << r.qualifier.value_or("-") << " qualified=" << r.qualified
    << " roles=0x" << std::hex << r.roles << std::dec << " @" << r.start_line << ":" << r.start_col;
  return s.str();
}

inline std::string describe_refs(const ExtractOutput& out) {
  std::string all;
  for (const ExtractedRef& r : out.refs) all += describe(r) + "\n";
  return all;
}

}  // namespace vossik::plugins::tstest
