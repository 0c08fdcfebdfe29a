// The inotify side of the notifier: the watch table, the thread that reads
// the descriptor, and the hand-over of debounced batches to the sink.
#include "vossik/platform/dir_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "vossik/platform/stage_clock.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "watch_debounce_internal.hpp"

namespace vossik::platform {

namespace fs = std::filesystem;
using detail::WatchClock;

// ---------------------------------------------------------------------------
// WatchQueue

struct WatchQueue::State {
  // Guards `batches` and `closed`; `cv` is notified after either changes.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchBatch> batches;
  bool closed = false;
};

std::shared_ptr<WatchQueue::State> WatchQueue::make_state() { return std::make_shared<State>(); }

void WatchQueue::deliver(WatchBatch batch) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->batches.push_back(std::move(batch));
  }
  state_->cv.notify_all();
}

// Error batches do not count, so an unread error report does not hold back events in the
// notifier's `flush`.
bool WatchQueue::has_unread() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::any_of(state_->batches.begin(), state_->batches.end(),
                     [](const WatchBatch& b) { return !b.is_errors(); });
}

void WatchQueue::closed() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool WatchQueue::is_closed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

// Batches still queued when the queue closes are handed out first, oldest first. So nullopt means
// that the deadline passed with nothing queued, or that the queue is closed and empty.
std::optional<WatchBatch> WatchQueue::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, deadline, [&] { return !state_->batches.empty() || state_->closed; });
  if (state_->batches.empty()) return std::nullopt;
  WatchBatch b = std::move(state_->batches.front());
  state_->batches.pop_front();
  return b;
}

// ---------------------------------------------------------------------------
// DirWatch

