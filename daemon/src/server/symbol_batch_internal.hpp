// The size of one `get_symbols` request, shared by the daemon that refuses
// more and the client that slices a longer list.
#pragma once

#include <cstddef>

namespace vossik::daemon::rpc {

// Their rows stay far below the frame cap.
inline constexpr std::size_t MAX_GET_SYMBOLS_IDS = 1024;

}  // namespace vossik::daemon::rpc
