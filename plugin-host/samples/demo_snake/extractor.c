/* The extractor of the sample package `demo.snake`: Python source under the
 * extension `snk`, parsed by the Python grammar. It reports functions,
 * methods and classes, calls and method calls, imports, and one
 * parse-error diagnostic for a file whose tree has errors. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "python_kinds.h"
#include "vossik_guest.h"

VOSSIK_EXPORT("vossik_abi_version") int32_t abi_version(void) { return VOSSIK_GUEST_ABI; }

/* The size arrives as a signed 32-bit value; a negative one would become a huge size_t, so it gets
   NULL instead. */
VOSSIK_EXPORT("vossik_alloc") void *guest_alloc(int32_t size) {
  return size < 0 ? NULL : malloc((size_t)size);
}

/* The state of one extract call, shared by the handlers below. symbol_of is indexed by node and
   class_of by symbol number, so going from a node to "is it a class" takes both. */
typedef struct {
  const vossik_input *in;
  vossik_writer out;
  uint16_t field_name;
  uint16_t field_function;
  uint16_t field_attribute;
  uint16_t field_module_name;
  uint16_t field_alias;
  int32_t *symbol_of; /* per node: the symbol it declared, or -1 */
  uint8_t *class_of;  /* per symbol: 1 when it is a class */
  /* Symbols written so far, which is also the number the next one gets. */
  int32_t symbols;
} Walk;

/* The field id of `name`, 0 when the grammar has none. */
static uint16_t field_id(const vossik_input *in, const char *name) {
  const size_t n = strlen(name);
  /* Starts at 1 because id 0 stands for "no field", which is also what a failed lookup returns. */
  for (uint32_t id = 1; id < in->field_count; ++id) {
    const vossik_name_entry *e = &in->fields[id];
    if (e->name_length == n && memcmp(in->base + e->name_offset, name, n) == 0) return (uint16_t)id;
  }
  return 0;
}

/* The first direct child of `node` with `field`, or -1. */
static int64_t child_with_field(const vossik_input *in, uint32_t node, uint16_t field) {
  const uint32_t end = node + in->nodes[node].descendants;
  /* A node's subtree follows it directly, so descendants + 1 steps to the next sibling. For node 4
     with 5 descendants the end is 9, and a child at 5 with 2 descendants is followed by the one at
     8. Field 0 never matches; otherwise a field the grammar lacks would find the first unlabelled
     child. */
  for (uint32_t i = node + 1; i <= end; i += in->nodes[i].descendants + 1)
    if (in->nodes[i].field == field && field != 0) return i;
  return -1;
}

/* The first direct child of `node` of `kind`, or -1. */
static int64_t child_of_kind(const vossik_input *in, uint32_t node, uint16_t kind) {
  const uint32_t end = node + in->nodes[node].descendants;
  for (uint32_t i = node + 1; i <= end; i += in->nodes[i].descendants + 1)
    if (in->nodes[i].kind == kind) return i;
  return -1;
}

/* The symbol of the nearest enclosing definition, or -1. */
static int32_t enclosing_symbol(const Walk *w, uint32_t node) {
  /* Starts at the parent, so a definition does not find itself. Parents have lower indices than
     their children, so the ascending loop in extract has already filled in their entries. */
  uint32_t p = w->in->nodes[node].parent;
  while (p != VOSSIK_NO_PARENT) {
    if (w->symbol_of[p] >= 0) return w->symbol_of[p];
    p = w->in->nodes[p].parent;
  }
  return -1;
}

/* Writes one symbol and records its number for the definitions nested in it. Kind and visibility
   depend on the nearest enclosing symbol, so outer definitions must be handled first. */
