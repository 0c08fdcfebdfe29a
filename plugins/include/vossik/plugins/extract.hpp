// The built-in language extractors: the interface the indexing pipeline
// talks to and the registry of the six built-ins in their fixed order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "vossik/plugins/records.hpp"

namespace vossik::plugins {

// One language with built-in support. Stateless; every operation may be
// called from many threads at once.
class LanguageExtractor {
 public:
  virtual ~LanguageExtractor() = default;

  // "rust", "python", "typescript", "csharp", "php" or "ruby".
  virtual std::string_view name() const = 0;
  // Claimed extensions, lower case, without the dot.
  virtual std::span<const std::string_view> extensions() const = 0;
  // Whether the extractor takes the file; the built-ins decide on the path
  // alone and ignore `head` (the file's first bytes, possibly empty).
  virtual bool handles(const std::filesystem::path& path, std::string_view head) const = 0;
  // The grammar to parse the file with (never null).
  virtual const TSLanguage* grammar(const std::filesystem::path& path) const = 0;
  // The language word stored for the file.
  virtual std::string_view language_id(const std::filesystem::path& path) const = 0;
  // Symbols, references and imports of one parsed file. `source` is the
  // file's full text (valid UTF-8) and must be the text `tree` was parsed
  // from. Never fails and never throws; a tree with syntax errors is walked
  // like any other.
  virtual ExtractOutput extract(const TSTree* tree, std::string_view source) const noexcept = 0;
};

using ExtractorHandle = std::shared_ptr<const LanguageExtractor>;

// The six built-ins in registry order: rust, python, typescript, csharp,
// php, ruby. Every call builds a fresh list.
std::vector<ExtractorHandle> builtin_extractors();

// Stack size for threads that run extract: walks go 512 levels deep with
// helpers recursing inside them. Pools that parse (e.g. through
// tbb::global_control::thread_stack_size) use at least this.
inline constexpr std::size_t kParseThreadStackBytes = std::size_t{16} << 20;

// Path rules shared by the registry: the file name is the last component
// ("." components ignored; none when it is ".." or missing); the extension is
// the text after the file name's last "." (none for ".eslintrc", "Makefile."
// and names without "."), ASCII-lower-cased; not valid UTF-8 counts as none.
std::optional<std::string_view> path_file_name(const std::filesystem::path& path);
std::optional<std::string> path_extension_lower(const std::filesystem::path& path);

}  // namespace vossik::plugins
