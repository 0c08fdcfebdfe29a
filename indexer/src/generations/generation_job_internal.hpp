// The plug-in generation builder's per-file job: the index run's per-file
// decision and task bodies without a snapshot, plus a check that the file did
// not change while it was extracted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vossik/indexer/generations/generations.hpp"
#include "pipeline/jobs_internal.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::pipeline {

struct FileStat {
  std::string path;  // the stored path given
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// A stored path with the stat recorded when the generation was planned.
struct BuildItem {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

struct BuildFileOutcome {
  enum class Kind { NotIndexed, Vanished, NoFacts, Upsert, Failed, Changed };
  Kind kind = Kind::NoFacts;
  std::string text;  // NotIndexed reason, Vanished "before"/"after", Failed message
  std::unique_ptr<FileFacts> facts;  // Upsert
  std::uint64_t size = 0;            // Changed: the current stat
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

// Runs between the task body and the stat after it (tests edit the file there).
using AfterExtractHook = std::function<void(const std::filesystem::path& abs_path)>;

// Never fails: every problem is an outcome.
BuildFileOutcome process_walked_file(const BuildItem& item, const std::filesystem::path& root,
                                     const std::vector<plugins::ExtractorHandle>& extractors,
                                     const std::shared_ptr<const generations::PluginHost>& host,
                                     const AfterExtractHook& after_extract = {});

// Stats every stored path on the pool; unreadable paths are left out, the
// order of the input is kept.
std::vector<FileStat> par_stat_helper(const std::filesystem::path& root,
                                      const std::vector<std::string>& stored_paths);

}  // namespace vossik::indexer::pipeline
