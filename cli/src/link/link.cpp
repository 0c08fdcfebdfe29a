// `vossik link add|list|remove`.
#include "link/link_internal.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "manifest_edit.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::cli::link {

namespace fs = std::filesystem;
namespace cfg = indexer::config;

namespace {

constexpr std::string_view kLogTarget = "vossik::link";

fs::path manifest_path(const fs::path& root) { return root / cfg::kConfigFileName; }

// The manifest's text, or nothing when there is none.
Result<std::optional<std::string>> read_manifest(const fs::path& manifest) {
  auto bytes = platform::read_regular_file_capped(manifest, cfg::kMaxConfigFileBytes);
  if (!bytes.ok()) {
    if (bytes.error().sys_errno() == ENOENT) return std::optional<std::string>();
    const Error& e = bytes.error();
    return Error(e.root_cause(), e.sys_errno()).context("reading " + manifest.string());
  }
  if (!platform::is_valid_utf8(*bytes))
    return Error("stream did not contain valid UTF-8").context("reading " + manifest.string());
  return std::optional<std::string>(std::move(bytes).value());
}

// Re-reads the edited text as the configuration and checks its links.
Result<cfg::LinkResolution> validate_edit(const fs::path& root, const std::string& text) {
  auto config = cfg::parse_project_config(text);
  if (!config.ok()) return std::move(config).error().context("edited manifest fails to parse");
  auto resolved = cfg::resolve_linked_projects(*config, root);
  if (!resolved.ok())
    return std::move(resolved).error().context("edited manifest fails validation");
  return std::move(resolved).value();
}

Status add(const fs::path& root, const LinkCommand::Add& a, Streams io) {
  VOSSIK_TRY_ASSIGN(cfg::LinkRelationship rel, cfg::parse_link_relationship(a.relationship));
  if (platform::ascii_iequal(a.name, "primary"))
    return Error("name '" + a.name + "' is reserved (matching is case-insensitive)");
  if (platform::trim_unicode_whitespace(a.name).empty())
    return Error("link name must not be empty");

  const fs::path manifest = manifest_path(root);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> existing, read_manifest(manifest));
  std::string text = existing ? std::move(*existing) : std::string(cfg::kDefaultConfigText);

  auto edited = append_link_table(text, a.name, a.path, cfg::to_string(rel), a.description);
  if (!edited.ok()) {
    const std::string& m = edited.error().message();
    if (m.rfind("[[links]]", 0) == 0 || m.rfind("link '", 0) == 0) return std::move(edited).error();
    return std::move(edited).error().context("parsing " + manifest.string());
  }
  VOSSIK_TRY_ASSIGN(cfg::LinkResolution resolution, validate_edit(root, *edited));
  VOSSIK_TRY(write_manifest_atomically(manifest, *edited));

  io.out << "added link '" << a.name << "' -> " << a.path << " (" << cfg::to_string(rel)
         << ") in " << manifest.string() << "\n";
  for (const auto& skipped : resolution.skipped_links) {
    if (skipped.name == a.name) {
      io.err << "warning: path doesn't exist on disk; link will be skipped at MCP startup ("
             << skipped.reason << ")\n";
      break;
    }
  }
  return ok_status();
}

Status remove(const fs::path& root, const LinkCommand::Remove& r, Streams io) {
  const fs::path manifest = manifest_path(root);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> existing, read_manifest(manifest));
  if (!existing)
    return Error("no manifest at " + manifest.string() + "; nothing to remove (link '" + r.name +
                 "')");
  auto edited = remove_link_table(*existing, r.name);
  if (!edited.ok()) {
    if (edited.error().message().rfind("link '", 0) == 0) return std::move(edited).error();
    return std::move(edited).error().context("parsing " + manifest.string());
  }
  VOSSIK_TRY(validate_edit(root, edited->text));
  VOSSIK_TRY(write_manifest_atomically(manifest, edited->text));
  io.out << "removed link '" << edited->stored_name << "' from " << manifest.string() << "\n";
  return ok_status();
}

