/*
 * Gives the word for why a file's text cannot be shown and reduces a path to the directory names
 * that tell packages apart, in two functions that share no state.
 */
#include "support/reply_words_internal.hpp"

#include <system_error>
#include <vector>

#include "main/small_routines_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "vossik/indexer/files/eligibility.hpp"

namespace vossik::mcp_server {

std::optional<std::string> content_refusal_reason(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size query decides nothing; the read check below then tells a missing file from an
  // unreadable one. A file of exactly the limit passes.
  if (!ec && size > MAX_FILE_BYTES) return "too_large";
  using Kind = indexer::files::ReadCheck::Kind;
  switch (indexer::files::describe_read_failure(path, true).kind) {
    case Kind::Readable:
    case Kind::Vanished: return std::nullopt;
    case Kind::ContentRefused: return "content_refused";
    case Kind::Unreadable: return "content_unreadable";
  }
  return std::nullopt;
}

std::string lexical_package_key(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) segments.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // A bare file name has no directory and gives an empty key. If `src` counts as generic,
  // "src/net/http.cpp" loses its file name and then `src`, leaving "net".
  if (segments.size() < 2) return {};
  segments.pop_back();
  std::string key;
  auto cursor = segments.cbegin();
  while (auto kept = next_non_generic_component(cursor, segments.cend())) {
    if (!key.empty()) key += '/';
    key += *kept;
  }
  return key;
}

}  // namespace vossik::mcp_server
