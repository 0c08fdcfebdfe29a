/*
 * Rejects a database path whose text is not valid UTF-8 or holds an embedded NUL, testing the
 * encoding first and returning an empty status otherwise.
 */
#include "db/utf8_path_internal.hpp"

#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::db {

IndexStatus check_db_path_text(std::string_view path) {
  if (!vossik::platform::is_valid_utf8(path)) {
    return IndexError::refusal("Invalid path: the database path is not valid UTF-8");
  }
  if (path.find('\0') != std::string_view::npos) {
    return IndexError::refusal("Invalid path: the database path contains a NUL character");
  }
  return {};
}

}  // namespace vossik::indexer::db
