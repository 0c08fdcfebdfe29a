// The snapshot identity of an index, as read evidence and the status
// replies carry it.
#pragma once

#include <cstdint>
#include <string>

#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// One committed state of one index: two equal revisions name the same state.
struct ContentRevision {
  std::string incarnation;   // 32 lower-case hex digits, fixed for the life of the index
  std::string commit_nonce;  // 32 lower-case hex digits, renewed with every content commit
  std::int64_t revision = 0;
  friend bool operator==(const ContentRevision&, const ContentRevision&) = default;
};

template <>
struct WireRecord<ContentRevision> : WireTable<ContentRevision> {
  static constexpr std::string_view name = "ContentRevision";
  static constexpr auto fields = std::tuple{
      field<&R::incarnation>("incarnation"),
      field<&R::commit_nonce>("commit_nonce"),
      field<&R::revision>("revision"),
  };
};

}  // namespace vossik::daemon
