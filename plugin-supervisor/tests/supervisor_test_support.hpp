// The scripted fake worker and the files its scripts name.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vossik/plugin_supervisor/supervise.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::plugin_supervisor::testing {

namespace fs = std::filesystem;

inline const fs::path kFakeHost = VOSSIK_FAKE_PLUGIN_HOST;

class TempDir : public vossik::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("vossik-supervisor") {}
  fs::path write(const std::string& name, const std::string& bytes) const {
    const fs::path file = path() / name;
    vossik::testing::write_file(file, bytes);
    return file;
  }
};

// The lane's policy with windows short enough for tests.
inline HostPolicy test_policy() {
  HostPolicy policy;
  policy.fuel_budget = 20000000000ull;
  policy.wall_clock_budget = std::chrono::seconds(30);
  policy.restart_failures_before_backoff = 3;
  policy.restart_failures_before_quarantine = 8;
  policy.call_deadline = std::chrono::seconds(5);
  return policy;
}

// The key of a package (its digest text).
inline const std::string kKey = "sha256:" + std::string(64, 'a');

}  // namespace vossik::plugin_supervisor::testing
