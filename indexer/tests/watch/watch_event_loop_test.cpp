// The event loop on a real index with scripted change batches: purges,
// ignore files, bursts, directory reconciles, HEAD moves, notifier errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "watch/watch_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::watch {
namespace {

using platform::ModifyKind;
using platform::WatchKind;
using testing::LogCapture;
using testing::WatchContextTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Most tests here call handle_batch or handle_head_tick directly on the fixture's context and then
// take from the queue what was meant for the writer. The rows therefore stay as run_ok() stored
// them unless a test changes them itself. Only the last test runs the real loop on a thread.
class EventLoopTest : public WatchContextTest {
 protected:
  Status handle(std::vector<platform::WatchEvent> events) { return handle_batch(ctx_, batch(std::move(events))); }
  // For results whose order is not part of the expectation, such as the rows of a purge or the
  // files of a walk. The test of a large batch compares the order and does not use it.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The sibling names are chosen to sit right beside "src/app/" in byte order: '-' and '.' come just
// before '/', and '0' just after it. A purge by bare prefix, or by a range one character too wide,
// would take app-old, app.rs or app0 as well.
TEST_F(EventLoopTest, DeletedDirectoryPurgesOnlyTheRowsBelowIt) {
  for (const char* p : {"src/app/a.py", "src/app/b/c.py", "src/app.rs", "src/app-old/x.py", "src/app0/y.py"})
    write(p, "x = 1\n");
  // The purge works from stored rows, so the files must be indexed before the directory is
  // removed.
  run_ok();
  fs::remove_all(path("src/app"));
  LogCapture logs;
  ASSERT_TRUE(handle({event(WatchKind::Remove, {path("src/app")})}).ok());
  Sent sent = drain();
  // The purge, then the remove event's own delete of the directory path.
  EXPECT_EQ(sorted(sent.deleted), (std::vector<std::string>{"src/app/a.py", "src/app/b/c.py"}));
  // Two rows lay below the directory, a.py and b/c.py. The directory path itself holds no row and
  // adds nothing to the count.
  EXPECT_EQ(ctx_.stats->rows_purged.load(), 2u);
  EXPECT_NE(logs.text().find("directory left the tree; purged its rows"), std::string::npos);
  EXPECT_NE(logs.text().find("rows=2"), std::string::npos) << logs.text();

  // A single file: nothing below it, then its remove event deletes it.
  remove("src/app.rs");
  ASSERT_TRUE(handle({event(WatchKind::Remove, {path("src/app.rs")})}).ok());
  // The earlier drain() emptied the queue, so this list holds only what the second batch sent.
  EXPECT_EQ(drain().deleted, std::vector<std::string>{"src/app.rs"});
  // A remove event for a path that holds a file again still removes its row.
  ASSERT_TRUE(handle({event(WatchKind::Remove, {path("src/app0/y.py")})}).ok());
  EXPECT_EQ(drain().deleted, std::vector<std::string>{"src/app0/y.py"});
}

// A batch larger than the part parsed ahead at once: every change reaches
// the writer once, in the batch's order, deletions among them.
TEST_F(EventLoopTest, ALargeBatchIsSentInItsOrder) {
  // 40 more than one part, so the batch needs at least two rounds of parsing ahead and the order
  // must hold across the border between them.
  const std::size_t n = kPreparsePart + 40;
  const auto name = [](std::size_t i) { return "src/f" + std::to_string(1000 + i) + ".py"; };
  for (std::size_t i = 0; i < n; ++i) write(name(i), "x = 1\n");
  run_ok();
  std::vector<platform::WatchEvent> events;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < n; ++i) {
    // Indices 7, 57, 107 and so on become deletions, which places them between writes instead of
    // at one end of the batch.
    if (i % 50 == 7) {
      remove(name(i));
      events.push_back(event(WatchKind::Remove, {path(name(i))}));
      expected.push_back("-" + name(i));
      continue;
    }
    // The new text is longer than the six bytes indexed before, so the file cannot pass for
    // unchanged against its stored size.
    write(name(i), "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    events.push_back(event(WatchKind::Modify, {path(name(i))}, ModifyKind::Data));
    expected.push_back("+" + name(i));
  }
  // The same file named twice is sent twice, as it was.
  events.push_back(event(WatchKind::Modify, {path(name(0))}, ModifyKind::Data));
  // Index 0 is a write, since 0 % 50 is not 7. Nothing has applied the first update by the time
  // the second event is handled, so the stored row still differs and the file is sent again.
  expected.push_back("+" + name(0));
  ASSERT_TRUE(handle(std::move(events)).ok());
  std::vector<std::string> sent;
  // Read straight from the channel because drain() sorts the updates into written and deleted,
  // which would lose their order relative to each other.
  for (;;) {
    auto r = rx_->try_recv();
    if (r.status != platform::RecvStatus::Message) break;
    if (r.value->kind == pipeline::FileUpdate::Kind::Deleted) sent.push_back("-" + r.value->deleted_path);
    else if (r.value->kind == pipeline::FileUpdate::Kind::Facts) sent.push_back("+" + r.value->facts->path);
  }
  EXPECT_EQ(sent, expected);
  // Each result parsed ahead must be used up at its file's turn; one left over would stay in the
  // context for later batches.
  EXPECT_TRUE(ctx_.preparsed.empty());
}

// What makes the start's resolution give way: a change of the tree, not one
// of a repository's own files or of the index's directory.
TEST(DispatcherInboxTest, OnlyAChangeOfTheTreeCountsAsOne) {
  // `counts` is the expected answer of tree_change_delivered() after one event with these paths.
  // One path that counts is enough, even next to one that does not, and a rescan counts though it
  // names no path.
  struct Case {
    std::vector<std::string> paths;
    bool rescan;
    bool counts;
  };
  const std::vector<Case> cases = {
      {{"/project/.git/info/exclude"}, false, false},
      {{"/project/.vossik/daemon.log", "/project/sub/.git/info/exclude"}, false, false},
      {{"/project/.git/info/exclude", "/project/src/a.py"}, false, true},
      {{"/elsewhere/b.py"}, false, true},
      {{}, true, true},
  };
  for (const Case& c : cases) {
    // A new inbox for each case, because the check before deliver() needs one that has seen no
    // change yet.
    DispatcherInbox inbox("/project");
    platform::WatchEvent event;
    event.rescan = c.rescan;
    for (const std::string& p : c.paths) event.paths.emplace_back(p);
    platform::WatchBatch batch;
    batch.events.push_back(event);
    EXPECT_FALSE(inbox.tree_change_delivered());
    inbox.deliver(std::move(batch));
    EXPECT_EQ(inbox.tree_change_delivered(), c.counts) << (c.paths.empty() ? "rescan" : c.paths.back());
  }
}

// A due re-walk is served only once no change batch is queued; the HEAD
// poll and the periodic reconcile still take their turns among the batches.
TEST(DispatcherInboxTest, ADueRewalkWaitsForTheQueuedBatches) {
  DispatcherInbox inbox("/project");
  // One second in the past, so whatever is given this time is already due at every call of wait().
  const SteadyTime due = std::chrono::steady_clock::now() - 1s;
  for (int i = 0; i < 20; ++i) inbox.deliver(platform::WatchBatch{});
  int events = 0, head = 0;
  // The cap of 1000 turns makes the test fail instead of hanging if the other sources kept the
  // batches from being served.
  for (int turns = 0; events < 20 && turns < 1000; ++turns) {
    // The first argument is the time of the re-walk and the second that of the HEAD poll. Both are
    // due throughout, so only the inbox's own ordering decides which is served.
    auto served = inbox.wait(due, due, std::nullopt);
    ASSERT_NE(served.source, DispatcherInbox::Source::Pending) << "with " << 20 - events << " batches queued";
    if (served.source == DispatcherInbox::Source::Events) events += 1;
    if (served.source == DispatcherInbox::Source::Head) head += 1;
  }
  EXPECT_EQ(events, 20);
  // The loop ends with the 20th batch, so each HEAD turn counted here was given while at least one
  // batch was still queued.
  EXPECT_GT(head, 0);
  // The queue is empty now and only the re-walk is due, so this call must return it.
  EXPECT_EQ(inbox.wait(due, std::nullopt, std::nullopt).source, DispatcherInbox::Source::Pending);
}

// Three cases in turn: a .gitignore schedules a walk one second later, .git/info/exclude schedules
// none, and with rewalk_on_ignore_change off a .gitignore schedules none either.
TEST_F(EventLoopTest, IgnoreFilesDropTheirMatcherAndScheduleAWalk) {
  fs::create_directories(path(".git/info"));
  write("sub/.gitignore", "*.log\n");
  // Taken before the call, and the clock is read again after it: the walk's due time was computed
  // somewhere between the two, so it must lie between both readings plus one second.
  const auto before = std::chrono::steady_clock::now();
  LogCapture logs;
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path("sub/.gitignore")}, ModifyKind::Data)}).ok());
  ASSERT_TRUE(ctx_.rewalk.pending.has_value());
  EXPECT_GE(*ctx_.rewalk.pending, before + 1s);
  EXPECT_LE(*ctx_.rewalk.pending, std::chrono::steady_clock::now() + 1s);
  EXPECT_NE(logs.text().find("ignore file changed; dropping cached matchers"), std::string::npos);
  Sent sent = drain();
  EXPECT_TRUE(sent.written.empty());
  EXPECT_TRUE(sent.deleted.empty());
  // The ignore file is handled apart from the ordinary paths: it is neither sent to the writer nor
  // counted as admitted.
  EXPECT_EQ(ctx_.stats->paths_admitted.load(), 0u);

  // Cleared so that the next check sees only what the exclude file's event does.
  ctx_.rewalk.pending.reset();
  write(".git/info/exclude", "*.tmp\n");
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path(".git/info/exclude")}, ModifyKind::Data)}).ok());
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());

  ctx_.rewalk.rewalk_on_ignore_change = false;
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path(".gitignore")}, ModifyKind::Data)}).ok());
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());
}

