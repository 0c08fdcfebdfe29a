// What both searches share when they fan out: the snapshot token over the
// searched projects, and the other checkouts of the searched roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/disclosures/empty_results_internal.hpp"
#include "main/index_server_internal.hpp"
#include "support/project_slots_internal.hpp"

namespace vossik::mcp_server {

// The snapshot token of the fan-out projects' indexes, read at once; none
// when any project reports no revision or its read fails.
std::optional<std::string> fan_out_snapshot_token(const std::vector<FanOutTarget>& projects);

// The same token for a first page the running call has just read: each
// project's revision taken from what the call read of its index when it
// read exactly one, the others read afresh at once.
std::optional<std::string> fan_out_page_token(const IndexServer& server, const std::vector<FanOutTarget>& projects);

// Other checkouts of the searched roots that no search visited.
std::optional<UnsearchedRoots> other_checkouts_of(const IndexServer& server, const std::vector<std::string>& names);

// The note of an empty result's `filtered` basis: `unfiltered` rows (`rows`,
// "symbol" or "file") match with every filter dropped, and the remedy names
// the filters `alone` whose dropping alone finds some.
std::string filtered_basis_note(std::uint64_t unfiltered, std::string_view rows, const std::vector<std::string>& alone);

}  // namespace vossik::mcp_server
