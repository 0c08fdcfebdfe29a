// The dispatcher: project root, database path, and the route to each front.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "dispatch_internal.hpp"
#include "doctor/doctor_internal.hpp"
#include "link/link_internal.hpp"
#include "plugin/interrupts_internal.hpp"
#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "query/query_internal.hpp"
#include "rules/rules_internal.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/files/project_root.hpp"
#include "vossik/indexer/files/settings.hpp"

namespace vossik::cli {

namespace fs = std::filesystem;

namespace {

// The path with its longest existing ancestor canonicalized and the rest
// appended unchanged.
fs::path resolve_existing(const fs::path& p) {
  // The error_code overloads keep file system failures from throwing. Each failure falls back to
  // the best path known so far: the input, then its absolute form.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  // Walks upwards and moves each missing name into `rest`. If only `/p` exists,
  // `/p/.vossik/index.db` ends with `existing` as `/p` and `rest` holding `.vossik` and
  // `index.db`.
  fs::path existing = abs;
  fs::path rest;
  for (;;) {
    struct stat st {};
    // stat() follows symbolic links, so a dangling link counts as missing, as does a path that
    // cannot be examined.
    if (::stat(existing.c_str(), &st) == 0) break;
    // The parent of `/` is `/` again, so without this test the loop would never end.
    if (!existing.has_relative_path()) return abs;  // nothing exists, not even the root
    // The name goes in front, because the walk meets the last component first. Joining the first
    // name to the empty `rest` leaves a trailing separator: `index.db/`.
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  // canonical() fails on a path that does not exist, which is why it gets only the ancestor that
  // stat() found.
  fs::path canon = fs::canonical(existing, ec);
  if (ec) return abs;
  if (rest.empty()) return canon;
  fs::path out = canon;
  for (const auto& part : rest) {
    // The trailing separator shows up as an empty last part. Appending it would give `index.db/`,
    // which does not compare equal to `index.db`.
    if (!part.empty()) out /= part;
  }
  return out;
}

// The name a not-yet-built command is reported under: "query", "plugin trust add".
std::string command_name(const Commands& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Commands::Doctor>) return "doctor";
        else if constexpr (std::is_same_v<T, Commands::Plugin>) {
          // Indexed by the position of the active alternative, so the names must stand in the
          // order of the variant's types.
          static constexpr const char* kNames[] = {
              "pack",    "inspect", "validate", "digest",   "add",    "install", "check",
              "enable",  "status",  "update",   "retry",    "rollback", "disable", "remove",
              "doctor",  "gc",      "trust",    "sign",     "key",    "catalog"};
          // Catches a missing or surplus name at compile time, but not two names in the wrong
          // order.
          static_assert(std::size(kNames) == std::variant_size_v<decltype(x.command.v)>);
          std::string out = std::string("plugin ") + kNames[x.command.v.index()];
          // `trust` and `key` hold a variant of their own, so a second word is added: `plugin
          // trust add` for the first alternative of Trust. These tables follow the same order
          // rule.
          if (const auto* t = std::get_if<PluginCommand::Trust>(&x.command.v)) {
            static constexpr const char* kTrust[] = {"add", "list", "remove"};
            out += std::string(" ") + kTrust[t->command.v.index()];
          } else if (const auto* k = std::get_if<PluginCommand::Key>(&x.command.v)) {
            static constexpr const char* kKey[] = {"generate", "fingerprint"};
            out += std::string(" ") + kKey[k->command.v.index()];
          }
          return out;
        } else
          return "";
      },
      c.v);
}

Error not_available(const std::string& name) {
  return Error("`" + name + "` is not available in this build yet");
}

}  // namespace

// run() returns this when `--root` is given with a plugin command for which needs_project() is
// false, so the option is not silently ignored.
Error plugin_root_refusal() {
  return Error(
      "`plugin` takes no --root for a command outside the project family: the FILE commands "
      "operate on the file you name, the `trust` commands act on the user-scoped store, where an "
      "anchor is a machine-wide statement about a publisher rather than a project's decision "
      "about a package, and `install` and `catalog` are that same store's other two doors — "
      "`install` writes a package into it, granting nothing and activating nothing, and "
      "`catalog` only reads the catalog this machine is configured with");
}

