// Between the parts of the parse guard: the Ruby scanner guard, the memory
// count of the grammar runtime, and the budgeted parse that reads both.
#pragma once

#include <cstdint>

namespace vossik::plugins {

// The state `serialize` (a grammar scanner's) saves, written into `buffer`
// (the runtime's, TREE_SITTER_SERIALIZATION_BUFFER_SIZE bytes), or none (0)
// when it does not fit there (scanner_state_guard.cpp).
unsigned serialize_within_state_buffer(unsigned (*serialize)(void*, char*), void* payload, char* buffer);

// Set on the parsing thread when the guarded Ruby scanner declined a heredoc
// start; parse_within_budget clears it before each parse.
bool& ruby_heredoc_declined();

// Routes the grammar runtime's allocations through a count kept per thread
// (once per process; the memory itself still comes from malloc).
void count_parse_memory();
// Bytes the runtime allocated minus bytes it freed on the calling thread
// since the count began; only differences between two readings mean anything.
std::int64_t parse_memory_counter();

}  // namespace vossik::plugins
