// Guest ABI 2 as a module must show it, and the precompilation's rewriting
// of a module that does: a fuel counter charged at function entries and loop
// headers, and a guard that remembers every memory grow the ceiling refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wabt/feature.h>
#include <wabt/cast.h>
#include <wabt/ir.h>

#include "module_sections_internal.hpp"

namespace vossik::plugin_host {

inline constexpr std::string_view EMIT_MODULE = "vossik";
inline constexpr std::string_view EMIT_FIELD = "emit";
inline constexpr std::string_view EXPORT_ABI_VERSION = "vossik_abi_version";
inline constexpr std::string_view EXPORT_ALLOC = "vossik_alloc";
inline constexpr std::string_view EXPORT_EXTRACT = "vossik_extract";
inline constexpr std::string_view EXPORT_INITIALIZE = "_initialize";
inline constexpr std::string_view EXPORT_MEMORY = "memory";
// What the instrumentation exports; a guest's own names never start with
// the reserved prefix.
inline constexpr std::string_view RESERVED_EXPORT_PREFIX = "vossik.";
inline constexpr std::string_view EXPORT_FUEL = "vossik.fuel";
inline constexpr std::string_view EXPORT_GROW_DENIED = "vossik.grow_denied";

// The one feature set modules are read, validated and run under.
wabt::Features guest_features();

// What breaks the contract, in one line; none when the module keeps it. A
// precompiled module carries its identity section, an input must not.
std::optional<std::string> guest_contract_fault(const wabt::Module& module,
                                                const std::vector<CustomSection>& sections, bool precompiled);

struct Instrumentation {
  std::uint32_t fuel_global = 0;
  std::uint32_t grow_denied_global = 0;
};

// Rewrites the module in place. The fuel counter (mutable i64, exported as
// `vossik.fuel`) traps the guest when a charge takes it below zero; the
// denied flag (mutable i32, `vossik.grow_denied`) is set by the guard that
// replaces every `memory.grow`.
Instrumentation instrument_module(wabt::Module& module);

}  // namespace vossik::plugin_host
