// The lines about the project's surroundings rather than its index: root,
// database file, daemon registration, agent registration, watcher settings,
// disk space and the built-in extractors.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "vossik/core/path_text.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::cli::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

// The label is kept as a view and not copied, so it must outlive the check; the callers here pass
// string literals.
DoctorCheck line(std::string_view label, CheckStatus status, std::string detail) {
  return DoctorCheck{label, std::move(detail), status};
}

// The whole file as text; the OS or UTF-8 failure otherwise. Regular files
// are read non-blocking so a FIFO in the repository cannot stall the run.
struct TextRead {
  // Set only when the whole file was read and is valid UTF-8; an empty file gives a present, empty
  // text. Otherwise `error` holds the reason.
  std::optional<std::string> text;
  std::string error;
};
TextRead read_text_file(const fs::path& path) {
  TextRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // An interrupted read is retried. End of file and real errors both leave the loop through the
    // break, so the descriptor is closed on either path.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = std::strerror(errno);
    break;
  }
  ::close(fd);
  // Bytes read before an error are dropped, so a caller never sees part of a file as if it were
  // the whole.
  if (!out.error.empty()) return out;
  if (!platform::is_valid_utf8(bytes)) {
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  out.text = std::move(bytes);
  return out;
}

}  // namespace

// Creates the root too when it is missing, so a caller that wants to report a missing root must
// test for it first. The error code from that step is not examined; opening the state directory
// decides the result.
bool ensure_state_dir(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  return platform::open_dir_beneath(daemon::state_dir(root), 0700).ok();
}

int write_probe_file(const fs::path& root, std::string_view name, std::string_view bytes) {
  const platform::PathBeneath path = daemon::state_file(root, name);
  // A name planted as a link is removed, never written through.
  if (Status removed = platform::remove_beneath(path); !removed.ok()) return removed.error().sys_errno();
  // O_EXCL makes the open fail if the name has reappeared since the removal, so the probe writes
  // only to a file it has just created.
  auto opened = platform::open_file_beneath(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened.ok()) return opened.error().sys_errno();
  // The descriptor is taken out of its owner so that close can be called by hand below and its
  // result checked.
  const int fd = opened->release();
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked, so the loop resumes from the count already written.
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only at close, so that result counts too, but it does
  // not replace an earlier write error.
  if (::close(fd) != 0 && err == 0) err = errno;
  (void)platform::remove_beneath(path);
  return err;
}

// Existence is tested before anything is written, because ensure_state_dir would create the
// missing root and hide the failure. The writable verdict comes from really creating and writing a
// file under .vossik, not from reading permission bits. Failing that write is only a Warn.
DoctorCheck project_root_line(const fs::path& root) {
  constexpr std::string_view kLabel = "project root";
  if (!path_exists(root)) return line(kLabel, CheckStatus::Fail, "does not exist: " + root.string());
  const bool writable = ensure_state_dir(root) && write_probe_file(root, ".doctor-write-test", "x") == 0;
  if (writable) return line(kLabel, CheckStatus::Ok, root.string() + " (writable)");
  return line(kLabel, CheckStatus::Warn, root.string() + " (cannot write to .vossik/)");
}

// A missing database is a Warn, since `vossik index` creates it; one that exists but does not open
// is a Fail.
DoctorCheck database_line(const fs::path& db) {
  constexpr std::string_view kLabel = "database";
  if (!path_exists(db))
    return line(kLabel, CheckStatus::Warn, db.string() + " (missing \u2014 run `vossik index` to create)");
  auto conn = open_index(db);
  if (!conn.ok()) return line(kLabel, CheckStatus::Fail, "cannot open " + db.string() + ": " + conn.error().detail());
  return line(kLabel, CheckStatus::Ok, db.string() + " opens");
}

