// The serving worker, run as a program: guests written in the text format,
// precompiled, answering request frames with envelopes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vossik/abi/frames.hpp"
#include "vossik/abi/record.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/plugin_host/exit_status.hpp"
#include "vossik/plugin_host/precompile.hpp"
#include "wasm_test_support.hpp"
#include "worker_run_support.hpp"

namespace vossik::plugin_host {
namespace {

namespace fs = std::filesystem;
using abi::EnvelopeKind;
using testing::envelopes;
using testing::guest_module;
using testing::guest_wat;
using testing::run_worker;
using testing::serve_args;

// Gives each test its own directory, named after the process id and the test, for the modules it
// writes. Clearing it before use matters as much as removing it afterwards, because a crashed run
// leaves its files and process ids come round again.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vossik-serve-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Precompiles a guest and returns the path of its .cwasm.
  std::string cwasm(const std::string& name, const std::string& wat, const std::vector<KindEntry>& kinds = {}) {
    const auto out = precompile_module(guest_module(wat, kinds));
    // A refused guest is recorded without stopping the helper, since the fatal assertions work
    // only in functions returning void. An empty file is then written, and its path still goes to
    // the caller.
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message());
    const fs::path path = dir_ / (name + ".cwasm");
    std::ofstream(path, std::ios::binary) << (out ? *out : std::string());
    return path.string();
  }

  fs::path dir_;
};

// Builds one extract request; tests join several of these into one string to make the worker's
// whole input.
std::string request(std::string_view path, std::string_view text) {
  return abi::encode_request_frame(abi::REQUEST_KIND_EXTRACT, path, text);
}

// A data segment holding `bytes` at 256, escaped for the text format.
std::string data_at_256(std::string_view bytes) {
  // Each byte becomes a backslash and two hex digits, so 0x2f is written as \2f, and quotes or
  // zero bytes in the payload cannot end the text early.
  std::string out = "(data (i32.const 256) \"";
  const char* hex = "0123456789abcdef";
  // The bytes are read as unsigned, otherwise one above 127 could turn negative and index outside
  // the hex digits.
  for (unsigned char c : bytes) {
    out += '\\';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "\")";
}

// One symbol with the range 4 to 8, which is where "area" lies in "def area(): pass". The guest
// emits these bytes as they stand and does not look at the text.
std::string facts_payload() {
  abi::FactPayloadWriter w;
  w.symbol(0, "area", {4, 8}, {4, 8}, 0);
  return w.payload();
}

TEST_F(Serve, AnswersEachRequestWithTheEmittedFactsInAFrame) {
  const std::string payload = facts_payload();
  const std::string module =
      cwasm("facts", guest_wat("(call $emit (i32.const 256) (i32.const " + std::to_string(payload.size()) +
                                   ")) (i32.const 0)",
                               data_at_256(payload)));
  // Both requests go in as one stream, so the worker has to find the frame boundary itself.
  const auto run = run_worker(serve_args(module), request("a.snk", "def area(): pass") + request("b.snk", "x"));
  EXPECT_EQ(run.exit_status, EXIT_OK);
  const auto list = envelopes(run.out);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.body, abi::encode_fact_frame(payload));
  }
  // Each envelope puts 5 bytes before its body. Checking the total shows that nothing else was
  // written to the output.
  EXPECT_EQ(run.out.size(), 2 * (5 + abi::FACT_FRAME_HEADER_BYTES + payload.size()));
}

TEST_F(Serve, TheGuestSeesTheInputBlockAndAFreshInstanceEachTime) {
  // Emits the 52-byte header of its input block; a global counts calls, and
  // a fresh instance always starts it at 0.
  const std::string module = cwasm("echo", guest_wat(
                                               "(global.set $calls (i32.add (global.get $calls) (i32.const 1)))"
                                               "(i32.store (local.get $ptr) (global.get $calls))"
                                               "(call $emit (local.get $ptr) (i32.const 52)) (i32.const 0)",
                                               "(global $calls (mut i32) (i32.const 0))"));
  const auto run = run_worker(serve_args(module), request("p.snk", "text!") + request("p.snk", "text!"));
  const auto list = envelopes(run.out);
  ASSERT_EQ(list.size(), 2u);
  // The requests are the same, so the bodies could differ only through the counter; a reused
  // instance would store 2 in the second one.
  EXPECT_EQ(list[0].body, list[1].body);
  // The last header field read here starts at byte 48 and takes 4 bytes, which gives the 52.
  ASSERT_EQ(list[0].body.size(), abi::FACT_FRAME_HEADER_BYTES + 52);
  const std::string header = list[0].body.substr(abi::FACT_FRAME_HEADER_BYTES);
  EXPECT_EQ(platform::load_le<std::uint32_t>(header.data()), 1u);  // "QGI2" overwritten by the counter
  EXPECT_EQ(platform::load_le<std::uint32_t>(header.data() + 16), 5u);  // path length
  EXPECT_EQ(platform::load_le<std::uint32_t>(header.data() + 24), 5u);  // text length
  EXPECT_EQ(platform::load_le<std::uint32_t>(header.data() + 48), 0u);  // no grammar, no nodes
}

