// An INSERT of many rows per statement: multi-row VALUES lists of a few
// fixed sizes, largest first, down to single rows. A chunk of rows costs one
// statement run instead of one per row, which is what per-row statements
// over many rows spend most of their time on (and a statement that writes a
// table with triggers keeps a statement journal holding a copy of each page
// it touches, once per statement). The rows and their order are the same.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::db {

class ChunkedInsert {
 public:
  // `head` is the statement up to VALUES ("INSERT INTO t (a, b) VALUES ");
  // `sizes` the rows per statement, largest first, ending with 1; `tail`
  // follows the rows (an upsert clause).
  ChunkedInsert(std::string_view head, int columns, std::initializer_list<std::size_t> sizes,
                std::string_view tail = {})
      : columns_(columns) {
    for (std::size_t rows : sizes) {
      std::string sql(head);
      for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (int c = 0; c < columns; ++c) sql += c == 0 ? "?" : ", ?";
        sql += ')';
      }
      sql.append(tail);
      chunks_.push_back({rows, std::move(sql)});
    }
  }

  // Calls `bind_row(statement, first parameter, row index)` for rows 0..n-1
  // in order and runs one statement per chunk. Text may be bound without a
  // copy: each statement runs before the next rows are bound.
  template <class BindRow>
  IndexStatus run(Connection& conn, std::size_t n, BindRow&& bind_row) const {
    const std::size_t max_params = max_parameters(conn);
    std::size_t done = 0;
    for (const Chunk& chunk : chunks_) {
      if (chunk.rows > 1 && chunk.rows * static_cast<std::size_t>(columns_) > max_params) continue;
      if (n - done < chunk.rows) continue;
      VOSSIK_TRY_ASSIGN(Statement st, conn.prepare(chunk.sql));
      while (n - done >= chunk.rows) {
        st.reset();
        int param = 1;
        for (std::size_t r = 0; r < chunk.rows; ++r, param += columns_) VOSSIK_TRY(bind_row(st, param, done + r));
        VOSSIK_TRY(st.run());
        done += chunk.rows;
      }
    }
    return {};
  }

 private:
  static std::size_t max_parameters(Connection& conn) {
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    return limit > 0 ? static_cast<std::size_t>(limit) : 999;
  }

  struct Chunk {
    std::size_t rows;
    std::string sql;
  };
  int columns_;
  std::vector<Chunk> chunks_;
};

}  // namespace vossik::indexer::db
