// Small pieces tool handlers call while they build a reply: the wording of
// a withheld name-fallback count, two refusals, a path made relative to a
// project root, the line-span test of a read target, and whether a file
// differs from its indexed copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"

namespace vossik::mcp_server {

// One of the three fixed texts, by the daemon's reason code (exact match).
std::string_view unmeasured_reason_text(std::string_view code);

ToolError whole_word_expression_unsupported_error(std::string_view query);
ToolError resolution_filter_unavailable_error();

// `path` relative to `root` with "/" between components (directory names
// compared ignoring ASCII case); unchanged when relative or not below root.
std::string root_relative_path(std::string_view root, std::string_view path);

// "a.rs:12", "a.rs:12-40", "C:\a.rs:7" and "a.rs:-" name a line span.
bool is_line_span_target(std::string_view target);

struct IndexedFileRecord {
  std::int64_t mtime_ns = 0;
  std::optional<std::vector<std::uint8_t>> content_hash;  // 16 bytes, low half first
};
// True when the file changed or cannot be shown unchanged; the content is
// read only when the modification times differ. The file is opened without
// following a link and without blocking, regular files only.
bool file_changed_since_indexed(const IndexedFileRecord& record, const std::filesystem::path& path,
                                std::optional<std::int64_t> current_mtime_ns);
// Whether the file's bytes hash (XXH3-128) to something other than `stored`
// (16 bytes, low half first; any other length differs); none when the file
// cannot be read. Opened as above.
std::optional<bool> file_hash_differs(const std::vector<std::uint8_t>& stored, const std::filesystem::path& path);

}  // namespace vossik::mcp_server
