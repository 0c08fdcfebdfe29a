// The bounded read of a package file.
#include "vossik/package/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vossik/package/store.hpp"

namespace vossik::package {

namespace fs = std::filesystem;

namespace {

// The observed size is exact when it comes from the stated length. After a read it is limit + 1,
// which means at least that many.
abi::Refusal too_large(std::string_view limit_name, std::uint64_t limit, std::uint64_t observed) {
  abi::Refusal r;
  r.reason = abi::ReasonCode::kPackageTooLarge;
  r.limit = std::string(limit_name);
  r.limit_value = limit;
  r.observed = observed;
  return r;
}

abi::Refusal malformed() {
  abi::Refusal r;
  r.reason = abi::ReasonCode::kPackageMalformed;
  return r;
}

}  // namespace

// Owns the descriptor, so it is closed on every return. The stated length serves only to refuse
// early and to size the buffer; the bytes really read decide the outcome.
BoundedRead read_package_file_bounded(platform::UniqueFd file, std::uint64_t stated_length,
                                      std::uint64_t limit, std::string_view limit_name) {
  // Refuses an oversized file before a single byte is read.
  if (stated_length > limit) return too_large(limit_name, limit, stated_length);
  std::string bytes;
  // Never more than limit + 1 bytes in memory, whatever the file claims.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated_length, cap)));
  char buf[65536];
  for (;;) {
    // The extra byte above the limit is what reveals a file that is too long. With a limit of 10
    // the cap is 11: a file stated as 5 bytes but holding 50 is read up to 11 and then refused.
    std::uint64_t room = cap - bytes.size();
    if (room == 0) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
    ssize_t n = ::read(file.get(), buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return malformed();
    }
    // End of file. A file shorter than its stated length is accepted with the bytes it had.
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  file.reset();
  // A file of exactly the limit passes.
  if (bytes.size() > limit) return too_large(limit_name, limit, limit + 1);
  return bytes;
}

Result<std::string> read_package_file(const fs::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno("reading " + shown, errno);
  if (!S_ISREG(st.st_mode))
    return Error(shown +
                 " is not a regular file. A package is a file; a FIFO or device would block this read "
                 "indefinitely rather than exceed any size bound.");
  // Non-blocking, so a file swapped for a FIFO after the check cannot hang.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::from_errno("opening " + shown, errno);
  struct stat opened {};
  // The path may name a different file by now, so type and size are taken again from the open
  // descriptor, the one that is really read.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return Error(abi::refusal_text(malformed())).context("reading " + shown);
  BoundedRead read = read_package_file_bounded(std::move(fd), static_cast<std::uint64_t>(opened.st_size),
                                               MAX_PACKAGE_BYTES, "MAX_PACKAGE_BYTES");
  if (!read.ok()) return Error(abi::refusal_text(read.refusal())).context("reading " + shown);
  return std::move(read.bytes());
}

}  // namespace vossik::package
