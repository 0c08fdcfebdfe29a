// The request dispatch of the MCP server against its goals, each figure
// printed with its goal and their ratio (measured / goal; below 1 meets it).
// A generated project of 200 Python files is indexed and served by a real
// `vossik-daemon` (found beside this program's build directory):
//   the pipeline's own cost per call above its handler (which reads the
//   index once and answers a 64 KB reply): checks, envelope, snapshot,
//   cached provenance, census with no partial sources (its answer reused
//   for the revision the handler read)                         <= 1 ms p50
//   the first provenance of a project (git runs) and a cached one, printed
//   (a reply object is enveloped as it is and written once; the census's
//   one `partial_sources` call to the daemon is printed beside it)
//   32 concurrent calls of a 20 ms handler: wall time over one call's
//   (1 when nothing serialises them)                           <= 2
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/bench_support.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/request_handler_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

using namespace vossik;
using namespace vossik::mcp_server;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

Json big_reply;
std::chrono::milliseconds handler_sleep{0};
// The index the handler reads once per call, as every tool does.
std::shared_ptr<daemon::IndexBackend> handler_index;

struct BenchArgs {
  std::optional<std::string> project;
  std::uint64_t limit = 10;
};

ToolOutcome bench_handler(const ToolCall&, const BenchArgs&) {
  if (handler_index) bench::check(handler_index->list_files("pkg/*", 20, 0).ok(), "the handler's read");
  if (handler_sleep.count() > 0) std::this_thread::sleep_for(handler_sleep);
  return big_reply;
}

const ToolDefinition& bench_tool() {
  static const ToolDefinition definition =
      define_tool<BenchArgs, &bench_handler>("bench", "A benchmark tool.", optional<&BenchArgs::project>("project"),
                                             defaulted<&BenchArgs::limit>("limit", 10));
  return definition;
}

void report(const char* what, double measured, double goal, const char* unit) {
  std::printf("%-64s %10.3f %s   goal <= %8.3f %s   ratio %.3f\n", what, measured, unit, goal, unit, measured / goal);
}

ClientMessage call_message() {
  ClientMessage message;
  message.kind = ClientMessage::Kind::Request;
  message.id = 1;
  message.method = "tools/call";
  Json params = Json::object();
  params["name"] = "bench";
  params["arguments"] = Json::object();
  params["arguments"]["limit"] = 20;
  message.params = std::move(params);
  return message;
}

fs::path self_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

}  // namespace

