/*
 * Decides for each symbol of a changed file whether it was added, modified or deleted, and builds
 * the rows that report it. With a base outline, symbols are matched by name and kind against the
 * base revision, and the census of the current file settles cases where several share both.
 * Without an outline the diff hunks alone decide. The functions that emit whole files draw on one
 * caller-owned symbol budget, lowering it by the rows they emit and counting the rest as omitted.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "support/text_trim_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/core/stable_handle.hpp"

namespace vossik::mcp_server {
namespace {

constexpr std::string_view kAdded = "added";
constexpr std::string_view kModified = "modified";
constexpr std::string_view kDeleted = "deleted";

using NameKind = std::pair<std::string, std::string>;

// An absent signature stays absent instead of becoming an empty string, so a reader can tell the
// two apart.
std::optional<std::string> cut_signature(const std::optional<std::string>& signature) {
  if (!signature) return std::nullopt;
  return truncate_with_ellipsis(*signature, kSignatureChars);
}

// Without a base outline: a symbol wholly inside one hunk that removed
// nothing was added; anything else was modified.
std::string_view span_change(const daemon::SymbolRow& symbol, const std::vector<DiffHunk>& hunks) {
  for (const auto& hunk : hunks) {
    if (hunk.insertion_only && hunk.start <= symbol.start_line && hunk.end >= symbol.end_line) return kAdded;
  }
  return kModified;
}

// Combines the indexed symbol, the caller counts from the overlap query and the change word
// already chosen by the classifier. `change` should view one of the constants above.
ChangedSymbol current_row(const daemon::OverlapSymbol& overlap, std::string_view change,
                          const SymbolIdentityContext& identity) {
  const daemon::SymbolRow& symbol = overlap.symbol;
  ChangedSymbol row;
  row.id = symbol.id;
  row.name = symbol.name;
  row.kind = symbol.kind;
  row.start_line = symbol.start_line;
  row.change = change;
  row.signature = cut_signature(symbol.signature);
  // A row without an id gets no stable handle either. The handle prefers the qualified name and
  // falls back to the plain name when the qualified one is absent or empty.
  if (symbol.id) {
    const std::string& handle_identity =
        symbol.qualified_name && !symbol.qualified_name->empty() ? *symbol.qualified_name : symbol.name;
    row.stable_handle = core::encode_stable_handle(identity.workspace_id, identity.project, identity.path,
                                                   handle_identity, symbol.kind, symbol.signature);
  }
  // The target is unsigned, so an absent, zero or negative count is mapped to 0 before the cast; a
  // raw -1 would otherwise turn into a huge number.
  row.ref_count = symbol.ref_count && *symbol.ref_count > 0 ? static_cast<std::uint64_t>(*symbol.ref_count) : 0;
  row.name_fallback_count = symbol.name_fallback_count;
  row.name_fallback_unmeasured = symbol.name_fallback_unmeasured;
  row.name_fallback_shape_excluded = symbol.name_fallback_shape_excluded;
  row.direct_callers = overlap.direct_callers;
  row.direct_callers_unmeasured = overlap.direct_callers_unmeasured;
  row.visibility = symbol.visibility;
  return row;
}

}  // namespace

// Serves deleted files and also single symbols that vanished from a surviving file. The row has no
// id and no stable handle, and `start_line` refers to the base revision, not to the current file.
ChangedSymbol deleted_file_row(const BaseSymbol& symbol) {
  ChangedSymbol row;
  row.name = symbol.name;
  row.kind = symbol.kind;
  row.start_line = symbol.start_line;
  row.change = kDeleted;
  row.signature = cut_signature(symbol.signature);
  row.visibility = symbol.visibility;
  return row;
}

// `base_outline` has three meanings: absent selects the span heuristic, present but empty means
// nothing existed before, and filled means compare by name and kind. Deleted rows need both the
// outline and the census.
FileClassification classify_file_symbols(const std::vector<daemon::OverlapSymbol>& current,
                                         const std::vector<DiffHunk>& hunks,
                                         const std::optional<std::vector<BaseSymbol>>& base_outline,
                                         const std::optional<std::vector<daemon::SymbolName>>& census,
                                         const SymbolIdentityContext& identity, std::uint64_t& budget) {
  FileClassification result;
  // The smallest of remaining budget, per-file cap and symbol count wins. With a budget of 5 and 8
  // symbols, 5 rows are emitted if the cap allows it, and 3 are counted as omitted.
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>({budget, kMaxSymbolsPerFile, current.size()}));

  std::map<NameKind, std::uint64_t> base_counts;
  std::map<NameKind, std::vector<std::int64_t>> census_lines;
  if (base_outline) {
    // Counts instead of a set, because overloads and the like can share name and kind.
    for (const auto& symbol : *base_outline) ++base_counts[{symbol.name, symbol.kind}];
    if (census)
      for (const auto& entry : *census) census_lines[{entry.name, entry.kind}].push_back(entry.start_line);
  }

  for (std::size_t i = 0; i < taken; ++i) {
    const daemon::SymbolRow& symbol = current[i].symbol;
    std::string_view change;
    if (!base_outline) {
      change = span_change(symbol, hunks);
    } else if (base_outline->empty()) {
      change = kAdded;
    } else {
      auto base = base_counts.find({symbol.name, symbol.kind});
      const std::uint64_t existed = base == base_counts.end() ? 0 : base->second;
      if (existed == 0) {
        change = kAdded;
      } else if (census_lines.empty()) {
        change = kModified;
      } else {
        // Among symbols of one name and kind, the `existed` earliest ones
        // are those that were already there.
        std::uint64_t rank = 0;
        if (auto lines = census_lines.find({symbol.name, symbol.kind}); lines != census_lines.end())
          for (std::int64_t line : lines->second) rank += line < static_cast<std::int64_t>(symbol.start_line);
        change = rank < existed ? kModified : kAdded;
      }
    }
    result.rows.push_back(current_row(current[i], change, identity));
  }
  // Cannot wrap below zero, since `taken` was capped by the budget. It must happen before the
  // deleted rows are sized, because they use what is left.
  budget -= taken;
  result.omitted = current.size() - taken;

  if (base_outline && census) {
    std::map<NameKind, std::uint64_t> census_counts;
    for (const auto& entry : *census) ++census_counts[{entry.name, entry.kind}];
    // Groups in order of first appearance; the final sort decides the order.
    std::vector<NameKind> order;
    std::map<NameKind, std::vector<const BaseSymbol*>> groups;
    for (const auto& symbol : *base_outline) {
      auto [it, inserted] = groups.try_emplace({symbol.name, symbol.kind});
      if (inserted) order.push_back(it->first);
      it->second.push_back(&symbol);
    }
    std::vector<const BaseSymbol*> candidates;
    for (const auto& key : order) {
      auto& group = groups[key];
      auto found = census_counts.find(key);
      const std::uint64_t still = found == census_counts.end() ? 0 : found->second;
      // The census has at least as many symbols of this name and kind as the base had, so none of
      // them counts as deleted.
      if (group.size() <= still) continue;
      std::stable_sort(group.begin(), group.end(),
                       [](const BaseSymbol* a, const BaseSymbol* b) { return a->start_line < b->start_line; });
      candidates.insert(candidates.end(), group.begin() + static_cast<std::ptrdiff_t>(still), group.end());
    }
    // The groups were appended one after another, so a second sort by base line is needed for the
    // cut below to keep the topmost candidates of the whole file.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const BaseSymbol* a, const BaseSymbol* b) { return a->start_line < b->start_line; });
    const std::size_t deleted =
        static_cast<std::size_t>(std::min<std::uint64_t>({budget, kMaxSymbolsPerFile, candidates.size()}));
    for (std::size_t i = 0; i < deleted; ++i) result.rows.push_back(deleted_file_row(*candidates[i]));
    budget -= deleted;
    result.omitted += candidates.size() - deleted;
  }
  result.emitted = result.rows.size();
  return result;
}

FileClassification deleted_file_rows(const std::optional<std::vector<BaseSymbol>>& base_outline,
                                     std::uint64_t& budget) {
  FileClassification result;
  // Without an outline there is nothing to list: no rows, no omissions, and the budget stays as it
  // was.
  if (!base_outline) return result;
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>({budget, kMaxSymbolsPerFile, base_outline->size()}));
  for (std::size_t i = 0; i < taken; ++i) result.rows.push_back(deleted_file_row((*base_outline)[i]));
  budget -= taken;
  result.emitted = taken;
  result.omitted = base_outline->size() - taken;
  return result;
}

}  // namespace vossik::mcp_server
