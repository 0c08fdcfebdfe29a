// The `package_unloadable` lines of an activation: one per approved package
// that takes no part, worded from the plug-in service's lists, or without a
// service from the fact that nothing was staged.
#include <gtest/gtest.h>

#include "plugin/project_internal.hpp"

namespace vossik::cli::plugin {
namespace {

namespace gen = indexer::generations;

// The UTF-8 bytes of the em dash, escaped so that the comparison does not depend on the source
// file's encoding.
const std::string kDash = "\xE2\x80\x94";

package::Approval approval(std::string digest, std::vector<std::string> capabilities = {}) {
  package::Approval a;
  a.digest = std::move(digest);
  a.package_id = "demo.snake";
  // Left empty by default, which stands for an approval that grants nothing; the wording of a line
  // depends on this.
  a.capabilities = std::move(capabilities);
  return a;
}

TEST(UnloadableLines, WithoutAServiceEveryApprovedPackageWasNotStaged) {
  package::ApprovalRecord record;
  record.approvals = {approval("sha256:" + std::string(64, 'a')), approval("sha256:" + std::string(64, 'b'))};
  const auto lines = unloadable_lines(record, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // Lines follow the order of the approvals, so index 1 belongs to the `b` digest.
  EXPECT_EQ(lines[1], "sha256:" + std::string(64, 'b') + " " + kDash +
                          " no package set was staged for this project; the approval record still carries its grant "
                          "into the generation this command builds, but the package produces no rows for that grant "
                          "to authorise");
  // With no approvals there is nothing to report, even when no service exists.
  EXPECT_TRUE(unloadable_lines(package::ApprovalRecord{}, nullptr).empty());
}

TEST(UnloadableLines, WithAServiceTheRefusedListsSayWhyAndHostileTextIsShownSafely) {
  const std::string failed = "sha256:" + std::string(64, 'c');
  const std::string refused = "sha256:" + std::string(64, 'd');
  const std::string unexplained = "sha256:" + std::string(64, 'e');
  auto outcome = std::make_shared<gen::ActivationOutcome>();
  // The refusal's last field carries a terminal escape sequence that would clear the screen if
  // printed raw.
  outcome->failed.push_back(
      {"/store/c.qar", failed, abi::Refusal{abi::ReasonCode::kPackageEntryMissing, {}, {}, {}, "evil\x1b[2J"}});
  // This list gives its reason as plain text plus a code, where the failed list holds a whole
  // refusal. The `e` digest is put in neither.
  outcome->refused.push_back({"/store/d.qar", "bytes gone", "package_requested_not_installed", refused, true});
  // No lane thread is started: the lines only read the lists.
  auto lane = gen::spawn_lane_threads(outcome, "/nonexistent/vossik-plugin-host", gen::default_host_policy(), 1, {},
                                      [](std::size_t) { return false; });
  package::ApprovalRecord record;
  // Only the first approval holds a capability, so only its line has a grant to declare out of
  // force.
  record.approvals = {approval(failed, {"member_candidate"}), approval(refused), approval(unexplained)};
  const auto lines = unloadable_lines(record, lane.get());
  ASSERT_EQ(lines.size(), 3u);
  // A prefix match: `rfind` with position 0 can only match at the start, and the rest of the line
  // stays free to change. The ESC byte must come out as `?`, while the printable `[2J` after it is
  // kept.
  EXPECT_EQ(lines[0].rfind(failed + " " + kDash + " package.entry_missing at evil?[2J; GRANT NOT IN FORCE", 0), 0u)
      << lines[0];
  // The same kind of absence without any grant: the code comes before the text, and the line says
  // that only rows are lost.
  EXPECT_EQ(lines[1], refused + " " + kDash +
                          " package_requested_not_installed: bytes gone; it holds no capability and no bridge grant, "
                          "so what this activation loses is its ROWS and nothing else");
  // An approved package found in neither list still gets its line, which says that the reason is
  // unknown rather than dropping the package.
  EXPECT_NE(lines[2].find("absent from the live package set, and NEITHER its refused nor its unapproved list says why"),
            std::string::npos);
}

}  // namespace
}  // namespace vossik::cli::plugin
