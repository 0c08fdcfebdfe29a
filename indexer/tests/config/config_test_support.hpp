// Temporary directories and environment overrides for the configuration tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::indexer::config::testing {

class TempDir : public vossik::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("vossik-config") {}

  // `create_directories` makes missing parents and accepts a directory that exists. Pass a
  // relative name: `operator/` drops the scratch root when its right side is absolute.
  std::filesystem::path mkdir(const std::string& relative) const {
    auto p = path() / relative;
    std::filesystem::create_directories(p);
    return p;
  }

  // Returns the joined path, so a test can pass it on at once.
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const {
    auto p = path() / relative;
    vossik::testing::write_file(p, bytes);
    return p;
  }
};

using vossik::testing::ScopedEnv;

}  // namespace vossik::indexer::config::testing