TEST_F(Serve, FaultsGiveTheirEnvelopeKinds) {
  struct Case {
    std::string name;
    std::string extract;
    std::string extra;
    std::vector<std::string> options;
    int kind;
  };
  // Emits 8 bytes from address 0, which is a valid emission, so the cases using it fail for what
  // comes after.
  const std::string emit8 = "(call $emit (i32.const 0) (i32.const 8))";
  // Some faults overlap, and the cases fix which kind wins. After a refused memory growth the
  // answer is 4, even if the guest then traps (otherwise 2) or returns a non-zero status
  // (otherwise 5). The oversized output is one byte too long: 65513 plus the 24-byte frame header
  // is 65537, against a limit of 65536.
  const std::vector<Case> cases = {
      {"trap", "unreachable", "", {}, 2},
      {"stack exhaustion", "(call $deep) (i32.const 0)", "(func $deep (call $deep))", {}, 2},
      {"endless loop", "(loop $l (br $l)) (i32.const 0)", "", {"--fuel", "100000"}, 3},
      {"memory hog",
       "(loop $l (br_if $l (i32.ne (memory.grow (i32.const 16)) (i32.const -1)))) unreachable", "", {}, 4},
      {"grow refused then failure status",
       "(drop (memory.grow (i32.const 100000))) (i32.const 1)", "", {}, 4},
      {"double emit", emit8 + emit8 + "(i32.const 0)", "", {}, 5},
      {"no emit", "(i32.const 0)", "", {}, 5},
      {"emit outside memory", "(call $emit (i32.const 131000) (i32.const 100)) (i32.const 0)", "", {}, 5},
      {"non-zero status", emit8 + "(i32.const 3)", "", {}, 5},
      {"oversized output", "(call $emit (i32.const 0) (i32.const 65513)) (i32.const 0)", "", {}, 6},
  };
  for (const Case& c : cases) {
    // Each round writes over the same file, which works because run_worker has returned before the
    // next guest is compiled.
    const std::string module = cwasm("fault", guest_wat(c.extract, c.extra));
    const auto run = run_worker(serve_args(module, c.options), request("f.snk", "text"));
    const auto list = envelopes(run.out);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].kind, c.kind) << c.name;
    // A fault envelope carries its kind alone, with no partial facts from an emission that came
    // before the fault.
    EXPECT_TRUE(list[0].body.empty()) << c.name;
  }
}

TEST_F(Serve, AModuleThatCannotBeInstantiatedIsKindSeven) {
  // 200 pages at least, above the 8 MiB ceiling of the tests.
  const std::string module =
      cwasm("big", guest_wat("(i32.const 0)", "", "(memory (export \"memory\") 200)"));
  // 200 pages of 65536 bytes are 13107200 bytes, against a ceiling of 8388608. The ceiling is an
  // option of the worker, so precompiling the module succeeds and the refusal comes when it is
  // served.
  const auto list = envelopes(run_worker(serve_args(module), request("f.snk", "t")).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, 7);
}

TEST_F(Serve, TheWorkerEndsWhenItsParentIsGone) {
  const std::string module = cwasm("idle", guest_wat("(i32.const 0)"));
  // A process that does nothing but wait, so it can be killed without ending the test. The worker
  // is started by the test itself; only the --parent-pid option names this process as its parent.
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    ::_exit(0);
  }
  // The test keeps the write end open until the wait is over. Closing it sooner would give the
  // worker an end of input, which is a clean reason to exit and would prove nothing about the
  // parent.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  auto args = serve_args(module);
  // Replaces the value that follows the option; the bound i + 1 keeps the write inside the list if
  // the option comes last.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--parent-pid") args[i + 1] = std::to_string(parent);
  std::vector<std::string> argv_storage = {VOSSIK_PLUGIN_HOST_PROGRAM};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv_storage, which must not change until execv has
  // run. execv also needs the null pointer at the end.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Its input stays open: only the parent's end can stop it. A generous
  // deadline, polled.
  int status = 0;
  pid_t done = 0;
  // 600 rounds of 50 ms allow about 30 seconds. With WNOHANG, waitpid returns 0 while the worker
  // is still running.
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(worker, &status, WNOHANG);
    if (done == 0) ::usleep(50000);
  }
  ::close(in[1]);
  // A worker that outlived the deadline is killed and reaped so that it does not outlive the test;
  // done stays 0 and the check below fails.
  if (done == 0) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
  EXPECT_EQ(done, worker);
}

TEST_F(Serve, AnOutputOfExactlyTheLimitPasses) {
  // 65512 bytes of payload and the 24-byte frame header make 65536.
  const std::string module = cwasm("limit", guest_wat("(call $emit (i32.const 0) (i32.const 65512)) (i32.const 0)"));
  const auto list = envelopes(run_worker(serve_args(module), request("f.snk", "t")).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, 1);
  // The limit is inclusive and covers the frame header, but not the 5 bytes in front of the body,
  // so 65541 bytes leave the worker in total.
  EXPECT_EQ(list[0].body.size(), 65536u);
}

