// `--precompile`: an extractor module validated, checked against the guest
// contract and instrumented (fuel counter, memory-grow guard), with a
// `vossik.cwasm` section naming the engine and the input's SHA-256. The same
// input always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"

namespace vossik::plugin_host {

// The largest extractor module accepted, the same bound the package side
// stages.
inline constexpr std::uint64_t MAX_MODULE_BYTES = 8388608;

// The instrumented module, or what is wrong with the module, in one line.
Result<std::string> precompile_module(std::string_view wasm);

// Reads IN, writes OUT atomically with mode 0600; the exit status (0, 23 for
// a fault of the module, 1 when IN cannot be read or OUT written).
int precompile_file(const std::filesystem::path& in, const std::filesystem::path& out);

}  // namespace vossik::plugin_host
