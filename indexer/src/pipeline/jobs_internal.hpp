// The per-file decision of a run (skip, unchanged, or a job for one of the
// two tasks) and the messages every producer sends to the writer thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "files/content_hash_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "pipeline/snapshot_internal.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::resolve {
struct ModuleFacts;
}

namespace vossik::indexer::pipeline {

// A file parsed by a built-in extractor.
struct BuiltinRoute {
  plugins::ExtractorHandle extractor;
};
// A file extracted by a plug-in package; the component name is its language.
struct PackageRoute {
  std::string component;
  generations::PackageHandle package;
};

// What a job of either task holds of its walked file. The absolute path is
// kept as its text: a `std::filesystem::path` also holds each of its
// components as a path of its own, 568 bytes a job on the mixed corpus
// against 112 for the text, and a run holds every job of the tree until the
// write phase ends (140,240 jobs at four copies: 80 MB).
struct FileJob {
  std::string abs_path;
  std::string rel_path;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  // The root's file-size limit, which the read keeps to.
  std::uint64_t size_limit = files::effective_file_size_limit();
  // The id the file's new row takes (`assign_walk_order_ids`); 0 for the
  // next free one.
  std::int64_t file_id = 0;
};

struct ParseJob : FileJob {
  std::variant<BuiltinRoute, PackageRoute> route;
  std::shared_ptr<const generations::PluginHost> host;  // with a PackageRoute
};

struct TextOnlyJob : FileJob {
  std::string lang;  // file_extension_lower of the path
};

// Skip reasons, in the order they are tested.
inline constexpr std::string_view kSkipMetadataError = "metadata error";
inline constexpr std::string_view kSkipNotUnderRoot = "path is not under root";
inline constexpr std::string_view kSkipTooLarge = "too large";

struct FileVerdict {
  enum class Kind { Skip, Unchanged, Parse, TextOnly };
  Kind kind = Kind::Skip;
  std::string reason;       // Skip
  std::string stored_path;  // every kind but the first two skips
  std::optional<ParseJob> parse;
  std::optional<TextOnlyJob> text;
  bool reclassified = false;
};

// The decision for one walked file. Reads metadata only, never content.
// `size_limit` is the root's file-size limit (`IgnoreContext::file_size_limit`).
FileVerdict classify_walked_file(const std::filesystem::path& walked_path,
                                 const std::filesystem::path& root, const FileSnapshot& snapshot,
                                 const std::vector<plugins::ExtractorHandle>& extractors,
                                 const std::shared_ptr<const generations::PluginHost>& host,
                                 std::uint64_t size_limit = files::effective_file_size_limit());

// Everything the writer needs to (re)write one file.
struct FileFacts {
  std::string path;
  std::string lang;
  std::string content;
  std::vector<std::string> diagnostic_codes;
  std::variant<plugins::ExtractOutput, std::string> extraction;  // output or failure text
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  files::ContentHash content_hash{};
  bool text_only = false;
  std::optional<files::ContentHash> outline_hash;
  std::int64_t file_id = 0;  // the job's
  // A Python file's module facts (resolve::read_python_module_facts), read
  // on the pool where the file may be a rewrite; the writer reads them
  // there otherwise.
  std::shared_ptr<const resolve::ModuleFacts> python_facts;
  // And those of the text stored for its path when it was read, with that
  // text's hash: the writer takes them while the stored row is still that.
  std::shared_ptr<const resolve::ModuleFacts> stored_python_facts;
  files::ContentHash stored_python_hash{};

  bool extraction_failed() const { return extraction.index() == 1; }
  const std::string* failure() const { return std::get_if<std::string>(&extraction); }
  const plugins::ExtractOutput* output() const { return std::get_if<plugins::ExtractOutput>(&extraction); }
};

// A refresh of a stored row whose content is unchanged.
struct StatTouch {
  std::string path;
  std::string lang;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  bool text_only = false;
};

// A job's file as the writer takes it: read with the content hash `hash`,
// its facts with the job's path, stat fields and id; its stat fields alone
// when the stored row holds that content.
FileFacts job_facts(const FileJob& job, std::string lang, std::string content, const files::ContentHash& hash,
                    bool text_only);
StatTouch job_touch(const FileJob& job, std::string lang, bool text_only);

// The message to the writer thread; facts live behind their own allocation.
// `BatchEnd` carries no file: its sender has sent everything of one piece of
// work (a watcher's debounced batch of events, a re-walk), so the writer
// commits what it holds at once instead of waiting out its batch window.
struct FileUpdate {
  enum class Kind { Facts, Touch, Deleted, BatchEnd };
  Kind kind = Kind::Deleted;
  std::unique_ptr<FileFacts> facts;  // Facts
  std::optional<StatTouch> touch;    // Touch
  std::string deleted_path;          // Deleted

  static FileUpdate make_facts(FileFacts f) {
    FileUpdate u;
    u.kind = Kind::Facts;
    u.facts = std::make_unique<FileFacts>(std::move(f));
    return u;
  }
  static FileUpdate make_touch(StatTouch t) {
    FileUpdate u;
    u.kind = Kind::Touch;
    u.touch = std::move(t);
    return u;
  }
  static FileUpdate make_deleted(std::string path) {
    FileUpdate u;
    u.kind = Kind::Deleted;
    u.deleted_path = std::move(path);
    return u;
  }
  static FileUpdate make_batch_end() {
    FileUpdate u;
    u.kind = Kind::BatchEnd;
    return u;
  }
  bool failed_facts() const { return kind == Kind::Facts && facts && facts->extraction_failed(); }
};

}  // namespace vossik::indexer::pipeline
