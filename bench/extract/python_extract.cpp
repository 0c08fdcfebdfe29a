// Python extraction over generated files of growing size. The time per byte
// should stay flat: the walk, the scope pass and the module-alias rewrite are
// all linear, and nothing climbs to parents through the runtime (which
// re-descends from the root).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include "vossik/plugins/extract.hpp"
#include "parsed_source.hpp"

namespace {

// About `lines` lines of ordinary module code: imports, constants, classes
// with fields and methods, decorated tests and fixtures, comprehensions,
// match statements and many flat top-level functions.
std::string generate_module(int lines) {
  std::string s = "import os\nimport numpy as np\nfrom typing import Optional\nfrom . import sibling\n\n";
  int n = 5;
  for (int i = 0; n < lines; ++i) {
    const std::string k = std::to_string(i);
    s += "MAX_" + k + " = " + k + "\n";
    s += "Alias" + k + " = Optional[int]\n\n";
    s += "@dataclass\nclass Shape" + k + "(Base, metaclass=Meta):\n";
    s += "    size: int = 0\n";
    s += "    def area(self, scale: float = 1.0) -> float:\n";
    s += "        self.cache = [x * scale for x in self.points if x]\n";
    s += "        total = sum(p.weight for p in self.parts)\n";
    s += "        for a, b in zip(self.xs, self.ys):\n";
    s += "            total += a.value * b.value\n";
    s += "        return np.sqrt(total) + os.getpid()\n\n";
    s += "@pytest.mark.parametrize('n', [1, 2])\ndef test_shape_" + k + "(tmp_path, n):\n";
    s += "    shape = Shape" + k + "()\n";
    s += "    match shape:\n";
    s += "        case Shape" + k + "(size=0) as s:\n";
    s += "            assert s.area(n) == tmp_path.stat().st_size\n\n";
    s += "def helper_" + k + "(x, *args, **kw):\n";
    s += "    return lambda y=x: y + len(args)\n\n";
    n += 24;
  }
  return s;
}

void BM_PythonExtract(benchmark::State& state) {
  const ParsedSource p = parse_source(generate_module(static_cast<int>(state.range(0))), "module.py");
  std::size_t refs = 0;
  for (auto _ : state) {
    vossik::plugins::ExtractOutput out = p.extract();
    refs = out.refs.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.source.size()));
  state.SetComplexityN(static_cast<int64_t>(p.source.size()));
  state.counters["refs"] = static_cast<double>(refs);
}

BENCHMARK(BM_PythonExtract)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(20000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
