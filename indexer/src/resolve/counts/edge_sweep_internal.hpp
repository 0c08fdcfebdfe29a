// The innermost symbol of each line that holds a resolved reference, for the
// edge rebuild: of the symbols whose span holds the line (start and end
// lines included), the shortest span, then the later start, then the
// smaller id.
#pragma once

#include <cstdint>
#include <vector>

namespace vossik::indexer::resolve {

struct SymbolSpan {
  std::int64_t file_id = 0;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::int64_t id = 0;
};

struct FileLine {
  std::int64_t file_id = 0;
  std::int64_t line = 0;
};

struct LineSymbol {
  FileLine at;
  std::int64_t sid = 0;
};

// `lines` sorted by file, then line, without repeats; `symbols` in any order
// (sorted in place). One sweep per file: a symbol enters at its start line
// and leaves once a line passes its end. Lines no symbol holds are left out.
std::vector<LineSymbol> innermost_symbols(std::vector<SymbolSpan>& symbols, const std::vector<FileLine>& lines);

}  // namespace vossik::indexer::resolve
