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
#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::db::testing {

// The process id and a random number in the name keep tests that run at the same time out of each
// other's directories. The directory and all it holds go away with the object, so it has to
// outlive the connections opened inside it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vossik-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal without throwing, as a destructor must; a
    // leftover directory does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A failed query is recorded as a test failure and yields -999999, a value no caller expects, so
// the test can run on.
inline std::int64_t int_of(Connection& conn, const std::string& sql) {
  auto r = conn.query_int64(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : -999999;
}

inline std::string text_of(Connection& conn, const std::string& sql) {
  auto r = conn.query_text(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::string("<error>");
}

// Collects the first column only; queries join several columns into one text with ||.
inline std::vector<std::string> texts_of(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.for_each_row(sql, [&](const Statement& row) { out.push_back(row.column_text(0)); });
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
  return out;
}

// ASSERT_TRUE needs a void function and returns from this one only, so the calling test continues
// after a failed statement.
inline void exec(Connection& conn, const std::string& sql) {
  auto st = conn.execute_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().display());
}

// A connection on a new index brought to `last` only, the way the runner does it.
inline Connection index_at(const std::filesystem::path& path, std::uint32_t last) {
  auto opened = Connection::open(path, OpenMode::ReadWriteCreate);
  EXPECT_TRUE(opened.ok());
  Connection conn = std::move(opened).value();
  EXPECT_TRUE(apply_connection_pragmas(conn).ok());
  exec(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY);");
  for (const MigrationEntry& m : migrations()) {
    // Stopping at the first higher version relies on ascending order.
    if (m.version > last) break;
    if (m.kind == MigrationKind::Rebuild) exec(conn, "PRAGMA foreign_keys = 0;");
    exec(conn, "BEGIN IMMEDIATE;");
    IndexStatus st = m.kind == MigrationKind::Sql ? conn.execute_batch(m.sql) : m.body(conn);
    EXPECT_TRUE(st.ok()) << m.version << ": " << (st.ok() ? "" : st.error().display());
    // The version row commits together with the migration's own changes.
    exec(conn, "INSERT INTO schema_version (version) VALUES (" + std::to_string(m.version) + "); COMMIT;");
    if (m.kind == MigrationKind::Rebuild) exec(conn, "PRAGMA foreign_keys = 1;");
  }
  return conn;
}

// Resolver stand-ins for the tests that migrate indexes holding references.
inline IndexStatus resolve_nothing(Connection&) { return {}; }

// Replaces all three hooks for the object's lifetime and then restores the previous ones.
class ScopedResolverHooks {
 public:
  ScopedResolverHooks() : saved_(resolver_hooks()) {
    set_resolver_hooks(ResolverHooks{resolve_nothing, resolve_nothing, resolve_nothing});
  }
  ~ScopedResolverHooks() { set_resolver_hooks(saved_); }

 private:
  ResolverHooks saved_;
};

}  // namespace vossik::indexer::db::testing
