#pragma once

namespace vossik::mcp_server {

// The `vossik-mcp` program entry; returns the process exit status.
int main(int argc, char** argv);

}  // namespace vossik::mcp_server
