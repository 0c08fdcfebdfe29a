// Texts the daemon makes from what a peer sent (a malformed frame's decoder
// message, a method name, the message of a query that failed) reach its log
// and panic reports. A client that sends the right token in a frame that
// then breaks (a stray control byte after it, an unterminated string) must
// not find that token written down there, whoever may read the log later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vossik::daemon {

// Runs of this many hexadecimal digits or more are taken out: the token is
// 32 of them, and half of it is already too much to give away.
inline constexpr std::size_t kRedactedHexRun = 16;

// `text` without the JSON reader's "; last read: '…'" quote of the raw input
// (the position after it stays) and with every run of `kRedactedHexRun` or
// more hexadecimal digits replaced by "<redacted>".
std::string redact_request_text(std::string_view text);

}  // namespace vossik::daemon
