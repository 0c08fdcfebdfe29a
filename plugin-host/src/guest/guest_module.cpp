/*
 * Checks a precompiled WebAssembly module once, then runs it for each request under fuel and
 * output limits. Loading reads the custom sections and validates the bytes and the guest contract
 * before the engine sees them. A run copies the input into guest memory, calls the extract export
 * and gets the result through a host callback, which writes into a state object shared with the
 * caller. When a call traps or answers badly, that state and two globals exported by the guest
 * decide which envelope kind is reported.
 */
#include "guest_module_internal.hpp"

#include <wasmtime.h>

#include <cstring>
#include <limits>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/error.h>
#include <wabt/validator.h>

#include "precompile/guest_contract_internal.hpp"
#include "vossik/abi/build_identity.hpp"
#include "vossik/abi/record.hpp"

namespace vossik::plugin_host {
namespace {

using abi::EnvelopeKind;

bool name_is(const char* name, std::size_t len, std::string_view want) {
  return std::string_view(name, len) == want;
}

// What one run saw, shared with the emit callback.
struct RunState {
  wasmtime_memory_t memory{};
  bool has_memory = false;
  std::uint32_t max_response_bytes = 0;
  // Counts refused calls too; a good run ends with exactly one.
  int emits = 0;
  bool contract_broken = false;
  bool too_large = false;
  std::string payload;
};

// The two raw arguments are a guest address and a length, read as unsigned. Returning null lets
// the guest go on, while a trap ends the guest call, and the flag set beforehand tells trap_kind
// why.
wasm_trap_t* emit(void* env, wasmtime_caller_t* caller, wasmtime_val_raw_t* args, std::size_t) {
  auto* state = static_cast<RunState*>(env);
  const auto ptr = static_cast<std::uint32_t>(args[0].i32);
  const auto len = static_cast<std::uint32_t>(args[1].i32);
  constexpr std::string_view kStop = "vossik.emit refused";
  // Counting before the test makes a second emit fail. has_memory stays false until the
  // constructor has found the memory export, so an emit from a start function during instantiation
  // is refused as well.
  if (++state->emits > 1 || !state->has_memory) {
    state->contract_broken = true;
    return wasmtime_trap_new(kStop.data(), kStop.size());
  }
  wasmtime_context_t* context = wasmtime_caller_context(caller);
  const std::size_t size = wasmtime_memory_data_size(context, &state->memory);
  // The sum needs 64 bits: ptr 0xFFFFFFF0 with len 0x20 gives 0x100000010 and is refused, where a
  // 32-bit sum would wrap to 0x10 and pass.
  if (static_cast<std::uint64_t>(ptr) + len > size) {
    state->contract_broken = true;
    return wasmtime_trap_new(kStop.data(), kStop.size());
  }
  // The limit covers the whole frame, so the header counts against it along with the payload.
  if (static_cast<std::uint64_t>(len) + abi::FACT_FRAME_HEADER_BYTES > state->max_response_bytes) {
    state->too_large = true;
    return wasmtime_trap_new(kStop.data(), kStop.size());
  }
  // Copied at once, since the guest may reuse this memory after the call and the store takes it
  // away at the end of the run.
  state->payload.assign(reinterpret_cast<const char*>(wasmtime_memory_data(context, &state->memory)) + ptr, len);
  return nullptr;
}

// One store, its instance and the exports a run needs.
class Run {
 public:
  // Any early exit leaves instantiated_ false. Callers must test it first, because the other
  // methods dereference exports that may not have been found. The state must outlive this object,
  // as the callback keeps its address.
  Run(wasm_engine_t* engine, const wasmtime_module_t* module, RunState& state) : state_(state) {
    store_ = wasmtime_store_new(engine, nullptr, nullptr);
    context_ = wasmtime_store_context(store_);
    wasm_importtype_vec_t imports = WASM_EMPTY_VEC;
    wasmtime_module_imports(module, &imports);
    std::vector<wasmtime_extern_t> externs(imports.size);
    if (imports.size > 0) {
      wasm_valtype_t* params[2] = {wasm_valtype_new_i32(), wasm_valtype_new_i32()};
      wasm_functype_t* type = vossik_shim_functype(params, 2, nullptr, 0);
      wasmtime_func_t func;
      wasmtime_func_new_unchecked(context_, type, emit, &state_, nullptr, &func);
      wasm_functype_delete(type);
      // Every import is given the same function; instantiation fails if the module declares one
      // with another type.
      for (auto& e : externs) {
        e.kind = WASMTIME_EXTERN_FUNC;
        e.of.func = func;
      }
    }
    // Saved because the vector is freed before the count is used.
    const std::size_t import_count = imports.size;
    wasm_importtype_vec_delete(&imports);
    wasm_trap_t* trap = nullptr;
    wasmtime_error_t* error =
        wasmtime_instance_new(context_, module, externs.data(), import_count, &instance_, &trap);
    // An error means the instance could not be set up, a trap that the start code failed.
    // Whichever is set belongs to this code and has to be freed.
    if (error != nullptr || trap != nullptr) {
      if (error != nullptr) wasmtime_error_delete(error);
      if (trap != nullptr) wasm_trap_delete(trap);
      return;
    }
    wasm_exporttype_vec_t exports = WASM_EMPTY_VEC;
    wasmtime_module_exports(module, &exports);
    for (std::size_t i = 0; i < exports.size; ++i) {
      char* name = nullptr;
      std::size_t len = 0;
      wasmtime_extern_t item;
      if (!wasmtime_instance_export_nth(context_, &instance_, i, &name, &len, &item)) continue;
      if (item.kind == WASMTIME_EXTERN_MEMORY && name_is(name, len, EXPORT_MEMORY)) {
        state_.memory = item.of.memory;
        state_.has_memory = true;
      } else if (item.kind == WASMTIME_EXTERN_GLOBAL && name_is(name, len, EXPORT_FUEL)) {
        fuel_ = item.of.global;
      } else if (item.kind == WASMTIME_EXTERN_GLOBAL && name_is(name, len, EXPORT_GROW_DENIED)) {
        denied_ = item.of.global;
      } else if (item.kind == WASMTIME_EXTERN_FUNC) {
        if (name_is(name, len, EXPORT_ABI_VERSION)) abi_version_ = item.of.func;
        if (name_is(name, len, EXPORT_ALLOC)) alloc_ = item.of.func;
        if (name_is(name, len, EXPORT_EXTRACT)) extract_ = item.of.func;
        if (name_is(name, len, EXPORT_INITIALIZE)) initialize_ = item.of.func;
      }
    }
    wasm_exporttype_vec_delete(&exports);
    // initialize_ is left out because a guest may lack it; run calls it only when present.
    instantiated_ = state_.has_memory && fuel_ && denied_ && abi_version_ && alloc_ && extract_;
  }
  // The store owns the context, the instance and its memory, so this one call frees them all.
  ~Run() { wasmtime_store_delete(store_); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool instantiated() const { return instantiated_; }
  wasmtime_context_t* context() { return context_; }

  // Fuel is an i64 global exported by the module, not the engine's own fuel counter.
  void set_fuel(std::int64_t fuel) {
    wasmtime_val_t v{};
    v.kind = WASMTIME_I64;
    v.of.i64 = fuel;
    if (wasmtime_error_t* e = wasmtime_global_set(context_, &*fuel_, &v)) wasmtime_error_delete(e);
  }
  bool fuel_exhausted() {
    wasmtime_val_t v{};
    wasmtime_global_get(context_, &*fuel_, &v);
    // Only a negative value counts as exhausted; a guest that ends with exactly 0 stayed within
    // its fuel.
    return v.of.i64 < 0;
  }
  bool grow_denied() {
    wasmtime_val_t v{};
    wasmtime_global_get(context_, &*denied_, &v);
    return v.of.i32 != 0;
  }

  // The results, or none when the guest trapped.
  std::optional<std::vector<std::int32_t>> call(const std::optional<wasmtime_func_t>& func,
                                                std::vector<std::int32_t> args, std::size_t results) {
    std::vector<wasmtime_val_t> in(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) in[i] = WASM_I32_VAL(args[i]);
    std::vector<wasmtime_val_t> out(results);
    wasm_trap_t* trap = nullptr;
    // func must hold a value: instantiated() vouches for the required exports, and run tests
    // initialize_ itself.
    wasmtime_error_t* error = wasmtime_func_call(context_, &*func, in.data(), in.size(), out.data(), results, &trap);
    if (error != nullptr || trap != nullptr) {
      if (error != nullptr) wasmtime_error_delete(error);
      if (trap != nullptr) wasm_trap_delete(trap);
      return std::nullopt;
    }
    // Holds exactly `results` values, so callers that ask for one may read element 0 without a
    // size check.
    std::vector<std::int32_t> values;
    for (const auto& v : out) values.push_back(v.of.i32);
    return values;
  }

  std::optional<wasmtime_func_t> initialize_, abi_version_, alloc_, extract_;

 private:
  RunState& state_;
  wasmtime_store_t* store_ = nullptr;
  wasmtime_context_t* context_ = nullptr;
  wasmtime_instance_t instance_{};
  std::optional<wasmtime_global_t> fuel_, denied_;
  bool instantiated_ = false;
};

// Several causes can hold at once and the first match wins. A guest that was denied memory,
// carried on and then ran out of fuel is reported as kFuelExhausted. The denied growth comes last
// because it need not have caused the trap.
EnvelopeKind trap_kind(Run& run, const RunState& state) {
  if (run.fuel_exhausted()) return EnvelopeKind::kFuelExhausted;
  if (state.too_large) return EnvelopeKind::kOutputTooLarge;
  if (state.contract_broken) return EnvelopeKind::kAbiViolation;
  if (run.grow_denied()) return EnvelopeKind::kMemoryDenied;
  return EnvelopeKind::kTrapped;
}

}  // namespace

Result<GuestModule> GuestModule::load(std::string_view cwasm) {
  const auto sections = custom_sections(cwasm);
  if (!sections) return Error("not a WebAssembly module");
  std::optional<CwasmIdentity> identity;
  GuestModule guest;
  // The sections may come in any order. A kind table that does not parse is passed over without
  // failing the load, but a missing identity is an error below.
  for (const CustomSection& s : *sections) {
    if (s.name == CWASM_SECTION) identity = parse_cwasm_identity(s.content);
    if (s.name == KINDS_SECTION) {
      auto kinds = parse_kind_table(s.content);
      if (kinds) guest.kinds_ = std::move(*kinds);
    }
  }
  if (!identity) return Error("the module is not precompiled");
  if (identity->format != CWASM_FORMAT || identity->engine != abi::ENGINE_TEXT)
    return Error("the module was precompiled for another engine: " + identity->engine);

  const wabt::Features features = guest_features();
  wabt::Module ir;
  wabt::Errors errors;
  // No log stream and no debug names; reading stops at the first error, and a malformed custom
  // section alone does not fail it.
  const wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  if (wabt::Failed(wabt::ReadBinaryIr("extractor", cwasm.data(), cwasm.size(), options, &errors, &ir)) ||
      wabt::Failed(wabt::ValidateModule(&ir, &errors, wabt::ValidateOptions(features))))
    return Error("not a valid WebAssembly module");
  if (auto fault = guest_contract_fault(ir, *sections, true)) return Error(std::move(*fault));
  // Run needs both globals, so a module without them would be unavailable on every request; it is
  // turned away here instead.
  if (ir.GetExport(EXPORT_FUEL) == nullptr || ir.GetExport(EXPORT_GROW_DENIED) == nullptr)
    return Error("the module is not instrumented");

  // Stored in guest at once, so the failure return below frees the engine through the destructor.
  guest.engine_ = wasm_engine_new();
  wasmtime_module_t* module = nullptr;
  if (wasmtime_error_t* e = wasmtime_module_new(guest.engine_, reinterpret_cast<const std::uint8_t*>(cwasm.data()),
                                                cwasm.size(), &module)) {
    wasmtime_error_delete(e);
    return Error("the module cannot be loaded");
  }
  guest.module_ = module;
  return guest;
}

GuestModule::GuestModule(GuestModule&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
      module_(std::exchange(other.module_, nullptr)),
      kinds_(std::move(other.kinds_)) {}

GuestModule& GuestModule::operator=(GuestModule&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::exchange(other.engine_, nullptr);
    module_ = std::exchange(other.module_, nullptr);
    kinds_ = std::move(other.kinds_);
  }
  return *this;
}

GuestModule::~GuestModule() { release(); }

void GuestModule::release() {
  // The module was compiled for this engine and is deleted before it.
  if (module_ != nullptr) wasmtime_module_delete(module_);
  if (engine_ != nullptr) wasm_engine_delete(engine_);
  module_ = nullptr;
  engine_ = nullptr;
}

GuestOutcome GuestModule::run(std::string_view input, std::optional<std::uint64_t> fuel,
                              std::uint32_t max_response_bytes) const {
  RunState state;
  state.max_response_bytes = max_response_bytes;
  Run run(engine_, module_, state);
  if (!run.instantiated()) return {EnvelopeKind::kUnavailable, {}};
  constexpr auto kMaxFuel = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The global is signed, so larger amounts are capped at 2^63 - 1; 2^63 itself would turn
  // negative and look exhausted at once. Set a single time, this budget covers all the guest calls
  // below together.
  run.set_fuel(static_cast<std::int64_t>(std::min(fuel.value_or(kMaxFuel), kMaxFuel)));

  auto failed = [&]() { return GuestOutcome{trap_kind(run, state), {}}; };
  // For calls that returned normally with a bad answer. A guest that could not grow its memory may
  // report that through a null block or a nonzero status, so the denial is checked before blaming
  // the contract.
  auto refused = [&]() {
    return GuestOutcome{run.grow_denied() ? EnvelopeKind::kMemoryDenied : EnvelopeKind::kAbiViolation, {}};
  };
  // Runs before the other exports so that the guest's own setup is done when they are called.
  if (run.initialize_ && !run.call(run.initialize_, {}, 0)) return failed();
  const auto version = run.call(run.abi_version_, {}, 1);
  if (!version) return failed();
  if ((*version)[0] != 2) return {EnvelopeKind::kAbiViolation, {}};

  const auto block = run.call(run.alloc_, {static_cast<std::int32_t>(input.size())}, 1);
  if (!block) return failed();
  const auto ptr = static_cast<std::uint32_t>((*block)[0]);
  // Read after the allocation, which may have grown the memory; the data pointer below is fetched
  // afresh for the same reason.
  const std::size_t size = wasmtime_memory_data_size(run.context(), &state.memory);
  // Address 0 is refused even for empty input. A block at 65000 for 1000 bytes ends at 66000, past
  // a memory of 65536, and is refused too.
  if (ptr == 0 || static_cast<std::uint64_t>(ptr) + input.size() > size) return refused();
  std::memcpy(wasmtime_memory_data(run.context(), &state.memory) + ptr, input.data(), input.size());

  const auto status =
      run.call(run.extract_, {static_cast<std::int32_t>(ptr), static_cast<std::int32_t>(input.size())}, 1);
  if (!status) return failed();
  if ((*status)[0] != 0) return refused();
  // A zero status without an emit is still a violation. A second emit has already trapped, so this
  // catches the count of 0.
  if (state.emits != 1) return {EnvelopeKind::kAbiViolation, {}};
  return {EnvelopeKind::kFacts, std::move(state.payload)};
}

}  // namespace vossik::plugin_host
