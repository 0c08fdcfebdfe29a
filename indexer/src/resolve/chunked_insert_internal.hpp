// Rows computed in C++ written into one temporary table with multi-row
// INSERT statements: a chunk of rows costs one statement run instead of one
// per row, which is what the per-row statements of a pass over millions of
// rows spent most of their time on.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::resolve {

class ChunkedInsert {
 public:
  // `head` is the statement up to VALUES ("INSERT INTO temp.t (a, b) VALUES ").
  ChunkedInsert(std::string_view head, int columns) : columns_(columns) {
    chunk_sql_ = values(head, kChunkRows);
    row_sql_ = values(head, 1);
  }

  // Calls `bind_row(statement, first parameter, row index)` for rows 0..n-1
  // in order. Text may be bound without a copy: each statement runs before
  // the next rows are bound.
  template <class BindRow>
  db::IndexStatus run(db::Connection& conn, std::size_t n, BindRow&& bind_row) const {
    std::size_t done = 0;
    const int limit = sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    if (n >= kChunkRows && limit >= static_cast<int>(kChunkRows) * columns_) {
      VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(chunk_sql_));
      for (; n - done >= kChunkRows; done += kChunkRows) {
        int param = 1;
        for (std::size_t r = 0; r < kChunkRows; ++r, param += columns_) VOSSIK_TRY(bind_row(st, param, done + r));
        VOSSIK_TRY(st.run());
        st.reset();
      }
    }
    if (done == n) return {};
    VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(row_sql_));
    for (; done < n; ++done) {
      VOSSIK_TRY(bind_row(st, 1, done));
      VOSSIK_TRY(st.run());
      st.reset();
    }
    return {};
  }

 private:
  static constexpr std::size_t kChunkRows = 64;

  std::string values(std::string_view head, std::size_t rows) const {
    std::string sql(head);
    for (std::size_t r = 0; r < rows; ++r) {
      sql += r == 0 ? "(" : ", (";
      for (int c = 0; c < columns_; ++c) sql += c == 0 ? "?" : ", ?";
      sql += ')';
    }
    return sql;
  }

  int columns_;
  std::string chunk_sql_;
  std::string row_sql_;
};

}  // namespace vossik::indexer::resolve
