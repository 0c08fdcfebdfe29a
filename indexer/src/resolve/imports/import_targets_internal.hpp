// Two small routines of the import-name target table: the rule numbers of
// resolved imports that the import-name reachability query admits, and the
// innermost range enclosing each item of a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::indexer::resolve {

// "40" and "41": joined with "," into "AND e.resolved_by IN ({})".
std::array<std::string, 2> import_target_rule_list();

struct ScopeDescriptor {
  std::uint8_t kind = 255;  // 255: no enclosing range
  std::int64_t id = 0;
};

struct EnclosingRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  ScopeDescriptor scope;
};

template <class Payload>
struct PositionedItem {
  std::int64_t position = 0;
  Payload payload;
};

template <class Payload>
struct EnclosedItem {
  Payload payload;
  std::optional<EnclosingRange> range;  // none: kind 255
  std::uint8_t kind() const { return range ? range->scope.kind : 255; }
};

// For each item, the range with start < position <= end of greatest start,
// then smallest end, then the one listed later.
template <class Payload>
std::vector<EnclosedItem<Payload>> innermost_enclosing_ranges(const std::vector<PositionedItem<Payload>>& items,
                                                              const std::vector<EnclosingRange>& ranges) {
  std::vector<EnclosedItem<Payload>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const EnclosingRange* best = nullptr;
    for (const auto& range : ranges) {
      if (!(range.start < item.position && item.position <= range.end)) continue;
      if (best == nullptr || range.start > best->start ||
          (range.start == best->start && range.end <= best->end))
        best = &range;
    }
    out.push_back(EnclosedItem<Payload>{item.payload, best ? std::optional(*best) : std::nullopt});
  }
  return out;
}

}  // namespace vossik::indexer::resolve
