// Approval commands at the edges of the approval record: a declined digest
// enabled again, and a record file that names another project.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "vossik/package/approvals.hpp"

namespace vossik::cli::testing {
namespace {

TEST(PluginApprovalEdges, EnablingADeclinedDigestLiftsTheDecline) {
  ProjectFixture f;
  ASSERT_EQ(f.run({"plugin", "enable", f.digest}).status, 0);
  ASSERT_EQ(f.run({"plugin", "disable", f.digest}).status, 0);
  ASSERT_NE(f.approvals_file().find("declined = [\"" + f.digest + "\"]"), std::string::npos) << f.approvals_file();
  const RunResult again = f.run({"plugin", "enable", f.digest});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto load = package::load_approvals_file(f.box.store(), f.project());
  ASSERT_EQ(load.status, package::ApprovalsFileStatus::kLoaded);
  ASSERT_EQ(load.record.approvals.size(), 1u);
  EXPECT_EQ(load.record.approvals[0].digest, f.digest);
  EXPECT_TRUE(load.record.declined.empty());
}

// The project's record file names another root: it is ignored as this
// project's record, so nothing is approved here and `disable` refuses
// without touching it.
TEST(PluginApprovalEdges, DisableWithARecordOfAnotherRootRefusesAndKeepsIt) {
  ProjectFixture f;
  const fs::path path = package::approvals_file_path(f.box.store(), f.project());
  write_file(path, "schema = 1\nproject_root = \"/elsewhere\"\n\n[[approvals]]\ndigest = \"" + f.digest +
                       "\"\npackage_id = \"demo.lang\"\ncapabilities = []\nbridges = []\n");
  const std::string before = read_file(path);
  const RunResult r = f.run({"plugin", "disable", f.digest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStabilityLine);
  EXPECT_EQ(r.err, "error: package_requested_not_installed: " + f.digest + " is not approved for " +
                       f.project().string() + "; the record is IGNORED \xE2\x80\x94 the file records project root "
                       "/elsewhere, not this one\n");
  EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace vossik::cli::testing
