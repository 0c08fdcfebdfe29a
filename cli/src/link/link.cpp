// `vossik link add|list|remove`.
#include "link/link_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "link/manifest_edit_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/package/link_approvals.hpp"
#include "vossik/package/store_paths.hpp"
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
  // The read is capped at the configuration's own size limit, and the error branches below come
  // before any use of the bytes.
  auto bytes = platform::read_regular_file_capped(manifest, cfg::kMaxConfigFileBytes);
  if (!bytes.ok()) {
    // A missing file is an answer, not a failure: `add` then starts from the default text and
    // `remove` reports that there is nothing to remove. Every other read error is passed on.
    if (bytes.error().sys_errno() == ENOENT) return std::optional<std::string>();
    const Error& e = bytes.error();
    return Error(e.root_cause(), e.sys_errno()).context("reading " + manifest.string());
  }
  // The line edits and the TOML reader work on this text, so bytes that are not UTF-8 are refused
  // here, before an edit could carry them into a rewritten manifest.
  if (!platform::is_valid_utf8(*bytes))
    return Error("stream did not contain valid UTF-8").context("reading " + manifest.string());
  return std::optional<std::string>(std::move(bytes).value());
}

// Re-reads the edited text as the configuration and checks its links.
Result<cfg::LinkResolution> validate_edit(const fs::path& root, const std::string& text) {
  auto config = cfg::parse_project_config(text);
  if (!config.ok()) return std::move(config).error().context("edited manifest fails to parse");
  // A link that resolution puts among the skipped ones is no error here. That is how `add` can
  // accept a path that does not exist yet and only warn about it.
  auto resolved = cfg::resolve_linked_projects(*config, root);
  if (!resolved.ok())
    return std::move(resolved).error().context("edited manifest fails validation");
  return std::move(resolved).value();
}

// The repository's text as `approve` shows it for a decision: control
// characters (C0, DEL and the C1 range) written as `\xNN`, so an escape
// sequence in a name or description cannot redraw what the user reads.
std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the last byte `next` is 0, which lies outside 0x80 to 0x9f, so a trailing 0xc2 is copied
    // as it is and nothing past the end is read.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\x{:02x}\\x{:02x}", c, next);
      // The second byte has been written already; without this step it would be copied raw on the
      // next turn.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Where an entry leads, as an approval records it: the canonical root when
// it resolved, else the path it names with its existing part canonical (a
// directory made there later is the one approved; a symbolic link put in
// its way is not).
Result<std::string> approval_target(const fs::path& root, const cfg::LinkConfig& link,
                                    const cfg::LinkResolution& resolution) {
  // Names are compared exactly, because the entry and the resolution come from the same
  // configuration text. A resolved root is preferred, since `approve` later compares the recorded
  // target with the one worked out here.
  for (const auto& resolved : resolution.resolved_links)
    if (resolved.name == link.name) return resolved.root.string();
  auto candidate = cfg::link_candidate_path(link, root);
  if (!candidate) {
    // With no candidate path there is nothing to record, so the call fails. The reason given is
    // the one resolution noted when it skipped the link, if it did.
    for (const auto& skipped : resolution.skipped_links)
      if (skipped.name == link.name) return Error("link '" + link.name + "' cannot be approved: " + skipped.reason);
    return Error("link '" + link.name + "' cannot be approved: its path does not lead anywhere");
  }
  return package::canonical_path_string(*candidate);
}

// Records `name` reaching `target` in this user's approvals for `root`;
// returns the file written.
Result<fs::path> record_link_approval(const fs::path& root, const std::string& name, const std::string& target) {
  auto store = package::resolve_user_store_root();
  if (!store.ok()) return Error(store.error().text());
  auto written = package::change_link_approvals(
      store.value(), root, [&](package::LinkApprovalRecord& record) { package::approve_link(record, name, target); });
  if (!written.ok()) return Error(written.error().text()).context("recording the approval of link '" + name + "'");
  return std::move(written).value();
}