std::string error_line(const Error& e) { return "error: " + e.one_line() + "\n"; }

// The flag tells whether the path is the project's own database, even when `--db` spells it
// differently: from the root, `--db .vossik/index.db` still counts as default. Only the comparison
// uses resolved paths; the caller gets the path as typed. The file may not exist before the first
// index, hence resolve_existing() on both sides.
DbPath default_db_path(const fs::path& root, const OptionalPath& db) {
  fs::path def = root / ".vossik" / "index.db";
  if (!db) return DbPath{def, true};
  return DbPath{*db, resolve_existing(*db) == resolve_existing(def)};
}

Result<int> run(Cli cli, Streams io) {
  // The plug-in file and user family works without any project.
  if (const auto* plugin = std::get_if<Commands::Plugin>(&cli.command.v)) {
    // This has to come before root discovery, or these commands would fail outside a project.
    // Project commands of `plugin` fall through to the visit below.
    if (!needs_project(plugin->command)) {
      if (cli.root) return plugin_root_refusal();
      VOSSIK_TRY(plugin::install_plugin_interrupts());
      VOSSIK_TRY(plugin::run_plugin_file_command(plugin->command, io.out));
      return 0;
    }
  }

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Error(ec.message(), ec.value());

  // `init` takes the directory the user stands in, since discovery may settle on another one.
  const bool is_init = std::holds_alternative<Commands::Init>(cli.command.v);
  fs::path chosen;
  if (cli.root) {
    chosen = *cli.root;
  } else if (is_init) {
    chosen = cwd;
  } else {
    VOSSIK_TRY_ASSIGN(chosen, indexer::files::detect_project_root(cwd));
  }
  // A relative root is joined to the working directory: `../p` from `/w` gives `/p`. A root that
  // does not exist stops here with an error.
  fs::path root = fs::canonical(chosen.is_absolute() ? chosen : cwd / chosen, ec);
  if (ec) return Error(ec.message(), ec.value()).context("canonicalizing root " + chosen.string());

  // For commands that only succeed or fail. An error passes through to main(), which prints it and
  // exits with 1.
  auto exit_zero = [](Status status) -> Result<int> {
    if (!status.ok()) return std::move(status).error();
    return 0;
  };
  // The branches are chosen at compile time, so each one may use fields that only its own command
  // type has.
  return std::visit(
      [&](auto& x) -> Result<int> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Commands::Init>) {
          return exit_zero(run_init(root, x.force, x.no_rules, io));
        } else if constexpr (std::is_same_v<T, Commands::Rules>) {
          return rules::run(root, x.check, x.force, x.hooks, io);
        } else if constexpr (std::is_same_v<T, Commands::Query>) {
          return query::run_command(root, default_db_path(root, x.db), cli.log, x.tool, x.args, x.list, io,
                                    std::cin);
        } else if constexpr (std::is_same_v<T, Commands::Doctor>) {
          // An unhealthy install is a result and not an error, so it gives status 1 without an
          // error line.
          return doctor::doctor_command(root, default_db_path(root, x.db).path, io.out) ? 0 : 1;
        } else if constexpr (std::is_same_v<T, Commands::Index>) {
          return exit_zero(run_index(root, default_db_path(root, x.db), io));
        } else if constexpr (std::is_same_v<T, Commands::Watch>) {
          return exit_zero(run_watch(root, default_db_path(root, x.db), x.debounce_ms, io));
        } else if constexpr (std::is_same_v<T, Commands::Link>) {
          return exit_zero(link::run(root, x.command, io));
        } else if constexpr (std::is_same_v<T, Commands::Plugin>) {
          // The project family: the configured file-size limit applies; a broken
          // configuration is not this command's concern.
          auto config = indexer::config::Config::load(root);
          if (config.ok()) indexer::files::set_effective_file_size_limit(*config);
          VOSSIK_TRY(plugin::install_plugin_interrupts());
          VOSSIK_TRY(plugin::run_plugin_project_command(root, root / ".vossik" / "index.db", x.command, io.out));
          return 0;
        } else {
          // Takes any alternative without a branch above, so the visit still compiles when a
          // command type is added.
          return not_available(command_name(cli.command));
        }
      },
      cli.command.v);
}

}  // namespace vossik::cli
