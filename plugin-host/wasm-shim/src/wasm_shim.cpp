// The embedding API of wasm.h and wasmtime.h over the WABT interpreter, for
// tree-sitter's WASM store. Each `wasmtime_store_t` owns one WABT store;
// functions, tables, memories, globals and instances are named by their
// index in the store's handle lists (the store keeps some of them in 16 and
// 32 bits). Memory data pointers are read from the WABT memory on every
// call: a grow moves them.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <wabt/binary-reader.h>
#include <wabt/error.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include "vossik_wasm_shim.h"
#include "wasmtime.h"

namespace interp = wabt::interp;

namespace {

constexpr std::uint64_t kPageBytes = 65536;
// One ceiling for the whole process, shared by all stores and read when a memory is created; 0
// means none. A setting of 8388608 bytes is stored as 128. Changing it does not affect memories
// that already exist.
std::atomic<std::uint64_t> g_ceiling_pages{0};
// Raised by a refused grow, by an initial size above the ceiling, or by a trap while a memory sits
// at its maximum. It stays up until reset, so a caller resets it before the work it wants to
// judge.
std::atomic<bool> g_exhausted{false};
// Starts at 1, so a handle filled with zeros matches no store.
std::atomic<std::uint64_t> g_next_store_id{1};
// High-water mark in bytes, updated only in `wasmtime_memory_data`.
std::atomic<std::uint64_t> g_largest_memory{0};

// Maps the C API's numbering to WABT's types; a kind not listed becomes I32 rather than an error.
interp::ValueType value_type(wasm_valkind_t kind) {
  switch (kind) {
    case WASM_I64: return interp::ValueType::I64;
    case WASM_F32: return interp::ValueType::F32;
    case WASM_F64: return interp::ValueType::F64;
    case WASM_FUNCREF: return interp::ValueType::FuncRef;
    case WASM_EXTERNREF: return interp::ValueType::ExternRef;
    default: return interp::ValueType::I32;
  }
}

// The engine keeps one copy of this set, used both to read modules and to create stores, so the
// two cannot disagree about what is allowed.
wabt::Features shim_features() {
  wabt::Features f;
  f.disable_threads();
  f.disable_exceptions();
  return f;
}

// Allocates even for empty text, because of the closing NUL. The buffer comes from `new[]` and
// must be freed through `wasm_byte_vec_delete`.
void set_name(wasm_name_t& out, const std::string& text) {
  out.size = text.size();
  out.data = new wasm_byte_t[text.size() + 1];
  std::memcpy(out.data, text.data(), text.size());
  out.data[text.size()] = '\0';
}

}  // namespace

// ---- opaque types ------------------------------------------------------------------

struct wasm_engine_t {
  // Starts at 1 for the creator; each store adds one through `wasmtime_engine_clone`. Whoever
  // drops the last reference deletes the engine.
  std::atomic<int> refs{1};
  wabt::Features features = shim_features();
};

struct wasm_valtype_t {
  wasm_valkind_t kind;
};

struct wasm_functype_t {
  interp::ValueTypes params;
  interp::ValueTypes results;
};

struct wasm_globaltype_t {
  interp::ValueType type;
  bool mutable_;
};

struct wasm_tabletype_t {
  interp::ValueType element;
  wasm_limits_t limits;
};

// `has_max` is kept apart from the limits so that later code need not compare `max` with the "no
// maximum" value again.
struct wasm_memorytype_t {
  wasm_limits_t limits;
  bool has_max;
};

struct wasm_externtype_t {
  wasm_externkind_t kind;
  // Has meaning only when `kind` is `WASM_EXTERN_MEMORY`.
  wasm_memorytype_t memory;
};

struct wasm_importtype_t {
  wasm_name_t module;
  wasm_name_t name;
  wasm_externtype_t type;
};

struct wasm_exporttype_t {
  wasm_name_t name;
};

struct wasm_trap_t {
  std::string message;
};

struct wasmtime_error {
  std::string message;
};

// Just the parsed description: nothing in it refers to a store.
struct wasmtime_module {
  interp::ModuleDesc desc;
};

// Held through a `unique_ptr`, so its address stays the same as the list grows; the WABT host
// function keeps a plain pointer to it.
struct HostFunction {
  wasmtime_func_unchecked_callback_t callback;
  void* env;
  void (*finalizer)(void*);
};

struct wasmtime_store;

// Lives on the stack during one host callback, so a callback must not keep the pointer.
struct wasmtime_caller {
  wasmtime_store* store;
};

// Entries are appended and not removed before the store is deleted, which is what keeps an index
// valid as a handle. The object also serves as the `wasmtime_context_t` handed out to callers.
struct wasmtime_store {
  std::uint64_t id = 0;
  wasm_engine_t* engine = nullptr;
  void* data = nullptr;
  void (*finalizer)(void*) = nullptr;
  std::unique_ptr<interp::Store> store;
  // Handle lists: the index is the handle. Each object is rooted here.
  std::vector<interp::RefPtr<interp::Func>> funcs;
  std::vector<interp::RefPtr<interp::Table>> tables;
  std::vector<interp::RefPtr<interp::Memory>> memories;
  std::vector<interp::RefPtr<interp::Global>> globals;
  // Runs parallel to `modules`: entry i there is the module of instance i, so both must be
  // appended together.
  std::vector<interp::RefPtr<interp::Instance>> instances;
  std::vector<interp::RefPtr<interp::Module>> modules;
  // Lets a function met again, through an export or a table, come back under the handle it already
  // has.
  std::unordered_map<std::size_t, std::size_t> func_handle;  // WABT ref index -> handle
  std::vector<std::unique_ptr<HostFunction>> host_functions;

