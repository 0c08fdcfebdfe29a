// Reading a reply text without building a JSON value: whether it is in the
// reply writer's own form, its top-level members as key and value text, and
// every string value at any depth, decoded. The call pipeline reads a typed
// reply this way instead of parsing it and writing it again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::mcp_server {

struct ReplyTextMember {
  std::string key;
  std::string_view value;  // the value's text, a view into the scanned text
};

struct ReplyTextScan {
  std::vector<ReplyTextMember> members;  // in text order
  const ReplyTextMember* find(std::string_view key) const;
};

// The top-level members of an object text that is exactly what the reply
// writer (`write_reply_text`) writes for the value it holds: compact, the
// writer's escapes and number forms, no key twice in one object, nested at
// most `max_depth` levels (the object itself is level 1). Reading such a
// text and writing it again gives the same bytes, so members may be
// appended to it in place of that round. None for any other text.
std::optional<ReplyTextScan> scan_reply_text(std::string_view text, std::size_t max_depth);

// Calls `visit` for every string value of a text that `scan_reply_text`
// accepts (never for keys), depth first, with the key of the member it is
// the value of (empty for an array element).
using ReplyStringVisitor = std::function<void(std::string_view member_key, std::string_view value)>;
void for_each_reply_string(std::string_view text, const ReplyStringVisitor& visit);

}  // namespace vossik::mcp_server
