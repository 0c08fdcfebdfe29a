/*
 * Resolves HEAD to the text of a commit name by reading git's own files. read_git_head takes the
 * layout from find_git_layout, then tries a detached HEAD, the loose ref and packed-refs in that
 * order. The packed-refs text is kept in the caller's cache, so repeated calls reread it only when
 * its path, size or time has changed. All git files go through read_git_metadata_file, which turns
 * every failure into none.
 */
#include "files/git_head_internal.hpp"

#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "files/fs_util_internal.hpp"
#include "files/paths_internal.hpp"
#include "vossik/indexer/files/git_layout.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vossik_indexer::index";

bool is_network_path(std::string_view v) {
  return v.size() >= 2 && ((v[0] == '/' && v[1] == '/') || (v[0] == '\\' && v[1] == '\\'));
}

// Device names that Windows reserves in every directory.
bool is_windows_reserved_name(std::string_view name) {
  // Only the part before the first dot counts, without its trailing spaces and in upper case:
  // "nul.txt" and "com1" are reserved, "COM0" and "COM10" are not.
  auto dot = name.find('.');
  std::string base(name.substr(0, dot));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
      base[3] <= '9')
    return true;
  return false;
}

// The ref text is joined to the common directory as a path, so it must pass here first.
// "refs/heads/main" passes; "refs/heads/../x" and "refs//x" fail on a piece, because split_path
// keeps empty pieces.
bool valid_ref(std::string_view ref) {
  if (ref.size() < 5 || ref.substr(0, 5) != "refs/") return false;
  if (ref.find('\\') != std::string_view::npos) return false;
  for (std::string_view comp : split_path(ref)) {
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (comp.size() >= 5 && comp.substr(comp.size() - 5) == ".lock") return false;
    if (comp.find_first_of(" *:?[^~") != std::string_view::npos) return false;
    if (is_windows_reserved_name(comp)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_git_metadata_file(const fs::path& path) {
  // One byte past the cap is requested so that a file of exactly the cap is accepted, while a
  // longer one shows itself by its size.
  auto r = read_regular_prefix(path, GIT_METADATA_READ_CAP + 1);
  if (!r.ok()) return std::nullopt;
  std::string text = std::move(r).value();
  if (text.size() > GIT_METADATA_READ_CAP) {
    VOSSIK_WARN(kTarget, "git metadata file exceeds the read cap; branch-switch detection is off for this repo",
                log::field("path", path), log::field("cap_bytes", GIT_METADATA_READ_CAP));
    return std::nullopt;
  }
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<fs::path> locate_git_dir(const fs::path& dir) {
  const fs::path dot_git = dir / ".git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  auto text = read_git_metadata_file(dot_git);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // Lines are tried in turn until one starts with "gitdir:"; a last line without a newline is
  // still examined before the loop ends.
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = platform::trim_ascii_space(rest.substr(0, nl));
    if (line.size() >= 7 && line.substr(0, 7) == "gitdir:") {
      std::string_view value = platform::trim_ascii_space(line.substr(7));
      if (is_network_path(value)) return std::nullopt;
      // A relative value is taken from the work tree; an absolute one replaces `dir` in the join.
      return dir / std::string(value);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

fs::path git_common_dir(const fs::path& git_dir) {
  if (auto text = read_git_metadata_file(git_dir / "commondir")) {
    std::string_view v = platform::trim_ascii_space(*text);
    // A relative value is resolved against `git_dir`: with "../.." in ".git/worktrees/w", the
    // result leads back to ".git".
    if (!v.empty() && !is_network_path(v)) return git_dir / std::string(v);
  }
  return git_dir;
}

std::optional<std::string> read_git_head(const fs::path& start, PackedRefsCache& cache) {
  // Nothing is read where the repository's `.git` leads outside its work
  // tree to what git did not put there for it.
  const GitLayoutFound found = find_git_layout(start);
  // A refused layout ends here just as a missing repository does.
  const auto* layout = std::get_if<GitLayout>(&found);
  if (layout == nullptr) return std::nullopt;
  const fs::path& common = layout->common_dir;

  auto head_text = read_git_metadata_file(layout->git_dir / "HEAD");
  if (!head_text) return std::nullopt;
  std::string_view head = platform::trim_ascii_space(*head_text);
  if (head.empty()) return std::nullopt;
  // Without "ref:", HEAD is detached and its trimmed text is returned as it stands, with no check
  // that it is a hash.
  if (head.substr(0, 4) != "ref:") return std::string(head);

  const std::string_view ref = platform::trim_ascii_space(head.substr(4));
  if (!valid_ref(ref)) return std::nullopt;

  // The loose file comes first because git lets it override a packed entry of the same name. An
  // empty or unreadable one falls through to packed-refs.
  if (auto loose = read_git_metadata_file(common / std::string(ref))) {
    std::string_view v = platform::trim_ascii_space(*loose);
    if (!v.empty()) return std::string(v);
  }

  const fs::path packed = common / "packed-refs";
  struct stat st {};
  bool has_time = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  if (::stat(packed.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    has_time = true;
    size = static_cast<std::uint64_t>(st.st_size);
    mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  // A new cache has an empty path and so never matches. When neither the old nor the new state has
  // a time, size and time are not compared and the empty content stands.
  const bool fresh = cache.path == packed && cache.has_mtime == has_time &&
                     (!has_time || (cache.size == size && cache.mtime_ns == mtime_ns));
  if (!fresh) {
    // The stamp was taken before the content is read, so a file replaced in between shows a
    // different stamp on the next call and is read again.
    cache.path = packed;
    cache.has_mtime = has_time;
    cache.size = size;
    cache.mtime_ns = mtime_ns;
    cache.content.clear();
    if (has_time) {
      auto text = read_git_metadata_file(packed);
      if (text) cache.content = std::move(*text);
      ++cache.reads;
      if (text) {
        VOSSIK_TRACE(kTarget, "re-read packed-refs", log::field("path", packed),
                     log::field("bytes", static_cast<std::uint64_t>(cache.content.size())),
                     log::field("reads", cache.reads));
      } else {
        VOSSIK_TRACE(kTarget, "re-read packed-refs", log::field("path", packed),
                     log::debug("bytes", "None"), log::field("reads", cache.reads));
      }
    }
  }

  std::string_view rest = cache.content;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::trim_ascii_space(line);
    // "#" starts the header, and "^" lines give the object an annotated tag points to; neither
    // names a ref.
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    std::size_t ws = 0;
    while (ws < line.size() && !platform::is_ascii_space(line[ws])) ++ws;
    if (ws == line.size()) continue;
    // The whole name must match: in "<hash> refs/heads/main", the text before the first space is
    // returned only for exactly "refs/heads/main".
    if (platform::trim_ascii_space(line.substr(ws)) == ref) return std::string(line.substr(0, ws));
  }
  return std::nullopt;
}

}  // namespace vossik::indexer::files
