// The store's record files: approvals, update records and verdicts written
// in their exact layouts, read back equal, and read leniently.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "store_test_support.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/update_records.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string kD1 = "sha256:" + std::string(64, '1');
const std::string kD2 = "sha256:" + std::string(64, '2');

// Gives each test its own store and project. The project directory exists, but the store does not,
// so a test can check that an operation leaves it uncreated. tmp_ is declared first because the
// two paths are built from it.
class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() : store_(tmp_.path() / "store"), project_(tmp_.path() / "proj") {
    fs::create_directories(project_);
  }
  StoreTempDir tmp_;
  fs::path store_;
  fs::path project_;
};

TEST_F(RecordsTest, ApprovalsGoldenLayoutAndRoundTrip) {
  ApprovalRecord record = fresh_approval_record(project_);
  EXPECT_EQ(record.project_root, project_.string());
  // Without approvals both lists are written inline. Once there are approvals they become tables
  // at the end, after "declined", because a plain key after a TOML table header would belong to
  // that table.
  EXPECT_EQ(encode_approval_record(record).value(),
            "schema = 1\nproject_root = \"" + project_.string() + "\"\napprovals = []\ndeclined = []\n");

  // The 99 passed here is ignored: upsert assigns one more than the highest number in the record.
  // This approval gets 1 and the next gets 2.
  upsert_approval(record, Approval{kD2, "demo.b", {"same_file_candidate"}, {}, std::nullopt, false, 99});
  upsert_approval(record, Approval{kD1, "demo.a", {"bridge_source", "member_candidate"},
                                   {"a/x:call->b/y:function"}, "/other/root", true, 0});
  // Withdrawing removes the approval and puts its digest on the declined list. The upsert that
  // follows appends the digest again with number 3, highest 2 plus one, but leaves the declined
  // entry, which is why the golden text has kD2 in both places.
  withdraw_approval(record, kD2);
  upsert_approval(record, Approval{kD2, "demo.b", {"same_file_candidate"}, {}, std::nullopt, false, 0});
  EXPECT_EQ(record.approvals[0].approved_seq, 2u);
  EXPECT_EQ(record.approvals[1].approved_seq, 3u);
  // The exact layout: a list of two items is spread over lines, a list of one stays inline, and an
  // unset auto_enabled_from is left out instead of being written empty.
  const std::string golden = "schema = 1\nproject_root = \"" + project_.string() +
                             "\"\ndeclined = [\"" + kD2 +
                             "\"]\n\n[[approvals]]\ndigest = \"" + kD1 +
                             "\"\npackage_id = \"demo.a\"\ncapabilities = [\n    \"bridge_source\",\n"
                             "    \"member_candidate\",\n]\nbridges = [\"a/x:call->b/y:function\"]\n"
                             "auto_enabled_from = \"/other/root\"\nderived_names = true\napproved_seq = 2\n"
                             "\n[[approvals]]\ndigest = \"" + kD2 +
                             "\"\npackage_id = \"demo.b\"\ncapabilities = [\"same_file_candidate\"]\n"
                             "bridges = []\nderived_names = false\napproved_seq = 3\n";
  EXPECT_EQ(encode_approval_record(record).value(), golden);

  // Loading a missing file reports it as absent and must not create the store as a side effect.
  EXPECT_EQ(load_approvals_file(store_, project_).status, ApprovalsFileStatus::kAbsent);
  EXPECT_FALSE(fs::exists(store_));
  auto path = record_approval(store_, project_, record);
  ASSERT_TRUE(path.ok()) << path.error().text();
  // The file is named after the project key, so each project root has its own approvals file.
  EXPECT_EQ(path.value(), store_ / "approvals" / (project_key_for_root(project_) + ".toml"));
  EXPECT_EQ(read_bytes(path.value()), golden);
  const auto loaded = load_approvals_file(store_, project_);
  EXPECT_EQ(loaded.status, ApprovalsFileStatus::kLoaded);
  EXPECT_EQ(loaded.record, record);
  struct stat st;
  ASSERT_EQ(::stat(path.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Leftover temporary files would show here by their extension.
  for (const auto& entry : fs::directory_iterator(path.value().parent_path()))
    EXPECT_EQ(entry.path().extension(), ".toml") << entry.path();
}

TEST_F(RecordsTest, ApprovalOperations) {
  ApprovalRecord record = fresh_approval_record(project_);
  // Numbers are set by hand to 5 and 7. The upsert of kD1 replaces that entry in its place, so the
  // size stays 2, and gives it 7 + 1 = 8 in place of the 1 passed in.
  record.approvals = {{kD1, "a", {}, {}, std::nullopt, false, 5}, {kD2, "a", {}, {}, std::nullopt, false, 7}};
  upsert_approval(record, Approval{kD1, "a", {}, {}, std::nullopt, false, 1});
  ASSERT_EQ(record.approvals.size(), 2u);
  EXPECT_EQ(find_approval(record, kD1)->approved_seq, 8u);
  // Makes a second entry with kD1's digest, as a hand-edited file could hold. Removal has to drop
  // both copies, taking the list from three entries to one.
  record.approvals.push_back(record.approvals[0]);
  EXPECT_TRUE(remove_approval(record, kD1));
  EXPECT_EQ(record.approvals.size(), 1u);
  // The result says whether an approval was removed, so it is false here. The digest still goes on
  // the declined list, and the second call does not add it twice.
  EXPECT_FALSE(withdraw_approval(record, kD1));
  EXPECT_FALSE(withdraw_approval(record, kD1));
  EXPECT_EQ(record.declined, std::vector<std::string>{kD1});
  EXPECT_FALSE(remove_declined(record, kD2));
  EXPECT_TRUE(remove_declined(record, kD1));
  // A digest without an approval gives a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(find_approval(record, kD1), nullptr);
}

TEST_F(RecordsTest, ApprovalSequenceBeyondTomlIntegersLeavesTheFileAsItWas) {
  ApprovalRecord record = fresh_approval_record(project_);
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer and so the largest a TOML
  // file can hold here. It must survive writing and reading.
  record.approvals = {{kD1, "a", {}, {}, std::nullopt, false, 9223372036854775807ull}};
  ASSERT_TRUE(record_approval(store_, project_, record).ok());
  const std::string before = read_bytes(approvals_file_path(store_, project_));
  EXPECT_EQ(load_approvals_file(store_, project_).record.approvals[0].approved_seq,
            9223372036854775807ull);
  // The new approval gets 2^63, which fits the unsigned field in memory but not the file.
  upsert_approval(record, Approval{kD2, "b", {}, {}, std::nullopt, false, 0});
  auto refused = record_approval(store_, project_, record);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "store_unavailable: serialising the record: out-of-range value for u64 type");
  // The record is encoded before the file is touched, so a failed encoding leaves the old contents
  // in place.
  EXPECT_EQ(read_bytes(approvals_file_path(store_, project_)), before);
}

TEST_F(RecordsTest, ApprovalsReadEdges) {
  const fs::path path = approvals_file_path(store_, project_);
  const std::string root = "project_root = \"" + project_.string() + "\"\n";
  // The four fields an approval must have. Cases append to this text to add an optional or unknown
  // key to the same table.
  const std::string entry = "[[approvals]]\ndigest = \"d\"\npackage_id = \"p\"\ncapabilities = []\nbridges = []\n";
  struct Case {
    std::string text;
    ApprovalsFileStatus status;
    std::string detail;  // the message after "{path}: ", or the other root
  } cases[] = {
      {"schema = 1\n" + root, ApprovalsFileStatus::kLoaded, ""},
      {"\xEF\xBB\xBFschema = 1\n" + root, ApprovalsFileStatus::kLoaded, ""},
      {"schema = 1\n" + root + "future = { a = 1 }\n" + entry + "later = [1]\n", ApprovalsFileStatus::kLoaded, ""},
      {root, ApprovalsFileStatus::kUnreadable, "missing field `schema` at line 1 column 1"},
      {"schema = 1\n", ApprovalsFileStatus::kUnreadable, "missing field `project_root` at line 1 column 1"},
      {"schema = -1\n" + root, ApprovalsFileStatus::kUnreadable,
       "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"schema = 4294967296\n" + root, ApprovalsFileStatus::kUnreadable,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"schema = 1\n" + root + "[[approvals]]\ndigest = \"d\"\npackage_id = \"p\"\ncapabilities = []\n",
       ApprovalsFileStatus::kUnreadable, "missing field `bridges` at line 3 column 1"},
      {"schema = 1\n" + root + entry + "approved_seq = -3\n", ApprovalsFileStatus::kUnreadable,
       "invalid value: integer `-3`, expected u64 at line 8 column 16"},
      {"schema = 1\n" + root + "approvals = [[\"d\", \"p\", [], []]]\n", ApprovalsFileStatus::kLoaded, ""},
      {"schema = 1\nproject_root = \"/elsewhere/x\"\n", ApprovalsFileStatus::kOtherProject, "/elsewhere/x"},
      {"schema = 1\n" + root + "\xff\n", ApprovalsFileStatus::kUnreadable,
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    const auto load = load_approvals_file(store_, project_);
    EXPECT_EQ(load.status, c.status) << c.text << "\n" << load.detail;
    if (c.status == ApprovalsFileStatus::kUnreadable) {
      EXPECT_EQ(load.detail, path.string() + ": " + c.detail) << c.text;
    }
    if (c.status == ApprovalsFileStatus::kOtherProject) {
      EXPECT_EQ(load.detail, c.detail);
    }
    // Whatever went wrong, the caller gets a fresh record for this project and never a half-read
    // one.
    if (c.status != ApprovalsFileStatus::kLoaded) {
      EXPECT_EQ(load.record, fresh_approval_record(project_));
    }
  }
  // Fields left out of the file take their defaults: no derived names, number 0 and no source
  // root.
  write_bytes(path, "schema = 1\n" + root + entry);
  const auto defaults = load_approvals_file(store_, project_);
  ASSERT_EQ(defaults.record.approvals.size(), 1u);
  EXPECT_FALSE(defaults.record.approvals[0].derived_names);
  EXPECT_EQ(defaults.record.approvals[0].approved_seq, 0u);
  EXPECT_FALSE(defaults.record.approvals[0].auto_enabled_from.has_value());
}

TEST_F(RecordsTest, LegacyKeyEqualsTheProjectKeySoMigrationTouchesNothing) {
  // Both keys come out equal, so the old and new file paths are one and migration has nothing to
  // move. It must then not create the store either.
  EXPECT_EQ(legacy_project_key(project_), project_key_for_root(project_));
  EXPECT_EQ(legacy_approvals_file_path(store_, project_), approvals_file_path(store_, project_));
  migrate_legacy_approvals_path(store_, project_);
  EXPECT_FALSE(fs::exists(store_));
}

// Uses processes, not threads, because the file lock has to hold between separate runs of the
// program.
TEST_F(RecordsTest, TwoConcurrentWritersBothLand) {
  constexpr int kWriters = 2;
  constexpr int kRounds = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // The lock is taken before the load and held to the end of the round. Without it both
        // writers could load the same record, and the later write would drop the other's approval.
        auto lock = lock_approvals_file(store_, project_);
        // Leaves the child without running destructors or the test framework's exit code, so it
        // cannot delete the temporary directory the parent still uses. The codes 2 and 3 tell a
        // failed lock from a failed write.
        if (!lock.ok()) ::_exit(2);
        // The first round finds no file and starts from the fresh record that load returns.
        ApprovalsFileLoad load = load_approvals_file(store_, project_);
        // 62 letters plus one digit each for writer and round make 64 characters. The digests
        // differ for each pair, so no upsert replaces another's entry, and this holds up to ten
        // rounds.
        const std::string digest = "sha256:" + std::string(62, 'a') + std::to_string(w) + std::to_string(i);
        upsert_approval(load.record, Approval{digest, "p", {}, {}, std::nullopt, false, 0});
        if (!record_approval(store_, project_, load.record).ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto load = load_approvals_file(store_, project_);
  ASSERT_EQ(load.status, ApprovalsFileStatus::kLoaded);
  // Two writers with ten rounds each must leave 20 approvals; a lost update would show as a
  // smaller number.
  EXPECT_EQ(load.record.approvals.size(), static_cast<std::size_t>(kWriters * kRounds));
}

// Approving, withdrawing and removing at once, each through
// `change_approval_record`, as `plugin enable`, `disable` and `remove` do:
// every change lands, none is lost to a writer that loaded the file earlier.
TEST_F(RecordsTest, ConcurrentApproveWithdrawAndRemoveLoseNothing) {
  constexpr int kRounds = 10;
  // Adding 10 keeps the suffix at two digits, 10 to 19, so the digest part stays 64 characters
  // long.
  auto digest = [](char kind, int i) { return "sha256:" + std::string(62, kind) + std::to_string(10 + i); };
  // Stored before the fork, so that the withdrawing and the removing child each have ten approvals
  // to work on while the third adds new ones.
  ApprovalRecord seeded = fresh_approval_record(project_);
  for (int i = 0; i < kRounds; ++i) {
    upsert_approval(seeded, Approval{digest('b', i), "withdrawn", {}, {}, std::nullopt, false, 0});
    upsert_approval(seeded, Approval{digest('c', i), "removed", {}, {}, std::nullopt, false, 0});
  }
  ASSERT_TRUE(record_approval(store_, project_, seeded).ok());

  std::vector<pid_t> children;
  for (int w = 0; w < 3; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // The change is a callback because it must be applied to the record as loaded for this
        // write. A record loaded earlier and saved whole would undo what the other children did.
        auto changed = change_approval_record(store_, project_, [&](ApprovalRecord& record) {
          if (w == 0) upsert_approval(record, Approval{digest('a', i), "approved", {}, {}, std::nullopt, false, 0});
          if (w == 1) withdraw_approval(record, digest('b', i));
          if (w == 2) remove_approval(record, digest('c', i));
        });
        if (!changed.ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto load = load_approvals_file(store_, project_);
  ASSERT_EQ(load.status, ApprovalsFileStatus::kLoaded);
  std::vector<std::string> approved;
  for (const auto& a : load.record.approvals) approved.push_back(a.digest);
  std::vector<std::string> expected_approved, expected_declined;
  for (int i = 0; i < kRounds; ++i) {
    expected_approved.push_back(digest('a', i));
    expected_declined.push_back(digest('b', i));
  }
  // The order can be checked in spite of the interleaving, because each list grows through one
  // child alone: child 0 appends the approvals and child 1 the declined digests. The seeded 'b'
  // and 'c' approvals must be gone.
  EXPECT_EQ(approved, expected_approved);
  EXPECT_EQ(load.record.declined, expected_declined);
}

// An add writes its one approval into the file as it is at that moment: an
// approval written after the add loaded the file survives, and the added
// digest leaves the declined list.
TEST_F(RecordsTest, AddedApprovalKeepsWhatOthersWroteMeanwhile) {
  ApprovalRecord first = fresh_approval_record(project_);
  // kD2 starts out declined, so the add below also has to clear it from that list.
  first.declined = {kD2};
  ASSERT_TRUE(record_approval(store_, project_, first).ok());
  const ApprovalRecord loaded_by_add = load_approvals_file(store_, project_).record;

  // Stands in for another process that writes between the add's load and its own write.
  ApprovalRecord meanwhile = loaded_by_add;
  upsert_approval(meanwhile, Approval{kD1, "demo.a", {}, {}, std::nullopt, false, 0});
  ASSERT_TRUE(record_approval(store_, project_, meanwhile).ok());

  // Takes the one approval and not a whole record: saving loaded_by_add would lose kD1. The
  // approval gets number 2 because kD1 already holds 1 in the file. Unlike a plain upsert, this
  // call removes the digest from the declined list.
  auto added = record_added_approval(store_, project_, Approval{kD2, "demo.b", {"member_candidate"}, {}, std::nullopt, true, 0});
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added.value().path, approvals_file_path(store_, project_));
  const auto load = load_approvals_file(store_, project_);
  // The returned record is what was written, so the caller need not load the file again.
  EXPECT_EQ(load.record, added.value().record);
  ASSERT_EQ(load.record.approvals.size(), 2u);
  EXPECT_EQ(load.record.approvals[0].digest, kD1);
  EXPECT_EQ(load.record.approvals[1].digest, kD2);
  EXPECT_EQ(load.record.approvals[1].approved_seq, 2u);
  EXPECT_TRUE(load.record.approvals[1].derived_names);
  EXPECT_TRUE(load.record.declined.empty());
}

TEST_F(RecordsTest, UpdateRecordsGoldenRoundTripAndStatuses) {
  EXPECT_EQ(read_update_records(store_, project_).status, UpdateRecordsStatus::kAbsent);
  UpdateRecord record;
  record.project_root = canonical_path_string(project_);
  EXPECT_EQ(encode_update_record(record),
            "schema = 1\nproject_root = \"" + project_.string() + "\"\npackages = []\n");
  // Has every digest and version set and two blockers, one with a quotation mark in its witness to
  // check the escaping.
  PackageUpdate applied{"demo.a", "https://x/a", true, "1700000000", "available", kD1, kD2, "1.1.0",
                        {{"update_grant_increase", "w1"}, {"withdrawn_here", "w\"2"}}, std::nullopt};
  // The opposite shape: no digests, no version, no blockers, but a message saying why the source
  // could not be reached.
  PackageUpdate unreachable{"demo.b", "file", false, "0", "unreachable", std::nullopt, std::nullopt,
                            std::nullopt, {}, "down"};
  record.packages = {applied, unreachable};
  // Each [[packages.blockers]] table belongs to the [[packages]] table before it, so a package's
  // blockers must follow its own fields directly. An empty list is written inline as "blockers =
  // []", and unset optional fields are left out.
  const std::string golden =
      "schema = 1\nproject_root = \"" + project_.string() +
      "\"\n\n[[packages]]\npackage_id = \"demo.a\"\nsource = \"https://x/a\"\nauto_apply = true\n"
      "checked_at = \"1700000000\"\nstate = \"available\"\ncurrent_digest = \"" + kD1 +
      "\"\navailable_digest = \"" + kD2 +
      "\"\navailable_version = \"1.1.0\"\n\n[[packages.blockers]]\nreason = \"update_grant_increase\"\n"
      "witness = \"w1\"\n\n[[packages.blockers]]\nreason = \"withdrawn_here\"\nwitness = \"w\\\"2\"\n"
      "\n[[packages]]\npackage_id = \"demo.b\"\nsource = \"file\"\nauto_apply = false\n"
      "checked_at = \"0\"\nstate = \"unreachable\"\nblockers = []\nunreachable = \"down\"\n";
  EXPECT_EQ(encode_update_record(record), golden);
  auto path = write_update_records(record, store_, project_);
  ASSERT_TRUE(path.ok());
  auto load = read_update_records(store_, project_);
  EXPECT_EQ(load.status, UpdateRecordsStatus::kLoaded) << load.message;
  EXPECT_EQ(load.record, record);

  // The fewest fields a package can have. Missing blockers read as an empty list, a missing digest
  // as unset, and the unknown key is ignored.
  write_bytes(path.value(), "schema = 1\nproject_root = \"" + project_.string() +
                                "\"\n[[packages]]\npackage_id = \"x\"\nsource = \"s\"\nauto_apply = true\n"
                                "checked_at = \"1\"\nstate = \"paused\"\nnewer_key = { a = 1 }\n");
  load = read_update_records(store_, project_);
  ASSERT_EQ(load.status, UpdateRecordsStatus::kLoaded) << load.message;
  ASSERT_EQ(load.record.packages.size(), 1u);
  EXPECT_TRUE(load.record.packages[0].blockers.empty());
  EXPECT_FALSE(load.record.packages[0].current_digest.has_value());
  // The schema number is kept as read and not judged here, while read_verdict refuses a schema
  // other than 2.
  write_bytes(path.value(), "schema = 7\nproject_root = \"" + project_.string() + "\"\n");
  load = read_update_records(store_, project_);
  EXPECT_EQ(load.status, UpdateRecordsStatus::kLoaded);
  EXPECT_EQ(load.record.schema, 7u);
  // Has two faults, another project's root and a package without its required fields, so just the
  // status is checked. The next text has the wrong root alone and pins the message.
  write_bytes(path.value(), "schema = 1\nproject_root = \"/other\"\n[[packages]]\npackage_id = \"x\"\n");
  load = read_update_records(store_, project_);
  EXPECT_EQ(load.status, UpdateRecordsStatus::kUnusable);
  write_bytes(path.value(), "schema = 1\nproject_root = \"/other\"\n");
  load = read_update_records(store_, project_);
  EXPECT_EQ(load.message, path.value().string() + " records the project /other, which is not this one");
  // The packages of another project's file must not reach the caller.
  EXPECT_TRUE(load.record.packages.empty());
  write_bytes(path.value(), "schema = 1\nproject_root = \"" + project_.string() +
                                "\"\n[[packages]]\npackage_id = \"x\"\nsource = \"s\"\nauto_apply = true\n"
                                "checked_at = \"1\"\n");
  load = read_update_records(store_, project_);
  EXPECT_EQ(load.status, UpdateRecordsStatus::kUnusable);
  EXPECT_EQ(load.message, path.value().string() + ": missing field `state` at line 3 column 1");
}

// One fixture of each kind: graded with mismatches, refused with a limit and a witness, and
// refused by a bare reason. The limit is 2^63 - 1, the largest value the file can hold, so the
// round trip covers that edge.
Verdict sample_verdict() {
  Verdict verdict;
  verdict.package_digest = kD1;
  verdict.outcome = VerdictOutcome::kFailed;
  verdict.engine = "wabt 1.0.33; epoch=1";
  FixtureOutcome graded{"fixtures/a.demo", "demo.lang/demo", 3, 4, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, "fixtures/a.toml", FactsOutcome::kFailed, 2,
                        {"m1"}, {"fact_tables: x", "y: z"}};
  abi::Refusal refusal{abi::ReasonCode::kPackageTooLarge, "MAX", 9223372036854775807ull, 5, "w"};
  verdict.fixtures = {graded, fixture_outcome_from_refusal("b", "l", 0, 0, refusal),
                      fixture_outcome_from_reason("", "", "package.malformed")};
  verdict.not_graded = {"fixture_expected_facts: none"};
  return verdict;
}

TEST_F(RecordsTest, VerdictGoldenRoundTripAndRefusedReads) {
  Verdict verdict = sample_verdict();
  // The enum value is stored as its text, so the file does not depend on the numbering of the
  // reason codes.
  EXPECT_EQ(verdict.fixtures[1].refusal, "package.too_large");
  EXPECT_EQ(verdict.fixtures[1].refusal_limit_value, 9223372036854775807ull);
  ASSERT_FALSE(write_verdict(verdict, store_, kD1).has_value());
  const std::string text = read_bytes(store_verdict_path(store_, kD1));
  const std::string head = "schema = 2\npackage_digest = \"" + kD1 +
                           "\"\noutcome = \"failed\"\nengine = \"wabt 1.0.33; epoch=1\"\n"
                           "not_graded = [\"fixture_expected_facts: none\"]\nderived_names = false\n"
                           "\n[[fixtures]]\ninput = \"fixtures/a.demo\"\nlanguage = \"demo.lang/demo\"\n"
                           "symbols = 3\nrefs = 4\nexpected = \"fixtures/a.toml\"\nfacts = \"failed\"\n"
                           "fact_mismatch_count = 2\nfact_mismatches = [\"m1\"]\nfact_not_graded = [\n"
                           "    \"fact_tables: x\",\n    \"y: z\",\n]\n\n[[fixtures]]\n";
  // Compares the text up to the header of the second fixture; the fields after it are covered by
  // the round trip on the next line.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(read_verdict(store_, kD1), verdict);

  // Without fixtures the key is written inline in its place between "engine" and "not_graded".
  // With fixtures it moves to the end as tables, as the head above shows.
  Verdict empty = verdict;
  empty.fixtures.clear();
  EXPECT_EQ(encode_verdict(empty).value(),
            "schema = 2\npackage_digest = \"" + kD1 +
                "\"\noutcome = \"failed\"\nengine = \"wabt 1.0.33; epoch=1\"\nfixtures = []\n"
                "not_graded = [\"fixture_expected_facts: none\"]\nderived_names = false\n");

  // One more than the sample's limit, so 2^63. Encoding fails and the verdict written earlier
  // stays on disk unchanged.
  Verdict too_big = verdict;
  too_big.fixtures[1].refusal_limit_value = 9223372036854775808ull;
  auto refused = write_verdict(too_big, store_, kD1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "store_unavailable: encoding a verdict: out-of-range value for u64 type");
  EXPECT_EQ(read_bytes(store_verdict_path(store_, kD1)), text);

  const fs::path path = store_verdict_path(store_, kD1);
  // Leaves out schema and outcome, which each case puts in front. The cases with another digest or
  // with fixtures spell out the remaining fields themselves.
  const std::string base = "package_digest = \"" + kD1 + "\"\nengine = \"e\"\nfixtures = []\nnot_graded = []\n";
  // Lacks "facts", a required field. The last two cases differ in that line alone: with it the
  // verdict reads, without it the whole file is refused.
  const std::string fixture = "\n[[fixtures]]\ninput = \"i\"\nlanguage = \"l\"\nsymbols = 1\nrefs = 1\n"
                              "fact_mismatch_count = 0\n";
  // An outcome may be a string or a table with exactly one key, and its name must match in case. A
  // digest in the file that differs from the one asked for also fails, so a verdict moved to
  // another package's path is not taken for that package's.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"schema = 2\noutcome = \"passed\"\n" + base, true},
      {"schema = 2\noutcome = { failed = {} }\n" + base, true},
      {"schema = 1\noutcome = \"passed\"\n" + base, false},
      {"schema = 3\noutcome = \"passed\"\n" + base, false},
      {"schema = 2\noutcome = {}\n" + base, false},
      {"schema = 2\noutcome = { passed = {}, failed = {} }\n" + base, false},
      {"schema = 2\noutcome = \"Passed\"\n" + base, false},
      {"schema = 2\noutcome = 1\n" + base, false},
      {"schema = 2\noutcome = \"passed\"\npackage_digest = \"" + kD2 +
           "\"\nengine = \"e\"\nfixtures = []\nnot_graded = []\n", false},
      {"schema = 2\noutcome = \"passed\"\npackage_digest = \"" + kD1 +
           "\"\nengine = \"e\"\nnot_graded = []\n" + fixture + "facts = \"passed\"\n", true},
      {"schema = 2\noutcome = \"passed\"\npackage_digest = \"" + kD1 +
           "\"\nengine = \"e\"\nnot_graded = []\n" + fixture, false},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    // A refused file gives an empty optional without a reason, the same shape of answer for each
    // fault.
    EXPECT_EQ(read_verdict(store_, kD1).has_value(), c.reads) << c.text;
  }
  // Two old-style refusals that differ by a trailing space. The exact word is translated to
  // "conformance.nondeterministic" on reading, and the other passes through unchanged, so the
  // match is on the whole text.
  write_bytes(path, "schema = 2\noutcome = \"passed\"\npackage_digest = \"" + kD1 +
                        "\"\nengine = \"e\"\nnot_graded = []\n" + fixture +
                        "facts = \"passed\"\nrefusal = \"nondeterministic\"\n" + fixture +
                        "facts = \"passed\"\nrefusal = \"nondeterministic \"\n");
  auto legacy = read_verdict(store_, kD1);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->fixtures[0].refusal, "conformance.nondeterministic");
  EXPECT_EQ(legacy->fixtures[1].refusal, "nondeterministic ");
  // The key is missing from this file and reads as false.
  EXPECT_FALSE(legacy->derived_names);
}

}  // namespace
}  // namespace vossik::package
