// `--serve`: load the precompiled extractor and the grammar, check the two
// against each other, contain the process, then answer one envelope per
// request frame until the input ends.
#pragma once

#include "vossik/plugin_host/command_line.hpp"

namespace vossik::plugin_host {

// The exit status.
int serve(const ServeCommand& command);

}  // namespace vossik::plugin_host
