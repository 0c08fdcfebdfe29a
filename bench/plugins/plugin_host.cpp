// The plug-in worker's costs, each beside a baseline measured in the same
// run:
//   1. parsing each language's corpus files with the npm `.wasm` grammar
//      through tree-sitter's WASM store (run by WABT) beside the native
//      grammar, and the largest file that fits the 30 s budget at that rate;
//   2. the sample extractor (demo.snake) over serialized Python trees, in
//      MB/s, and what framing, tree serialization and the envelope cost
//      beside the parse and the extraction of a request;
//   3. the worker program's start with the sample package loaded, up to its
//      first answer.
// Corpora: $VOSSIK_CORPORA, else /tmp/corpora (bash ../shared/bench/corpora.sh).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "grammar/grammar_internal.hpp"
#include "guest/guest_module_internal.hpp"
#include "guest/input_block_internal.hpp"
#include "vossik/abi/frames.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/plugin_host/precompile.hpp"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_php(void);
}

namespace {

using namespace vossik;
using namespace vossik::plugin_host;
using bench::check;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

// A namespace-scope path, built before main runs; the grammars are the `.wasm` files of npm
// packages installed under the source tree.
const fs::path kModules = fs::path(VOSSIK_SOURCE_DIR) / "third_party/node_modules";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Up to `budget` bytes of a corpus's files with `ext`, in path order.
std::vector<std::string> corpus_files(const fs::path& dir, const std::string& ext, std::size_t budget) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing: the iterator
  // becomes the end iterator and the files found so far are the result. parse_benchmark prints a
  // note for an empty list, extraction_benchmark fails its check.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ext) paths.push_back(it->path());
  // Directory iteration has no defined order; without the sort, the files that fit the budget
  // could differ between machines and the figures would not be comparable.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  std::size_t total = 0;
  for (const auto& p : paths) {
    // Tested before a file is read, so the last file taken may carry the total past the budget, by
    // at most 256 KiB: with a budget of 512 KiB the result stays under 768 KiB.
    if (total >= budget) break;
    std::string text = slurp(p);
    // A file over 256 KiB is passed over without counting towards the total, and the walk goes on
    // to the next path.
    if (text.size() > 256 * 1024) continue;
    total += text.size();
    out.push_back(std::move(text));
  }
  return out;
}

// Creating the parser and setting its language stay outside the clock; freeing each tree is inside
// it, as in parse_wasm_ms, so that the two times cover the same work.
double parse_native_ms(const TSLanguage* language, const std::vector<std::string>& files) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  const auto t = Clock::now();
  for (const auto& f : files) {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, f.data(), static_cast<std::uint32_t>(f.size()));
    ts_tree_delete(tree);
  }
  const double ms = ms_since(t);
  ts_parser_delete(parser);
  return ms;
}

// The caller has already loaded the grammar, so the time holds parses and tree frees but not the
// load.
double parse_wasm_ms(const Grammar& grammar, const std::vector<std::string>& files) {
  const auto t = Clock::now();
  for (const auto& f : files) {
    TSTree* tree = grammar.parse(f);
    check(tree != nullptr, "a parse through the WASM store");
    ts_tree_delete(tree);
  }
  return ms_since(t);
}

