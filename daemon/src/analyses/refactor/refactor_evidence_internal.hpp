// What speaks for and against deleting or renaming one symbol: resolved
// uses, same-name references the resolver left unlinked, collisions of a
// new name, edit sites, unexplained text occurrences and the inherited
// member blind spot, with sorted reason codes. Neither engine decides; both
// answer nothing for an id without a symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::int64_t kResolvedHandleLimit = 20;
inline constexpr std::int64_t kOrphanLimit = 20;
inline constexpr std::size_t kCollisionCandidateLimit = 501;
inline constexpr std::size_t kCollisionHandleLimit = 20;
inline constexpr std::int64_t kEditSiteLimit = 40;
inline constexpr int kRoleParentWalkLimit = 64;

struct SymbolSubject {
  std::string name;
  std::string path;
  std::string lang;
  std::int64_t file_id = 0;
};

Result<std::optional<SymbolSubject>> load_symbol_subject(indexer::db::Connection& conn, const GenerationScope& scope,
                                                         std::int64_t symbol_id);

Result<std::optional<SafeDeleteResp>> safe_delete_evidence(indexer::db::Connection& conn, std::int64_t symbol_id);
Result<std::optional<CheckRenameResp>> check_rename_evidence(indexer::db::Connection& conn, std::int64_t symbol_id,
                                                             const std::string& new_name);

}  // namespace vossik::daemon