namespace {

// The last three flags limit what is watched: IN_ONLYDIR fails for a path that is no longer a
// directory, IN_DONT_FOLLOW does not go through a link put in its place, and IN_EXCL_UNLINK drops
// events for children already unlinked but still held open.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                   IN_EXCL_UNLINK;

// The eventfd carries these requests besides a plain wake-up.
constexpr int kReqStop = 1;
// The requests are separate bits, so several can be waiting at once: a resync and an overflow give
// 2 | 4 = 6, and one wake-up serves both.
constexpr int kReqResync = 2;
constexpr int kReqOverflow = 4;

WatchEvent single(WatchKind kind, fs::path path, ModifyKind modify = ModifyKind::Any,
                  RenameSide rename = RenameSide::Any) {
  WatchEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths.push_back(std::move(path));
  return e;
}

// The byte after the prefix must be a slash: "/r/a/x" is under "/r/a", "/r/ab" is not.
bool under_or_equal(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

namespace {

// Visits `dir` and, below it, every directory `options.watch_dir` admits,
// as the notifier arms its watches: a directory is listed only when `visit`
// returns true for it, entries are typed by the listing where it can, and
// links are never followed. False when some listed directory could not be
// opened.
template <class Visit>
bool walk_admitted_subtree(const std::string& dir, const DirWatchOptions& options, Visit&& visit) {
  bool complete = true;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    // The visit comes before the listing. When it arms a watch, a child made after the listing
    // went past still raises an event; the other order would leave a gap.
    if (!visit(cur)) continue;
    UniqueFd fd(::open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
    if (d == nullptr) {
      complete = false;
      continue;
    }
    // The stream owns the descriptor now and closedir closes it; keeping it in `fd` would close it
    // twice. When fdopendir fails, `fd` still closes it.
    fd.release();
    while (dirent* ent = ::readdir(d)) {
      const char* name = ent->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool is_dir = ent->d_type == DT_DIR;
      // Some file systems do not fill in the entry type, so it is asked for here, without
      // following a link.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = cur + "/" + name;
      if (!options.watch_dir || options.watch_dir(child)) stack.push_back(std::move(child));
    }
    ::closedir(d);
  }
  return complete;
}

}  // namespace

WatchSetCount count_watch_set(const fs::path& root, const DirWatchOptions& options) {
  WatchSetCount count;
  // A directory is counted when visited, before it is opened, so one that cannot be listed still
  // counts and sets `incomplete`.
  count.incomplete = !walk_admitted_subtree(root.native(), options, [&](const std::string&) {
    ++count.directories;
    return true;
  });
  for (const auto& extra : options.extra_dirs) {
    struct stat st {};
    if (::lstat(extra.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++count.directories;
  }
  return count;
}

// `start` fills this before the thread exists; from then on only the notifier thread touches the
// watch table, the moves, the refusals and the debouncer, which is why they have no lock. Other
// threads reach it through `requests`, `wakefd` and the atomic counters.
struct DirWatch::State {
  fs::path root;
  DirWatchOptions options;
  std::shared_ptr<WatchSink> sink;
  UniqueFd inotify;
  UniqueFd wakefd;
  std::atomic<int> requests{0};
  Thread thread;

  // The watch table, owned by the notifier thread after start.
  std::unordered_map<int, std::string> path_of;
  std::map<std::string, int> wd_of;
  int root_wd = -1;
  bool root_gone_reported = false;

  // The first half of a rename, kept under the cookie that both halves carry until the second half
  // arrives or `due` passes.
  struct PendingMove {
    std::string path;
    bool is_dir = false;
    WatchClock::time_point due;
  };
  std::unordered_map<std::uint32_t, PendingMove> moves;

  detail::Debouncer debouncer;
  // Set by `flush` while the sink has an unread event batch; `poll_timeout` then wakes less often.
  bool blocked_on_unread = false;
  // errno -> directories refused in the current burst.
  std::map<int, std::uint64_t> refusals;

  State(fs::path r, DirWatchOptions o, std::shared_ptr<WatchSink> s)
      : root(std::move(r)), options(std::move(o)), sink(std::move(s)),
        debouncer(options.debounce, options.pending_cap) {}

  bool admits(const fs::path& dir) const { return !options.watch_dir || options.watch_dir(dir); }

  // A hook must set errno when it returns a negative value, as inotify_add_watch does: `add_one`
  // reads it.
  int add_watch_raw(const std::string& path) {
    if (options.add_watch_hook) return options.add_watch_hook(inotify.get(), path.c_str(), kDirMask);
    return ::inotify_add_watch(inotify.get(), path.c_str(), kDirMask);
  }

  // One directory; false when it got no watch.
  bool add_one(const std::string& path) {
    int wd = add_watch_raw(path);
    if (wd < 0) {
      const int err = errno;
      // Only these two, the watch limit and lack of memory, count as refusals. Other failures,
      // such as a directory gone since it was listed, are passed over without a report.
      if (err == ENOSPC || err == ENOMEM) {
        options.watches_refused->fetch_add(1);
        refusals[err] += 1;
      }
      return false;
    }
    // inotify returns the existing id for a directory it already watches, so walking the tree
    // again does not raise `watches_armed`.
    auto it = path_of.find(wd);
    if (it != path_of.end()) {
      // The same directory under another name (re-added after a rename).
      wd_of.erase(it->second);
      it->second = path;
    } else {
      path_of.emplace(wd, path);
      options.watches_armed->fetch_add(1);
    }
    wd_of[path] = wd;
    return true;
  }

  // `dir` and every directory below it that the filter admits. Links are
  // never followed.
  void add_subtree(const std::string& dir) {
    // A directory that gets no watch is not listed either, so nothing below it is armed.
    walk_admitted_subtree(dir, options, [this](const std::string& cur) { return add_one(cur); });
  }

  // Harmless to call twice for one id: after inotify_rm_watch the kernel also queues IN_IGNORED,
  // and that second call finds nothing, so the counter falls once.
  void forget_wd(int wd) {
    auto it = path_of.find(wd);
    if (it == path_of.end()) return;
    auto w = wd_of.find(it->second);
    // The path may already belong to a newer watch, when a directory was deleted and made again
    // under the same name; that entry must stay.
    if (w != wd_of.end() && w->second == wd) wd_of.erase(w);
    path_of.erase(it);
    options.watches_armed->fetch_sub(1);
  }

  void remove_subtree(const std::string& dir) {
    std::vector<int> gone;
    for (auto it = wd_of.lower_bound(dir); it != wd_of.end() && under_or_equal(it->first, dir); ++it)
      gone.push_back(it->second);
    for (int wd : gone) {
      if (wd == root_wd) continue;
      ::inotify_rm_watch(inotify.get(), wd);
      forget_wd(wd);
    }
  }

  void rekey_subtree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = wd_of.lower_bound(from); it != wd_of.end() && under_or_equal(it->first, from);)
      moved.emplace_back(it->first, it->second), it = wd_of.erase(it);
    // A watch follows the directory, not its name, so the ids stay valid and only the paths
    // change. From "/r/a" to "/r/b", a gathered "/r/a/x" becomes "/r/b" + "/x".
    for (auto& [old_path, wd] : moved) {
      std::string now = to + old_path.substr(from.size());
      path_of[wd] = now;
      wd_of[now] = wd;
    }
  }

  void push(WatchEvent e, WatchClock::time_point now) { debouncer.add(std::move(e), now); }

  void report(std::vector<WatchError> errors) {
    WatchBatch b;
    b.errors = std::move(errors);
    sink->deliver(std::move(b));
  }

  // Sends one batch with one error per errno, not one per directory: 300 directories refused with
  // ENOSPC in a burst give a single line carrying the count 300. It goes straight to the sink,
  // past the debouncer.
  void flush_refusals() {
    if (refusals.empty()) return;
    std::vector<WatchError> errors;
    for (const auto& [err, count] : refusals) {
      errors.push_back(WatchError{"inotify_add_watch refused " + std::to_string(count) +
                                      (count == 1 ? " directory: " : " directories: ") + std::strerror(err),
                                  err});
    }
    refusals.clear();
    report(std::move(errors));
  }

  void root_gone() {
    // Deleting the root raises IN_DELETE_SELF and then IN_IGNORED, and both lead here; the flag
    // keeps it to one report.
    if (root_gone_reported) return;
    root_gone_reported = true;
    report({WatchError{"the watched root " + root.native() + " was removed or moved away", ENOENT}});
  }

  void handle(const inotify_event& ev, WatchClock::time_point now) {
    // Must come before the table lookup: an overflow event belongs to no watch and would be
    // dropped there.
    if (ev.mask & IN_Q_OVERFLOW) {
      debouncer.overflow();
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget_wd(ev.wd);
      if (ev.wd == root_wd) root_gone();
      return;
    }
    // Events queued before a watch was dropped can still arrive; their directory is no longer
    // known.
    auto it = path_of.find(ev.wd);
    if (it == path_of.end()) return;
    // An event without a name is about the watched directory itself. For a subdirectory the
    // parent's watch reports the change by name, so only the root matters here.
    if (ev.len == 0 || ev.name[0] == '\0') {
      if (ev.wd == root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) root_gone();
      return;
    }
    const std::string path = it->second + "/" + ev.name;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_CREATE) {
      // The new subtree is armed before its event is queued, so the watches are in place by the
      // time the sink hears of it.
      if (is_dir && admits(path)) add_subtree(path);
      push(single(WatchKind::Create, path), now);
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) push(single(WatchKind::Modify, path, ModifyKind::Data), now);
    if (ev.mask & IN_ATTRIB) push(single(WatchKind::Modify, path, ModifyKind::Metadata), now);
    if (ev.mask & IN_DELETE) push(single(WatchKind::Remove, path), now);
    if (ev.mask & IN_MOVED_FROM) {
      // Only the decision about the watches waits for the other half; the event itself is queued
      // at once.
      moves[ev.cookie] = PendingMove{path, is_dir, now + options.move_hold};
      push(single(WatchKind::Modify, path, ModifyKind::Name, RenameSide::From), now);
    }
    if (ev.mask & IN_MOVED_TO) {
      auto m = moves.find(ev.cookie);
      if (m != moves.end()) {
        if (m->second.is_dir) {
          rekey_subtree(m->second.path, path);
          // Renamed into an ignored name (or out of one): bring the subtree in line.
          if (!admits(path)) remove_subtree(path);
          else if (!wd_of.contains(path)) add_subtree(path);
        }
        moves.erase(m);
      } else if (is_dir && admits(path)) {
        // No first half is known, so the directory came from somewhere unwatched, or its first
        // half has expired, and its watches must be set afresh.
        add_subtree(path);
      }
      push(single(WatchKind::Modify, path, ModifyKind::Name, RenameSide::To), now);
    }
  }

  // Moves whose other half never came: the directory left the tree.
  void expire_moves(WatchClock::time_point now) {
    for (auto it = moves.begin(); it != moves.end();) {
      if (it->second.due <= now) {
        if (it->second.is_dir) remove_subtree(it->second.path);
        it = moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Brings the watches in line with what the filter answers now: drops those it no longer admits,
  // then walks from the root to add the rest. The stale ones are collected first because
  // `forget_wd` erases from the map being read.
  void resync_now() {
    std::vector<std::pair<std::string, int>> stale;
    for (const auto& [path, wd] : wd_of) {
      // Dropping the root's watch would raise IN_IGNORED for it, which `handle` reports as the
      // root being gone.
      if (wd == root_wd) continue;
      // Extra directories were armed without asking the filter, so its refusal must not remove
      // them.
      if (std::find(options.extra_dirs.begin(), options.extra_dirs.end(), fs::path(path)) != options.extra_dirs.end())
        continue;
      if (!admits(path)) stale.emplace_back(path, wd);
    }
    for (const auto& [path, wd] : stale) {
      ::inotify_rm_watch(inotify.get(), wd);
      forget_wd(wd);
    }
    add_subtree(root.native());
  }

  void flush(WatchClock::time_point now) {
    if (debouncer.empty()) return;
    // While the sink has an unread event batch, events go on gathering in the debouncer instead of
    // piling up as further batches.
    if (sink->has_unread()) {
      blocked_on_unread = true;
      return;
    }
    blocked_on_unread = false;
    std::vector<WatchEvent> ready = debouncer.take_ready(now);
    if (ready.empty()) return;
    WatchBatch b;
    b.events = std::move(ready);
    stage_clock::mark(stage_clock::Stage::NotifyRelease);
    sink->deliver(std::move(b));
  }

  // The nearer of the debouncer's tick and the earliest move deadline, or -1 to sleep until a
  // descriptor is ready. With a tick of 5 ms and an unread batch the tick becomes 10; a move due
  // in 3 ms makes it 3.
  int poll_timeout(WatchClock::time_point now) const {
    std::optional<std::chrono::milliseconds> t;
    if (!debouncer.empty()) {
      auto tick = debouncer.tick();
      if (blocked_on_unread) tick = std::max(tick, std::chrono::milliseconds(10));
      t = tick;
    }
    for (const auto& [cookie, m] : moves) {
      // Rounded up: 0.4 ms left gives 1, not 0, so poll does not return early again and again
      // until the move is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(m.due - now);
      if (left < std::chrono::milliseconds(0)) left = std::chrono::milliseconds(0);
      if (!t || left < *t) t = left;
    }
    return t ? static_cast<int>(std::min<std::int64_t>(t->count(), 1 << 30)) : -1;
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wakefd.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, poll_timeout(WatchClock::now()));
      // An interrupted poll goes on with the timed work below; any other failure ends the thread.
      if (rc < 0 && errno != EINTR) break;
      const auto now = WatchClock::now();
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t v = 0;
        (void)!::read(wakefd.get(), &v, sizeof v);
        // Taken after the eventfd was read. `request` sets its bit before it writes, so a bit that
        // comes too late for this exchange leaves another wake-up behind.
        const int req = requests.exchange(0);
        // Stopping leaves at once: events still in the debouncer are not delivered.
        if (req & kReqStop) break;
        if (req & kReqOverflow) debouncer.overflow();
        if (req & kReqResync) resync_now();
      }
      if (rc > 0 && (fds[0].revents & POLLIN)) {
        // The descriptor does not block, so this reads until the kernel's queue is empty.
        for (;;) {
          ssize_t n = ::read(inotify.get(), buf, sizeof buf);
          if (n <= 0) break;
          stage_clock::mark(stage_clock::Stage::NotifyRead);
          for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            handle(*ev, now);
            // Records vary in length; `len` covers the name with its padding.
            p += sizeof(inotify_event) + ev->len;
          }
        }
      }
      expire_moves(now);
      flush_refusals();
      // The clock is read again because draining the events and walking new subtrees may have
      // taken a while.
      flush(WatchClock::now());
    }
    // Reached after a stop and after a poll failure alike, and the last call the sink gets from
    // this thread.
    sink->closed();
  }

