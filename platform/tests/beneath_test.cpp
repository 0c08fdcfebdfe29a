/*
 * Checks on real temporary trees that operations below a base directory never follow a symbolic
 * link found beneath it. The first test runs each writer against a link at each level and compares
 * the link's target with its state before. The second covers what is allowed: a base that is
 * itself a link, and missing directories made on request, while a path leading upwards is refused.
 */
#include "vossik/platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform_test_support.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contents_of(const fs::path& p) { return vossik::testing::read_file(p); }

// Every way we write below a base, each refused when a link sits anywhere
// below the base on the way, with nothing made or changed where it leads.
TEST(BeneathTest, EveryWriterRefusesALinkAnywhereBelowTheBase) {
  struct Writer {
    const char* name;
    std::function<bool(const PathBeneath&)> write;  // true: it wrote
    // It replaces or removes the name itself: a link there goes, and what
    // it named stays.
    bool replaces_the_name;
  };
  // To cover another writer, add it here with a callback that returns whether it succeeded; it
  // then runs against all the link positions below.
  const Writer writers[] = {
      {"open_file_beneath",
       [](const PathBeneath& p) { return open_file_beneath(p, O_WRONLY | O_CREAT, 0600, 0700).ok(); }, false},
      {"write_file_atomic", [](const PathBeneath& p) { return write_file_atomic(p, "x").ok(); }, true},
      {"create_private_file", [](const PathBeneath& p) { return create_private_file(p).ok(); }, false},
      {"FileLock", [](const PathBeneath& p) { return FileLock::try_acquire(p).ok(); }, false},
      {"remove_beneath", [](const PathBeneath& p) { return remove_beneath(p).ok() && !fs::exists(p.full()); }, true},
      {"rename_beneath", [](const PathBeneath& p) { return rename_beneath(p, "renamed").ok(); }, true},
  };
  struct Link {
    const char* at;    // below the base
    const char* to;    // below `elsewhere`
    bool is_the_file;  // the last component
  };
  // The link takes the place of the first directory, the second directory or the file itself. In
  // each case following it would reach an existing file: elsewhere/sub/file for the first two,
  // elsewhere/file for the last.
  const Link links[] = {{".vossik", "", false}, {".vossik/sub", "sub", false}, {".vossik/sub/file", "file", true}};
  for (const Writer& w : writers) {
    for (const Link& link : links) {
      SCOPED_TRACE(std::string(w.name) + " with a link at " + link.at);
      // Each pair gets a fresh tree, so 6 writers and 3 links make 18 independent runs.
      TempDir dir;
      const fs::path root = dir / "root", elsewhere = dir / "elsewhere";
      fs::create_directories(root / ".vossik/sub");
      fs::create_directories(elsewhere / "sub");
      std::ofstream(elsewhere / "file") << "theirs";
      std::ofstream(elsewhere / "sub/file") << "theirs";
      // Clears the real directory so the link can take its name; for the file case nothing is
      // there yet and this does nothing.
      fs::remove_all(root / link.at);
      fs::create_symlink(elsewhere / link.to, root / link.at);

      // Success is expected only when the link is the last component and the writer acts on the
      // name itself. With a link at .vossik even write_file_atomic has to fail.
      EXPECT_EQ(w.write({root, ".vossik/sub/file"}), link.is_the_file && w.replaces_the_name);
      EXPECT_EQ(contents_of(elsewhere / "file"), "theirs");
      EXPECT_EQ(contents_of(elsewhere / "sub/file"), "theirs");
      std::vector<std::string> there;
      // The full listing also catches files newly made behind the link, such as a temporary or
      // lock file, which the content checks would miss. It is sorted because directory order is
      // unspecified.
      for (const auto& e : fs::recursive_directory_iterator(elsewhere))
        there.push_back(e.path().lexically_relative(elsewhere));
      std::sort(there.begin(), there.end());
      EXPECT_EQ(there, (std::vector<std::string>{"file", "sub", "sub/file"}));
    }
  }
}

TEST(BeneathTest, TheBaseIsTakenAsItIsAndMissingDirectoriesAreMade) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");  // the user's own link, in the base
  // With the umask cleared, the mode checked below is exactly the one requested. The umask belongs
  // to the whole process, so the old one is put back right after the call.
  const mode_t saved = ::umask(0);
  auto made =
      open_file_beneath({dir / "link", ".vossik/deeper/daemon.log"}, O_WRONLY | O_CREAT | O_APPEND, 0600, 0700);
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.error().one_line();
  struct stat st {};
  // Looking through "real" and not "link" shows that the base link was followed and the
  // directories were made in its target.
  ASSERT_EQ(::stat((dir / "real/.vossik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir / "real/.vossik/deeper/daemon.log"));

  auto opened = open_dir_beneath({dir / "real", "fresh/one"}, 0700);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(fs::is_directory(dir / "real/fresh/one"));
  // Without a mode a missing directory is an error, and the next check shows that nothing was made
  // on the way.
  EXPECT_FALSE(open_dir_beneath({dir / "real", "absent"}).ok());
  EXPECT_FALSE(fs::exists(dir / "real/absent"));

  auto up = open_file_beneath({dir / "real", "../escape"}, O_WRONLY | O_CREAT, 0600, 0700);
  ASSERT_FALSE(up.ok());
  // The exact code matters: EINVAL shows the path itself was refused, not that opening it happened
  // to fail.
  EXPECT_EQ(up.error().sys_errno(), EINVAL);
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

}  // namespace
}  // namespace vossik::platform
