// The batch blob reader against real git (its answers must be those of one
// `git cat-file blob` per object) and against a stand-in git that dies.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>

#include "git/base_outline_internal.hpp"
#include "git/blob_batch_internal.hpp"
#include "git/git_runner_internal.hpp"
#include "git/git_test_support.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;

// No child of ours is left behind, running or unreaped.
void expect_no_children() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class GitBlobBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) large += std::to_string(i) + "\n";
    large_ = large;
    repo_.write("sub/a.py", "def a():\n    return 1\n");
    repo_.write("sub/no newline at end.txt", "last line");
    repo_.write("sub/empty.txt", "");
    repo_.write("sub/large.txt", large_);
    repo_.write("sub/dir/inner.txt", "inner\n");
    repo_.write("sub/binary.bin", binary_);
    repo_.write("sub/ten.txt", "0123456789");
    repo_.commit_all();
  }

  TempTree tree_;
  GitRepo repo_{tree_.path() / "r"};
  std::string large_;
  const std::string binary_ = std::string("\0\x01\xff\n\0bin\r\n\n", 12);
};

TEST_F(GitBlobBatch, AnswersAsOneProcessPerBlobDoesWithOneChild) {
  const fs::path dir = repo_.dir() / "sub";
  // Read twice in a row, so that every kind of answer is followed by
  // another read on whatever child is left.
  const std::vector<std::string> objects{
      "HEAD:./a.py",          "HEAD:./no newline at end.txt", "HEAD:./empty.txt", "HEAD:./absent.py",
      "HEAD:./dir",           "HEAD:./binary.bin",            "HEAD:./ten.txt",   "no-such-rev:./a.py",
      "HEAD:./large.txt",     "HEAD:./dir/inner.txt",         "HEAD:./ten.txt",   "HEAD:./a.py"};
  const std::uint64_t limit = 100000;  // large.txt is over it
  GitBlobReader reader(dir, limit);
  for (int round = 0; round < 2; ++round) {
    for (const auto& object : objects) {
      EXPECT_EQ(reader.read(object), git_cat_blob(dir, object, limit)) << object;
    }
  }
  EXPECT_EQ(reader.read("HEAD:./binary.bin"), binary_);
  EXPECT_EQ(reader.read("HEAD:./empty.txt"), std::string());
  EXPECT_EQ(reader.read("HEAD:./absent.py"), std::nullopt);
  EXPECT_EQ(reader.read("HEAD:./dir"), std::nullopt);  // a tree, not a blob
  // One child, replaced only after each blob over the limit, which it
  // stopped instead of draining.
  EXPECT_EQ(reader.children_started(), 3u);
}

TEST_F(GitBlobBatch, TakesExactlyTheLimitAndNamesTheProtocolCannotCarry) {
  const fs::path dir = repo_.dir() / "sub";
  GitBlobReader exact(dir, large_.size());
  EXPECT_EQ(exact.read("HEAD:./large.txt"), large_);
  GitBlobReader under(dir, large_.size() - 1);
  EXPECT_EQ(under.read("HEAD:./large.txt"), std::nullopt);
  EXPECT_EQ(under.read("HEAD:./ten.txt"), "0123456789");

  // A name with a line break goes to a process of its own and is answered
  // as such (a new line in a path is legal).
  repo_.write("sub/odd\nname.txt", "odd\n");
  repo_.commit_all();
  GitBlobReader reader(dir, 1000);
  EXPECT_EQ(reader.read("HEAD:./odd\nname.txt"), "odd\n");
  EXPECT_EQ(reader.read(""), std::nullopt);
  EXPECT_EQ(reader.children_started(), 0u);
}

TEST_F(GitBlobBatch, EndsAndReapsItsChild) {
  {
    GitBlobReader reader(repo_.dir(), 100);
    EXPECT_EQ(reader.read("HEAD:./sub/ten.txt"), "0123456789");
    EXPECT_EQ(reader.read("HEAD:./sub/large.txt"), std::nullopt);
    EXPECT_EQ(reader.read("HEAD:./sub/a.py"), "def a():\n    return 1\n");
  }
  expect_no_children();
}

