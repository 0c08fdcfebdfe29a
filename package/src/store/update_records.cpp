// A project's update records file.
#include <cerrno>

#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/update_records.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Loads and saves one TOML file per project with the results of its update checks. Reading goes
// from path to bytes, UTF-8 check, decoding and a check of the project root; a failure at any step
// gives an empty record with a status and message, so callers always get a usable record. Writing
// encodes the whole record first and then replaces the file. The three layouts nest, blockers
// inside packages inside the record, and their key names must match those in encode_update_record,
// or a saved file will not load as it was written.
const RecordLayout<Blocker>& blocker_layout() {
  static const RecordLayout<Blocker> layout{
      "Blocker",
      {
          field("reason", Presence::kRequired, &Blocker::reason, read_string),
          field("witness", Presence::kRequired, &Blocker::witness, read_string),
      },
      UnknownKeys::kSkip};
  return layout;
}

// The four kOptional members are the ones encode_update_record writes with opt_string. The state
// is read as plain text and not checked against a list, so an unfamiliar value still loads and
// render_update_status prints it in quotes.
const RecordLayout<PackageUpdate>& package_layout() {
  static const RecordLayout<PackageUpdate> layout{
      "PackageUpdate",
      {
          field("package_id", Presence::kRequired, &PackageUpdate::package_id, read_string),
          field("source", Presence::kRequired, &PackageUpdate::source, read_string),
          field("auto_apply", Presence::kRequired, &PackageUpdate::auto_apply, read_bool),
          field("checked_at", Presence::kRequired, &PackageUpdate::checked_at, read_string),
          field("state", Presence::kRequired, &PackageUpdate::state, read_string),
          field("current_digest", Presence::kOptional, &PackageUpdate::current_digest, read_string),
          field("available_digest", Presence::kOptional, &PackageUpdate::available_digest, read_string),
          field("available_version", Presence::kOptional, &PackageUpdate::available_version,
                read_string),
          field("blockers", Presence::kDefaulted, &PackageUpdate::blockers,
                record_list_reader(blocker_layout())),
          field("unreachable", Presence::kOptional, &PackageUpdate::unreachable, read_string),
      },
      UnknownKeys::kSkip};
  return layout;
}

// Each layout is a function-local static, built on first use and then shared. Calling
// package_layout() inside the initialiser makes sure the nested layout exists before this one
// needs it.
const RecordLayout<UpdateRecord>& record_layout() {
  static const RecordLayout<UpdateRecord> layout{
      "UpdateRecord",
      {
          field("schema", Presence::kRequired, &UpdateRecord::schema, read_u32),
          field("project_root", Presence::kRequired, &UpdateRecord::project_root, read_string),
          field("packages", Presence::kDefaulted, &UpdateRecord::packages,
                record_list_reader(package_layout())),
      },
      UnknownKeys::kSkip};
  return layout;
}

// Gives the failure paths a record that already names the project and has no packages read into
// it. The status is what separates "nothing stored" from "stored but not readable", so callers
// must look at it before treating the empty list as fact.
UpdateRecordsLoad empty_load(const fs::path& project_root, UpdateRecordsStatus status,
                             std::string message) {
  UpdateRecord record;
  record.project_root = canonical_path_string(project_root);
  return UpdateRecordsLoad{std::move(record), status, std::move(message)};
}

}  // namespace

// Reader and writer both take the path from here, so a change to the naming makes existing files
// unreachable.
fs::path updates_file_path(const fs::path& store_root, const fs::path& project_root) {
  return store_updates_dir(store_root) / (project_key_for_root(project_root) + ".toml");
}

