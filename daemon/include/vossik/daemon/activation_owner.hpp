// The activation owner of a project, probed from its daemon registration.
#pragma once

#include <filesystem>

#include "vossik/indexer/generations/activation_owner.hpp"

namespace vossik::daemon {

// A live daemon with its pid and port, no daemon, or why the probe failed.
indexer::generations::ActivationOwner probe_activation_owner(const std::filesystem::path& root);

}  // namespace vossik::daemon
