// The index walk's verdict on single paths, for readers outside the indexer
// that must tell why a file is not in the index. The walker itself decides
// with the same rules, so a path is walked exactly when its state is Walked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vossik::indexer::files {

struct IgnoreContext;

struct WalkState {
  enum class Kind {
    Walked,
    Unprovable,  // the rules cannot be evaluated for it (outside the root)
    NonUtf8Name,
    SkipDir,
    Hidden,
    Symlink,
    NestedCheckout,
    ExtraIgnores,
    IgnoreFile,
    TooLarge,
  };
  Kind kind = Kind::Walked;
  std::string name;          // SkipDir: the skip name
  bool conditional = false;  // SkipDir: an ecosystem build directory
  std::string prefix;        // SkipDir/Hidden/Symlink/NestedCheckout/NonUtf8Name: the path up to it
  bool is_dir = false;       // Hidden
  std::uint64_t size = 0;    // TooLarge
  std::uint64_t cap = 0;     // TooLarge
};

// "walked", "unprovable", "non_utf8_name", "skip_dir", "hidden", "symlink",
// "nested_checkout", "extra_ignores", "ignore_file", "too_large".
std::string_view walk_state_name(const WalkState& state);

// The walk rules of a root: its ignore files, skipped directories, extra
// ignores and file-size limit, read once (ignore files lazily, per
// directory). A root outside any repository has no repository rules. Never
// fails: what cannot be read proves less.
using WalkClassifier = std::shared_ptr<const IgnoreContext>;
WalkClassifier build_walk_classifier(const std::filesystem::path& root);
// The walk rules alone for a root-relative '/'-separated path; whether it is a
// directory is read from the disk (no link followed).
WalkState classify_walk_rules(const IgnoreContext& rules, std::string_view rel_path);
// The rules, then the size: a file larger than the root's file-size limit is
// too large. Unreadable metadata skips the size test.
WalkState classify_walk_path(const IgnoreContext& rules, std::string_view rel_path);
// The file-size limit of the root in bytes: larger files are not indexed.
std::uint64_t walk_file_size_limit(const IgnoreContext& rules);

using SkipContext = WalkClassifier;
SkipContext index_skip_context(const std::filesystem::path& root);

// `walk_state_name(classify_walk_path(...))`.
std::string_view path_walk_state(const SkipContext& context, std::string_view rel_path);

}  // namespace vossik::indexer::files
