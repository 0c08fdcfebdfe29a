// The refusals a daemon answers instead of a call, as the client words
// them: a read while the project's first index is being built, and a
// connection beyond the daemon's connection limit. Each text starts with a
// fixed phrase that `call_records.hpp` finds again in the error a tool gets.
#pragma once

#include <string>
#include <string_view>

namespace vossik::daemon::client {

// "the daemon is building this project's first index: " + `progress`.
std::string first_index_refusal_text(std::string_view progress);

// "the daemon is at its connection limit: " + the daemon's own text.
std::string connection_limit_text(std::string_view message);

}  // namespace vossik::daemon::client
