// Helpers for the Ruby and Rust extractor tests: parse and extract a
// snippet, and render records as short lines so that whole expected lists
// read like the source they come from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/walkers_internal.hpp"
#include "core/grammars_internal.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::plugins::rr_test {

// Parses a snippet with a given grammar, passes the tree to the matching extractor, and turns the
// resulting records into short strings. The language wrappers pair each grammar with its
// extractor, so a test supplies source text alone. The line builders keep the order of the
// records, which means that comparing two lists also checks order. Optional parts are printed only
// when present, so their absence from an expected line is checked too.
inline ExtractOutput extract_with(const TSLanguage* language, ExtractOutput (*extract)(const TSTree*, std::string_view),
                                  std::string_view source) {
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  EXPECT_TRUE(ts_parser_set_language(parser.get(), language));
  // The source is not copied, so the caller's text must stay alive until the extractor returns.
  // Declared after the parser, the tree is destroyed before it.
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
      ts_tree_delete);
  return extract(tree.get(), source);
}

inline ExtractOutput ruby(std::string_view source) { return extract_with(tree_sitter_ruby(), ruby_extract, source); }
inline ExtractOutput rust(std::string_view source) { return extract_with(tree_sitter_rust(), rust_extract, source); }

// The text starts with a space so that it can be appended directly: 1, 6, 1, 10 gives "
// @1:6-1:10". Numbers are printed unchanged, in whatever column unit the record uses.
inline std::string span_text(std::uint32_t sl, std::uint32_t sc, std::uint32_t el, std::uint32_t ec) {
  return " @" + std::to_string(sl) + ":" + std::to_string(sc) + "-" + std::to_string(el) + ":" + std::to_string(ec);
}

// "kind name [q=qualifier] [Q] [r=0x...]" plus " @line:col-line:col" when
// `with_span`; Q marks `qualified`.
inline std::string ref_line(const ExtractedRef& r, bool with_span = false) {
  std::string s = r.kind + " " + r.name;
  if (r.qualifier) s += " q=" + *r.qualifier;
  // Independent of the qualifier: a record can be qualified with no qualifier text, which prints Q
  // without q=.
  if (r.qualified) s += " Q";
  if (r.roles != 0) {
    // Large enough for a 32-bit value: five characters of " r=0x", at most eight hex digits and
    // the terminator make 14.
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
  // The index is checked before use, so a bad parent shows as "<?" in the failing comparison
  // instead of reading out of bounds.
  if (s.parent) line += " <" + (*s.parent < out.symbols.size() ? out.symbols[*s.parent].name : "?");
  line += " " + std::string(visibility_word(s.visibility));
  if (s.signature) line += " sig=" + *s.signature;
  return line;
}

inline std::vector<std::string> symbol_lines(const ExtractOutput& out) {
  std::vector<std::string> lines;
  for (const RawSymbol& s : out.symbols) lines.push_back(symbol_line(out, s));
  return lines;
}

// The alias is printed only if there is one, giving "module as alias L3" or "module L3".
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

// Returns a pointer into `out`, so do not call it on a temporary result. Duplicate names yield the
// first symbol.
inline const RawSymbol* symbol_named(const ExtractOutput& out, std::string_view name) {
  for (const RawSymbol& s : out.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

inline void expect_parents_before_children(const ExtractOutput& out) {
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    if (out.symbols[i].parent) {
      // Symbol i may only point to a lower index, so one forward pass always meets a parent first.
      EXPECT_LT(*out.symbols[i].parent, i) << out.symbols[i].name;
    }
  }
}

// Deeply nested source: `open` repeated n times, then `close` n times.
inline std::string nested(std::string_view prefix, std::string_view open, std::string_view middle,
                          std::string_view close, int n) {
  std::string s(prefix);
  // For example, "(" and ")" around "x" with n = 2 give "((x))"; with n = 0 only prefix and middle
  // remain.
  for (int i = 0; i < n; ++i) s += open;
  s += middle;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

}  // namespace vossik::plugins::rr_test
