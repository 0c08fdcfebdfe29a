// Fixtures of the daemon tests: a scratch project with its index, the RPC
// server on a real loopback listener in this process, a framing client, and
// a capture of the log lines every thread writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "queries/backend/local_index_internal.hpp"
#include "queries/snapshot/content_revision_internal.hpp"
#include "server/accept_loop_internal.hpp"
#include "server/frame_socket_internal.hpp"
#include "server/protocol_internal.hpp"
#include "server/runtime_internal.hpp"
#include "server/server_state_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/db/unchanged_outlines.hpp"
#include "vossik/indexer/db/unresolved_names.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/testing/log_capture.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::daemon::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

inline Clock::time_point soon(std::chrono::milliseconds d = std::chrono::seconds(10)) { return Clock::now() + d; }

inline fs::path make_scratch_dir(std::string_view tag) {
  return vossik::testing::make_scratch_dir("vossik-daemon-" + std::string(tag));
}

// The language of file row `file`, as SQL: a reference row stores its
// file's language, as the writer copies it there.
inline std::string file_lang_sql(std::int64_t file) {
  return "(SELECT lang FROM files WHERE id = " + std::to_string(file) + ")";
}

using vossik::testing::write_file;

// The log lines of every thread of this test process (the server logs on
// its own threads), at debug level for the daemon's targets.
class ProcessLog : public vossik::testing::CapturedLog {
 public:
  static ProcessLog& get() {
    static ProcessLog* log = new ProcessLog();
    return *log;
  }

 private:
  ProcessLog() { (void)log::install_global_subscriber(subscriber("warn,vossik_daemon=debug")); }
};

// A project root in a scratch directory with its index at .vossik/index.db
// and a writer connection for the test to change it.
class ScratchProject {
 public:
  ScratchProject() : base_(make_scratch_dir("p")), root_(base_ / "proj") {
    fs::create_directories(root_);
    auto c = indexer::db::open_index_db(db_path());
    if (!c.ok()) throw std::runtime_error(c.error().display());
    writer_.emplace(std::move(c).value());
  }
  ~ScratchProject() {
    writer_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path db_path() const { return root_ / ".vossik" / "index.db"; }
  indexer::db::Connection& writer() { return *writer_; }

  // One content commit, as the writer makes it: the revision the readers see next.
  ContentRevision commit() {
    auto st = writer_->execute_batch(
        "UPDATE index_content_revision SET revision = revision + 1, commit_nonce = lower(hex(randomblob(16))) "
        "WHERE singleton = 1");
    EXPECT_TRUE(st.ok());
    return load_content_revision(*writer_).value_or(ContentRevision{});
  }
  // The same as the daemon's writer commits it: linked with the names whose
  // unresolved references the writer connection noted changing since its
  // last commit (indexer::db::start_unresolved_name_journal).
  ContentRevision commit_noting_names() {
    const ContentRevision before = load_content_revision(*writer_).value_or(ContentRevision{});
    ContentRevision after = commit();
    EXPECT_TRUE(indexer::db::link_noted_unresolved_names(*writer_, before.incarnation, before.commit_nonce,
                                                         after.commit_nonce)
                    .ok());
    return after;
  }
  // The same as a resolve pass commits it: noted as leaving the files and
  // the symbols' names as they were.
  ContentRevision commit_keeping_outline() {
    const ContentRevision before = load_content_revision(*writer_).value_or(ContentRevision{});
    ContentRevision after = commit();
    indexer::db::note_outline_kept(before.incarnation, before.commit_nonce, after.commit_nonce);
    return after;
  }

 private:
  fs::path base_;
  fs::path root_;
  std::optional<indexer::db::Connection> writer_;
};

// The RPC server of one backend on 127.0.0.1 with a port from the system.
class TestServer {
 public:
  TestServer(std::shared_ptr<IndexBackend> backend, fs::path root, ServerLimits limits = {})
      : backend_(std::move(backend)) {
    ProcessLog::get();
    auto rt = RpcRuntime::start();
    if (!rt.ok()) throw std::runtime_error(rt.error().one_line());
    runtime_ = std::move(rt).value();
    asio::ip::tcp::acceptor listener(runtime_->io(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    state_ = std::make_shared<ServerState>(std::string(kToken), port_);
    loop_ = spawn_accept_loop(*runtime_, std::move(listener), std::move(root), backend_, state_, limits);
  }
  ~TestServer() {
    state_->shutdown.cancel();
    runtime_->stop();
  }

  std::uint16_t port() const { return port_; }
  ServerState& state() { return *state_; }
  RpcRuntime& runtime() { return *runtime_; }
  const AcceptLoopHandle& loop() const { return loop_; }

  FrameSocket connect() {
    auto s = FrameSocket::connect(port_, soon());
    if (!s.ok()) throw std::runtime_error(s.error().one_line());
    return std::move(s).value();
  }

  // One request on a fresh connection, with the right token unless told otherwise.
  // `wait` bounds the answer: calls that do heavy work on a loaded machine
  // give themselves more.
  rpc::RpcResponse call(std::string method, Json params = Json::object(),
                        std::optional<std::string> token = std::string(kToken), std::uint64_t id = 1,
                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    FrameSocket s = connect();
    return call_on(s, std::move(method), std::move(params), std::move(token), id, wait);
  }

  static rpc::RpcResponse call_on(FrameSocket& s, std::string method, Json params = Json::object(),
                                  std::optional<std::string> token = std::string(kToken), std::uint64_t id = 1,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    rpc::RpcRequest req{id, std::move(method), std::move(params), std::move(token)};
    auto r = s.call(req, soon(wait));
    if (!r.ok()) throw std::runtime_error(r.error().one_line());
    return std::move(r).value();
  }

  // The raw response body to a raw request body.
  std::string exchange_raw(FrameSocket& s, std::string_view body) {
    EXPECT_TRUE(s.send_frame(body, soon()).ok());
    auto r = s.read_frame(rpc::MAX_FRAME_BYTES, soon());
    return r.ok() ? *r : "<" + r.error().one_line() + ">";
  }

 private:
  std::shared_ptr<IndexBackend> backend_;
  std::unique_ptr<RpcRuntime> runtime_;
  std::shared_ptr<ServerState> state_;
  AcceptLoopHandle loop_;
  std::uint16_t port_ = 0;
};

// A LocalIndex over a scratch project, labelled with its root as the daemon does.
inline std::shared_ptr<LocalIndex> local_index_of(ScratchProject& project, std::size_t connections = 2) {
  auto pool = ReadPool::open(project.db_path(), connections);
  if (!pool.ok()) throw std::runtime_error(pool.error().one_line());
  auto index = std::make_shared<LocalIndex>(std::move(pool).value(), std::make_shared<ServingStatus>());
  index->attach_plugin_state(std::make_shared<ProjectPluginState>(project.root().native()));
  return index;
}

// A LocalIndex whose `get_symbol` holds its thread until the test lets go.
class GatedIndex : public LocalIndex {
 public:
  using LocalIndex::LocalIndex;
  Result<std::optional<SymbolRow>> get_symbol(std::int64_t) override {
    ++entered;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    return std::optional<SymbolRow>();
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<std::size_t> entered{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A scratch project and, once `start` ran, the server of its index.
class ServedScratchProject : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    index_ = local_index_of(project_);
    server_.emplace(index_, project_.root(), limits);
  }
  ScratchProject project_;
  std::shared_ptr<LocalIndex> index_;
  std::optional<TestServer> server_;
};

}  // namespace vossik::daemon::testing
