// The Ruby grammar's scanner keeps each open heredoc's delimiter length in one
// byte of its saved state, and aborts the process when a state holding a
// delimiter of 256 characters or more is restored. Only the scanner knows
// where a heredoc really starts (not inside a string, a comment or another
// heredoc's body), so the guard sits around the scanner itself: it lets the
// scanner read each token as usual, and declines a heredoc start whose
// delimiter is that long before the runtime saves the state. The state is
// saved through a buffer with room for the bytes the scanner may write past
// the runtime's (see `guarded_serialize`). The grammar's
// own definition (its TSLanguage) is copied once with the scan function
// replaced; everything else is shared.
#include <tree_sitter/api.h>
// The grammar-side definitions of TSLanguage and TSLexer, as the Ruby grammar
// was generated against them.
#include <tree_sitter/parser.h>

#include <cstring>
#include <string_view>

#include "core/grammars_internal.hpp"
#include "core/parse_guard_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"

namespace vossik::plugins {

namespace {

// The scanner's external token for a heredoc start, as the grammar names it.
constexpr std::string_view kHeredocStartName = "heredoc_beginning";
// The scanner's saved state is one buffer of this size; it gives up saving a
// state that does not fit, and such a state is never restored wrong.
constexpr unsigned kStateBufferBytes = TREE_SITTER_SERIALIZATION_BUFFER_SIZE;
struct Original {
  bool (*scan)(void*, TSLexer*, const bool*) = nullptr;
  unsigned (*serialize)(void*, char*) = nullptr;
  TSSymbol heredoc_start = 0;  // external token index
  bool found = false;
};

Original& original() {
  static Original o;
  return o;
}

// A lexer handed to the scanner in place of the runtime's: every call goes
// through to the runtime's lexer, and the characters the scanner takes into
// its token (not the whitespace it skips) are counted, with where the first
// "<<" ends and the two characters after it.
struct CountingLexer {
  TSLexer base;
  TSLexer* real;
  std::uint32_t taken = 0;
  std::uint32_t opener_end = 0;  // characters taken up to the first "<<"; 0 before it
  std::int32_t previous = 0;
  std::int32_t after[2] = {};

  static CountingLexer* of(const TSLexer* self) {
    return const_cast<CountingLexer*>(reinterpret_cast<const CountingLexer*>(self));
  }
  void take(std::int32_t c) {
    ++taken;
    if (opener_end == 0) {
      if (c == '<' && previous == '<') opener_end = taken;
      previous = c;
    } else if (taken - opener_end <= 2) {
      after[taken - opener_end - 1] = c;
    }
  }
  static void advance(TSLexer* self, bool skip) {
    CountingLexer* c = of(self);
    if (!skip) c->take(c->real->lookahead);
    c->real->advance(c->real, skip);
    c->base.lookahead = c->real->lookahead;
  }
  static void mark_end(TSLexer* self) { of(self)->real->mark_end(of(self)->real); }
  static uint32_t get_column(TSLexer* self) {
    CountingLexer* c = of(self);
    const uint32_t column = c->real->get_column(c->real);
    c->base.lookahead = c->real->lookahead;
    return column;
  }
  static bool is_at_included_range_start(const TSLexer* self) {
    return of(self)->real->is_at_included_range_start(of(self)->real);
  }
  static bool eof(const TSLexer* self) { return of(self)->real->eof(of(self)->real); }
  static void log(const TSLexer*, const char*, ...) {}

  explicit CountingLexer(TSLexer* runtime) : real(runtime) {
    base.lookahead = runtime->lookahead;
    base.result_symbol = runtime->result_symbol;
    base.advance = &CountingLexer::advance;
    base.mark_end = &CountingLexer::mark_end;
    base.get_column = &CountingLexer::get_column;
    base.is_at_included_range_start = &CountingLexer::is_at_included_range_start;
    base.eof = &CountingLexer::eof;
    base.log = &CountingLexer::log;
  }

  // Characters of the delimiter of a heredoc start just taken: the token is
  // "<<" (after any line continuations the scanner takes as whitespace), an
  // optional "~" or "-", then a bare word or a word between quotes (the
  // closing quote is taken even at the end of input).
  std::uint32_t delimiter_chars() const {
    if (opener_end == 0) return 0;
    std::uint32_t overhead = opener_end;
    std::size_t next = 0;
    if (after[0] == '~' || after[0] == '-') {
      ++overhead;
      next = 1;
    }
    if (after[next] == '\'' || after[next] == '"' || after[next] == '`') overhead += 2;
    return taken > overhead ? taken - overhead : 0;
  }
};

// The scanner's state, or none when it does not fit the runtime's buffer:
// its test of each open heredoc counts two of the four bytes it writes
// before the delimiter (scanner_state_guard.cpp).
unsigned guarded_serialize(void* payload, char* buffer) {
  return serialize_within_state_buffer(original().serialize, payload, buffer);
}

bool guarded_scan(void* payload, TSLexer* lexer, const bool* valid_symbols) {
  const Original& o = original();
  CountingLexer counting(lexer);
  const bool found = o.scan(payload, &counting.base, valid_symbols);
  lexer->result_symbol = counting.base.result_symbol;
  if (found && o.found && lexer->result_symbol == o.heredoc_start &&
      counting.delimiter_chars() > kMaxRubyHeredocDelimiterBytes) {
    // A state too large to save is dropped by the scanner, never restored wrong.
    char scratch[kStateBufferBytes];
    if (guarded_serialize(payload, scratch) != 0) {
      ruby_heredoc_declined() = true;
      return false;  // the runtime restores the state saved before this token
    }
  }
  return found;
}

const TSLanguage* make_guarded() {
  const TSLanguage* ruby = tree_sitter_ruby();
  Original& o = original();
  o.scan = ruby->external_scanner.scan;
  o.serialize = ruby->external_scanner.serialize;
  for (std::uint32_t i = 0; i < ruby->external_token_count; ++i) {
    const char* name = ts_language_symbol_name(ruby, ruby->external_scanner.symbol_map[i]);
    if (name != nullptr && kHeredocStartName == name) {
      o.heredoc_start = static_cast<TSSymbol>(i);
      o.found = true;
    }
  }
  // Never freed: trees made with it may live as long as the process.
  auto* copy = new TSLanguage;
  std::memcpy(copy, ruby, sizeof(TSLanguage));
  copy->external_scanner.scan = guarded_scan;
  copy->external_scanner.serialize = guarded_serialize;
  return copy;
}

}  // namespace

bool& ruby_heredoc_declined() {
  thread_local bool declined = false;
  return declined;
}

const TSLanguage* guarded_ruby_grammar() {
  static const TSLanguage* guarded = make_guarded();
  return guarded;
}

}  // namespace vossik::plugins
