// The ignore-file decision shared by the walker and the single-path verdicts.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "walk/ignore_rules_internal.hpp"

namespace vossik::indexer::files {

// A directory record built now, not cached. `readable` tells whether the
// directory's metadata could be read.
std::shared_ptr<const DirectoryRecord> build_directory_record(const IgnoreContext& ctx,
                                                              const std::filesystem::path& dir,
                                                              bool* readable);

// The decision of the ignore files for `full` (relative to the bound) itself.
// recs[i] is the record of the directory that holds component i of `full`
// (recs[0] the bound's); per kind the nearest matching directory decides,
// then the kinds in precedence order, then the global excludes.
IgnoreMatch decide_ignore_files(const IgnoreContext& ctx, std::span<const DirectoryRecord* const> recs,
                                std::string_view full, bool is_dir);

// The root relative to the bound ("" when they are the same).
std::string root_below_bound(const IgnoreContext& ctx);
std::string join_rel(std::string_view a, std::string_view b);

}  // namespace vossik::indexer::files
