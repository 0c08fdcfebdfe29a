// Project keys and canonical paths.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vossik/package/digest.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Separates project keys from other hashes of the same text. Changing it would give every project
// a new key and so a new approvals file name.
constexpr std::string_view kProjectKeyDomain = "vossik/project-key/v1";

// realpath resolves symbolic links and needs the whole path to exist, so a missing path gives
// nothing. It allocates the result with malloc, hence the free deleter.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// The components that count: empty pieces (repeated or trailing separators)
// and "." do not.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = path.string();
  // The root counts as a component of its own, so `/a` and `a` differ. `/a//b/.` gives `/`, `a`,
  // `b`, while `..` is kept as it stands.
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Uses the first 16 of the 32 digest bytes, which gives a key of 32 lowercase hex digits.
std::string derive_project_key(std::string_view root_text) {
  Sha256 state;
  state.update(kProjectKeyDomain);
  state.update(std::string_view("\0", 1));
  state.update(root_text);
  const Sha256Bytes digest = state.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first, since the shorter one matches it too.
  // `\\?\UNC\srv\share` becomes `\\srv\share`, and `\\?\C:\x` becomes `C:\x`.
  if (text.size() >= kUnc.size() && text.substr(0, kUnc.size()) == kUnc)
    return "\\\\" + std::string(text.substr(kUnc.size()));
  if (text.size() >= kVerbatim.size() && text.substr(0, kVerbatim.size()) == kVerbatim)
    return std::string(text.substr(kVerbatim.size()));
  return std::string(text);
}

// A root that cannot be resolved is hashed as it is spelled.
std::string project_key_for_root(const fs::path& root) {
  const fs::path canonical = canonical_or_none(root).value_or(root);
  return derive_project_key(strip_verbatim_prefix(canonical.string()));
}

// Differs from project_key_for_root only when the path carries a verbatim prefix, which is hashed
// here rather than removed.
std::string legacy_project_key(const fs::path& root) {
  const fs::path canonical = canonical_or_none(root).value_or(root);
  return derive_project_key(canonical.string());
}

// Resolves the nearest ancestor that exists and puts the missing rest back on. If `/link` points
// to `/data` and `new` does not exist, `/link/new/x` becomes `/data/new/x`.
fs::path canonicalize_lenient(const fs::path& path) {
  if (auto canonical = canonical_or_none(path)) return strip_verbatim_prefix(canonical->string());
  std::vector<fs::path> tail;
  fs::path current = path;
  while (true) {
    const fs::path name = current.filename();
    // A `..` cannot be dropped together with the name before it, which might be a symbolic link.
    // The walk stops and the path is returned as spelled, apart from a verbatim prefix.
    if (name.empty() || name == "..") break;
    if (name != ".") tail.push_back(name);
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    if (auto canonical = canonical_or_none(parent)) {
      fs::path out = *canonical;
      // Names were gathered from the end of the path upwards, so they are added back in reverse.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return strip_verbatim_prefix(out.string());
    }
    current = parent;
  }
  return strip_verbatim_prefix(path.string());
}

bool paths_equal_canonical(const fs::path& a, const fs::path& b) {
  const auto ca = canonical_or_none(a);
  const auto cb = canonical_or_none(b);
  if (ca && cb) return components(*ca) == components(*cb);
  return components(canonicalize_lenient(a)) == components(canonicalize_lenient(b));
}

// Compares whole components, not characters, so `/a/bc` is not within `/a/b`. A path counts as
// within itself.
bool path_is_within(const fs::path& inner, const fs::path& outer) {
  const auto in = components(canonicalize_lenient(inner));
  const auto out = components(canonicalize_lenient(outer));
  if (out.size() > in.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (in[i] != out[i]) return false;
  return true;
}

std::string canonical_path_string(const fs::path& path) {
  return strip_verbatim_prefix(canonicalize_lenient(path).string());
}

}  // namespace vossik::package
