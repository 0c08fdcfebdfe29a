// Who activates a project's approved packages: the daemon serving the
// project, the command itself when none does, or nobody knows (the probe
// failed). Every command that writes an approval names it, and only a
// command with no daemon beside it may switch generations itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace vossik::indexer::generations {

struct NoDaemon {};
struct DaemonOwner {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};
struct Undetermined {
  std::string message;
};
using ActivationOwner = std::variant<NoDaemon, DaemonOwner, Undetermined>;

// The `activation_owner` text: "this command (no daemon is serving this
// project)", "the running daemon (pid .., port ..) — ...", "UNDETERMINED
// (..) — ...".
std::string describe_index_writer(const ActivationOwner& owner);
// The `writer_lock` text: how long a generation switch may hold the index
// (predicted from its row count), or that this command takes none.
std::string promotion_switch_notice(const std::filesystem::path& index, const ActivationOwner& owner);

}  // namespace vossik::indexer::generations
