// A debounced change notifier over one directory tree, on inotify.
//
//   auto sink = std::make_shared<WatchQueue>();           // or the caller's own sink
//   DirWatchOptions opts;
//   opts.debounce = std::chrono::milliseconds(200);
//   opts.watch_dir = [](const std::filesystem::path& d) { return !is_skipped(d); };
//   auto watch = DirWatch::start(root, std::move(opts), sink);  // watches root and subtree
//
// inotify watches single directories, so the notifier keeps a watch per
// directory the caller's filter admits (plus `extra_dirs`), adds the subtree
// of every directory that appears, re-keys a directory renamed inside the
// tree and drops the watches of one moved out. Events accumulate per path and
// a path is delivered once it has been quiet for the debounce window, in the
// order paths first appeared; the notifier thread sleeps while nothing is
// pending. Dropping the last reference stops the thread (through an eventfd)
// and tells the sink `closed()`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossik/platform/error.hpp"

namespace vossik::platform {

enum class WatchKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };
enum class RenameSide { Any, From, To };

struct WatchEvent {
  WatchKind kind = WatchKind::Any;
  ModifyKind modify = ModifyKind::Any;  // Modify only
  RenameSide rename = RenameSide::Any;  // Modify(Name) only
  std::vector<std::filesystem::path> paths;
  // Events were lost (kernel queue overflow, or more pending paths than the
  // notifier keeps): the tree must be read again. `paths` is empty.
  bool rescan = false;
};

// "Create(Any)", "Modify(Data(Any))", "Modify(Name(From))", "Remove(Any)", ...
std::string kind_debug(const WatchEvent& event);

struct WatchError {
  std::string message;
  int os_code = 0;  // errno of the failure, 0 when it is not a system error
};

// Either events (possibly none) or errors.
struct WatchBatch {
  std::vector<WatchEvent> events;
  std::vector<WatchError> errors;
  bool is_errors() const { return !errors.empty(); }
};

// Where batches go. Called on the notifier's thread.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  virtual void deliver(WatchBatch batch) = 0;
  // True while an earlier event batch waits unread: the notifier then keeps
  // merging into its pending set instead of queueing another batch.
  virtual bool has_unread() const = 0;
  // The notifier has stopped; nothing more will be delivered.
  virtual void closed() = 0;
};

// A plain queue sink (tests, simple callers).
class WatchQueue : public WatchSink {
 public:
  void deliver(WatchBatch batch) override;
  bool has_unread() const override;
  void closed() override;
  // The next batch, or none at the deadline or once closed and drained.
  std::optional<WatchBatch> next(std::chrono::steady_clock::time_point deadline);
  bool is_closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

struct DirWatchOptions {
  std::chrono::milliseconds debounce{200};
  // Whether a directory below the root gets a watch (and its subtree is
  // looked at). Called on the notifier's thread; empty: every directory.
  std::function<bool(const std::filesystem::path& dir)> watch_dir;
  // Directories watched on their own, without their subtree and without
  // asking the filter (a repository's `.git/info`); missing ones are skipped.
  std::vector<std::filesystem::path> extra_dirs;
  // Most paths held pending; beyond it they are dropped for one rescan event.
  std::size_t pending_cap = 32768;
  // How long a move out of a watched directory waits for its other half.
  std::chrono::milliseconds move_hold{25};
  // Counters of live directory watches and of registrations the kernel
  // refused; the caller may share its own (null: the notifier's own).
  std::shared_ptr<std::atomic<std::uint64_t>> watches_armed;
  std::shared_ptr<std::atomic<std::uint64_t>> watches_refused;
  // Replaces inotify_add_watch (tests inject refusals); returns a watch
  // descriptor or -1 with errno set.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch_hook;
};

// The directories `DirWatch::start(root, options, …)` would watch: the root,
// every directory below it that `options.watch_dir` admits (links never
// followed) and the `extra_dirs` that exist. One inotify watch each, which
// the kernel counts against the user's `fs.inotify.max_user_watches`. Lists
// directories only, and registers nothing.
struct WatchSetCount {
  std::uint64_t directories = 0;
  // Some directory could not be listed: its subtree is not counted.
  bool incomplete = false;
};
WatchSetCount count_watch_set(const std::filesystem::path& root, const DirWatchOptions& options);

class DirWatch {
 public:
  // Registers the watches and starts the thread. Fails when inotify cannot be
  // set up or the root cannot be watched (its errno is kept).
  static Result<std::shared_ptr<DirWatch>> start(const std::filesystem::path& root, DirWatchOptions options,
                                                 std::shared_ptr<WatchSink> sink);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Brings the watch set back in line with the filter (after the ignore
  // rules changed); runs on the notifier's thread, returns at once.
  void resync();
  // Behaves as if the kernel queue had overflowed (tests).
  void inject_overflow();

  std::uint64_t watches_armed() const;
  std::uint64_t watches_refused() const;

  struct State;

 private:
  explicit DirWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vossik::platform
