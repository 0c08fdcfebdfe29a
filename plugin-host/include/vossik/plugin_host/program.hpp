// The entry of `vossik-plugin-host`.
#pragma once

namespace vossik::plugin_host {

int run_program(int argc, char** argv);

}  // namespace vossik::plugin_host
