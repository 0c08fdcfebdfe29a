// A server over a small indexed project for the call pipeline's tests: the
// project written and indexed by the real index run, served in-process
// (`LocalIndex`) or by a real `vossik-daemon` (`RpcIndex`), with a test-only
// catalogue entry `probe` whose handler each test supplies.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "main/index_server_internal.hpp"
#include "server/request_handler_internal.hpp"
#include "server/session_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::mcp_server::testing_pipeline {

namespace fs = std::filesystem;

// What the `probe` tool does in the running test.
inline std::function<ToolOutcome(const ToolCall&)>& probe_behaviour() {
  // A static local of an inline function is one object for the whole program, so a behaviour set
  // by one test stays until another replaces it. While it is empty, calling the probe throws
  // `std::bad_function_call`.
  static std::function<ToolOutcome(const ToolCall&)> behaviour;
  return behaviour;
}

// The defaults here match those given to `define_tool` below; change `limit` in both places.
struct ProbeArgs {
  std::optional<std::string> project;
  std::vector<std::int64_t> symbol_ids;
  std::uint64_t limit = 10;
};

// The decoded arguments are ignored: the behaviour gets the whole call and reads from it what it
// needs.
inline ToolOutcome probe_handler(const ToolCall& call, const ProbeArgs&) { return probe_behaviour()(call); }

// Static because `fill_server` stores the definition's address in the catalogue, so it has to
// outlive every server built in the program.
inline const ToolDefinition& probe_definition() {
  static const ToolDefinition definition = define_tool<ProbeArgs, &probe_handler>(
      "probe", "A tool that exists only in this test program.", optional<&ProbeArgs::project>("project"),
      defaulted<&ProbeArgs::symbol_ids>("symbol_ids", {}), defaulted<&ProbeArgs::limit>("limit", 10));
  return definition;
}

// A tool without parameters or a handler.
struct AbsentArgs {};
// No handler is passed as a template argument, which gives tests a catalogue entry that can be
// listed but has nothing to run.
inline const ToolDefinition& absent_definition() {
  static const ToolDefinition definition = define_tool<AbsentArgs>("absent", "A tool without a handler.");
  return definition;
}

