/*
 * Computes the map's token budgets and renders a ranking into text that fits its share. Symbols
 * are first grouped by path, then written greedily with their cost added up.
 */
#include <algorithm>
#include <map>

#include "support/text_trim_internal.hpp"
#include "tools/orientation/repo_map_internal.hpp"

namespace vossik::mcp_server {

std::uint64_t effective_repo_map_budget(std::optional<std::uint64_t> requested) {
  if (!requested) return kRepoMapDefaultBudget;
  return std::clamp(*requested, kRepoMapMinBudget, kRepoMapMaxBudget);
}

std::vector<std::uint64_t> repo_map_section_budgets(std::uint64_t budget, const std::vector<std::string>& projects) {
  std::vector<std::uint64_t> out;
  if (projects.size() <= 1) {
    out.assign(projects.size(), budget);
    return out;
  }
  const std::uint64_t links = projects.size() - 1;
  for (const auto& name : projects) {
    // Integer division rounds down. With 1500 and two links, the primary gets 900 and each link
    // 600 / 2 = 300.
    const std::uint64_t share = name == "primary" ? 15 * budget / 25 : (10 * budget / 25) / links;
    out.push_back(std::max(share, kRepoMapSectionFloor));
  }
  return out;
}

RenderedSection render_repo_map_section(const std::vector<daemon::RankedSymbol>& ranked, std::uint64_t budget) {
  // Paths in order of first appearance, each with its symbols in rank order.
  std::vector<std::pair<const std::string*, std::vector<const daemon::RankedSymbol*>>> groups;
  // The keys view path strings inside `ranked`, which must stay unchanged while the groups are in
  // use.
  std::map<std::string_view, std::size_t> index;
  for (const auto& symbol : ranked) {
    auto [it, inserted] = index.try_emplace(symbol.path, groups.size());
    if (inserted) groups.emplace_back(&symbol.path, std::vector<const daemon::RankedSymbol*>{});
    groups[it->second].second.push_back(&symbol);
  }

  RenderedSection out;
  for (const auto& [path, symbols] : groups) {
    const std::string header = *path + ":\n";
    bool header_written = false;
    for (const auto* symbol : symbols) {
      std::string line = "  " + std::to_string(symbol->start_line) + " " + symbol->kind + " " + symbol->name;
      if (symbol->signature) line += " \u2014 " + truncate_with_ellipsis(*symbol->signature, kRepoMapSignatureChars);
      line += "\n";
      std::uint64_t cost = token_estimate(line);
      // The header is charged together with its first line, so no header is written without a
      // symbol below it.
      if (!header_written) cost += token_estimate(header);
      // Stops everything, including later paths, even if a shorter line would still fit.
      if (out.used + cost > budget) return out;
      if (!header_written) out.map += header;
      header_written = true;
      out.map += line;
      out.used += cost;
      ++out.shown;
    }
  }
  return out;
}

}  // namespace vossik::mcp_server
