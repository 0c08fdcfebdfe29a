// A precompiled extractor module and one run of it per request, each in a
// store of its own so every request sees the guest freshly instantiated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "precompile/module_sections_internal.hpp"
#include "vossik/abi/frames.hpp"
#include "vossik/platform/error.hpp"

struct wasm_engine_t;
struct wasmtime_module;

namespace vossik::plugin_host {

struct GuestOutcome {
  abi::EnvelopeKind kind = abi::EnvelopeKind::kFacts;
  std::string payload;  // the emitted fact payload, for kind 1
};

class GuestModule {
 public:
  // Fails (exit 21) without the identity section, for another engine text
  // or format, or when the module breaks the guest contract.
  static Result<GuestModule> load(std::string_view cwasm);

  GuestModule(GuestModule&& other) noexcept;
  GuestModule& operator=(GuestModule&& other) noexcept;
  ~GuestModule();

  const std::vector<KindEntry>& kinds() const { return kinds_; }

  // Instantiates, hands the guest `input` through `vossik_alloc`, calls
  // `vossik_extract` and judges the run. `fuel` absent: the largest value.
  // A payload that with the fact frame's header exceeds
  // `max_response_bytes` is refused (kind 6).
  GuestOutcome run(std::string_view input, std::optional<std::uint64_t> fuel,
                   std::uint32_t max_response_bytes) const;

 private:
  GuestModule() = default;
  void release();

  wasm_engine_t* engine_ = nullptr;
  wasmtime_module* module_ = nullptr;
  std::vector<KindEntry> kinds_;
};

}  // namespace vossik::plugin_host
