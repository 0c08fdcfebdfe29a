// TypeScript/JavaScript extraction over a generated minified bundle: every
// module on one single line, as bundlers emit it, from 128 KiB to 1 MiB. The
// time per byte should stay flat: the walk carries its ancestors down (no
// parent lookups through the runtime), the CommonJS pre-pass is one stack
// walk, and columns on the one long line come from the line index's blocks.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "vossik/plugins/extract.hpp"
#include "parsed_source.hpp"

namespace {

// One line of roughly `bytes` bytes: an IIFE holding a module table whose
// entries use classes, member chains, calls, `new`, destructuring, loops,
// CommonJS exports, `require` and non-ASCII string text.
std::string generate_bundle(std::size_t bytes) {
  std::string s = "(()=>{\"use strict\";var __m={},__c={};function __r(i){var o=__c[i];if(o!==void 0)return o.exports;"
                  "var m=__c[i]={exports:{}};__m[i](m,m.exports,__r);return m.exports}";
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string k = std::to_string(i);
    s += "__m[" + k + "]=function(e,t,n){Object.defineProperty(t,\"__esModule\",{value:!0});";
    s += "const a=n(" + std::to_string(i / 2) + "),b=require(\"./m" + k + "\"),{fmt:c,lim:d=3}=require(\"./u\");";
    s += "class C" + k + " extends a.Base{constructor(x,y){super(x);this.x=x;this.y=y||{};this.items=[]}";
    s += "get size(){return this.items.length}add(z){this.items.push(z);return this}";
    s += "static of(...v){return new C" + k + "(v[0],v[1])}}";
    s += "function f" + k + "(p,q){let s=0;for(const[i,j]of Object.entries(p)){s+=j*q.w+i.length}";
    s += "return s>d?a.util.fmt(s,\"naïve café\"):b.none}";
    s += "t.C" + k + "=C" + k + ";t.f" + k + "=f" + k + ";";
    s += "e.exports.g" + k + "=p=>p.map(w=>w.id).filter(Boolean).reduce((u,v)=>u+c(v),0)};";
  }
  s += "module.exports=__r(0)})();";
  return s;
}

void BM_TypescriptExtractMinifiedBundle(benchmark::State& state) {
  const ParsedSource p = parse_source(generate_bundle(static_cast<std::size_t>(state.range(0))), "bundle.js");
  std::size_t refs = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    vossik::plugins::ExtractOutput out = p.extract();
    refs = out.refs.size();
    symbols = out.symbols.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.source.size()));
  state.SetComplexityN(static_cast<int64_t>(p.source.size()));
  state.counters["refs"] = static_cast<double>(refs);
  state.counters["symbols"] = static_cast<double>(symbols);
}

BENCHMARK(BM_TypescriptExtractMinifiedBundle)
    ->Arg(128 << 10)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
