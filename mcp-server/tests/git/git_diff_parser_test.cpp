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

// Recorded from git 2.39 with the options git_diff passes, for names git
// quotes: a space with a non-ASCII letter, a quote or a tab in it (git
// then ends the "--- "/"+++ " line with a tab after the closing quote), a
// tab without a space (no tab after it), a deleted file, renames from a
// quoted and from a plain name, a binary file and a mode change (named by
// their header alone), and a name with core.quotePath=false.
constexpr const char* kQuotedRecorded =
    "diff --git \"a/src dir/bin \\303\\261.dat\" \"b/src dir/bin \\303\\261.dat\"\n"
    "index bdc955b..8835708 100644\n"
    "Binary files \"a/src dir/bin \\303\\261.dat\" and \"b/src dir/bin \\303\\261.dat\" differ\n"
    "diff --git \"a/src dir/gone \\303\\261.py\" \"b/src dir/gone \\303\\261.py\"\n"
    "deleted file mode 100644\n"
    "index 277129d..0000000\n"
    "--- \"a/src dir/gone \\303\\261.py\"\t\n"
    "+++ /dev/null\n"
    "@@ -1,2 +0,0 @@\n"
    "-def d():\n"
    "-    return 1\n"
    "diff --git \"a/src dir/old \\303\\261.py\" \"b/src dir/new \\\"\\303\\261\\\".py\"\n"
    "similarity index 71%\n"
    "rename from \"src dir/old \\303\\261.py\"\n"
    "rename to \"src dir/new \\\"\\303\\261\\\".py\"\n"
    "index c445156..cd12a4a 100644\n"
    "--- \"a/src dir/old \\303\\261.py\"\t\n"
    "+++ \"b/src dir/new \\\"\\303\\261\\\".py\"\t\n"
    "@@ -5 +5 @@ def e2():\n"
    "-    return 2\n"
    "+    return 3\n"
    "diff --git \"a/src dir/run \\303\\261.sh\" \"b/src dir/run \\303\\261.sh\"\n"
    "old mode 100644\n"
    "new mode 100755\n"
    "diff --git \"a/src dir/say \\\"hi\\\".py\" \"b/src dir/say \\\"hi\\\".py\"\n"
    "index 4996483..91db9cb 100644\n"
    "--- \"a/src dir/say \\\"hi\\\".py\"\t\n"
    "+++ \"b/src dir/say \\\"hi\\\".py\"\t\n"
    "@@ -2 +2 @@ def b():\n"
    "-    return 1\n"
    "+    return 2\n"
    "diff --git \"a/src dir/tab\\tand space.py\" \"b/src dir/tab\\tand space.py\"\n"
    "index cae2038..ab4e4cc 100644\n"
    "--- \"a/src dir/tab\\tand space.py\"\t\n"
    "+++ \"b/src dir/tab\\tand space.py\"\t\n"
    "@@ -2 +2 @@ def t():\n"
    "-    return 1\n"
    "+    return 2\n"
    "diff --git \"a/src dir/\\303\\261.py\" \"b/src dir/\\303\\261.py\"\n"
    "index b1bfde2..125b34d 100644\n"
    "--- \"a/src dir/\\303\\261.py\"\t\n"
    "+++ \"b/src dir/\\303\\261.py\"\t\n"
    "@@ -2 +2 @@ def a():\n"
    "-    return 1\n"
    "+    return 2\n"
    "diff --git \"a/tab\\there.py\" \"b/tab\\there.py\"\n"
    "index 7137084..5c51921 100644\n"
    "--- \"a/tab\\there.py\"\n"
    "+++ \"b/tab\\there.py\"\n"
    "@@ -2 +2 @@ def c():\n"
    "-    return 1\n"
    "+    return 2\n"
    "diff --git a/plain.py \"b/caf\\303\\251.py\"\n"
    "similarity index 71%\n"
    "rename from plain.py\n"
    "rename to \"caf\\303\\251.py\"\n"
    "index 0e30c7a..81867f7 100644\n"
    "--- a/plain.py\n"
    "+++ \"b/caf\\303\\251.py\"\n"
    "@@ -5 +5 @@ def q():\n"
    "-    return 2\n"
    "+    return 3\n"
    "diff --git a/unquoted dir/\xc3\xb1.py b/unquoted dir/\xc3\xb1.py\n"
    "index 125b34d..fd67d7c 100644\n"
    "--- a/unquoted dir/\xc3\xb1.py\t\n"
    "+++ b/unquoted dir/\xc3\xb1.py\t\n"
    "@@ -2 +2 @@ def a():\n"
    "-    return 2\n"
    "+    return 3\n";

TEST(DiffParser, RecordedQuotedNames) {
  const std::vector<DiffFile> expected = {
      file("src dir/bin \u00f1.dat", Kind::Modified),
      file("src dir/gone \u00f1.py", Kind::Deleted),
      file("src dir/new \"\u00f1\".py", Kind::Renamed, {{5, 5, false}}, "src dir/old \u00f1.py"),
      file("src dir/run \u00f1.sh", Kind::Modified),
      file("src dir/say \"hi\".py", Kind::Modified, {{2, 2, false}}),
      file("src dir/tab\tand space.py", Kind::Modified, {{2, 2, false}}),
      file("src dir/\u00f1.py", Kind::Modified, {{2, 2, false}}),
      file("tab\there.py", Kind::Modified, {{2, 2, false}}),
      file("caf\u00e9.py", Kind::Renamed, {{5, 5, false}}, "plain.py"),
      file("unquoted dir/\u00f1.py", Kind::Modified, {{2, 2, false}}),
  };
  EXPECT_EQ(parse_diff_output(kQuotedRecorded), expected);
  // Binary renames, named by their headers alone: one side quoted.
  auto mixed = parse_diff_output(
      "diff --git \"a/caf\\303\\251.bin\" b/plain.bin\nBinary files differ\n"
      "diff --git a/plain.bin \"b/caf\\303\\251.bin\"\nBinary files differ\n");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].path, "plain.bin");
  EXPECT_EQ(mixed[1].path, "caf\u00e9.bin");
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
