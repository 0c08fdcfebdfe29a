// The snapshot of a project's activation inputs, line by line, and the
// approval watch that compares one poll's snapshot with the last.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lifecycle/approval_watch_internal.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace vossik::testing;

// The store lies beside the project directory, not inside it. The last test shows that a store
// under the root is refused, so moving store_ beneath root_ would change what the other tests see.
class ActivationInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tmp_.path() / "store";
    root_ = tmp_.path() / "project";
    fs::create_directories(root_);
    ASSERT_FALSE(package::ensure_store_dirs(store_).has_value());
  }

  // Replaces the project's whole record, so record({}) leaves one that loads but grants nothing.
  // An ASSERT in here returns from this helper only: the test is marked as failed, yet its body
  // goes on.
  void record(std::vector<package::Approval> approvals) {
    package::ApprovalRecord r = package::fresh_approval_record(root_);
    r.approvals = std::move(approvals);
    ASSERT_TRUE(package::record_approval(store_, root_, r).ok());
  }

  // A snapshot that cannot be taken reads "(none)", so a comparison fails with a readable text
  // instead of throwing.
  std::string snapshot() const { return activation_inputs_snapshot(StoreState(store_), root_).value_or("(none)"); }

  ScratchDir tmp_;
  fs::path store_;
  fs::path root_;
};

std::string mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Seconds and nanoseconds in one integer: 2 s and 5 ns give 2000000005. The seconds are widened
  // to 64 bits before the multiplication.
  return std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

TEST_F(ActivationInputs, EveryInputHasItsLine) {
  EXPECT_EQ(snapshot(), "store ok\nrecord absent");

  const std::string present = "sha256:" + std::string(64, 'a');
  const std::string missing = "sha256:" + std::string(64, 'b');
  const std::string upper = "sha256:" + std::string(64, 'C');
  write_file(package::store_package_path(store_, present), "12345");
  // The approval lists b, a, b and its line says caps=a,b: sorted, with the duplicate dropped. The
  // three digests cover the three forms of the bytes line: a stored file of five bytes, a digest
  // without a file, and one in upper case, which is unparseable and gets no sig line.
  record({{present, "p", {"b", "a", "b"}, {"x->y"}, std::nullopt, false, 4},
          {missing, "m", {}, {}, std::nullopt, false, 5},
          {upper, "u", {}, {}, std::nullopt, false, 6}});
  // With approvals present but no trust directory, the trust part is one closing line that says
  // so, instead of one line per anchor.
  fs::remove(package::store_trust_dir(store_));
  EXPECT_EQ(snapshot(), "store ok\nrecord loaded\n"
                        "grant " + present + " seq=4 caps=a,b bridges=x->y\nbytes " + present + " len=5\nsig " +
                            present + " absent\n"
                        "grant " + missing + " seq=5 caps= bridges=\nbytes " + missing + " absent\nsig " + missing +
                            " absent\n"
                        "grant " + upper + " seq=6 caps= bridges=\nbytes " + upper + " unparseable\n"
                        "trust dir absent");

  const fs::path anchor = write_anchor(store_, test_public_key(test_seed(3)));
  write_file(package::store_trust_dir(store_) / "notes.txt", "not an anchor");
  const fs::path request = root_ / ".vossik" / "plugins" / "req.qar";
  write_file(request, "xy");
  const std::string text = snapshot();
  // The newline on either side makes this a match of the whole line and shows that another line
  // follows it, the request's.
  EXPECT_NE(text.find("\ntrust " + anchor.filename().string() + " len=" + std::to_string(fs::file_size(anchor)) +
                      " mtime=" + mtime_of(anchor) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("notes.txt"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nrequest req.qar len=2 mtime=" + mtime_of(request))) << text;

  // No approval: no trust line at all, the requests still.
  record({});
  EXPECT_EQ(snapshot(), "store ok\nrecord loaded\nrequest req.qar len=2 mtime=" + mtime_of(request));
}

TEST_F(ActivationInputs, ARecordOfAnotherRootARefusedStoreAndAnUnreadableRecord) {
  package::ApprovalRecord foreign = package::fresh_approval_record("/elsewhere");
  // The file sits where this root's record belongs but names another root inside. Its approval
  // must not count: the snapshot has no grant line for it.
  foreign.approvals = {{"sha256:" + std::string(64, 'a'), "p", {}, {}, std::nullopt, false, 1}};
  write_file(package::approvals_file_path(store_, root_), package::encode_approval_record(foreign).value());
  EXPECT_EQ(snapshot(), "store ok\nrecord foreign_root /elsewhere");

  write_file(root_ / ".vossik" / "plugins" / "r.qar", "x");
  // A refused store takes the place of every record and grant line. The requests are still listed,
  // since they lie in the project and not in the store.
  EXPECT_TRUE(activation_inputs_snapshot(StoreState(std::string("store_not_user_scoped")), root_)
                  ->starts_with("store refused store_not_user_scoped\nrequest r.qar len=1 mtime="));

  write_file(package::approvals_file_path(store_, root_), "this is [not toml");
  // A record that cannot be parsed gives no snapshot at all, while an absent or foreign one is
  // described in the text.
  EXPECT_FALSE(activation_inputs_snapshot(StoreState(store_), root_));
}

TEST_F(ActivationInputs, TheWatchReportsEachChangeOnceAndKeepsItsTextWhenNoneCanBeTaken) {
  // The watch is given only the root, so the store reaches it through this variable.
  ScopedEnv home("VOSSIK_HOME", store_.string());
  ApprovalWatch watch = watch_approval_inputs(root_);
  EXPECT_EQ(watch.last, std::optional<std::string>("store ok\nrecord absent"));
  EXPECT_FALSE(approval_inputs_changed(watch));

  record({{"sha256:" + std::string(64, 'a'), "p", {}, {}, std::nullopt, false, 1}});
  // A call that reports a change also takes the new text as the last one, which is why the same
  // question answers false right after.
  EXPECT_TRUE(approval_inputs_changed(watch));
  EXPECT_FALSE(approval_inputs_changed(watch));
  const std::string kept = *watch.last;

  // Unreadable: no change, the last text stays; readable again and changed.
  write_file(package::approvals_file_path(store_, root_), "this is [not toml");
  EXPECT_FALSE(approval_inputs_changed(watch));
  EXPECT_EQ(watch.last, std::optional<std::string>(kept));
  // Only the sequence number differs from the record before the damage. That is enough, as the
  // grant line goes from seq=1 to seq=2; the same record again would equal the kept text and
  // report nothing.
  record({{"sha256:" + std::string(64, 'a'), "p", {}, {}, std::nullopt, false, 2}});
  EXPECT_TRUE(approval_inputs_changed(watch));

  // A store inside the project is refused and described, not an error.
  ScopedEnv inside("VOSSIK_HOME", (root_ / "store").string());
  ApprovalWatch refused = watch_approval_inputs(root_);
  EXPECT_EQ(refused.last, std::optional<std::string>("store refused store_not_user_scoped"));
}

}  // namespace
}  // namespace vossik::daemon