static void definition(Walk *w, uint32_t node, int is_class) {
  const vossik_node *n = &w->in->nodes[node];
  const int64_t name = child_with_field(w->in, node, w->field_name);
  /* Without an identifier as its name the node keeps -1 in symbol_of, and definitions inside it
     attach to the next symbol further out. */
  if (name < 0 || w->in->nodes[name].kind != VOSSIK_KIND_identifier) return;
  const vossik_node *id = &w->in->nodes[name];
  const int32_t parent = enclosing_symbol(w, node);
  uint16_t kind = is_class ? VOSSIK_SYMBOL_CLASS : VOSSIK_SYMBOL_FUNCTION;
  if (!is_class && parent >= 0 && w->class_of[parent]) kind = VOSSIK_SYMBOL_METHOD;
  const char first = w->in->text[id->start];
  uint16_t visibility = first == '_' ? VOSSIK_VISIBILITY_FILE : VOSSIK_VISIBILITY_EXPORTED;
  /* Being inside a function overrides the underscore rule: `_g` in a function is local, while `_g`
     in a class is a method with file visibility. */
  if (parent >= 0 && !w->class_of[parent]) visibility = VOSSIK_VISIBILITY_LOCAL;
  vossik_write_symbol(&w->out, w->in, kind, n->start, n->end, id->start, id->end, visibility, parent);
  /* Both entries must follow each written symbol, as the reader numbers symbols by their order in
     the output. A node declares at most one symbol, so class_of, sized by the node count, has
     room. */
  w->class_of[w->symbols] = (uint8_t)is_class;
  w->symbol_of[node] = w->symbols++;
}

/* Only a plain name or an attribute gives a reference. For `f()()` the outer call writes nothing,
   and the inner one is reached by the main loop as a node of its own. */
static void call(Walk *w, uint32_t node) {
  const int64_t callee = child_with_field(w->in, node, w->field_function);
  if (callee < 0) return;
  const vossik_node *c = &w->in->nodes[callee];
  if (c->kind == VOSSIK_KIND_identifier) {
    vossik_write_ref(&w->out, w->in, VOSSIK_REF_CALL, c->start, c->end);
  } else if (c->kind == VOSSIK_KIND_attribute) {
    /* Only the last member is named: `a.b.c()` gives a method call to `c`. */
    const int64_t member = child_with_field(w->in, (uint32_t)callee, w->field_attribute);
    if (member >= 0 && w->in->nodes[member].kind == VOSSIK_KIND_identifier)
      vossik_write_ref(&w->out, w->in, VOSSIK_REF_METHOD_CALL, w->in->nodes[member].start,
                       w->in->nodes[member].end);
  }
}

/* The identifier segments of a dotted name, appended to `spans`. */
static uint32_t segments_of(const Walk *w, uint32_t dotted, uint32_t *spans, uint32_t have, uint32_t room) {
  const uint32_t end = dotted + w->in->nodes[dotted].descendants;
  /* `have` is the number of segments already in `spans`, and the result includes them. Names
     beyond `room` are dropped, which keeps the writes inside the caller's array. */
  for (uint32_t i = dotted + 1; i <= end && have < room; i += w->in->nodes[i].descendants + 1) {
    if (w->in->nodes[i].kind != VOSSIK_KIND_identifier) continue;
    spans[2 * have] = w->in->nodes[i].start;
    spans[2 * have + 1] = w->in->nodes[i].end;
    ++have;
  }
  return have;
}

enum { MAX_SEGMENTS = 32 };

/* Writes one import per imported name, each with the range of the whole statement. The first
   `prefix` segments in `spans` belong to the module and are shared by all the names. */
static void import_names(Walk *w, uint32_t node, uint32_t *spans, uint32_t prefix) {
  const vossik_node *n = &w->in->nodes[node];
  const uint32_t end = node + n->descendants;
  for (uint32_t i = node + 1; i <= end; i += w->in->nodes[i].descendants + 1) {
    const vossik_node *c = &w->in->nodes[i];
    /* In a from-import this also passes over the module itself, which sits under the module_name
       field. */
    if (c->field != w->field_name) continue;
    uint32_t dotted = i;
    if (c->kind == VOSSIK_KIND_aliased_import) {
      const int64_t inner = child_with_field(w->in, i, w->field_name);
      if (inner < 0) continue;
      dotted = (uint32_t)inner;
    }
    if (w->in->nodes[dotted].kind != VOSSIK_KIND_dotted_name) continue;
    /* Each name is written from `prefix` on, over the previous one. For `from a.b import c, d` the
       prefix is 2, so the records are a.b.c and then a.b.d. */
    const uint32_t count = segments_of(w, dotted, spans, prefix, MAX_SEGMENTS);
    if (count > 0) vossik_write_import(&w->out, w->in, spans, count, n->start, n->end);
  }
}

