// The `vossik plugin` commands: the two dispatchers, the file and user
// commands, and the package-file routines they share.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands_internal.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/manifest_records.hpp"
#include "vossik/package/package_file.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

// ---------------------------------------------------------------------------
// Dispatchers

// `pack`, `inspect`, `validate`, `digest`, `install`, `trust`, `sign`, `key`,
// `catalog`: runs one, then prints the closing stability line (not after
// `inspect --json`) and returns the command's result.
Status run_plugin_file_command(const PluginCommand& command, std::ostream& out);

// ---------------------------------------------------------------------------
// Package files

// The whole file, bounded by MAX_PACKAGE_BYTES (with the package format).
using package::read_package_file;

// Container and manifest; the container's entries are views into `bytes`.
struct ParsedPackage {
  package::PackageContainer container;
  package::Manifest manifest;
};
Result<ParsedPackage> parse_package_bytes(std::string_view bytes);

// A package file opened and held to the identity the operator pinned.
struct PinnedPackage {
  package::OpenedPackage package;
  std::filesystem::path path;
  std::string bytes;
  std::string pinned;
  // "the bytes were read from {path} and parsed here; ..."
  std::string source_note;
};
Result<PinnedPackage> open_package_expecting_digest(const std::filesystem::path& path,
                                                    const std::string& expected);

// `<parent>/<name>.qar` of the canonical directory.
Result<std::filesystem::path> default_package_path(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// File commands

Status plugin_pack(const PluginCommand::Pack& command, std::ostream& out);
Status plugin_validate(const std::filesystem::path& package, std::ostream& out);
Status plugin_digest(const std::filesystem::path& package, std::ostream& out);
Status plugin_inspect(const std::filesystem::path& package, bool json, std::ostream& out);
Status plugin_sign(const PluginCommand::Sign& command, std::ostream& out);
Status plugin_key(const KeyCommand& command, std::ostream& out);

// ---------------------------------------------------------------------------
// User commands

Status plugin_trust(const TrustCommand& command, std::ostream& out);
Status plugin_install(const PluginCommand::Install& command, std::ostream& out);
Status plugin_catalog(const std::optional<std::string>& source, std::ostream& out);

// The trust-effect text `sign`, `key generate` and the trust commands print.
extern const std::string_view kTrustEffectText;

}  // namespace vossik::cli::plugin