void parse_benchmark(const fs::path& corpora) {
  struct Lang {
    // Serves both as the printed label and as the name handed to Grammar::load, so it can't be
    // reworded for display alone.
    const char* name;
    const char* dir;
    const char* ext;
    fs::path wasm;
    // Kept as a function pointer; parse_benchmark calls it only for a language that has corpus
    // files.
    const TSLanguage* (*native)();
  };
  const Lang langs[] = {
      {"python", "py", ".py", kModules / "tree-sitter-python/tree-sitter-python.wasm", tree_sitter_python},
      {"javascript", "js", ".js", kModules / "tree-sitter-javascript/tree-sitter-javascript.wasm",
       tree_sitter_javascript},
      {"typescript", "ts", ".ts", kModules / "tree-sitter-typescript/tree-sitter-typescript.wasm",
       tree_sitter_typescript},
      {"rust", "rs", ".rs", kModules / "tree-sitter-rust/tree-sitter-rust.wasm", tree_sitter_rust},
      {"ruby", "rb", ".rb", kModules / "tree-sitter-ruby/tree-sitter-ruby.wasm", tree_sitter_ruby},
      {"c_sharp", "cs", ".cs", kModules / "tree-sitter-c-sharp/tree-sitter-c_sharp.wasm", tree_sitter_c_sharp},
      {"php", "php", ".php", kModules / "tree-sitter-php/tree-sitter-php.wasm", tree_sitter_php},
  };
  std::printf("parse: the npm .wasm grammar through the WASM store (WABT) beside the native grammar\n");
  std::printf("  %-11s %8s %10s %10s %9s %14s\n", "language", "KB", "native ms", "wasm ms", "ratio", "30 s budget");
  for (const Lang& l : langs) {
    const auto files = corpus_files(corpora / l.dir, l.ext, 512 * 1024);
    // Without files both times would cover empty loops and the rate and ratio below would mean
    // nothing, so the language gets a note instead of a row.
    if (files.empty()) {
      std::printf("  %-11s no corpus files\n", l.name);
      continue;
    }
    std::size_t bytes = 0;
    for (const auto& f : files) bytes += f.size();
    auto grammar = Grammar::load({l.wasm, l.name, 13, 15}, 256ull << 20);
    check(grammar.ok(), "loading a grammar");
    const double native = parse_native_ms(l.native(), files);
    const double wasm = parse_wasm_ms(*grammar, files);
    // Megabytes of 10^6 bytes per second, while the KB column divides by 1024. For example,
    // 512,000 bytes in 256 ms give 0.512 / 0.256 = 2 MB/s, printed as 60 MB for the 30 s budget.
    const double mb_per_s = bytes / 1e6 / (wasm / 1000);
    std::printf("  %-11s %8zu %10.1f %10.1f %8.0fx %11.1f MB\n", l.name, bytes / 1024, native, wasm, wasm / native,
                mb_per_s * 30);
  }
}

void extraction_benchmark(const fs::path& corpora, const fs::path& samples) {
  // The guest is loaded from the precompiled form, not from the raw `.wasm`. Both steps, like the
  // grammar load, finish before any clock starts and appear in no figure.
  const auto module = precompile_module(slurp(samples / "demo.snake/extractor.wasm"));
  check(module.ok(), "precompiling the sample extractor");
  auto guest = GuestModule::load(*module);
  check(guest.ok(), "loading the sample extractor");
  auto grammar = Grammar::load({kModules / "tree-sitter-python/tree-sitter-python.wasm", "python", 13, 15}, 256ull << 20);
  check(grammar.ok(), "loading the Python grammar");
  const auto files = corpus_files(corpora / "py", ".py", 256 * 1024);
  // An empty list would leave every sum at zero and turn the rate and the share printed below into
  // 0/0.
  check(!files.empty(), "Python corpus files");

  // Sums over all files. frame_ms is fed twice per file: by decoding the request and, when facts
  // come back, by encoding the envelope.
  double parse_ms = 0, serialize_ms = 0, extract_ms = 0, frame_ms = 0;
  std::size_t bytes = 0, failed = 0;
  for (const auto& f : files) {
    bytes += f.size();
    // Encoding is the caller's side of the exchange, so it happens before the clock starts; only
    // the decoding is charged to the request.
    const std::string request = abi::encode_request_frame(abi::REQUEST_KIND_EXTRACT, "a.snk", f);
    auto t = Clock::now();
    // The frame is cut at REQUEST_HEAD_BYTES: the fixed-size head is decoded by itself, and
    // everything after it is the body.
    const auto head = abi::decode_request_head(std::string_view(request).substr(0, abi::REQUEST_HEAD_BYTES));
    const auto body = abi::decode_request_body(std::string_view(request).substr(abi::REQUEST_HEAD_BYTES));
    check(head && body, "decoding a request");
    frame_ms += ms_since(t);
    t = Clock::now();
    TSTree* tree = grammar->parse(body->text);
    parse_ms += ms_since(t);
    t = Clock::now();
    const std::string block = build_input_block(body->path, body->text, grammar->language(), tree);
    serialize_ms += ms_since(t);
    // The tree has to live until build_input_block has walked it. It is freed between two timers,
    // so unlike in parse_benchmark the free is in no figure.
    ts_tree_delete(tree);
    t = Clock::now();
    // The limit, 16u << 20, is 16777216, the same number startup_benchmark passes as
    // --max-response-bytes.
    GuestOutcome outcome = guest->run(block, std::nullopt, 16u << 20);
    extract_ms += ms_since(t);
    // A file with any other outcome counts as refused, but its bytes and its parse, serialization
    // and extraction times stay in the sums; only the envelope step is left out.
    if (outcome.kind != abi::EnvelopeKind::kFacts) {
      ++failed;
      continue;
    }
    t = Clock::now();
    const std::string envelope = abi::encode_envelope(abi::EnvelopeKind::kFacts, abi::encode_fact_frame(outcome.payload));
    frame_ms += ms_since(t);
  }
  const double total = parse_ms + serialize_ms + extract_ms + frame_ms;
  std::printf("\nextraction: demo.snake over %zu Python files (%zu KB), %zu refused\n", files.size(), bytes / 1024,
              failed);
  // The rate is per byte of source text, not per byte of the serialized block the extractor reads.
  std::printf("  sample extractor over serialized trees   %8.2f MB/s\n", bytes / 1e6 / (extract_ms / 1000));
  std::printf("  parse through the WASM store             %8.1f ms\n", parse_ms);
  std::printf("  extraction (instantiate + run)           %8.1f ms\n", extract_ms);
  std::printf("  tree serialization                       %8.1f ms\n", serialize_ms);
  // The share printed after this line is taken of the four measured sums, not of wall time: with
  // 40 ms parse, 30 ms extraction, 20 ms serialization and 10 ms framing it is 30 / 100 = 30%.
  std::printf("  request and envelope framing             %8.1f ms\n", frame_ms);
  std::printf("  framing + serialization share of a request: %.1f%% (goal under 10%%)\n",
              100 * (serialize_ms + frame_ms) / total);
}

