// Starting, talking to and ending one worker.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "vossik/abi/frames.hpp"
#include "contain/contain_internal.hpp"
#include "vossik/platform/sigpipe_blocked.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::plugin_supervisor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEnvelopeQueue = 2;

// Both ways spawn_worker can fail, no private directory or no process, end in this refusal. It
// holds the reason code alone, so the cause of the failure does not reach the caller.
Refusal unavailable() { return Refusal{ReasonCode::kHostWorkerUnavailable, {}, {}, {}, {}}; }

// The platform's final path of the file; unchanged when that fails.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

// The state of a process that may still run, without blocking.
WorkerState state_of(platform::Child& process) {
  // try_wait gives three answers: an error becomes kUnreadable, an empty optional kRunning, and a
  // status kSignalled or kExited. A status that holds neither a signal nor a code reads as exit 0.
  auto status = process.try_wait();
  if (!status.ok()) return WorkerState{WorkerExit::kUnreadable, 0};
  if (!status->has_value()) return WorkerState{WorkerExit::kRunning, 0};
  const platform::ExitStatus& exit = **status;
  if (exit.signal) return WorkerState{WorkerExit::kSignalled, *exit.signal};
  return WorkerState{WorkerExit::kExited, exit.code.value_or(0)};
}

// The state once the process was killed: wait for it without a limit.
WorkerState reaped_state(platform::Child& process) {
  // This blocks until the process is gone, so it is called only after Worker::kill; on a worker
  // left running it could hold the calling thread for good. Unlike state_of, it never yields
  // kRunning.
  auto status = process.wait();
  if (!status.ok()) return WorkerState{WorkerExit::kUnreadable, 0};
  if (status->signal) return WorkerState{WorkerExit::kSignalled, *status->signal};
  return WorkerState{WorkerExit::kExited, status->code.value_or(0)};
}

enum class WriteResult { kWritten, kFailed, kTimedOut };

// Writes all of `bytes` to the non-blocking `fd`, waiting for room with
// poll until `deadline`.
WriteResult write_frame(int fd, std::string_view bytes, Clock::time_point deadline) {
  // Writing to a worker that has closed its input raises SIGPIPE, whose default action would end
  // the supervisor process. While it is blocked, the failure shows up as EPIPE below.
  platform::SigpipeBlocked guard;
  std::size_t done = 0;
  // A write may take only part of the frame. With a 100000-byte frame and room for 65536, `done`
  // becomes 65536, the next write sees EAGAIN, and after the poll the remaining 34464 bytes go out
  // from that offset.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return WriteResult::kFailed;  // failed to write whole buffer
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      // The failed write left a SIGPIPE pending, which must be dealt with before the guard's scope
      // ends.
      guard.consume();
      return WriteResult::kFailed;
    }
    if (errno != EAGAIN) return WriteResult::kFailed;
    // The clock is read only when the pipe is full, so a frame that fits at once is written even
    // when the deadline has passed.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return WriteResult::kTimedOut;
    // Rounding up turns 0.4 ms into 1; rounding down would give poll a timeout of 0 and make the
    // loop spin until the deadline. The cap at INT_MAX keeps a far deadline from overflowing
    // poll's int, and the loop then simply waits again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
    // A ready pipe, a poll timeout and an interrupted poll all go round again; the next write or
    // deadline check decides the result.
    if (rc < 0 && errno != EINTR) return WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

