// The workspace identity file: reading, creating once, racing creators,
// hostile files in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vossik/core/workspace_identity.hpp"

namespace vossik::core {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh project root under /tmp, so an identity file left by one test is never
// read by another.
class WorkspaceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, and
    // root_ is taken from it only after the call succeeded.
    char pattern[] = "/tmp/vossik-wsid-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file() const { return root_ / ".vossik" / "workspace-id"; }
  // Replaces any earlier content. The temporary stream closes at the end of its statement, so the
  // bytes are in the file before the next read.
  void write(std::string_view content) {
    fs::create_directories(root_ / ".vossik");
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

TEST_F(WorkspaceIdentity, ReadsTheStoredTextByTheRule) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Surrounding white space is dropped, but upper-case digits, 31 or 33 digits, an empty file and
  // two identities are refused.
  struct Case {
    std::string content;
    bool accepted;
  } cases[] = {
      {id, true},
      {id + "\n", true},
      {"  " + id + "\r\n", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {id.substr(1), false},
      {id + "0", false},
      {"", false},
      {id + "\n" + id, false},
  };
  for (const Case& c : cases) {
    write(c.content);
    auto read = read_workspace_id(root_);
    EXPECT_EQ(read.has_value(), c.accepted) << c.content;
    if (c.accepted) {
      EXPECT_EQ(*read, id);
    }
  }
}

TEST_F(WorkspaceIdentity, CreatesTheStateDirectoryAndTheFileOnce) {
  EXPECT_FALSE(read_workspace_id(root_).has_value());
  auto created = read_or_create_workspace_id(root_);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(is_workspace_id(*created));
  EXPECT_EQ(content(), *created);  // no line end
  // A second call must return the stored identity, not generate another.
  EXPECT_EQ(read_or_create_workspace_id(root_), created);
  // Only the identity file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / ".vossik")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"workspace-id"});
}

TEST_F(WorkspaceIdentity, AStateDirectoryThatIsALinkGetsNoFile) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(root_ / "tree");
  fs::create_directories(elsewhere);
  // The link leads to an existing directory, so a creator that followed it would succeed and leave
  // a file in `elsewhere`.
  fs::create_directory_symlink(elsewhere, root_ / "tree" / ".vossik");
  EXPECT_FALSE(read_or_create_workspace_id(root_ / "tree").has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(WorkspaceIdentity, AnUnusableFileIsNeverRepaired) {
  write("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_FALSE(read_or_create_workspace_id(root_).has_value());
  EXPECT_EQ(content(), "0123456789ABCDEF0123456789ABCDEF");
  // Valid digits but one too few, so only the length makes this text unusable.
  write(std::string(31, 'a'));
  EXPECT_FALSE(read_or_create_workspace_id(root_).has_value());
  EXPECT_EQ(content(), std::string(31, 'a'));
}

TEST_F(WorkspaceIdentity, AFifoOrALinkInItsPlaceIsNoIdentityAndNoHang) {
  fs::create_directories(root_ / ".vossik");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(read_workspace_id(root_).has_value());
  EXPECT_FALSE(read_or_create_workspace_id(root_).has_value());
  fs::remove(file());
  // The target holds a well-formed identity, so the refusal can only come from the link.
  std::ofstream(root_ / "elsewhere") << "0123456789abcdef0123456789abcdef";
  fs::create_symlink(root_ / "elsewhere", file());
  EXPECT_FALSE(read_workspace_id(root_).has_value());
  EXPECT_FALSE(read_or_create_workspace_id(root_).has_value());
}

TEST_F(WorkspaceIdentity, ACrashBeforeTheLinkLeavesNothingThatBlocksTheNextCall) {
  // What a creator that died after writing its temporary file leaves.
  fs::create_directories(root_ / ".vossik");
  std::ofstream(root_ / ".vossik" / "workspace-id.tmp.0011223344556677") << "0123456789abcdef";
  auto created = read_or_create_workspace_id(root_);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(read_workspace_id(root_), created);
}

TEST_F(WorkspaceIdentity, RacingThreadsAgreeOnOneIdentity) {
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = read_or_create_workspace_id(root_); });
  for (auto& t : threads) t.join();
  // Without this check, eight failed calls would compare equal and pass as agreement.
  ASSERT_TRUE(seen[0].has_value());
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(content(), *seen[0]);
}

TEST_F(WorkspaceIdentity, RacingProcessesAgreeOnOneIdentity) {
  int pipes[2][2];
  pid_t pids[2];
  // The parent closes each write end before the next fork, so the second child inherits no copy of
  // the first one's and the read loop below sees end of file once each child exits.
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(::pipe(pipes[k]), 0);
    pids[k] = ::fork();
    ASSERT_GE(pids[k], 0);
    // The child leaves through _exit, so it neither runs the fixture's TearDown, which would
    // delete the shared root, nor continues with the remaining tests.
    if (pids[k] == 0) {
      auto id = read_or_create_workspace_id(root_);
      std::string out = id.value_or("none");
      (void)!::write(pipes[k][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[k][1]);
  }
  std::string got[2];
  for (int k = 0; k < 2; ++k) {
    char buffer[64];
    ssize_t n;
    while ((n = ::read(pipes[k][0], buffer, sizeof buffer)) > 0) got[k].append(buffer, static_cast<std::size_t>(n));
    ::close(pipes[k][0]);
    int status = 0;
    ::waitpid(pids[k], &status, 0);
  }
  // Checked before the comparison, because two children that both failed would each send "none"
  // and match.
  EXPECT_TRUE(is_workspace_id(got[0])) << got[0];
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(content(), got[0]);
}

}  // namespace
}  // namespace vossik::core
