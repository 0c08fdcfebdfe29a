// The interrupt slot of the `plugin` commands.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "plugin/interrupts_internal.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::cli::plugin {

namespace {

std::mutex g_slot_mu;
std::optional<indexer::db::InterruptHandle> g_slot;
std::vector<std::filesystem::path> g_temp_dirs;
std::atomic<bool> g_run{true};
std::once_flag g_installed;

// Called with `g_slot_mu` held.
[[noreturn]] void exit_now(int signo) {
  for (const auto& dir : g_temp_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ::_exit(128 + signo);
}

void on_signal(int signo) {
  std::lock_guard lock(g_slot_mu);
  if (signo != SIGINT) exit_now(signo);
  g_run.store(false);
  if (g_slot) {
    g_slot->interrupt();
    return;
  }
  exit_now(SIGINT);
}

}  // namespace

Status install_plugin_interrupts() {
  Status result;
  std::call_once(g_installed, [&] {
    if (!platform::termination_handler_installed()) result = platform::install_termination_handler(on_signal);
  });
  return result;
}

bool plugin_run_flag() { return g_run.load(); }

RegisteredConnection::RegisteredConnection(const indexer::db::Connection& conn) {
  std::lock_guard lock(g_slot_mu);
  g_slot = conn.interrupt_handle();
}

RegisteredConnection::~RegisteredConnection() {
  std::lock_guard lock(g_slot_mu);
  g_slot.reset();
}

RemovedOnInterrupt::RemovedOnInterrupt(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::lock_guard lock(g_slot_mu);
  g_temp_dirs.push_back(dir_);
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  std::lock_guard lock(g_slot_mu);
  if (auto it = std::find(g_temp_dirs.begin(), g_temp_dirs.end(), dir_); it != g_temp_dirs.end()) g_temp_dirs.erase(it);
}

}  // namespace vossik::cli::plugin
