/*
 * Checks how a project root is found by climbing from a start directory, using real marker files
 * in a scratch tree. Together the cases fix the precedence: .vossik.toml beats .git, .git beats
 * language markers, and among language markers the outermost wins. detect_project_root is bounded
 * by the HOME that the fixture sets, while detect_root is handed its bound as an argument.
 */
#include <gtest/gtest.h>

#include "files/files_test_support.hpp"
#include "vossik/indexer/files/project_root.hpp"

namespace vossik::indexer::files {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

class FilesProjectRoot : public testing::FilesTest {
 protected:
  // The tree lives below the isolated HOME, so the home bound applies.
  fs::path at(std::string_view rel) {
    // Creates the directory as well as naming it, so a start such as repo/tools/app/src exists by
    // the time the search begins.
    fs::path p = home_ / rel;
    fs::create_directories(p);
    return p;
  }
};

TEST_F(FilesProjectRoot, RepositoryBoundaryBeatsLanguageMarkers) {
  fs::create_directories(at("repo") / ".git");
  write_file(at("repo/tools/app") / "Cargo.toml");
  EXPECT_EQ(*detect_project_root(at("repo/tools/app/src")), at("repo"));
}

TEST_F(FilesProjectRoot, OutermostLanguageMarkerWins) {
  write_file(at("mono") / "package.json");
  // The start directory has a marker of its own, so a search that stopped at the first hit would
  // return mono/packages/web.
  write_file(at("mono/packages/web") / "package.json");
  EXPECT_EQ(*detect_project_root(at("mono/packages/web")), at("mono"));
}

TEST_F(FilesProjectRoot, ConfigurationFileOverridesTheRepository) {
  fs::create_directories(at("repo") / ".git");
  write_file(at("repo/sub") / ".vossik.toml");
  EXPECT_EQ(*detect_project_root(at("repo/sub/src")), at("repo/sub"));
}

TEST_F(FilesProjectRoot, GitFileCountsAsABoundary) {
  // Here .git is a regular file, as in a linked git worktree. It still beats the Gemfile, which is
  // nearer to the start.
  write_file(at("wt") / ".git", "gitdir: /elsewhere\n");
  write_file(at("wt/x") / "Gemfile");
  EXPECT_EQ(*detect_project_root(at("wt/x/y")), at("wt"));
}

TEST_F(FilesProjectRoot, SuffixMarkersAreCaseSensitive) {
  write_file(at("gem") / "Demo.gemspec");
  EXPECT_EQ(*detect_project_root(at("gem/lib")), at("gem"));
  write_file(at("cs") / "DEMO.CSPROJ");
  write_file(at("cs2") / "Demo.csproj");
  EXPECT_EQ(*detect_project_root(at("cs2/x")), at("cs2"));
  // The upper-case suffix is no marker, and the gem and cs2 trees are siblings rather than
  // ancestors of cs/x, so the climb ends at HOME with an error.
  auto r = detect_project_root(at("cs/x"));
  EXPECT_FALSE(r.ok());
}

TEST_F(FilesProjectRoot, HomeBoundsTheSearchAndTheFailureTextIsExact) {
  // A repository above HOME is never reached from inside it.
  fs::create_directories(base_ / ".git");
  const fs::path start = at("plain/dir");
  // Has to run before pyproject.toml is written to HOME below, because that file makes the same
  // start succeed.
  auto r = detect_project_root(start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(),
            "could not detect project root from " + start.native() +
                " (no .vossik.toml, .git, Cargo.toml, package.json, pyproject.toml, *.csproj, *.sln, "
                "composer.json, Gemfile, or *.gemspec found upward); pass --root explicitly");
  // HOME itself is still examined.
  write_file(home_ / "pyproject.toml");
  EXPECT_EQ(*detect_project_root(start), home_);
  // A start outside HOME ignores the bound and climbs.
  fs::create_directories(base_ / "outside/deep");
  // The .git made in base_ is the hit here. The unbounded call after it also passes the
  // pyproject.toml in home_, since a repository outranks a language marker.
  EXPECT_EQ(*detect_root(base_ / "outside/deep", home_), base_);
  // Without HOME there is no bound either.
  EXPECT_EQ(*detect_root(start, std::nullopt), base_);
}

TEST_F(FilesProjectRoot, StartIsMadeCanonical) {
  write_file(at("real") / "Cargo.toml");
  fs::create_directory_symlink(at("real"), home_ / "alias");
  // The start is given through the link, yet the root comes back as the real directory.
  EXPECT_EQ(*detect_project_root(home_ / "alias"), at("real"));
}

}  // namespace
}  // namespace vossik::indexer::files