// The threshold is on the number of events in one batch: 63 schedule nothing, 64 do. Access events
// cause no work of their own, so the pending walk can come only from the count.
TEST_F(EventLoopTest, ABatchOf64EventsSchedulesAWalkTwoSecondsLater) {
  auto many = [&](int n) {
    std::vector<platform::WatchEvent> events;
    for (int i = 0; i < n; ++i) events.push_back(event(WatchKind::Access, {path("f" + std::to_string(i))}));
    return events;
  };
  ASSERT_TRUE(handle(many(63)).ok());
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle(many(64)).ok());
  ASSERT_TRUE(ctx_.rewalk.pending.has_value());
  EXPECT_GE(*ctx_.rewalk.pending, before + 2s);
  EXPECT_EQ(ctx_.stats->batches.load(), 2u);
  // 63 + 64 = 127. Paths are counted as seen even when their events lead to nothing.
  EXPECT_EQ(ctx_.stats->paths_seen.load(), 127u);
  // The sample stops growing at kSamplePaths, however many paths go by.
  EXPECT_EQ(ctx_.stats->sample_paths().size(), WatchStats::kSamplePaths);
}

// The walk of d already covers d/sub, and the second event for d is a repeat, so three events lead
// to one reconcile. The walk leaves out node_modules, as the first index would.
TEST_F(EventLoopTest, ANewDirectoryIsReconciledOncePerBatch) {
  write("d/one.py", "x = 1\n");
  write("d/sub/two.py", "y = 2\n");
  write("d/node_modules/skip.js", "z\n");
  LogCapture logs;
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("d")}), event(WatchKind::Create, {path("d/sub")}),
                      event(WatchKind::Create, {path("d")})})
                  .ok());
  EXPECT_EQ(logs.count("reconciled a directory event"), 1u) << logs.text();
  EXPECT_EQ(sorted(drain().written), (std::vector<std::string>{"d/one.py", "d/sub/two.py"}));
  // The next batch walks it again.
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("d/sub")})}).ok());
  // The capture still holds the first batch's text, so two is the total over both batches: the
  // memory of directories already walked does not outlive its batch.
  EXPECT_EQ(logs.count("reconciled a directory event"), 2u);
}

