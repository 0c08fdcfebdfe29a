#include "support/reply_words_internal.hpp"

#include <system_error>
#include <vector>

#include "main/small_routines_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

std::string git_failure_reason(std::string_view output, std::string_view fallback) {
  std::string taken(fallback);
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t lf = output.find('\n', start);
    std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = platform::trim_unicode_whitespace(line);
    if (!trimmed.empty()) {
      taken = std::string(trimmed);
      break;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (taken.find("not a git repository") != std::string::npos) return "not_a_git_checkout";
  return taken;
}

std::string git_error_text(const GitError& error) {
  struct Text {
    std::string operator()(const GitError::GitMissing&) const { return "git executable not found on PATH"; }
    std::string operator()(const GitError::NotAWorkTree& e) const { return e.root + " is not inside a git work tree"; }
    std::string operator()(const GitError::InvalidBase& e) const {
      return "cannot resolve base ref `" + e.base + "`: " + e.reason;
    }
    std::string operator()(const GitError::NoCommits&) const { return "repository has no commits yet"; }
    std::string operator()(const GitError::Failed& e) const { return "git failed: " + e.message; }
  };
  return std::visit(Text{}, error.value);
}

std::optional<std::string> content_refusal_reason(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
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
