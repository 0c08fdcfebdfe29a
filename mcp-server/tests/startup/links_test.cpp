/*
 * Exercises the discovery of projects linked to a primary one, from three sources: configured
 * links, a directory of corpus checkouts and a directory of git worktrees. Each test lays out real
 * directories under a fresh temporary top, running git where true worktrees are needed, and hands
 * discover_links a configuration, the primary root, the switches and the user's approvals. The
 * outcome is sorted into links, skipped entries with a reason, and configured links still waiting
 * for approval. Names are claimed in the order configuration, corpus, worktrees, and a later
 * source loses a clash. The last test covers read_gitdir_pointer on its own, which reads the
 * `.git` file that git leaves in a worktree.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "main/links_internal.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vossik-links-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so `pattern` must be a writable
    // string and holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a symlink. Resolving it here lets the
    // tests compare discovered roots with paths built from top_.
    top_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(top_); }

  // Creates missing parents too, so one call such as dir("corpus/mine/.git") makes a whole
  // checkout, with an empty directory standing in for the repository.
  fs::path dir(const std::string& rel) {
    fs::create_directories(top_ / rel);
    return top_ / rel;
  }
  void git(const fs::path& cwd, const std::string& args) {
    // The identity is given on the command line so that commits work on a machine with no git
    // configuration. `args` reaches the shell as it is, which is why callers quote the paths they
    // put in it.
    std::string cmd = "cd '" + cwd.string() + "' && git -c user.name=t -c user.email=t@example.com " + args +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // A repository with one commit.
  fs::path repo(const std::string& rel) {
    fs::path r = dir(rel);
    git(r, "init -q");
    std::ofstream(r / "f.txt") << "x\n";
    git(r, "add f.txt");
    // `git worktree add` checks out a commit, so the worktree tests need the repository to have
    // one.
    git(r, "commit -q -m init");
    return r;
  }
  // Keeps the order of the links, so comparing the result checks their order as well as their
  // names.
  static std::vector<std::string> names(const std::vector<LinkedProject>& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.name);
    return out;
  }

  fs::path top_;
};

indexer::config::Config config_with(std::vector<indexer::config::LinkConfig> links) {
  indexer::config::Config c;
  c.links = std::move(links);
  return c;
}

// The user's approvals of `name` reaching `target`.
indexer::config::LinkApprovals approving(const std::string& name, const fs::path& target) {
  // An approval ties a name to one target path; the name alone is not enough, as
  // ConfiguredLinksNeedTheUsersApproval shows.
  indexer::config::LinkApprovals a;
  a.record.links.push_back({name, target.string()});
  return a;
}

TEST_F(LinksTest, WithoutSwitchesOnlyConfiguredLinks) {
  fs::path root = dir("app");
  dir("lib");
  // Relative link paths are resolved against the primary root: `../lib` from `app` is the approved
  // top_ / "lib". `gone` points at a directory that does not exist, which skips that entry without
  // failing the call.
  auto found = discover_links(config_with({{"lib", "../lib", LinkRelationship::dependency, "d"},
                                           {"gone", "../nope", LinkRelationship::base, ""}}),
                              root, {}, approving("lib", top_ / "lib"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(names(found->links), std::vector<std::string>{"lib"});
  ASSERT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(found->skipped[0].name, "gone");
}

// A configured link is the repository's word and waits for the user's
// approval; a corpus checkout comes from the user's own environment.
TEST_F(LinksTest, ConfiguredLinksNeedTheUsersApproval) {
  fs::path root = dir("app");
  dir("lib");
  dir("other");
  fs::path corpus = dir("corpus");
  dir("corpus/mine/.git");
  DiscoverySwitches switches;
  switches.corpus_dir = corpus.string();
  // Each configured link matches only half of the approval: `lib` has the approved name but leads
  // to `other`, and `web` leads to the approved directory under another name. Both must wait,
  // while the corpus checkout is linked with no approval at all.
  auto found = discover_links(config_with({{"lib", "../other", LinkRelationship::dependency, "search me"},
                                           {"web", "../lib", LinkRelationship::sibling, ""}}),
                              root, switches, approving("lib", top_ / "lib"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(names(found->links), std::vector<std::string>{"mine"});
  ASSERT_EQ(found->unapproved.size(), 2u);
  EXPECT_EQ(found->unapproved[0].name, "lib");
  // The resolved target is reported, not the `../other` of the configuration, so the user sees
  // which directory an approval would cover.
  EXPECT_EQ(found->unapproved[0].root, top_ / "other");
  EXPECT_EQ(found->unapproved[0].approve_command, "vossik --root " + root.string() + " link approve lib");
  EXPECT_EQ(found->unapproved[1].name, "web");
  EXPECT_EQ(found->unapproved[1].relationship, LinkRelationship::sibling);
}

TEST_F(LinksTest, ConfigurationErrorsEndDiscovery) {
  fs::path root = dir("app");
  // A missing target alone would only be skipped, so it is the name `Primary` that turns the whole
  // call into an error. A corpus directory of that name is accepted in CorpusCheckouts.
  auto found = discover_links(config_with({{"Primary", "../x", LinkRelationship::base, ""}}), root, {}, {});
  EXPECT_FALSE(found.ok());
}

TEST_F(LinksTest, CorpusCheckouts) {
  fs::path root = dir("app");
  dir("lib");
  fs::path corpus = dir("corpus");
  for (const char* name : {"b", "a", "Primary", "lib"}) dir("corpus/" + std::string(name) + "/.git");
  dir("corpus/c");  // no .git
  DiscoverySwitches switches;
  switches.corpus_dir = corpus.string();
  auto found = discover_links(config_with({{"lib", "../lib", LinkRelationship::dependency, ""}}), root, switches,
                              approving("lib", top_ / "lib"));
  ASSERT_TRUE(found.ok());
  // The configured link comes first, then the checkouts in byte order, where the capital of
  // `Primary` sorts before `a`. `c` has no `.git` and appears neither here nor among the skipped.
  EXPECT_EQ(names(found->links), (std::vector<std::string>{"lib", "Primary", "a", "b"}));
  EXPECT_EQ(found->links[1].relationship, LinkRelationship::sibling);
  EXPECT_EQ(found->links[2].root, corpus / "a");
  EXPECT_EQ(found->links[2].description,
            "pinned corpus checkout, linked because TAVU_CORPUS_DIR is set. Developer-local and never committed: on a "
            "machine without that variable this project does not exist.");
  ASSERT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(found->skipped[0].name, "lib");
  EXPECT_EQ(found->skipped[0].reason,
            "a [[links]] entry (or primary) already uses the name `lib`, and the operator's own configuration wins "
            "over a corpus checkout");
}

TEST_F(LinksTest, CorpusSwitchEmptyOrMissing) {
  fs::path root = dir("app");
  DiscoverySwitches empty;
  // An empty value behaves like an unset switch: no link and no complaint, unlike the path below
  // that cannot be read.
  empty.corpus_dir = "";
  auto none = discover_links(config_with({}), root, empty, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->links.empty());
  EXPECT_TRUE(none->skipped.empty());

  DiscoverySwitches missing;
  missing.corpus_dir = (top_ / "nope").string();
  auto found = discover_links(config_with({}), root, missing, {});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->skipped.size(), 1u);
  // No checkout can be named when the directory itself is unreadable, so the entry carries the
  // name of the source. Discovery still succeeds.
  EXPECT_EQ(found->skipped[0].name, "corpus");
  EXPECT_EQ(found->skipped[0].reason, "TAVU_CORPUS_DIR is set to " + (top_ / "nope").string() +
                                          " and it could not be read (No such file or directory); no corpus project "
                                          "is linked");
}

TEST_F(LinksTest, WorktreesNeedAGitPrimary) {
  // A plain directory without `.git`, which is what makes the worktree check impossible here.
  fs::path root = dir("app");
  DiscoverySwitches switches;
  switches.worktrees_dir = dir("wts").string();
  auto found = discover_links(config_with({}), root, switches, {});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(found->skipped[0].name, "worktrees");
  EXPECT_EQ(found->skipped[0].reason,
            "TAVU_WORKTREES_DIR is set to " + (top_ / "wts").string() +
                ", but the primary root is not a git checkout, so no directory can be PROVED to be a worktree of it; "
                "nothing is linked");
}

TEST_F(LinksTest, WorktreesOfThePrimaryAreFoundAndStrangersSkipped) {
  fs::path root = repo("app");
  fs::path wts = dir("wts");
  // Given only a path, git names the new branch after its last component, so the two worktrees get
  // separate branches and do not collide.
  git(root, "worktree add -q '" + (wts / "feature").string() + "'");
  git(root, "worktree add -q '" + (wts / "dup").string() + "'");
  repo("wts/stranger");
  fs::path corpus = dir("corpus");
  // The same name as one of the worktrees. The corpus is handled first, so this checkout takes
  // `dup` and the worktree is the one skipped.
  dir("corpus/dup/.git");
  DiscoverySwitches switches;
  switches.corpus_dir = corpus.string();
  switches.worktrees_dir = wts.string();
  auto found = discover_links(config_with({}), root, switches, {});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(names(found->links), (std::vector<std::string>{"dup", "feature"}));
  // Entry 0 is the corpus checkout `dup`; entry 1 is the real worktree, whose `.git` file leads
  // into the primary's `.git/worktrees`. `stranger` has a git directory of its own and fails that
  // test.
  EXPECT_EQ(found->links[1].relationship, LinkRelationship::worktree);
  EXPECT_EQ(found->links[1].root, wts / "feature");
  ASSERT_EQ(found->skipped.size(), 2u);
  EXPECT_EQ(found->skipped[0].name, "dup");
  EXPECT_EQ(found->skipped[0].reason,
            "a [[links]] entry (or primary) already uses the name `dup`, and the operator's own configuration wins "
            "over a discovered worktree");
  EXPECT_EQ(found->skipped[1].name, "stranger");
  EXPECT_EQ(found->skipped[1].reason,
            "`" + (wts / "stranger").string() +
                "` carries a `.git` but is not a worktree of this repository (its git directory is not under " +
                (root / ".git" / "worktrees").string() +
                "); linking it would serve a different project under a name that says otherwise");
}

TEST_F(LinksTest, APrimaryThatIsItselfAWorktreeFindsItsSiblingsAndSkipsItself) {
  fs::path main_repo = repo("main");
  fs::path wts = dir("wts");
  git(main_repo, "worktree add -q '" + (wts / "one").string() + "'");
  git(main_repo, "worktree add -q '" + (wts / "two").string() + "'");
  DiscoverySwitches switches;
  switches.worktrees_dir = wts.string();
  // The primary's `.git` is a file here, so the shared repository has to be found through it
  // before `two` can be recognised as a sibling. `one` is left out silently, with no skipped
  // entry.
  auto found = discover_links(config_with({}), wts / "one", switches, {});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(names(found->links), std::vector<std::string>{"two"});
  EXPECT_TRUE(found->skipped.empty());
}

TEST_F(LinksTest, GitdirPointers) {
  fs::path gitdir = dir("real/.git/worktrees/w");
  fs::path holder = dir("holder");
  // Opening the stream truncates the file, so each call replaces the previous content, and the
  // temporary closes at the end of the statement, before the next read. Binary mode keeps the
  // `\r\n` used below intact.
  auto write = [&](const std::string& text) { std::ofstream(holder / ".git", std::ios::binary) << text; };

  write("gitdir: " + gitdir.string() + "\n");
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), gitdir);
  // Only the first line counts, blanks and the carriage return around the value are dropped, and a
  // relative value starts from the directory holding the file: holder/../real/.git/worktrees/w is
  // `gitdir` again.
  write("gitdir:   ../real/.git/worktrees/w  \r\nsecond line\n");
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), gitdir);
  write("gitdir:");  // an empty value is the directory that holds the file
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), holder);
  // The key is matched with its case, so this is no pointer although the directory it names
  // exists.
  write("GITDIR: " + gitdir.string());
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), std::nullopt);
  write("gitdi");
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), std::nullopt);
  // Well formed, but the target does not exist, so there is no result.
  write("gitdir: ../missing");
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), std::nullopt);
  write("gitdir: \xff");
  EXPECT_EQ(read_gitdir_pointer(holder / ".git"), std::nullopt);
  EXPECT_EQ(read_gitdir_pointer(top_ / "real" / ".git"), std::nullopt);  // a directory
  fs::create_symlink(holder / ".git", top_ / "link");
  EXPECT_EQ(read_gitdir_pointer(top_ / "link"), std::nullopt);
  EXPECT_EQ(read_gitdir_pointer(top_ / "absent"), std::nullopt);
  // A FIFO in its place: nothing, at once (no writer ever comes).
  ASSERT_EQ(::mkfifo((top_ / "fifo").c_str(), 0600), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer, so a reader that simply
  // opened the path would hang the test instead of failing it.
  EXPECT_EQ(read_gitdir_pointer(top_ / "fifo"), std::nullopt);
}

}  // namespace
}  // namespace vossik::mcp_server
