// The daemon's watch over what plug-in activation reads for its project: the
// approval record, the store files of the approved digests, the trust
// anchors and the in-tree package requests. It does not watch those files;
// the main loop polls, and each poll renders everything into one text
// (`activation_inputs_snapshot`) that is compared with the previous one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "queries/plugins/activation_offers_internal.hpp"

namespace vossik::daemon {

// One line per input (no line feed after the last); none when an input could
// not be read for a reason other than its absence.
std::optional<std::string> activation_inputs_snapshot(const StoreState& store, const std::filesystem::path& root);

struct ApprovalWatch {
  std::filesystem::path root;
  StoreState store;
  std::optional<std::string> last;
};

// Never fails: an unusable store is kept in `store` and shows in the text.
ApprovalWatch watch_approval_inputs(const std::filesystem::path& root);
// True exactly when a new snapshot could be taken and differs from the kept
// one (also when none was kept), which it then replaces.
bool approval_inputs_changed(ApprovalWatch& watch);

}  // namespace vossik::daemon