  void request(int what) {
    requests.fetch_or(what);
    std::uint64_t one = 1;
    (void)!::write(wakefd.get(), &one, sizeof one);
  }
};

DirWatch::DirWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirWatch::~DirWatch() {
  if (!state_) return;
  // The thread uses the state through a plain pointer, so it must have ended before the state is
  // freed.
  if (state_->thread.joinable()) {
    state_->request(kReqStop);
    (void)state_->thread.join();
  }
}

Result<std::shared_ptr<DirWatch>> DirWatch::start(const fs::path& root, DirWatchOptions options,
                                                  std::shared_ptr<WatchSink> sink) {
  // A caller may pass in its own counters; `add_one` uses both without a null check, so missing
  // ones are made here.
  if (!options.watches_armed) options.watches_armed = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!options.watches_refused) options.watches_refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = std::make_unique<State>(root, std::move(options), std::move(sink));
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return Error::from_errno("inotify_init1", errno);
  state->wakefd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wakefd) return Error::from_errno("eventfd", errno);

  const std::string root_text = root.native();
  struct stat st {};
  // A root that is itself a link fails the directory test below with ENOTDIR.
  if (::lstat(root_text.c_str(), &st) != 0) return Error::from_errno("watching " + root_text, errno);
  if (!S_ISDIR(st.st_mode)) return Error("watching " + root_text + ": not a directory", ENOTDIR);
  // Armed before the thread starts, so changes made after `start` returns are already queued by
  // the kernel, even if the thread has not run yet.
  state->add_subtree(root_text);
  auto rw = state->wd_of.find(root_text);
  if (rw == state->wd_of.end()) {
    // A refusal noted by `add_one` gives the errno; any other failure to watch the root is
    // reported as ENOENT.
    int err = state->refusals.empty() ? ENOENT : state->refusals.begin()->first;
    return Error::from_errno("watching " + root_text, err);
  }
  state->root_wd = rw->second;
  // These get a watch of their own, without the filter and without a walk below them. One that is
  // missing or no directory is skipped.
  for (const auto& extra : state->options.extra_dirs) {
    if (::lstat(extra.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) state->add_one(extra.native());
  }
  // This may call the sink on the caller's thread, before `start` has returned.
  state->flush_refusals();

  // Moving the unique_ptr into the DirWatch does not move the State, so this pointer stays valid.
  State* raw = state.get();
  auto thread = Thread::spawn("vossik-notify", [raw] { raw->run(); });
  if (!thread.ok()) return std::move(thread).error();
  state->thread = std::move(thread).value();
  return std::shared_ptr<DirWatch>(new DirWatch(std::move(state)));
}

void DirWatch::resync() { state_->request(kReqResync); }
void DirWatch::inject_overflow() { state_->request(kReqOverflow); }
std::uint64_t DirWatch::watches_armed() const { return state_->options.watches_armed->load(); }
std::uint64_t DirWatch::watches_refused() const { return state_->options.watches_refused->load(); }

}  // namespace vossik::platform
