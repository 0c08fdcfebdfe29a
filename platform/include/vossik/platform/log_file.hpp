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

#include "vossik/platform/error.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::log {

// The file end of the daemon's structured log. Before each write, a counter
// of 4 MiB or more moves the log over the rotated path (one previous
// generation) and starts a new file; writes never fail because the file is
// gone. Thread-safe: writes and rotation happen under one mutex.
class RotatingLogFile : public LogWriter {
 public:
  static constexpr std::uint64_t kRotateBytes = 4'194'304;

  // Opens `log_path` for appending (created if missing); the counter starts at
  // its current length. Fails when the file cannot be opened.
  static Result<std::shared_ptr<RotatingLogFile>> open(std::filesystem::path log_path,
                                                        std::filesystem::path rotated_path,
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
  RotatingLogFile(std::filesystem::path log_path, std::filesystem::path rotated_path,
                  std::uint64_t rotate_bytes, int fd, std::uint64_t counter);
  Result<std::size_t> write_locked(std::string_view bytes);
  void rotate_locked();

  std::filesystem::path log_path_;
  std::filesystem::path rotated_path_;
  std::uint64_t rotate_bytes_;
  mutable std::mutex mu_;
  int fd_;
  std::uint64_t counter_;
};

// Appends `bytes` to `path` (parent directories created, file created if
// missing), then flushes it to disk. Reports the first failure. The log files
// never follow a symbolic link at their own name: a link committed into a
// repository's `.vossik/` must not redirect our lines elsewhere.
Status append_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Appends "<timestamp> <level> <message>\n" with `append_file_synced`;
// failures are ignored (callers are on their way out). Line feeds and carriage
// returns inside `message` are written as \n and \r so that one call is one
// line.
void append_log_line(const std::filesystem::path& path, std::string_view level, std::string_view message);

}  // namespace vossik::log
