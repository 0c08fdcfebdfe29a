// The index run raises the WAL checkpoint threshold only for its write phase:
// the connection it was given comes back with the threshold it had.
#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.hpp"

namespace vossik::indexer::pipeline {
namespace {

using testing::ProjectTest;

class WritePhaseTest : public ProjectTest {};

TEST_F(WritePhaseTest, CheckpointThresholdIsRestoredAfterTheRun) {
  write("src/app.py", "def main():\n    return helper()\n");
  write("notes.md", "some notes\n");
  for (std::int64_t before : {1000, 250, 100000}) {
    SCOPED_TRACE(before);
    ASSERT_TRUE(conn().query_int64("PRAGMA wal_autocheckpoint = " + std::to_string(before)).ok());
    write("src/app.py", "def main():\n    return helper(" + std::to_string(before) + ")\n");
    IndexStats s = run_ok();
    EXPECT_GE(s.parse_count, 1u);
    EXPECT_EQ(int_of("PRAGMA wal_autocheckpoint"), before);
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'helper'"), 1);
}

}  // namespace
}  // namespace vossik::indexer::pipeline
