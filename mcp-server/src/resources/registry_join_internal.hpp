// The block `matches_this_workspace` of the registry resource: which
// published plug-in package claims an extension of this project whose files
// carry no symbols, joined from the catalogue, the index's per-extension
// coverage and the operator's package store. Each input may be missing, and
// the block then says which one instead of reporting "no match".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/core/catalog.hpp"

namespace vossik::mcp_server {

// The catalogue, or the text of the error that kept it from loading.
using CatalogOutcome = std::variant<std::reference_wrapper<const core::RegistryCatalog>, std::string>;

// One row of the `stats` reply's `extension_coverage`.
struct CoverageRow {
  std::string extension;
  std::string state;
  std::uint64_t files = 0;
};

// The store listing: the ids of the rows listed (at most 20) and the number
// of packages the store holds.
struct InstalledListing {
  std::vector<std::string> listed_ids;
  std::uint64_t total = 0;
};
// The listing, or the text of the refusal that kept the store from being read.
using InstalledState = std::variant<InstalledListing, std::string>;

// Never fails: a missing input is one of the shapes of the result. Absent
// coverage (not measured) and an empty list (nothing to examine) differ.
nlohmann::ordered_json registry_join(const CatalogOutcome& catalog,
                                     const std::optional<std::vector<CoverageRow>>& coverage,
                                     const InstalledState& installed);

}  // namespace vossik::mcp_server
