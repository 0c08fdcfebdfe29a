// The package tests' names for the demo package's shared fixtures: raw
// containers with any header and table, so that each reader rule can be
// broken on its own, and the manifest that passes every check.
#pragma once

#include <string>

#include "vossik/testing/demo_package.hpp"

namespace vossik::package::testing {

using vossik::testing::outcome;
using vossik::testing::raw_container;
using vossik::testing::RawHeader;
using vossik::testing::replaced;

// A manifest that passes every check, for tests to break one rule at a time
// (by replacing one of its lines or appending a section).
inline const std::string& kValidManifest = vossik::testing::kDemoManifest;

}  // namespace vossik::package::testing