// Pads to `width` characters (UTF-8 aware); longer text is never cut.
std::string pad(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

enum class RowStatus { Running, Stale, NotRunning, PathNotFound };

Status list(const fs::path& root, const LinkCommand::List& l, Streams io) {
  VOSSIK_TRY_ASSIGN(cfg::Config config, cfg::Config::load(root));
  VOSSIK_TRY_ASSIGN(cfg::LinkResolution resolution, cfg::resolve_linked_projects(config, root));

  struct Row {
    const cfg::LinkConfig* link;
    std::optional<fs::path> canonical;
    RowStatus status = RowStatus::NotRunning;
    LinkDaemonStatus daemon;
  };
  std::vector<Row> rows;
  for (const auto& link : config.links) {
    Row row{&link, std::nullopt, RowStatus::NotRunning, {}};
    const cfg::ResolvedLink* resolved = nullptr;
    for (const auto& r : resolution.resolved_links) {
      if (r.name == link.name) {
        resolved = &r;
        break;
      }
    }
    if (resolved != nullptr) {
      row.canonical = resolved->root;
      row.daemon = probe_link_daemon(resolved->root);
      row.status = row.daemon.kind == LinkDaemonStatus::Kind::Running ? RowStatus::Running
                   : row.daemon.kind == LinkDaemonStatus::Kind::Stale ? RowStatus::Stale
                                                                       : RowStatus::NotRunning;
    } else {
      for (const auto& s : resolution.skipped_links) {
        if (s.name == link.name) {
          row.status = RowStatus::PathNotFound;
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }

  if (l.json) {
    nlohmann::ordered_json report;
    report["schema_version"] = 1;
    report["links"] = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      nlohmann::ordered_json o;
      o["name"] = row.link->name;
      o["path"] = row.link->path;
      o["canonical_path"] = row.canonical ? nlohmann::ordered_json(row.canonical->string())
                                          : nlohmann::ordered_json(nullptr);
      o["relationship"] = std::string(cfg::to_string(row.link->relationship));
      o["description"] = row.link->description;
      static constexpr const char* kWords[] = {"running", "stale", "not_running",
                                               "path_not_found"};
      o["status"] = kWords[static_cast<int>(row.status)];
      o["port"] = row.status == RowStatus::Running ? nlohmann::ordered_json(row.daemon.port)
                                                   : nlohmann::ordered_json(nullptr);
      if (row.status == RowStatus::Stale) o["orphaned_pid"] = row.daemon.pid;
      report["links"].push_back(std::move(o));
    }
    io.out << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
           << "\n";
    return ok_status();
  }

  if (rows.empty()) {
    io.out << "No links configured for " << root.string() << ".\n";
    io.out << "Add one with: vossik link add <name> <path>\n";
    return ok_status();
  }
  std::size_t w1 = 4, w2 = 8;
  std::vector<std::string> paths;
  for (const auto& row : rows) {
    paths.push_back(row.canonical ? row.canonical->string() : row.link->path);
    w1 = std::max(w1, row.link->name.size());
    w2 = std::max(w2, paths.back().size());
  }
  io.out << "Links for " << root.string() << "  (" << rows.size() << " configured)\n\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::string status;
    switch (row.status) {
      case RowStatus::Running: status = fmt::format("running (port={})", row.daemon.port); break;
      case RowStatus::Stale: status = fmt::format("stale (orphaned pid={})", row.daemon.pid); break;
      case RowStatus::NotRunning: status = "not running"; break;
      case RowStatus::PathNotFound: status = "path not found"; break;
    }
    io.out << "  " << pad(row.link->name, w1) << "  " << pad(paths[i], w2) << "  "
           << pad(cfg::to_string(row.link->relationship), 12) << "  " << status << "\n";
  }
  io.out << "\nRun `vossik link add --help` to add a link.\n";
  return ok_status();
}

}  // namespace

Status run(const fs::path& root, const LinkCommand& command, Streams io) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LinkCommand::Add>) return add(root, c, io);
        else if constexpr (std::is_same_v<T, LinkCommand::Remove>) return remove(root, c, io);
        else return list(root, c, io);
      },
      command.v);
}

Status write_manifest_atomically(const fs::path& manifest, std::string_view text) {
  fs::path temp = manifest;
  temp.replace_extension("toml.tmp");
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_path = temp;
  options.remove_temp_on_failure = false;
  auto file = platform::AtomicFile::create(manifest, options);
  if (!file.ok()) {
    const Error& e = file.error();
    return Error(e.root_cause(), e.sys_errno()).context("opening " + temp.string());
  }
  if (Status w = file->write(text); !w.ok()) {
    const Error& e = w.error();
    return Error(e.root_cause(), e.sys_errno()).context("writing manifest body");
  }
  if (Status c = file->commit(); !c.ok()) {
    const Error& e = c.error();
    if (e.message().rfind("renaming", 0) == 0)
      return Error(e.root_cause(), e.sys_errno())
          .context("renaming " + temp.string() + " -> " + manifest.string());
    return Error(e.root_cause(), e.sys_errno()).context("syncing manifest");
  }
  return ok_status();
}

LinkDaemonStatus probe_link_daemon(const fs::path& link_root) {
  LinkDaemonStatus status;
  auto read = daemon::read_lockfile(link_root);
  if (!read.ok()) {
    VOSSIK_WARN(kLogTarget, "lockfile read failed; treating as not running",
                log::field("error", read.error()));
    return status;
  }
  if (read->kind == daemon::LockfileRead::Kind::Unreadable) {
    VOSSIK_WARN(kLogTarget, "lockfile read failed; treating as not running",
                log::field("error", Error(read->message).context("reading " + read->path.string())));
    return status;
  }
  if (read->kind != daemon::LockfileRead::Kind::Present) return status;
  // The pid comes from a file: it is checked before any process is looked at.
  if (daemon::lockfile_pid_alive(read->lockfile)) {
    status.kind = LinkDaemonStatus::Kind::Running;
    status.port = read->lockfile.port;
  } else {
    status.kind = LinkDaemonStatus::Kind::Stale;
    status.pid = read->lockfile.pid;
  }
  return status;
}

}  // namespace vossik::cli::link