// now + d, or none when that instant cannot be represented.
std::optional<Clock::time_point> deadline_after(Duration d) {
  const auto now = Clock::now();
  // The comparison comes before the sum, because an overflowing signed addition would already be
  // undefined. Callers read the empty result as no limit.
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

// The order of the arguments is fixed and tested. An unset budget is stated by its own flag
// instead of being left out, while the network flag appears only when the denial is switched off.
// `module` is passed on as given, so the caller resolves it; the grammar path is resolved here.
std::vector<std::string> worker_arguments(const HostPolicy& policy, const fs::path& module,
                                          const std::optional<GrammarSpec>& grammar, pid_t parent_pid) {
  std::vector<std::string> args = {"--serve",
                                   "--module",
                                   module.string(),
                                   "--max-response-bytes",
                                   std::to_string(policy.max_response_bytes),
                                   "--memory-ceiling-bytes",
                                   std::to_string(policy.memory_ceiling_bytes),
                                   "--max-processes",
                                   std::to_string(policy.max_processes)};
  if (grammar) {
    args.insert(args.end(), {"--grammar", canonical_or_same(grammar->path).string(), "--grammar-name",
                             grammar->name, "--grammar-abi-min", std::to_string(grammar->abi_min),
                             "--grammar-abi-max", std::to_string(grammar->abi_max)});
  }
  if (policy.self_report) args.push_back("--self-report");
  args.insert(args.end(), {"--parent-pid", std::to_string(parent_pid)});
  if (!policy.deny_network) args.push_back("--no-deny-network");
  if (policy.fuel_budget) {
    args.insert(args.end(), {"--fuel", std::to_string(*policy.fuel_budget)});
  } else {
    args.push_back("--no-fuel-budget");
  }
  if (policy.wall_clock_budget) {
    // The value is cut to whole milliseconds, so a budget of 999999 ns is passed as 0.
    args.insert(args.end(), {"--wall-clock-budget-ms", std::to_string(whole_ms(*policy.wall_clock_budget))});
  } else {
    args.push_back("--no-wall-clock-budget");
  }
  return args;
}

// Taking `live_` away from `other` makes its end() return at once, so only the new object kills
// the process and removes the directory.
Worker::Worker(Worker&& other) noexcept
    : process_(std::move(other.process_)),
      envelopes_(std::move(other.envelopes_)),
      private_dir_(std::move(other.private_dir_)),
      on_signal_(std::move(other.on_signal_)),
      live_(std::exchange(other.live_, false)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // The worker held so far must end before its members are overwritten, or its process and
    // directory would lose their owner. The self-assignment check keeps this from killing the very
    // worker being assigned.
    end();
    process_ = std::move(other.process_);
    envelopes_ = std::move(other.envelopes_);
    private_dir_ = std::move(other.private_dir_);
    on_signal_ = std::move(other.on_signal_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

WorkerState Worker::poll_state() { return state_of(process_); }

// Closes the request pipe and kills, but neither waits nor clears `live_`. The caller still has to
// reap the process, and a later end() still removes the directory.
void Worker::kill() {
  process_.stdin_pipe().reset();
  // The whole group, while the leader is not reaped (so the group id is
  // still ours); a reaped leader refuses.
  (void)process_.signal_group(SIGKILL);
}

void Worker::end() {
  // `live_` makes this run once per worker, so repeated calls and moved-from objects do nothing.
  if (!live_) return;
  live_ = false;
  kill();
  (void)process_.wait();
  envelopes_ = platform::Receiver<std::string>();  // the reader thread ends at its next send
  // rmdir removes only an empty directory, and it runs after the process was waited for. The
  // signal registration is released last, so a signal that arrives before then still finds the
  // directory registered.
  if (!private_dir_.empty()) ::rmdir(private_dir_.c_str());
  private_dir_.clear();
  on_signal_.release();
}

Supervisor::Supervisor(fs::path worker_program, HostPolicy policy, std::shared_ptr<HealthTable> health)
    : policy_(std::move(policy)), worker_program_(std::move(worker_program)), health_(std::move(health)) {}

Supervisor::~Supervisor() { shutdown_workers(*this); }

// The pointer refers into the table: it survives the insertion of other workers but not
// evict_worker for this key or shutdown_workers. An unknown key gives null.
Worker* Supervisor::worker(std::string_view key) {
  const auto it = workers_.find(std::string(key));
  return it == workers_.end() ? nullptr : &it->second;
}

Supervisor new_supervisor(fs::path worker_program, HostPolicy policy) {
  return Supervisor(std::move(worker_program), std::move(policy), std::make_shared<HealthTable>());
}

abi::RefusalOr<Worker> spawn_worker(Supervisor& supervisor, const fs::path& module,
                                    const std::optional<GrammarSpec>& grammar) {
  const HostPolicy& policy = supervisor.policy();
  const fs::path program = canonical_or_same(supervisor.worker_program());
  auto dir = create_private_worker_dir();
  if (!dir.ok()) return unavailable();
  // Registered before the worker starts: it may be serving (and a Ctrl-C
  // ending this process) before the Worker below exists.
  platform::RemovedOnSignal on_signal(*dir);

  platform::SpawnOptions options;
  options.argv = {program.string()};
  // The worker starts in its private directory, where a relative path would name another file, so
  // the module path is resolved first. If that fails, the path is passed on unchanged.
  for (auto& arg : worker_arguments(policy, canonical_or_same(module), grammar, ::getpid()))
    options.argv.push_back(std::move(arg));
  options.env = std::vector<std::string>{"VOSSIK_PLUGIN_WORKER=1"};
  options.cwd = *dir;
  // With a group of its own, the worker and the processes it starts in that group can be killed
  // together by Worker::kill without touching the supervisor.
  options.group = platform::ProcessGroupMode::kNewGroup;
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kNull;
  options.die_with_parent = true;
  if (address_space_limit_applies()) options.address_space_limit = policy.job_memory_limit_bytes;
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    ::rmdir(dir->c_str());
    return unavailable();
  }
  // Requests are written under the call deadline.
  const int input = child->stdin_pipe().get();
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);

  auto [sender, receiver] = platform::bounded_channel<std::string>(kEnvelopeQueue);
  // The thread can be detached because it owns what it uses: the read end of the pipe, a copy of
  // the limit and the sender. Nothing in Worker joins it.
  std::thread(envelope_reader, std::move(child->stdout_pipe()), policy.max_response_bytes, std::move(sender))
      .detach();
  return Worker(std::move(child).value(), std::move(receiver), std::move(dir).value(), std::move(on_signal));
}

ExchangeOutcome exchange_request(Worker& worker, std::string_view path, std::string_view text,
                                 Duration call_deadline) {
  ExchangeOutcome outcome;
  const std::string frame = abi::encode_request_frame(abi::REQUEST_KIND_EXTRACT, path, text);
  const int input = worker.process_.stdin_pipe().get();
  // A deadline too far away to represent becomes the latest instant, which in practice means no
  // limit.
  const auto write_deadline = deadline_after(call_deadline).value_or(Clock::time_point::max());
  const WriteResult written =
      input < 0 ? WriteResult::kFailed : write_frame(input, frame, write_deadline);
  // After a failed or late write the worker is killed and reaped here, but it stays in the
  // supervisor's table until evict_worker is called for its key.
  if (written != WriteResult::kWritten) {
    worker.kill();
    outcome.state = reaped_state(worker.process_);
    outcome.deadline_hit = written == WriteResult::kTimedOut;
    return outcome;
  }

  // Waiting for the reply gets a full deadline of its own, counted from the end of the write. With
  // 35500 ms, a call can therefore last nearly 71000 ms.
  const auto deadline = deadline_after(call_deadline);
  auto message = deadline ? worker.envelopes_.recv_until(*deadline) : worker.envelopes_.recv();
  switch (message.status) {
    case platform::RecvStatus::Message:
      outcome.bytes = std::move(*message.value);
      // An empty message is the reader's mark that the output has ended, so the worker gets a
      // short grace to exit and its status can be read. After a real envelope the worker may go on
      // running, so its state is only looked at.
      outcome.state = outcome.bytes.empty() ? wait_exit_grace(worker.process_) : state_of(worker.process_);
      break;
    case platform::RecvStatus::Disconnected:
      outcome.state = wait_exit_grace(worker.process_);
      break;
    case platform::RecvStatus::Timeout:
      worker.kill();
      outcome.state = reaped_state(worker.process_);
      outcome.deadline_hit = true;
      break;
  }
  return outcome;
}

void evict_worker(Supervisor& supervisor, std::string_view key) {
  const auto it = supervisor.workers_.find(std::string(key));
  if (it == supervisor.workers_.end()) return;
  // The worker is moved out first, so its entry is already gone from the table while the process
  // is killed and waited for.
  Worker worker = std::move(it->second);
  supervisor.workers_.erase(it);
  // `worker` ends here.
}

void shutdown_workers(Supervisor& supervisor) {
  std::unordered_map<std::string, Worker> workers;
  // The swap leaves the supervisor with an empty table before the first worker ends.
  workers.swap(supervisor.workers_);
  // Every worker ends with the table.
}

}  // namespace vossik::plugin_supervisor
