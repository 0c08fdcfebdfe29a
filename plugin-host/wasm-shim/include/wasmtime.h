/* The embedding API tree-sitter's WASM store calls, implemented by
 * vossik-plugin-host over the WABT interpreter: one WABT store per
 * `wasmtime_store_t`, functions, tables, memories and globals named by a
 * per-store handle index that fits 32 bits. */
#ifndef VOSSIK_WASM_SHIM_WASMTIME_H
#define VOSSIK_WASM_SHIM_WASMTIME_H

#include "wasm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Functions that return this type give NULL for success. Any other value belongs to the caller, to
   be freed with `wasmtime_error_delete`. */
typedef struct wasmtime_error wasmtime_error_t;
void wasmtime_error_message(const wasmtime_error_t *, wasm_name_t *out);
void wasmtime_error_delete(wasmtime_error_t *);

/* Returns the same pointer with its reference count raised, so each clone needs its own
   `wasm_engine_delete`. */
wasm_engine_t *wasmtime_engine_clone(wasm_engine_t *);

typedef struct wasmtime_store wasmtime_store_t;
typedef struct wasmtime_context wasmtime_context_t;
typedef struct wasmtime_caller wasmtime_caller_t;

/* The store holds its own reference to the engine, so the caller may delete the engine first.
   `finalizer`, if not NULL, is run on `data` when the store is deleted. */
wasmtime_store_t *wasmtime_store_new(wasm_engine_t *, void *data, void (*finalizer)(void *));
void wasmtime_store_delete(wasmtime_store_t *);
/* The context is the store under another type: it is not freed separately and ends with the store. */
wasmtime_context_t *wasmtime_store_context(wasmtime_store_t *);
wasmtime_context_t *wasmtime_caller_context(wasmtime_caller_t *);

/* `__private` is an index into the store's list of functions, and `store_id` says which store that
   is. The handle owns nothing, so copies are free, and it is of no use once the store is deleted. */
typedef struct wasmtime_func {
  uint64_t store_id;
  size_t __private;
} wasmtime_func_t;
typedef struct wasmtime_table {
  uint64_t store_id;
  size_t __private;
} wasmtime_table_t;
typedef struct wasmtime_memory {
  uint64_t store_id;
  size_t __private;
} wasmtime_memory_t;
typedef struct wasmtime_global {
  uint64_t store_id;
  size_t __private;
} wasmtime_global_t;
/* The index picks both the instance and its module, which the store keeps in step. */
typedef struct wasmtime_instance {
  uint64_t store_id;
  size_t __private;
} wasmtime_instance_t;

typedef uint8_t wasmtime_valkind_t;
#define WASMTIME_I32 0
#define WASMTIME_I64 1
#define WASMTIME_F32 2
#define WASMTIME_F64 3
#define WASMTIME_V128 4
#define WASMTIME_FUNCREF 5
#define WASMTIME_EXTERNREF 6

/* Carries no tag; the `kind` beside it in `wasmtime_val_t` says which member is set. */
typedef union wasmtime_valunion {
  int32_t i32;
  int64_t i64;
  float f32;
  double f64;
  wasmtime_func_t funcref;
} wasmtime_valunion_t;

typedef struct wasmtime_val {
  wasmtime_valkind_t kind;
  wasmtime_valunion_t of;
} wasmtime_val_t;

/* A brace initializer and not an expression, so it can only stand where a variable is initialized.
   The cast lets unsigned addresses be passed in as i32 bits. */
#define WASM_I32_VAL(v) {.kind = WASMTIME_I32, .of = {.i32 = (int32_t)(v)}}

/* Values without a kind: both sides have to know the function's type to pick the right member. An
   array of these carries arguments in and results out. */
typedef union wasmtime_val_raw {
  int32_t i32;
  int64_t i64;
  float f32;
  double f64;
  uint8_t v128[16];
  uint32_t funcref;
  uint32_t externref;
} wasmtime_val_raw_t;

typedef uint8_t wasmtime_extern_kind_t;
#define WASMTIME_EXTERN_FUNC 0
#define WASMTIME_EXTERN_GLOBAL 1
#define WASMTIME_EXTERN_TABLE 2
#define WASMTIME_EXTERN_MEMORY 3

/* The four members have the same layout, and `wasmtime_instance_new` depends on it: it reads index
   and store id through `func` whatever the kind. */
typedef union wasmtime_extern_union {
  wasmtime_func_t func;
  wasmtime_global_t global;
  wasmtime_table_t table;
  wasmtime_memory_t memory;
} wasmtime_extern_union_t;

typedef struct wasmtime_extern {
  wasmtime_extern_kind_t kind;
  wasmtime_extern_union_t of;
} wasmtime_extern_t;

wasm_trap_t *wasmtime_trap_new(const char *message, size_t len);

