// Shared fixtures of the index-database tests: a scratch directory and small
// query helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vossik/indexer/db/connection.hpp"

namespace vossik::indexer::db::testing {

// Owns one directory for as long as the object lives. A fixture that declares it before its
// connection has the database closed first, because members are destroyed in reverse order.
class ScratchDir {
 public:
  // The process id and a random number keep parallel test processes and several directories in one
  // process apart.
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vossik-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::int64_t int_of(Connection& conn, const std::string& sql) {
  auto r = conn.query_int64(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
  // The failure above does not stop the test, so a value that no expectation is likely to want is
  // returned.
  return r.ok() ? *r : -999999;
}

inline std::string text_of(Connection& conn, const std::string& sql) {
  auto r = conn.query_text(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::string("<error>");
}

inline std::vector<std::string> texts_of(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.for_each_row(sql, [&](const Statement& row) { out.push_back(row.column_text(0)); });
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
  return out;
}

// ASSERT_TRUE needs a void function and leaves only this helper: the calling test runs on after a
// failed batch.
inline void exec(Connection& conn, const std::string& sql) {
  auto st = conn.execute_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
}

}  // namespace vossik::indexer::db::testing
