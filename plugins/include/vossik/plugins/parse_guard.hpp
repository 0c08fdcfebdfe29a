// Parsing a source file so that no input can take the process down: the Ruby
// grammar's scanner is guarded against heredoc delimiters it cannot keep,
// every grammar's scanner against states larger than the runtime keeps, and
// every parse runs under a budget that grows with the file's size, stopped
// through the runtime's progress callback when it is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <tree_sitter/api.h>

namespace vossik::plugins {

// Longest heredoc delimiter the Ruby grammar handles: its scanner keeps the
// delimiter length in one byte of its saved state and aborts the process
// when a longer one is restored.
inline constexpr std::size_t kMaxRubyHeredocDelimiterBytes = 255;

// The parse error of a Ruby file holding such a heredoc.
inline constexpr std::string_view kRubyHeredocRefusal =
    "heredoc delimiter longer than 255 bytes: the Ruby grammar cannot parse this file";

// The Ruby grammar with a guard around its scanner: a heredoc start that the
// scanner reads with a delimiter of 256 characters or more, and would save in
// a state it cannot restore, is declined instead of taken, and the parse it
// happens in (through parse_within_budget) ends with kRubyHeredocRefusal.
// Everything else is the grammar's own. The extractors parse Ruby with it.
const TSLanguage* guarded_ruby_grammar();

// A built-in grammar whose scanner's saved state never ends past the
// runtime's buffer (some scanners test for less room than they write, and
// the runtime ends the process at such a state): a state that does not fit
// is not saved, as the scanners do themselves with any state too large.
// Everything else is the grammar's own; the same grammar gives the same
// copy. The Ruby grammar above has it already.
const TSLanguage* bounded_state_grammar(const TSLanguage* grammar);

// What one parse may spend: memory the parser holds at once (allocations of
// the grammar runtime on the parsing thread) and processor time of that
// thread.
struct ParseBudget {
  std::uint64_t memory_bytes = 0;
  std::uint64_t cpu_ns = 0;
};

// The budget of a source of `source_bytes` bytes: 4 MiB plus 512 bytes per
// source byte, and 1 s plus 10 µs per source byte of processor time. Real code
// stays far below both (at most about 160 bytes and 1.3 µs per byte on the
// benchmark corpora); inputs that send a grammar into a quadratic blow-up hit
// them early.
ParseBudget parse_budget_for(std::size_t source_bytes);

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Parses all of `source` (UTF-8) with `parser`, whose language is set, with
// no previous tree, within `budget`. Gives the tree, or the text to keep as
// the file's parse error when the parse was stopped: kRubyHeredocRefusal, or
// "parse cancelled: …" naming the budget that ran out. A null tree means the
// runtime gave none for a reason of its own. A stopped parse's memory is
// released before returning; the parser is ready for the next file.
std::variant<TreePtr, std::string> parse_within_budget(TSParser* parser, std::string_view source,
                                                       const ParseBudget& budget);

}  // namespace vossik::plugins
