#include "resolve/counts/edge_sweep_internal.hpp"

#include <algorithm>
#include <queue>

namespace vossik::indexer::resolve {

namespace {

// Whether `a` is nearer a line both hold than `b`.
bool nearer(const SymbolSpan& a, const SymbolSpan& b) {
  const std::int64_t span_a = a.end_line - a.start_line;
  const std::int64_t span_b = b.end_line - b.start_line;
  if (span_a != span_b) return span_a < span_b;
  if (a.start_line != b.start_line) return a.start_line > b.start_line;
  return a.id < b.id;
}

struct Farther {
  bool operator()(const SymbolSpan* a, const SymbolSpan* b) const { return nearer(*b, *a); }
};

}  // namespace

std::vector<LineSymbol> innermost_symbols(std::vector<SymbolSpan>& symbols, const std::vector<FileLine>& lines) {
  std::sort(symbols.begin(), symbols.end(), [](const SymbolSpan& a, const SymbolSpan& b) {
    return a.file_id != b.file_id ? a.file_id < b.file_id : a.start_line < b.start_line;
  });
  std::vector<LineSymbol> out;
  out.reserve(lines.size());
  // The symbols entered so far; the nearest on top. One that a line has
  // passed leaves when it comes to the top: later lines are later still.
  std::priority_queue<const SymbolSpan*, std::vector<const SymbolSpan*>, Farther> open;
  std::size_t next = 0;
  std::int64_t file = 0;
  bool first = true;
  for (const FileLine& at : lines) {
    if (first || at.file_id != file) {
      first = false;
      file = at.file_id;
      open = {};
      next = static_cast<std::size_t>(
          std::lower_bound(symbols.begin() + static_cast<std::ptrdiff_t>(next), symbols.end(), file,
                           [](const SymbolSpan& s, std::int64_t f) { return s.file_id < f; }) -
          symbols.begin());
    }
    while (next < symbols.size() && symbols[next].file_id == file && symbols[next].start_line <= at.line)
      open.push(&symbols[next++]);
    while (!open.empty() && open.top()->end_line < at.line) open.pop();
    if (!open.empty()) out.push_back(LineSymbol{at, open.top()->id});
  }
  return out;
}

}  // namespace vossik::indexer::resolve
