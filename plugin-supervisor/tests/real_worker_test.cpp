// The supervisor against the real worker program, `vossik-plugin-host`: the
// handshake, and the scenarios of the scripted worker that describe real
// behaviour, played by the sample extractors built with clang.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "supervisor_test_support.hpp"
#include "vossik/abi/build_identity.hpp"
#include "vossik/abi/refusal.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"

namespace vossik::plugin_supervisor {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(RealWorker, HandshakePairs) {
  // The report is compared with constants compiled into this test, so the worker program and the
  // test must come from the same build.
  const auto report = check_worker_handshake(VOSSIK_PLUGIN_HOST_PROGRAM);
  ASSERT_TRUE(report.ok()) << describe_handshake_failure(report.error());
  EXPECT_EQ(report->engine, abi::ENGINE_TEXT);
  EXPECT_EQ(report->engine_flags, abi::ENGINE_FLAGS);
  EXPECT_EQ(report->build, std::string(abi::PROGRAM_BUILD));
}

#ifdef VOSSIK_GUEST_SAMPLES_DIR

// Everything from here to the matching #endif needs the sample extractors; without their directory
// only the handshake test is built.
const fs::path kSamples = VOSSIK_GUEST_SAMPLES_DIR;

// Binary mode keeps the bytes exact, which matters for wasm modules and for spans. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The worker accepts the grammar with the default range 13 to 15; the start-up test narrows it to
// 13 to 14 to have the same grammar refused.
GrammarSpec python(std::uint16_t lo = 13, std::uint16_t hi = 15) {
  return GrammarSpec{VOSSIK_PYTHON_GRAMMAR_WASM, "tree_sitter_python", lo, hi};
}

class RealWorkerCall : public ::testing::Test {
 protected:
  // The extractor precompiled by the worker program, as activation does.
  fs::path precompiled(const fs::path& wasm) {
    // The output is named by the stem alone, so modules of one test need different stems unless
    // they are the same module, as with "loop", which is simply compiled again.
    const fs::path out = dir_.path() / (wasm.stem().string() + ".cwasm");
    const std::string cmd = std::string(VOSSIK_PLUGIN_HOST_PROGRAM) + " --precompile --module-in '" + wasm.string() +
                            "' --module-out '" + out.string() + "'";
    const int status = std::system(cmd.c_str());
    // WEXITSTATUS means something only after WIFEXITED. The check is not fatal because gtest's
    // fatal assertions need a function returning void; after a failure the caller goes on with a
    // path that may not exist.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    return out;
  }

  std::string outcome(const fs::path& module, const std::optional<GrammarSpec>& grammar, HostPolicy policy,
                      const std::string& text = "def f():\n    pass\n") {
    // A supervisor of its own for each call keeps failure counts apart; with a shared one, the
    // third refusal under the same key would start a back-off and hide the reason under test.
    Supervisor supervisor = new_supervisor(VOSSIK_PLUGIN_HOST_PROGRAM, std::move(policy));
    const auto result = supervise_call(supervisor, testing::kKey, module, grammar, "file.snk", text);
    return result.ok() ? "ok" : abi::refusal_text(result.error());
  }

