// The interrupt slot of the `plugin` commands.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>

#include "plugin/interrupts_internal.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::cli::plugin {

namespace {

std::mutex g_slot_mu;
std::optional<indexer::db::InterruptHandle> g_slot;
std::atomic<bool> g_run{true};
std::once_flag g_installed;

void on_signal(int signo) {
  if (signo != SIGINT) ::_exit(128 + signo);
  g_run.store(false);
  std::lock_guard lock(g_slot_mu);
  if (g_slot) {
    g_slot->interrupt();
    return;
  }
  ::_exit(128 + SIGINT);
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
