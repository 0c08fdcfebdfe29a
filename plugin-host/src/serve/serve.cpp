#include "vossik/plugin_host/serve.hpp"

#include "vossik/plugin_host/exit_status.hpp"

namespace vossik::plugin_host {

int serve(const ServeCommand&) { return EXIT_MODULE_UNAVAILABLE; }

}  // namespace vossik::plugin_host
