// A generated source and its syntax tree, shared by the extraction benchmarks.
// The built-in extractor that claims `file_name` gives the grammar and the
// extraction, as in an index run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "vossik/plugins/extract.hpp"

struct ParsedSource {
  std::string source;
  vossik::plugins::ExtractorHandle extractor;
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree{nullptr, ts_tree_delete};

  vossik::plugins::ExtractOutput extract() const { return extractor->extract(tree.get(), source); }
};

inline ParsedSource parse_source(std::string source, std::string_view file_name) {
  ParsedSource p;
  p.source = std::move(source);
  for (auto& ex : vossik::plugins::builtin_extractors()) {
    if (ex->handles(file_name, {})) p.extractor = ex;
  }
  if (!p.extractor) std::abort();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, p.extractor->grammar(file_name));
  p.tree.reset(ts_parser_parse_string(parser, nullptr, p.source.data(), static_cast<uint32_t>(p.source.size())));
  ts_parser_delete(parser);
  return p;
}
