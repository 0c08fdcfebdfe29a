// How a definition sits in its file: its kind and the names of its
// containers out to the file. The copy rule drops the definition of an
// importer's own twin in another copy for the importer's own only where the
// two define the name alike, that is where their shapes are equal.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::resolve {

class DefinitionShapes {
 public:
  static db::IndexResult<DefinitionShapes> open(db::Connection& conn);

  // The shape of symbol `sid`, read when first asked; empty for no symbol.
  db::IndexResult<const std::string*> shape(std::int64_t sid);
  // Whether two symbols define their name alike.
  db::IndexResult<bool> alike(std::int64_t a, std::int64_t b);

 private:
  explicit DefinitionShapes(db::Statement symbol_of) : symbol_of_(std::move(symbol_of)) {}

  db::Statement symbol_of_;
  std::unordered_map<std::int64_t, std::string> shapes_;
};

}  // namespace vossik::indexer::resolve
