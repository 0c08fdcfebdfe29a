/*
 * Passes the program's arguments to run_program and returns its status.
 */
#include "vossik/plugin_host/program.hpp"

int main(int argc, char** argv) { return vossik::plugin_host::run_program(argc, argv); }
