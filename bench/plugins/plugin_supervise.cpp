// The plug-in supervisor's costs, each beside a baseline measured in the
// same run:
//   1. decode_facts over a ~16 MiB fact payload, beside FNV-1a over the same
//      bytes (the decoder must hash and check UTF-8 anyway): once into fresh
//      memory (the kernel's first touch of every output page included), once
//      with the allocator keeping freed memory (the decoder's own work);
//      peak memory beside the decoder's own decoded-bytes accounting;
//   2. a supervised call on a reused worker (a 10 KB file, a ~1 KB fact frame
//      back), beside a bare pipe echo of the same request through `cat`;
//   3. a worker's start plus its first call, beside a call on a reused one.
// The worker is the scripted fake of the supervisor's tests, which answers a
// prepared frame: what is measured is the supervisor, not an extractor.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "vossik/abi/frames.hpp"
#include "vossik/abi/record.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace {

using namespace vossik;
using bench::check;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::peak_kib;
namespace fs = std::filesystem;

// Words "w0000000" on lines of their own; symbols and references name them.
void decode_benchmark() {
  const std::size_t lines = 330000;
  std::string text;
  text.reserve(lines * 9);
  char word[16];
  for (std::size_t i = 0; i < lines; ++i) {
    std::snprintf(word, sizeof word, "w%07zu\n", i);
    text += word;
  }
  abi::FactPayloadWriter writer;
  std::uint64_t accounted = 0;
  std::size_t symbols = 0, refs = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    const auto at = static_cast<std::uint32_t>(i * 9);
    const std::string_view name(text.data() + at, 8);
    if (i % 5 < 2) {
      writer.symbol(0, name, {at, at + 8}, {at, at + 8}, 0);
      accounted += 144 + 8;
      ++symbols;
    }
    writer.ref(0, name, {at, at + 8});
    accounted += 96 + 8;
    ++refs;
  }
  const std::string& payload = writer.payload();
  const double mb = static_cast<double>(payload.size()) / (1 << 20);

  std::vector<double> hash_ms, decode_ms, warm_ms;
  std::uint32_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    sink ^= abi::fnv1a_32(payload);
    hash_ms.push_back(ms_since(start));
  }
  auto decode = [&](std::vector<double>& times) {
    auto start = Clock::now();
    auto facts = abi::decode_facts(payload, text, {}, abi::ALL_PERMITTED_ROLES, false);
    times.push_back(ms_since(start));
    check(facts.ok(), "decode_facts");
    sink ^= static_cast<std::uint32_t>(facts->symbols.size());
  };
  const long before = peak_kib();
  for (int run = 0; run < 5; ++run) decode(decode_ms);
  const double growth_mib = static_cast<double>(peak_kib() - before) / 1024;
  // Large blocks are otherwise handed back to the kernel at every free.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<double> first;
  decode(first);
  for (int run = 0; run < 5; ++run) decode(warm_ms);
  const double accounted_mib = static_cast<double>(accounted) / (1 << 20);
  std::printf("decode_facts: %.1f MiB payload, %zu symbols, %zu references (sink %u)\n", mb, symbols, refs, sink & 1);
  std::printf("  FNV-1a over the payload    %6.1f ms  %7.1f MB/s\n", median(hash_ms), mb / median(hash_ms) * 1000);
  std::printf("  decode_facts, fresh memory %6.1f ms  %7.1f MB/s  %.2fx the hash\n", median(decode_ms),
              mb / median(decode_ms) * 1000, median(decode_ms) / median(hash_ms));
  std::printf("  decode_facts, memory kept  %6.1f ms  %7.1f MB/s  %.2fx the hash  (goal 6x: %s)\n", median(warm_ms),
              mb / median(warm_ms) * 1000, median(warm_ms) / median(hash_ms),
              median(warm_ms) <= 6 * median(hash_ms) ? "met" : "MISSED");
  std::printf("  peak memory of decoding    %6.1f MiB  beside %.1f MiB decoded-bytes accounting (%.2fx)\n", growth_mib,
              accounted_mib, growth_mib / accounted_mib);
}

// A 10 KB file and a ~1 KB fact payload about it.
struct CallFixture {
  std::string text;
  std::string payload;
};

CallFixture call_fixture() {
  CallFixture f;
  abi::FactPayloadWriter writer;
  for (int i = 0; f.text.size() < 10240; ++i) {
    const auto at = static_cast<std::uint32_t>(f.text.size());
    f.text += "fn item_" + std::to_string(i) + "() {}\n";
    if (writer.payload().size() < 1000) writer.symbol(0, "item_" + std::to_string(i), {at, at + 15}, {at + 3, at + 8 + static_cast<std::uint32_t>(std::to_string(i).size())}, 0);
  }
  f.payload = writer.payload();
  return f;
}

// The same request frame through `cat` and back: the floor of one exchange.
double echo_us_per_call(const std::string& frame, int calls) {
  platform::SpawnOptions options;
  options.argv = {"/bin/cat"};
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  auto cat = platform::spawn_process(options);
  check(cat.ok(), "spawning cat");
  std::string back(frame.size(), '\0');
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    check(::write(cat->stdin_pipe().get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()),
          "writing to cat");
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = ::read(cat->stdout_pipe().get(), back.data() + got, back.size() - got);
      check(n > 0, "reading from cat");
      got += static_cast<std::size_t>(n);
    }
  }
  const double us = ms_since(start) * 1000 / calls;
  cat->stdin_pipe().reset();
  (void)cat->wait();
  return us;
}

