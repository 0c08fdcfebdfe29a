/*
 * Checks path resolution and file reading against a real directory tree full of symlinks, and path
 * text helpers against plain strings. The fixture builds a root and a sibling directory outside it
 * for each test; `safe_resolve` turns a relative path into one under the root, and the read
 * functions then open it. Resolution and reading are tested apart and together, because the tree
 * may change between the two steps. The PathTexts tests need no files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/safe_paths_internal.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

class SafePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so the pattern must be a mutable string; afterwards
    // it holds the real name.
    std::string pattern = (fs::temp_directory_path() / "vossik-safe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a symlink. The table compares resolved
    // paths with `root_ / ...` exactly, so the root has to be canonical from the start.
    top_ = fs::canonical(pattern);
    root_ = top_ / "root";
    outside_ = top_ / "outside";
    fs::create_directories(root_ / "src" / "dir");
    fs::create_directories(outside_);
    write(root_ / "src" / "a.py", "print(1)\n");
    write(outside_ / "secret.txt", "SECRET\n");
    // On POSIX a backslash is an ordinary character in a file name, so this is one file directly
    // in the root.
    write(root_ / "back\\slash.txt", "bs\n");
    fs::create_directory_symlink(outside_, root_ / "out");
    fs::create_symlink(root_ / "missing-target", root_ / "dangling");
    // Creating a symlink doesn't check its target, so the two links can point at each other and
    // form a loop.
    fs::create_symlink(root_ / "loop2", root_ / "loop1");
    fs::create_symlink(root_ / "loop1", root_ / "loop2");
    fs::create_symlink(root_ / "src" / "a.py", root_ / "inside-link");
    fs::create_directory_symlink(root_ / "src", root_ / "src-link");
    fs::create_symlink(root_ / "src" / "a.py", outside_ / "back-inside");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // 3 << 20 is 3145728 bytes. The bounded read test needs this to be at least MAX_FILE_BYTES, so
    // raise it along with the cap.
    write(root_ / "big.txt", std::string(3 << 20, 'x'));
  }
  // `remove_all` deletes a symlink itself without following it, so the loop and the links between
  // the two trees do no harm here.
  void TearDown() override { fs::remove_all(top_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path top_, root_, outside_;
};

TEST_F(SafePaths, ResolutionTable) {
  struct Case {
    const char* relative;
    std::optional<fs::path> expected;  // relative to the root
  };
  // The last component may be missing (`src/new.py`), but a missing directory on the way is
  // refused (`nodir/x.py`). A backslash can be part of a name, yet `src\..\a.py` is refused as if
  // it held a `..` step. The fifo resolves because file type is judged at reading time.
  const std::vector<Case> cases = {
      {"src/a.py", fs::path("src/a.py")},
      {"./src/./a.py", fs::path("src/a.py")},
      {"src/new.py", fs::path("src/new.py")},
      {"src/dir", fs::path("src/dir")},
      {"src/dir/", fs::path("src/dir")},
      {"inside-link", fs::path("src/a.py")},
      {"src-link/a.py", fs::path("src/a.py")},
      {"src-link/dir/", fs::path("src/dir")},
      {"fifo", fs::path("fifo")},
      {"back\\slash.txt", fs::path("back\\slash.txt")},
      {"nodir/x.py", std::nullopt},
      {"../x", std::nullopt},
      {"src/../../x", std::nullopt},
      {"src\\..\\a.py", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"out/secret.txt", std::nullopt},
      {"out", std::nullopt},
      // a way out of the root and back in is refused, though the file lies inside
      {"out/back-inside", std::nullopt},
      {"dangling", std::nullopt},
      {"loop1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = safe_resolve(root_, c.relative);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.relative;
      EXPECT_EQ(*got, root_ / *c.expected) << c.relative;
    } else {
      // The message is built only when the check fails, and then `got` holds a value to print.
      EXPECT_FALSE(got.has_value()) << c.relative << " -> " << got->string();
    }
  }
}

TEST_F(SafePaths, ReadsAreBoundedAndRegularOnly) {
  auto big = read_text_file(root_ / "big.txt");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), MAX_FILE_BYTES);
  EXPECT_FALSE(read_text_file(root_ / "fifo"));  // refused, not waited on
  EXPECT_FALSE(read_text_file(root_ / "src" / "dir"));
  EXPECT_FALSE(read_text_file(root_ / "inside-link"));  // the last component is never followed
  // The byte 0xFF can't occur in UTF-8, so the whole file is refused instead of being returned in
  // part or repaired.
  write(root_ / "bad.txt", "ok\xff");
  EXPECT_FALSE(read_text_file(root_ / "bad.txt"));
  EXPECT_EQ(read_text_file_beneath(root_, root_ / "src" / "a.py"), "print(1)\n");
  EXPECT_FALSE(read_text_file_beneath(root_, root_ / "fifo"));
  EXPECT_FALSE(read_text_file_beneath(root_, outside_ / "secret.txt"));
}

TEST_F(SafePaths, PlainPathsReadInOneOpenWhatTheLongWayReads) {
  write(root_ / "bad.txt", "ok\xff");
  struct Case {
    const char* relative;
    // False doesn't mean the path is forbidden: `./src/a.py` and `inside-link` both resolve in the
    // table above, but need the longer way.
    bool plain;  // read without resolving each component
  };
  const Case cases[] = {
      {"src/a.py", true},        {"big.txt", true},        {"./src/a.py", false},  {"src//a.py", false},
      {"src/dir/", false},       {"src/../src/a.py", false}, {"inside-link", false}, {"out/secret.txt", false},
      {"back\\slash.txt", false}, {"fifo", false},         {"src/dir", false},     {"bad.txt", false},
      {"nodir/x.py", false},     {"/etc/passwd", false},   {"", false},            {"dangling", false},
  };
  for (const Case& c : cases) {
    auto plain = read_plain_path_beneath(root_, c.relative);
    EXPECT_EQ(plain.has_value(), c.plain) << c.relative;
    if (!plain) continue;
    auto resolved = safe_resolve(root_, c.relative);
    ASSERT_TRUE(resolved) << c.relative;
    EXPECT_EQ(plain, read_text_file_beneath(root_, *resolved)) << c.relative;
  }
}

TEST_F(SafePaths, ADirectorySwappedForALinkAfterResolutionReadsNothing) {
  write(root_ / "src" / "dir" / "f.txt", "inside\n");
  write(outside_ / "f.txt", "SECRET\n");
  auto resolved = safe_resolve(root_, "src/dir/f.txt");
  ASSERT_TRUE(resolved);
  // Moving the real directory away frees its name for the link. Both directories hold an `f.txt`,
  // so a read that followed the link would return the outside text instead of failing for want of
  // a file.
  fs::rename(root_ / "src" / "dir", top_ / "moved");
  fs::create_directory_symlink(outside_, root_ / "src" / "dir");
  EXPECT_EQ(read_text_file_beneath(root_, *resolved), std::nullopt);
}

TEST(PathTexts, NormalizeSeparators) {
  EXPECT_EQ(normalize_path_separators(""), "");
  EXPECT_EQ(normalize_path_separators(".\\.\\src\\a.py"), "src/a.py");
  EXPECT_EQ(normalize_path_separators("./"), "");
  // Drive-letter paths and those with a leading backslash come back untouched, with their
  // separators unconverted.
  EXPECT_EQ(normalize_path_separators("C:\\x\\y"), "C:\\x\\y");
  EXPECT_EQ(normalize_path_separators("\\x\\y"), "\\x\\y");
  EXPECT_EQ(normalize_path_separators("/abs/p"), "/abs/p");
}

TEST(PathTexts, BraceWarning) {
  const std::string note =
      "path_glob `src/{a,b}/*` contains braces, but the GLOB dialect has no brace expansion \u2014 `{a,b}` is matched "
      "literally. Use a `*` wildcard or run one query per alternative.";
  // The glob is trimmed before it is quoted in the note. With 0 as the second argument it warns;
  // with 5 the same glob gives nothing.
  EXPECT_EQ(path_glob_brace_warning(std::string(" src/{a,b}/* "), 0), note);
  EXPECT_EQ(path_glob_brace_warning(std::string("src/{a,b}/*"), 5), std::nullopt);
  EXPECT_EQ(path_glob_brace_warning(std::string("src/*"), 0), std::nullopt);
  EXPECT_TRUE(path_glob_brace_warning(std::string("x}"), 0).has_value());
  EXPECT_EQ(path_glob_brace_warning(std::string("  "), 0), std::nullopt);
  EXPECT_EQ(path_glob_brace_warning(std::nullopt, 0), std::nullopt);
}

TEST(PathTexts, GitRefs) {
  // A returned value is the refusal, so true means the ref was rejected.
  EXPECT_TRUE(check_git_ref(""));
  EXPECT_TRUE(check_git_ref("   "));
  auto refused = check_git_ref("  --output=x");
  ASSERT_TRUE(refused);
  // Leading blanks don't hide the dash from the check, but the refusal echoes the ref as it was
  // given.
  EXPECT_EQ(refused->ref, "  --output=x");
  EXPECT_EQ(refused->message, "refs must not be empty or start with '-'");
  EXPECT_FALSE(check_git_ref("HEAD~1"));
  EXPECT_FALSE(check_git_ref("  main  "));
}

TEST(PathTexts, UnquoteGitPaths) {
  // Octal escapes stand for bytes, not characters: \303\251 is C3 A9, the UTF-8 form of one é.
  EXPECT_EQ(unquote_git_path("\"caf\\303\\251.txt\""), "caf\u00e9.txt");
  EXPECT_EQ(unquote_git_path("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(unquote_git_path("\"a\\\\b\\n\\t\""), "a\\b\n\t");
  EXPECT_EQ(unquote_git_path("plain.txt"), "plain.txt");
  EXPECT_EQ(unquote_git_path("\"cr\\r.txt\""), "cr\r.txt");  // as git quotes a carriage return
  EXPECT_EQ(unquote_git_path("\"x\\5\""), "x5");       // a digit before the closing quote
  EXPECT_EQ(unquote_git_path("\"x\\\""), "x\\");       // a final backslash is kept
  EXPECT_EQ(unquote_git_path("\"\\377\""), "\ufffd");  // not UTF-8 on its own
  EXPECT_EQ(unquote_git_path("\""), "\"");
}

}  // namespace
}  // namespace vossik::mcp_server
