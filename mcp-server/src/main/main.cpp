/*
 * Takes the server process from its arguments to its exit status. `main` prepares process-wide
 * state, parses the arguments and calls `async_main`, which loads the project's configuration,
 * fills one `IndexServer`, starts an attach for the primary and each link, and then serves stdin
 * and stdout until the session ends. Each attach reports through a slot that is also stored in the
 * server. Errors from `async_main` come back as a `Status` and are printed by `main` as a chain of
 * causes.
 */
#include "vossik/mcp_server/main.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "main/attach_internal.hpp"
#include "main/cli_internal.hpp"
#include "main/exit_records_internal.hpp"
#include "main/links_internal.hpp"
#include "main/service_run_internal.hpp"
#include "server/tool_registry_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/files/project_root.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/signals.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vossik_mcp";

// A root from the command line is used as given; only without one is the project detected from the
// current directory. Either way the result is canonical, so the index and log paths built on it do
// not depend on how the directory was spelled, and a root that does not exist is an error.
Result<fs::path> project_root(const Cli& cli) {
  fs::path root;
  if (cli.root) {
    root = *cli.root;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error(ec.message(), ec.value()).context("reading the current directory");
    VOSSIK_TRY_ASSIGN(root, indexer::files::detect_project_root(cwd));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return Error(ec.message(), ec.value()).context("canonicalizing root " + root.string());
  return canonical;
}

Status async_main(const Cli& cli) {
  VOSSIK_TRY_ASSIGN(fs::path root, project_root(cli));
  fs::path db = cli.db ? *cli.db : root / ".vossik" / "index.db";
  const platform::PathBeneath log_path = daemon::state_file(root, daemon::kDaemonLogName);
  // The log lies in the project's state, so neither recorder can be installed before the root is
  // known. Both come before the configuration is loaded, so they cover the rest of the start as
  // well.
  daemon::install_panic_hook("vossik-mcp", log_path);
  // A failure here costs only the log line at termination, so the start goes on.
  if (Status installed = install_termination_record(log_path); !installed.ok())
    VOSSIK_WARN(kTarget, "could not install the termination-signal log", log::field("error", installed.error()));
  VOSSIK_INFO(kTarget, "starting MCP server", log::field("root", root), log::field("db", db),
              log::field("no_daemon", cli.no_daemon));

  auto config = indexer::config::Config::load(root);
  if (!config.ok()) return std::move(config).error().context("loading .vossik.toml at " + root.string());
  // Set before the first `start_attach`, so the limit is in place when attach work begins.
  indexer::files::set_effective_file_size_limit(config.value());
  indexer::files::effective_ignore_set(root, config.value().index);

  auto discovered = discover_links(config.value(), root, DiscoverySwitches::from_env(),
                                   indexer::config::load_link_approvals(root));
  if (!discovered.ok()) return std::move(discovered).error().context("validating [[links]] in " + root.string());
  report_skipped_links(*discovered);

  // Lives in this frame for the whole session. Everything requests read is filled in before
  // `run_mcp_service`, since handlers get the server as const.
  IndexServer server;
  server.root = root;
  server.db = db;
  server.links = std::move(discovered->links);
  server.configured_links = config.value().links;
  for (const auto& skipped : discovered->skipped) server.unavailable.insert(skipped.name);
  server.unapproved_links = std::move(discovered->unapproved);
  server.one_shot = cli.one_shot;

  ProjectSlot primary = new_attach_slot();
  server.projects["primary"] = primary;
  server.roots["primary"] = root;
  // The empty third field marks the primary; links pass the text of their relationship there.
  start_attach({"primary", root, {}, db, cli.daemon_bin, primary, cli.no_daemon});
  for (const auto& link : server.links) {
    ProjectSlot slot = new_attach_slot();
    server.projects[link.name] = slot;
    server.roots[link.name] = link.root;
    start_attach({link.name, link.root, std::string(indexer::config::to_string(link.relationship)),
                  link.root / ".vossik" / "index.db", cli.daemon_bin, slot, cli.no_daemon});
  }

  server.tools = tool_catalog();
  // Must come before the list result and its texts are built from the entries, or the published
  // schemas would lack `envelope`.
  add_envelope_property(server.tools);
  server.tools_list = tools_list_result(server.tools);
  set_tools_list_texts(server);

  TolerantStdio transport(STDIN_FILENO, STDOUT_FILENO);
  return run_mcp_service(server, transport, log_path, program_serve_options());
}

// Expects at least one message in the chain. A single cause is printed without a number; several
// are numbered from 0, so a chain of a, b, c gives `Error: a`, then `0: b` and `1: c`.
void print_error(const Error& error) {
  const auto& chain = error.chain();
  std::string text = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    text += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (chain.size() > 2) text += "    " + std::to_string(i - 1) + ": " + chain[i] + "\n";
      else text += "    " + chain[i] + "\n";
    }
  }
  log::write_stderr(text);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread: signals go to one waiting thread, SIGPIPE is
  // ignored so a vanished client fails a write instead of killing us.
  if (Status s = platform::init_signal_handling(); !s.ok()) {
    // Logging starts only once the arguments are parsed, so this goes straight to stderr.
    std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
    return 1;
  }
  // One huge message must not leave the idle server large.
  platform::return_large_blocks_to_system();
  // Before any index is opened: migrations that re-resolve need the resolver.
  indexer::resolve::install_resolver_hooks();

  // Skips the program name. With an `argc` of 0 nothing is skipped, because the range would
  // otherwise begin past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli(args);
  // Relies on `exit_with` ending the process: the `std::get` below would throw for an
  // `ExitRequest`.
  if (auto* exit = std::get_if<cmdline::ExitRequest>(&parsed)) cmdline::exit_with(*exit);
  const Cli& cli = std::get<Cli>(parsed);
  init_mcp_logging(cli.log);

  Status outcome = async_main(cli);
  int code = 0;
  if (!outcome.ok()) {
    print_error(outcome.error());
    code = 1;
  }
  // Attach tasks and upgrade loops may be asleep for minutes: end now.
  std::fflush(stdout);
  // `_exit` runs no static destructors and flushes no stdio buffers, so both streams are flushed
  // by hand first.
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace vossik::mcp_server
