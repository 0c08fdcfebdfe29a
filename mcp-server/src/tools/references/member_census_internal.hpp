// The member census of a type that has no callers: call edges attach to a
// type's members, so the census counts the type's declarations (Rust `impl`
// blocks, partial and reopened classes) and names the members with callers.
#pragma once

#include <optional>
#include <string_view>

#include "encoding/disclosures/trust_blocks_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kDeclarationSearchLimit = 200;
inline constexpr std::size_t kDeclarationCap = 16;
inline constexpr std::size_t kMemberCallersShown = 10;

bool is_type_kind(std::string_view kind);

// None when the row is not a type (or has no id). Failures inside only make
// the census a floor.
std::optional<MemberCensus> take_member_census(daemon::IndexBackend& backend, const daemon::SymbolRow& type);

}  // namespace vossik::mcp_server
