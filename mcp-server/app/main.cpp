/*
 * Hands the process arguments to the library entry and returns its status.
 */
#include "vossik/mcp_server/main.hpp"

int main(int argc, char** argv) { return vossik::mcp_server::main(argc, argv); }
