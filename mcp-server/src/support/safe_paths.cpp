/*
 * Resolves relative path texts beneath a root, reads text files there, and checks or rewrites
 * path, glob and git texts. safe_resolve turns a text into a path; read_text_file_beneath then
 * opens that path from the root's descriptor with links refused, so a link that appears between
 * the two steps makes the open fail. read_plain_path_beneath does both at once for paths already
 * in plain form. The readers end in read_regular, which takes regular files only, stops at
 * MAX_FILE_BYTES and requires valid UTF-8.
 */
#include "support/safe_paths_internal.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vossik/platform/env.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /a/bc is not under /a/b, while a path equal to the root is. The
// test is purely textual: links and ".." must already be resolved.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Reads a descriptor that must be a regular file.
std::optional<std::string> read_regular(int fd) {
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked belongs to the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), MAX_FILE_BYTES)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat: read on up to the cap.
      if (bytes.size() >= MAX_FILE_BYTES) break;
      // Also serves files that report size 0 but have content, as many under /proc do: their
      // buffer starts empty and first grows here.
      bytes.resize(std::min<std::uint64_t>(MAX_FILE_BYTES, bytes.size() + 65536));
    }
    // The growth above leaves room for at least one byte; a read of zero bytes would return 0 and
    // look like the end of the file.
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts the unused tail left by the last growth or by a file that shrank after fstat.
  bytes.resize(filled);
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, O_NOFOLLOW refuses a link as the
// last component, and O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

// Component by component, no link followed, for kernels without openat2.
int open_walk(int root_fd, const fs::path& remainder) {
  std::vector<std::string> parts;
  for (const auto& c : remainder) parts.push_back(c.native());
  if (parts.empty()) return -1;
  // A duplicate, so the walk can close each directory it leaves while `root_fd` stays with its
  // owner.
  int dir = ::dup(root_fd);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_NOFOLLOW does not stop "..", which could climb above the root.
    if (parts[i] == "..") {
      ::close(dir);
      return -1;
    }
    // O_DIRECTORY matters here: O_PATH with O_NOFOLLOW alone would open a link itself instead of
    // failing.
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  int fd = parts.back() == ".." ? -1 : ::openat(dir, parts.back().c_str(), kReadFlags);
  ::close(dir);
  return fd;
}

// The path `parts` names under the canonical `root` when it exists and no
// component on the way is a link: the kernel walks it beneath the root's
// descriptor, refusing any link, so the lexical path is the canonical one.
// Nothing otherwise (a link, a missing component, no openat2): the full
// resolution then decides.
std::optional<fs::path> resolve_without_links(const fs::path& root, const std::vector<std::string>& parts) {
  std::string remainder;
  for (const auto& part : parts) {
    if (!remainder.empty()) remainder += '/';
    remainder += part;
  }
  platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return std::nullopt;
  open_how how{};
  // O_NOFOLLOW is left out on purpose, since with O_PATH it would yield a descriptor for the link
  // itself.
  how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC);  // a link as the last component fails too
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  platform::UniqueFd found(static_cast<int>(::syscall(SYS_openat2, root_fd.get(), remainder.c_str(), &how, sizeof how)));
  if (found.get() < 0) return std::nullopt;
  fs::path resolved = root;
  for (const auto& part : parts) resolved /= part;
  return resolved;
}

}  // namespace

// `root` must be canonical, because canonical results are compared with it component by component.
// The result may name a file that does not exist, but its directory must exist.
std::optional<fs::path> safe_resolve(const fs::path& root, std::string_view relative) {
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return std::nullopt;
  // Backslashes separate components for the parent-reference test only: on
  // Linux they are part of a file name.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/' || relative[i] == '\\') {
      // Only a whole component counts, so "a..b" passes while "a/../b" and "a\..\b" are refused.
      if (relative.substr(start, i - start) == "..") return std::nullopt;
      start = i + 1;
    }
  }
  std::vector<std::string> parts;
  start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/') {
      std::string_view part = relative.substr(start, i - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = i + 1;
    }
  }
  if (parts.empty()) return std::nullopt;  // the root itself
  if (auto plain = resolve_without_links(root, parts)) return plain;
  fs::path parent = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  std::error_code ec;
  // Links among the directories are followed here, and the result is accepted only if it is still
  // under the root. A missing directory sets `ec` and ends the attempt.
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec || !lies_under(canonical_parent, root)) return std::nullopt;
  fs::path candidate = canonical_parent / parts.back();
  fs::path canonical = fs::canonical(candidate, ec);
  if (!ec) {
    // The last component can itself be a link, so its target is tested again: /r/x pointing to
    // /etc/hosts is refused for the root /r.
    if (!lies_under(canonical, root)) return std::nullopt;
    return canonical;
  }
  // A link that exists but does not resolve (dangling, a loop) is not the file.
  if (fs::is_symlink(fs::symlink_status(candidate, ec))) return std::nullopt;
  // Reached when the name could not be resolved and is not a link, typically a file that does not
  // exist yet.
  return candidate;
}

// Applies no root: links among the directories are followed, and only a link as the last component
// is refused.
std::optional<std::string> read_text_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) return std::nullopt;
  return read_regular(fd.get());
}