TEST_F(Serve, TheWallClockBudgetEndsAnEndlessGuest) {
  const std::string module = cwasm("spin", guest_wat("(loop $l (br $l)) (i32.const 0)"));
  const auto run =
      run_worker(serve_args(module, {"--wall-clock-budget-ms", "100"}), request("f.snk", "t") + request("g", "t"));
  const auto list = envelopes(run.out);
  // Two requests went in and one envelope comes out: running out of wall-clock time ends the
  // worker, and the second request gets no answer.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, 8);
  // The 5 bytes of an envelope with an empty body, and nothing after them.
  EXPECT_EQ(run.out.size(), 5u);
}

TEST_F(Serve, AMalformedRequestIsAnsweredWithKindNineAndEndsTheWorker) {
  // An emission of length zero is enough here, since the bad frames must be refused before the
  // guest matters.
  const std::string module = cwasm("ok", guest_wat("(call $emit (i32.const 0) (i32.const 0)) (i32.const 0)"));
  std::string bad_magic = request("f", "t");
  bad_magic[0] = 'X';
  std::string bad_kind = request("f", "t");
  bad_kind[6] = 1;
  std::string bad_lengths = request("f", "t");
  bad_lengths[12] = 9;  // the path claims more than the body holds
  // A valid request follows each bad frame, and the single envelope shows that the worker stops
  // instead of looking for the next frame. The two shortened frames take their missing bytes from
  // that request, so they arrive as garbled frames and not as an early end of input.
  for (const std::string& frame : {bad_magic, bad_kind, bad_lengths, request("f", "t").substr(0, 15),
                                   std::string("QARQ")}) {
    const auto run = run_worker(serve_args(module), frame + request("g", "t"));
    const auto list = envelopes(run.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, 9);
  }
  // End of input without a request is a clean end.
  const auto idle = run_worker(serve_args(module), "");
  EXPECT_EQ(idle.exit_status, EXIT_OK);
  EXPECT_TRUE(idle.out.empty());
}

// The input is empty, so a worker that gets through its start exits with EXIT_OK, as the last line
// shows. Any other status therefore comes from the start itself.
TEST_F(Serve, StartUpFailuresExitWithTheirStatus) {
  const std::string good = cwasm("good", guest_wat("(i32.const 0)"), {{1, true, "identifier"}});
  const fs::path raw = dir_ / "raw.wasm";
  // This module skips precompile_module and so has no identity section.
  std::ofstream(raw, std::ios::binary) << guest_module(guest_wat("(i32.const 0)"));
  std::string other_engine = guest_module(guest_wat("(i32.const 0)"));
  CwasmIdentity identity;
  // Only the engine is changed from the default identity, so the module has the right section but
  // belongs to another engine.
  identity.engine = "another 1.0";
  append_custom_section(other_engine, CWASM_SECTION, encode_cwasm_identity(identity));
  const fs::path other = dir_ / "other.cwasm";
  std::ofstream(other, std::ios::binary) << other_engine;

  const std::string python = std::string(VOSSIK_SOURCE_DIR) +
                             "/third_party/node_modules/tree-sitter-python/tree-sitter-python.wasm";
  auto grammar = [&](const std::string& name, const std::string& lo, const std::string& hi) {
    return std::vector<std::string>{"--grammar", python, "--grammar-name", name, "--grammar-abi-min", lo,
                                    "--grammar-abi-max", hi};
  };
  // The kind table is well formed and precompiles; its name can be found wrong only once there is
  // a grammar to compare it with.
  const std::string wrong_kinds = cwasm("kinds", guest_wat("(i32.const 0)"), {{1, true, "no_such_kind"}});

  EXPECT_EQ(run_worker(serve_args(raw.string()), "").exit_status, EXIT_MODULE_UNAVAILABLE);
  EXPECT_EQ(run_worker(serve_args(other.string()), "").exit_status, EXIT_MODULE_UNAVAILABLE);
  EXPECT_EQ(run_worker(serve_args((dir_ / "missing").string()), "").exit_status, EXIT_MODULE_UNAVAILABLE);
  // The module speaks ABI 15, which the range 13 to 14 leaves out. The next case has a fitting
  // range but asks for a language that the module does not contain.
  EXPECT_EQ(run_worker(serve_args(good, grammar("tree_sitter_python", "13", "14")), "").exit_status,
            EXIT_GRAMMAR_MALFORMED);
  EXPECT_EQ(run_worker(serve_args(good, grammar("tree_sitter_rust", "13", "15")), "").exit_status,
            EXIT_GRAMMAR_MALFORMED);
  EXPECT_EQ(run_worker(serve_args(wrong_kinds, grammar("tree_sitter_python", "13", "15")), "").exit_status,
            EXIT_KIND_TABLE_MISMATCH);
  // The same module and grammar as in the first grammar case, with the upper bound raised to 15.
  EXPECT_EQ(run_worker(serve_args(good, grammar("tree_sitter_python", "13", "15")), "").exit_status, EXIT_OK);
}

}  // namespace
}  // namespace vossik::plugin_host
