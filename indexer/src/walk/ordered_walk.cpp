// The project walk on several threads, handed on in the order of the walk
// on one: each directory's own entries are listed (and its files stat-ed)
// by one-level walks, the earliest directories in the walk's order first,
// and the calling thread takes their entries depth first, a directory's
// entries where the full walk would enter it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "vossik/indexer/files/project_walk.hpp"
#include "vossik/platform/thread.hpp"
#include "walk/ignore_rules_internal.hpp"
#include "walk/walker_internal.hpp"

namespace vossik::indexer::files {

namespace {

struct Item {
  std::string rel;
  int stat_errno = 0;
  struct stat st {};
  bool is_dir = false;
  std::size_t child = 0;  // the directory's task
};

struct Task {
  // Its place in the walk: the ordinal of each directory from the root's.
  std::vector<std::uint32_t> order;
  std::shared_ptr<DirectoryStart> start;  // null for the root's
  std::optional<Walker> walker;           // the root's, listed already
  std::vector<Item> items;
  bool done = false;
  bool cut = false;  // stopped before its last entry
  bool incomplete = false;
};

struct Shared {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Task> tasks;  // elements stay in place as tasks are added
  // The queued tasks, the earliest in the walk's order on top.
  struct Later {
    const std::deque<Task>* tasks;
    bool operator()(std::size_t a, std::size_t b) const { return (*tasks)[b].order < (*tasks)[a].order; }
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, Later> queued{Later{&tasks}};
  std::size_t running = 0;
  // The task the calling thread waits for, if any: only its end wakes it.
  std::optional<std::size_t> awaited;
  std::atomic<bool> stop{false};
  // Directories held open for their walk, and how many may be: a directory
  // listed hands on all its subdirectories at once, and a process has a
  // thousand descriptors by default.
  std::atomic<std::size_t> held{0};
  std::size_t held_limit = 0;
  std::shared_ptr<const IgnoreContext> ctx;
  std::chrono::steady_clock::time_point deadline;
};

constexpr std::size_t kHeldDirectories = 256;

// A deadline read once per this many entries.
constexpr std::uint32_t kEntriesPerClockRead = 64;

void list_task(Shared& sh, std::size_t index) {
  Task* task = nullptr;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    task = &sh.tasks[index];
  }
  std::vector<Item> items;
  bool cut = false;
  bool incomplete = false;
  std::optional<Walker> own;
  Walker* walker = nullptr;
  if (task->walker) {
    walker = &*task->walker;
  } else {
    if (task->start->fd >= 0) sh.held.fetch_sub(1, std::memory_order_relaxed);
    auto opened = Walker::one_level(sh.ctx, *task->start);
    if (opened.ok()) {
      own.emplace(std::move(opened).value());
      walker = &*own;
    } else {
      incomplete = true;
    }
  }
  std::uint32_t ordinal = 0;
  std::uint32_t entries = 0;
  while (walker != nullptr) {
    if (++entries % kEntriesPerClockRead == 0 &&
        (sh.stop.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= sh.deadline)) {
      cut = true;
      break;
    }
    auto entry = walker->next();
    if (!entry) break;
    if (entry->directory) {
      Task child;
      child.order = task->order;
      child.order.push_back(ordinal++);
      child.start = std::move(entry->directory);
      if (sh.held.fetch_add(1, std::memory_order_relaxed) >= sh.held_limit) {
        sh.held.fetch_sub(1, std::memory_order_relaxed);
        child.start->let_go();
      }
      Item item;
      item.is_dir = true;
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        sh.tasks.push_back(std::move(child));
        item.child = sh.tasks.size() - 1;
        sh.queued.push(item.child);
      }
      sh.work.notify_one();
      items.push_back(std::move(item));
      continue;
    }
    Item item;
    item.rel = std::move(entry->rel);
    const std::size_t slash = item.rel.rfind('/');
    const std::string name = item.rel.substr(slash == std::string::npos ? 0 : slash + 1);
    item.stat_errno = walker->stat_in_last_directory(name.c_str(), item.st);
    items.push_back(std::move(item));
  }
  if (walker != nullptr && !walker->incomplete_paths().empty()) incomplete = true;
  bool wake_caller = false;
  bool all_listed = false;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    task->items = std::move(items);
    task->cut = cut;
    task->incomplete = incomplete;
    task->done = true;
    task->walker.reset();
    sh.running -= 1;
    wake_caller = sh.awaited == index;
    all_listed = sh.running == 0 && sh.queued.empty();
  }
  if (wake_caller) sh.finished.notify_one();
  // The idle threads end once nothing is queued or listed.
  if (all_listed) sh.work.notify_all();
}

// Lists queued tasks until none is queued or running, or the walk stops.
void work(Shared& sh) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(sh.mu);
      sh.work.wait(lock, [&] { return sh.stop || !sh.queued.empty() || sh.running == 0; });
      if (sh.stop || sh.queued.empty()) return;
      index = sh.queued.top();
      sh.queued.pop();
      sh.running += 1;
    }
    list_task(sh, index);
  }
}

}  // namespace

Result<OrderedWalkEnd> walk_files_in_order(const std::filesystem::path& root, unsigned threads,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool(const StatedFile&)>& each) {
  return walk_files_in_order_holding(root, threads, deadline, each, kHeldDirectories);
}

Result<OrderedWalkEnd> walk_files_in_order_holding(const std::filesystem::path& root, unsigned threads,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool(const StatedFile&)>& each,
                                                   std::size_t held_directories) {
  VOSSIK_TRY_ASSIGN(Walker root_walker, Walker::one_level(root));
  OrderedWalkEnd end;
  const std::uint64_t size_limit = root_walker.context().file_size_limit;
  Shared sh;
  sh.ctx = root_walker.shared_context();
  sh.deadline = deadline;
  sh.held_limit = held_directories;
  sh.tasks.emplace_back();
  sh.tasks.front().walker.emplace(std::move(root_walker));
  sh.queued.push(0);

  std::vector<platform::Thread> workers;
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    auto spawned = platform::Thread::spawn("vossik-walk", [&sh] { work(sh); });
    if (!spawned.ok()) break;
    workers.push_back(std::move(spawned).value());
  }
  // No thread to list ahead: the walk is listed here first.
  if (workers.empty()) work(sh);

  // A task once listed is read without the lock: its thread no longer
  // touches it.
  struct Cursor {
    std::size_t task;
    const Task* listed = nullptr;
    std::size_t next = 0;
  };
  std::vector<Cursor> path{Cursor{0}};
  while (!path.empty()) {
    Cursor& at = path.back();
    if (at.listed == nullptr) {
      std::unique_lock<std::mutex> lock(sh.mu);
      const Task* task = &sh.tasks[at.task];
      sh.awaited = at.task;
      const bool done = sh.finished.wait_until(lock, deadline, [&] { return task->done; });
      sh.awaited.reset();
      if (!done) {
        end.stopped = true;
        break;
      }
      at.listed = task;
      if (task->incomplete) end.incomplete = true;
    }
    const Task* task = at.listed;
    if (at.next == task->items.size()) {
      if (task->cut) {
        end.stopped = true;
        break;
      }
      path.pop_back();
      continue;
    }
    const Item& item = task->items[at.next++];
    if (item.is_dir) {
      path.push_back(Cursor{item.child});
      continue;
    }
    if (!each(StatedFile{item.rel, item.stat_errno, item.st, size_limit})) {
      end.stopped = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.stop = true;
  }
  sh.work.notify_all();
  for (auto& w : workers) (void)w.join();
  return end;
}

}  // namespace vossik::indexer::files
