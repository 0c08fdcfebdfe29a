// A project's approvals file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Both path fields go through here, so a prefix that strip_verbatim_prefix removes is gone before
// load_approvals_file compares the stored root with the project.
ReadResult<std::string> read_root_text(const toml::node& node) {
  auto text = read_string(node);
  if (!text.ok()) return text;
  return strip_verbatim_prefix(text.value());
}

// Undeclared keys are skipped, not kept, so a file that is loaded and written again loses them. A
// key added here also needs a line in encode_approval_record, or its value is dropped at the next
// rewrite.
const RecordLayout<Approval>& approval_layout() {
  static const RecordLayout<Approval> layout{
      "Approval",
      {
          field("digest", Presence::kRequired, &Approval::digest, read_string),
          field("package_id", Presence::kRequired, &Approval::package_id, read_string),
          field("capabilities", Presence::kRequired, &Approval::capabilities, read_string_list),
          field("bridges", Presence::kRequired, &Approval::bridges, read_string_list),
          field("auto_enabled_from", Presence::kDefaulted, &Approval::auto_enabled_from, read_root_text),
          field("derived_names", Presence::kDefaulted, &Approval::derived_names, read_bool),
          field("approved_seq", Presence::kDefaulted, &Approval::approved_seq, read_u64),
      },
      UnknownKeys::kSkip};
  return layout;
}

const RecordLayout<ApprovalRecord>& record_layout() {
  static const RecordLayout<ApprovalRecord> layout{
      "ApprovalRecord",
      {
          field("schema", Presence::kRequired, &ApprovalRecord::schema, read_u32),
          field("project_root", Presence::kRequired, &ApprovalRecord::project_root, read_root_text),
          field("approvals", Presence::kDefaulted, &ApprovalRecord::approvals,
                record_list_reader(approval_layout())),
          field("declined", Presence::kDefaulted, &ApprovalRecord::declined, read_string_list),
      },
      UnknownKeys::kSkip};
  return layout;
}

// Uses lstat, which does not follow links, so a symbolic link whose target is gone still counts as
// an entry and migration will not rename over it.
bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A failed load still carries a fresh record for the project, so the status, not the record, tells
// a caller that nothing was loaded.
ApprovalsFileLoad unusable(const fs::path& project_root, ApprovalsFileStatus status, std::string detail) {
  return ApprovalsFileLoad{fresh_approval_record(project_root), status, std::move(detail)};
}

}  // namespace

fs::path approvals_file_path(const fs::path& store_root, const fs::path& project_root) {
  return store_approvals_dir(store_root) / (project_key_for_root(project_root) + ".toml");
}

fs::path legacy_approvals_file_path(const fs::path& store_root, const fs::path& project_root) {
  return store_approvals_dir(store_root) / (legacy_project_key(project_root) + ".toml");
}

// Moves a file stored under the legacy key to its current name. Both the loader and
// record_approval call this first, and repeating it is harmless: once the current entry exists, it
// returns early.
void migrate_legacy_approvals_path(const fs::path& store_root, const fs::path& project_root) {
  const fs::path current = approvals_file_path(store_root, project_root);
  const fs::path legacy = legacy_approvals_file_path(store_root, project_root);
  if (current == legacy) return;
  // The current file wins. Without this check the rename would replace it with the legacy one.
  if (entry_exists(current)) return;
  if (entry_exists(legacy)) {
    std::error_code ec;
    fs::rename(legacy, current, ec);  // a failure leaves both as they were
  }
}

ApprovalRecord fresh_approval_record(const fs::path& project_root) {
  ApprovalRecord record;
  record.schema = 1;
  record.project_root = canonical_path_string(project_root);
  return record;
}

