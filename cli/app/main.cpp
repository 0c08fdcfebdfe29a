/*
 * Hands the process arguments to cli::main and returns its status unchanged.
 */
#include "vossik/cli/main.hpp"

int main(int argc, char** argv) { return vossik::cli::main(argc, argv); }