// The path still exists, but as a directory it can no longer have a file's row. That row must go
// while the files found below it are sent.
TEST_F(EventLoopTest, AFileReplacedByADirectoryLosesItsRow) {
  write("thing", "text\n");
  run_ok();
  remove("thing");
  write("thing/inner.py", "x = 1\n");
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("thing")})}).ok());
  Sent sent = drain();
  EXPECT_EQ(sent.deleted, std::vector<std::string>{"thing"});
  EXPECT_EQ(sent.written, std::vector<std::string>{"thing/inner.py"});
}

// Links are not followed, so each path that turned into one must lose what was stored for it: its
// own row for a file, all rows below it for a directory. src/kept.py stays a regular file and must
// not appear among the deletions.
TEST_F(EventLoopTest, WhatBecameALinkLosesItsRowsAtItsEvent) {
  write("src/o.py", "x = 1\n");
  write("src/m.py", "y = 2\n");
  write("src/pkg/a.py", "z = 3\n");
  write("src/pkg/b/c.py", "w = 4\n");
  write("src/kept.py", "k = 5\n");
  // Ignored by the first index already, so it has no row; the last part of the test relies on
  // that.
  write(".hidden/never.py", "h = 6\n");
  run_ok();
  pipeline::testing::write_file(base_ / "outside.txt", "elsewhere\n");
  // A file replaced by a link, a link moved over a file (the event names
  // the new link), a directory replaced by a link.
  remove("src/o.py");
  fs::create_symlink(base_ / "outside.txt", path("src/o.py"));
  fs::create_symlink(base_ / "outside.txt", path("src/m.tmp"));
  fs::rename(path("src/m.tmp"), path("src/m.py"));
  fs::remove_all(path("src/pkg"));
  fs::create_directory_symlink(base_, path("src/pkg"));
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("src/o.py")}), event(WatchKind::Modify, {path("src/m.py")}, ModifyKind::Name),
                      event(WatchKind::Create, {path("src/pkg")})})
                  .ok());
  EXPECT_EQ(sorted(drain().deleted),
            (std::vector<std::string>{"src/m.py", "src/o.py", "src/pkg/a.py", "src/pkg/b/c.py"}));
  // An ignored path that holds no row sends nothing.
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path(".hidden/never.py")}, ModifyKind::Data)}).ok());
  Sent again = drain();
  EXPECT_TRUE(again.deleted.empty());
  EXPECT_TRUE(again.written.empty());
}

