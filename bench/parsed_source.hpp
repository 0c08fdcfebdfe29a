// A generated source and its syntax tree, shared by the extraction benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tree_sitter/api.h>

struct ParsedSource {
  std::string source;
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, ts_tree_delete};
};

inline ParsedSource parse_source(std::string source, const TSLanguage* language) {
  ParsedSource p;
  p.source = std::move(source);
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  p.tree.reset(ts_parser_parse_string(parser, nullptr, p.source.data(), static_cast<uint32_t>(p.source.size())));
  ts_parser_delete(parser);
  return p;
}