// Works in two stages: the lockfile is read and its plain states are reported, then
// look_up_own_daemon decides whether the live process really belongs to this project. No outcome
// here is a Fail, so daemon trouble alone does not make the doctor fail.
DoctorCheck daemon_line(const fs::path& root) {
  constexpr std::string_view kLabel = "daemon";
  auto read = daemon::read_registration(root);
  if (!read.ok()) return line(kLabel, CheckStatus::Warn, "could not read lockfile: " + read.error().message());
  const auto& registration = read.value();
  switch (registration.kind) {
    case daemon::RegistrationRead::Kind::Absent:
      return line(kLabel, CheckStatus::Ok, "not running (will be auto-spawned by vossik-mcp)");
    case daemon::RegistrationRead::Kind::Unreadable:
      return line(kLabel, CheckStatus::Warn, "could not read lockfile: " + registration.message);
    case daemon::RegistrationRead::Kind::ForeignRoot:
      return line(kLabel, CheckStatus::Warn,
                  "could not read lockfile: it names another project root (" + registration.foreign_root + ")");
    // Present is the one kind that goes on to the process checks below.
    case daemon::RegistrationRead::Kind::Present: break;
  }
  const auto& r = registration.registration;
  // Pid 0 is taken as stale without asking whether such a process is alive.
  if (r.pid == 0 || !daemon::registration_pid_alive(r))
    return line(kLabel, CheckStatus::Warn,
                fmt::format("stale lockfile (pid={}); next mcp-server invocation will reclaim", r.pid));
  // A live process is this project's daemon only when proved so.
  auto lookup = daemon::look_up_own_daemon(root);
  if (!lookup.ok()) return line(kLabel, CheckStatus::Warn, "registration not used: " + lookup.error().one_line());
  // Any kind other than Own ends in the Warn below, including a registration that changed between
  // the two reads.
  if (lookup->kind == daemon::DaemonLookup::Kind::Own)
    return line(kLabel, CheckStatus::Ok, fmt::format("running pid={} port={} version={}", r.pid, r.port, r.version));
  return line(kLabel, CheckStatus::Warn,
              fmt::format("stale or foreign registration (pid={} port={}): {}; nothing was sent to it, and the next "
                          "mcp-server invocation starts this project's own daemon",
                          r.pid, r.port, lookup->why));
}

// Walks from the project's own .mcp.json to the user's ~/.claude.json and stops at the first thing
// that is missing or unreadable. Having no .mcp.json is Ok, because the command line works without
// it; once the file exists, each gap in the chain is a Warn.
DoctorCheck mcp_registration_line(const fs::path& root, const std::optional<std::string>& home) {
  constexpr std::string_view kLabel = "mcp registration";
  const fs::path mcp_json = root / ".mcp.json";
  if (!path_exists(mcp_json))
    return line(kLabel, CheckStatus::Ok, "no .mcp.json (CLI-only use is fine; README, section *Connecting an agent*, shows how to wire it into Claude Code or another MCP client)");
  // The content is not used further; the read only shows that the file is readable and valid
  // UTF-8.
  if (auto read = read_text_file(mcp_json); !read.text)
    return line(kLabel, CheckStatus::Warn, ".mcp.json present but unreadable: " + read.error);
  if (!home) return line(kLabel, CheckStatus::Warn, ".mcp.json declared; HOME unset, can't verify Claude Code enablement");
  const fs::path claude_json = fs::path(*home) / ".claude.json";
  if (!path_exists(claude_json))
    return line(kLabel, CheckStatus::Warn,
                ".mcp.json declared but " + claude_json.string() +
                    " not found; (re)start Claude Code in this dir and approve when prompted");
  auto claude = read_text_file(claude_json);
  if (!claude.text) return line(kLabel, CheckStatus::Warn, ".mcp.json declared but ~/.claude.json unreadable");
  // The lookup uses the resolved path, so a root reached through a link or a relative path is
  // searched for under its real name. If resolving fails, the root is used as given.
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  const std::string project = core::path_display_string(ec ? root : canonical);
  // This is a search in the raw text; the file is not parsed as JSON.
  if (claude.text->find(project) != std::string::npos)
    return line(kLabel, CheckStatus::Ok,
                ".mcp.json declared; project known to Claude Code. If MCP tools aren't visible in your session, run "
                "`claude mcp list` to verify, or restart Claude Code in " +
                    project);
  return line(kLabel, CheckStatus::Warn,
              ".mcp.json declared but project " + project +
                  " hasn't been opened in Claude Code yet; (re)start Claude Code in this dir and approve the vossik "
                  "MCP when prompted, then run `claude mcp list` to verify");
}