void call_benchmark() {
  const CallFixture f = call_fixture();
  const fs::path dir = fs::temp_directory_path() / ("vossik-bench-supervise-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "facts.bin", std::ios::binary) << f.payload;
  std::ofstream(dir / "script.txt") << "answer facts " << (dir / "facts.bin").string() << "\n";
  const fs::path module = dir / "script.txt";
  const std::string key = "sha256:" + std::string(64, 'b');
  const int calls = 2000;

  auto supervisor = plugin_supervisor::new_supervisor(VOSSIK_FAKE_PLUGIN_HOST, plugin_supervisor::HostPolicy{});
  check(plugin_supervisor::supervise_call(supervisor, key, module, std::nullopt, "src/a.demo", f.text).ok(),
        "the first call");
  const pid_t worker = supervisor.worker(key)->pid();
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    check(plugin_supervisor::supervise_call(supervisor, key, module, std::nullopt, "src/a.demo", f.text).ok(),
          "a supervised call");
  const double call_us = ms_since(start) * 1000 / calls;
  check(supervisor.worker(key)->pid() == worker, "reusing the worker");
  const double echo_us =
      echo_us_per_call(abi::encode_request_frame(abi::REQUEST_KIND_EXTRACT, "src/a.demo", f.text), calls);

  std::vector<double> first_ms, reused_ms;
  for (int run = 0; run < 15; ++run) {
    plugin_supervisor::shutdown_workers(supervisor);
    auto t0 = Clock::now();
    check(plugin_supervisor::supervise_call(supervisor, key, module, std::nullopt, "src/a.demo", f.text).ok(), "a first call");
    first_ms.push_back(ms_since(t0));
    auto t1 = Clock::now();
    check(plugin_supervisor::supervise_call(supervisor, key, module, std::nullopt, "src/a.demo", f.text).ok(), "a reused call");
    reused_ms.push_back(ms_since(t1));
  }
  plugin_supervisor::shutdown_workers(supervisor);
  fs::remove_all(dir);

  std::printf("supervised call: a %zu-byte file, a %zu-byte fact payload back, %d calls\n", f.text.size(),
              f.payload.size(), calls);
  std::printf("  bare pipe echo through cat   %7.1f us per call\n", echo_us);
  std::printf("  supervised call, reused      %7.1f us per call  (+%.1f us over the echo; goal under 50: %s)\n",
              call_us, call_us - echo_us, call_us - echo_us < 50 ? "met" : "MISSED");
  std::printf("  spawn plus first call        %7.2f ms (median of 15)\n", median(first_ms));
  std::printf("  reused call                  %7.3f ms (median of 15)\n", median(reused_ms));
}

// The same supervised round trip per file with the real worker (the sample
// package demo.snake: the Python grammar through the WASM store and the C
// extractor, both interpreted) beside the scripted fake, which answers a
// prepared frame.
void real_worker_benchmark() {
  const fs::path samples = VOSSIK_PLUGIN_HOST_SAMPLES;
  if (!fs::exists(samples / "demo.snake/extractor.wasm")) {
    std::printf("\nreal worker: the sample extractor is not built (clang-14 missing), skipped\n");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("vossik-bench-real-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cwasm = dir / "extractor.cwasm";
  const std::string cmd = std::string(VOSSIK_PLUGIN_HOST_PROGRAM) + " --precompile --module-in '" +
                          (samples / "demo.snake/extractor.wasm").string() + "' --module-out '" + cwasm.string() + "'";
  check(std::system(cmd.c_str()) == 0, "precompiling the sample extractor");
  std::string text;
  for (int i = 0; text.size() < 10240; ++i)
    text += "def item_" + std::to_string(i) + "(x):\n    return helper(x)\n\n";
  const plugin_supervisor::GrammarSpec grammar{samples / "demo.snake/grammar.wasm", "tree_sitter_python", 13, 15};
  const std::string key = "sha256:" + std::string(64, 'c');
  auto supervisor = plugin_supervisor::new_supervisor(VOSSIK_PLUGIN_HOST_PROGRAM, plugin_supervisor::HostPolicy{});
  check(plugin_supervisor::supervise_call(supervisor, key, cwasm, grammar, "a.snk", text).ok(), "the first real call");
  const int calls = 50;
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    check(plugin_supervisor::supervise_call(supervisor, key, cwasm, grammar, "a.snk", text).ok(), "a real call");
  const double real_ms = ms_since(start) / calls;
  plugin_supervisor::shutdown_workers(supervisor);

  std::ofstream(dir / "facts.bin", std::ios::binary) << std::string();
  std::ofstream(dir / "script.txt") << "answer facts " << (dir / "facts.bin").string() << "\n";
  auto fake = plugin_supervisor::new_supervisor(VOSSIK_FAKE_PLUGIN_HOST, plugin_supervisor::HostPolicy{});
  check(plugin_supervisor::supervise_call(fake, key, dir / "script.txt", std::nullopt, "a.snk", text).ok(), "a fake call");
  start = Clock::now();
  for (int i = 0; i < calls; ++i)
    check(plugin_supervisor::supervise_call(fake, key, dir / "script.txt", std::nullopt, "a.snk", text).ok(),
          "a fake call");
  const double fake_ms = ms_since(start) / calls;
  plugin_supervisor::shutdown_workers(fake);
  fs::remove_all(dir);
  std::printf("\nsupervised round trip per %zu-byte Python file, reused worker, %d calls\n", text.size(), calls);
  std::printf("  scripted fake worker         %7.3f ms per call\n", fake_ms);
  std::printf("  real worker (demo.snake)     %7.3f ms per call  (%.0fx the fake: parse and extraction run interpreted)\n",
              real_ms, real_ms / fake_ms);
}

}  // namespace

int main() {
#ifndef NDEBUG
  std::printf("(a Debug build: the timings of our code are those of unoptimised code)\n");
#endif
  decode_benchmark();
  call_benchmark();
  real_worker_benchmark();
  return 0;
}
