/*
 * Runs DirWatch on real temporary directories and checks the events that reach its queue, then
 * feeds the debouncer hand-made events and times. Watching starts a watch, reads its WatchQueue on
 * the test's own thread and folds each batch into Seen, which the tests query by path relative to
 * the root. Setup that must not be observed goes before the Watching object is built, and the
 * changes under test go after it. Events arrive asynchronously, so tests wait with until() and use
 * settle() where they need to know that nothing more is on its way.
 */
#include "vossik/platform/dir_watch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform_test_support.hpp"
#include "watch_debounce_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is opened, truncated, written and closed within this one
// statement.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Everything a notifier delivered, by path relative to the root.
struct Seen {
  std::map<std::string, std::vector<std::string>> kinds;  // path -> kinds in delivery order
  std::vector<WatchError> errors;
  std::size_t rescans = 0;

  // A path that was never reported gives "", which equals none of the expected kinds, so
  // predicates may ask about it before its first event.
  std::string last(const std::string& rel) const {
    auto it = kinds.find(rel);
    return it == kinds.end() || it->second.empty() ? "" : it->second.back();
  }
};

// Holds one running watch and everything it has delivered. seen_ grows across calls and is not
// cleared, so until() can succeed at once on an event that an earlier wait read.
class Watching {
 public:
  explicit Watching(const fs::path& root, DirWatchOptions opts = {}) : root_(root) {
    // This filter applies only when the test brings none of its own.
    if (!opts.watch_dir) {
      opts.watch_dir = [](const fs::path& d) {
        const std::string name = d.filename().native();
        return name != "node_modules" && name != ".vossik";
      };
    }
    // A window of 200ms is replaced by 30ms, which shortens the waits; the 0ms and 5000ms set by
    // tests below pass through.
    if (opts.debounce == 200ms) opts.debounce = 30ms;
    sink_ = std::make_shared<WatchQueue>();
    auto w = DirWatch::start(root, std::move(opts), sink_);
    // The failure is recorded, but the test body goes on with a null watch_, so watch() is valid
    // only after a successful start.
    if (!w.ok()) {
      ADD_FAILURE() << w.error().one_line();
      return;
    }
    watch_ = std::move(w).value();
  }

  DirWatch& watch() { return *watch_; }
  // Drops only the watch; sink_ has its own reference, so the queue can still be inspected
  // afterwards.
  void stop() { watch_.reset(); }
  const std::shared_ptr<WatchQueue>& sink() const { return sink_; }

  // Reads batches until `done` holds (or a generous deadline passes).
  bool until(const std::function<bool(const Seen&)>& done) {
    // Fixed once per call, so a steady flow of unrelated batches cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(seen_)) {
      auto b = sink_->next(deadline);
      if (!b) return done(seen_);
      for (auto& e : b->errors) seen_.errors.push_back(e);
      for (auto& e : b->events) {
        if (e.rescan) ++seen_.rescans;
        // An event with several paths is recorded under each of them. For a root /t, the path
        // /t/m/n becomes the key "m/n".
        for (auto& p : e.paths) seen_.kinds[p.lexically_relative(root_).generic_string()].push_back(kind_debug(e));
      }
    }
    return true;
  }
  // Writes a sentinel file in the root and reads until it is reported: every
  // event caused before it has been delivered by then.
  bool settle() {
    // The counter makes each name new. A reused name would already be in seen_, and the wait would
    // end without reading anything.
    const std::string name = "sentinel-" + std::to_string(++sentinels_);
    write(root_ / name);
    return until([&](const Seen& s) { return s.kinds.contains(name); });
  }
  const Seen& seen() const { return seen_; }

 private:
  fs::path root_;
  std::shared_ptr<WatchQueue> sink_;
  std::shared_ptr<DirWatch> watch_;
  Seen seen_;
  int sentinels_ = 0;
};

// One row of the table test: before may be empty, act may not.
struct Scenario {
  std::string name;
  std::function<void(const fs::path&)> before;  // before arming
  std::function<void(const fs::path&)> act;
  // path -> the kinds its last delivered event may have
  std::map<std::string, std::set<std::string>> expect_last;
  std::vector<std::string> never;  // paths that must produce nothing
};

