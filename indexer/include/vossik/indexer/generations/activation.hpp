// Which plug-in packages take part in this process's index runs of a
// project: the activation text for the log and, when the activation holds any
// package at all (active, refused or requested without approval), the lane
// through which runs reach the plug-in workers. Shared by the command line and
// the daemon.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vossik/indexer/generations/generations.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::generations {

struct RefusedPackage {
  std::string package_id;
  std::string reason;  // the dotted reason code
  std::optional<std::string> witness;
};

struct UnapprovedRequest {
  std::string request;
  std::optional<std::string> digest;  // absent when unreadable
  std::string reason;
  std::string witness;
};

struct Activation {
  std::string text;  // "builtins only (no plugin package is active)"
  std::shared_ptr<const PluginHost> lane;
  std::size_t active = 0;
  std::vector<RefusedPackage> refused;
  std::vector<UnapprovedRequest> unapproved;
};

// The activation of `root`'s approved packages; an error says why this
// project's packages cannot be carried and how to repair it. No package can
// be active in this build.
Result<Activation> builtins_only_reason(const std::filesystem::path& root);

}  // namespace vossik::indexer::generations
