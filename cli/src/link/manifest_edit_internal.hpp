// Helpers of the `link` command shared by its source files.
#pragma once

#include <string>
#include <string_view>

namespace vossik::cli::link {

// A TOML basic string: double quotes, with quote, backslash and control
// characters escaped.

}  // namespace vossik::cli::link