// A stand-in for `git cat-file --batch` first on the search path: it answers
// "good" in full, dies halfway through the bytes of "dies", and says "junk"
// in words the protocol has not. Each start is logged.
class DyingGit : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = tree_.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "git",
               "#!/bin/sh\n"
               "echo start >> " + shell_quote(starts_.string()) + "\n"
               "while IFS= read -r line; do\n"
               "  case \"$line\" in\n"
               "    good) printf '%040d blob 5\\nhello\\n' 0 ;;\n"
               "    dies) printf '%040d blob 100\\nhalf' 0; exit 3 ;;\n"
               "    junk) printf 'what is this\\n' ;;\n"
               "    *) printf '%s missing\\n' \"$line\" ;;\n"
               "  esac\n"
               "done\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  int starts() const {
    std::ifstream in(starts_);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  TempTree tree_;
  fs::path starts_ = tree_.path() / "starts";
  std::optional<ScopedEnv> path_;
};

TEST_F(DyingGit, AChildThatDiesMidStreamLosesOnlyItsObject) {
  {
    GitBlobReader reader(tree_.path(), 1000);
    EXPECT_EQ(reader.read("good"), "hello");
    EXPECT_EQ(reader.read("dies"), std::nullopt);
    EXPECT_EQ(reader.read("good"), "hello");
    EXPECT_EQ(reader.read("other"), std::nullopt);
    EXPECT_EQ(reader.read("junk"), std::nullopt);
    EXPECT_EQ(reader.read("good"), "hello");
    EXPECT_EQ(reader.children_started(), 3u);
  }
  EXPECT_EQ(starts(), 3);
  expect_no_children();
}

TEST_F(DyingGit, NoGitIsNoBytes) {
  ScopedEnv none("PATH", (tree_.path() / "empty-bin").string());
  GitBlobReader reader(tree_.path(), 1000);
  EXPECT_EQ(reader.read("good"), std::nullopt);
  EXPECT_EQ(reader.read("good"), std::nullopt);
  EXPECT_EQ(reader.children_started(), 0u);
}

// The prefetch gives each position what a single read gives, in order,
// whatever the caller skips.
TEST_F(GitBlobBatch, PrefetchedOutlinesAreTheSingleReads) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "p/m" + std::to_string(i) + ".py";
    repo_.write(path, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n\n\nclass C:\n    pass\n");
    paths.push_back(path);
  }
  repo_.commit_all();
  const std::string base = "HEAD";
  std::vector<std::optional<BaseOutlinePrefetch::Request>> requests;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 7 == 3) requests.emplace_back();  // nothing asked
    else requests.push_back(BaseOutlinePrefetch::Request{paths[i], i % 5 != 1});
  }
  requests.push_back(BaseOutlinePrefetch::Request{"p/absent.py", true});
  requests.push_back(BaseOutlinePrefetch::Request{"sub/binary.bin", true});
  {
    BaseOutlinePrefetch prefetch(repo_.dir(), base, requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i % 4 == 2) continue;  // a position the caller never takes
      const auto expected =
          requests[i] ? read_base_outline(repo_.dir(), base, requests[i]->path, requests[i]->symbols_possible)
                      : std::nullopt;
      const auto got = prefetch.take(i);
      EXPECT_EQ(got, expected) << i;
      if (requests[i] && requests[i]->symbols_possible && i < paths.size()) {
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->size(), 2u);
      }
    }
  }
  {
    // A caller that stops early: the rest is dropped, nothing waits.
    BaseOutlinePrefetch prefetch(repo_.dir(), base, requests);
    EXPECT_TRUE(prefetch.take(0).has_value());
  }
  {
    // Outlines kept from the calls before are those of a fresh parse, and
    // the same bytes under another path are parsed for that path.
    repo_.write("p/same.py", "def same():\n    return 1\n");
    repo_.write("p/same.rb", "def same():\n    return 1\n");
    repo_.write("p/same.txt", "def same():\n    return 1\n");
    repo_.commit_all();
    const std::vector<std::string> same{"p/same.py", "p/same.rb", "p/same.txt", "p/same.py"};
    for (int call = 0; call < 2; ++call) {
      std::vector<std::optional<BaseOutlinePrefetch::Request>> asked;
      for (const auto& path : same) asked.push_back(BaseOutlinePrefetch::Request{path, true});
      BaseOutlinePrefetch prefetch(repo_.dir(), base, asked);
      for (std::size_t i = 0; i < same.size(); ++i)
        EXPECT_EQ(prefetch.take(i), read_base_outline(repo_.dir(), base, same[i], true)) << same[i] << " " << call;
    }
    EXPECT_TRUE(read_base_outline(repo_.dir(), base, "p/same.py", true).has_value());
    EXPECT_FALSE(read_base_outline(repo_.dir(), base, "p/same.txt", true).has_value());
  }
  BaseOutlinePrefetch refused(repo_.dir(), "-x", requests);
  EXPECT_EQ(refused.take(0), std::nullopt);
}

}  // namespace
}  // namespace vossik::mcp_server