TEST(DirWatch, ScenariosDeliverTheFinalStateOfEachPath) {
  // Each of these leaves the path in place. Which one comes last after a save depends on how many
  // of its events fall into one debounce window.
  const std::set<std::string> indexed = {"Create(Any)", "Modify(Data(Any))", "Modify(Name(To))"};
  const std::set<std::string> gone = {"Remove(Any)", "Modify(Name(From))"};
  const std::vector<Scenario> scenarios = {
      {"create, modify, delete", nullptr,
       [](const fs::path& r) {
         write(r / "a.py", "x = 1");
         write(r / "b.py", "y = 1");
         // The second write is merged into the pending Create, so Create stays the last kind. For
         // c.py, Create followed by Remove merges to Remove.
         write(r / "b.py", "y = 2");
         write(r / "c.py");
         fs::remove(r / "c.py");
       },
       {{"a.py", {"Create(Any)"}}, {"b.py", {"Create(Any)"}}, {"c.py", {"Remove(Any)"}}},
       {}},
      {"rename a file", [](const fs::path& r) { write(r / "old.py"); },
       [](const fs::path& r) { fs::rename(r / "old.py", r / "new.py"); },
       {{"old.py", {"Modify(Name(From))"}}, {"new.py", {"Modify(Name(To))"}}},
       {}},
      {"save by renaming a temporary file over the target", [](const fs::path& r) { write(r / "t.py"); },
       [](const fs::path& r) {
         write(r / ".t.py.tmp", "new");
         fs::rename(r / ".t.py.tmp", r / "t.py");
       },
       {{"t.py", indexed}},
       {}},
      {"vim-style save", [](const fs::path& r) { write(r / "v.py"); },
       [](const fs::path& r) {
         // v.py is renamed away and then created, which merges to Create; v.py~ is a rename target
         // that is then removed, which merges to Remove.
         fs::rename(r / "v.py", r / "v.py~");
         write(r / "v.py", "new");
         fs::remove(r / "v.py~");
       },
       {{"v.py", indexed}, {"v.py~", {"Remove(Any)"}}},
       {}},
      {"mkdir -p with files written at once", nullptr,
       [](const fs::path& r) {
         // inotify does not watch recursively, so n, o and deep.py can exist before their parent
         // has a watch. Only the event for m is certain, and only it is expected.
         fs::create_directories(r / "m/n/o");
         write(r / "m/n/o/deep.py");
       },
       {{"m", {"Create(Any)"}}},
       {}},
      {"a symlink created", [](const fs::path& r) { write(r / "target.py"); },
       [](const fs::path& r) { fs::create_symlink(r / "target.py", r / "link.py"); },
       {{"link.py", {"Create(Any)"}}},
       {}},
      {"writes under .vossik and node_modules produce nothing",
       [](const fs::path& r) {
         // These exist before arming, so the filter has to hold for the initial scan; pkg/sub
         // below is made later and tests it on a running watch.
         fs::create_directories(r / ".vossik");
         fs::create_directories(r / "node_modules/pkg");
       },
       [](const fs::path& r) {
         write(r / ".vossik/index.db-wal");
         write(r / "node_modules/pkg/index.js");
         fs::create_directories(r / "node_modules/pkg/sub");
         write(r / "node_modules/pkg/sub/x.js");
       },
       {},
       {".vossik/index.db-wal", "node_modules/pkg/index.js", "node_modules/pkg/sub", "node_modules/pkg/sub/x.js"}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    testing::TempDir dir;
    if (sc.before) sc.before(dir.path());
    Watching w(dir.path());
    sc.act(dir.path());
    // A failed assertion leaves the whole test, so later scenarios do not run. The text after <<
    // is built only on failure and lists the last kind of each path.
    ASSERT_TRUE(w.until([&](const Seen& s) {
      for (const auto& [path, kinds] : sc.expect_last)
        if (!kinds.contains(s.last(path))) return false;
      return true;
    })) << "last kinds: " << [&] {
      std::string out;
      for (const auto& [p, k] : w.seen().kinds) out += p + "=" + (k.empty() ? "" : k.back()) + " ";
      return out;
    }();
    // The wait above stops at the first match. Reading up to the sentinel brings in late events
    // that could still change a last kind, and gives the absence checks below their meaning.
    ASSERT_TRUE(w.settle());
    for (const auto& [path, kinds] : sc.expect_last) EXPECT_TRUE(kinds.contains(w.seen().last(path))) << path;
    for (const auto& p : sc.never) EXPECT_FALSE(w.seen().kinds.contains(p)) << p;
    EXPECT_TRUE(w.seen().errors.empty());
  }
}

// The three levels are made in one go, and the later write sits in the deepest one, so it is seen
// only if watches were added all the way down and not just on m.
TEST(DirWatch, NewDirectoriesAreWatchedWithTheirSubtree) {
  testing::TempDir dir;
  Watching w(dir.path());
  fs::create_directories(dir / "m/n/o");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.kinds.contains("m"); }));
  ASSERT_TRUE(w.settle());
  // The subtree that existed before its watch was added is watched now.
  write(dir / "m/n/o/later.py");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.last("m/n/o/later.py") == "Create(Any)"; }));
}

