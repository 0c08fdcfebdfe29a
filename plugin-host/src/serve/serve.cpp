#include "vossik/plugin_host/serve.hpp"

#include <unistd.h>
#include <vossik_wasm_shim.h>

#include <algorithm>
#include <limits>

#include "grammar/grammar_internal.hpp"
#include "guest/guest_module_internal.hpp"
#include "guest/input_block_internal.hpp"
#include "serving_internal.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/plugin_host/contain.hpp"
#include "vossik/plugin_host/exit_status.hpp"
#include "vossik/plugin_host/precompile.hpp"

namespace vossik::plugin_host {
namespace {

using abi::EnvelopeKind;

// An instrumented module is larger than its input; this bounds the read.
constexpr std::uint64_t kMaxPrecompiledBytes = 4 * MAX_MODULE_BYTES;

int fail(int status, std::string_view what) {
  std::string line = "vossik-plugin-host: ";
  line += what;
  line += '\n';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

// Every kind the extractor names must be the grammar's public symbol of
// that name and kind.
std::optional<std::string> kind_table_mismatch(const std::vector<KindEntry>& kinds, const TSLanguage* language) {
  const std::uint32_t count = ts_language_symbol_count(language);
  for (const KindEntry& k : kinds) {
    const TSSymbol found = ts_language_symbol_for_name(language, k.name.data(),
                                                       static_cast<std::uint32_t>(k.name.size()), k.named);
    if (k.id >= count || found != k.id)
      return "the extractor's kind " + std::to_string(k.id) + " `" + k.name + "` is not the grammar's";
  }
  return std::nullopt;
}

struct Served {
  GuestModule guest;
  std::optional<Grammar> grammar;
};

// One request, judged into the envelope to write.
std::pair<EnvelopeKind, std::string> handle(const Served& served, const ServeCommand& command,
                                            std::string_view path, std::string_view text) {
  TSTree* tree = nullptr;
  vossik_wasm_shim_reset_memory_exhausted();
  if (served.grammar) {
    tree = served.grammar->parse(text);
    if (tree == nullptr)
      return {vossik_wasm_shim_memory_exhausted() ? EnvelopeKind::kMemoryDenied : EnvelopeKind::kTrapped, {}};
  }
  const std::string block =
      build_input_block(path, text, served.grammar ? served.grammar->language() : nullptr, tree);
  if (tree != nullptr) ts_tree_delete(tree);
  if (block.size() > std::numeric_limits<std::uint32_t>::max() || block.size() > command.memory_ceiling_bytes)
    return {EnvelopeKind::kMemoryDenied, {}};
  GuestOutcome outcome = served.guest.run(block, command.fuel, command.max_response_bytes);
  if (outcome.kind != EnvelopeKind::kFacts) return {outcome.kind, {}};
  return {EnvelopeKind::kFacts, abi::encode_fact_frame(outcome.payload)};
}

// Reads one frame whole before any work. False at the end of the input; a
// frame that is not a well-formed extraction request is answered with kind
// 9 and ends the loop (the stream cannot be trusted after it).
enum class Next { kServed, kEnd, kBroken };

Next serve_one(const Served& served, const ServeCommand& command, Responder& responder) {
  const std::string head_bytes = read_up_to(STDIN_FILENO, abi::REQUEST_HEAD_BYTES);
  if (head_bytes.empty()) return Next::kEnd;
  responder.begin_request();
  const auto head = abi::decode_request_head(head_bytes);
  if (head_bytes.size() < abi::REQUEST_HEAD_BYTES || !head || head->version != abi::REQUEST_MAJOR ||
      head->kind != abi::REQUEST_KIND_EXTRACT) {
    responder.answer(EnvelopeKind::kNonCanonical);
    return Next::kBroken;
  }
  // The text has to fit the guest's memory: a larger body is not read into
  // ours either.
  const std::uint64_t largest = command.memory_ceiling_bytes + 65536;
  if (head->body_length > largest) {
    std::uint64_t left = head->body_length;
    while (left > 0) {
      const std::string chunk = read_up_to(STDIN_FILENO, static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
      if (chunk.empty()) break;
      left -= chunk.size();
    }
    if (left > 0) {
      responder.answer(EnvelopeKind::kNonCanonical);
      return Next::kBroken;
    }
    responder.answer(EnvelopeKind::kMemoryDenied);
    return Next::kServed;
  }
  const std::string body = read_up_to(STDIN_FILENO, head->body_length);
  const auto request = abi::decode_request_body(body);
  if (body.size() < head->body_length || !request) {
    responder.answer(EnvelopeKind::kNonCanonical);
    return Next::kBroken;
  }
  auto [kind, answer] = handle(served, command, request->path, request->text);
  responder.answer(kind, answer);
  return Next::kServed;
}

}  // namespace

int serve(const ServeCommand& command) {
  // Both the extractor's memory and the grammar's stay under the ceiling.
  vossik_wasm_shim_set_memory_ceiling(command.memory_ceiling_bytes);
  auto bytes = platform::read_regular_file_capped(command.module, kMaxPrecompiledBytes);
  if (!bytes) return fail(EXIT_MODULE_UNAVAILABLE, bytes.error().one_line());
  auto guest = GuestModule::load(*bytes);
  if (!guest) return fail(EXIT_MODULE_UNAVAILABLE, guest.error().message());
  Served served{std::move(*guest), std::nullopt};
  if (command.grammar) {
    auto grammar = Grammar::load(*command.grammar, command.memory_ceiling_bytes);
    if (!grammar) return fail(EXIT_GRAMMAR_MALFORMED, grammar.error().one_line());
    if (auto mismatch = kind_table_mismatch(served.guest.kinds(), grammar->language()))
      return fail(EXIT_KIND_TABLE_MISMATCH, *mismatch);
    served.grammar = std::move(*grammar);
  }

  std::optional<std::chrono::milliseconds> budget;
  if (command.wall_clock_budget_ms)
    budget = std::chrono::milliseconds(std::min<std::uint64_t>(*command.wall_clock_budget_ms, 1ull << 40));
  Responder responder(STDOUT_FILENO, budget, command.parent_pid);
  if (!install_worker_filter(command.deny_network)) return fail(EXIT_MODULE_UNAVAILABLE, "the seccomp filter was refused");
  // From here on nothing but envelopes is written.
  for (;;) {
    const Next next = serve_one(served, command, responder);
    if (next == Next::kEnd) return EXIT_OK;
    if (next == Next::kBroken) return EXIT_OK;
  }
}

}  // namespace vossik::plugin_host
