// Helpers shared by the migration bodies from version 50 on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "migrations/bodies_internal.hpp"

namespace vossik::indexer::migrations {

// ["a", "b"]: a bracketed list of quoted names, as refusals print them.
std::string name_list(const std::vector<std::string>& names);

// The columns of the table's single UNIQUE constraint; refuses when the table
// has none or several.
db::IndexResult<std::vector<std::string>> unique_key_columns(Connection& tx, int version, std::string_view words,
                                                             std::string_view table);
// The primary-key columns, in key order.
db::IndexResult<std::vector<std::string>> primary_key_columns(Connection& tx, std::string_view table);

// Adds `column` when missing, then refuses when it still is:
// "m00NN <words>: `table.column` was not added".
IndexStatus add_column_checked(Connection& tx, int version, std::string_view words, std::string_view table,
                               std::string_view column, std::string_view declaration);

}  // namespace vossik::indexer::migrations
