#pragma once

namespace vossik::daemon {

// The `vossik-daemon` program entry; returns the process exit status.
int main(int argc, char** argv);

}  // namespace vossik::daemon
