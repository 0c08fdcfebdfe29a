// A program that registers temporary paths and waits for a signal.
//
// Usage: signal_removal_program <mode> <kept dir> <removed dir> <removed file>
// Creates the three paths (a file inside each directory), registers all
// three, releases <kept dir> again, prints "ready" and sleeps. <mode> is
// "default" (no handler: the signal ends the process the default way) or
// "handler" (a handler removes the registered paths and exits 130, as the
// command line does).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "vossik/platform/removed_on_signal.hpp"
#include "vossik/platform/signals.hpp"

namespace fs = std::filesystem;
using namespace vossik;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  if (!platform::init_signal_handling().ok()) return 3;
  const std::string_view mode = argv[1];
  if (mode == "handler") {
    auto installed = platform::install_termination_handler([](int) {
      platform::remove_registered_paths();
      ::_exit(130);
    });
    if (!installed.ok()) return 4;
  }
  const fs::path kept = argv[2], removed = argv[3], file = argv[4];
  for (const fs::path& dir : {kept, removed}) {
    fs::create_directories(dir / "nested");
    std::ofstream(dir / "nested" / "payload") << "bytes\n";
  }
  std::ofstream(file) << "bytes\n";

  platform::RemovedOnSignal kept_guard(kept);
  platform::RemovedOnSignal removed_guard(removed);
  platform::RemovedOnSignal file_guard(file);
  // A guard handed on keeps its registration; the moved-from one owns none.
  platform::RemovedOnSignal moved = std::move(removed_guard);
  removed_guard.release();
  kept_guard.release();

  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
