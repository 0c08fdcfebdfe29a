// The package's grammar, loaded through tree-sitter's WASM store (the
// runtime shim over WABT) and checked against the ABI range the package
// accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "vossik/platform/error.hpp"
#include "vossik/plugin_host/command_line.hpp"

namespace vossik::plugin_host {

// The largest grammar module read.
inline constexpr std::uint64_t MAX_GRAMMAR_BYTES = 67108864;

class Grammar {
 public:
  // Reads and instantiates the grammar; its memory gets at most
  // `memory_ceiling_bytes`. Fails (exit 22) when it cannot be read, has no
  // entry point `tree_sitter_<name>`, or speaks an ABI outside both the
  // package's range and what this runtime drives.
  static Result<Grammar> load(const GrammarOptions& options, std::uint64_t memory_ceiling_bytes);

  Grammar(Grammar&& other) noexcept;
  Grammar& operator=(Grammar&& other) noexcept;
  ~Grammar();

  const TSLanguage* language() const { return language_; }
  // The tree, or null when the grammar's code failed (trapped or ran out of
  // memory) during the parse.
  TSTree* parse(std::string_view text) const;

 private:
  Grammar() = default;
  void release();

  wasm_engine_t* engine_ = nullptr;
  const TSLanguage* language_ = nullptr;
  TSParser* parser_ = nullptr;  // owns the WASM store
};

}  // namespace vossik::plugin_host