// Runs in a fixed order: check the arguments, edit the text in memory, validate the edited text,
// record the approval, then write the manifest. A failure in any step before the write returns
// with the manifest untouched.
Status add(const fs::path& root, const LinkCommand::Add& a, Streams io) {
  VOSSIK_TRY_ASSIGN(cfg::LinkRelationship rel, cfg::parse_link_relationship(a.relationship));
  if (platform::ascii_iequal(a.name, "primary"))
    return Error("name '" + a.name + "' is reserved (matching is case-insensitive)");
  // Trimming serves this test only: a name of nothing but whitespace is refused, and any other
  // name goes on exactly as typed.
  if (platform::trim_unicode_whitespace(a.name).empty())
    return Error("link name must not be empty");

  const fs::path manifest = manifest_path(root);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> existing, read_manifest(manifest));
  // With no manifest the edit starts from the default configuration text, so the first `add` in a
  // project creates a file holding those defaults plus the new table.
  std::string text = existing ? std::move(*existing) : std::string(cfg::kDefaultConfigText);

  auto edited = append_link_table(text, a.name, a.path, cfg::to_string(rel), a.description);
  if (!edited.ok()) {
    const std::string& m = edited.error().message();
    // The two prefixes mark errors about the links themselves, which already read well alone;
    // anything else is a TOML error and gets the file's path. `rfind(prefix, 0) == 0` is a
    // starts-with test. The choice hangs on the wording in `append_link_table`, so a reworded
    // message there changes what the user sees here.
    if (m.rfind("[[links]]", 0) == 0 || m.rfind("link '", 0) == 0) return std::move(edited).error();
    return std::move(edited).error().context("parsing " + manifest.string());
  }
  VOSSIK_TRY_ASSIGN(cfg::LinkResolution resolution, validate_edit(root, *edited));
  // The link the user types is the user's: it is approved before the
  // manifest names it, so a failed approval leaves the manifest as it was.
  const cfg::LinkConfig written{a.name, a.path, rel, a.description};
  VOSSIK_TRY_ASSIGN(std::string target, approval_target(root, written, resolution));
  VOSSIK_TRY_ASSIGN(fs::path record, record_link_approval(root, a.name, target));
  VOSSIK_TRY(write_manifest_atomically(manifest, *edited));

  io.out << "added link '" << a.name << "' -> " << a.path << " (" << cfg::to_string(rel)
         << ") in " << manifest.string() << "\n";
  io.out << "approved it reaching " << target << " for this project (recorded in " << record.string()
         << ")\n";
  // A missing path only warns, on the error stream, and the command still succeeds: by now both
  // the approval and the manifest are written.
  for (const auto& skipped : resolution.skipped_links) {
    if (skipped.name == a.name) {
      io.err << "warning: path doesn't exist on disk; link will be skipped at MCP startup ("
             << skipped.reason << ")\n";
      break;
    }
  }
  return ok_status();
}

// Edits and validates in memory, replaces the manifest, and only then touches the approvals, so a
// removal that fails keeps both the link and its approval.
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
  // Only success matters here, the resolution is dropped. The links that remain must still parse
  // and resolve, or the manifest is not replaced.
  VOSSIK_TRY(validate_edit(root, edited->text));
  VOSSIK_TRY(write_manifest_atomically(manifest, edited->text));
  io.out << "removed link '" << edited->stored_name << "' from " << manifest.string() << "\n";
  // An approval left behind would let a later commit bring the link back
  // approved. Withdrawing it is best effort: the link is gone either way.
  if (auto store = package::resolve_user_store_root(); store.ok()) {
    const auto approvals = package::read_link_approvals(store.value(), root);
    // The comparison is exact, so it uses the name as the manifest stored it and not the one typed
    // on the command line.
    const bool held = std::any_of(approvals.record.links.begin(), approvals.record.links.end(),
                                  [&](const package::LinkApproval& l) { return l.name == edited->stored_name; });
    // The record is rewritten only if it loaded and holds this link. Removing a link that was
    // never approved thus leaves the approvals alone.
    if (approvals.status == package::LinkApprovalsStatus::kLoaded && held)
      (void)package::change_link_approvals(store.value(), root, [&](package::LinkApprovalRecord& record) {
        package::withdraw_link(record, edited->stored_name);
      });
  }
  return ok_status();
}

