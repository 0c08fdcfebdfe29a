/*
 * Line spans are compared by a key of start line and negated end line, so the greatest key among
 * nested spans marks the innermost. That order picks the values of the innermost entries, and it
 * finds the module span that owns another span, which is then compared with the target.
 */
#include "resolve/local_scope/scope_spans_internal.hpp"

#include <limits>
#include <utility>

namespace vossik::indexer::files {

namespace {
using Key = std::pair<std::int64_t, std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Key key_of(const std::optional<ScopeSpan>& s) {
  if (!s) return {kMin, kMin};
  // Negating the smallest end would overflow; such a span is the widest anyway.
  const std::int64_t neg_end = s->end_line == kMin ? std::numeric_limits<std::int64_t>::max() : -s->end_line;
  return {s->start_line, neg_end};
}

bool encloses(const ScopeSpan& outer, const ScopeSpan& inner) {
  return outer.start_line <= inner.start_line && outer.end_line >= inner.end_line;
}
}  // namespace

std::vector<ScopeValue> collect_scope_spans(const std::vector<const ScopedEntry*>& entries) {
  std::vector<ScopeValue> out;
  if (entries.empty()) return out;
  Key best = key_of(entries.front()->span);
  for (const ScopedEntry* e : entries) {
    Key k = key_of(e->span);
    if (k >= best) best = k;
  }
  for (const ScopedEntry* e : entries)
    if (key_of(e->span) == best) out.push_back(e->value);
  return out;
}

bool FindEnclosingScope::operator()(const std::optional<ScopeSpan>& span) const {
  if (!span) return !target_;
  const ScopeSpan& s = *span;
  if (line_ < s.start_line || line_ > s.end_line) return false;
  auto is_target = [&](const ScopeSpan& owner) {
    return target_ && target_->kind == 0 && target_->start_line == owner.start_line &&
           target_->end_line == owner.end_line;
  };
  if (s.kind == 0) return is_target(s);
  const ScopeSpan* owner = nullptr;
  for (const ScopeSpan& m : spans_) {
    // Only module spans can own. With none around the span, the owner is the file level, which
    // matches an absent target.
    if (m.kind != 0 || !encloses(m, s)) continue;
    if (owner == nullptr || key_of(m) >= key_of(*owner)) owner = &m;
  }
  if (owner == nullptr) return !target_;
  return is_target(*owner);
}

}  // namespace vossik::indexer::files
