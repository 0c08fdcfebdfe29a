// What the command line and the MCP server use of a project's daemon, the
// only daemon header they include: the registration
// `<root>/.vossik/daemon.toml` (the record and its reader), the probes built
// on it, and the client that sends calls to a daemon under their time
// limits, reconnecting or starting a new daemon when the old one is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "vossik/daemon/records/content_revision.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/wire_fields.hpp"
#include "vossik/platform/beneath.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// One registration. Optional fields are absent when the file leaves them out.
struct Registration {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string version;
  std::optional<std::string> build;
  std::uint64_t started_at_unix_s = 0;
  std::optional<std::string> root;
  std::optional<std::string> db;
  std::optional<std::string> token;
  std::optional<std::string> startup_phase;
  std::optional<std::uint64_t> heartbeat_unix_s;
};

// Files of a project's state directory `<root>/.vossik/`: the registration
// `daemon.toml`, the daemon's log `daemon.log` (rotated into `daemon.log.1`),
// its last exit record `daemon.exit` and its lock `daemon.lock`. Plain lines
// are appended to the log with `log::append_log_line`
// (vossik/platform/log_file.hpp).
inline constexpr std::string_view kStateDirName = ".vossik";
inline constexpr std::string_view kRegistrationName = "daemon.toml";
inline constexpr std::string_view kDaemonLogName = "daemon.log";
inline constexpr std::string_view kDaemonLogRotatedName = "daemon.log.1";
inline constexpr std::string_view kDaemonExitName = "daemon.exit";
inline constexpr std::string_view kDaemonLockName = "daemon.lock";

// `<root>/.vossik/<name>`, which every writer reaches with no symbolic link
// below the root followed (a repository can arrive with `.vossik` as one).
platform::PathBeneath state_file(const std::filesystem::path& root, std::string_view name);
// `<root>/.vossik` itself.
platform::PathBeneath state_dir(const std::filesystem::path& root);

std::filesystem::path registration_path(const std::filesystem::path& root);
std::filesystem::path daemon_log_rotated_path(const std::filesystem::path& root);
std::filesystem::path daemon_exit_path(const std::filesystem::path& root);

// Decodes the top-level table of a parsed registration. Unknown keys are
// skipped; a known key of the wrong type or out of range, or a missing
// `pid`, `port`, `version` or `started_at_unix_s`, fails naming the key.
Result<Registration> read_registration_payload(const toml::table& table);
// Parses and decodes registration text.
Result<Registration> parse_registration(std::string_view text);

// The outcome of reading a project's registration.
struct RegistrationRead {
  enum class Kind {
    Absent,       // no file, or an empty one
    Present,      // a registration of this root (or one naming no root)
    ForeignRoot,  // a valid registration naming another root
    Unreadable,   // not UTF-8, not TOML, or not a valid registration
  };
  Kind kind = Kind::Absent;
  Registration registration;       // Present
  std::string foreign_root;        // ForeignRoot
  std::filesystem::path path;      // Unreadable
  std::string message;             // Unreadable
  std::uint64_t byte_length = 0;   // Unreadable
  std::uint64_t fnv1a = 0;         // Unreadable: FNV-1a 64 of the bytes
};

// Reads `<root>/.vossik/daemon.toml`. The only error is a file that exists and
// cannot be read: "reading <path>" over the system error.
Result<RegistrationRead> read_registration(const std::filesystem::path& root);

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// Whether `<root>/.vossik/` is this user's own: a directory there belongs
// to this user, and each of `daemon.toml`, `daemon.lock`, `index.db`,
// `index.db-wal` and `index.db-shm` there is no link and, when it is a
// regular file, belongs to this user and may not be read or written by
// anyone else, as our programs make them. Otherwise the error that refuses
// it, naming the file, what is wrong with it and the files to delete.
Status state_dir_is_ours(const std::filesystem::path& root);

// A project's registration as a client may use it.
struct DaemonLookup {
  enum class Kind {
    None,   // no registration of this root (absent, empty, unparsable, another root)
    Own,    // its process is this user's daemon of this root, listening on its port
    Stale,  // its process is gone, or not provably this root's daemon: send nothing to its port
  };
  Kind kind = Kind::None;
  std::filesystem::path path;  // the registration file
  RegistrationRead read;       // as read; `read.registration` is the one judged
  std::string why;             // Stale: "pid 42 has exited", "pid 42 runs /usr/bin/nc, not vossik-daemon", ...
  // Stale: "the daemon registration at <path> (pid P, port Q) is stale or
  // not this project's daemon: <why>; nothing was sent to port Q".
  std::string stale_text() const;
};

// Checks the state directory (state_dir_is_ours), reads the registration
// and proves its process: this user's, running the daemon program, holding
// `<root>/.vossik/daemon.lock` and owning the socket that listens on the
// recorded port. Nothing is sent to any port. Errors: the state
// directory's refusal, the reader's error.
Result<DaemonLookup> look_up_own_daemon(const std::filesystem::path& root);

