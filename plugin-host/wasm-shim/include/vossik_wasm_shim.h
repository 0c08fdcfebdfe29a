/* What the worker asks of the runtime shim beyond the embedding API: the
 * ceiling on every memory a store creates, and whether a grow was refused. */
#ifndef VOSSIK_WASM_SHIM_H
#define VOSSIK_WASM_SHIM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memories created after this call, by the API or by a module's own
 * definition, get at most this many bytes (rounded down to whole pages); 0
 * leaves them as asked. */
void vossik_wasm_shim_set_memory_ceiling(uint64_t bytes);
/* Whether a memory of the shim refused a grow through the API, or has
 * reached its maximum, since the last reset. */
bool vossik_wasm_shim_memory_exhausted(void);
void vossik_wasm_shim_reset_memory_exhausted(void);
/* The largest memory, in bytes, the embedder has been handed data of since
 * the last reset. */
uint64_t vossik_wasm_shim_largest_memory_bytes(void);
void vossik_wasm_shim_reset_largest_memory(void);

#ifdef __cplusplus
}
#endif

#endif