// Tries the current path, then the legacy one, and accepts the bytes only after the UTF-8 check,
// the decoding and the comparison of the project root have passed, in that order. Each way out
// gives a status; detail holds a message, the other project's root, or nothing.
ApprovalsFileLoad load_approvals_file(const fs::path& store_root, const fs::path& project_root) {
  migrate_legacy_approvals_path(store_root, project_root);
  fs::path path = approvals_file_path(store_root, project_root);
  auto bytes = store_records::read_record_file(path);
  if (!bytes.ok()) {
    // Only ENOENT means that there is no file. Another error, such as denied permission, is
    // reported as kUnreadable, so that it is not taken for a project without approvals.
    if (bytes.error().sys_errno() != ENOENT)
      return unusable(project_root, ApprovalsFileStatus::kUnreadable,
                      fmt::format("{}: {}", path.string(), bytes.error().root_cause()));
    // Reached with a legacy file still in place when the rename in the migration failed, for
    // example in a directory that cannot be written. Its approvals then still load from the old
    // name.
    const fs::path legacy = legacy_approvals_file_path(store_root, project_root);
    if (legacy == path) return unusable(project_root, ApprovalsFileStatus::kAbsent, "");
    bytes = store_records::read_record_file(legacy);
    if (!bytes.ok()) return unusable(project_root, ApprovalsFileStatus::kAbsent, "");
    // Later messages have to name the file that was really read.
    path = legacy;
  }
  if (!platform::is_valid_utf8(bytes.value()))
    return unusable(project_root, ApprovalsFileStatus::kUnreadable,
                    fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  auto record = store_records::decode_record(bytes.value(), record_layout());
  if (!record.ok())
    return unusable(project_root, ApprovalsFileStatus::kUnreadable,
                    fmt::format("{}: {}", path.string(), record.error()));
  // The file name comes from a key, so the root stored inside is what ties the record to its
  // project. A file copied under another project's name is turned down here and its approvals do
  // not apply.
  if (!paths_equal_canonical(record.value().project_root, project_root))
    return unusable(project_root, ApprovalsFileStatus::kOtherProject, record.value().project_root);
  return ApprovalsFileLoad{std::move(record).value(), ApprovalsFileStatus::kLoaded, ""};
}

// The check that store and project are disjoint has to come before the load, because loading may
// already rename a file in the store.
StoreResult<LoadedApprovals> load_project_approvals(const fs::path& project_root) {
  auto store = resolve_user_store_root();
  if (!store.ok()) return std::move(store).error();
  auto disjoint = check_store_disjoint(store.value(), project_root);
  if (!disjoint.ok()) return std::move(disjoint).error();
  return LoadedApprovals{store.value(), load_approvals_file(store.value(), project_root)};
}

// For callers that have a path but no project. It migrates nothing and does not compare
// project_root, so the caller has to look at that itself; every failure becomes nullopt without a
// reason.
std::optional<ApprovalRecord> read_approval_record_file(const fs::path& path) {
  auto bytes = store_records::read_record_file(path);
  if (!bytes.ok() || !platform::is_valid_utf8(bytes.value())) return std::nullopt;
  auto record = store_records::decode_record(bytes.value(), record_layout());
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

// The key names must match those in record_layout and approval_layout, since the loader reads this
// text back through them.
Result<std::string, StoreRefusal> encode_approval_record(const ApprovalRecord& record) {
  store_records::TomlRecord out;
  out.u32("schema", record.schema);
  out.string("project_root", record.project_root);
  std::vector<store_records::TomlRecord> entries;
  for (const Approval& approval : record.approvals) {
    store_records::TomlRecord entry;
    entry.string("digest", approval.digest);
    entry.string("package_id", approval.package_id);
    entry.string_seq("capabilities", approval.capabilities);
    entry.string_seq("bridges", approval.bridges);
    entry.opt_string("auto_enabled_from", approval.auto_enabled_from);
    entry.boolean("derived_names", approval.derived_names);
    entry.u64("approved_seq", approval.approved_seq);
    entries.push_back(std::move(entry));
  }
  out.records("approvals", std::move(entries));
  out.string_seq("declined", record.declined);
  auto text = out.render();
  if (!text.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("serialising the record: {}", text.error().message)};
  return std::move(text).value();
}

StoreResult<fs::path> record_approval(const fs::path& store_root, const fs::path& project_root,
                                      const ApprovalRecord& record) {
  if (auto refused = ensure_store_dirs(store_root)) return std::move(*refused);
  // Must run before the write. Once the current file exists, migration returns early and the
  // legacy file would stay behind.
  migrate_legacy_approvals_path(store_root, project_root);
  // Encoded before the file is touched, so a record that cannot be rendered leaves the stored one
  // as it was.
  auto text = encode_approval_record(record);
  if (!text.ok()) return std::move(text).error();
  const fs::path path = approvals_file_path(store_root, project_root);
  if (auto refused = write_file_atomically(path, text.value())) return std::move(*refused);
  return path;
}

// The lock is held until the function returns and so covers load, change and write; otherwise two
// processes could load the same record and the later write would lose the other's change. The
// callback runs under the lock and must not call this function for the same project, which would
// ask for the lock again.
StoreResult<RecordedApproval> change_approval_record(const fs::path& store_root, const fs::path& project_root,
                                                     const std::function<void(ApprovalRecord&)>& change) {
  auto lock = lock_approvals_file(store_root, project_root);
  if (!lock.ok()) return std::move(lock).error();
  ApprovalRecord record = load_approvals_file(store_root, project_root).record;
  if (record.project_root.empty()) record = fresh_approval_record(project_root);
  change(record);
  auto path = record_approval(store_root, project_root, record);
  if (!path.ok()) return std::move(path).error();
  return RecordedApproval{std::move(path).value(), std::move(record)};
}

// Taking the digest off the declined list keeps it from being both approved and declined. It
// happens first because approval is moved from in the next step.
StoreResult<RecordedApproval> record_added_approval(const fs::path& store_root, const fs::path& project_root,
                                                    Approval approval) {
  return change_approval_record(store_root, project_root, [&](ApprovalRecord& record) {
    remove_declined(record, approval.digest);
    upsert_approval(record, std::move(approval));
  });
}

// Gives the approval the next sequence number, overwriting the one passed in: entries with 3 and 7
// lead to 8, and an empty list to 1. The largest is taken before the old entry is removed, so
// approving the digest that held 7 again also gives 8. At the 64-bit maximum the number stays put
// instead of wrapping to 0.
void upsert_approval(ApprovalRecord& record, Approval approval) {
  std::uint64_t seq = 1;
  if (!record.approvals.empty()) {
    std::uint64_t largest = 0;
    for (const Approval& a : record.approvals) largest = std::max(largest, a.approved_seq);
    seq = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
  }
  approval.approved_seq = seq;
  remove_approval(record, approval.digest);
  record.approvals.push_back(std::move(approval));
  // Sorted by digest, so the position says nothing about when an approval was given; approved_seq
  // carries that order.
  std::stable_sort(record.approvals.begin(), record.approvals.end(),
                   [](const Approval& a, const Approval& b) { return a.digest < b.digest; });
}

// The digest must not be a view into one of record's own approvals, because erasing moves those
// strings while the comparison is still using it.
bool remove_approval(ApprovalRecord& record, std::string_view digest) {
  const auto before = record.approvals.size();
  std::erase_if(record.approvals, [&](const Approval& a) { return a.digest == digest; });
  return record.approvals.size() != before;
}

// The digest is declined even if it was never approved; the result only says whether an approval
// was removed. It is added once at most, and the list is sorted after an insertion.
bool withdraw_approval(ApprovalRecord& record, std::string_view digest) {
  const bool removed = remove_approval(record, digest);
  if (std::find(record.declined.begin(), record.declined.end(), digest) == record.declined.end()) {
    record.declined.emplace_back(digest);
    std::sort(record.declined.begin(), record.declined.end());
  }
  return removed;
}

// The pointer leads into record.approvals, so adding, removing or sorting approvals makes it
// unusable.
const Approval* find_approval(const ApprovalRecord& record, std::string_view digest) {
  for (const Approval& a : record.approvals)
    if (a.digest == digest) return &a;
  return nullptr;
}

bool remove_declined(ApprovalRecord& record, std::string_view digest) {
  const auto before = record.declined.size();
  std::erase_if(record.declined, [&](const std::string& d) { return d == digest; });
  return record.declined.size() != before;
}

// The directories come first because the lock file lives among the approvals files. Locking a
// separate file, named like the approvals file plus ".lock", works before any approvals exist. The
// caller holds the lock for as long as it keeps the returned object.
StoreResult<platform::FileLock> lock_approvals_file(const fs::path& store_root,
                                                    const fs::path& project_root) {
  if (auto refused = ensure_store_dirs(store_root)) return std::move(*refused);
  const fs::path lock_path = approvals_file_path(store_root, project_root).string() + ".lock";
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock.ok())
    return StoreRefusal{"store_unavailable", fmt::format("locking {}: {}", lock_path.string(),
                                                         lock.error().root_cause())};
  return std::move(lock).value();
}

}  // namespace vossik::package