void startup_benchmark(const fs::path& samples) {
  // The process id in the name keeps benchmark runs that overlap out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("vossik-bench-host-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cwasm = dir / "extractor.cwasm";
  const auto module = precompile_module(slurp(samples / "demo.snake/extractor.wasm"));
  check(module.ok(), "precompiling");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first worker opens it.
  std::ofstream(cwasm, std::ios::binary) << *module;
  const std::string request = abi::encode_request_frame(abi::REQUEST_KIND_EXTRACT, "a.snk", "def f():\n    g()\n");
  std::vector<double> runs;
  for (int i = 0; i < 10; ++i) {
    // `in` carries requests to the worker's stdin, `out` its answers from stdout. The parent must
    // close its copy of out[1], or its read could not see end of file when a worker exits without
    // answering.
    int in[2], out[2];
    check(::pipe(in) == 0 && ::pipe(out) == 0, "pipes");
    // Started before fork, so the figure holds process creation, exec, loading and the first
    // request.
    const auto t = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // In the child getppid() is the benchmark's own pid. This string and the next are named
      // locals because execl receives pointers into them.
      const std::string parent = std::to_string(::getppid());
      const std::string grammar = (kModules / "tree-sitter-python/tree-sitter-python.wasm").string();
      ::execl(VOSSIK_PLUGIN_HOST_PROGRAM, VOSSIK_PLUGIN_HOST_PROGRAM, "--serve", "--module", cwasm.c_str(),
              "--max-response-bytes", "16777216", "--memory-ceiling-bytes", "67108864", "--max-processes", "0",
              "--grammar", grammar.c_str(), "--grammar-name", "tree_sitter_python", "--grammar-abi-min", "13",
              "--grammar-abi-max", "15", "--parent-pid", parent.c_str(), "--no-fuel-budget",
              "--no-wall-clock-budget", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The worker need not be ready yet: the pipe holds the request until it reads its stdin.
    check(::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size()), "a request");
    char head[5];
    // This read blocks until the worker writes. The first five bytes, led by a 1, are enough to
    // stop the clock; the rest of the answer is not read.
    check(::read(out[0], head, 5) == 5 && head[0] == 1, "the first answer");
    // Taken before the pipes are closed and the child is reaped, so the worker's shutdown is not
    // part of its start time.
    runs.push_back(ms_since(t));
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  std::printf("\nworker start: exec, load the sample package (extractor + Python grammar), first answer\n");
  std::printf("  median %.1f ms (goal within 200 ms: ratio %.2f)\n", bench::median(runs), bench::median(runs) / 200);
}

}  // namespace

int main() {
  const char* env = std::getenv("VOSSIK_CORPORA");
  const fs::path corpora = env != nullptr ? env : "/tmp/corpora";
  const fs::path samples = VOSSIK_PLUGIN_HOST_SAMPLES;
  // Checked first because both the start and the extraction benchmark need this module; a skipped
  // run still exits with 0.
  if (!fs::exists(samples / "demo.snake/extractor.wasm")) {
    std::printf("the sample extractor is not built (clang-14 missing): worker benchmarks skipped\n");
    return 0;
  }
  // Needs no corpora, so it runs before the corpus directory is checked and gives its figure even
  // on a machine without one.
  startup_benchmark(samples);
  if (!fs::is_directory(corpora)) {
    std::printf("no corpora in %s: the parse and extraction benchmarks were skipped\n", corpora.c_str());
    return 0;
  }
  parse_benchmark(corpora);
  extraction_benchmark(corpora, samples);
  return 0;
}