UpdateRecordsLoad read_update_records(const fs::path& store_root, const fs::path& project_root) {
  const fs::path path = updates_file_path(store_root, project_root);
  auto bytes = store_records::read_record_file(path);
  if (!bytes.ok()) {
    // A missing file is the normal state before the first write, so it carries no message. Other
    // read errors, such as denied permission, are reported as kUnusable with the path and cause.
    if (bytes.error().sys_errno() == ENOENT) return empty_load(project_root, UpdateRecordsStatus::kAbsent, "");
    return empty_load(project_root, UpdateRecordsStatus::kUnusable,
                      fmt::format("{}: {}", path.string(), bytes.error().root_cause()));
  }
  // Tested before decoding so that neither the parser nor an error message built from the text has
  // to handle broken sequences.
  if (!platform::is_valid_utf8(bytes.value()))
    return empty_load(project_root, UpdateRecordsStatus::kUnusable,
                      fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  auto record = store_records::decode_record(bytes.value(), record_layout());
  if (!record.ok())
    return empty_load(project_root, UpdateRecordsStatus::kUnusable,
                      fmt::format("{}: {}", path.string(), record.error()));
  // The file name holds only a key made from the root, so the root stored inside is compared as
  // well. A file copied over from another project is turned away here instead of showing that
  // project's updates.
  if (!paths_equal_canonical(record.value().project_root, project_root))
    return empty_load(project_root, UpdateRecordsStatus::kUnusable,
                      fmt::format("{} records the project {}, which is not this one", path.string(),
                                  record.value().project_root));
  return UpdateRecordsLoad{std::move(record).value(), UpdateRecordsStatus::kLoaded, ""};
}

// Keys are written under the names the layouts read. A new member needs a line both here and in
// its layout.
std::string encode_update_record(const UpdateRecord& record) {
  store_records::TomlRecord out;
  out.u32("schema", record.schema);
  out.string("project_root", record.project_root);
  std::vector<store_records::TomlRecord> packages;
  for (const PackageUpdate& update : record.packages) {
    store_records::TomlRecord entry;
    entry.string("package_id", update.package_id);
    entry.string("source", update.source);
    entry.boolean("auto_apply", update.auto_apply);
    entry.string("checked_at", update.checked_at);
    entry.string("state", update.state);
    entry.opt_string("current_digest", update.current_digest);
    entry.opt_string("available_digest", update.available_digest);
    entry.opt_string("available_version", update.available_version);
    std::vector<store_records::TomlRecord> blockers;
    for (const Blocker& blocker : update.blockers) {
      store_records::TomlRecord b;
      b.string("reason", blocker.reason);
      b.string("witness", blocker.witness);
      blockers.push_back(std::move(b));
    }
    // Written even when the list is empty, so an entry without blockers still passes through the
    // same call.
    entry.records("blockers", std::move(blockers));
    entry.opt_string("unreachable", update.unreachable);
    packages.push_back(std::move(entry));
  }
  out.records("packages", std::move(packages));
  return out.render().value();  // holds no 64-bit value, cannot fail
}

// The path comes from project_root while the file's content comes from record.project_root. Both
// must name the same project: otherwise the write succeeds and the next read_update_records
// answers kUnusable.
StoreResult<fs::path> write_update_records(const UpdateRecord& record, const fs::path& store_root,
                                           const fs::path& project_root) {
  const fs::path dir = store_updates_dir(store_root);
  std::error_code ec;
  // The error_code overload does not throw; a root that cannot be examined counts as missing and
  // goes to ensure_store_dirs, whose refusal is then returned.
  if (!fs::is_directory(store_root, ec)) {
    if (auto refused = ensure_store_dirs(store_root)) return std::move(*refused);
  }
  // Runs on each write, also when the store root was already there, because an existing root does
  // not prove that the updates directory exists.
  if (Status made = platform::create_private_dir(dir); !made.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("creating {}: {}", dir.string(), made.error().root_cause())};
  const fs::path path = updates_file_path(store_root, project_root);
  // The text is complete before the file is touched, since the argument is evaluated before the
  // call.
  if (auto refused = write_file_atomically(path, encode_update_record(record)))
    return std::move(*refused);
  return path;
}

}  // namespace vossik::package
