// Bounded package reads and the worker's precompilation of an extractor.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "vossik/indexer/generations/packages.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::indexer::generations {

namespace {

// Both size checks report through here, so the refusal names the same limit whether stat or the
// capped read noticed it.
abi::Refusal too_large(std::uint64_t observed) {
  return abi::Refusal{abi::ReasonCode::kPackageTooLarge, "MAX_PACKAGE_BYTES", MAX_PACKAGE_BYTES, observed,
                      std::nullopt};
}

abi::Refusal unavailable(std::optional<std::string> witness) {
  return abi::Refusal{abi::ReasonCode::kHostWorkerUnavailable, std::nullopt, std::nullopt, std::nullopt,
                      std::move(witness)};
}

}  // namespace

// The first look exists to report the true size of an oversized file. If stat fails, nothing is
// decided here and the read below gives the error.
abi::RefusalOr<std::string> read_package_bounded(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > MAX_PACKAGE_BYTES)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  // A FIFO or device is refused without blocking; the file may grow between
  // the two looks, which the cap catches.
  auto bytes = platform::read_regular_file_capped(path, MAX_PACKAGE_BYTES);
  if (!bytes.ok()) {
    // The capped read does not tell how large the file is, so the smallest size over the limit is
    // reported.
    if (bytes.error().sys_errno() == EFBIG) return too_large(MAX_PACKAGE_BYTES + 1);
    // Other read errors become one malformed refusal with a fixed witness, which keeps the path
    // and the system error out of it.
    return abi::Refusal{abi::ReasonCode::kPackageMalformed, std::nullopt, std::nullopt, std::nullopt,
                        std::string("unreadable")};
  }
  return std::move(bytes).value();
}

// Runs the worker as a one-shot compiler and waits at most about `budget` plus one poll interval.
// A module the compiler turns down, or one that takes too long, is an extractor refusal; failing
// to start or wait on the worker, or an unexpected exit, is a host refusal.
abi::RefusalOr<void> precompile_extractor(const std::filesystem::path& worker, const std::filesystem::path& module_in,
                                          const std::filesystem::path& module_out,
                                          std::chrono::milliseconds budget) {
  platform::SpawnOptions options;
  options.argv = {worker.string(), "--precompile", "--module-in", module_in.string(), "--module-out",
                  module_out.string()};
  // The child gets an empty environment, so the caller's variables do not influence the compile.
  options.env = std::vector<std::string>{};
  // A group of its own lets the kill below reach processes the worker started, without hitting the
  // caller's group.
  options.group = platform::ProcessGroupMode::kNewGroup;
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  options.die_with_parent = true;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) return unavailable("cannot run " + worker.string());
  platform::Child child = std::move(spawned).value();
  // Refusals carry just the file name, since the staging directory differs from run to run.
  const std::string module_name = module_in.filename().string();

  // A steady clock keeps the budget unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // The exit is checked before the deadline, so a compile that finished during the last sleep is
    // judged by its status even if the time has run out.
    auto state = child.try_wait();
    // The group is killed first and then waited for, so that no compiler keeps running and no
    // zombie is left behind.
    if (!state.ok()) {
      (void)child.signal_group(SIGKILL);
      (void)child.wait();
      return unavailable(std::string("cannot wait on the compiler"));
    }
    if (*state) {
      const platform::ExitStatus& status = **state;
      if (status.code && *status.code == 0) return {};
      // This one exit code means that the compiler rejected the module; any other non-zero code
      // says nothing certain about the module and is put down to the host.
      if (status.code && *status.code == PRECOMPILE_REFUSED_EXIT)
        return abi::Refusal{abi::ReasonCode::kExtractorMalformed, std::nullopt, std::nullopt, std::nullopt,
                            module_name};
      // An exit by signal has no status to show.
      return unavailable(status.code ? "precompile exited Some(" + std::to_string(*status.code) + ")"
                                     : std::string("precompile exited None"));
    }
    // The same kill and wait as above. The budget is given as both limit and observed value,
    // because the full compile time is unknown.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.signal_group(SIGKILL);
      (void)child.wait();
      const auto ms = static_cast<std::uint64_t>(budget.count());
      return abi::Refusal{abi::ReasonCode::kExtractorMalformed, "PRECOMPILE_WALL_CLOCK_BUDGET_MS", ms, ms,
                          module_name};
    }
    std::this_thread::sleep_for(PRECOMPILE_POLL_INTERVAL);
  }
}

}  // namespace vossik::indexer::generations
