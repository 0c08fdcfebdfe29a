/*
 * Checks how the current commit of a work tree is found without running git: from the `.git` entry
 * to the git directory, then from HEAD to an id, a loose ref or packed-refs. The first test
 * compares the results with the real git program, while the others write the metadata by hand to
 * reach malformed, hostile or oversized forms. PackedRefsCache carries state between lookups, and
 * its read counter shows when packed-refs was consulted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/files_test_support.hpp"
#include "files/git_head_internal.hpp"
#include "vossik/indexer/files/git_layout.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;

class FilesGitHead : public FilesTest {
 protected:
  // Runs git in `cwd` and returns its output without trailing line ends, so that an id compares
  // equal to what read_git_head gives. A failure is recorded under the subcommand's name, and the
  // test goes on.
  std::string git(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto env = testing::git_env(home_);
    // A commit needs an author and a committer; setting them here makes it independent of any
    // configured identity.
    for (const char* e : {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@e", "GIT_COMMITTER_NAME=t",
                          "GIT_COMMITTER_EMAIL=t@e"})
      env.emplace_back(e);
    auto r = testing::run_program(args, cwd, env);
    EXPECT_TRUE(r && r->code == 0) << args[1];
    std::string out = r ? r->out : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

TEST_F(FilesGitHead, AgreesWithGitThroughLooseRefsPackedRefsAndWorktrees) {
  if (!testing::git_available()) GTEST_SKIP() << "git is not installed";
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo);
  // Naming the branch keeps the ref path checked below independent of git's default branch name.
  git(repo, {"init", "-q", "-b", "main", "."});
  write_file(repo / "a.txt", "1");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "one"});
  const std::string first = git(repo, {"rev-parse", "HEAD"});

  PackedRefsCache cache;
  // "sub/dir" was never created: the upward search may start from a path that does not exist.
  EXPECT_EQ(read_git_head(repo / "sub/dir", cache), first);  // searched upward
  EXPECT_EQ(cache.reads, 0u);                                  // a loose ref: packed-refs untouched

  git(repo, {"pack-refs", "--all"});
  // Packing must have removed the loose file, or the lookup would be answered from it and never
  // reach packed-refs.
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/main"));
  EXPECT_EQ(read_git_head(repo, cache), first);
  EXPECT_EQ(cache.reads, 1u);
  EXPECT_EQ(read_git_head(repo, cache), first);
  EXPECT_EQ(cache.reads, 1u);  // unchanged: not read again

  // A worktree: ".git" is a file, refs live in the common directory.
  git(repo, {"worktree", "add", "-q", "-b", "feat", (base_ / "wt").native()});
  auto wt_dir = locate_git_dir(base_ / "wt");
  ASSERT_TRUE(wt_dir.has_value());
  // Compares the directories themselves, as git may have written the path in another spelling.
  EXPECT_TRUE(fs::equivalent(*wt_dir, repo / ".git/worktrees/wt"));
  write_file(base_ / "wt/b.txt", "2");
  git(base_ / "wt", {"add", "b.txt"});
  git(base_ / "wt", {"commit", "-q", "-m", "two"});
  PackedRefsCache wt_cache;
  EXPECT_EQ(read_git_head(base_ / "wt", wt_cache), git(base_ / "wt", {"rev-parse", "HEAD"}));

  // Packed refs change: read again.
  git(repo, {"pack-refs", "--all"});
  // The second commit went to "feat", so the main work tree is still at the first one and
  // detaching writes that id into HEAD.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(read_git_head(repo, cache), first);  // detached: HEAD holds the id itself
}

TEST_F(FilesGitHead, GitdirFilesAndNetworkPaths) {
  const fs::path wt = base_ / "wt";
  // The gitdir line need not come first, and the blanks around it are dropped. A relative target
  // is joined to the work tree without resolving "..", and it need not exist.
  write_file(wt / ".git", "junk\n  gitdir: ../.git/worktrees/feature  \n");
  EXPECT_EQ(locate_git_dir(wt), wt / "../.git/worktrees/feature");
  // Network paths are turned down in both spellings, with forward slashes here and backslashes
  // below.
  write_file(wt / ".git", "gitdir: //server/share/repo\n");
  EXPECT_EQ(locate_git_dir(wt), std::nullopt);
  write_file(wt / ".git", "gitdir: \\\\server\\share\\repo\n");
  EXPECT_EQ(locate_git_dir(wt), std::nullopt);
  write_file(wt / ".git", "gitdir: /abs/git\n");
  EXPECT_EQ(locate_git_dir(wt), fs::path("/abs/git"));
  write_file(wt / ".git", "nothing here\n");
  EXPECT_EQ(locate_git_dir(wt), std::nullopt);
  fs::remove(wt / ".git");
  ASSERT_EQ(::mkfifo((wt / ".git").c_str(), 0600), 0);
  EXPECT_EQ(locate_git_dir(wt), std::nullopt);  // not a regular file: never opened for reading
}

// A `.git` leading outside its work tree to what git did not put there for
// it is not followed: HEAD is not read there, and the layout says why.
TEST_F(FilesGitHead, AGitdirLeadingOutsideToAnotherRepositoryIsNotFollowed) {
  // Built to look like a real git directory, so the refusal comes from its having no tie to the
  // tree.
  const fs::path other = base_ / "other.git";
  fs::create_directories(other / "objects");
  fs::create_directories(other / "refs/heads");
  // HEAD holds an id directly: had the directory been followed, the lookup would return it instead
  // of nothing.
  write_file(other / "HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  const fs::path tree = base_ / "tree";
  write_file(tree / ".git", "gitdir: " + other.native() + "\n");
  fs::create_directories(tree / "sub");

  PackedRefsCache cache;
  EXPECT_EQ(read_git_head(tree / "sub", cache), std::nullopt);
  const GitLayoutFound found = find_git_layout(tree / "sub");
  const auto* refused = std::get_if<GitLayoutRefused>(&found);
  ASSERT_NE(refused, nullptr);
  // The refusal carries resolved paths, so the expectation resolves its own too, in case the
  // scratch directory lies behind a symbolic link.
  EXPECT_EQ(refused->work_tree, fs::canonical(tree));
  EXPECT_EQ(git_layout_refusal_text(*refused),
            fs::canonical(tree).native() + " is treated as no git repository: its `.git` leads to " +
                fs::canonical(other).native() +
                ", outside it, which is no linked worktree, submodule or git directory of it");

  // The same directory named back as the work tree (a submodule's, or a
  // separated git directory git was told about) is followed.
  write_file(other / "config", "[core]\n\tworktree = " + tree.native() + "\n");
  // Only the config file was added since the refusal, and the cache is the same one, so the
  // earlier answer must not stick.
  EXPECT_EQ(read_git_head(tree / "sub", cache), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(std::holds_alternative<GitLayout>(find_git_layout(tree)));
  // No `.git` anywhere up: no layout, and no refusal either.
  EXPECT_TRUE(std::holds_alternative<NoGitHere>(git_layout_of(base_ / "plain")));
}

TEST_F(FilesGitHead, HeadForms) {
  const fs::path repo = base_ / "r";
  fs::create_directories(repo / ".git/refs/heads");
  write_file(repo / ".git/refs/heads/main", "  abc123\n");
  // Two dots inside a name are allowed. Only ".." as a whole path component is refused:
  // "refs/heads/../../HEAD" in the table would lead back to the HEAD file itself, which exists.
  write_file(repo / ".git/refs/heads/feat..x", "def456\n");
  struct Case {
    const char* head;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ref: refs/heads/main\n", "abc123"},
      {"0123456789abcdef\n", "0123456789abcdef"},
      {"   \n", std::nullopt},
      {"ref: refs/heads/feat..x", "def456"},
      {"ref: refs/heads/x.lock", std::nullopt},
      {"ref: refs/heads/a:b", std::nullopt},
      {"ref: refs/heads/con", std::nullopt},
      {"ref: refs/heads/../../HEAD", std::nullopt},
      {"ref: HEAD", std::nullopt},
      {"ref: refs/heads/missing", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(repo / ".git/HEAD", c.head);
    // A new cache for each form keeps one case from influencing the next.
    PackedRefsCache cache;
    EXPECT_EQ(read_git_head(repo, cache), c.want) << c.head;
  }
  // HEAD as a FIFO: nothing, and no hang.
  fs::remove(repo / ".git/HEAD");
  ASSERT_EQ(::mkfifo((repo / ".git/HEAD").c_str(), 0600), 0);
  PackedRefsCache cache;
  EXPECT_EQ(read_git_head(repo, cache), std::nullopt);
}

TEST_F(FilesGitHead, PackedRefsOverTheCapIsNotLoaded) {
  const fs::path repo = base_ / "r";
  fs::create_directories(repo / ".git");
  write_file(repo / ".git/HEAD", "ref: refs/heads/main\n");
  {
    // The inner scope closes the stream, so the file has its full size on disk before it is looked
    // up.
    std::ofstream out(repo / ".git/packed-refs", std::ios::binary);
    // A valid entry for the wanted branch: finding nothing must therefore be due to the size and
    // not to a missing ref.
    out << "abc refs/heads/main\n";
    // Seeking to the cap and writing one byte gives a size of cap + 1 without writing the bytes
    // between.
    out.seekp(static_cast<std::streamoff>(GIT_METADATA_READ_CAP));
    out << 'x';  // one byte over the cap (sparse)
  }
  testing::LogCapture logs;
  PackedRefsCache cache;
  EXPECT_EQ(read_git_head(repo, cache), std::nullopt);
  EXPECT_EQ(logs.count("git metadata file exceeds the read cap; branch-switch detection is off for this repo"), 1u);
  // The refused attempt is counted as a read as well.
  EXPECT_EQ(cache.reads, 1u);
}

}  // namespace
}  // namespace vossik::indexer::files
