/* Guest ABI 2 for extractor modules written in C (docs/guest-abi.md): the
 * input block the worker hands to `vossik_extract`, and a small writer of
 * fact records for the one `vossik.emit` call.
 *
 * An extractor exports `memory`, `vossik_abi_version` (returning
 * VOSSIK_GUEST_ABI), `vossik_alloc` and `vossik_extract`, imports nothing
 * but `vossik.emit`, and carries a `vossik.kinds` section naming the grammar
 * node kinds it was compiled against. Build for wasm32 with clang:
 *   clang-14 --target=wasm32-wasi -mexec-model=reactor -Wl,--no-entry -O2
 * and leave no WASI import behind (no stdio, no clocks, no files). */
#ifndef VOSSIK_GUEST_H
#define VOSSIK_GUEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOSSIK_GUEST_ABI 2

#define VOSSIK_EXPORT(name) __attribute__((export_name(name)))

__attribute__((import_module("vossik"), import_name("emit"))) void vossik_emit(const void *payload,
                                                                               uint32_t length);

/* ---- the input block ---------------------------------------------------- */

#define VOSSIK_ERROR_KIND 0xFFFFu
#define VOSSIK_NO_PARENT 0xFFFFFFFFu

enum {
  VOSSIK_NODE_NAMED = 1,
  VOSSIK_NODE_EXTRA = 2,
  VOSSIK_NODE_MISSING = 4,
  VOSSIK_NODE_ERROR = 8,
};

typedef struct {
  uint16_t kind;  /* the grammar's public symbol; VOSSIK_ERROR_KIND for an error node */
  uint16_t field; /* 0: no field */
  uint16_t flags;
  uint16_t reserved;
  uint32_t parent; /* index, VOSSIK_NO_PARENT for the root */
  uint32_t start;  /* byte offsets into the text */
  uint32_t end;
  uint32_t descendants; /* the node's subtree is the next `descendants` records */
} vossik_node;

typedef struct {
  uint32_t name_offset;
  uint16_t name_length;
  uint8_t named;
  uint8_t reserved;
} vossik_name_entry;

typedef struct {
  const uint8_t *base;
  uint32_t flags; /* bit 0: the tree has errors */
  const char *path;
  uint32_t path_length;
  const char *text;
  uint32_t text_length;
  const vossik_name_entry *kinds;
  uint32_t kind_count;
  const vossik_name_entry *fields;
  uint32_t field_count;
  const vossik_node *nodes;
  uint32_t node_count;
} vossik_input;

static inline uint32_t vossik__u32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Reads the header of the block at `block`; 0 when it is not one. */
static inline int vossik_read_input(const void *block, uint32_t length, vossik_input *in) {
  const uint8_t *b = (const uint8_t *)block;
  if (length < 52 || b[0] != 'Q' || b[1] != 'G' || b[2] != 'I' || b[3] != '2') return 0;
  in->base = b;
  in->flags = vossik__u32(b + 8);
  in->path = (const char *)(b + vossik__u32(b + 12));
  in->path_length = vossik__u32(b + 16);
  in->text = (const char *)(b + vossik__u32(b + 20));
  in->text_length = vossik__u32(b + 24);
  in->kinds = (const vossik_name_entry *)(b + vossik__u32(b + 28));
  in->kind_count = vossik__u32(b + 32);
  in->fields = (const vossik_name_entry *)(b + vossik__u32(b + 36));
  in->field_count = vossik__u32(b + 40);
  in->nodes = (const vossik_node *)(b + vossik__u32(b + 44));
  in->node_count = vossik__u32(b + 48);
  return 1;
}

/* ---- the fact writer ------------------------------------------------------ */

/* Row indices of the fact tables. */
enum {
  VOSSIK_SYMBOL_FUNCTION = 0,
  VOSSIK_SYMBOL_METHOD = 1,
  VOSSIK_SYMBOL_CLASS = 12,
  VOSSIK_VISIBILITY_EXPORTED = 0,
  VOSSIK_VISIBILITY_MODULE = 1,
  VOSSIK_VISIBILITY_FILE = 2,
  VOSSIK_VISIBILITY_LOCAL = 3,
  VOSSIK_REF_CALL = 0,
  VOSSIK_REF_METHOD_CALL = 1,
  VOSSIK_DIAGNOSTIC_PARSE_ERROR = 0,
};

/* A growing buffer; `alloc` and `release` are the guest's own allocator
 * (realloc-like growth is done by copying). `failed` is set once an
 * allocation failed; the payload is then incomplete and must not be sent. */
