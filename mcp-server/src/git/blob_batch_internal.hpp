// Many blobs of one repository through one `git cat-file --batch` child,
// instead of a git process per blob.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vossik/daemon/git_runner.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::mcp_server {

// One object's bytes and its object id (empty when git did not give it).
struct GitBlob {
  std::string oid;
  std::string bytes;
};

// Reads objects one after the other from a child started at the first read
// and ended with the reader. Each answer is `git_cat_blob`'s for the same
// object and limit. A blob over the limit is not drained: its child is
// stopped and the next read starts another, as after a child that dies.
// Each read has git's time limit; one that runs into it stops the child,
// and the reader answers nothing from then on. Not for use by two threads
// at once.
class GitBlobReader {
 public:
  GitBlobReader(std::filesystem::path dir, std::uint64_t limit);
  ~GitBlobReader();
  GitBlobReader(const GitBlobReader&) = delete;
  GitBlobReader& operator=(const GitBlobReader&) = delete;

  // The bytes of `object` (for example "<commit>:./<path>") when it is a
  // blob of at most the limit; nothing otherwise.
  std::optional<std::string> read(const std::string& object);
  // The same, with the blob's object id.
  std::optional<GitBlob> read_blob(const std::string& object);

  // The batch children started so far.
  std::uint64_t children_started() const { return started_; }

 private:
  bool start();
  void stop();
  // One header line, without its "\n"; nothing when the child's output ended.
  std::optional<std::string> read_line();
  // Exactly `count` bytes into `out` (appended); false when the output ended.
  bool read_exactly(std::uint64_t count, std::string* out);
  // Whether the child's output can be read before the read's deadline;
  // false (and no more reads) once it passed.
  bool output_ready();

  std::filesystem::path dir_;
  std::uint64_t limit_;
  std::optional<platform::Child> child_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  // Bytes read from the child that the current answer has not used yet.
  std::string buffered_;
  std::uint64_t started_ = 0;
  // When the answer being read must have come.
  daemon::GitDeadline deadline_{};
  // An answer did not come by then: no more reads.
  bool given_up_ = false;
};

}  // namespace vossik::mcp_server
