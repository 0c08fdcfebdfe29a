// Shared fixtures of the watcher tests: a project with its index, the
// dispatcher's context over a read connection, and a writer queue the test
// reads instead of a writer thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/testing/eventually.hpp"
#include "watch/watcher_internal.hpp"

namespace vossik::indexer::watch::testing {

namespace fs = std::filesystem;
using pipeline::testing::LogCapture;

// Plays both ends of the writer queue: a test calls the watcher code with `ctx_`, and what that
// code sends waits in `rx_` until drain() takes it out.
class WatchContextTest : public pipeline::testing::ProjectTest {
 protected:
  // The base fixture goes first because everything below is built from `root_`. Nothing empties
  // the channel except drain(), so what a test sends between two drains has to fit in its 100000
  // places.
  void SetUp() override {
    ProjectTest::SetUp();
    auto [tx, rx] = platform::bounded_channel<pipeline::FileUpdate>(100000);
    rx_.emplace(std::move(rx));
    ctx_.root = root_;
    ctx_.ex = Extraction{plugins::builtin_extractors(), nullptr};
    ctx_.writer = std::move(tx);
    ctx_.inbox = std::make_shared<DispatcherInbox>(root_);
    ctx_.rewalk.ignore_filter = files::build_ignore_context(root_);
    reopen_read();
  }
  // Closes the read connection before the base teardown, the reverse of the order in SetUp().
  void TearDown() override {
    ctx_.conn.reset();
    ProjectTest::TearDown();
  }
  // Replaces `ctx_.conn`. A failed ASSERT returns from this helper only and leaves the earlier
  // connection, if there was one, in place.
  void reopen_read() {
    auto c = db::open_index_db_read_only(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(c.ok());
    ctx_.conn.emplace(std::move(c).value());
  }

  struct Sent {
    std::vector<std::string> deleted;
    std::vector<std::string> written;  // facts and touches
  };
  // Everything sent to the writer so far.
  Sent drain() {
    // Stops at the first receive that yields no message, without waiting, so a second call returns
    // only what was sent since. Updates of other kinds are taken out and dropped.
    Sent out;
    for (;;) {
      auto r = rx_->try_recv();
      if (r.status != platform::RecvStatus::Message) break;
      const pipeline::FileUpdate& u = *r.value;
      if (u.kind == pipeline::FileUpdate::Kind::Deleted) out.deleted.push_back(u.deleted_path);
      else if (u.kind == pipeline::FileUpdate::Kind::Facts) out.written.push_back(u.facts->path);
      else if (u.kind == pipeline::FileUpdate::Kind::Touch) out.written.push_back(u.touch->path);
    }
    return out;
  }

  // Runs the changed-path step directly on the calling thread; its updates are then read with
  // drain().
  Status changed(const fs::path& p) {
    return process_changed(*ctx_.conn, root_, ctx_.ex, ctx_.filter(), ctx_.writer, p);
  }

  static platform::WatchEvent event(platform::WatchKind kind, std::vector<fs::path> paths,
                                    platform::ModifyKind modify = platform::ModifyKind::Any) {
    platform::WatchEvent e;
    e.kind = kind;
    e.modify = modify;
    e.paths = std::move(paths);
    return e;
  }
  static platform::WatchBatch batch(std::vector<platform::WatchEvent> events) {
    platform::WatchBatch b;
    b.events = std::move(events);
    return b;
  }

  DispatchContext ctx_;
  std::optional<pipeline::UpdateReceiver> rx_;
};

using vossik::testing::eventually;

}  // namespace vossik::indexer::watch::testing
