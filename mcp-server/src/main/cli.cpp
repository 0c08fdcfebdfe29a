/*
 * Turns the program's arguments into a Cli and sets up its logging. One command description drives
 * both parsing and the help and version texts, and values are read back by the names declared
 * there. Parsing applies no defaults for paths or the log text: an absent option stays empty for
 * the caller to settle. Logging takes the parsed log option, so it is installed after parsing.
 */
#include "main/cli_internal.hpp"

#include <cstdlib>

#include "server/server_info_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

const cmdline::Command& mcp_command() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes concurrent first calls wait for one construction.
  static const cmdline::Command command = [] {
    using cmdline::Arg;
    using cmdline::ValueKind;
    cmdline::Command c("vossik-mcp");
    c.about("MCP server for vossik \u2014 gives AI agents structural access to a codebase")
        .version(std::string(kProgramVersion) + " (" + std::string(kBuildId) + ")")
        .arg(Arg::option("root", ValueKind::Path).value_name("ROOT").help(
            "Project root. Defaults to discovery from the current dir"))
        .arg(Arg::option("db", ValueKind::Path).value_name("DB").help(
            "Database path. Defaults to `<root>/.vossik/index.db`"))
        .arg(Arg::flag("no_daemon").help(
            "Skip the daemon \u2014 open SQLite directly. Useful for tests and embedded use; loses live "
            "updates and multi-client support"))
        .arg(Arg::flag("one_shot").help(
            "This process answers ONE call and exits (set by `vossik query`). With `--no-daemon`, a "
            "`warming_up` reply then says that retrying will not finish the reconcile, and what will"))
        .arg(Arg::option("daemon_bin", ValueKind::Path).value_name("DAEMON_BIN").help(
            "Path to the `vossik-daemon` binary. Defaults to a sibling of this binary; falls back to `$PATH`"))
        .arg(Arg::option("log", ValueKind::Text).value_name("LOG").help(
            "Logging filter. Defaults to `VOSSIK_LOG` then `info`"));
    return c;
  }();
  return command;
}

std::variant<Cli, cmdline::ExitRequest> parse_cli(const std::vector<std::string>& args) {
  cmdline::ParseOutcome outcome = cmdline::parse(mcp_command(), args);
  // Help, version and usage errors leave here, before any value is read.
  if (!outcome.matched()) return outcome.exit();
  const cmdline::Matches& m = outcome.matches();
  Cli cli;
  // The name must match the one declared in mcp_command, and so for each lookup below.
  if (auto v = m.value("root")) cli.root = std::filesystem::path(*v);
  if (auto v = m.value("db")) cli.db = std::filesystem::path(*v);
  cli.no_daemon = m.flag("no_daemon");
  cli.one_shot = m.flag("one_shot");
  if (auto v = m.value("daemon_bin")) cli.daemon_bin = std::filesystem::path(*v);
  cli.log = m.value("log");
  return cli;
}

log::LogFilter mcp_log_filter(const std::optional<std::string>& log_option, const char* env_value) {
  return log::LogFilter::parse_reporting(log::choose_filter_text(log_option, env_value), log::EmptyFilter::Nothing);
}

void init_mcp_logging(const std::optional<std::string>& log_option) {
  // getenv gives null when the variable is unset, and that null is passed on as it is.
  auto subscriber = std::make_shared<log::Subscriber>(mcp_log_filter(log_option, std::getenv("VOSSIK_LOG")));
  subscriber->add_output(log::Layout::Text, log::ansi_from_env(), log::stderr_writer());
  Status installed = log::install_global_subscriber(std::move(subscriber));
  // A refused installation does not stop the program; the message goes straight to standard error,
  // not through the logger that was refused.
  if (!installed.ok()) log::write_stderr("Unable to install global subscriber: " + installed.error().message() + "\n");
}

}  // namespace vossik::mcp_server