  // Gives a function reference its handle, adding one on first sight. With three functions listed,
  // an unknown reference becomes handle 3, and asking again returns 3 without growing the list.
  // The caller must rule out `Ref::Null` first.
  std::size_t handle_of(interp::Ref ref) {
    const auto found = func_handle.find(ref.index);
    if (found != func_handle.end()) return found->second;
    funcs.push_back(store->UnsafeGet<interp::Func>(ref));
    func_handle.emplace(ref.index, funcs.size() - 1);
    return funcs.size() - 1;
  }
  // Checks store id and range, in that order of meaning: an index from another store could be in
  // range here and name an unrelated function. Callers turn the null result into an error or a
  // null reference.
  interp::Func* func(const wasmtime_func_t* f) {
    if (f->store_id != id || f->__private >= funcs.size()) return nullptr;
    return funcs[f->__private].get();
  }
};

// A memory's bytes never move: tree-sitter keeps a data pointer across calls
// that may grow the memory, which an engine reserving the whole range at
// creation allows. WABT keeps the bytes in a vector it resizes on a grow, so
// each memory's vector gets its maximum as capacity when it is created
// (address space only: untouched pages cost nothing). The vector is private
// to WABT's memory; an explicit instantiation names it.
template <typename Tag, typename Tag::type Member>
struct MemberAccess {
  // The friend function returns the member pointer given as template argument. It is found by
  // argument-dependent lookup on the tag type, which is why `MemoryBytes` declares it too.
  friend typename Tag::type member(Tag) { return Member; }
};
struct MemoryBytes {
  using type = interp::Buffer interp::Memory::*;
  friend type member(MemoryBytes);
};
// Access rules are not applied to the arguments of an explicit instantiation, so the private
// member can be named here and nowhere else.
template struct MemberAccess<MemoryBytes, &interp::Memory::data_>;

// With the capacity reserved up front, later resizes up to the maximum do not reallocate. A
// maximum of 128 pages reserves 8 MiB. A memory without a maximum is skipped, so both creation
// paths set one first.
void pin_memory(interp::Memory& memory) {
  const wabt::Limits& limits = memory.type().limits;
  if (limits.has_max) (memory.*member(MemoryBytes{})).reserve(limits.max * kPageBytes);
}

// The context is the store itself.
struct wasmtime_context {};

