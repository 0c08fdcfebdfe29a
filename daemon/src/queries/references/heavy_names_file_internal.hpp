// The heaviest names kept across the daemon's restarts: a small file beside
// the index naming the names the last run kept, for the committed state it
// kept them for. Weighing the names takes a walk of every unresolved
// reference's index entry (4.7 million on the 35,000-file corpus, 1.3-1.5 s
// in the daemon beside the overview's first reads), and a heavy name's first
// page asked before the names are read lists its whole population itself
// (190-370 ms there); with the file a daemon started on the same state reads
// those names at once.
// The names' references are always read from the index; what a reply takes
// from the file are counts of the state it names, which the index would give
// the same (a page's name fallbacks, a symbol row's name-fallback counts).
//
// It is used only for the state it names (the index's incarnation, commit
// nonce and revision all equal: the writer renews the nonce with every
// commit, so an index changed under a stopped daemon, or replaced, never
// matches) and for the same limits; it is written whole beside its target
// and renamed over it, and a file that does not parse to the end or whose
// checksum differs is not used (so it is not synced: what a crash leaves of
// it is refused).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queries/references/name_fallback_internal.hpp"
#include "vossik/daemon/records/content_revision.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

// The first references of one symbol in page order (resolved first, by
// path, line, column and id), with its population's counts: its first pages
// are answered from them before its name is read.
struct FirstReferences {
  enum : std::uint8_t { kResolved = 1, kTest = 2, kCall = 4 };
  std::int64_t symbol = 0;
  // The population as the aggregate statement sums it (not a test, resolved
  // and not a test, a test, resolved and a test), of every reference and of
  // the calls alone.
  std::array<std::uint64_t, 4> all{};
  std::array<std::uint64_t, 4> calls{};
  // Each with its flags; `whole` when they are all of its references.
  std::vector<std::pair<std::int64_t, std::uint8_t>> refs;
  bool whole = false;
  friend bool operator==(const FirstReferences&, const FirstReferences&) = default;
};

struct HeavyNamesFile {
  using Name = std::pair<std::string, std::string>;  // (name, language)
  ContentRevision revision;
  // The limits the names were chosen under (`NameRefLists`'s).
  std::size_t max_rows = 0;
  std::size_t min_unresolved = 0;
  // Heaviest first.
  std::vector<Name> names;
  // For each name, or for none: how many of its references are name
  // fallbacks of a symbol outside a type (unresolved, of a kind that
  // symbol's kind filter admits), which a page of such a symbol counts
  // before the name is read (a walk of the name's 113,000 index entries on
  // the 35,000-file corpus, 18-27 ms, 1.2 million on four copies of it).
  std::vector<std::uint64_t> fallbacks;
  // For each name, or for none: its unresolved references grouped as a
  // symbol row's name-fallback counts read them (by kind, and a plain call's
  // qualifier), or none for a name whose groups were not known. A row of a
  // heavy name asked before the name is read counted them off the index of
  // unresolved references: 453,000 entries for C# `Assert` on four copies
  // of the mixed corpus, 300-500 ms, the daemon's first reference page there.
  std::vector<std::optional<std::vector<NameFallbackGroup>>> groups;
  // The most groups a name keeps (its unresolved plain calls bear a
  // qualifier each): past them it keeps none, so that the file stays far
  // below the size it is read up to with every heavy name's groups.
  static constexpr std::size_t kMostGroups = 1'000;
  // The first references of the symbols of these names with more resolved
  // references than a page lists before its name is read (each name's
  // heaviest few, `kMostFirstSymbols`): a daemon's first page of sympy's `S`
  // waited 1.1-1.9 s on four copies of the mixed corpus behind the names
  // read ahead of it, which a page of its first references read by id skips.
  std::vector<FirstReferences> first_references;
  static constexpr std::size_t kMostFirstSymbols = 8;
  // Four pages of 50, the default limit of a page.
  static constexpr std::size_t kFirstReferences = 200;
  friend bool operator==(const HeavyNamesFile&, const HeavyNamesFile&) = default;
};

// The file kept beside the index at `db` (none for an index without a file).
std::optional<std::filesystem::path> heavy_names_path(const std::string& db);

std::string render_heavy_names(const HeavyNamesFile& kept);
// None unless `text` is a whole file as `render_heavy_names` writes it.
std::optional<HeavyNamesFile> parse_heavy_names(std::string_view text);

// Writes `kept` to `path` atomically (a temporary file renamed over it).
Status write_heavy_names(const std::filesystem::path& path, const HeavyNamesFile& kept);
// The names kept at `path` for the state `revision` under these limits;
// none when the file is missing, unreadable, damaged or for anything else.
std::optional<HeavyNamesFile> read_heavy_names_file(const std::filesystem::path& path, const ContentRevision& revision,
                                                   std::size_t max_rows, std::size_t min_unresolved);
// Its names alone.
std::optional<std::vector<HeavyNamesFile::Name>> read_heavy_names(const std::filesystem::path& path,
                                                                 const ContentRevision& revision,
                                                                 std::size_t max_rows, std::size_t min_unresolved);

}  // namespace vossik::daemon
