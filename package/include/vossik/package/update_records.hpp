// A project's update records in the user store: `updates/<project key>.toml`,
// what the last `plugin update` check found for each configured package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

// One reason an update was not applied.
struct Blocker {
  std::string reason;
  std::string witness;
  bool operator==(const Blocker&) const = default;
};

struct PackageUpdate {
  std::string package_id;
  std::string source;
  bool auto_apply = false;
  std::string checked_at;
  std::string state;  // not_approved, unreachable, up_to_date, available, applied
  std::optional<std::string> current_digest;
  std::optional<std::string> available_digest;
  std::optional<std::string> available_version;
  std::vector<Blocker> blockers;
  std::optional<std::string> unreachable;
  bool operator==(const PackageUpdate&) const = default;
};

struct UpdateRecord {
  std::uint32_t schema = 1;
  std::string project_root;
  std::vector<PackageUpdate> packages;
  bool operator==(const UpdateRecord&) const = default;
};

enum class UpdateRecordsStatus { kAbsent, kLoaded, kUnusable };

struct UpdateRecordsLoad {
  UpdateRecord record;
  UpdateRecordsStatus status = UpdateRecordsStatus::kAbsent;
  std::string message;  // why it is unusable
};

std::filesystem::path updates_file_path(const std::filesystem::path& store_root,
                                        const std::filesystem::path& project_root);
UpdateRecordsLoad read_update_records(const std::filesystem::path& store_root,
                                      const std::filesystem::path& project_root);
std::string encode_update_record(const UpdateRecord& record);
StoreResult<std::filesystem::path> write_update_records(const UpdateRecord& record,
                                                        const std::filesystem::path& store_root,
                                                        const std::filesystem::path& project_root);

}  // namespace vossik::package
