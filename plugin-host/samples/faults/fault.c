/* Extractors that break on purpose, one per FAULT_* definition, for the
 * worker's and the supervisor's tests. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "python_kinds.h"
#include "vossik_guest.h"

VOSSIK_EXPORT("vossik_abi_version") int32_t abi_version(void) { return VOSSIK_GUEST_ABI; }
VOSSIK_EXPORT("vossik_alloc") void *guest_alloc(int32_t size) { return malloc((size_t)size); }

#ifdef FAULT_WASI
__attribute__((import_module("wasi_snapshot_preview1"), import_name("fd_write"))) int32_t fd_write(int32_t, int32_t,
                                                                                                   int32_t, int32_t);
#endif

static volatile uint32_t sink;

VOSSIK_EXPORT("vossik_extract") int32_t extract(const void *block, int32_t length) {
#if defined(FAULT_TRAP)
  __builtin_trap();
#elif defined(FAULT_LOOP)
  for (;;) sink++;
#elif defined(FAULT_MEMORY)
  /* Fresh pages need no writing to count: asking is enough. */
  for (;;) {
    volatile char *p = malloc(1 << 20);
    if (!p) __builtin_trap();
    p[0] = 1;
    sink += (uint32_t)(uintptr_t)p;
  }
#elif defined(FAULT_DOUBLE_EMIT)
  vossik_emit(block, 0);
  vossik_emit(block, 0);
#elif defined(FAULT_OVERSIZE)
  /* 2 MiB of zeros: more than the tests' response ceiling. */
  const uint32_t n = 2u << 20;
  char *p = malloc(n);
  if (!p) return 1;
  vossik_emit(p, n);
#elif defined(FAULT_WASI)
  fd_write(1, 0, 0, 0);
#endif
  (void)block;
  (void)length;
  (void)VOSSIK_KIND_identifier;
  return 0;
}
