// Checks on a database path's text before SQLite sees it.
#pragma once

#include <string_view>

#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

// Refuses a path that is not valid UTF-8 or that contains a NUL character.
IndexStatus check_db_path_text(std::string_view path);

}  // namespace vossik::indexer::db
