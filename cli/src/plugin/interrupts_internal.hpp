// Ctrl-C during a `plugin` command. One signal thread (every other thread
// keeps SIGINT blocked) takes it: the database statement registered at that
// moment is interrupted and the shared run flag cleared, so the command
// stops at its next check. With no statement registered there is nothing to
// stop cleanly and every write is atomic, so the process ends at once,
// removing the temporary paths registered at that moment first (downloads
// and staging directories register themselves with RemovedOnSignal).
#pragma once

#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

// Installs the handler for the rest of the process; a second call does nothing.
Status install_plugin_interrupts();

// False once an interrupt arrived.
bool plugin_run_flag();

// Registers a connection's running statements as the ones an interrupt
// stops, for the guard's lifetime.
class RegisteredConnection {
 public:
  explicit RegisteredConnection(const indexer::db::Connection& conn);
  ~RegisteredConnection();
  RegisteredConnection(const RegisteredConnection&) = delete;
  RegisteredConnection& operator=(const RegisteredConnection&) = delete;
};

}  // namespace vossik::cli::plugin
