// The package container (`.qar`): a 16-byte header, a table of (path, size)
// records in strictly ascending path order, then the payloads back to back
// and nothing after them. The reader refuses every deviation, so a set of
// entries has exactly one accepted byte form; the writer produces it and
// proves it by reading its own output back.
//
//   offset 0  "QARK" | u16 major (1) | u16 minor (0 or 1) | u16 0 | u16 0
//          12 u32 entry count
//          16 per entry: u32 path length, path, u64 payload size
//   then the payloads in table order.                 (all little-endian)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"

namespace vossik::package {

using abi::Refusal;
using abi::RefusalOr;

inline constexpr std::uint16_t PACKAGE_FORMAT_MAJOR = 1;
inline constexpr std::uint16_t PACKAGE_FORMAT_MINOR = 1;
inline constexpr std::uint32_t MAX_ENTRIES = 16384;
inline constexpr std::uint32_t MAX_PATH_BYTES = 512;
inline constexpr std::uint32_t MAX_PATH_SEGMENTS = 16;
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 67108864;  // 64 MiB

struct ContainerEntry {
  std::string path;
  // A view into the bytes given to `read_container`: the caller keeps them
  // alive and unchanged while the container is in use.
  std::string_view payload;
};

struct PackageContainer {
  std::vector<ContainerEntry> entries;  // ascending path order
  std::uint16_t format_major = PACKAGE_FORMAT_MAJOR;
  std::uint16_t format_minor = PACKAGE_FORMAT_MINOR;
};

// One entry to be written: a path and its bytes.
struct PackageEntry {
  std::string path;
  std::string payload;
};

RefusalOr<PackageContainer> read_container(std::string_view bytes);

// Entries in any order; the same set always gives the same bytes.
RefusalOr<std::string> write_container(const std::vector<PackageEntry>& entries);

// The first entry whose path equals `path` byte for byte, or null.
const ContainerEntry* container_entry(const PackageContainer& container, std::string_view path);

// A relative path of at most 512 bytes and 16 "/"-separated segments, each
// non-empty, not "." or "..", made of A-Z a-z 0-9 "-" "_" ".", not ending in
// "." and not a reserved device name. Returns an owned copy.
RefusalOr<std::string> validate_entry_path(std::string_view path);

// Whether the part of `segment` before its first "." (shorter than 16 bytes)
// is, ignoring ASCII case, con, prn, aux, nul, com1-com9 or lpt1-lpt9.
bool is_windows_reserved_name(std::string_view segment);

// The ASCII-lower-cased text after the last "." of the last segment, or none
// (no "." or nothing after it).
std::optional<std::string> entry_extension(std::string_view path);

// A file directly below "queries/" whose extension is "scm".
bool is_query_file(std::string_view path);

// `refusal` with its witness replaced by `name`.
Refusal package_error_with_name(Refusal refusal, std::string_view name);

// The one way to turn an entry path into a place on disk: `root` joined with
// the path after `validate_entry_path` has accepted it again. The path rules
// already rule out escaping `root` (no absolute paths, no "." or ".."
// segments, no byte outside [A-Za-z0-9._-/]); every writer of entries to disk
// goes through here so that stays true whatever produced the path.
RefusalOr<std::filesystem::path> join_entry_path(const std::filesystem::path& root,
                                                 std::string_view entry_path);

}  // namespace vossik::package
