// A fresh directory under the system temp location, removed afterwards.
#pragma once

#include "vossik/testing/scratch_dir.hpp"

namespace vossik::platform::testing {

using TempDir = vossik::testing::ScratchDir;

}  // namespace vossik::platform::testing
