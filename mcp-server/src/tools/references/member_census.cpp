/*
 * Counts the members of a type across its declarations and ranks those that have direct callers.
 * The census first gathers declarations, searching by name in languages where a type may be spread
 * over several places, then asks the backend which symbols overlap each declaration's lines and
 * keeps the direct children. A backend failure or a cut does not end the census: it records a
 * reason, and the result is then marked incomplete, so its counts are to be read as a lower bound.
 */
#include "tools/references/member_census_internal.hpp"

#include <algorithm>
#include <array>

#include "tools/navigation/navigation_texts_internal.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::array<std::string_view, 8> kTypeKinds{"class", "struct", "interface", "enum",
                                                     "type_alias", "trait", "impl", "module"};

// Two missing qualified names do not count as equal; otherwise unrelated symbols without one would
// be merged into a single type.
bool same_qualified_name(const daemon::SymbolRow& a, const daemon::SymbolRow& b) {
  return a.qualified_name && b.qualified_name && *a.qualified_name == *b.qualified_name;
}

bool same_symbol(const daemon::SymbolRow& a, const daemon::SymbolRow& b) { return a.id && b.id && *a.id == *b.id; }

}  // namespace

bool is_type_kind(std::string_view kind) {
  return std::find(kTypeKinds.begin(), kTypeKinds.end(), kind) != kTypeKinds.end();
}

std::optional<MemberCensus> take_member_census(daemon::IndexBackend& backend, const daemon::SymbolRow& type) {
  if (!type.id || !is_type_kind(type.kind)) return std::nullopt;
  const std::string_view lang = type.lang;
  const std::string basis = lang == "rust" ? "impl_blocks_not_counted" : "partial_declarations_not_counted";
  std::optional<std::string> unmeasured;
  // Only the first reason is kept; later ones do not overwrite it.
  auto floor = [&](std::string reason) {
    if (!unmeasured) unmeasured = std::move(reason);
  };
  // The type itself goes in first, so it survives the cap below and is still counted when the
  // search fails.
  std::vector<daemon::SymbolRow> declarations{type};

  if (lang == "php" || lang == "csharp" || lang == "rust" || lang == "ruby") {
    auto search = backend.search_symbols(type.name, std::nullopt, type.lang, std::nullopt, kDeclarationSearchLimit, 0);
    if (!search.ok()) {
      floor(basis);
    } else {
      auto& page = search.value();
      std::vector<daemon::SymbolRow> candidates;
      for (auto& row : page.rows)
        if (row.name == type.name) candidates.push_back(row);
      // A cut page matters only if its last row still bears the type's name, because further
      // declarations may then follow. If the last row has another name, the exact matches are
      // taken to be complete.
      if (page.total > page.rows.size() && !page.rows.empty() && page.rows.back().name == type.name) floor(basis);
      bool shared_with_another_type = false;
      if (lang == "rust" && type.kind != "impl") {
        // When a second non-impl type has the same qualified name, an impl block cannot be
        // assigned to one of them by name, so none is added and the census becomes a floor.
        shared_with_another_type = std::any_of(candidates.begin(), candidates.end(), [&](const daemon::SymbolRow& c) {
          return !same_symbol(c, type) && same_qualified_name(c, type) && is_type_kind(c.kind) && c.kind != "impl";
        });
      }
      if (shared_with_another_type) {
        floor(basis);
      } else {
        for (auto& c : candidates) {
          if (same_symbol(c, type) || !same_qualified_name(c, type) || !is_type_kind(c.kind)) continue;
          // In Rust the members sit in impl blocks, so only those are added; elsewhere a further
          // declaration must be of the same kind, such as class with class.
          const bool fits = lang == "rust" ? c.kind == "impl" : c.kind == type.kind;
          if (fits) declarations.push_back(std::move(c));
        }
      }
      if (declarations.size() > kDeclarationCap) {
        declarations.resize(kDeclarationCap);
        floor(basis);
      }
    }
  }

  MemberCensus census;
  census.kind = type.kind;
  std::vector<MemberCallers> with_callers;
  for (const auto& declaration : declarations) {
    if (!declaration.id) continue;
    auto overlap = backend.symbols_overlapping(declaration.path, {daemon::LineRange{declaration.start_line,
                                                                                    declaration.end_line}});
    if (!overlap.ok()) {
      floor("members_probe_failed");
      continue;
    }
    if (!overlap.value().file_found) {
      floor("declaration_not_indexed");
      continue;
    }
    ++census.declarations_counted;
    for (const auto& member : overlap.value().symbols) {
      // Overlap in lines also returns the declaration itself and symbols nested deeper, so only
      // those whose parent is this declaration are counted.
      if (!member.symbol.parent_id || *member.symbol.parent_id != *declaration.id) continue;
      ++census.member_count;
      if (member.direct_callers > 0)
        with_callers.push_back(MemberCallers{member.symbol.id, member.symbol.name, member.symbol.kind,
                                             member.symbol.path, member.symbol.start_line, member.direct_callers});
    }
  }
  // Taken before the list is shortened: with 14 such members the total says 14 while 10 are
  // listed.
  census.members_with_callers_total = with_callers.size();
  std::stable_sort(with_callers.begin(), with_callers.end(), [](const MemberCallers& a, const MemberCallers& b) {
    if (a.direct_callers != b.direct_callers) return a.direct_callers > b.direct_callers;
    if (a.path != b.path) return a.path < b.path;
    return a.start_line < b.start_line;
  });
  if (with_callers.size() > kMemberCallersShown) with_callers.resize(kMemberCallersShown);
  census.members_with_callers = std::move(with_callers);
  census.members_unmeasured = std::move(unmeasured);
  census.members_complete = !census.members_unmeasured;
  census.semantics = std::string(texts::kMemberCensusSemantics);
  return census;
}

}  // namespace vossik::mcp_server