static void import_from(Walk *w, uint32_t node) {
  uint32_t spans[2 * MAX_SEGMENTS];
  uint32_t prefix = 0;
  int64_t module = child_with_field(w->in, node, w->field_module_name);
  if (module >= 0 && w->in->nodes[module].kind == VOSSIK_KIND_relative_import)
    module = child_of_kind(w->in, (uint32_t)module, VOSSIK_KIND_dotted_name);
  /* The module may fill only half of the array, 16 of 32 segments, so there is room left for the
     imported names. A relative import without a dotted name leaves the prefix at 0. */
  if (module >= 0 && w->in->nodes[module].kind == VOSSIK_KIND_dotted_name)
    prefix = segments_of(w, (uint32_t)module, spans, 0, MAX_SEGMENTS / 2);
  import_names(w, node, spans, prefix);
}

/* Reports the first error or missing node in node order and stops, so a file gets one diagnostic
   however many errors it has. If no node is marked, the range is the whole text. */
static void parse_error(Walk *w) {
  const vossik_input *in = w->in;
  for (uint32_t i = 0; i < in->node_count; ++i) {
    const vossik_node *n = &in->nodes[i];
    if (n->kind == VOSSIK_ERROR_KIND || (n->flags & (VOSSIK_NODE_ERROR | VOSSIK_NODE_MISSING))) {
      vossik_write_diagnostic(&w->out, VOSSIK_DIAGNOSTIC_PARSE_ERROR, n->start, n->end);
      return;
    }
  }
  vossik_write_diagnostic(&w->out, VOSSIK_DIAGNOSTIC_PARSE_ERROR, 0, in->text_length);
}

VOSSIK_EXPORT("vossik_extract") int32_t extract(const void *block, int32_t length) {
  vossik_input in;
  if (length < 0 || !vossik_read_input(block, (uint32_t)length, &in)) return 1;
#ifdef DEMO_TRAP_OUTSIDE_FIXTURES
  /* The broken build of this sample: it serves its own fixtures, so it
   * passes a conformance run, and traps on every other file. */
  if (in.path_length < 9 || memcmp(in.path, "fixtures/", 9) != 0) __builtin_trap();
#endif
  Walk w;
  /* The zeroed writer has no data and capacity 0, which makes its first reservation allocate. */
  memset(&w, 0, sizeof w);
  w.in = &in;
  w.out.alloc = malloc;
  w.out.release = free;
  w.field_name = field_id(&in, "name");
  w.field_function = field_id(&in, "function");
  w.field_attribute = field_id(&in, "attribute");
  w.field_module_name = field_id(&in, "module_name");
  w.field_alias = field_id(&in, "alias");
  /* The extra element keeps the size above zero for an empty tree, where malloc(0) could return
     NULL and pass for a failed allocation. */
  w.symbol_of = (int32_t *)malloc(sizeof(int32_t) * (in.node_count + 1));
  w.class_of = (uint8_t *)malloc(in.node_count + 1);
  if (!w.symbol_of || !w.class_of) return 2;
  for (uint32_t i = 0; i < in.node_count; ++i) w.symbol_of[i] = -1;

  uint32_t spans[2 * MAX_SEGMENTS];
  /* Ascending order matters: enclosing_symbol relies on the parents having been handled. */
  for (uint32_t i = 0; i < in.node_count; ++i) {
    const vossik_node *n = &in.nodes[i];
    switch (n->kind) {
      case VOSSIK_KIND_function_definition: definition(&w, i, 0); break;
      case VOSSIK_KIND_class_definition: definition(&w, i, 1); break;
      case VOSSIK_KIND_call: call(&w, i); break;
      case VOSSIK_KIND_import_statement: import_names(&w, i, spans, 0); break;
      case VOSSIK_KIND_import_from_statement: import_from(&w, i); break;
      default: break;
    }
  }
  if (in.flags & 1) parse_error(&w);
  /* A failed allocation leaves the payload incomplete, so this check must come before the single
     emit. */
  if (w.out.failed) return 3;
  vossik_emit(w.out.data, w.out.length);
  return 0;
}
