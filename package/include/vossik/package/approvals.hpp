// A project's approvals in the user store: `approvals/<project key>.toml`.
// Loading never fails (a file that cannot be used yields an empty record and
// the reason); changes are made in memory and written back whole. A
// load-change-write cycle is serialised with `ApprovalsLock`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/store_refusal.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::package {

struct Approval {
  std::string digest;
  std::string package_id;
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
  std::optional<std::string> auto_enabled_from;
  bool derived_names = false;
  std::uint64_t approved_seq = 0;
  bool operator==(const Approval&) const = default;
};

struct ApprovalRecord {
  std::uint32_t schema = 1;
  std::string project_root;
  std::vector<Approval> approvals;
  std::vector<std::string> declined;
  bool operator==(const ApprovalRecord&) const = default;
};

enum class ApprovalsFileStatus { kAbsent, kLoaded, kOtherProject, kUnreadable };

struct ApprovalsFileLoad {
  ApprovalRecord record;
  ApprovalsFileStatus status = ApprovalsFileStatus::kAbsent;
  // The recorded root (other project) or "{path}: {error}" (unreadable).
  std::string detail;
};

std::filesystem::path approvals_file_path(const std::filesystem::path& store_root,
                                          const std::filesystem::path& project_root);
std::filesystem::path legacy_approvals_file_path(const std::filesystem::path& store_root,
                                                 const std::filesystem::path& project_root);
void migrate_legacy_approvals_path(const std::filesystem::path& store_root,
                                   const std::filesystem::path& project_root);

// A project's approvals and the user store they were read from: the store
// root resolved and checked disjoint from the project first (refusals
// "store_unavailable", "store_not_user_scoped"), then the file loaded.
struct LoadedApprovals {
  std::filesystem::path store_root;
  ApprovalsFileLoad file;
};
StoreResult<LoadedApprovals> load_project_approvals(const std::filesystem::path& project_root);

ApprovalRecord fresh_approval_record(const std::filesystem::path& project_root);
ApprovalsFileLoad load_approvals_file(const std::filesystem::path& store_root,
                                      const std::filesystem::path& project_root);
// Any approvals file read and parsed as a record, whichever project it names;
// none when it cannot be read or parsed.
std::optional<ApprovalRecord> read_approval_record_file(const std::filesystem::path& path);
// The record's TOML text, or the encoder's message.
Result<std::string, StoreRefusal> encode_approval_record(const ApprovalRecord& record);
StoreResult<std::filesystem::path> record_approval(const std::filesystem::path& store_root,
                                                   const std::filesystem::path& project_root,
                                                   const ApprovalRecord& record);

// Changes the project's approvals file as it is when written: under the
// file's lock the record is read again (a fresh one when there is none),
// `change` applied to it and the result written atomically. What another
// command wrote since this one loaded the file is kept. Returns the file's
// path and the record written.
struct RecordedApproval {
  std::filesystem::path path;
  ApprovalRecord record;
};
StoreResult<RecordedApproval> change_approval_record(const std::filesystem::path& store_root,
                                                     const std::filesystem::path& project_root,
                                                     const std::function<void(ApprovalRecord&)>& change);

// One approval added that way: the digest taken off the declined list and
// the approval inserted or replaced (`upsert_approval`).
StoreResult<RecordedApproval> record_added_approval(const std::filesystem::path& store_root,
                                                    const std::filesystem::path& project_root, Approval approval);

void upsert_approval(ApprovalRecord& record, Approval approval);
bool remove_approval(ApprovalRecord& record, std::string_view digest);
bool withdraw_approval(ApprovalRecord& record, std::string_view digest);
const Approval* find_approval(const ApprovalRecord& record, std::string_view digest);
bool remove_declined(ApprovalRecord& record, std::string_view digest);

// An exclusive lock on `<approvals file>.lock`, held for one
// load-change-write cycle; readers take none.
StoreResult<platform::FileLock> lock_approvals_file(const std::filesystem::path& store_root,
                                                    const std::filesystem::path& project_root);

}  // namespace vossik::package
