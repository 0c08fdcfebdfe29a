/*
 * Builds the ABI summary from the shared constants, so changing one changes the text.
 */
#include "vossik/abi/build_identity.hpp"

#include <fmt/format.h>

namespace vossik::abi {

std::string plugin_host_abi_text() {
  return fmt::format("report={};fact={}.{};guest={};request={}", REPORT_LAYOUT, ABI_MAJOR, FACT_MINOR,
                     GUEST_ABI_MAJOR, REQUEST_MAJOR);
}

}  // namespace vossik::abi
