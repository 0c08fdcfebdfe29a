#pragma once

namespace vossik::cli {

// The `vossik` program: parses the command line, sets up logging, dispatches
// the command and returns the process exit status.
int main(int argc, char** argv);

}  // namespace vossik::cli
