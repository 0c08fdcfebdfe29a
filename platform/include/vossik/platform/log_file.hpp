// Log files of a project's state directory: the size-rotated `daemon.log`
// (previous generation `daemon.log.1`) and plain lines appended outside the
// structured log ("<timestamp> INFO process=vossik-daemon pid=7 ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "vossik/platform/beneath.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::log {

// The file end of the daemon's structured log. Before each write, a counter
// of 4 MiB or more moves the log over the rotated name (one previous
// generation) in the same directory and starts a new file; writes never fail
// because the file is gone. The directory is held open from the start, so a
// link put in its place later changes nothing. Thread-safe: writes and
// rotation happen under one mutex.
class RotatingLogFile : public LogWriter {
 public:
  static constexpr std::uint64_t kRotateBytes = 4'194'304;

  // Opens `log` for appending (created if missing; its directory must
  // exist); the counter starts at its current length. Fails when the file
  // cannot be opened.
  static Result<std::shared_ptr<RotatingLogFile>> open(const platform::PathBeneath& log, std::string rotated_name,
                                                        std::uint64_t rotate_bytes = kRotateBytes);
  ~RotatingLogFile() override;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // One write call: returns the number of bytes written (possibly short), or
  // the whole size when no file is open (the bytes are dropped).
  Result<std::size_t> write(std::string_view bytes);
  // Writes the whole line (repeating short writes) under the mutex.
  Status write_line(std::string_view line) override;

  std::uint64_t counter() const;

 private:
  RotatingLogFile(std::filesystem::path log_path, platform::UniqueFd dir, std::string name, std::string rotated_name,
                  std::uint64_t rotate_bytes, int fd, std::uint64_t counter);
  Result<std::size_t> write_locked(std::string_view bytes);
  void rotate_locked();

  std::filesystem::path log_path_;  // for messages
  platform::UniqueFd dir_;
  std::string name_;
  std::string rotated_name_;
  std::uint64_t rotate_bytes_;
  mutable std::mutex mu_;
  int fd_;
  std::uint64_t counter_;
};

// Appends `bytes` to `path` (missing directories below its base made
// owner-only, the file created if missing), then flushes it to disk.
// Reports the first failure. No symbolic link below the base is followed: a
// `.vossik` that arrived with a repository as a link must not redirect our
// lines elsewhere.
Status append_file_synced(const platform::PathBeneath& path, std::string_view bytes);

// Appends "<timestamp> <level> <message>\n" with `append_file_synced`;
// failures are ignored (callers are on their way out). Line feeds and carriage
// returns inside `message` are written as \n and \r so that one call is one
// line.
void append_log_line(const platform::PathBeneath& path, std::string_view level, std::string_view message);

}  // namespace vossik::log
