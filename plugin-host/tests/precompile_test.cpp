/*
 * Checks precompilation at two levels: as a function called on module bytes, and as the host
 * program run through a shell on real files. Guests are written in the text format and turned into
 * modules by the support helpers, and one valid guest serves as the base for many cases. The
 * function level looks at the sections of the output and at refusals, the program level at exit
 * statuses, file mode and leftover files. Ready-built sample modules are tried last, when the
 * build provides them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "precompile/module_sections_internal.hpp"
#include "vossik/plugin_host/exit_status.hpp"
#include "vossik/plugin_host/precompile.hpp"
#include "wasm_test_support.hpp"

namespace vossik::plugin_host {
namespace {

namespace fs = std::filesystem;
using testing::guest_module;
using testing::guest_wat;

// One named and one anonymous kind, so the round trip shows that the named flag survives as well
// as the names.
const std::vector<KindEntry> kKinds = {{1, true, "identifier"}, {2, false, "def"}};

// The guest body just returns status 0, which is enough for a module that is checked and not run.
std::string good_module() { return guest_module(guest_wat("(i32.const 0)"), kKinds); }

TEST(Precompile, AddsTheIdentitySectionAndKeepsTheKindTable) {
  const std::string in = good_module();
  const auto out = precompile_module(in);
  ASSERT_TRUE(out) << out.error().message();
  const auto sections = custom_sections(*out);
  ASSERT_TRUE(sections);
  std::optional<CwasmIdentity> identity;
  std::optional<std::vector<KindEntry>> kinds;
  // Sections are picked by name, so the test does not depend on their order in the output.
  for (const auto& s : *sections) {
    if (s.name == CWASM_SECTION) identity = parse_cwasm_identity(s.content);
    if (s.name == KINDS_SECTION) kinds = parse_kind_table(s.content);
  }
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->format, 1);
  EXPECT_EQ(identity->engine, "wabt 1.0.32");
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2u);
  EXPECT_EQ((*kinds)[0].name, "identifier");
  EXPECT_FALSE((*kinds)[1].named);
  // The same input gives the same bytes; another input another digest.
  EXPECT_EQ(*precompile_module(in), *out);
  // This guest differs from the first in a single constant, which must be enough to change the
  // output.
  const auto other = precompile_module(guest_module(guest_wat("(i32.const 1)"), kKinds));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *out);
  // A precompiled module is not an input.
  EXPECT_FALSE(precompile_module(*out));
}

TEST(Precompile, RefusesEveryContractBreak) {
  // The cases below are put together from these two pieces, so that a module can break one rule
  // and keep the others.
  const std::string emit = "(import \"vossik\" \"emit\" (func $emit (param i32 i32)))";
  // The version function returns 2, the allocator a fixed address and the extractor status 0. The
  // bodies matter little here, as the cases turn on imports, exports and signatures.
  const std::string exports =
      "(func (export \"vossik_abi_version\") (result i32) (i32.const 2))"
      "(func (export \"vossik_alloc\") (param i32) (result i32) (i32.const 16))"
      "(func (export \"vossik_extract\") (param i32 i32) (result i32) (i32.const 0))";
  struct Case {
    std::string name;
    std::string wasm;
  };
  // The imported memory is exported again under the expected name, so its origin is what breaks
  // the contract. Likewise the second memory comes beside a properly exported one, and the wrong
  // signature is an extractor with one i32 parameter instead of two.
  std::vector<Case> cases = {
      {"not WebAssembly", "this is not a module"},
      {"truncated", good_module().substr(0, 20)},
      {"a WASI import",
       guest_module("(module " + emit +
                        "(import \"wasi_snapshot_preview1\" \"fd_write\" (func (param i32 i32 i32 i32) (result i32)))"
                        "(memory (export \"memory\") 1)" +
                        exports + ")",
                    kKinds)},
      {"a missing export",
       guest_module("(module " + emit +
                        "(memory (export \"memory\") 1)"
                        "(func (export \"vossik_abi_version\") (result i32) (i32.const 2))"
                        "(func (export \"vossik_alloc\") (param i32) (result i32) (i32.const 16)))",
                    kKinds)},
      {"a wrong signature",
       guest_module("(module " + emit +
                        "(memory (export \"memory\") 1)"
                        "(func (export \"vossik_abi_version\") (result i32) (i32.const 2))"
                        "(func (export \"vossik_alloc\") (param i32) (result i32) (i32.const 16))"
                        "(func (export \"vossik_extract\") (param i32) (result i32) (i32.const 0)))",
                    kKinds)},
      {"an emit of another signature",
       guest_module("(module (import \"vossik\" \"emit\" (func (param i32)))(memory (export \"memory\") 1)" + exports +
                        ")",
                    kKinds)},
      {"an imported memory",
       guest_module("(module " + emit + "(import \"env\" \"memory\" (memory 1))(export \"memory\" (memory 0))" +
                        exports + ")",
                    kKinds)},
      {"two memories", guest_module("(module " + emit + "(memory (export \"memory\") 1)(memory 1)" + exports + ")",
                                    kKinds)},
      {"an unexported memory", guest_module("(module " + emit + "(memory 1)" + exports + ")", kKinds)},
      {"no vossik.kinds", testing::wat_to_wasm(guest_wat("(i32.const 0)"))},
  };
  // Starts from a guest without a kind table; good_module already has one, and adding to it would
  // test a duplicate instead.
  std::string broken_kinds = testing::wat_to_wasm(guest_wat("(i32.const 0)"));
  append_custom_section(broken_kinds, KINDS_SECTION, "\x05\0\0\0");
  cases.push_back({"a malformed vossik.kinds", broken_kinds});
  std::string two_kinds = good_module();
  // The added table is valid and equal to the first, so the refusal can come only from there being
  // two.
  append_custom_section(two_kinds, KINDS_SECTION, testing::kind_table(kKinds));
  cases.push_back({"two vossik.kinds", two_kinds});

  for (const Case& c : cases) {
    const auto out = precompile_module(c.wasm);
    EXPECT_FALSE(out) << c.name;
    // The error may be read only when there is no value, so a module that is wrongly accepted
    // fails the check above and skips this one.
    if (!out) {
      EXPECT_FALSE(out.error().message().empty());
    }
  }
}

// Runs the host program through the shell and returns its exit status, or -1 when the shell did
// not exit normally. Arguments are put in single quotes, so spaces are fine but an argument must
// not itself contain a single quote. Standard error is dropped to keep expected failures out of
// the test log.
int run(const std::vector<std::string>& args) {
  std::string cmd = VOSSIK_PLUGIN_HOST_PROGRAM;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PrecompileProgram, ExitStatusesAndOutputFile) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("vossik-precompile-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path reaches the program.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string good = write("good.wasm", good_module());
  const std::string bad = write("bad.wasm", "not wasm");
  const std::string out1 = (dir / "one.cwasm").string();
  const std::string out2 = (dir / "two.cwasm").string();

  EXPECT_EQ(run({"--precompile", "--module-in", good, "--module-out", out1}), EXIT_OK);
  EXPECT_EQ(run({"--precompile", "--module-in", good, "--module-out", out2}), EXIT_OK);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Two separate processes must write the same bytes, which rules out anything taken from the
  // time, the process or the output path.
  EXPECT_EQ(slurp(out1), slurp(out2));
  struct stat st {};
  ASSERT_EQ(::stat(out1.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 means read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(run({"--precompile", "--module-in", bad, "--module-out", (dir / "bad.cwasm").string()}),
            EXIT_MODULE_REFUSED);
  // A refused module must leave no file behind that could later be taken for a result.
  EXPECT_FALSE(fs::exists(dir / "bad.cwasm"));
  // A missing input, an output in a missing directory and a directory given as input all count as
  // input/output errors, not as refused modules.
  EXPECT_EQ(run({"--precompile", "--module-in", (dir / "missing.wasm").string(), "--module-out", out1}), EXIT_IO);
  EXPECT_EQ(run({"--precompile", "--module-in", good, "--module-out", (dir / "no/such/dir/x").string()}), EXIT_IO);
  // On Linux a directory can be opened for reading and the failure comes at the read, so this
  // covers a later step than the missing file does.
  EXPECT_EQ(run({"--precompile", "--module-in", dir.string(), "--module-out", out1}), EXIT_IO);
  fs::remove_all(dir);
}

TEST(Program, UsageErrorsExitTwoWithOneLine) {
  // Standard error is merged into the pipe, so the line count below covers both streams together.
  const std::string cmd = std::string(VOSSIK_PLUGIN_HOST_PROGRAM) + " --bogus 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end first, so the program cannot block on a full pipe. pclose gives
  // a wait status, from which the exit status still has to be taken.
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), EXIT_USAGE);
  EXPECT_TRUE(out.starts_with("usage: vossik-plugin-host "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace vossik::plugin_host

namespace vossik::plugin_host {
namespace {

// Needs samples built by the guest toolchain; without them the test reports a skip instead of
// passing silently.
TEST(PrecompileSamples, TheClangBuiltExtractorsPassAndTheWasiOneIsRefused) {
#ifndef VOSSIK_SAMPLES_DIR
  GTEST_SKIP() << VOSSIK_GUEST_TOOLCHAIN_MISSING;
#else
  const fs::path samples = VOSSIK_SAMPLES_DIR;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string demo = slurp(samples / "demo.snake/extractor.wasm");
  const auto once = precompile_module(demo);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(*precompile_module(demo), *once);
  // Precompilation must accept these modules although they sit among the faults, in contrast to
  // wasi.wasm below, which it must refuse.
  for (const char* fault : {"trap", "loop", "memory", "double_emit", "oversize", "wrong_kinds"})
    EXPECT_TRUE(precompile_module(slurp(samples / "faults" / (std::string(fault) + ".wasm")))) << fault;
  const auto wasi = precompile_module(slurp(samples / "faults/wasi.wasm"));
  ASSERT_FALSE(wasi);
  // The message is pinned word for word and names the import as module, dot, function.
  EXPECT_EQ(wasi.error().message(), "the import `wasi_snapshot_preview1.fd_write` is not allowed");
#endif
}

}  // namespace
}  // namespace vossik::plugin_host
