// Line spans of enclosing symbols, with which the resolver picks the import
// bindings visible at a line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vossik::indexer::files {

struct ScopeSpan {
  std::int64_t start_line = 0;  // inclusive
  std::int64_t end_line = 0;    // inclusive
  std::uint8_t kind = 2;        // 0 module, 1 class, 2 anything else
  bool operator==(const ScopeSpan&) const = default;
};

using ScopeValue = std::array<std::uint64_t, 2>;

struct ScopedEntry {
  std::optional<ScopeSpan> span;  // absent: file level
  ScopeValue value{};
};

// The values of the entries in the innermost scope (greatest (start, -end)),
// in input order. File-level entries only when every entry is file level.
std::vector<ScopeValue> collect_scope_spans(const std::vector<const ScopedEntry*>& entries);

// Whether the module scope that owns a span is the target (absent = file level).
class FindEnclosingScope {
 public:
  FindEnclosingScope(std::int64_t line, const std::vector<ScopeSpan>& spans,
                     std::optional<ScopeSpan> target)
      : line_(line), spans_(spans), target_(target) {}
  bool operator()(const std::optional<ScopeSpan>& span) const;

 private:
  std::int64_t line_;
  const std::vector<ScopeSpan>& spans_;
  std::optional<ScopeSpan> target_;
};

inline bool find_enclosing_scope(std::int64_t line, const std::vector<ScopeSpan>& spans,
                                 const std::optional<ScopeSpan>& target,
                                 const std::optional<ScopeSpan>& span) {
  return FindEnclosingScope(line, spans, target)(span);
}

}  // namespace vossik::indexer::files