typedef struct {
  uint8_t *data;
  uint32_t length;
  uint32_t capacity;
  int failed;
  void *(*alloc)(size_t);
  void (*release)(void *);
} vossik_writer;

static inline void vossik__reserve(vossik_writer *w, uint32_t more) {
  if (w->failed || w->length + more <= w->capacity) return;
  uint32_t cap = w->capacity ? w->capacity : 256;
  while (cap < w->length + more) cap *= 2;
  uint8_t *grown = (uint8_t *)w->alloc(cap);
  if (!grown) {
    w->failed = 1;
    return;
  }
  for (uint32_t i = 0; i < w->length; ++i) grown[i] = w->data[i];
  if (w->data) w->release(w->data);
  w->data = grown;
  w->capacity = cap;
}

static inline void vossik__put(vossik_writer *w, uint64_t v, int bytes) {
  vossik__reserve(w, (uint32_t)bytes);
  if (w->failed) return;
  for (int i = 0; i < bytes; ++i) w->data[w->length++] = (uint8_t)(v >> (8 * i));
}

static inline void vossik__bytes(vossik_writer *w, const char *p, uint32_t n) {
  vossik__put(w, n, 4);
  vossik__reserve(w, n);
  if (w->failed) return;
  for (uint32_t i = 0; i < n; ++i) w->data[w->length++] = (uint8_t)p[i];
}

/* Starts a record; returns where its length goes. */
static inline uint32_t vossik__begin(vossik_writer *w, uint16_t tag) {
  vossik__put(w, tag, 2);
  const uint32_t at = w->length;
  vossik__put(w, 0, 4);
  return at;
}

static inline void vossik__end(vossik_writer *w, uint32_t at) {
  if (w->failed) return;
  const uint32_t n = w->length - at - 4;
  for (int i = 0; i < 4; ++i) w->data[at + i] = (uint8_t)(n >> (8 * i));
}

/* A symbol whose name is the text of [name_start, name_end); `parent` is the
 * index of an earlier symbol or -1. Returns nothing: symbols are numbered
 * in the order they are written. */
static inline void vossik_write_symbol(vossik_writer *w, const vossik_input *in, uint16_t kind, uint32_t start,
                                       uint32_t end, uint32_t name_start, uint32_t name_end, uint16_t visibility,
                                       int64_t parent) {
  const uint32_t at = vossik__begin(w, 1);
  vossik__put(w, kind, 2);
  vossik__bytes(w, in->text + name_start, name_end - name_start);
  vossik__put(w, start, 4);
  vossik__put(w, end, 4);
  vossik__put(w, name_start, 4);
  vossik__put(w, name_end, 4);
  vossik__put(w, visibility, 2);
  vossik__put(w, parent >= 0 ? 1 : 0, 4);
  if (parent >= 0) vossik__put(w, (uint64_t)parent, 4);
  vossik__end(w, at);
}

/* A reference named by the text of [start, end). */
static inline void vossik_write_ref(vossik_writer *w, const vossik_input *in, uint16_t kind, uint32_t start,
                                    uint32_t end) {
  const uint32_t at = vossik__begin(w, 2);
  vossik__put(w, kind, 2);
  vossik__bytes(w, in->text + start, end - start);
  vossik__put(w, start, 4);
  vossik__put(w, end, 4);
  vossik__put(w, 0, 4); /* roles */
  vossik__put(w, 0, 1); /* not qualified */
  vossik__put(w, 0, 4); /* no optional parts */
  vossik__end(w, at);
}

/* An import of dotted segments, each the text of one span. */
static inline void vossik_write_import(vossik_writer *w, const vossik_input *in, const uint32_t *segment_spans,
                                       uint32_t segments, uint32_t start, uint32_t end) {
  const uint32_t at = vossik__begin(w, 3);
  vossik__put(w, segments, 4);
  for (uint32_t i = 0; i < segments; ++i)
    vossik__bytes(w, in->text + segment_spans[2 * i], segment_spans[2 * i + 1] - segment_spans[2 * i]);
  vossik__put(w, start, 4);
  vossik__put(w, end, 4);
  vossik__put(w, 0, 4); /* no alias */
  vossik__end(w, at);
}

static inline void vossik_write_diagnostic(vossik_writer *w, uint16_t code, uint32_t start, uint32_t end) {
  const uint32_t at = vossik__begin(w, 4);
  vossik__put(w, code, 2);
  vossik__put(w, 1, 4);
  vossik__put(w, start, 4);
  vossik__put(w, end, 4);
  vossik__end(w, at);
}

#ifdef __cplusplus
}
#endif

#endif