// An output stream does not create directories, so the parents are made first. Binary mode writes
// the bytes unchanged, and an existing file is replaced.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A temporary project indexed once.
class IndexedProject {
 public:
  IndexedProject() {
    // `mkdtemp` overwrites the trailing X characters in place, so the pattern has to be a mutable
    // string, and afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "vossik-pipeline-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Symbolic links in the temporary path are resolved here, so `root_` and every path built from
    // it start from the canonical form.
    top_ = fs::canonical(pattern);
    root_ = top_ / "proj";
    // `helper` is called from `render` in its own file and from `main` through an import, so the
    // index has both a local and a cross-file use to work with.
    write_text(root_ / "src/app/models.py",
               "class Widget:\n    def render(self):\n        return helper(1)\n\n\ndef helper(x):\n    return x\n");
    write_text(root_ / "src/app/main.py", "from app.models import helper\n\n\ndef main():\n    return helper(2)\n");
    auto conn = indexer::db::open_index_db(db());
    if (!conn.ok()) throw std::runtime_error(conn.error().display());
    writer_.emplace(std::move(conn).value());
    auto run = indexer::pipeline::index_path(*writer_, root_, plugins::builtin_extractors(), nullptr, nullptr);
    if (!run.ok()) throw std::runtime_error("index run failed");
  }
  ~IndexedProject() {
    // The connection is closed before its database file is deleted. The error-code form of
    // `remove_all` keeps a failed cleanup from throwing out of the destructor.
    writer_.reset();
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path db() const { return root_ / ".vossik" / "index.db"; }
  // One content commit, as the writer makes it. Without the writer
  // connection (a daemon owns the index) the test's own connection is used.
  void commit() {
    // Raises the revision by one, say from 4 to 5, and stores a fresh nonce of 16 random bytes as
    // 32 lowercase hex digits. Call it only while `writer_` holds a connection, so not between
    // `release_writer` and `reopen_writer`.
    auto st = writer_->execute_batch(
        "UPDATE index_content_revision SET revision = revision + 1, commit_nonce = lower(hex(randomblob(16))) "
        "WHERE singleton = 1");
    if (!st.ok()) throw std::runtime_error(st.error().display());
  }
  // Lets a daemon take the index over.
  void release_writer() { writer_.reset(); }
  // `emplace` destroys a connection that is still held before storing the new one; if opening
  // fails, the old state is left as it was.
  void reopen_writer() {
    auto conn = indexer::db::open_index_db(db());
    if (!conn.ok()) throw std::runtime_error(conn.error().display());
    writer_.emplace(std::move(conn).value());
  }

 private:
  fs::path top_;
  fs::path root_;
  std::optional<indexer::db::Connection> writer_;
};

// The server: "primary" attached to `backend`, the catalogue holding `probe`
// and `absent` with the shared `envelope` property.
inline void fill_server(IndexServer& server, const fs::path& root, std::shared_ptr<daemon::IndexBackend> backend) {
  server.root = root;
  server.db = root / ".vossik" / "index.db";
  server.roots["primary"] = root;
  server.projects["primary"] = new_attach_slot();
  // With a null backend the slot stays as `new_attach_slot` made it, which lets a test cover a
  // project that is not attached.
  if (backend) set_attach_state(server.projects["primary"], Attached{std::move(backend)});
  for (const ToolDefinition* definition : {&probe_definition(), &absent_definition()})
    server.tools.push_back(ToolEntry{std::string(definition->name), std::string(definition->description),
                                     input_schema(*definition), definition});
  // Runs after both entries are in the vector, since it works on the catalogue it is handed.
  add_envelope_property(server.tools);
  // A short wait, so that a test with an unattached project does not stall for long.
  server.attach_wait = std::chrono::milliseconds(50);
}

// Without a value the `arguments` key is left out altogether, which differs from sending an empty
// object. The id is 1 in every message, so tests that need distinct requests must change it.
inline ClientMessage tools_call(const std::string& name, std::optional<Json> arguments) {
  ClientMessage message;
  message.kind = ClientMessage::Kind::Request;
  message.id = 1;
  message.method = "tools/call";
  Json params = Json::object();
  params["name"] = name;
  if (arguments) params["arguments"] = std::move(*arguments);
  message.params = std::move(params);
  return message;
}

// The one text item of a call result, parsed.
inline Json reply_object(const Answer& answer) {
  // An `EXPECT` records the failure and carries on, so the early return is what keeps the code
  // below from reading a result that an error does not carry. The caller then gets a null `Json`.
  EXPECT_FALSE(answer.is_error) << answer.message;
  if (answer.is_error) return Json();
  const Json& text = answer.result["content"][0]["text"];
  // The item's text is itself a JSON document inside a string, hence a second parse.
  auto parsed = core::read_json(text.get<std::string>());
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : Json();
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A real daemon for `project`, and the `RpcIndex` connected to it.
class RunningDaemon {
 public:
  // The order matters: the writer connection is released before the daemon starts, and reopened
  // only once a client has connected, so that `commit` works again. The project is held by
  // reference and must outlive this object.
  explicit RunningDaemon(IndexedProject& project) : project_(project) {
    project_.release_writer();
    const fs::path program = fs::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-daemon";
    auto pid = daemon::start_daemon(project.root(), program, project.db());
    if (!pid.ok()) throw std::runtime_error(pid.error().message());
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // A failed connection is taken to mean that the daemon is not ready yet, so it is retried
    // every 50 ms for up to two minutes.
    while (std::chrono::steady_clock::now() < deadline) {
      auto backend = daemon::connect_daemon_backend(project.root(), project.db(), program);
      if (backend.ok()) {
        backend_ = std::move(backend).value();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!backend_) throw std::runtime_error("the daemon did not come up");
    project_.reopen_writer();
  }
  // Drops this object's share of the client before asking the daemon to stop; copies handed out by
  // `backend` keep the client alive.
  ~RunningDaemon() {
    backend_.reset();
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Signal 0 delivers nothing and only tests whether the process exists. Waiting here, for a
    // minute at most, gives the daemon time to exit before the project's directory is removed.
    while (::kill(static_cast<pid_t>(pid_), 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::shared_ptr<daemon::IndexBackend> backend() const { return backend_; }

 private:
  IndexedProject& project_;
  std::uint32_t pid_ = 0;
  std::shared_ptr<daemon::IndexBackend> backend_;
};

}  // namespace vossik::mcp_server::testing_pipeline
