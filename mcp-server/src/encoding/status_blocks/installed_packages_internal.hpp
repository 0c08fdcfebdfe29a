// The machine-wide package store as a reply shows it: the first 20 readable
// packages with this project's approvals, the entries that could not be read,
// and the totals. Reading it never fails the caller: a store that cannot be
// read is a text the blocks show in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossik::mcp_server {

inline constexpr std::size_t kInstalledRowsShown = 20;

struct InstalledPackage {
  std::string digest;
  std::string id;
  std::string version;
  std::vector<std::string> languages;
  // Absent when the manifest has no `[capabilities]` table.
  std::optional<std::vector<std::string>> requested_capabilities;
  bool requests_derived_names = false;
  bool approved_here = false;  // this project approves exactly this digest
};

struct InstalledPackages {
  std::string store;  // the store's `packages` directory
  std::vector<InstalledPackage> rows;     // the first 20, in listing order
  std::vector<std::string> unreadable;    // "{path}: {code}", the first 20
  std::uint64_t installed_total = 0;      // readable packages, not capped
  bool installed_truncated = false;       // installed_total > 20
};

// The listing, or the refusal text ("{code}: {message}") that kept the store
// from being read.
using InstalledOutcome = std::variant<InstalledPackages, std::string>;

InstalledOutcome list_installed_packages(const std::filesystem::path& project_root);

}  // namespace vossik::mcp_server
