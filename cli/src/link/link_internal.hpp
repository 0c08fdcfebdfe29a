// `vossik link add|list|remove`: the `[[links]]` entries of `.vossik.toml`.
//
// `add` and `remove` edit the manifest as text: only the lines of the one
// `[[links]]` table that is appended or removed change; comments, blank lines,
// key order and every other table stay byte for byte. The edited text is
// re-read with the configuration reader and the link checks before it
// replaces the manifest atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands_internal.hpp"
#include "dispatch_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::link {

Status run(const std::filesystem::path& root, const LinkCommand& command, Streams io);

// Writes `text` to `<manifest>.tmp`-style sibling `.vossik.toml.tmp`, syncs it
// and renames it over `manifest`. The temporary file is created exclusively
// (a stale one is removed first, never followed).
Status write_manifest_atomically(const std::filesystem::path& manifest, std::string_view text);

struct LinkDaemonStatus {
  enum class Kind { Running, NotRunning, Stale };
  Kind kind = Kind::NotRunning;
  std::uint16_t port = 0;  // Running
  std::uint32_t pid = 0;   // Stale
};
// What the registration of the project at `link_root` says about its daemon;
// never fails (an unreadable registration is logged and counts as not running).
LinkDaemonStatus probe_link_daemon(const std::filesystem::path& link_root);

// "link '<name>' not found; existing: a, b" or "...: (none configured)".
Error link_not_found_error(const std::vector<std::string>& existing, std::string_view name);

// The text edits behind `add` and `remove`, on the manifest's text.
// `append_link_table` fails with "[[links]] is not an array of tables" or
// "link '<name>' already exists"; `remove_link_table` with the not-found error.
// Parse errors are returned as the TOML reader's error (the caller adds
// "parsing <path>").
Result<std::string> append_link_table(std::string_view text, std::string_view name,
                                      std::string_view path, std::string_view relationship,
                                      std::string_view description);
struct RemovedLink {
  std::string text;        // the edited manifest
  std::string stored_name; // the removed entry's name as written
};
Result<RemovedLink> remove_link_table(std::string_view text, std::string_view name);

}  // namespace vossik::cli::link
