/*
 * Parses source with tree-sitter under a memory and processor-time budget, and gives back either
 * the tree or a text saying why the parse was stopped. The start readings go into a Watch, which
 * the runtime hands to over_budget on each progress call; the stop recorded there picks the
 * message. The readings and the heredoc flag belong to the parsing thread, so the whole sequence
 * must stay on one thread.
 */
#include "vossik/plugins/parse_guard.hpp"

#include "core/parse_guard_internal.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::plugins {

namespace {

constexpr std::uint64_t kMemoryBase = std::uint64_t{4} << 20;
constexpr std::uint64_t kMemoryPerByte = 512;
constexpr std::uint64_t kCpuBaseNs = 1'000'000'000;
constexpr std::uint64_t kCpuNsPerByte = 10'000;
// The runtime calls back every hundred parse operations; the clock is read
// on every sixteenth call, the memory count on each.
constexpr unsigned kCallsPerClockRead = 16;

enum class Stop { None, Heredoc, Memory, Time };

struct Watch {
  ParseBudget budget;
  std::int64_t memory_start = 0;
  std::uint64_t cpu_start = 0;
  unsigned calls = 0;
  Stop stop = Stop::None;
};

// Returning true cancels the parse. The memory difference is signed because freeing blocks from
// before the start reading can take it below zero, which as an unsigned number would look
// enormous.
bool over_budget(TSParseState* state) {
  auto* w = static_cast<Watch*>(state->payload);
  if (ruby_heredoc_declined()) {
    w->stop = Stop::Heredoc;
  } else if (parse_memory_counter() - w->memory_start > static_cast<std::int64_t>(w->budget.memory_bytes)) {
    w->stop = Stop::Memory;
  } else if (++w->calls % kCallsPerClockRead == 0 &&
             platform::current_thread_cpu_ns() - w->cpu_start > w->budget.cpu_ns) {
    w->stop = Stop::Time;
  }
  return w->stop != Stop::None;
}

const char* read_source(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* source = static_cast<const std::string_view*>(payload);
  if (byte_index >= source->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(source->size() - byte_index);
  return source->data() + byte_index;
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MiB"; }

std::string cancelled(Stop stop, const ParseBudget& budget, std::size_t source_bytes) {
  const std::string size = " for " + std::to_string(source_bytes) + " bytes of source)";
  if (stop == Stop::Memory) return "parse cancelled: over its memory budget (" + mib(budget.memory_bytes) + size;
  return "parse cancelled: over its time budget (" + std::to_string(budget.cpu_ns / 1'000'000) +
         " ms of processor time" + size;
}

}  // namespace

// A source of 1 MiB gets 4 + 512 = 516 MiB and about 1 + 10.5 = 11.5 seconds; an empty one still
// gets 4 MiB and one second.
ParseBudget parse_budget_for(std::size_t source_bytes) {
  const std::uint64_t n = source_bytes;
  return ParseBudget{kMemoryBase + kMemoryPerByte * n, kCpuBaseNs + kCpuNsPerByte * n};
}

std::variant<TreePtr, std::string> parse_within_budget(TSParser* parser, std::string_view source,
                                                       const ParseBudget& budget) {
  // Counting is installed before the start reading, and the flag is cleared before parsing: a
  // refusal left by this thread's previous parse would otherwise end this one.
  count_parse_memory();
  ruby_heredoc_declined() = false;
  Watch watch;
  watch.budget = budget;
  watch.memory_start = parse_memory_counter();
  watch.cpu_start = platform::current_thread_cpu_ns();
  const TSInput input{&source, read_source, TSInputEncodingUTF8, nullptr};
  TreePtr tree(ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&watch, over_budget}));
  // A declined heredoc start late in the file may end the parse before the
  // next progress call.
  if (ruby_heredoc_declined()) watch.stop = Stop::Heredoc;
  if (watch.stop == Stop::None) return tree;
  // A tree can exist here when the heredoc was declined too late to cancel; the refusal still
  // wins.
  tree.reset();
  // The cancelled parse keeps its stacks for a resumption that never comes.
  ts_parser_reset(parser);
  if (watch.stop == Stop::Heredoc) return std::string(kRubyHeredocRefusal);
  return cancelled(watch.stop, budget, source.size());
}

}  // namespace vossik::plugins
