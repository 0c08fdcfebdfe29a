// The index walk's verdict on single paths, for readers outside the indexer
// that must tell why a file is not in the index.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace vossik::indexer::files {

struct IgnoreContext;

// The walk rules of a root: its ignore files, skipped directories, extra
// ignores and file-size limit, read once. A root outside any repository has
// no repository rules. Never fails.
using SkipContext = std::shared_ptr<const IgnoreContext>;
SkipContext index_skip_context(const std::filesystem::path& root);

// The walk's verdict on a root-relative, "/"-separated path, by name:
// "walked", "unprovable", "non_utf8_name", "skip_dir", "hidden", "symlink",
// "nested_checkout", "extra_ignores", "ignore_file" or "too_large".
std::string_view path_walk_state(const SkipContext& context, std::string_view rel_path);

}  // namespace vossik::indexer::files