// Keys that have no effect take precedence: if one is set, the Warn is returned and debounce_ms is
// not mentioned, even when it is set as well. A configuration that does not load is reported as
// not measured.
DoctorCheck watcher_config_line(const fs::path& root) {
  constexpr std::string_view kLabel = "watcher config";
  auto config = indexer::config::Config::load(root);
  if (!config.ok()) return line(kLabel, CheckStatus::Warn, "not measured: " + config.error().one_line());
  const auto& watcher = config.value().watcher;
  std::vector<std::string> dead;
  if (watcher.mode) dead.push_back("mode");
  if (watcher.poll_interval_ms) dead.push_back("poll_interval_ms");
  if (!dead.empty()) {
    std::string keys;
    // The separator carries the inner backticks and the message adds the outer pair, so two keys
    // print as `mode`, `poll_interval_ms`.
    for (std::size_t i = 0; i < dead.size(); ++i) keys += (i ? "`, `" : "") + dead[i];
    return line(kLabel, CheckStatus::Warn,
                "`" + keys +
                    "` set in .vossik.toml and IGNORED. There is no polling watcher backend; the native backend is "
                    "the only one. Remove the key. If the native watcher cannot cover this repository, run `vossik "
                    "doctor`, which measures the watch set this repository needs against the kernel limit and names "
                    "the fix.");
  }
  if (watcher.debounce_ms)
    return line(kLabel, CheckStatus::Ok, fmt::format("debounce_ms = {} (honoured); no dead keys set", *watcher.debounce_ms));
  return line(kLabel, CheckStatus::Ok, "no `[watcher]` overrides set");
}

// The unit is chosen before rounding: 1.5 GiB prints as "1.5 GiB", while one byte less than 1 GiB
// prints as "1024 MiB".
std::string show_bytes(std::uint64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return fmt::format("{:.0f} MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

// Both the absolute and the relative figure must be good enough, and the worse one sets the grade.
// With 6 GiB free of 200 GiB the size passes, but 3.0% is under 5, so the line is a Warn; 3 GiB
// free of 4 GiB is 75% and still a Warn for being under 5 GiB.
DoctorCheck grade_disk_space(std::uint64_t avail, std::uint64_t total) {
  constexpr std::string_view kLabel = "disk space";
  // A total of zero would divide by zero; it is graded as 0%, which is a Fail.
  const double pct = total == 0 ? 0.0 : static_cast<double>(avail) * 100.0 / static_cast<double>(total);
  std::string finding = fmt::format("{} free of {} ({:.1f}%)", show_bytes(avail), show_bytes(total), pct);
  CheckStatus status = CheckStatus::Ok;
  if (avail < kGiB || pct < 1.0) {
    status = CheckStatus::Fail;
  } else if (avail < 5 * kGiB || pct < 5.0) {
    status = CheckStatus::Warn;
  }
  if (status == CheckStatus::Ok) return line(kLabel, status, std::move(finding));
  return line(kLabel, status,
              finding +
                  " \u2014 a nearly-full disk fails here as linker errors and hangs, not as ENOSPC; `target/` alone "
                  "reaches 100+ GB");
}

// Writes a small file before asking for the free space, because a quota or a read-only mount can
// refuse writes while statvfs still shows free blocks.
DoctorCheck disk_space_line(const fs::path& root) {
  constexpr std::string_view kLabel = "disk space";
  ensure_state_dir(root);
  // The explicit length is needed: built from the pointer alone, the view would end at the first
  // NUL and be empty.
  const int err = write_probe_file(root, ".doctor-disk-probe", std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  if (err != 0) {
    // The user's quota is the user's disk.
    const bool full = err == ENOSPC || err == EDQUOT;
    // Only a full disk or an exhausted quota is a Fail; other errors, such as missing permission,
    // are a Warn.
    return line(kLabel, full ? CheckStatus::Fail : CheckStatus::Warn,
                "cannot write under " + root.string() + ": " + std::strerror(err));
  }
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0)
    return line(kLabel, CheckStatus::Warn, "writable; FREE SPACE NOT MEASURED (the filesystem did not report it)");
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
  // reported as free. Both counts are in units of f_frsize, and the casts make the products 64
  // bits wide.
  return grade_disk_space(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                          static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
}

// Lists the built-in extractors in the order they are returned, joined by commas. It takes no
// root, so nothing about the project affects it, and the grade is Ok whatever the list holds.
DoctorCheck language_plugins_line() {
  std::string names;
  for (const auto& extractor : plugins::builtin_extractors()) {
    if (!names.empty()) names += ", ";
    names += extractor->name();
  }
  return line("language plugins", CheckStatus::Ok, std::move(names));
}

}  // namespace vossik::cli::doctor
