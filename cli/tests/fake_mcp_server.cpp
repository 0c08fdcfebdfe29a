// A scripted stand-in for `vossik-mcp` that `vossik query` tests start in its
// place. It answers the n-th request (a line carrying an "id") with the n-th
// block of the file named by VOSSIK_FAKE_MCP_REPLIES (blocks separated by a
// line "----"), written verbatim. A block line "@hang" makes it ignore the
// end of its input and wait to be killed; "@close" closes its output at once.
// VOSSIK_FAKE_MCP_LOG receives "pid <pid>", its arguments and every line read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* replies_path = std::getenv("VOSSIK_FAKE_MCP_REPLIES");
  const char* log_path = std::getenv("VOSSIK_FAKE_MCP_LOG");
  std::ofstream log;
  if (log_path != nullptr) log.open(log_path, std::ios::app);
  log << "pid " << ::getpid() << "\n";
  for (int i = 1; i < argc; ++i) log << "arg " << argv[i] << "\n";
  log.flush();

  std::vector<std::string> blocks(1);
  if (replies_path != nullptr) {
    std::ifstream in(replies_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "----")
        blocks.emplace_back();
      else
        blocks.back() += line + "\n";
    }
  }

  std::size_t answered = 0;
  std::string line;
  bool hang = false;
  while (std::getline(std::cin, line)) {
    log << "line " << line << "\n";
    log.flush();
    if (line.find("\"id\"") == std::string::npos) continue;
    std::string block = answered < blocks.size() ? blocks[answered] : "";
    ++answered;
    std::istringstream lines(block);
    std::string out;
    while (std::getline(lines, out)) {
      if (out == "@hang") {
        hang = true;
      } else if (out == "@close") {
        std::fflush(stdout);
        ::close(1);
      } else {
        std::fputs((out + "\n").c_str(), stdout);
      }
    }
    std::fflush(stdout);
  }
  while (hang) ::pause();
  return 0;
}