std::optional<std::string> read_text_file_beneath(const fs::path& root, const fs::path& resolved) {
  platform::UniqueFd file = open_regular_beneath(root, resolved);
  if (file.get() < 0) return std::nullopt;
  return read_regular(file.get());
}

// Accepts fewer spellings than safe_resolve: "a//b", "./a", "a/" and any backslash give nothing.
// An empty result therefore does not prove that the file is missing.
std::optional<std::string> read_plain_path_beneath(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/') {
      std::string_view part = relative.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      start = i + 1;
    }
  }
  // Links are refused anywhere on the way, so what opens is the file
  // `safe_resolve` would name.
  platform::UniqueFd file = open_regular_beneath(root, root / fs::path(std::string(relative)));
  if (file.get() < 0) return std::nullopt;
  return read_regular(file.get());
}

platform::UniqueFd open_regular_beneath(const fs::path& root, const fs::path& resolved) {
  if (!lies_under(resolved, root)) return platform::UniqueFd();
  // For the root /r and the path /r/a/b this is "a/b"; the root itself gives "." and is refused.
  fs::path remainder = resolved.lexically_relative(root);
  if (remainder.empty() || remainder == ".") return platform::UniqueFd();
  platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return platform::UniqueFd();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root_fd.get(), remainder.c_str(), &how, sizeof how));
  // ENOSYS means a kernel without openat2, and sandbox filters often answer EPERM for calls they
  // block. Other errors, such as ELOOP for a link, stay failures and do not reach the walk.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_walk(root_fd.get(), remainder);
  platform::UniqueFd file(fd);
  struct stat st {};
  // The open also succeeds for directories and FIFOs, so the type is checked here; on refusal
  // `file` closes the descriptor.
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  return file;
}

// "src\a.cpp" becomes "src/a.cpp" and ".\.\a" becomes "a". Text with a leading separator or a
// drive letter is returned untouched, backslashes included, and "." or ".." further inside is left
// alone.
std::string normalize_path_separators(std::string_view text) {
  if (text.empty()) return {};
  const bool drive = text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
                     text[1] == ':';
  if (text.front() == '/' || text.front() == '\\' || drive) return std::string(text);
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() >= 2 && out[0] == '.' && out[1] == '/') out.erase(0, 2);
  return out;
}

std::optional<std::string> path_glob_brace_warning(const std::optional<std::string>& path_glob,
                                                   std::uint64_t matched_files) {
  // Warns only when nothing matched, since a glob with literal braces that finds files works as
  // written.
  if (!path_glob || matched_files != 0) return std::nullopt;
  std::string glob(platform::trim_unicode_whitespace(*path_glob));
  if (glob.empty() || glob.find_first_of("{}") == std::string::npos) return std::nullopt;
  return "path_glob `" + glob +
         "` contains braces, but the GLOB dialect has no brace expansion \u2014 `{a,b}` is matched literally. Use a "
         "`*` wildcard or run one query per alternative.";
}

// git would take a leading '-' for an option. The test ignores surrounding whitespace, but the
// error carries the text as given; whether the ref exists is not checked.
std::optional<GitRefError> check_git_ref(std::string_view ref) {
  std::string_view trimmed = platform::trim_unicode_whitespace(ref);
  if (trimmed.empty() || trimmed.front() == '-')
    return GitRefError{std::string(ref), "refs must not be empty or start with '-'"};
  return std::nullopt;
}

std::string unquote_git_path(std::string_view text) {
  // The length test rejects a lone quote, which is both first and last character, and keeps the
  // subtraction below from wrapping.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string bytes;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 == inner.size()) {
      bytes.push_back(c);
      continue;
    }
    char e = inner[i + 1];
    if (octal(e) && i + 2 < inner.size()) {
      unsigned value = static_cast<unsigned>(e - '0');
      std::size_t j = i + 2;
      // Takes at most three digits, so "\0123" is the byte 012 followed by the character 3.
      for (int taken = 1; taken < 3 && j < inner.size() && octal(inner[j]); ++taken, ++j)
        value = value * 8 + static_cast<unsigned>(inner[j] - '0');
      // Three digits can exceed a byte: \777 is 511, and the mask keeps 255.
      bytes.push_back(static_cast<char>(value & 0xFF));
      // The loop's own increment then lands on the first character after the digits.
      i = j - 1;
      continue;
    }
    switch (e) {
      case 'n': bytes.push_back('\n'); break;
      case 't': bytes.push_back('\t'); break;
      // git writes these control characters in the same short form
      case 'a': bytes.push_back('\a'); break;
      case 'b': bytes.push_back('\b'); break;
      case 'f': bytes.push_back('\f'); break;
      case 'r': bytes.push_back('\r'); break;
      case 'v': bytes.push_back('\v'); break;
      default: bytes.push_back(e); break;  // quote, backslash, anything else
    }
    ++i;
  }
  // Decoded only once all bytes are together, because one character can span several escapes:
  // "\303\251" is the two bytes of é.
  return platform::lossy_utf8(bytes);
}

}  // namespace vossik::mcp_server
