/* The part of the standard WebAssembly C API that tree-sitter's WASM store
 * calls, implemented by vossik-plugin-host over the WABT interpreter. Only
 * what the store uses is declared; every type is opaque except the vectors
 * and limits the store fills itself. */
#ifndef VOSSIK_WASM_SHIM_WASM_H
#define VOSSIK_WASM_SHIM_WASM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 65536 bytes, the page size of WebAssembly; memory limits and grow amounts are counted in these
   pages. */
#define MEMORY_PAGE_SIZE 0x10000

typedef char wasm_byte_t;

/* `size` does not count the NUL that the shim writes after names and messages. Vectors the shim
   fills are released with `wasm_byte_vec_delete`, which frees the data and not the struct. */
typedef struct wasm_byte_vec_t {
  size_t size;
  wasm_byte_t *data;
} wasm_byte_vec_t;
typedef wasm_byte_vec_t wasm_name_t;
typedef wasm_name_t wasm_message_t;

/* Deleting a vector that starts like this does nothing harmful, since `delete[]` ignores NULL. */
#define WASM_EMPTY_VEC {0, NULL}

void wasm_byte_vec_delete(wasm_byte_vec_t *);

typedef struct wasm_engine_t wasm_engine_t;
wasm_engine_t *wasm_engine_new(void);
void wasm_engine_delete(wasm_engine_t *);

typedef uint8_t wasm_valkind_t;
/* These numbers differ from the `WASMTIME_*` value kinds for references: a funcref is 129 here and
   5 there, so the two sets cannot be mixed. */
enum wasm_valkind_enum {
  WASM_I32 = 0,
  WASM_I64 = 1,
  WASM_F32 = 2,
  WASM_F64 = 3,
  WASM_EXTERNREF = 128,
  WASM_FUNCREF = 129,
};

typedef uint8_t wasm_mutability_t;
enum wasm_mutability_enum { WASM_CONST = 0, WASM_VAR = 1 };

typedef uint8_t wasm_externkind_t;
enum wasm_externkind_enum {
  WASM_EXTERN_FUNC = 0,
  WASM_EXTERN_GLOBAL = 1,
  WASM_EXTERN_TABLE = 2,
  WASM_EXTERN_MEMORY = 3,
};

typedef struct wasm_limits_t {
  uint32_t min;
  uint32_t max;
} wasm_limits_t;
/* As `max` this stands for "no maximum": the shim compares against it when it builds memory and
   table types. */
static const uint32_t wasm_limits_max_default = 0xffffffff;

typedef struct wasm_valtype_t wasm_valtype_t;
wasm_valtype_t *wasm_valtype_new(wasm_valkind_t);

typedef struct wasm_valtype_vec_t {
  size_t size;
  wasm_valtype_t **data;
} wasm_valtype_vec_t;
/* Copies the pointers into a new array, not the value types they point to, so the elements then
   belong to whoever consumes the vector. */
void wasm_valtype_vec_new(wasm_valtype_vec_t *out, size_t size, wasm_valtype_t *const data[]);
void wasm_valtype_vec_new_empty(wasm_valtype_vec_t *out);

typedef struct wasm_functype_t wasm_functype_t;
/* Takes ownership of both vectors' elements. */
wasm_functype_t *wasm_functype_new(wasm_valtype_vec_t *params, wasm_valtype_vec_t *results);
void wasm_functype_delete(wasm_functype_t *);

typedef struct wasm_globaltype_t wasm_globaltype_t;
/* Consumes the value type, which the caller must not use or free afterwards. */
wasm_globaltype_t *wasm_globaltype_new(wasm_valtype_t *, wasm_mutability_t);
void wasm_globaltype_delete(wasm_globaltype_t *);

typedef struct wasm_tabletype_t wasm_tabletype_t;
/* Consumes the value type as well, but copies the limits, so those may live on the caller's stack. */
wasm_tabletype_t *wasm_tabletype_new(wasm_valtype_t *, const wasm_limits_t *);
void wasm_tabletype_delete(wasm_tabletype_t *);

