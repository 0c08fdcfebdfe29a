// The whole-tree pass: brings the index of one project root up to date with
// what is on disk. Snapshot, walk and classify, parse on the data-parallel
// pool while one writer thread commits, then plug-in stages, resolution and
// counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::pipeline {

struct IndexStats {
  std::uint64_t files_seen = 0;
  std::uint64_t parse_count = 0;
  std::uint64_t stat_skipped = 0;
  std::uint64_t reclassified = 0;
  std::uint64_t hash_skipped = 0;
  std::uint64_t deleted = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t parse_errors = 0;
  std::uint64_t refs_resolved = 0;
  std::uint64_t refs_total = 0;
  std::uint64_t refs_resolved_total = 0;
  std::uint64_t outline_changed = 0;
  ResolveScope resolve_scope = ResolveScope::Skipped;
  std::uint64_t refs_invalidated = 0;
  std::uint64_t grant_reresolved = 0;
  // The final resolution gave way to a change that arrived while it ran
  // (`index_path`'s `resolve_yield`): its work is pending, for the caller's
  // next pass.
  bool resolution_deferred = false;

  friend bool operator==(const IndexStats&, const IndexStats&) = default;
};

// "IndexStats { files_seen: 3, parse_count: 3, ..., resolve_scope: Skipped, ... }".
std::string debug_string(const IndexStats& stats);

// The error of a run, by the stage that failed. Every kind but
// WriterPanicked, ControlUnavailable and Walk carries the database error.
class IndexRunError : public vossik::Error {
 public:
  enum class Kind {
    Snapshot,            // "loading snapshot: {error}"
    Writer,              // "writer thread: {error}"
    WriterPanicked,      // "writer thread panicked"
    ControlUnavailable,  // "resolve control refused: {refusal}"
    Walk,                // "walking {root}: {error}" (the root itself cannot be listed)
    PluginStage,         // "plug-in stage: {error}" (capability sync, activation digest, grant query)
    Resolution,          // "resolving references: {error}"
    Counts,              // "counting references: {error}"
  };

  static IndexRunError snapshot(db::IndexError e);
  static IndexRunError writer(db::IndexError e);
  static IndexRunError writer_panicked();
  static IndexRunError control_unavailable(LeaseRefusal refusal);
  static IndexRunError walk(const std::filesystem::path& root, const vossik::Error& e);
  static IndexRunError plugin_stage(db::IndexError e);
  static IndexRunError resolution(db::IndexError e);
  static IndexRunError counts(db::IndexError e);

  Kind kind() const { return kind_; }
  // The database error of the kinds that carry one.
  const std::optional<db::IndexError>& cause() const { return cause_; }

 private:
  IndexRunError(Kind kind, std::string message) : vossik::Error(std::move(message)), kind_(kind) {}
  static IndexRunError with_cause(Kind kind, std::string_view prefix, db::IndexError e);
  Kind kind_;
  std::optional<db::IndexError> cause_;
};

using IndexRunResult = Result<IndexStats, IndexRunError>;

// Blocking. `conn` is the project's write connection; the writer thread uses
// it during the write phase and the caller before and after. `control` is
// used for the final resolution only (null: default_resolve_control()).
// `resolve_yield`, when given, is asked while the final resolution runs:
// true stops it, its work staying pending (`IndexStats::resolution_deferred`),
// so that a watcher writes the changes that came meanwhile first. A run
// whose grants moved resolves to its end whatever it says.
IndexRunResult index_path(db::Connection& conn, const std::filesystem::path& root,
                          const std::vector<plugins::ExtractorHandle>& extractors,
                          std::shared_ptr<const generations::PluginHost> host,
                          std::shared_ptr<ResolveControl> control, std::function<bool()> resolve_yield = {});

}  // namespace vossik::indexer::pipeline
