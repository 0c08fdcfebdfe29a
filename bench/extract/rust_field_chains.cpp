// Rust extraction of files made of field chains (`x = a.b.b...b;`) of
// growing length, about 60 KB each. Working out whether a link sits on a
// plain chain must cost one step per link, not a rescan of the chain below
// it; what remains is the qualifier text each link carries.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "vossik/plugins/extract.hpp"
#include "parsed_source.hpp"

namespace {

std::string generate_chains(int links, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += "fn f() { x = a";
    for (int i = 0; i < links; ++i) s += ".b";
    s += "; }\n";
  }
  return s;
}

void BM_RustFieldChains(benchmark::State& state) {
  const ParsedSource p = parse_source(generate_chains(static_cast<int>(state.range(0)), 60 * 1024), "chains.rs");
  const std::string& source = p.source;
  std::size_t refs = 0;
  for (auto _ : state) {
    vossik::plugins::ExtractOutput out = p.extract();
    refs = out.refs.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
  state.counters["refs"] = static_cast<double>(refs);
}

BENCHMARK(BM_RustFieldChains)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
