// A project's link approvals file.
#include <cerrno>

#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/package/link_approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Built once and kept for the life of the program, so record_layout can hand it to its list
// reader. The keys here must match those encode writes.
const RecordLayout<LinkApproval>& approval_layout() {
  static const RecordLayout<LinkApproval> layout{
      "LinkApproval",
      {
          field("name", Presence::kRequired, &LinkApproval::name, read_string),
          field("target", Presence::kRequired, &LinkApproval::target, read_string),
      },
      UnknownKeys::kSkip};
  return layout;
}

// `links` is the one key that may be missing. encode writes only the fields listed in these
// layouts, so any other key in a file is gone after the next change.
const RecordLayout<LinkApprovalRecord>& record_layout() {
  static const RecordLayout<LinkApprovalRecord> layout{
      "LinkApprovalRecord",
      {
          field("schema", Presence::kRequired, &LinkApprovalRecord::schema, read_u32),
          field("project_root", Presence::kRequired, &LinkApprovalRecord::project_root, read_string),
          field("links", Presence::kDefaulted, &LinkApprovalRecord::links,
                record_list_reader(approval_layout())),
      },
      UnknownKeys::kSkip};
  return layout;
}

// Stores the canonical spelling of the root, which read_link_approvals later compares with the
// project it is asked about. The schema keeps the default of its type.
LinkApprovalRecord fresh_record(const fs::path& project_root) {
  LinkApprovalRecord record;
  record.project_root = canonical_path_string(project_root);
  return record;
}

// A load that failed still carries a usable record with no links, so a caller that looks only at
// the record finds nothing approved.
LinkApprovalsLoad empty_load(const fs::path& project_root, LinkApprovalsStatus status, std::string message) {
  return LinkApprovalsLoad{fresh_record(project_root), status, std::move(message)};
}

std::string encode(const LinkApprovalRecord& record) {
  store_records::TomlRecord out;
  out.u32("schema", record.schema);
  out.string("project_root", record.project_root);
  std::vector<store_records::TomlRecord> links;
  for (const LinkApproval& link : record.links) {
    store_records::TomlRecord entry;
    entry.string("name", link.name);
    entry.string("target", link.target);
    links.push_back(std::move(entry));
  }
  out.records("links", std::move(links));
  return out.render().value();  // holds no 64-bit value, cannot fail
}

}  // namespace

// The name comes from the project key, so an existing project reached through a symbolic link
// shares one file with its real path.
fs::path link_approvals_file_path(const fs::path& store_root, const fs::path& project_root) {
  return store_links_dir(store_root) / (project_key_for_root(project_root) + ".toml");
}

// Never fails outright: each problem becomes a status and a message beside an empty record. The
// text is checked for UTF-8 before it is decoded, and the project is compared last because it is
// read from the decoded record.
LinkApprovalsLoad read_link_approvals(const fs::path& store_root, const fs::path& project_root) {
  const fs::path path = link_approvals_file_path(store_root, project_root);
  auto bytes = store_records::read_record_file(path);
  if (!bytes.ok()) {
    // Only ENOENT counts as absence, the normal state before a first approval. Other errors, such
    // as denied permission, are reported as unusable with their cause.
    if (bytes.error().sys_errno() == ENOENT) return empty_load(project_root, LinkApprovalsStatus::kAbsent, "");
    return empty_load(project_root, LinkApprovalsStatus::kUnusable,
                      fmt::format("{}: {}", path.string(), bytes.error().root_cause()));
  }
  if (!platform::is_valid_utf8(bytes.value()))
    return empty_load(project_root, LinkApprovalsStatus::kUnusable,
                      fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  auto record = store_records::decode_record(bytes.value(), record_layout());
  if (!record.ok())
    return empty_load(project_root, LinkApprovalsStatus::kUnusable,
                      fmt::format("{}: {}", path.string(), record.error()));
  // The file name alone does not settle which project the approvals belong to. A file copied or
  // renamed to another project's key is turned down here, so its approvals do not carry over.
  if (!paths_equal_canonical(record.value().project_root, project_root))
    return empty_load(project_root, LinkApprovalsStatus::kUnusable,
                      fmt::format("{} records the project {}, which is not this one", path.string(),
                                  record.value().project_root));
  return LinkApprovalsLoad{std::move(record).value(), LinkApprovalsStatus::kLoaded, ""};
}

// Reads without taking the lock that change_link_approvals holds, and refuses first if the store
// and the project are not disjoint.
StoreResult<LoadedLinkApprovals> load_link_approvals(const fs::path& project_root) {
  auto store = resolve_user_store_root();
  if (!store.ok()) return std::move(store).error();
  auto disjoint = check_store_disjoint(store.value(), project_root);
  if (!disjoint.ok()) return std::move(disjoint).error();
  return LoadedLinkApprovals{store.value(), read_link_approvals(store.value(), project_root)};
}

// Reads, edits and writes the record under one lock. The disjointness check comes before any
// directory is made, so a refused pair leaves nothing on disk. Returns the path of the written
// file.
StoreResult<fs::path> change_link_approvals(const fs::path& store_root, const fs::path& project_root,
                                            const std::function<void(LinkApprovalRecord&)>& change) {
  auto disjoint = check_store_disjoint(store_root, project_root);
  if (!disjoint.ok()) return std::move(disjoint).error();
  if (auto refused = ensure_store_dirs(store_root)) return std::move(*refused);
  const fs::path dir = store_links_dir(store_root);
  if (Status made = platform::create_private_dir(dir); !made.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("creating {}: {}", dir.string(), made.error().root_cause())};
  const fs::path path = link_approvals_file_path(store_root, project_root);
  const fs::path lock_path = path.string() + ".lock";
  // Must be held from before the read until after the write. Otherwise two processes could start
  // from the same record, and the later write would drop the other's approval. The lock has its
  // own file beside the record.
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("locking {}: {}", lock_path.string(), lock.error().root_cause())};
  // An absent or unusable file starts as a fresh record, so the write below replaces a file that
  // could not be used.
  LinkApprovalsLoad loaded = read_link_approvals(store_root, project_root);
  LinkApprovalRecord record =
      loaded.status == LinkApprovalsStatus::kLoaded ? std::move(loaded.record) : fresh_record(project_root);
  // Runs with the lock held; its edits reach the file only through the write that follows.
  change(record);
  if (auto refused = write_file_atomically(path, encode(record))) return std::move(*refused);
  return path;
}

// Both parts must match byte for byte. An approval of `a` for `/x` does not cover `a` for `/y`, so
// a link that moves to a new target needs a new approval.
bool link_approved(const LinkApprovalRecord& record, std::string_view name, std::string_view target) {
  for (const LinkApproval& link : record.links)
    if (link.name == name && link.target == target) return true;
  return false;
}

// Withdraws the name first, so a link has one approved target at a time: approving `a` for `/x`
// and then for `/y` leaves only `/y`. The withdrawal must come before name is moved from.
void approve_link(LinkApprovalRecord& record, std::string name, std::string target) {
  withdraw_link(record, name);
  record.links.push_back(LinkApproval{std::move(name), std::move(target)});
}

// Removes every entry with this name, including repeats from a file edited by hand. The size
// comparison tells whether there was anything to remove.
bool withdraw_link(LinkApprovalRecord& record, std::string_view name) {
  const auto before = record.links.size();
  std::erase_if(record.links, [&](const LinkApproval& link) { return link.name == name; });
  return record.links.size() != before;
}

}  // namespace vossik::package
