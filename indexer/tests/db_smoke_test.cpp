/*
 * Opens a database under a folder that does not exist beforehand and expects the highest recorded
 * schema version to be 71.
 */
#include <unistd.h>

#include "db_test_support.hpp"
#include "vossik/indexer/db/open.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;

TEST(DbSmoke, FreshOpen) {
  ScratchDir dir;
  auto conn = open_index_db(dir.path() / ".vossik" / "index.db");
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_EQ(int_of(*conn, "SELECT MAX(version) FROM schema_version"), 71);
}
