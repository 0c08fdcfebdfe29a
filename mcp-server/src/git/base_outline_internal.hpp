// A file's symbol outline as it was at a base revision: its bytes from git,
// parsed on the spot by the built-in extractors (nothing is stored).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/blob_batch_internal.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::mcp_server {

struct BaseSymbol {
  std::string name;
  std::string kind;
  std::optional<std::string> signature;
  // "exported", "module", "file", "local" or "unknown".
  std::optional<std::string> visibility;
  std::uint32_t start_line = 0;
  friend bool operator==(const BaseSymbol&, const BaseSymbol&) = default;
};

// The symbols the first built-in extractor that takes `path` finds in
// `content`, in the order it emits them; nothing when the bytes are not
// UTF-8, no built-in language takes the path, or the parse fails. Runs on a
// thread of its own with the stack extraction needs, and waits for it.
std::optional<std::vector<BaseSymbol>> outline_parse_task(const std::filesystem::path& path, std::string content);

// The outline of `path` (relative to `root`) at revision `base`, or nothing
// when it cannot be had. `symbols_possible` is false when the file's
// eligibility says it is indexed without symbols or never indexed.
std::optional<std::vector<BaseSymbol>> read_base_outline(const std::filesystem::path& root, const std::string& base,
                                                         const std::string& path, bool symbols_possible);

// Forgets the outlines kept for later calls (a benchmark's first call).
void forget_kept_outlines();

// The base outlines of a run of files that a caller takes in order: read
// through one blob reader and parsed a few files ahead on worker threads,
// so that the caller's own work (daemon calls) and the parses overlap. Each
// outline is `read_base_outline`'s for the same file; no more than a short
// stretch past the caller's position is read, so a caller that stops early
// wastes little. Outlines parsed here are kept (by blob and path, within a
// bound) for the calls that follow: until a commit the base side of a diff
// does not change.
class BaseOutlinePrefetch {
 public:
  struct Request {
    std::string path;
    bool symbols_possible = false;
  };
  // `requests` has one entry per position the caller goes through; an empty
  // entry asks for nothing.
  BaseOutlinePrefetch(const std::filesystem::path& root, const std::string& base,
                      std::vector<std::optional<Request>> requests);
  ~BaseOutlinePrefetch();
  BaseOutlinePrefetch(const BaseOutlinePrefetch&) = delete;
  BaseOutlinePrefetch& operator=(const BaseOutlinePrefetch&) = delete;

  // The outline asked for at `position` (nothing when none was asked);
  // waits for it. Positions are taken in increasing order, each at most once.
  std::optional<std::vector<BaseSymbol>> take(std::size_t position);

 private:
  struct Job {
    std::size_t position = 0;
    Request request;
    bool done = false;
    std::optional<std::vector<BaseSymbol>> outline;
  };
  void work();

  std::string base_;
  GitBlobReader reader_;
  std::vector<Job> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;     // the next job a worker starts
  std::size_t cursor_ = 0;   // the job the caller waits for or takes next
  bool stopping_ = false;
  std::vector<platform::Thread> workers_;
};

}  // namespace vossik::mcp_server
