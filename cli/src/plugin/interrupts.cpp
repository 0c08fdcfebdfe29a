// The interrupt slot of the `plugin` commands.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>

#include "plugin/interrupts_internal.hpp"
#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::cli::plugin {

namespace {

// One slot under one mutex links the signal handler to the running command. RegisteredConnection
// fills it on construction and empties it on destruction, and on_signal reads it to choose between
// interrupting a statement and ending the process.
std::mutex g_slot_mu;
std::optional<indexer::db::InterruptHandle> g_slot;
std::atomic<bool> g_run{true};
std::once_flag g_installed;

// Called with `g_slot_mu` held.
[[noreturn]] void exit_now(int signo) {
  platform::remove_registered_paths();
  ::_exit(128 + signo);
}

void on_signal(int signo) {
  // Held across interrupt(), so a guard's destructor waits here and cannot empty the slot while
  // its handle is in use.
  std::lock_guard lock(g_slot_mu);
  if (signo != SIGINT) exit_now(signo);
  // Cleared before the interrupt, so a command whose statement is cut short already reads false
  // from plugin_run_flag.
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

}  // namespace vossik::cli::plugin
