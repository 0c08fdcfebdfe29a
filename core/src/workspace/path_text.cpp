/*
 * Compares and rewrites paths purely as text, without looking at the disk, so a path need not
 * exist and links are not resolved. The prefix test splits both paths into pieces and matches them
 * piece by piece, so `/a/bc` is not below `/a/b`. Normalizing accepts both separators and gives a
 * text joined by `/`, without a root. The display form strips the Windows verbatim prefixes.
 */
#include "vossik/core/path_text.hpp"

#include <vector>

#include "vossik/platform/utf8.hpp"

namespace vossik::core {

namespace {

// The components of a path: "/" for an absolute root, then each non-empty
// piece between separators ("." and ".." kept, they are compared as texts).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // `<=` lets the loop run once more at the end of the text; an empty cut pushes nothing, so
  // `/a//b/` gives `/`, `a`, `b`. The pieces are views into `path`, whose storage must outlive
  // them.
  while (start <= path.size()) {
    std::size_t cut = path.find('/', start);
    if (cut == std::string_view::npos) cut = path.size();
    if (cut > start) parts.push_back(path.substr(start, cut - start));
    start = cut + 1;
  }
  return parts;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty string means the path equals the root, nullopt that it lies elsewhere; callers must
// keep the two apart.
std::optional<std::string> rest_below(const std::vector<std::string_view>& path,
                                      const std::vector<std::string_view>& root, bool fold) {
  if (path.size() < root.size()) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i) {
    bool same = fold ? equal_ignoring_ascii_case(path[i], root[i]) : path[i] == root[i];
    if (!same) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = root.size(); i < path.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest.append(path[i]);
  }
  return rest;
}

bool is_drive_prefix(std::string_view piece) {
  return piece.size() == 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}

}  // namespace

// Folding covers `A` to `Z` alone, and the rest keeps the path's own spelling: `/Home/Me/Src`
// under `/home/me` gives `Src`.
std::optional<std::string> strip_root_prefix_ignore_case(std::string_view path, std::string_view root) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  if (auto exact = rest_below(path_parts, root_parts, false)) return exact;
  return rest_below(path_parts, root_parts, true);
}

std::string normalize_path_text(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t cut = path.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = path.size();
    std::string_view piece = path.substr(start, cut - start);
    bool leading = first && start == 0;
    first = false;
    start = cut + 1;
    if (piece.empty() || piece == ".") continue;
    // A drive is dropped only as the very first piece: `C:\a\.\b` gives `a/b`, while `/C:/a`
    // starts with an empty piece and gives `C:/a`.
    if (leading && is_drive_prefix(piece)) continue;
    if (!out.empty()) out += '/';
    out += platform::lossy_utf8(piece);
  }
  return out;
}

}  // namespace vossik::core

namespace vossik::core {

std::string path_display_string(const std::filesystem::path& path) {
  std::string text = platform::lossy_utf8(path.native());
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // Tested before the shorter prefix, which this one also starts with: `\\?\UNC\srv\dir` must
  // become `\\srv\dir`, not `UNC\srv\dir`.
  if (text.size() >= kUnc.size() && std::string_view(text).starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.size() >= kVerbatim.size() && std::string_view(text).starts_with(kVerbatim))
    return text.substr(kVerbatim.size());
  return text;
}

}  // namespace vossik::core