// An inotify watch stays with the directory itself, not with its name. Unless the stored paths are
// updated, b.py would be reported under src/lib; using the nested lib shows that descendants are
// updated too.
TEST(DirWatch, DirectoryRenamedInsideTheRootReportsItsNewPaths) {
  testing::TempDir dir;
  write(dir / "src/lib/a.py");
  Watching w(dir.path());
  fs::rename(dir / "src", dir / "code");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.last("code") == "Modify(Name(To))"; }));
  write(dir / "code/lib/b.py");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.last("code/lib/b.py") == "Create(Any)"; }));
  EXPECT_FALSE(w.seen().kinds.contains("src/lib/b.py"));
}

TEST(DirWatch, DirectoryMovedOutIsForgottenAndOneMovedInIsWatched) {
  testing::TempDir outside;
  testing::TempDir dir;
  write(dir / "gone/x.py");
  write(outside / "incoming/y.py");
  Watching w(dir.path());
  // Two watches at this point, the root and gone. After the swap it is the root and incoming, so
  // the count must be the same.
  const auto armed_before = w.watch().watches_armed();
  fs::rename(dir / "gone", outside / "gone");
  fs::rename(outside / "incoming", dir / "incoming");
  ASSERT_TRUE(w.until([](const Seen& s) {
    return s.last("gone") == "Modify(Name(From))" && s.last("incoming") == "Modify(Name(To))";
  }));
  ASSERT_TRUE(w.settle());
  write(outside / "gone/after.py");
  write(dir / "incoming/z.py");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.last("incoming/z.py") == "Create(Any)"; }));
  ASSERT_TRUE(w.settle());
  // Searches every key for the file name, because a stale watch could report it under any prefix.
  for (const auto& [p, k] : w.seen().kinds) EXPECT_EQ(p.find("after.py"), std::string::npos) << p;
  EXPECT_EQ(w.watch().watches_armed(), armed_before);
}

// Only the arrival is checked, not the kind: with no window, the creation and the data change need
// not be merged.
TEST(DirWatch, AZeroWindowDeliversWhatEachReadReturned) {
  testing::TempDir dir;
  DirWatchOptions opts;
  opts.debounce = 0ms;
  Watching w(dir.path(), std::move(opts));
  write(dir / "now.py");
  ASSERT_TRUE(w.until([](const Seen& s) { return s.kinds.contains("now.py"); }));
}

TEST(DirWatch, OverflowGivesOneRescanEvent) {
  testing::TempDir dir;
  Watching w(dir.path());
  w.watch().inject_overflow();
  // The wait needs the counter to be exactly 1 after some batch; going from 0 to 2 in a single
  // batch would run into the deadline.
  ASSERT_TRUE(w.until([](const Seen& s) { return s.rescans == 1; }));
}

TEST(DirWatch, PendingCapTurnsIntoARescan) {
  testing::TempDir dir;
  DirWatchOptions opts;
  // Ten new paths meet room for four. The count may pass one, as the cap can be reached again
  // after a rescan, hence the >= below.
  opts.pending_cap = 4;
  opts.debounce = 5000ms;  // nothing is quiet long enough before the cap is hit
  Watching w(dir.path(), std::move(opts));
  for (int i = 0; i < 10; ++i) write(dir / ("f" + std::to_string(i)));
  ASSERT_TRUE(w.until([](const Seen& s) { return s.rescans >= 1; }));
}

