// The package tests' names for the shared store fixtures: a temporary user
// store, test publisher keys whose seeds the tests hold, and a small signed
// package to install.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "package_test_support.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::package::testing {

namespace fs = std::filesystem;

using EnvGuard = vossik::testing::ScopedEnv;
using StoreTempDir = vossik::testing::ScratchDir;

// The keys, signatures, anchors and the demo package.
using namespace vossik::testing;

inline void write_bytes(const fs::path& path, std::string_view bytes) { vossik::testing::write_file(path, bytes); }
inline std::string read_bytes(const fs::path& path) { return vossik::testing::read_file(path); }

}  // namespace vossik::package::testing
