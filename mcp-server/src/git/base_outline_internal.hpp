// A file's symbol outline as it was at a base revision: its bytes from git,
// parsed on the spot by the built-in extractors (nothing is stored).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::mcp_server {

struct BaseSymbol {
  std::string name;
  std::string kind;
  std::optional<std::string> signature;
  // "exported", "module", "file", "local" or "unknown".
  std::optional<std::string> visibility;
  std::uint32_t start_line = 0;
  friend bool operator==(const BaseSymbol&, const BaseSymbol&) = default;
};

// The symbols the first built-in extractor that takes `path` finds in
// `content`, in the order it emits them; nothing when the bytes are not
// UTF-8, no built-in language takes the path, or the parse fails. Runs on a
// thread of its own with the stack extraction needs, and waits for it.
std::optional<std::vector<BaseSymbol>> outline_parse_task(const std::filesystem::path& path, std::string content);

// The outline of `path` (relative to `root`) at revision `base`, or nothing
// when it cannot be had. `symbols_possible` is false when the file's
// eligibility says it is indexed without symbols or never indexed.
std::optional<std::vector<BaseSymbol>> read_base_outline(const std::filesystem::path& root, const std::string& base,
                                                         const std::string& path, bool symbols_possible);

}  // namespace vossik::mcp_server
