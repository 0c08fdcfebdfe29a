// Shared inside the platform library only.
#pragma once

#include <string_view>

namespace vossik::platform::detail {

// Reports an exception caught on a thread through the panic hook.
void report_thread_panic(std::string_view thread_name, std::string_view what);

}  // namespace vossik::platform::detail
