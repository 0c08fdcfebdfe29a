/*
 * Builds the build report as plain text, one key=value line at a time in a fixed order. Every
 * value comes from a constant in the abi namespace, so the text is the same on each call within
 * one build.
 */
#include <fmt/format.h>

#include "vossik/abi/build_identity.hpp"
#include "vossik/plugin_host/command_line.hpp"

namespace vossik::plugin_host {

std::string abi_report_text() {
  std::string out;
  out += fmt::format("version={}\n", abi::PROGRAM_VERSION);
  out += fmt::format("build={}\n", abi::PROGRAM_BUILD);
  out += fmt::format("engine={}\n", abi::ENGINE_TEXT);
  out += fmt::format("engine_flags={}\n", abi::ENGINE_FLAGS);
  out += fmt::format("report={}\n", abi::REPORT_LAYOUT);
  out += fmt::format("fact_major={}\n", abi::ABI_MAJOR);
  out += fmt::format("fact_minor={}\n", abi::FACT_MINOR);
  out += fmt::format("guest_major={}\n", abi::GUEST_ABI_MAJOR);
  out += fmt::format("request_major={}\n", abi::REQUEST_MAJOR);
  return out;
}

}  // namespace vossik::plugin_host
