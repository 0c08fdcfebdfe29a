// `vossik doctor`: seventeen graded lines about one project's installation
// and index, computed in a fixed order whatever the earlier lines found.
// Each line that reads the index opens its own connection (never the
// indexer's migrating open path, which would change what it reports on).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/watch/watcher.hpp"

namespace vossik::cli::doctor {

enum class CheckStatus { Ok = 0, Warn = 1, Fail = 2 };

struct DoctorCheck {
  std::string_view label;
  std::string detail;
  CheckStatus status = CheckStatus::Ok;
};

// "  OK  ", " WARN ", " FAIL ".
std::string_view status_word(CheckStatus status);
// "[" word "] " label padded to 28, " ", detail, LF.
std::string render_line(const DoctorCheck& check);

// Writes the report to `out` in one piece; true when no line failed.
bool doctor_command(const std::filesystem::path& root, const std::filesystem::path& db, std::ostream& out);

// The report text and whether no line failed.
std::pair<std::string, bool> run(const std::filesystem::path& root, const std::filesystem::path& db);

// ---- the environment lines ---------------------------------------------
DoctorCheck project_root_line(const std::filesystem::path& root);
DoctorCheck database_line(const std::filesystem::path& db);
DoctorCheck daemon_line(const std::filesystem::path& root);
// `home` is the value of HOME, none when unset or not valid text.
DoctorCheck mcp_registration_line(const std::filesystem::path& root, const std::optional<std::string>& home);
DoctorCheck watcher_config_line(const std::filesystem::path& root);
DoctorCheck disk_space_line(const std::filesystem::path& root);
DoctorCheck language_plugins_line();
// The `[[links]]` entries, each approved or not for this project by this
// user (WARN when any is not, with the command that approves it).
DoctorCheck linked_projects_line(const std::filesystem::path& root);

// The grade and detail of the disk-space line for measured figures.
DoctorCheck grade_disk_space(std::uint64_t avail, std::uint64_t total);
// "{:.1} GiB" at or above 1 GiB, else "{:.0} MiB".
std::string show_bytes(std::uint64_t bytes);

// Writes `bytes` to `<root>/.vossik/<name>` and removes it again. The name
// is unlinked first and created exclusively without following a link, so
// a planted link never has its target written. 0 on success, else errno.
int write_probe_file(const std::filesystem::path& root, std::string_view name, std::string_view bytes);
// `.vossik` with missing parents, mode 0700; false when it could not be made.
bool ensure_state_dir(const std::filesystem::path& root);

// ---- the watch-set line --------------------------------------------------
inline constexpr const char* kInotifyLimitsDir = "/proc/sys/fs/inotify";

struct InotifyLimits {
  std::optional<std::uint64_t> max_user_watches;
  std::optional<std::uint64_t> max_user_instances;
  std::string unreadable;  // why one of them could not be read
};
// `max_user_watches` and `max_user_instances` as `dir` holds them.
InotifyLimits read_inotify_limits(const std::filesystem::path& dir);

// The inotify instances and watches the user's processes hold now, but for
// `except_pid` (this root's own daemon, whose watches are the ones needed).
struct InotifyUse {
  std::uint64_t watches = 0;
  std::uint64_t instances = 0;
  bool incomplete = false;  // some process's descriptors could not be read
};
InotifyUse inotify_use_of_user(uid_t uid, std::optional<std::uint32_t> except_pid);
// What one process holds; none when its descriptors cannot be listed.
std::optional<InotifyUse> inotify_use_of_process(std::uint32_t pid);

// OK, WARN above 80 % of either limit, FAIL when the need does not fit; the
// WARN and FAIL details name the `sysctl` that fixes them.
DoctorCheck grade_watch_set(const indexer::watch::WatchSetCount& need, const InotifyLimits& limits,
                            const InotifyUse& use);
DoctorCheck watch_set_line(const std::filesystem::path& root,
                           const std::filesystem::path& limits_dir = kInotifyLimitsDir);

// ---- the index lines -----------------------------------------------------
DoctorCheck schema_line(const std::filesystem::path& db);
DoctorCheck integrity_line(const std::filesystem::path& db);
DoctorCheck population_line(const std::filesystem::path& db);
DoctorCheck parse_error_rate_line(const std::filesystem::path& db);
DoctorCheck extraction_diagnostics_line(const std::filesystem::path& db);
DoctorCheck resolver_health_line(const std::filesystem::path& db);
DoctorCheck index_freshness_line(const std::filesystem::path& root, const std::filesystem::path& db);
DoctorCheck plugin_generations_line(const std::filesystem::path& root, const std::filesystem::path& db);

// The doctor's connection to an index: the indexer's plain open (busy
// timeout 5000 ms, extended result codes), never its migrating path, and
// read-only: the doctor writes nothing, and a serving daemon's index is
// opened beside it as any other reader's would be.
indexer::db::IndexResult<indexer::db::Connection> open_index(const std::filesystem::path& db);
// Whether the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace vossik::cli::doctor