namespace {

// Undoes the cast of `wasmtime_store_context`. The const is dropped because the data getters take
// a const context yet need the store's lists.
wasmtime_store* store_of(const wasmtime_context_t* context) {
  return reinterpret_cast<wasmtime_store*>(const_cast<wasmtime_context_t*>(context));
}

wasmtime_error_t* error(std::string message) { return new wasmtime_error{std::move(message)}; }

// A funcref that names no function of this store becomes a null reference instead of an error.
// Integers pass through WABT's unsigned types with their bits unchanged.
interp::Value to_value(const wasmtime_val_t& v, wasmtime_store* s) {
  switch (v.kind) {
    case WASMTIME_I64: return interp::Value::Make(static_cast<interp::u64>(v.of.i64));
    case WASMTIME_F32: return interp::Value::Make(v.of.f32);
    case WASMTIME_F64: return interp::Value::Make(v.of.f64);
    case WASMTIME_FUNCREF: {
      interp::Func* f = s->func(&v.of.funcref);
      return interp::Value::Make(f == nullptr ? interp::Ref::Null : f->self());
    }
    default: return interp::Value::Make(static_cast<interp::u32>(v.of.i32));
  }
}

// Not a pure conversion: a function reference seen for the first time is added to the store's
// handle list.
wasmtime_val_t from_value(interp::ValueType type, const interp::Value& v, wasmtime_store* s) {
  wasmtime_val_t out{};
  switch (type) {
    case interp::ValueType::I64:
      out.kind = WASMTIME_I64;
      out.of.i64 = static_cast<std::int64_t>(v.Get<interp::u64>());
      break;
    case interp::ValueType::F32:
      out.kind = WASMTIME_F32;
      out.of.f32 = v.Get<interp::f32>();
      break;
    case interp::ValueType::F64:
      out.kind = WASMTIME_F64;
      out.of.f64 = v.Get<interp::f64>();
      break;
    case interp::ValueType::FuncRef: {
      out.kind = WASMTIME_FUNCREF;
      const interp::Ref ref = v.Get<interp::Ref>();
      // The null check has to come first, since `handle_of` looks the reference up in the store.
      if (ref != interp::Ref::Null) out.of.funcref = {s->id, s->handle_of(ref)};
      break;
    }
    default:
      out.kind = WASMTIME_I32;
      out.of.i32 = static_cast<std::int32_t>(v.Get<interp::u32>());
      break;
  }
  return out;
}

// The raw union has no tag, so the declared type alone picks the member to read.
interp::Value raw_to_value(interp::ValueType type, const wasmtime_val_raw_t& raw) {
  switch (type) {
    case interp::ValueType::I64: return interp::Value::Make(static_cast<interp::u64>(raw.i64));
    case interp::ValueType::F32: return interp::Value::Make(raw.f32);
    case interp::ValueType::F64: return interp::Value::Make(raw.f64);
    default: return interp::Value::Make(static_cast<interp::u32>(raw.i32));
  }
}

// The counterpart of `raw_to_value`, used for host arguments and for results of unchecked calls.
wasmtime_val_raw_t value_to_raw(interp::ValueType type, const interp::Value& v) {
  wasmtime_val_raw_t raw;
  // Clears all 16 bytes, so an i32 result does not leave random bytes beside it.
  std::memset(&raw, 0, sizeof raw);
  switch (type) {
    case interp::ValueType::I64: raw.i64 = static_cast<std::int64_t>(v.Get<interp::u64>()); break;
    case interp::ValueType::F32: raw.f32 = v.Get<interp::f32>(); break;
    case interp::ValueType::F64: raw.f64 = v.Get<interp::f64>(); break;
    default: raw.i32 = static_cast<std::int32_t>(v.Get<interp::u32>()); break;
  }
  return raw;
}

// Runs a function on a fresh interpreter thread; a trap comes back as its
// message.
// A trap with a memory at its maximum counts as memory exhausted: the code
// inside cannot report a refused grow any other way.
bool call(wasmtime_store* s, interp::Func& func, const interp::Values& params, interp::Values& results,
          wasm_trap_t** trap) {
  // Stays empty unless WABT reports a trap, hence the "call failed" fallback.
  interp::Trap::Ptr out_trap;
  if (wabt::Failed(func.Call(*s->store, params, results, &out_trap))) {
    // The new trap belongs to the caller; a caller that passes no place for it still gets false.
    if (trap != nullptr) *trap = new wasm_trap_t{out_trap ? out_trap->message() : "call failed"};
    // Only memories with a handle are looked at: those made by `wasmtime_memory_new` and those
    // fetched as exports. A memory at 128 of 128 pages sets the flag whatever the trap's real
    // cause was.
    for (const auto& memory : s->memories) {
      const wabt::Limits& limits = memory->type().limits;
      if (limits.has_max && memory->PageSize() >= limits.max) g_exhausted = true;
    }
    return false;
  }
  return true;
}

// Works in pages. Under a ceiling of 128, a request for 65536 gives 128 and one for 16 stays 16;
// without a ceiling the request is returned as it is.
std::uint64_t capped_max_pages(std::uint64_t asked) {
  const std::uint64_t cap = g_ceiling_pages.load();
  return cap == 0 ? asked : std::min(asked, cap);
}

}  // namespace

