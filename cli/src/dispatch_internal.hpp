// The dispatcher of the `vossik` program and the command fronts it routes to.
//
// Fronts write their report lines to the streams they are given (standard
// output and standard error in the program), never through the logger.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "commands_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/writer_lock.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// The database path of `query`, `index`, `watch` and `doctor`: `--db` unchanged
// when given, else `<root>/.vossik/index.db`; `is_default` tells whether it
// names the same file as that default (both resolved as far as they exist).
struct DbPath {
  std::filesystem::path path;
  bool is_default = true;
};
DbPath default_db_path(const std::filesystem::path& root, const OptionalPath& db);

// Resolves the project root and database path and runs the command. The
// current directory is read for every command except the `plugin` file and
// user family. Errors come back for `main` to report; otherwise the exit
// status (0, or the 1 or 2 a front ends the process with).
Result<int> run(Cli cli, Streams io);

// The error for `--root` given to a `plugin` subcommand outside the project
// family.
Error plugin_root_refusal();

// `vossik init`: writes the default `.vossik.toml` into `root`.
Status run_init(const std::filesystem::path& root, bool force, bool no_rules, Streams io);

// `vossik index`: the daemon guard, the index open sequence and one run.
Status run_index(const std::filesystem::path& root, const DbPath& db, Streams io);

// `vossik watch`: the daemon guard, the configuration, a watcher until Ctrl-C.
Status run_watch(const std::filesystem::path& root, const DbPath& db, std::uint64_t debounce_ms, Streams io);
// The debounce `watch` runs with: the flag, except that its default (200)
// gives way to `[watcher] debounce_ms`.
std::uint64_t effective_debounce_ms(std::uint64_t flag_ms, const std::optional<std::uint64_t>& configured);

// The friendly text `index` prints when a daemon serves the project.
std::string daemon_serving_text(std::uint32_t pid, std::uint16_t port);
// The refusal when a daemon serves the database a direct run would write.
Error daemon_guard_refusal(std::uint32_t pid, std::uint16_t port, std::string_view run_name);
// A direct run's turn to write the index: the writer lock, taken before
// any work, or the daemon found serving the project (default database only)
// while the run waited for the lock. A holder that writes for as long as it
// runs (a watcher, a daemon of another database) is refused at once, named;
// another is waited for, saying so once on the standard error.
struct WriterTurn {
  std::optional<indexer::db::WriterLock> lock;
  std::optional<daemon::LiveDaemon> daemon;
};
Result<WriterTurn> take_writer_turn(const std::filesystem::path& root, const DbPath& db, indexer::db::WriterRole role,
                                    std::string_view run_name, std::string_view then, Streams io);
// The failure of an `index` run that a termination signal stopped.
std::string interrupted_text(int signo);
// What `index` adds when the index holds no source file afterwards.
std::string no_source_file_text(const std::filesystem::path& root, std::uint64_t files_seen);

// The one line `main` prints for a failed command: "error: a: b: c".
std::string error_line(const Error& e);

}  // namespace vossik::cli
