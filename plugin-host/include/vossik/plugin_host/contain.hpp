// The worker's own containment once start-up is done: a seccomp filter that
// ends the process (SIGSYS) on any system call the serving loop does not
// need. No file opening, no process creation (threads only), no program
// execution, no tracing, and no sockets unless network use is allowed.
#pragma once

namespace vossik::plugin_host {

// Installs the filter on the calling process (after no-new-privileges);
// false when the kernel refused it. It cannot be lifted again.
bool install_worker_filter(bool deny_network);

}  // namespace vossik::plugin_host
