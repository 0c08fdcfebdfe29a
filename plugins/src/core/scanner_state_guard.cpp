// The grammars' external scanners save their state into the runtime's buffer
// of TREE_SITTER_SERIALIZATION_BUFFER_SIZE bytes, and some test the room
// left before the last bytes they write: Python's writes each indent's two
// bytes after testing for one, Ruby's each heredoc's four header bytes after
// testing for two. A state that ends past the buffer makes the runtime stop
// the process with an assertion (and would overflow its buffer without it):
// 520 nested blocks around an f-string in one Python file, or 33 heredocs
// opened on one Ruby line, ended an index run. Each grammar is copied once
// with its serialize function wrapped: the scanner writes into a buffer with
// room to spare, and a state that does not fit the runtime's buffer is not
// saved, which is what the scanners do themselves with any state too large.
#include <tree_sitter/api.h>
#include <tree_sitter/parser.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/parse_guard_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {

namespace {

constexpr unsigned kStateBufferBytes = TREE_SITTER_SERIALIZATION_BUFFER_SIZE;
// More than any scanner writes past the room it tests for (two bytes).
constexpr unsigned kStateOverrunBytes = 64;

using Serialize = unsigned (*)(void*, char*);

// The grammars are generated against two versions of the runtime's
// definition of a language: 14 (Ruby, TypeScript, TSX), whose definition is
// the one included here (the Ruby grammar's), and 15, which adds these
// fields after the last one of 14 (a pointer, so they follow without a gap).
struct LanguageV15 {
  TSLanguage prefix;
  const char* name;
  const TSSymbol* reserved_words;
  std::uint16_t max_reserved_word_set_size;
  std::uint32_t supertype_count;
  const TSSymbol* supertype_symbols;
  const void* supertype_map_slices;
  const TSSymbol* supertype_map_entries;
  std::uint8_t metadata[3];
};

// One slot per grammar wrapped: a C function pointer carries no state, so
// each slot has a wrapper of its own that reads its original.
constexpr std::size_t kSlots = 16;
std::array<Serialize, kSlots>& originals() {
  static std::array<Serialize, kSlots> o{};
  return o;
}

template <std::size_t N>
unsigned slot_serialize(void* payload, char* buffer) {
  return serialize_within_state_buffer(originals()[N], payload, buffer);
}

template <std::size_t... N>
constexpr std::array<Serialize, kSlots> wrappers(std::index_sequence<N...>) {
  return {&slot_serialize<N>...};
}
constexpr std::array<Serialize, kSlots> kWrappers = wrappers(std::make_index_sequence<kSlots>{});

}  // namespace

unsigned serialize_within_state_buffer(unsigned (*serialize)(void*, char*), void* payload, char* buffer) {
  char wide[kStateBufferBytes + kStateOverrunBytes];
  const unsigned size = serialize(payload, wide);
  if (size > kStateBufferBytes) return 0;
  std::memcpy(buffer, wide, size);
  return size;
}

const TSLanguage* bounded_state_grammar(const TSLanguage* grammar) {
  if (grammar == nullptr || grammar->external_scanner.serialize == nullptr) return grammar;
  static std::mutex mutex;
  static std::array<std::pair<const TSLanguage*, const TSLanguage*>, kSlots> copies{};
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (copies[i].first == grammar) return copies[i].second;
    if (copies[i].first != nullptr) continue;
    originals()[i] = grammar->external_scanner.serialize;
    // Never freed: trees made with it may live as long as the process. A
    // grammar of version 14 has only the fields of the definition included
    // here; the runtime reads the later ones of version 15 only from a
    // grammar of that version.
    auto* copy = new LanguageV15{};
    std::memcpy(copy, grammar, ts_language_abi_version(grammar) >= 15 ? sizeof(LanguageV15) : sizeof(TSLanguage));
    copy->prefix.external_scanner.serialize = kWrappers[i];
    copies[i] = {grammar, &copy->prefix};
    return &copy->prefix;
  }
  return grammar;  // more grammars than slots: eight are built in
}

}  // namespace vossik::plugins
