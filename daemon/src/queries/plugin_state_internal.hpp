// The project's plug-in state as the status queries read it. Its name is
// the project root, which becomes the read pool's evidence key when the
// state is attached. The package reports and extractor set join it with the
// plug-in state queries.
#pragma once

#include <string>

namespace vossik::daemon {

struct ProjectPluginState {
  explicit ProjectPluginState(std::string name) : name(std::move(name)) {}
  const std::string name;
};

}  // namespace vossik::daemon
