// The grammar runtime's memory, counted per thread: a parse's budget is
// checked against what its own thread holds, whatever the other pool threads
// do. The count wraps malloc and friends, so memory allocated before the count
// began is freed correctly (it only skews the running total, which is read
// as differences).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <tree_sitter/api.h>

#include "core/parse_guard_internal.hpp"

namespace vossik::plugins {

namespace {

thread_local std::int64_t t_allocated = 0;

std::int64_t usable(void* p) { return p ? static_cast<std::int64_t>(::malloc_usable_size(p)) : 0; }

// The runtime takes a failed allocation as fatal; so do its default functions.
[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}

void* counted_malloc(std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr && size > 0) out_of_memory(size);
  t_allocated += usable(p);
  return p;
}

void* counted_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  t_allocated += usable(p);
  return p;
}

void* counted_realloc(void* old, std::size_t size) {
  const std::int64_t before = usable(old);
  void* p = std::realloc(old, size);
  if (p == nullptr && size > 0) out_of_memory(size);
  t_allocated += usable(p) - before;
  return p;
}

void counted_free(void* p) {
  t_allocated -= usable(p);
  std::free(p);
}

}  // namespace

void count_parse_memory() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free); });
}

std::int64_t parse_memory_counter() { return t_allocated; }

}  // namespace vossik::plugins
