/*
 * Forwards the arguments unchanged and returns the daemon's result as exit status.
 */
#include "vossik/daemon/main.hpp"

int main(int argc, char** argv) { return vossik::daemon::main(argc, argv); }
