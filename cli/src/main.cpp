#include "vossik/cli/main.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "commands_internal.hpp"
#include "dispatch_internal.hpp"
#include "vossik/core/cmdline.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::cli {

int main(int argc, char** argv) {
  // Before any thread exists, so every later thread inherits the signal mask;
  // until a command installs a handler, Ctrl-C still ends the process.
  (void)platform::init_signal_handling();
  // A first index's parse threads must not keep what their largest files
  // freed.
  platform::return_large_blocks_to_system();
  // Before any index is opened: migrations that re-resolve need the resolver.
  indexer::resolve::install_resolver_hooks();

  const cmdline::Command program = Cli::description();
  cmdline::ParseOutcome parsed = cmdline::parse(program, argc, argv);
  if (!parsed.matched()) cmdline::exit_with(parsed.exit());

  Result<Cli> cli = Cli::from_arg_matches(parsed.matches());
  if (!cli.ok()) {
    std::vector<std::string> path = parsed.matches().subcommand_path();
    cmdline::exit_with(cmdline::usage_error(program, path, cli.error().message()));
  }

  log::init_logging(log::choose_filter_text(cli->log), cli->log_json);

  Result<int> status = run(std::move(cli).value(), Streams{std::cout, std::cerr});
  std::cout.flush();
  if (!status.ok()) {
    std::cerr << error_line(status.error()) << std::flush;
    return 1;
  }
  std::cerr.flush();
  return *status;
}

}  // namespace vossik::cli
