// One empty host call through the runtime shim (the API tree-sitter's WASM
// store calls) beside the same call made directly on WABT's interpreter: a
// guest loop calls an imported no-op function a million times.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/resolve-names.h>
#include <wabt/stream.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "wasmtime.h"

namespace {

namespace interp = wabt::interp;
using Clock = std::chrono::steady_clock;

// Passed to the guest as an i32 and used as the divisor, so it must be at least 1 and fit 32 bits.
constexpr int kCalls = 1000000;

// The counter is tested after the call and the decrement: n = 3 calls f three times, leaving 2, 1
// and 0. An n of 0 would wrap round and loop 2^32 times.
const char kWat[] = R"((module
  (import "env" "f" (func $f))
  (func (export "run") (param $n i32)
    (loop $l (call $f) (local.set $n (i32.sub (local.get $n) (i32.const 1)))
             (br_if $l (i32.ne (local.get $n) (i32.const 0))))))
)";

// Both paths run these same bytes, so they differ only in how the call is made. `sizeof kWat - 1`
// leaves out the terminating NUL.
std::vector<std::uint8_t> module_bytes() {
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("bench.wat", kWat, sizeof kWat - 1, &errors);
  std::unique_ptr<wabt::Module> module;
  wabt::Features features;
  wabt::WastParseOptions options(features);
  // The text refers to $f, $n and $l by name; they must be resolved to indices before the binary
  // writer can encode them.
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)) ||
      wabt::Failed(wabt::ResolveNamesModule(module.get(), &errors)))
    std::abort();
  wabt::MemoryStream stream;
  wabt::WriteBinaryModule(&stream, module.get(), wabt::WriteBinaryOptions(features, true, false, false));
  return stream.output_buffer().data;
}

// A null return means no trap, so the guest loop goes on.
wasm_trap_t* noop(void*, wasmtime_caller_t*, wasmtime_val_raw_t*, size_t) { return nullptr; }

double through_shim(const std::vector<std::uint8_t>& bytes) {
  wasm_engine_t* engine = wasm_engine_new();
  wasmtime_module_t* module = nullptr;
  if (wasmtime_module_new(engine, bytes.data(), bytes.size(), &module) != nullptr) std::abort();
  wasmtime_store_t* store = wasmtime_store_new(engine, nullptr, nullptr);
  wasmtime_context_t* context = wasmtime_store_context(store);
  // No parameters and no results, to match the type of the import "f"; a mismatch would fail the
  // instantiation.
  wasm_functype_t* type = wasm_functype_new_0_0();
  wasmtime_func_t f;
  wasmtime_func_new_unchecked(context, type, noop, nullptr, nullptr, &f);
  wasm_functype_delete(type);
  wasmtime_extern_t import;
  import.kind = WASMTIME_EXTERN_FUNC;
  import.of.func = f;
  wasmtime_instance_t instance;
  wasm_trap_t* trap = nullptr;
  // Failure has two channels, a returned error and the trap left in `trap`; both must be null
  // before the instance is used.
  if (wasmtime_instance_new(context, module, &import, 1, &instance, &trap) != nullptr || trap != nullptr) std::abort();
  char* name = nullptr;
  size_t len = 0;
  wasmtime_extern_t run;
  // The module has a single export, so index 0 is "run".
  if (!wasmtime_instance_export_nth(context, &instance, 0, &name, &len, &run)) std::abort();
  wasmtime_val_t arg = WASM_I32_VAL(kCalls);
  // Compiling, instantiating and the export lookup are done by now; the clock covers one call of
  // "run".
  const auto t = Clock::now();
  if (wasmtime_func_call(context, &run.of.func, &arg, 1, nullptr, 0, &trap) != nullptr || trap != nullptr)
    std::abort();
  // Read before the deletes so that teardown is not counted.
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t).count();
  wasmtime_store_delete(store);
  wasmtime_module_delete(module);
  wasm_engine_delete(engine);
  // The loop's own instructions are included, here as in `direct`: 50 ms for a million calls is 50
  // ns per call.
  return ns / kCalls;
}

// The baseline: the same module and an equally empty host function, with no shim between them and
// the interpreter.
double direct(const std::vector<std::uint8_t>& bytes) {
  wabt::Features features;
  interp::Store store(features);
  interp::ModuleDesc desc;
  wabt::Errors errors;
  if (wabt::Failed(interp::ReadBinaryInterp("bench", bytes.data(), bytes.size(),
                                            wabt::ReadBinaryOptions(features, nullptr, false, true, false), &errors,
                                            &desc)))
    std::abort();
  auto module = interp::Module::New(store, desc);
  auto host = interp::HostFunc::New(store, interp::FuncType({}, {}),
                                    [](interp::Thread&, const interp::Values&, interp::Values&,
                                       interp::Trap::Ptr*) { return wabt::Result::Ok; });
  interp::Trap::Ptr trap;
  // Imports are matched by position, and the module has one, so the list holds just the host
  // function.
  auto instance = interp::Instance::Instantiate(store, module.ref(), {host->self()}, &trap);
  if (!instance) std::abort();
  // Export 0 is "run", as in through_shim.
  auto run = store.UnsafeGet<interp::Func>(instance->exports()[0]);
  interp::Values results;
  const auto t = Clock::now();
  if (wabt::Failed(run->Call(store, {interp::Value::Make(static_cast<interp::u32>(kCalls))}, results, &trap)))
    std::abort();
  return std::chrono::duration<double, std::nano>(Clock::now() - t).count() / kCalls;
}

}  // namespace

int main() {
  const auto bytes = module_bytes();
  // Start values far above any real timing, so the first round replaces them.
  double shim = 1e30, wabt_ns = 1e30;
  for (int i = 0; i < 3; ++i) {
    // The minimum is kept because interruptions can only add time; the two paths alternate so that
    // neither gets all the quiet rounds.
    shim = std::min(shim, through_shim(bytes));
    wabt_ns = std::min(wabt_ns, direct(bytes));
  }
  std::printf("one empty host call, a guest loop of %d calls (best of 3)\n", kCalls);
  std::printf("  directly on WABT        %7.1f ns per call\n", wabt_ns);
  std::printf("  through the shim        %7.1f ns per call\n", shim);
  std::printf("  shim / direct           %7.2f (goal at most 1.20)\n", shim / wabt_ns);
  return 0;
}