// The stale text of `lookup` the first time this process meets that
// registration (path, pid, port and start time); none after, and for a
// lookup that is not stale. For saying once that a session sets it aside.
std::optional<std::string> stale_notice_once(const DaemonLookup& lookup);

// A daemon that answered the probe.
struct LiveDaemon {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{250};

// Whether something accepts a TCP connection on 127.0.0.1:`port` within
// `timeout`; the connection is closed at once, nothing is sent.
bool port_accepts_connection(std::uint16_t port,
                             std::chrono::milliseconds timeout = kProbeConnectTimeout);

// Our own daemon (look_up_own_daemon) whose port accepts a connection
// within 250 ms gives its pid and port; no registration and a stale one
// give nothing; the errors are the lookup's.
Result<std::optional<LiveDaemon>> probe_live_daemon(const std::filesystem::path& root);

// Makes every crash of this process leave a record in `log_path`: an
// exception that escapes a thread of ours or reaches std::terminate, and a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). The record is
// "<timestamp> ERROR PANIC process=<name> pid=<pid> thread=<thread>
// location=<where>: <what>", a note line, "backtrace:" and the frames.
// std::terminate then ends the process with status 101; a fatal signal
// takes its default action. Later calls replace the name and path.
void install_panic_hook(std::string process_name, platform::PathBeneath log_path);

// Appends one crash record for an exception caught at the edge of a piece
// of work that the process survives (one request, one task).
void write_panic_record(std::string_view thread_name, std::string_view location, std::string_view what);

// Whether the recorded process runs: a pid outside 1..INT32_MAX, a process
// that is gone, a zombie, or one we may not query counts as not alive.
bool registration_pid_alive(const Registration& registration);

// The present registration of `root`; every other outcome of the reader
// gives none, only a read failure is an error.
Result<std::optional<Registration>> load_lockfile(const std::filesystem::path& root);
// The registration's token when present and not empty; failures give none.
std::optional<std::string> read_lockfile_token(const std::filesystem::path& root);

// `probe_live_daemon` for commands that print its failure as text.
struct LiveDaemonOrMessage {
  std::optional<LiveDaemon> live;
  std::optional<std::string> message;  // the read failure, one line
};
LiveDaemonOrMessage live_daemon_or_message(const std::filesystem::path& root);

// One `path_claims` question on a connection of its own to
// 127.0.0.1:`port`: no handshake, no reconnect, never a daemon start; every
// step bounded by `deadline`. None when the daemon does not know the method
// or answers null. A failed connection carries "connecting to daemon on
// 127.0.0.1:<port>".
Result<std::optional<PathClaims>> ask_path_claims_once(std::uint16_t port, const std::optional<std::string>& token,
                                                       std::vector<std::string> paths,
                                                       std::chrono::steady_clock::time_point deadline);

// `<root>/.vossik/daemon.log`.
std::filesystem::path daemon_log_path(const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Read evidence: which snapshots of an index a call read

// Evidence key (the project root in the daemon) to the distinct revisions
// read there, in the order first read; `unreported` when a read had no
// revision to show or a key saw more than two.
struct ReadEvidence {
  std::map<std::string, std::vector<ContentRevision>> reads;
  bool unreported = false;
  friend bool operator==(const ReadEvidence&, const ReadEvidence&) = default;
};

template <>
struct WireRecord<ReadEvidence> : WireTable<ReadEvidence> {
  static constexpr std::string_view name = "ReadEvidence";
  static constexpr auto fields = std::tuple{field<&R::reads>("reads"), field<&R::unreported>("unreported")};
};

class CallContext;
class CallScope;

// Collects the read evidence of everything this thread reads while it is
// open: the responses of daemon calls and the in-process index alike.
class ReadEvidenceScope {
 public:
  ReadEvidenceScope();
  ~ReadEvidenceScope();
  ReadEvidenceScope(const ReadEvidenceScope&) = delete;
  ReadEvidenceScope& operator=(const ReadEvidenceScope&) = delete;
  const ReadEvidence& evidence() const;

 private:
  std::unique_ptr<CallContext> context_;
  std::unique_ptr<CallScope> scope_;
};

// ---------------------------------------------------------------------------
// Calls

// A call that got no complete answer within its limit.
struct CallTimedOut {
  std::string method;
  std::chrono::nanoseconds waited{0};
};

// A failed call. `timed_out` is set exactly when the failure is a
// `CallTimedOut`, which callers answer differently from a lost daemon.
class CallError : public Error {
 public:
  CallError(Error error) : Error(std::move(error)) {}  // NOLINT: implicit by design
  CallError(Error error, CallTimedOut timed_out) : Error(std::move(error)), timed_out_(std::move(timed_out)) {}
  const std::optional<CallTimedOut>& timed_out() const { return timed_out_; }

 private:
  std::optional<CallTimedOut> timed_out_;
};

// Limits, read from the environment at every use: the per-call limit
// (`VOSSIK_CALL_TIMEOUT_SECS`, 120) and the budget of one tool call
// (`VOSSIK_TOOL_CALL_BUDGET_SECS`, 180, at least the per-call limit + 48).
std::uint64_t call_timeout_secs();
std::uint64_t tool_call_budget_secs();
// A duration as the client's texts write it: seconds with up to nine
// fractional digits ("2s", "900.05s"), or ms, µs, ns below one second.
std::string format_duration(std::chrono::nanoseconds d);

// The deadline and the reconnect memory of one MCP tool call, for the calls
// made on this thread while it is open. Programs that open none (`vossik`)
// have the per-call limit only.
class ToolCallScope {
 public:
  // Deadline: now plus `tool_call_budget_secs()`.
  ToolCallScope();
  explicit ToolCallScope(std::chrono::steady_clock::time_point deadline);
  ~ToolCallScope();
  ToolCallScope(const ToolCallScope&) = delete;
  ToolCallScope& operator=(const ToolCallScope&) = delete;

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::optional<std::string> reconnect_failure() const;
  void set_reconnect_failure(std::string text);

  // The scope open on this thread, or nullptr.
  static ToolCallScope* current();

 private:
  std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::optional<std::string> reconnect_failure_;
  ToolCallScope* previous_;
};

// Runs the jobs at once, each on a thread of its own that carries this
// thread's tool-call deadline and call deadline, and returns when all have
// returned: the read evidence, restart notices and reconnect failure they
// gathered join this thread's scopes. One job runs on this thread. An
// exception a job throws is thrown here after every job has ended.
void run_concurrently(const std::vector<std::function<void()>>& jobs);

// One daemon that was replaced during a call, and what became of it.
struct RestartNotice {
  std::optional<std::uint32_t> previous_pid;
  std::optional<std::uint32_t> pid;
  std::string previous_exit;
  std::string basis;  // "exit_record", "exit_status", "exit_record+exit_status", "liveness_probe", "unobserved"
  std::string log;
  std::uint64_t at_unix_s = 0;
};

// Collects the restart notices of the calls made on this thread while it is
// open; outside one a notice is dropped.
class RestartNoticeScope {
 public:
  RestartNoticeScope();
  ~RestartNoticeScope();
  RestartNoticeScope(const RestartNoticeScope&) = delete;
  RestartNoticeScope& operator=(const RestartNoticeScope&) = delete;

  const std::vector<RestartNotice>& notices() const { return notices_; }
  static RestartNoticeScope* current();
  void push(RestartNotice notice) { notices_.push_back(std::move(notice)); }

 private:
  std::vector<RestartNotice> notices_;
  RestartNoticeScope* previous_;
};

// What a reconnect connects to and a respawn starts. Without a daemon
// program the client reconnects but never starts a daemon.
struct SpawnSettings {
  std::filesystem::path root;
  std::optional<std::filesystem::path> daemon_program;
  std::filesystem::path db;
};

// Starts `program --root <root> --db <db>` the way every client starts a
// daemon: its own session, standard handles on /dev/null, no other
// descriptor of ours, `VOSSIK_DAEMON_NO_AUTH` removed. The child is entered
// in this process's child exit table and reaped by a thread of its own; it
// is never stopped by us. Errors: the refusal of a state directory that is
// not ours (state_dir_is_ours), "spawning <program>" over the system's.
Result<std::uint32_t> start_daemon(const std::filesystem::path& root, const std::filesystem::path& program,
                                   const std::filesystem::path& db);
// How a daemon this process started ended ("exit code 0 (clean exit)",
// "killed by signal 9 (SIGKILL)"); none while it runs or when it is not ours.
std::optional<std::string> started_daemon_exit(std::uint32_t pid);
// The cause the project's exit record `daemon.exit` gives for `pid`; none
// when it names another pid or cannot be read.
std::optional<std::string> daemon_exit_cause(const std::filesystem::path& root, std::uint32_t pid);

// The client of one project's daemon: one connection, calls serialised on
// it. Each call is bounded by the per-call limit (and, inside a
// `ToolCallScope`, by the tool call's budget); a lost connection is
// reconnected once, a daemon that is gone is started anew, a replaced daemon
// is explained, and the request is retried once.
class DaemonClient {
 public:
  // Connects through the registration of `settings.root` with the `stats`
  // handshake, within `limit`.
  static Result<std::unique_ptr<DaemonClient>> connect(SpawnSettings settings,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(3));
  // A client whose first call connects (or starts a daemon) by itself.
  explicit DaemonClient(std::optional<SpawnSettings> settings);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // The result of `method`, JSON null when the response carries neither a
  // result nor an error.
  Result<nlohmann::ordered_json, CallError> call(std::string_view method, nlohmann::ordered_json params);

  // What the client holds (private to the daemon component).
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vossik::daemon
