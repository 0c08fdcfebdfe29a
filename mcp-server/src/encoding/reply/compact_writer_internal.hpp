// The compact struct writer: typed reply records are written member by
// member straight into the reply text, without building a JSON value first.
// Number and string forms are the core writer's (shortest round-trip floats
// with ".0" on whole values, NaN and infinities as null, only the listed
// escapes); the daemon writes its short replies with the same writer.
#pragma once

#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {

using CompactWriter = core::JsonTextWriter;

}  // namespace vossik::mcp_server