  // Holds the compiled modules, so it has to last as long as the calls that load them; as a
  // fixture member it is new for each test.
  TempDir dir_;
};

TEST_F(RealWorkerCall, TheSamplePackagesFactsDecode) {
  const fs::path module = precompiled(kSamples / "demo.snake/extractor.wasm");
  const std::string text = slurp(kSamples / "demo.snake/fixtures/shapes.snk");
  // One supervisor serves all three calls below, so the later files can meet a worker that has
  // already answered.
  Supervisor supervisor = new_supervisor(VOSSIK_PLUGIN_HOST_PROGRAM, testing::test_policy());
  const auto facts = supervise_call(supervisor, testing::kKey, module, python(), "shapes.snk", text);
  ASSERT_TRUE(facts.ok()) << abi::refusal_text(facts.error());

  // Each symbol is flattened to one line, and a parent is an index into this same list: "in 0"
  // means the symbol at position 0, here Shape. Comparing whole vectors checks the order too.
  std::vector<std::string> symbols;
  for (const auto& s : facts->symbols)
    symbols.push_back(std::string(s.kind) + " " + s.name + " " + std::string(s.visibility) +
                      (s.parent ? " in " + std::to_string(*s.parent) : ""));
  EXPECT_EQ(symbols, (std::vector<std::string>{"class Shape exported", "method area exported in 0",
                                               "method describe exported in 0", "function format_area exported",
                                               "function _helper file"}));
  std::vector<std::string> refs;
  for (const auto& r : facts->refs) refs.push_back(std::string(r.kind) + " " + r.name);
  EXPECT_EQ(refs, (std::vector<std::string>{"call format_area", "method_call area", "call str", "call Shape",
                                            "call print", "method_call describe"}));
  std::vector<std::string> imports;
  for (const auto& i : facts->imports) {
    std::string joined;
    // The dot goes in only once something has been joined, so {"os", "path"} gives "os.path" and a
    // single segment stays bare.
    for (const auto& s : i.segments) joined += (joined.empty() ? "" : ".") + s;
    imports.push_back(joined);
  }
  EXPECT_EQ(imports, (std::vector<std::string>{"os.path", "collections.OrderedDict", "sibling"}));
  EXPECT_TRUE(facts->diagnostics.empty());

  // The same worker, the same file again: the same facts.
  const auto again = supervise_call(supervisor, testing::kKey, module, python(), "shapes.snk", text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->symbols.size(), facts->symbols.size());
  for (std::size_t i = 0; i < facts->symbols.size(); ++i) {
    EXPECT_EQ(again->symbols[i].name, facts->symbols[i].name);
    // Equal spans, not only equal names, show that nothing from the first call shifts the offsets
    // of the second.
    EXPECT_EQ(again->symbols[i].span_start, facts->symbols[i].span_start);
    EXPECT_EQ(again->symbols[i].span_end, facts->symbols[i].span_end);
  }

  // A file with a syntax error gets the parse-error diagnostic.
  const auto broken = supervise_call(supervisor, testing::kKey, module, python(), "broken.snk",
                                     slurp(kSamples / "demo.snake/fixtures/broken.snk"));
  ASSERT_TRUE(broken.ok()) << abi::refusal_text(broken.error());
  // The size check is fatal because the next line reads element 0. A syntax error is no refusal:
  // the call succeeds and the error travels with the facts.
  ASSERT_EQ(broken->diagnostics.size(), 1u);
  EXPECT_EQ(broken->diagnostics[0].name, "extract.parse_error");
}

TEST_F(RealWorkerCall, FaultExtractorsAreRefusedWithTheirReasons) {
  HostPolicy fuel = testing::test_policy();
  // The endless loop uses this up, and the refusal names "fuel" as the budget that ended it.
  fuel.fuel_budget = 5000000;
  HostPolicy clock = testing::test_policy();
  // Without a fuel limit only time can stop the loop. The 200 ms budget is well below the 5 s call
  // deadline of test_policy, so the refusal says "at epoch" and not "at process", the wording for
  // a worker stopped from outside.
  clock.fuel_budget.reset();
  clock.wall_clock_budget = std::chrono::milliseconds(200);
  // Serves two cases: the 16 MiB ceiling stops "memory", and the 1 MiB response limit stops
  // "oversize".
  HostPolicy small = testing::test_policy();
  small.memory_ceiling_bytes = 16u << 20;
  small.max_response_bytes = 1u << 20;
  struct Case {
    const char* fault;
    HostPolicy policy;
    std::string expected;
  };
  const Case cases[] = {
      {"trap", testing::test_policy(), "host.worker_trapped"},
      {"loop", fuel, "host.deadline_exceeded (FUEL_BUDGET = 5000000, observed 5000000) at fuel"},
      {"loop", clock, "host.deadline_exceeded (WALL_CLOCK_BUDGET_MS = 200, observed 200) at epoch"},
      {"memory", small, "host.memory_ceiling_exceeded"},
      {"double_emit", testing::test_policy(), "extractor.abi_violation"},
      {"oversize", small, "abi.response_too_large"},
  };
  // The fault name goes into the failure message, since the two "loop" cases and the others share
  // this one expectation.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(precompiled(kSamples / "faults" / (std::string(c.fault) + ".wasm")), python(), c.policy),
              c.expected)
        << c.fault;
}

TEST_F(RealWorkerCall, StartUpRefusalsComeFromTheExitStatus) {
  // The module itself starts well, so in the first check below only the narrowed grammar range can
  // be the cause of the refusal.
  const fs::path good = precompiled(kSamples / "faults/trap.wasm");
  const fs::path wrong_kinds = precompiled(kSamples / "faults/wrong_kinds.wasm");
  // Plain wasm under the name of a precompiled module: the worker must reject it by its content.
  const fs::path broken = dir_.write("broken.cwasm", slurp(kSamples / "faults/trap.wasm"));
  // Only the beginning is compared, because the refusal text goes on with the worker's exit
  // status.
  auto starts_with = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  EXPECT_TRUE(starts_with(outcome(good, python(13, 14), testing::test_policy()), "grammar.malformed at no envelope"));
  EXPECT_TRUE(
      starts_with(outcome(wrong_kinds, python(), testing::test_policy()), "grammar.kind_table_mismatch at no envelope"));
  EXPECT_TRUE(starts_with(outcome(broken, python(), testing::test_policy()), "host.worker_unavailable at no envelope"));
}

#endif

}  // namespace
}  // namespace vossik::plugin_supervisor