TEST(DirWatch, RefusedWatchesAreCountedAndReportedOnce) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) fs::create_directories(dir / ("d" + std::to_string(i)));
  DirWatchOptions opts;
  const std::string root = dir.path().native();
  // Stands in for the kernel: the root gets a real watch, and other paths fail with ENOSPC, the
  // code inotify gives when the user's watch limit is reached.
  opts.add_watch_hook = [root](int fd, const char* path, std::uint32_t mask) {
    if (root != path) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  Watching w(dir.path(), std::move(opts));
  // Read straight after construction, so the existing tree must have been armed by the time start
  // returns: five subdirectories refused, one root armed.
  EXPECT_EQ(w.watch().watches_refused(), 5u);
  EXPECT_EQ(w.watch().watches_armed(), 1u);
  ASSERT_TRUE(w.until([](const Seen& s) { return !s.errors.empty(); }));
  // Still works with the refusals, because the sentinel is written in the root, the one watched
  // directory. Further errors would have been read by then.
  ASSERT_TRUE(w.settle());
  ASSERT_EQ(w.seen().errors.size(), 1u);
  EXPECT_EQ(w.seen().errors[0].os_code, ENOSPC);
}

TEST(DirWatch, RootRemovedIsAnErrorAndStoppingClosesTheSink) {
  testing::TempDir parent;
  fs::create_directories(parent / "root");
  // The root is a child of the temporary directory, so it can be deleted while the parent stays.
  Watching w(parent / "root");
  fs::remove_all(parent / "root");
  ASSERT_TRUE(w.until([](const Seen& s) { return !s.errors.empty(); }));
  w.stop();
  EXPECT_TRUE(w.sink()->is_closed());
}

TEST(DirWatch, MissingRootFailsToStart) {
  testing::TempDir dir;
  // Calls start directly, since Watching would record the expected error as a test failure.
  auto w = DirWatch::start(dir / "nope", {}, std::make_shared<WatchQueue>());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().sys_errno(), ENOENT);
}

TEST(WatchDebounce, MergingKeepsTheFinalState) {
  auto ev = [](WatchKind k, ModifyKind m = ModifyKind::Any, RenameSide r = RenameSide::Any) {
    WatchEvent e;
    e.kind = k;
    e.modify = m;
    e.rename = r;
    e.paths = {"/p"};
    return e;
  };
  const WatchEvent create = ev(WatchKind::Create), remove = ev(WatchKind::Remove),
                   data = ev(WatchKind::Modify, ModifyKind::Data), meta = ev(WatchKind::Modify, ModifyKind::Metadata),
                   from = ev(WatchKind::Modify, ModifyKind::Name, RenameSide::From),
                   to = ev(WatchKind::Modify, ModifyKind::Name, RenameSide::To);
  struct Case {
    WatchEvent a, b;
    std::string want;
  };
  // Read each row as older event, newer event, result. A pending Create or rename target absorbs a
  // later data change, data outranks metadata in either order, and a later removal or rename away
  // replaces what was pending. After a rename away, the newer event takes over.
  const std::vector<Case> cases = {
      {remove, create, "Create(Any)"},        {create, data, "Create(Any)"},
      {create, remove, "Remove(Any)"},        {data, remove, "Remove(Any)"},
      {to, data, "Modify(Name(To))"},         {from, create, "Create(Any)"},
      {data, from, "Modify(Name(From))"},     {meta, data, "Modify(Data(Any))"},
      {data, meta, "Modify(Data(Any))"},      {to, remove, "Remove(Any)"},
      {from, data, "Modify(Data(Any))"},      {create, to, "Modify(Name(To))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind_debug(detail::merge_events(c.a, c.b)), c.want) << kind_debug(c.a) << " + " << kind_debug(c.b);
}

// Times are passed in, so nothing sleeps. With a 100ms window, /a was last touched at 10 and is
// quiet from 110, while /b was touched again at 60 and is quiet from 160. So 50 yields nothing,
// 120 yields /a, and 160 yields /b, the exact boundary included.
TEST(WatchDebounce, QuietPathsLeaveInOrderOfFirstAppearance) {
  detail::Debouncer d(100ms, 100);
  const auto t0 = detail::WatchClock::now();
  auto ev = [](const char* p) {
    WatchEvent e;
    e.kind = WatchKind::Create;
    e.paths = {p};
    return e;
  };
  d.add(ev("/b"), t0);
  d.add(ev("/a"), t0 + 10ms);
  d.add(ev("/b"), t0 + 60ms);  // b is touched again: not quiet yet at t0+120
  EXPECT_TRUE(d.take_ready(t0 + 50ms).empty());
  auto first = d.take_ready(t0 + 120ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].paths[0], "/a");
  auto second = d.take_ready(t0 + 160ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].paths[0], "/b");
  EXPECT_TRUE(d.empty());
  // A zero window still gives a tick of 1ms, not zero.
  EXPECT_EQ(detail::Debouncer(0ms, 1).tick(), 1ms);
}

}  // namespace
}  // namespace vossik::platform
