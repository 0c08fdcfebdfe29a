// Stable symbol handles: a symbol's project, path, identity, kind and
// signature fingerprints in one text that survives re-indexing, unlike the
// numeric id. "vsh2_"/"vsh3_" (with the checkout's workspace identity)
// followed by unpadded URL-safe base64 of the fields joined by U+001F.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vossik::core {

struct StableHandle {
  int version = 0;  // 1, 2 or 3
  std::string project;
  std::string path;
  std::string identity;      // qualified name when non-empty, else name
  std::string kind;
  std::string fingerprints;  // "{signature}.{shape}", not split here
  std::optional<std::string> workspace_id;  // version 3 only
};

enum class HandleDecodeError {
  UnsupportedVersion,  // too short for a prefix, or an unknown prefix
  Malformed,           // a known prefix (or too long) that does not decode
};

inline constexpr std::size_t kStableHandleMaxBytes = 4096;

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Unpadded URL-safe base64; none for a character outside the alphabet or a
// final group of one character.
std::optional<std::string> base64url_decode(std::string_view text);

// Never fails. An absent signature fingerprints as the empty text.
std::string encode_stable_handle(const std::optional<std::string>& workspace_id, std::string_view project,
                                 std::string_view path, std::string_view identity, std::string_view kind,
                                 const std::optional<std::string>& signature);

std::variant<StableHandle, HandleDecodeError> decode_stable_handle(std::string_view text);

}  // namespace vossik::core