int main() {
  const fs::path daemon_bin = self_dir().parent_path() / "bin" / "vossik-daemon";
  bench::check(fs::exists(daemon_bin), "vossik-daemon beside the benchmark's build directory");
  std::string pattern = (fs::temp_directory_path() / "vossik-dispatch-bench-XXXXXX").string();
  bench::check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  const fs::path root = fs::canonical(pattern);
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(root / "pkg");
    std::ofstream(root / "pkg" / ("m" + std::to_string(i) + ".py"))
        << "def f" << i << "(x):\n    return g" << i << "(x)\n\n\ndef g" << i << "(y):\n    return y\n";
  }
  const fs::path db = root / ".vossik" / "index.db";
  {
    auto conn = indexer::db::open_index_db(db);
    bench::check(conn.ok(), "open the index");
    auto run = indexer::pipeline::index_path(conn.value(), root, plugins::builtin_extractors(), nullptr, nullptr);
    bench::check(run.ok(), "index the project");
  }
  auto pid = daemon::start_daemon(root, daemon_bin, db);
  bench::check(pid.ok(), "start the daemon");
  std::shared_ptr<daemon::IndexBackend> backend;
  for (auto until = Clock::now() + std::chrono::minutes(2); !backend && Clock::now() < until;) {
    auto connected = daemon::connect_daemon_backend(root, db, daemon_bin);
    if (connected.ok()) backend = std::move(connected).value();
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bench::check(backend != nullptr, "connect to the daemon");

  IndexServer server;
  server.root = root;
  server.db = db;
  server.roots["primary"] = root;
  server.projects["primary"] = new_attach_slot();
  set_attach_state(server.projects["primary"], Attached{backend});
  server.tools.push_back(ToolEntry{"bench", "b", input_schema(bench_tool()), &bench_tool()});
  add_envelope_property(server.tools);
  SessionState session;

  // A 64 KB reply of rows, as the listing tools answer.
  big_reply = Json::object();
  big_reply["items"] = Json::array();
  auto size_of = [](const Json& v) { return write_reply_text(v).value().size(); };
  while (big_reply["items"].size() % 50 != 0 || size_of(big_reply) < 64 * 1024) {
    Json row = Json::object();
    row["path"] = "pkg/m" + std::to_string(big_reply["items"].size()) + ".py";
    row["name"] = "symbol_" + std::to_string(big_reply["items"].size());
    row["kind"] = "function";
    row["line"] = big_reply["items"].size();
    big_reply["items"].push_back(std::move(row));
  }
  big_reply["total"] = big_reply["items"].size();

  // The first provenance runs git; the next ones are served from the cache.
  ::setenv("VOSSIK_TREE_STATE_TTL_MS", "0", 1);
  std::vector<double> cold;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    build_answer_provenance(server);
    cold.push_back(bench::ms_since(t0));
  }
  ::unsetenv("VOSSIK_TREE_STATE_TTL_MS");
  build_answer_provenance(server);
  std::vector<double> cached;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    build_answer_provenance(server);
    cached.push_back(bench::ms_since(t0));
  }
  std::printf("%-64s %10.3f ms   (git runs; printed)\n", "first provenance of a project, p50", bench::median(cold));
  std::printf("%-64s %10.3f ms   (printed)\n", "cached provenance, p50", bench::median(cached));

  // The handler alone (one read of the index, its reply written as text, as
  // the pipeline gets it) against the whole call.
  handler_index = backend;
  const ClientMessage message = call_message();
  std::vector<double> alone, whole;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    auto text = write_reply_text(std::get<Json>(bench_handler(ToolCall{server, "bench", nullptr, {}}, BenchArgs{})));
    bench::check(text.ok(), "write the reply");
    alone.push_back(bench::ms_since(t0));
    t0 = Clock::now();
    Answer answer = handle_request(server, session, message);
    whole.push_back(bench::ms_since(t0));
    bench::check(!answer.is_error, "the call");
  }
  report("pipeline cost above the handler, 64 KB reply, p50", bench::median(whole) - bench::median(alone), 1.0, "ms");
  {
    std::vector<double> census, parse;
    const std::string text = write_reply_text(big_reply).value();
    for (int i = 0; i < 100; ++i) {
      auto t = Clock::now();
      (void)backend->partial_sources();
      census.push_back(bench::ms_since(t));
      t = Clock::now();
      auto parsed = core::read_json(text);
      bench::check(parsed.ok(), "parse");
      parse.push_back(bench::ms_since(t));
    }
    std::printf("%-64s %10.3f ms   (printed)\n", "  of which: one partial_sources call to the daemon, p50", bench::median(census));
    std::printf("%-64s %10.3f ms   (printed)\n", "  a reply a handler wrote as text is parsed once more: 64 KB, p50", bench::median(parse));
  }

  // Concurrency: 32 calls of a 20 ms handler at once.
  handler_sleep = std::chrono::milliseconds(20);
  handler_index.reset();
  big_reply = Json::object();
  big_reply["total"] = 1;
  auto t0 = Clock::now();
  handle_request(server, session, message);
  const double one = bench::ms_since(t0);
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) threads.emplace_back([&] { handle_request(server, session, message); });
  for (auto& t : threads) t.join();
  const double all = bench::ms_since(t0);
  report("32 concurrent 20 ms calls: wall time / one call's", all / one, 2.0, "x ");

  handler_index.reset();
  backend.reset();
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
