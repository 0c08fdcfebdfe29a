#include <gtest/gtest.h>

#include "git/git_diff_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Kind = DiffChange::Kind;

DiffFile file(std::string path, Kind kind, std::vector<DiffHunk> hunks = {}, std::string from = "") {
  return DiffFile{std::move(path), DiffChange{kind, std::move(from)}, std::move(hunks)};
}

// Recorded from git 2.39 with the options git_diff passes (-U0 -M --relative
// --src-prefix=a/ --dst-prefix=b/ --cached HEAD).
constexpr const char* kRecorded =
    "diff --git a/bin.dat b/bin.dat\n"
    "index bdc955b..8835708 100644\n"
    "Binary files a/bin.dat and b/bin.dat differ\n"
    "diff --git \"a/caf\\303\\251.py\" \"b/caf\\303\\251.py\"\n"
    "index 587be6b..975fbec 100644\n"
    "--- \"a/caf\\303\\251.py\"\n"
    "+++ \"b/caf\\303\\251.py\"\n"
    "@@ -1 +1 @@\n"
    "-x\n"
    "+y\n"
    "diff --git a/del.py b/del.py\n"
    "deleted file mode 100644\n"
    "index 286c5f5..0000000\n"
    "--- a/del.py\n"
    "+++ /dev/null\n"
    "@@ -1 +0,0 @@\n"
    "-gone\n"
    "diff --git a/mode.sh b/mode.sh\n"
    "old mode 100644\n"
    "new mode 100755\n"
    "diff --git a/new.py b/new.py\n"
    "new file mode 100644\n"
    "index 0000000..8ba3a16\n"
    "--- /dev/null\n"
    "+++ b/new.py\n"
    "@@ -0,0 +1,5 @@\n"
    "+n\n"
    "diff --git a/ren_old.py b/ren_new.py\n"
    "similarity index 82%\n"
    "rename from ren_old.py\n"
    "rename to ren_new.py\n"
    "index b566061..2019eda 100644\n"
    "--- a/ren_old.py\n"
    "+++ b/ren_new.py\n"
    "@@ -6,0 +7 @@ six\n"
    "+seven\n"
    "diff --git a/sp b/c d.py b/sp b/c d.py\n"
    "index de98044..589e861 100644\n"
    "--- a/sp b/c d.py\t\n"
    "+++ b/sp b/c d.py\t\n"
    "@@ -2 +2 @@ a\n"
    "-b\n"
    "+B\n"
    "@@ -3,0 +4 @@ c\n"
    "+++ x\n"
    "diff --git a/sp b/x.bin b/sp b/x.bin\n"
    "index 1111111..2222222 100644\n"
    "Binary files a/sp b/x.bin and b/sp b/x.bin differ\n";

TEST(DiffParser, RecordedOutput) {
  const std::vector<DiffFile> expected = {
      file("bin.dat", Kind::Modified),
      file("caf\u00e9.py", Kind::Modified, {{1, 1, false}}),
      file("del.py", Kind::Deleted),
      file("mode.sh", Kind::Modified),
      file("new.py", Kind::Added, {{1, 5, true}}),
      file("ren_new.py", Kind::Renamed, {{7, 7, true}}, "ren_old.py"),
      // The "+++ x" line inside the hunk is content, not a header.
      file("sp b/c d.py", Kind::Modified, {{2, 2, false}, {4, 4, true}}),
      // A binary section has only its header to name it.
      file("sp b/x.bin", Kind::Modified),
  };
  EXPECT_EQ(parse_diff_output(kRecorded), expected);
}

TEST(DiffParser, HunkHeaders) {
  struct Case {
    const char* header;
    std::vector<DiffHunk> hunks;
  };
  const std::vector<Case> cases = {
      {"@@ -3 +3 @@", {{3, 3, false}}},
      {"@@ -0,0 +1,5 @@", {{1, 5, true}}},
      {"@@ -4,2 +3,0 @@", {}},                       // only removes lines
      {"@@ -4,2 +0,0 @@", {}},                       // nothing left
      {"@@ -1,2 +10,3 @@ def f():", {{10, 12, false}}},
      {"@@ -1 +x,3 @@", {}},                         // start does not read: 0
      {"@@ -1 +7,y @@", {{7, 7, false}}},            // count does not read: 1
      {"@@ -1,0 +7 -2,3 @@", {{7, 7, false}}},       // a later token of a sign wins
      {"@@ -1,0 +7 @@", {{7, 7, true}}},
      {"@@ -1,0 ++9,2 @@", {{9, 10, true}}},         // a leading "+" on the number
      {"@@ -1 +7", {}},                              // no closing marks
      {"@@ -1,0 +4294967295,3 @@", {{4294967295u, 4294967295u, true}}},
  };
  for (const auto& c : cases) {
    std::string text = std::string("diff --git a/f.py b/f.py\n--- a/f.py\n+++ b/f.py\n") + c.header + "\n";
    auto files = parse_diff_output(text);
    ASSERT_EQ(files.size(), 1u) << c.header;
    EXPECT_EQ(files[0].hunks, c.hunks) << c.header;
  }
}

TEST(DiffParser, QuotedPathsAndHeaders) {
  // Quoted header (no " b/" in it): the "+++ " line names the file.
  auto quoted = parse_diff_output(
      "diff --git \"a/tab\\there.py\" \"b/tab\\there.py\"\n--- \"a/tab\\there.py\"\n+++ \"b/tab\\there.py\"\n"
      "@@ -1 +1 @@\n");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].path, "tab\there.py");

  // A deleted file with a quoted name takes its path from the "--- " line.
  auto deleted = parse_diff_output(
      "diff --git \"a/sp ace\\303\\251.py\" \"b/sp ace\\303\\251.py\"\ndeleted file mode 100644\n"
      "--- \"a/sp ace\\303\\251.py\"\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0], file("sp ace\u00e9.py", Kind::Deleted));

  // A rename of a quoted path, with CRLF line ends.
  auto renamed = parse_diff_output(
      "diff --git a/x b/y\r\nrename from \"old\\nname.py\"\r\nrename to new.py\r\n");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0], file("new.py", Kind::Renamed, {}, "old\nname.py"));

  // A pure rename without "rename from" keeps an empty origin.
  auto bare = parse_diff_output("diff --git a/x b/y\nrename to y\n");
  EXPECT_EQ(bare[0].change, (DiffChange{Kind::Renamed, ""}));

  EXPECT_TRUE(parse_diff_output("").empty());
  EXPECT_TRUE(parse_diff_output("@@ -1 +1 @@\n+++ b/x\n").empty());
}

TEST(StatusParser, UntrackedPathsUnderThePrefix) {
  const std::string output =
      "?? sub/new.py\n"
      " M sub/changed.py\n"
      "?? other/outside.py\n"
      "?? \"sub/caf\\303\\251 x.py\"\n"
      "??\n"
      "?? sub/dir/deep.rs\r\n";
  EXPECT_EQ(parse_untracked_paths(output, "sub/"),
            (std::vector<std::string>{"new.py", "caf\u00e9 x.py", "dir/deep.rs"}));
  EXPECT_EQ(parse_untracked_paths(output, ""),
            (std::vector<std::string>{"sub/new.py", "other/outside.py", "sub/caf\u00e9 x.py", "sub/dir/deep.rs"}));
}

}  // namespace
}  // namespace vossik::mcp_server
