/*
 * Loads a tree-sitter grammar from a WASM file and parses text with it. Loading builds the engine,
 * store, parser and language in that order, inside a Grammar whose destructor cleans up when a
 * later step fails. The ABI is checked last, because only a loaded language can report it.
 */
#include "grammar_internal.hpp"

#include <fmt/format.h>
#include <vossik_wasm_shim.h>
#include <wasm.h>

#include "vossik/platform/fs.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::plugin_host {
namespace {

// Copies the C string before freeing it, and clears the pointer so that a second call cannot free
// it again.
std::string take_message(TSWasmError& error) {
  std::string text = error.message != nullptr ? error.message : "unknown error";
  std::free(error.message);
  error.message = nullptr;
  return text;
}

}  // namespace

Result<Grammar> Grammar::load(const GrammarOptions& options, std::uint64_t memory_ceiling_bytes) {
  auto bytes = platform::read_regular_file_capped(options.path, MAX_GRAMMAR_BYTES);
  if (!bytes) return std::move(bytes).error().context("reading the grammar");

  vossik_wasm_shim_set_memory_ceiling(memory_ceiling_bytes);
  Grammar g;
  g.engine_ = wasm_engine_new();
  TSWasmError error{TSWasmErrorKindNone, nullptr};
  TSWasmStore* store = ts_wasm_store_new(g.engine_, &error);
  if (store == nullptr) return Error("starting the grammar runtime: " + take_message(error));
  g.parser_ = ts_parser_new();
  // The parser owns the store from here on, so no later path deletes the store itself.
  ts_parser_set_wasm_store(g.parser_, store);
  g.language_ = ts_wasm_store_load_language(store, options.name.c_str(), bytes->data(),
                                            static_cast<std::uint32_t>(bytes->size()), &error);
  if (g.language_ == nullptr) return Error("loading the grammar: " + take_message(error));

  const std::uint32_t abi = ts_language_abi_version(g.language_);
  // The package's range is tested first: with 13 to 14 accepted, a grammar of ABI 15 stops here
  // whatever the runtime drives.
  if (abi < options.abi_min || abi > options.abi_max)
    return Error(fmt::format("the grammar speaks ABI {}, the package accepts {} to {}", abi, options.abi_min,
                             options.abi_max));
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION ||
      !ts_parser_set_language(g.parser_, g.language_))
    return Error(fmt::format("the grammar speaks ABI {}, this runtime drives {} to {}", abi,
                             TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION));
  return g;
}

Grammar::Grammar(Grammar&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
      language_(std::exchange(other.language_, nullptr)),
      parser_(std::exchange(other.parser_, nullptr)) {}

Grammar& Grammar::operator=(Grammar&& other) noexcept {
  if (this != &other) {
    // Without the self-assignment test this would destroy the very handles about to be taken over.
    release();
    engine_ = std::exchange(other.engine_, nullptr);
    language_ = std::exchange(other.language_, nullptr);
    parser_ = std::exchange(other.parser_, nullptr);
  }
  return *this;
}

Grammar::~Grammar() { release(); }

void Grammar::release() {
  // The parser goes first because its store was made on the engine, which must outlive it.
  if (parser_ != nullptr) ts_parser_delete(parser_);
  if (language_ != nullptr) ts_language_delete(language_);
  if (engine_ != nullptr) wasm_engine_delete(engine_);
  parser_ = nullptr;
  language_ = nullptr;
  engine_ = nullptr;
}

// The null old tree asks for a full parse. The caller owns the result. The shared parser is
// changed by a parse although the method is const, so parses on one Grammar must not overlap.
TSTree* Grammar::parse(std::string_view text) const {
  return ts_parser_parse_string(parser_, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
}

}  // namespace vossik::plugin_host