// Resolves without regard to approvals, since the entry to approve is usually one that is held
// back. It prints where the link leads before it records anything, and does not ask for
// confirmation: running the command is the consent.
Status approve(const fs::path& root, const LinkCommand::Approve& a, Streams io) {
  VOSSIK_TRY_ASSIGN(cfg::Config config, cfg::Config::load(root));
  VOSSIK_TRY_ASSIGN(cfg::LinkResolution resolution, cfg::resolve_linked_projects(config, root));
  const cfg::LinkConfig* link = nullptr;
  std::vector<std::string> names;
  for (const auto& entry : config.links) {
    names.push_back(entry.name);
    // The first entry that matches without regard to ASCII case wins, so `Docs` finds `docs`. The
    // loop runs on after a match, but the collected names are used only by the not-found error.
    // `link` points into `config.links`, which must not change after this.
    if (link == nullptr && platform::ascii_iequal(entry.name, a.name)) link = &entry;
  }
  if (link == nullptr) return link_not_found_error(names, a.name);
  VOSSIK_TRY_ASSIGN(std::string target, approval_target(root, *link, resolution));

  // Affects the wording alone; a target that does not exist yet can still be approved.
  const bool exists = std::any_of(resolution.resolved_links.begin(), resolution.resolved_links.end(),
                                  [&](const cfg::ResolvedLink& r) { return r.name == link->name; });
  io.out << "link '" << shown(link->name) << "' (path `" << shown(link->path) << "`, "
         << cfg::to_string(link->relationship) << ") reaches " << shown(target)
         << (exists ? "" : " (which does not exist yet)") << "\n";
  if (!package::path_is_within(target, root))
    io.out << "  outside this project: once approved, vossik-mcp starts a daemon there that indexes its files "
              "and writes "
           << shown((fs::path(target) / ".vossik").string()) << "/, and agents can read every file it indexes\n";
  if (!link->description.empty())
    io.out << "  description shown to agents: " << shown(link->description) << "\n";

  auto store = package::resolve_user_store_root();
  if (!store.ok()) return Error(store.error().text());
  const auto approvals = package::read_link_approvals(store.value(), root);
  // Name and target are checked together. If `lib` was approved reaching /a/lib and the manifest
  // now leads to /b/lib, the old approval does not count and a new one is recorded below. A record
  // that did not load counts as not approved.
  if (approvals.status == package::LinkApprovalsStatus::kLoaded &&
      package::link_approved(approvals.record, link->name, target)) {
    io.out << "already approved for " << root.string() << " (recorded in "
           << package::link_approvals_file_path(store.value(), root).string() << ")\n";
    return ok_status();
  }
  VOSSIK_TRY_ASSIGN(fs::path record, record_link_approval(root, link->name, target));
  io.out << "approved link '" << link->name << "' -> " << target << " for " << root.string() << " (recorded in "
         << record.string() << ")\n";
  return ok_status();
}

// Pads to `width` characters (UTF-8 aware); longer text is never cut.
std::string pad(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. "é" is 0xC3 0xA9: the
    // first counts and the second does not, so padding it to 4 adds 3 spaces.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(s);
  // The test also guards the subtraction, which is unsigned and would wrap to a huge count for
  // longer text.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The order matters: `list` uses the value as an index into `kWords` for the JSON status, so a new
// state needs its word at the same position there.
enum class RowStatus { Running, Stale, NotRunning, PathNotFound, NotApproved };

// Builds one row per configured link, in manifest order, and then prints the rows as JSON or as a
// table. Links that are held back appear too, with the command that approves them.
Status list(const fs::path& root, const LinkCommand::List& l, Streams io) {
  VOSSIK_TRY_ASSIGN(cfg::Config config, cfg::Config::load(root));
  VOSSIK_TRY_ASSIGN(cfg::LinkResolution resolution, cfg::resolve_approved_links(config, root));

  // The pointers lead into `config` and `resolution`, so both must outlive the rows unchanged.
  // `canonical` stays empty for a link that was skipped, and `daemon` has meaning only for one
  // that was probed.
  struct Row {
    const cfg::LinkConfig* link;
    std::optional<fs::path> canonical;
    RowStatus status = RowStatus::NotRunning;
    LinkDaemonStatus daemon;
    const cfg::UnapprovedLink* unapproved = nullptr;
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
    for (const auto& u : resolution.unapproved_links)
      if (u.name == link.name) row.unapproved = &u;
    // Tested before `resolved`, so that the probe below is never reached for a link the user has
    // not approved.
    if (row.unapproved != nullptr) {
      // Not followed: not even its registration is read.
      row.canonical = row.unapproved->root;
      row.status = RowStatus::NotApproved;
    } else if (resolved != nullptr) {
      row.canonical = resolved->root;
      row.daemon = probe_link_daemon(resolved->root);
      row.status = row.daemon.kind == LinkDaemonStatus::Kind::Running ? RowStatus::Running
                   : row.daemon.kind == LinkDaemonStatus::Kind::Stale ? RowStatus::Stale
                                                                       : RowStatus::NotRunning;
    } else {
      // Any skipped link gets this one status, whatever the reason resolution gave for skipping
      // it.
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
      // The repository's words to agents wait for the user's approval.
      o["description"] = row.unapproved ? std::string() : row.link->description;
      static constexpr const char* kWords[] = {"running", "stale", "not_running",
                                               "path_not_found", "not_approved"};
      o["status"] = kWords[static_cast<int>(row.status)];
      // The key is present for each link and null unless the daemon runs, whereas `orphaned_pid`
      // appears only on stale links.
      o["port"] = row.status == RowStatus::Running ? nlohmann::ordered_json(row.daemon.port)
                                                   : nlohmann::ordered_json(nullptr);
      if (row.status == RowStatus::Stale) o["orphaned_pid"] = row.daemon.pid;
      if (row.unapproved) {
        o["not_approved_reason"] = row.unapproved->reason;
        o["approve_command"] = row.unapproved->approve_command;
      }
      report["links"].push_back(std::move(o));
    }
    // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would
    // throw, for instance on a path whose bytes are not UTF-8.
    io.out << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
           << "\n";
    return ok_status();
  }

  // Comes after the JSON branch, so with `--json` an empty configuration still prints a report,
  // with an empty `links` array.
  if (rows.empty()) {
    io.out << "No links configured for " << root.string() << ".\n";
    io.out << "Add one with: vossik link add <name> <path>\n";
    return ok_status();
  }
  // The columns start at 4 and 8 and grow to the longest entry: names `db` and `frontend` give a
  // first column of 8.
  std::size_t w1 = 4, w2 = 8;
  std::vector<std::string> paths;
  for (const auto& row : rows) {
    // A link with no canonical path shows the path as the manifest writes it. `paths` stays
    // parallel to `rows`, and the printing loop relies on that.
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
      case RowStatus::NotApproved: status = "not approved: " + row.unapproved->approve_command; break;
    }
    io.out << "  " << pad(row.link->name, w1) << "  " << pad(paths[i], w2) << "  "
           << pad(cfg::to_string(row.link->relationship), 12) << "  " << status << "\n";
  }
  if (!resolution.unapproved_links.empty())
    io.out << "\nA link that is not approved is not followed: nothing is indexed, started or served there. "
              "Check where it leads before you approve it.\n";
  io.out << "\nRun `vossik link add --help` to add a link.\n";
  return ok_status();
}

}  // namespace