typedef struct wasm_memorytype_t wasm_memorytype_t;
wasm_memorytype_t *wasm_memorytype_new(const wasm_limits_t *);
void wasm_memorytype_delete(wasm_memorytype_t *);

typedef struct wasm_externtype_t wasm_externtype_t;
/* Returns NULL unless the kind is `WASM_EXTERN_MEMORY`. The result points into the extern type and
   lives as long as it does. */
const wasm_memorytype_t *wasm_externtype_as_memorytype_const(const wasm_externtype_t *);

typedef struct wasm_importtype_t wasm_importtype_t;
typedef struct wasm_importtype_vec_t {
  size_t size;
  wasm_importtype_t **data;
} wasm_importtype_vec_t;
/* The name and the type are borrowed from the import entry and end with
   `wasm_importtype_vec_delete`; they are not freed on their own. */
const wasm_name_t *wasm_importtype_name(const wasm_importtype_t *);
const wasm_externtype_t *wasm_importtype_type(const wasm_importtype_t *);
void wasm_importtype_vec_delete(wasm_importtype_vec_t *);

typedef struct wasm_exporttype_t wasm_exporttype_t;
typedef struct wasm_exporttype_vec_t {
  size_t size;
  wasm_exporttype_t **data;
} wasm_exporttype_vec_t;
/* Borrowed from the export entry, until `wasm_exporttype_vec_delete`. */
const wasm_name_t *wasm_exporttype_name(const wasm_exporttype_t *);
void wasm_exporttype_vec_delete(wasm_exporttype_vec_t *);

typedef struct wasm_trap_t wasm_trap_t;
/* Fills `out` with a copy of the text, which the caller frees with `wasm_byte_vec_delete`, whether
   before or after the trap itself. */
void wasm_trap_message(const wasm_trap_t *, wasm_message_t *out);
void wasm_trap_delete(wasm_trap_t *);

static inline wasm_valtype_t *wasm_valtype_new_i32(void) { return wasm_valtype_new(WASM_I32); }

/* Common path of the fixed-arity helpers below. The vectors copy the pointers and
   `wasm_functype_new` then frees both arrays and all elements, so the value types passed in are
   gone after the call and must be distinct objects. NULL is fine with a count of 0, as no element
   is read. */
static inline wasm_functype_t *vossik_shim_functype(wasm_valtype_t *const *params, size_t nparams,
                                                   wasm_valtype_t *const *results, size_t nresults) {
  wasm_valtype_vec_t p, r;
  wasm_valtype_vec_new(&p, nparams, params);
  wasm_valtype_vec_new(&r, nresults, results);
  return wasm_functype_new(&p, &r);
}
static inline wasm_functype_t *wasm_functype_new_0_0(void) { return vossik_shim_functype(NULL, 0, NULL, 0); }
static inline wasm_functype_t *wasm_functype_new_1_0(wasm_valtype_t *p) {
  /* The address of a parameter is enough here, since the array is copied before the function
     returns. */
  return vossik_shim_functype(&p, 1, NULL, 0);
}
static inline wasm_functype_t *wasm_functype_new_1_1(wasm_valtype_t *p, wasm_valtype_t *r) {
  return vossik_shim_functype(&p, 1, &r, 1);
}
static inline wasm_functype_t *wasm_functype_new_2_0(wasm_valtype_t *p1, wasm_valtype_t *p2) {
  wasm_valtype_t *ps[2] = {p1, p2};
  return vossik_shim_functype(ps, 2, NULL, 0);
}
static inline wasm_functype_t *wasm_functype_new_2_1(wasm_valtype_t *p1, wasm_valtype_t *p2, wasm_valtype_t *r) {
  wasm_valtype_t *ps[2] = {p1, p2};
  return vossik_shim_functype(ps, 2, &r, 1);
}
static inline wasm_functype_t *wasm_functype_new_3_1(wasm_valtype_t *p1, wasm_valtype_t *p2, wasm_valtype_t *p3,
                                                     wasm_valtype_t *r) {
  wasm_valtype_t *ps[3] = {p1, p2, p3};
  return vossik_shim_functype(ps, 3, &r, 1);
}

#ifdef __cplusplus
}
#endif

#endif
