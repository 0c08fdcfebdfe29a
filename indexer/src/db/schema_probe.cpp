/*
 * Reads the schema version of an index database over a read-only connection, turning a failure at
 * any step into the same empty result.
 */
#include <system_error>

#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::db {

std::optional<std::uint32_t> probe_stored_schema_version(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec) || ec) return std::nullopt;
  if (!platform::is_valid_utf8(db_path.native())) return std::nullopt;
  auto conn = open_index_db_read_only(db_path);
  if (!conn.ok()) return std::nullopt;
  auto version = read_schema_version(conn.value());
  // 4294967295 still fits the cast below; 4294967296 would wrap to 0, so it gives none.
  if (!version.ok() || version.value() < 0 || version.value() > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(version.value());
}

}  // namespace vossik::indexer::db
