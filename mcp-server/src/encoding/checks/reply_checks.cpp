/*
 * Answers small questions for replies without keeping state between calls: which fixed wording
 * fits a code, how a path reads below a root, whether a target names lines, and whether a file
 * still matches its index record. The change test goes from cheap to costly.
 * file_changed_since_indexed compares modification times first, and only when they differ and a
 * stored hash exists does it call file_hash_differs, which reads the whole file through
 * read_regular_file.
 */
#include "encoding/checks/reply_checks_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>

#include "encoding/checks/encoding_texts_internal.hpp"
#include "vossik/core/path_text.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::mcp_server {

namespace {

// A Windows verbatim prefix: "\\?\UNC\" becomes "\\", "\\?\" goes.
std::string_view strip_verbatim(std::string_view text, std::string& storage) {
  // The longer form must be tested first, because it also begins with the shorter prefix: in the
  // other order "\\?\UNC\srv\x" would come out as "UNC\srv\x" instead of "\\srv\x".
  if (text.starts_with("\\\\?\\UNC\\")) {
    // This form needs new characters, so the returned view points into `storage` and is valid only
    // while the caller keeps that string alive and unchanged.
    storage = "\\\\" + std::string(text.substr(8));
    return storage;
  }
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

bool is_absolute_text(std::string_view path) {
  if (path.starts_with('/') || path.starts_with("\\\\")) return true;
  // "C:\x" and "c:/x" count as absolute; "C:x" does not, since the third character must be a
  // separator.
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW refuses a link
  // only in the last component; links among the parent directories are still followed.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so it describes the same file that
  // is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  // The size is only a reservation. The loop reads until end of file, so a file that grows or
  // shrinks meanwhile is taken at the length actually read.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Any error but an interrupted call discards what was read, so a partial content is never
    // hashed.
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view unmeasured_reason_text(std::string_view code) {
  if (code == "no_use_reference_channel") return texts::kUnmeasuredNoUseChannel;
  if (code == "uses_may_be_generated") return texts::kUnmeasuredGenerated;
  return texts::kUnmeasuredUnrecognised;
}

ToolError whole_word_expression_unsupported_error(std::string_view query) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new("whole_word_expression_unsupported"), query),
                              texts::kWholeWordExpressionHint);
}

ToolError resolution_filter_unavailable_error() {
  return tool_error_with_hint(tool_error_new("resolution_filter_unavailable"),
                              texts::kResolutionFilterUnavailableHint);
}

std::string root_relative_path(std::string_view root, std::string_view path) {
  if (!is_absolute_text(path)) return std::string(path);
  // Both views are in use at once, so each needs its own storage.
  std::string root_storage, path_storage;
  std::string_view bare_root = strip_verbatim(root, root_storage);
  std::string_view bare_path = strip_verbatim(path, path_storage);
  auto rest = core::strip_root_prefix_ignore_case(bare_path, bare_root);
  if (!rest) return std::string(path);
  return core::normalize_path_text(*rest);
}

bool is_line_span_target(std::string_view target) {
  // Searching from the right skips a drive colon when a span follows: "C:\a.rs:7" leaves the tail
  // "7". With no span, "C:\a-b.rs" leaves "\a-b.rs", which passes the hyphen test but is refused
  // for its backslash.
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tail = target.substr(colon + 1);
  if (tail.empty()) return false;
  bool starts_digit = tail.front() >= '0' && tail.front() <= '9';
  if (!starts_digit && tail.find('-') == std::string_view::npos) return false;
  return tail.find_first_of("/\\.") == std::string_view::npos;
}

bool file_changed_since_indexed(const IndexedFileRecord& record, const std::filesystem::path& path,
                                std::optional<std::int64_t> current_mtime_ns) {
  if (!current_mtime_ns) return true;
  if (*current_mtime_ns == record.mtime_ns) return false;
  if (!record.content_hash) return true;
  // A file that cannot be read yields no answer from the hash, and that counts as changed.
  return file_hash_differs(*record.content_hash, path).value_or(true);
}

std::optional<bool> file_hash_differs(const std::vector<std::uint8_t>& stored, const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  // This must come before the loop, which indexes `stored` up to 15.
  if (stored.size() != 16) return true;
  const XXH128_hash_t h = XXH3_128bits(bytes->data(), bytes->size());
  // Each half is stored with its lowest byte first: a low64 of 0x0102 matches stored[0] = 0x02,
  // stored[1] = 0x01 and zeros up to stored[7].
  for (int i = 0; i < 8; ++i) {
    if (stored[static_cast<std::size_t>(i)] != static_cast<std::uint8_t>(h.low64 >> (8 * i))) return true;
    if (stored[static_cast<std::size_t>(8 + i)] != static_cast<std::uint8_t>(h.high64 >> (8 * i))) return true;
  }
  return false;
}

}  // namespace vossik::mcp_server
