// The plug-in state census: which generations of a project's index must
// stay and why, which files of the user store something still claims, and
// which inputs could not be read. An unreadable input never shrinks what
// stays. Read-only; it cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vossik::cli::plugin {

struct RetainedGeneration {
  std::int64_t id = 0;
  std::string state;
  std::string reason;
};

struct GenerationCensus {
  struct Counted {
    std::optional<std::uint64_t> superseded_retained;
    std::optional<std::uint64_t> retention_limit;
    std::vector<std::int64_t> awaiting_collection;
    std::vector<RetainedGeneration> retained;
    std::set<std::string> named_digests;
  };
  struct NoDatabase {
    std::filesystem::path db_path;
  };
  struct Unavailable {
    std::string message;
  };
  std::variant<Counted, NoDatabase, Unavailable> v;
};

struct StoreFileCensus {
  std::optional<std::uint64_t> size;
  std::filesystem::path path;
  std::optional<std::string> identity;
  // Absent: nothing claims the file and it may be collected.
  std::optional<std::string> claim;
};

struct PluginStateCensus {
  GenerationCensus generations;
  std::vector<StoreFileCensus> packages;
  std::vector<StoreFileCensus> signatures;  // the packages' detached `.qars` files
  std::vector<StoreFileCensus> verdicts;
  std::optional<std::string> unprovable_reason;
  std::map<std::string, std::uint64_t> approval_counts;

  // Every store file, list by list in the order a plan names them.
  std::array<const std::vector<StoreFileCensus>*, 3> store_files() const { return {&packages, &signatures, &verdicts}; }
};

PluginStateCensus plugin_state_census(const std::filesystem::path& project_root, const std::filesystem::path& db_path,
                                      const std::filesystem::path& store_root);

// "sha256_<64 hex>.<ext>" spells "sha256:<64 hex>"; anything else spells none.
std::optional<std::string> install_identity_from_file_name(const std::filesystem::path& path);

}  // namespace vossik::cli::plugin
