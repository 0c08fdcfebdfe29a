/*
 * Gives a workspace a lasting random id, kept in a small file in the `.vossik` directory under its
 * root. A valid id on disk is returned as it is; otherwise a new one is written to a temporary
 * file, flushed, and then linked to its final name. When several processes race, the link decides,
 * and a loser reads the winner's id. Failures come back as nullopt, with no reason given.
 */
#include "vossik/core/workspace_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/beneath.hpp"
#include "vossik/platform/random.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::core {

namespace {

constexpr std::size_t kReadCap = 4096;

std::filesystem::path state_dir(const std::filesystem::path& root) { return root / ".vossik"; }

// Works on whole code points from both ends, since a white space character may take several bytes;
// text made of nothing else gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!unicode::is_white_space(unicode::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!unicode::is_white_space(unicode::next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write is normal and the loop goes on with what is left, but 0 counts as failure, or
    // the loop could spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_workspace_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_workspace_id(const std::filesystem::path& root) {
  const std::filesystem::path file = state_dir(root) / kWorkspaceIdFile;
  // O_NOFOLLOW refuses a link as the last name, and O_NONBLOCK keeps the open from hanging on a
  // FIFO before fstat can turn it away.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Exactly 4096 bytes still pass; one more refuses the file, so a huge one is not read to its
    // end.
    if (content.size() > kReadCap) return std::nullopt;
  }
  if (!platform::is_valid_utf8(content)) return std::nullopt;
  std::string_view trimmed = trim_white_space(content);
  if (!is_workspace_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_or_create_workspace_id(const std::filesystem::path& root) {
  if (auto existing = read_workspace_id(root)) return existing;
  // Made and written with no link below the root followed: a `.vossik` that
  // arrived as a link takes nothing of ours elsewhere.
  auto dir = platform::open_dir_beneath({root, state_dir(root).filename()}, 0700);
  if (!dir.ok()) return std::nullopt;

  auto identity = platform::random_hex(16);
  auto suffix = platform::random_hex(8);
  if (!identity || !suffix) return std::nullopt;
  const std::string target(kWorkspaceIdFile);
  const std::string temp = target + ".tmp." + *suffix;
  platform::UniqueFd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return read_workspace_id(root);
  // The bytes must be on disk before the final name exists, or a crash could leave an id file that
  // is empty or cut short.
  bool written = write_all(fd.get(), *identity) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written) {
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::nullopt;
  }
  // link() never replaces an existing name: whoever links first wins, and
  // the name only ever points at a complete file.
  int linked = ::linkat(dir->get(), temp.c_str(), dir->get(), target.c_str(), 0);
  ::unlinkat(dir->get(), temp.c_str(), 0);
  // The name may have been taken by another process, whose id is then the answer. An existing file
  // with invalid content also blocks the link, so it stays in place and the result is nullopt.
  if (linked != 0) return read_workspace_id(root);
  return *identity;
}

}  // namespace vossik::core