extern "C" {

// ---- vectors, names, types ------------------------------------------------------------

void wasm_byte_vec_delete(wasm_byte_vec_t* v) {
  // Frees the buffer but not the struct. Clearing the fields makes a second call find NULL, which
  // `delete[]` ignores.
  delete[] v->data;
  v->data = nullptr;
  v->size = 0;
}

wasm_engine_t* wasm_engine_new(void) { return new wasm_engine_t; }
void wasm_engine_delete(wasm_engine_t* e) {
  // The atomic decrement lets exactly one caller see 0, so the engine is deleted once even if
  // stores on different threads let go together.
  if (e != nullptr && --e->refs == 0) delete e;
}
wasm_engine_t* wasmtime_engine_clone(wasm_engine_t* e) {
  ++e->refs;
  return e;
}

wasm_valtype_t* wasm_valtype_new(wasm_valkind_t kind) { return new wasm_valtype_t{kind}; }

void wasm_valtype_vec_new(wasm_valtype_vec_t* out, size_t size, wasm_valtype_t* const data[]) {
  out->size = size;
  // An empty vector has no array, which matches `wasm_valtype_vec_new_empty`.
  out->data = size == 0 ? nullptr : new wasm_valtype_t*[size];
  for (size_t i = 0; i < size; ++i) out->data[i] = data[i];
}
void wasm_valtype_vec_new_empty(wasm_valtype_vec_t* out) {
  out->size = 0;
  out->data = nullptr;
}

// Turns the C value types into WABT's own lists and frees elements and arrays on the way. Both
// vectors are left empty, so deleting or reading them later finds nothing dangling.
wasm_functype_t* wasm_functype_new(wasm_valtype_vec_t* params, wasm_valtype_vec_t* results) {
  auto* t = new wasm_functype_t;
  for (size_t i = 0; i < params->size; ++i) {
    t->params.push_back(value_type(params->data[i]->kind));
    delete params->data[i];
  }
  for (size_t i = 0; i < results->size; ++i) {
    t->results.push_back(value_type(results->data[i]->kind));
    delete results->data[i];
  }
  delete[] params->data;
  delete[] results->data;
  params->data = results->data = nullptr;
  params->size = results->size = 0;
  return t;
}
void wasm_functype_delete(wasm_functype_t* t) { delete t; }

wasm_globaltype_t* wasm_globaltype_new(wasm_valtype_t* v, wasm_mutability_t m) {
  auto* t = new wasm_globaltype_t{value_type(v->kind), m == WASM_VAR};
  // The value type was needed for its kind only and is consumed here.
  delete v;
  return t;
}
void wasm_globaltype_delete(wasm_globaltype_t* t) { delete t; }

wasm_tabletype_t* wasm_tabletype_new(wasm_valtype_t* v, const wasm_limits_t* limits) {
  auto* t = new wasm_tabletype_t{value_type(v->kind), *limits};
  delete v;
  return t;
}
void wasm_tabletype_delete(wasm_tabletype_t* t) { delete t; }

wasm_memorytype_t* wasm_memorytype_new(const wasm_limits_t* limits) {
  // A `max` of 0xffffffff means the caller asked for no maximum.
  return new wasm_memorytype_t{*limits, limits->max != wasm_limits_max_default};
}
void wasm_memorytype_delete(wasm_memorytype_t* t) { delete t; }
uint64_t wasmtime_memorytype_minimum(const wasm_memorytype_t* t) { return t->limits.min; }

const wasm_memorytype_t* wasm_externtype_as_memorytype_const(const wasm_externtype_t* t) {
  // The kind decides, not the limits: the `memory` member exists in every extern type.
  return t->kind == WASM_EXTERN_MEMORY ? &t->memory : nullptr;
}

const wasm_name_t* wasm_importtype_name(const wasm_importtype_t* t) { return &t->name; }
const wasm_externtype_t* wasm_importtype_type(const wasm_importtype_t* t) { return &t->type; }
void wasm_importtype_vec_delete(wasm_importtype_vec_t* v) {
  for (size_t i = 0; i < v->size; ++i) {
    // The two names own separate buffers, so they go before the record that holds them, and the
    // array of pointers goes last.
    wasm_byte_vec_delete(&v->data[i]->module);
    wasm_byte_vec_delete(&v->data[i]->name);
    delete v->data[i];
  }
  delete[] v->data;
  v->data = nullptr;
  v->size = 0;
}

const wasm_name_t* wasm_exporttype_name(const wasm_exporttype_t* t) { return &t->name; }
void wasm_exporttype_vec_delete(wasm_exporttype_vec_t* v) {
  for (size_t i = 0; i < v->size; ++i) {
    wasm_byte_vec_delete(&v->data[i]->name);
    delete v->data[i];
  }
  delete[] v->data;
  v->data = nullptr;
  v->size = 0;
}

// Copies the text, so the message outlives the trap.
void wasm_trap_message(const wasm_trap_t* t, wasm_message_t* out) { set_name(*out, t->message); }
void wasm_trap_delete(wasm_trap_t* t) { delete t; }
// The message is taken by length and needs no closing NUL.
wasm_trap_t* wasmtime_trap_new(const char* message, size_t len) { return new wasm_trap_t{std::string(message, len)}; }

void wasmtime_error_message(const wasmtime_error_t* e, wasm_name_t* out) { set_name(*out, e->message); }
void wasmtime_error_delete(wasmtime_error_t* e) { delete e; }

// ---- stores ---------------------------------------------------------------------------

wasmtime_store_t* wasmtime_store_new(wasm_engine_t* engine, void* data, void (*finalizer)(void*)) {
  auto* s = new wasmtime_store;
  s->id = g_next_store_id++;
  // This reference is returned in `wasmtime_store_delete`.
  s->engine = wasmtime_engine_clone(engine);
  s->data = data;
  s->finalizer = finalizer;
  s->store = std::make_unique<interp::Store>(engine->features);
  return s;
}

void wasmtime_store_delete(wasmtime_store_t* s) {
  if (s == nullptr) return;
  // Finalizers run while the store and its lists are still whole, the store's own first and then
  // those of the host functions in order of creation.
  if (s->finalizer != nullptr) s->finalizer(s->data);
  for (auto& h : s->host_functions)
    if (h->finalizer != nullptr) h->finalizer(h->env);
  // References go before the store they point into.
  s->funcs.clear();
  s->tables.clear();
  s->memories.clear();
  s->globals.clear();
  s->instances.clear();
  s->modules.clear();
  s->store.reset();
  // Released last, after the WABT store built from its features is gone.
  wasm_engine_delete(s->engine);
  delete s;
}

wasmtime_context_t* wasmtime_store_context(wasmtime_store_t* s) { return reinterpret_cast<wasmtime_context_t*>(s); }
wasmtime_context_t* wasmtime_caller_context(wasmtime_caller_t* c) {
  return reinterpret_cast<wasmtime_context_t*>(c->store);
}

// ---- modules and instances -----------------------------------------------------------

wasmtime_error_t* wasmtime_module_new(wasm_engine_t* engine, const uint8_t* wasm, size_t len,
                                      wasmtime_module_t** out) {
  // Parses into a description without touching any store. On failure the `unique_ptr` frees the
  // half-filled module and `*out` is not written.
  auto module = std::make_unique<wasmtime_module>();
  wabt::Errors errors;
  // No log stream, no debug names, stop at the first error, and do not fail on a faulty custom
  // section.
  const wabt::ReadBinaryOptions options(engine->features, nullptr, false, true, false);
  if (wabt::Failed(interp::ReadBinaryInterp("module", wasm, len, options, &errors, &module->desc)))
    return error(errors.empty() ? "invalid module" : errors.front().message);
  *out = module.release();
  return nullptr;
}

void wasmtime_module_delete(wasmtime_module_t* m) { delete m; }

void wasmtime_module_imports(const wasmtime_module_t* m, wasm_importtype_vec_t* out) {
  // The order is that of the module's import section, which is also the order
  // `wasmtime_instance_new` expects its imports in.
  out->size = m->desc.imports.size();
  out->data = out->size == 0 ? nullptr : new wasm_importtype_t*[out->size];
  for (size_t i = 0; i < out->size; ++i) {
    const interp::ImportType& type = m->desc.imports[i].type;
    auto* t = new wasm_importtype_t{};
    set_name(t->module, type.module);
    set_name(t->name, type.name);
    t->type.kind = static_cast<wasm_externkind_t>(type.type->kind);
    if (const auto* memory = wabt::dyn_cast<interp::MemoryType>(type.type.get())) {
      t->type.kind = WASM_EXTERN_MEMORY;
      // Limits are in pages. A memory without a maximum reports the "no maximum" value beside
      // `has_max`.
      t->type.memory.limits.min = static_cast<uint32_t>(memory->limits.initial);
      t->type.memory.has_max = memory->limits.has_max;
      t->type.memory.limits.max =
          memory->limits.has_max ? static_cast<uint32_t>(memory->limits.max) : wasm_limits_max_default;
    }
    out->data[i] = t;
  }
}

void wasmtime_module_exports(const wasmtime_module_t* m, wasm_exporttype_vec_t* out) {
  // Entry i names the same export that `wasmtime_instance_export_nth` returns for index i.
  out->size = m->desc.exports.size();
  out->data = out->size == 0 ? nullptr : new wasm_exporttype_t*[out->size];
  for (size_t i = 0; i < out->size; ++i) {
    auto* t = new wasm_exporttype_t{};
    set_name(t->name, m->desc.exports[i].type.name);
    out->data[i] = t;
  }
}

wasmtime_error_t* wasmtime_instance_new(wasmtime_context_t* context, const wasmtime_module_t* module,
                                        const wasmtime_extern_t* imports, size_t nimports,
                                        wasmtime_instance_t* instance, wasm_trap_t** trap) {
  // Resolves the import handles, caps the memories the module defines, then instantiates and pins.
  // Nothing is added to the store's handle lists unless all of this succeeds.
  wasmtime_store* s = store_of(context);
  // Checked before the loop, so the lists of imports and of import descriptions have equal length
  // from here on.
  if (nimports != module->desc.imports.size()) return error("wrong number of imports");
  interp::RefVec refs;
  for (size_t i = 0; i < nimports; ++i) {
    const wasmtime_extern_t& e = imports[i];
    // Reading through `func` works for each kind, as the four handle structs share one layout.
    const size_t h = e.of.func.__private;
    // Stays null for an unknown kind or an index out of range, and the check after the switch
    // rejects both.
    interp::Ref ref = interp::Ref::Null;
    switch (e.kind) {
      case WASMTIME_EXTERN_FUNC:
        if (h < s->funcs.size()) ref = s->funcs[h]->self();
        break;
      case WASMTIME_EXTERN_GLOBAL:
        if (h < s->globals.size()) ref = s->globals[h]->self();
        break;
      case WASMTIME_EXTERN_TABLE:
        if (h < s->tables.size()) ref = s->tables[h]->self();
        break;
      case WASMTIME_EXTERN_MEMORY:
        if (h < s->memories.size()) ref = s->memories[h]->self();
        break;
      default:
        break;
    }
    // The store id is compared as well, since an index from another store may be in range here.
    if (ref == interp::Ref::Null || e.of.func.store_id != s->id) return error("an import is not of this store");
    refs.push_back(ref);
  }
  // A copy, because the loop below rewrites limits and the module may be instantiated again under
  // a different ceiling.
  interp::ModuleDesc desc = module->desc;
  for (interp::MemoryDesc& memory : desc.memories) {
    wabt::Limits& limits = memory.type.limits;
    // A memory without a maximum counts as asking for 65536 pages, the 4 GiB a 32-bit address can
    // reach. Under a ceiling of 128, one that starts at 2 pages gets a maximum of 128, while one
    // that starts at 200 is turned down.
    const std::uint64_t max = capped_max_pages(limits.has_max ? limits.max : 65536);
    if (limits.initial > max) {
      // Reported as a trap and as exhausted memory, so the worker can tell it from a broken
      // module.
      g_exhausted = true;
      *trap = new wasm_trap_t{"the memory's initial size is above the ceiling"};
      return nullptr;
    }
    limits.max = max;
    // Set for memories that had no maximum too: `pin_memory` reserves nothing without it, and
    // `call` judges exhaustion by it.
    limits.has_max = true;
  }
  auto mod = interp::Module::New(*s->store, std::move(desc));
  interp::Trap::Ptr out_trap;
  // Also runs the module's start function and copies its data segments, so guest code may already
  // have trapped here.
  auto inst = interp::Instance::Instantiate(*s->store, mod.ref(), refs, &out_trap);
  if (!inst) {
    *trap = new wasm_trap_t{out_trap ? out_trap->message() : "instantiation failed"};
    return nullptr;
  }
  // Imported memories are in this list too; they were pinned when created, and reserving the same
  // capacity again changes nothing.
  for (interp::Ref ref : inst->memories()) pin_memory(*s->store->UnsafeGet<interp::Memory>(ref));
  // Both lists grow together, so that one index serves for instance and module.
  s->modules.push_back(mod);
  s->instances.push_back(inst);
  *instance = {s->id, s->instances.size() - 1};
  return nullptr;
}

bool wasmtime_instance_export_nth(wasmtime_context_t* context, const wasmtime_instance_t* instance, size_t index,
                                  char** name, size_t* name_len, wasmtime_extern_t* item) {
  // Functions keep a single handle however often they are fetched. Globals, tables and memories
  // get a new handle on each call, so two handles may name one object.
  wasmtime_store* s = store_of(context);
  if (instance->store_id != s->id || instance->__private >= s->instances.size()) return false;
  interp::Instance& inst = *s->instances[instance->__private];
  // The instance has the references and the module has the names and types; export i is the same
  // in both.
  interp::Module& mod = *s->modules[instance->__private];
  if (index >= inst.exports().size()) return false;
  const interp::ExportType& type = mod.desc().exports[index].type;
  *name = const_cast<char*>(type.name.data());
  *name_len = type.name.size();
  const interp::Ref ref = inst.exports()[index];
  switch (type.type->kind) {
    case interp::ExternKind::Func:
      *item = {WASMTIME_EXTERN_FUNC, {.func = {s->id, s->handle_of(ref)}}};
      break;
    case interp::ExternKind::Global:
      s->globals.push_back(s->store->UnsafeGet<interp::Global>(ref));
      *item = {WASMTIME_EXTERN_GLOBAL, {.global = {s->id, s->globals.size() - 1}}};
      break;
    case interp::ExternKind::Table:
      s->tables.push_back(s->store->UnsafeGet<interp::Table>(ref));
      *item = {WASMTIME_EXTERN_TABLE, {.table = {s->id, s->tables.size() - 1}}};
      break;
    case interp::ExternKind::Memory:
      // This also makes a memory defined by the module visible to the exhaustion check in `call`.
      s->memories.push_back(s->store->UnsafeGet<interp::Memory>(ref));
      *item = {WASMTIME_EXTERN_MEMORY, {.memory = {s->id, s->memories.size() - 1}}};
      break;
    default:
      // Other export kinds have no counterpart in `wasmtime_extern_t`; `*name` has been set by
      // then, `*item` has not.
      return false;
  }
  return true;
}

// ---- functions -----------------------------------------------------------------------

void wasmtime_func_new_unchecked(wasmtime_context_t* context, const wasm_functype_t* type,
                                 wasmtime_func_unchecked_callback_t callback, void* env, void (*finalizer)(void*),
                                 wasmtime_func_t* ret) {
  // Wraps a C callback as a WABT function. The wrapper holds copies of the parameter and result
  // types, so the caller may delete `type` afterwards.
  wasmtime_store* s = store_of(context);
  s->host_functions.push_back(std::make_unique<HostFunction>(HostFunction{callback, env, finalizer}));
  // Points at the heap object and not at the list slot, so it survives later additions to the
  // list.
  const HostFunction* host = s->host_functions.back().get();
  const interp::FuncType func_type(type->params, type->results);
  auto func = interp::HostFunc::New(
      *s->store, func_type,
      [s, host, params_types = type->params, result_types = type->results](
          interp::Thread&, const interp::Values& params, interp::Values& results, interp::Trap::Ptr* out_trap) {
        // Arguments in, results written in place over them.
        results.resize(result_types.size());
        // The lexer's callbacks take at most four values: no allocation for them.
        const std::size_t n = std::max<std::size_t>(std::max(params.size(), result_types.size()), 1);
        // With three parameters and one result, n is 3: the callback reads slots 0 to 2 and leaves
        // its result in slot 0. Slots beyond the parameters are unset until the callback writes
        // them.
        wasmtime_val_raw_t small[8];
        std::vector<wasmtime_val_raw_t> large;
        wasmtime_val_raw_t* raw = small;
        // More than 8 values move to the heap; `large` must outlive the callback, so it is
        // declared outside this block.
        if (n > 8) {
          large.resize(n);
          raw = large.data();
        }
        for (std::size_t i = 0; i < params.size(); ++i) raw[i] = value_to_raw(params_types[i], params[i]);
        wasmtime_caller caller{s};
        wasm_trap_t* trap = host->callback(host->env, &caller, raw, n);
        if (trap != nullptr) {
          *out_trap = interp::Trap::New(*s->store, trap->message);
          // The callback handed over the trap, and its message has just been copied into WABT's
          // own.
          delete trap;
          return wabt::Result::Error;
        }
        // Reached only without a trap, so results are not read from a callback that failed.
        for (std::size_t i = 0; i < result_types.size(); ++i) results[i] = raw_to_value(result_types[i], raw[i]);
        return wabt::Result::Ok;
      });
  s->funcs.push_back(func);
  // Registered right away, so that this function read back from a table gets this handle and not a
  // second one.
  s->func_handle.emplace(func->self().index, s->funcs.size() - 1);
  *ret = {s->id, s->funcs.size() - 1};
}

wasmtime_error_t* wasmtime_func_call(wasmtime_context_t* context, const wasmtime_func_t* f, const wasmtime_val_t* args,
                                     size_t nargs, wasmtime_val_t* results, size_t nresults, wasm_trap_t** trap) {
  wasmtime_store* s = store_of(context);
  interp::Func* func = s->func(f);
  // Misuse by the embedder is returned as an error, whereas a failure inside the guest is a trap.
  if (func == nullptr) return error("no such function in this store");
  const interp::FuncType& type = func->type();
  if (nargs != type.params.size() || nresults != type.results.size()) return error("wrong number of values");
  interp::Values params;
  for (size_t i = 0; i < nargs; ++i) params.push_back(to_value(args[i], s));
  interp::Values out;
  // The trap is already in `*trap`; the NULL returned here means only that the call was well
  // formed.
  if (!call(s, *func, params, out, trap)) return nullptr;
  // A function reference among the results may gain a new handle in this step.
  for (size_t i = 0; i < nresults && i < out.size(); ++i) results[i] = from_value(type.results[i], out[i], s);
  return nullptr;
}

wasmtime_error_t* wasmtime_func_call_unchecked(wasmtime_context_t* context, const wasmtime_func_t* f,
                                               wasmtime_val_raw_t* args_and_results, size_t len,
                                               wasm_trap_t** trap) {
  wasmtime_store* s = store_of(context);
  interp::Func* func = s->func(f);
  if (func == nullptr) return error("no such function in this store");
  const interp::FuncType& type = func->type();
  // A function with two parameters and one result needs a length of 2. Extra slots are allowed and
  // left alone.
  if (len < type.params.size() || len < type.results.size()) return error("too few values");
  interp::Values params;
  for (size_t i = 0; i < type.params.size(); ++i) params.push_back(raw_to_value(type.params[i], args_and_results[i]));
  interp::Values out;
  // On a trap the array still holds the arguments, since results are written only after a
  // successful call.
  if (!call(s, *func, params, out, trap)) return nullptr;
  for (size_t i = 0; i < type.results.size() && i < out.size(); ++i)
    args_and_results[i] = value_to_raw(type.results[i], out[i]);
  return nullptr;
}

// ---- globals, memories, tables -------------------------------------------------------

wasmtime_error_t* wasmtime_global_new(wasmtime_context_t* context, const wasm_globaltype_t* type,
                                      const wasmtime_val_t* value, wasmtime_global_t* ret) {
  wasmtime_store* s = store_of(context);
  const interp::GlobalType global_type(type->type, type->mutable_ ? interp::Mutability::Var : interp::Mutability::Const);
  // The initial value passes through `to_value`, so a funcref of another store starts the global
  // as null.
  s->globals.push_back(interp::Global::New(*s->store, global_type, to_value(*value, s)));
  *ret = {s->id, s->globals.size() - 1};
  return nullptr;
}

void wasmtime_global_get(wasmtime_context_t* context, const wasmtime_global_t* g, wasmtime_val_t* out) {
  wasmtime_store* s = store_of(context);
  *out = {};
  // `*out` has been reset to an i32 of 0, which is what a foreign or unknown handle reads as.
  if (g->store_id != s->id || g->__private >= s->globals.size()) return;
  interp::Global& global = *s->globals[g->__private];
  *out = from_value(global.type().type, global.Get(), s);
}

wasmtime_error_t* wasmtime_global_set(wasmtime_context_t* context, const wasmtime_global_t* g,
                                      const wasmtime_val_t* value) {
  wasmtime_store* s = store_of(context);
  if (g->store_id != s->id || g->__private >= s->globals.size()) return error("no such global in this store");
  interp::Global& global = *s->globals[g->__private];
  // Has to come before the write, as `UnsafeSet` is given no chance to refuse it.
  if (global.type().mut != interp::Mutability::Var) return error("the global is immutable");
  global.UnsafeSet(to_value(*value, s));
  return nullptr;
}

wasmtime_error_t* wasmtime_memory_new(wasmtime_context_t* context, const wasm_memorytype_t* type,
                                      wasmtime_memory_t* ret) {
  // The counterpart for memories the embedder makes itself, under the same ceiling rule as those
  // defined by a module.
  wasmtime_store* s = store_of(context);
  const std::uint64_t asked_max = type->has_max ? type->limits.max : 65536;
  const std::uint64_t max = capped_max_pages(asked_max);
  // Refused before anything is created, so no handle is used up.
  if (type->limits.min > max) {
    g_exhausted = true;
    return error("the memory's initial size is above the ceiling");
  }
  // The maximum is set even where none was asked for, because pinning needs it.
  const interp::MemoryType memory_type(wabt::Limits(type->limits.min, max));
  s->memories.push_back(interp::Memory::New(*s->store, memory_type));
  pin_memory(*s->memories.back());
  *ret = {s->id, s->memories.size() - 1};
  return nullptr;
}

uint8_t* wasmtime_memory_data(const wasmtime_context_t* context, const wasmtime_memory_t* m) {
  wasmtime_store* s = store_of(context);
  if (m->store_id != s->id || m->__private >= s->memories.size()) return nullptr;
  interp::Memory& memory = *s->memories[m->__private];
  // The mark moves when data is fetched: a grow counts once the embedder next asks for the
  // pointer. Relaxed order is enough, as no other data is published through this number.
  if (memory.ByteSize() > g_largest_memory.load(std::memory_order_relaxed))
    g_largest_memory.store(memory.ByteSize(), std::memory_order_relaxed);
  return memory.UnsafeData();
}

size_t wasmtime_memory_data_size(const wasmtime_context_t* context, const wasmtime_memory_t* m) {
  wasmtime_store* s = store_of(context);
  if (m->store_id != s->id || m->__private >= s->memories.size()) return 0;
  return s->memories[m->__private]->ByteSize();
}

wasmtime_error_t* wasmtime_memory_grow(wasmtime_context_t* context, const wasmtime_memory_t* m, uint64_t delta,
                                       uint64_t* prev_size) {
  wasmtime_store* s = store_of(context);
  if (m->store_id != s->id || m->__private >= s->memories.size()) return error("no such memory in this store");
  interp::Memory& memory = *s->memories[m->__private];
  *prev_size = memory.PageSize();
  // Fails when the new size would pass the maximum, for example one more page at 128 of 128.
  // `*prev_size` is written before the attempt and so holds the current size after a refusal as
  // well.
  if (wabt::Failed(memory.Grow(delta))) {
    g_exhausted = true;
    return error("memory grow refused");
  }
  return nullptr;
}

wasmtime_error_t* wasmtime_table_new(wasmtime_context_t* context, const wasm_tabletype_t* type,
                                     const wasmtime_val_t* init, wasmtime_table_t* table) {
  wasmtime_store* s = store_of(context);
  // The one-argument form sets no maximum; the memory ceiling does not apply to tables.
  const wabt::Limits limits = type->limits.max == wasm_limits_max_default
                                  ? wabt::Limits(type->limits.min)
                                  : wabt::Limits(type->limits.min, type->limits.max);
  auto t = interp::Table::New(*s->store, interp::TableType(type->element, limits));
  const interp::Value v = to_value(*init, s);
  // Puts `init` into each starting element; an empty table has nothing to fill.
  if (t->size() > 0) t->Fill(*s->store, 0, v.Get<interp::Ref>(), t->size());
  s->tables.push_back(t);
  *table = {s->id, s->tables.size() - 1};
  return nullptr;
}

wasmtime_error_t* wasmtime_table_grow(wasmtime_context_t* context, const wasmtime_table_t* t, uint64_t delta,
                                      const wasmtime_val_t* init, uint64_t* prev_size) {
  wasmtime_store* s = store_of(context);
  if (t->store_id != s->id || t->__private >= s->tables.size()) return error("no such table in this store");
  interp::Table& table = *s->tables[t->__private];
  *prev_size = table.size();
  // The range check comes before the cast: a delta of 4294967297 would otherwise be cut to 1 and
  // succeed.
  if (delta > UINT32_MAX || wabt::Failed(table.Grow(*s->store, static_cast<interp::u32>(delta),
                                                      to_value(*init, s).Get<interp::Ref>())))
    return error("table grow refused");
  return nullptr;
}

bool wasmtime_table_get(wasmtime_context_t* context, const wasmtime_table_t* t, uint64_t index, wasmtime_val_t* val) {
  wasmtime_store* s = store_of(context);
  if (t->store_id != s->id || t->__private >= s->tables.size()) return false;
  interp::Table& table = *s->tables[t->__private];
  interp::Ref ref;
  // The same check for the index, where 4294967296 would be cut to 0 and read the first element.
  if (index > UINT32_MAX || wabt::Failed(table.Get(static_cast<interp::u32>(index), &ref))) return false;
  *val = {};
  val->kind = WASMTIME_FUNCREF;
  // A function that only the guest put into the table gets its handle here and can then be called
  // by the embedder.
  if (ref != interp::Ref::Null) val->of.funcref = {s->id, s->handle_of(ref)};
  return true;
}

wasmtime_error_t* wasmtime_table_set(wasmtime_context_t* context, const wasmtime_table_t* t, uint64_t index,
                                     const wasmtime_val_t* val) {
  wasmtime_store* s = store_of(context);
  if (t->store_id != s->id || t->__private >= s->tables.size()) return error("no such table in this store");
  // Short-circuiting keeps an index above 32 bits from reaching the cast. WABT's own failure is
  // reported with the same message.
  if (index > UINT32_MAX ||
      wabt::Failed(s->tables[t->__private]->Set(*s->store, static_cast<interp::u32>(index),
                                                   to_value(*val, s).Get<interp::Ref>())))
    return error("table index out of bounds");
  return nullptr;
}

// ---- the worker's own controls ----------------------------------------------------------

void vossik_wasm_shim_set_memory_ceiling(uint64_t bytes) { g_ceiling_pages = bytes / kPageBytes; }
// Reading does not clear the flag.
bool vossik_wasm_shim_memory_exhausted(void) { return g_exhausted.load(); }
void vossik_wasm_shim_reset_memory_exhausted(void) { g_exhausted = false; }
uint64_t vossik_wasm_shim_largest_memory_bytes(void) { return g_largest_memory.load(); }
// Later fetches of a memory's data raise the mark again from 0, including for memories that
// already existed.
void vossik_wasm_shim_reset_largest_memory(void) { g_largest_memory = 0; }

}  // extern "C"