// A shutdown in the middle of a reconcile is no failure: handle_batch still returns ok, only the
// cancellation is logged, and no file below the directory is sent.
TEST_F(EventLoopTest, AStopDuringAReconcileSkipsTheRest) {
  write("d/one.py", "x = 1\n");
  ctx_.stop->store(true);
  LogCapture logs;
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("d")})}).ok());
  EXPECT_NE(logs.text().find("directory reconcile cancelled (shutdown)"), std::string::npos);
  EXPECT_EQ(logs.count("reconciled a directory event"), 0u);
  EXPECT_TRUE(drain().written.empty());
}

TEST_F(EventLoopTest, KindsThatChangeNothing) {
  write("a.py", "x = 1\n");
  run_ok();
  write("a.py", "x = 2\n");  // changed on disk, but these kinds do no work
  ASSERT_TRUE(handle({event(WatchKind::Access, {path("a.py")}),
                      event(WatchKind::Modify, {path("a.py")}, ModifyKind::Metadata)})
                  .ok());
  EXPECT_TRUE(drain().written.empty());
  // A plain modification with the stored time and size is no change.
  ASSERT_TRUE(conn().execute_batch("UPDATE files SET ctime_ns = 0").ok());
  // The same six bytes as indexed, so the size matches the row again. The time is put back below;
  // the ctime cannot be set, which is why the stored one was zeroed. A row with ctime 0 is
  // extracted again once its path is re-indexed, so an empty queue means the event was dropped on
  // time and size alone.
  pipeline::testing::write_file(path("a.py"), "x = 1\n");
  auto st = stored_file_stat(*ctx_.conn, "a.py");
  ASSERT_TRUE(st.has_value());
  // Whole seconds and the remaining nanoseconds: 1500000000 becomes 1 and 500000000. The first
  // entry sets the access time, the second the modification time.
  struct timespec t[2] = {{st->mtime_ns / 1000000000, st->mtime_ns % 1000000000},
                          {st->mtime_ns / 1000000000, st->mtime_ns % 1000000000}};
  ::utimensat(AT_FDCWD, path("a.py").c_str(), t, 0);
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path("a.py")})}).ok());
  EXPECT_TRUE(drain().written.empty());
  // Ignored paths are not even counted.
  write("node_modules/x.js", "1\n");
  // The earlier batches may have admitted paths, so the check compares with the count at this
  // point instead of zero.
  const auto admitted = ctx_.stats->paths_admitted.load();
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("node_modules/x.js")})}).ok());
  EXPECT_EQ(ctx_.stats->paths_admitted.load(), admitted);
  EXPECT_TRUE(drain().written.empty());
}