typedef struct wasmtime_module wasmtime_module_t;
/* `*out` is written on success only. The module is tied to no store, so one module can be
   instantiated in several. */
wasmtime_error_t *wasmtime_module_new(wasm_engine_t *, const uint8_t *wasm, size_t len, wasmtime_module_t **out);
void wasmtime_module_delete(wasmtime_module_t *);
void wasmtime_module_imports(const wasmtime_module_t *, wasm_importtype_vec_t *out);
void wasmtime_module_exports(const wasmtime_module_t *, wasm_exporttype_vec_t *out);

/* Two ways to fail: a returned error for unfit imports, or NULL with `*trap` set when the
   instantiation itself fails. `*trap` is not cleared on success, so callers start it at NULL and
   check both. */
wasmtime_error_t *wasmtime_instance_new(wasmtime_context_t *, const wasmtime_module_t *,
                                        const wasmtime_extern_t *imports, size_t nimports,
                                        wasmtime_instance_t *instance, wasm_trap_t **trap);
/* `*name` points into the store's copy of the module and is not to be freed. Returns false for a
   foreign instance or an index past the last export, which lets a caller loop until it fails. */
bool wasmtime_instance_export_nth(wasmtime_context_t *, const wasmtime_instance_t *, size_t index, char **name,
                                  size_t *name_len, wasmtime_extern_t *item);

/* Arguments arrive in the array and results are written over them from slot 0. A returned trap
   passes to the shim, which deletes it; NULL means success. */
typedef wasm_trap_t *(*wasmtime_func_unchecked_callback_t)(void *env, wasmtime_caller_t *caller,
                                                           wasmtime_val_raw_t *args_and_results,
                                                           size_t num_args_and_results);
void wasmtime_func_new_unchecked(wasmtime_context_t *, const wasm_functype_t *,
                                 wasmtime_func_unchecked_callback_t callback, void *env,
                                 void (*finalizer)(void *), wasmtime_func_t *ret);
/* Counts must match the function's type exactly. As with instantiation, a trap leaves the returned
   error NULL. */
wasmtime_error_t *wasmtime_func_call(wasmtime_context_t *, const wasmtime_func_t *, const wasmtime_val_t *args,
                                     size_t nargs, wasmtime_val_t *results, size_t nresults, wasm_trap_t **trap);
/* One array serves both directions, so its length has to reach the larger of the parameter and
   result counts. */
wasmtime_error_t *wasmtime_func_call_unchecked(wasmtime_context_t *, const wasmtime_func_t *,
                                               wasmtime_val_raw_t *args_and_results, size_t args_and_results_len,
                                               wasm_trap_t **trap);

wasmtime_error_t *wasmtime_global_new(wasmtime_context_t *, const wasm_globaltype_t *, const wasmtime_val_t *,
                                      wasmtime_global_t *ret);

/* A handle of another store yields an i32 of 0 rather than an error. */
void wasmtime_global_get(wasmtime_context_t *, const wasmtime_global_t *, wasmtime_val_t *out);
wasmtime_error_t *wasmtime_global_set(wasmtime_context_t *, const wasmtime_global_t *, const wasmtime_val_t *);

uint64_t wasmtime_memorytype_minimum(const wasm_memorytype_t *);
wasmtime_error_t *wasmtime_memory_new(wasmtime_context_t *, const wasm_memorytype_t *, wasmtime_memory_t *ret);
/* NULL for a handle that is not of this store; the size call below gives 0 for it. */
uint8_t *wasmtime_memory_data(const wasmtime_context_t *, const wasmtime_memory_t *);
size_t wasmtime_memory_data_size(const wasmtime_context_t *, const wasmtime_memory_t *);
/* `delta` and `*prev_size` count pages, not bytes. */
wasmtime_error_t *wasmtime_memory_grow(wasmtime_context_t *, const wasmtime_memory_t *, uint64_t delta,
                                       uint64_t *prev_size);

wasmtime_error_t *wasmtime_table_new(wasmtime_context_t *, const wasm_tabletype_t *, const wasmtime_val_t *init,
                                     wasmtime_table_t *table);
wasmtime_error_t *wasmtime_table_grow(wasmtime_context_t *, const wasmtime_table_t *, uint64_t delta,
                                      const wasmtime_val_t *init, uint64_t *prev_size);
/* False for an index past the end or a foreign table, and `*val` is then left untouched. */
bool wasmtime_table_get(wasmtime_context_t *, const wasmtime_table_t *, uint64_t index, wasmtime_val_t *val);
wasmtime_error_t *wasmtime_table_set(wasmtime_context_t *, const wasmtime_table_t *, uint64_t index,
                                     const wasmtime_val_t *val);

#ifdef __cplusplus
}
#endif

#endif
