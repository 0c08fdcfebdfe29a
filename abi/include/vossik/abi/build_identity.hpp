// What this build speaks to a worker program, shared by the three programs
// and the worker program itself, so a program and its worker can never
// disagree about the numbers: the `--abi-report` layout and the versions of
// the fact, guest and request formats, and the engine that runs extractors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vossik/abi/frames.hpp"
#include "vossik/abi/record.hpp"

namespace vossik::abi {

// The release version, and the release version with the short source
// revision.
inline constexpr std::string_view PROGRAM_VERSION = "0.32.2";
inline constexpr std::string_view PROGRAM_BUILD = "0.32.2 (1f6430f)";

// Layout of the `--abi-report` text.
inline constexpr std::uint16_t REPORT_LAYOUT = 2;
// Guest ABI major of the extractor modules.
inline constexpr std::uint16_t GUEST_ABI_MAJOR = 2;

// The WebAssembly runtime's name and version.
inline constexpr std::string_view ENGINE_TEXT = "wabt 1.0.32";
// The runtime settings that matter for reproducible extraction.
inline constexpr std::string_view ENGINE_FLAGS =
    "epoch=1;fuel=1;stack=1048576;rsimd=0;rsimd_det=1;multimem=0;backtrace=0";

// "report=2;fact=1.2;guest=2;request=1".
std::string plugin_host_abi_text();

}  // namespace vossik::abi