// Error 28 is ENOSPC and gets the advice on the watch limit; any other code gets the general
// warning. A batch holding only errors still returns ok, is not counted and schedules no walk.
TEST_F(EventLoopTest, NotifierErrorsAreWarnedOnly) {
  platform::WatchBatch b;
  b.errors = {platform::WatchError{"refused", 28}, platform::WatchError{"other", 5}};
  LogCapture logs;
  ASSERT_TRUE(handle_batch(ctx_, b).ok());
  EXPECT_NE(logs.text().find("inotify watch limit hit (ENOSPC). raise fs.inotify.max_user_watches (e.g. `sudo "
                             "sysctl fs.inotify.max_user_watches=524288`)"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("notify error"), std::string::npos);
  EXPECT_EQ(ctx_.stats->batches.load(), 0u);
  EXPECT_FALSE(ctx_.rewalk.pending.has_value());
}

// A walk needs a HEAD that differs from the one at the last walk and is the same in two polls
// running. From a, the polls see b then a, which gives no walk; then c and c give one. A third c
// gives none, since the walk has made c the new reference.
TEST_F(EventLoopTest, AHeadMoveMustHoldForTwoPolls) {
  write(".git/HEAD", "ref: refs/heads/main\n");
  write(".git/refs/heads/main", std::string(40, 'a') + "\n");
  HeadState head;
  head.at_walk = files::read_git_head(root_, head.cache);
  // Both start from the same reading, so the first poll has a known HEAD to compare with and does
  // not take the start itself for a move.
  head.last_seen = head.at_walk;
  ASSERT_TRUE(head.at_walk.has_value());
  // Seen once, then back: no walk.
  write(".git/refs/heads/main", std::string(40, 'b') + "\n");
  handle_head_tick(ctx_, head);
  write(".git/refs/heads/main", std::string(40, 'a') + "\n");
  handle_head_tick(ctx_, head);
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 0u);
  // Held for two polls: one walk.
  write(".git/refs/heads/main", std::string(40, 'c') + "\n");
  handle_head_tick(ctx_, head);
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 0u);
  handle_head_tick(ctx_, head);
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 1u);
  handle_head_tick(ctx_, head);
  EXPECT_EQ(ctx_.rewalk.walks_done->load(), 1u);
}

// What git says about the tree can change with every admitted path, ignore
// file and HEAD move; ignored paths leave it as it was.
TEST_F(EventLoopTest, EveryChangeUnderTheRootIsAnnouncedBeforeItIsApplied) {
  int announced = 0;
  // Counts the calls, so each later check shows whether the step before it announced a change.
  ctx_.on_tree_change = [&] { ++announced; };
  write("node_modules/x.js", "1\n");
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("node_modules/x.js")})}).ok());
  EXPECT_EQ(announced, 0);
  write("a.py", "x = 1\n");
  ASSERT_TRUE(handle({event(WatchKind::Create, {path("a.py")})}).ok());
  EXPECT_EQ(announced, 1);
  write(".gitignore", "*.log\n");
  ASSERT_TRUE(handle({event(WatchKind::Modify, {path(".gitignore")}, ModifyKind::Data)}).ok());
  EXPECT_EQ(announced, 2);

  write(".git/HEAD", "ref: refs/heads/main\n");
  write(".git/refs/heads/main", std::string(40, 'a') + "\n");
  HeadState head;
  head.at_walk = files::read_git_head(root_, head.cache);
  head.last_seen = head.at_walk;
  // A poll that finds HEAD where it was announces nothing.
  handle_head_tick(ctx_, head);
  EXPECT_EQ(announced, 2);
  write(".git/refs/heads/main", std::string(40, 'b') + "\n");
  handle_head_tick(ctx_, head);  // at once, before the walk the move waits for
  EXPECT_EQ(announced, 3);
  // This second poll confirms the move and starts the walk, but the move was announced at the
  // first one and is not announced again.
  handle_head_tick(ctx_, head);
  EXPECT_EQ(announced, 3);
}

TEST_F(EventLoopTest, TheLoopEndsOnWakeOrWhenTheNotifierIsGone) {
  write("a.py", "x = 1\n");
  // The HEAD poll interval is zeroed and the periodic reconcile unset, so that what the inbox
  // delivers drives the loop.
  ctx_.head_poll_interval = std::chrono::milliseconds(0);
  ctx_.reconcile_interval.reset();
  std::thread loop([&] { EXPECT_TRUE(dispatch_watch_events(ctx_).ok()); });
  ctx_.inbox->deliver(batch({event(WatchKind::Create, {path("a.py")})}));
  // Without this wait, wake() could end the loop before it had taken the batch. The join below
  // then makes sure the batch is finished before the queue is read.
  ASSERT_TRUE(testing::eventually([&] { return ctx_.stats->batches.load() == 1; }));
  ctx_.inbox->wake();
  loop.join();
  EXPECT_EQ(drain().written, std::vector<std::string>{"a.py"});

  // The first inbox has already been woken, so the second loop gets a new one.
  auto fresh = std::make_shared<DispatcherInbox>(root_);
  ctx_.inbox = fresh;
  std::thread again([&] { EXPECT_TRUE(dispatch_watch_events(ctx_).ok()); });
  // Nothing waits for the thread to start, so closed() may come before the loop's first wait or
  // during it; the loop must end in both cases.
  fresh->closed();
  again.join();
}

}  // namespace
}  // namespace vossik::indexer::watch