// The final `else` stands for `List`. A new alternative in `LinkCommand` needs its own branch, or
// it falls through to `list`.
Status run(const fs::path& root, const LinkCommand& command, Streams io) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LinkCommand::Add>) return add(root, c, io);
        else if constexpr (std::is_same_v<T, LinkCommand::Remove>) return remove(root, c, io);
        else if constexpr (std::is_same_v<T, LinkCommand::Approve>) return approve(root, c, io);
        else return list(root, c, io);
      },
      command.v);
}

Status write_manifest_atomically(const fs::path& manifest, std::string_view text) {
  fs::path temp = manifest;
  // `replace_extension` swaps `.toml` and adds the dot itself, turning `.vossik.toml` into
  // `.vossik.toml.tmp`. The temporary file is a sibling because a rename replaces a file
  // atomically only within one file system.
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
    // One commit covers both the sync and the rename, and only the start of the message tells
    // which of them failed. The error is rebuilt from its root cause so that it names both paths.
    if (e.message().rfind("renaming", 0) == 0)
      return Error(e.root_cause(), e.sys_errno())
          .context("renaming " + temp.string() + " -> " + manifest.string());
    return Error(e.root_cause(), e.sys_errno()).context("syncing manifest");
  }
  return ok_status();
}

// Fills only the field that belongs to the result: `port` for a running daemon, `pid` for a stale
// one. The other paths return the default, not running with both at 0.
LinkDaemonStatus probe_link_daemon(const fs::path& link_root) {
  LinkDaemonStatus status;
  auto read = daemon::read_registration(link_root);
  if (!read.ok()) {
    VOSSIK_WARN(kLogTarget, "lockfile read failed; treating as not running",
                log::field("error", read.error()));
    return status;
  }
  // A read that succeeds can still report a registration it could not make sense of, so this case
  // is logged apart from the failed read above.
  if (read->kind == daemon::RegistrationRead::Kind::Unreadable) {
    VOSSIK_WARN(kLogTarget, "lockfile read failed; treating as not running",
                log::field("error", Error(read->message).context("reading " + read->path.string())));
    return status;
  }
  // No registration is the ordinary state of a project without a daemon, so nothing is logged.
  if (read->kind != daemon::RegistrationRead::Kind::Present) return status;
  // The pid comes from a file: it is checked before any process is looked at.
  if (daemon::registration_pid_alive(read->registration)) {
    status.kind = LinkDaemonStatus::Kind::Running;
    status.port = read->registration.port;
  } else {
    status.kind = LinkDaemonStatus::Kind::Stale;
    status.pid = read->registration.pid;
  }
  return status;
}

}  // namespace vossik::cli::link
