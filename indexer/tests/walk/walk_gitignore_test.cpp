/*
 * Checks the gitignore matcher from the single wildcard up to whole repositories. The first tests
 * feed patterns and lines straight to the matcher and compare its answers with fixed tables. The
 * next ones load ignore files from disk, covering odd bytes, unreadable kinds of file and the size
 * cap, and look up where git's global excludes live. The last test builds pseudo-random trees,
 * asks both `git check-ignore` and `is_path_ignored` about the same paths, and requires equal
 * verdicts. Its generator depends on the seed alone, so a failing seed can be replayed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "files/files_test_support.hpp"
#include "walk/gitignore_internal.hpp"
#include "walk/ignore_rules_internal.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(FilesGitignore, WildcardsFollowGitPathnameRules) {
  const GlobCase cases[] = {
      {"*.log", "x.log", true},
      {"*.log", "a/x.log", false},  // '*' never crosses '/'
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/d/c", false},
      {"**/c", "c", true},
      {"**/c", "a/b/c", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a**b", "a/b", false},  // an unbounded '**' is a plain '*'
      {"a**b", "axyb", true},
      {"?.rs", "x.rs", true},
      {"?", "/", false},
      {"[xy].rs", "y.rs", true},
      {"[!xy].rs", "y.rs", false},
      {"[^xy].rs", "z.rs", true},
      {"[a-c]x", "bx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:alpha:]]x", "7x", false},
      {"a[/]b", "a/b", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"*", "", true},
      {"[a-", "a", false},  // unclosed: never matches
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch_pathname(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// One matcher collects lines through the whole test, so each expectation sees every line accepted
// before it. A comment and a blank line are accepted yet leave the matcher empty, while a
// malformed line returns an error and the lines around it keep working.
TEST(FilesGitignore, LineSyntax) {
  GitignoreMatcher m("/r");
  ASSERT_TRUE(m.add_line("# a comment").ok());
  ASSERT_TRUE(m.add_line("").ok());
  EXPECT_TRUE(m.empty());
  ASSERT_TRUE(m.add_line("trail   ").ok());        // unescaped trailing blanks dropped
  ASSERT_TRUE(m.add_line("keep\\ ").ok());         // an escaped one stays
  ASSERT_TRUE(m.add_line("\\#hash").ok());
  ASSERT_TRUE(m.add_line("\\!bang").ok());
  ASSERT_TRUE(m.add_line("only-dir/").ok());
  ASSERT_TRUE(m.add_line("/anchored").ok());
  EXPECT_FALSE(m.add_line("bad[").ok());
  EXPECT_FALSE(m.add_line("tail\\").ok());
  EXPECT_FALSE(m.add_line("!").ok());

  EXPECT_EQ(m.matched("trail", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("keep ", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("keep", false), IgnoreMatch::None);
  // A pattern without a slash matches at any depth. A leading slash ties it to the root, which is
  // why `anchored` matches below but `x/anchored` does not.
  EXPECT_EQ(m.matched("sub/#hash", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("!bang", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("x/only-dir", true), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("x/only-dir", false), IgnoreMatch::None);
  EXPECT_EQ(m.matched("anchored", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("x/anchored", false), IgnoreMatch::None);

  // The slash in the middle anchors this line to the root, so it re-includes `x/only-dir` and no
  // other `only-dir`.
  ASSERT_TRUE(m.add_line("!x/only-dir").ok());
  EXPECT_EQ(m.matched("x/only-dir", true), IgnoreMatch::Whitelist);  // the last line wins
  // No line matches `f` itself. The answer comes from its parent `q/only-dir`, which must be
  // tested as a directory for `only-dir/` to apply.
  EXPECT_EQ(m.matched_path_or_any_parents("q/only-dir/f", false), IgnoreMatch::Ignore);
  // `matched_path` takes a full path and matches what remains under the root `/r`: here
  // `q/anchored`, which `/anchored` does not reach.
  EXPECT_EQ(m.matched_path(fs::path("/r/q/anchored"), false), IgnoreMatch::None);
  EXPECT_EQ(m.matched_path(fs::path("/r/anchored"), false), IgnoreMatch::Ignore);
}

// Literal lines are looked up by hash and wildcard lines tried in turn; the
// answer must still be the last matching line's, whichever kind it is.
TEST(FilesGitignore, TheLastMatchingLineWinsAcrossLiteralsAndWildcards) {
  GitignoreMatcher m("/r");
  for (const char* line : {"a.txt", "*.txt", "!a.txt", "logs/", "!*.md", "b.md", "x/c.txt", "!x/*", "*.tmp",
                           "keep.tmp", "!keep.tmp", "deep/"})
    ASSERT_TRUE(m.add_line(line).ok()) << line;
  struct Case {
    const char* rel;
    bool is_dir;
    // The text of the deciding line as it was added, including a leading `!` or a trailing slash.
    const char* line;  // "" for no match
  };
  const Case cases[] = {
      {"a.txt", false, "!a.txt"},    {"sub/a.txt", false, "!a.txt"},  {"z.txt", false, "*.txt"},
      {"b.md", false, "b.md"},       {"c.md", false, "!*.md"},        {"x/c.txt", false, "!x/*"},
      {"y/c.txt", false, "*.txt"},   {"logs", true, "logs/"},         {"logs", false, ""},
      {"keep.tmp", false, "!keep.tmp"}, {"other.tmp", false, "*.tmp"}, {"deep", true, "deep/"},
      {"deep", false, ""},           {"x/deep", true, "deep/"},      {"x/e", false, "!x/*"},
  };
  for (const Case& c : cases) {
    auto line = m.matching_line(c.rel, c.is_dir);
    EXPECT_EQ(line.value_or(""), c.line) << c.rel << (c.is_dir ? "/" : "");
  }
}

class FilesGitignoreFile : public FilesTest {};

TEST_F(FilesGitignoreFile, ByteOrderMarkCrlfAndInvalidUtf8) {
  // A byte order mark left in place would become part of the first pattern, and a kept carriage
  // return part of its end; either way `x.log` would no longer match. The two lines that count are
  // `*.log` and `!keep.log`.
  write_file(base_ / "ign", "\xEF\xBB\xBF*.log\r\nbad[\r\n!keep.log\nsecond\xFF\nnever\n");
  auto m = build_gitignore_matcher(base_, base_ / "ign");
  EXPECT_EQ(m.size(), 2u);  // "bad[" refused; the invalid line ends reading
  EXPECT_EQ(m.matched("x.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("keep.log", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(m.matched("never", false), IgnoreMatch::None);
  EXPECT_TRUE(build_gitignore_matcher(base_, base_ / "missing").empty());
  EXPECT_TRUE(build_gitignore_matcher(base_, base_).empty());  // a directory
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(build_gitignore_matcher(base_, base_ / "fifo").empty());  // no hang
}

TEST_F(FilesGitignoreFile, AnIgnoreFileIsReadOnlyUpToTheCap) {
  // A first line, then literal lines to just past the cap, then one more:
  // the lines within the cap count, the one cut at the cap and those after it
  // do not.
  std::string text = "early\n";
  // The size is tested before each append, so the final generated line is the one that carries the
  // text past the cap.
  for (std::size_t i = 0; text.size() <= kIgnoreFileCapBytes; ++i) text += "generated/file" + std::to_string(i) + ".bin\n";
  text += "late\n";
  write_file(base_ / "big", text);
  auto m = build_gitignore_matcher(base_, base_ / "big");
  EXPECT_EQ(m.matched("early", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("generated/file0.bin", false), IgnoreMatch::Ignore);
  EXPECT_EQ(m.matched("late", false), IgnoreMatch::None);
  // The count less one leaves out `late`, and the strict comparison requires at least one
  // generated line to be missing too. With three generated lines the file would have five, and the
  // matcher could hold three at most.
  EXPECT_LT(m.size(), std::count(text.begin(), text.end(), '\n') - 1);
}

TEST_F(FilesGitignoreFile, GlobalExcludesLocation) {
  // This must run before `.gitconfig` is written, since it checks the default location used when
  // nothing is configured.
  EXPECT_EQ(global_git_excludes_path(), home_ / ".config" / "git" / "ignore");
  // The value needs its `~/` expanded to the home directory and its trailing comment cut off, and
  // the key counts only under `[core]`.
  write_file(home_ / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-ignores # c\n");
  EXPECT_EQ(global_git_excludes_path(), home_ / "my-ignores");
}

// ---------------------------------------------------------------------------
// Agreement with git itself on generated trees.

const char* const kDirs[] = {"a", "b", "c", "a/b", "a/c", "b/a", "a/b/c", "d1", "d2/x", "d2/x/y"};
// Some names also occur as directories, and `#hash` and `sp ace.txt` are there for the escaped
// patterns below. Entries are picked by index modulo the list's length, so adding one changes the
// trees that the seeds produce.
const char* const kFiles[] = {"x.log", "keep.log", "y.txt", "z.rs", "c", "a", "#hash",
                              "sp ace.txt", "b.tmp", "doc.md", "tmp", "x.txt"};
const char* const kPatterns[] = {
    "*.log", "!keep.log", "/a", "a/", "b/**", "**/c", "a/**/y.txt", "*.t?t", "[xy].*", "[!x]*.rs",
    "!a/", "c", "/b/c/", "!*.txt", "d*/", "**/b/*.log", "\\#hash", "z.rs   ", "sp\\ ace.txt", "a/b",
    "*", "!*/", "!c", "b", "**/a/**", "*.[lt][om][gp]", "x.log/", "[[:alpha:]].rs", "# comment", "",
    "/*.md", "d2/**/*", "!/d1", "!x.log", "tmp/", "!b/a/", "y/", "/d2/x", "!**/y.txt", "*.tmp",
};

struct GeneratedTree {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  // The key `<global>` is a marker, not a path: the test writes that content into the home
  // directory.
  std::map<std::string, std::string> ignore_files;  // path -> content
};

// The output of `std::mt19937` is fixed by the standard and reduced by a plain modulo, so a seed
// gives the same tree with any standard library.
GeneratedTree generate(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  GeneratedTree t;
  std::set<std::string> dirs{""};
  const std::size_t ndirs = 3 + pick(6);
  for (std::size_t i = 0; i < ndirs; ++i) {
    std::string d = kDirs[pick(std::size(kDirs))];
    // Adds each parent along with the directory: `a/b/c` inserts the empty root, `a`, `a/b` and
    // then the whole string, when `find` returns `npos`.
    for (std::size_t s = 0;; s = d.find('/', s + 1)) {
      dirs.insert(d.substr(0, s));
      if (s == std::string::npos) break;
    }
  }
  std::set<std::string> files;
  for (const auto& d : dirs) {
    const std::size_t nf = 1 + pick(3);
    for (std::size_t i = 0; i < nf; ++i) {
      std::string f = (d.empty() ? "" : d + "/") + kFiles[pick(std::size(kFiles))];
      if (dirs.count(f) == 0) files.insert(f);
    }
    // The root, held as the empty string, gets an ignore file in every tree; other directories get
    // one about a third of the time.
    if (d.empty() || pick(3) == 0) {
      std::string content;
      const std::size_t nl = 1 + pick(5);
      for (std::size_t i = 0; i < nl; ++i) content += std::string(kPatterns[pick(std::size(kPatterns))]) + "\n";
      t.ignore_files[(d.empty() ? "" : d + "/") + ".gitignore"] = content;
    }
  }
  if (pick(2) == 0) {
    std::string content;
    for (std::size_t i = 0; i < 2; ++i) content += std::string(kPatterns[pick(std::size(kPatterns))]) + "\n";
    t.ignore_files[".git/info/exclude"] = content;
  }
  if (pick(3) == 0) t.ignore_files["<global>"] = std::string(kPatterns[pick(std::size(kPatterns))]) + "\n";
  // A file may not share a name with a directory.
  for (const auto& f : files)
    if (dirs.count(f) == 0) t.files.push_back(f);
  for (const auto& d : dirs)
    if (!d.empty()) t.dirs.push_back(d);
  return t;
}

class FilesGitignoreGit : public FilesTest {};

TEST_F(FilesGitignoreGit, VerdictsAgreeWithGitCheckIgnore) {
  if (!testing::git_available()) GTEST_SKIP() << "git is not installed";
  std::size_t ignored = 0, included = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const fs::path repo = base_ / ("repo" + std::to_string(seed));
    fs::create_directories(repo);
    auto init = testing::run_program({"git", "init", "-q", "."}, repo, testing::git_env(home_));
    ASSERT_TRUE(init && init->code == 0);
    GeneratedTree t = generate(seed);
    // The home directory is shared by all seeds, so a global excludes setting left by an earlier
    // tree would otherwise apply to this one.
    fs::remove(home_ / ".gitconfig");
    for (const auto& d : t.dirs) fs::create_directories(repo / d);
    for (const auto& f : t.files) write_file(repo / f);
    std::string listing;
    for (const auto& [path, content] : t.ignore_files) {
      listing += "--- " + path + "\n" + content;
      if (path == "<global>") {
        write_file(home_ / "global-ignore", content);
        write_file(home_ / ".gitconfig", "[core]\n\texcludesFile = " + (home_ / "global-ignore").native() + "\n");
      } else {
        write_file(repo / path, content);
      }
    }

    std::vector<std::string> paths = t.files;
    paths.insert(paths.end(), t.dirs.begin(), t.dirs.end());
    std::string input;
    // With `-z`, git reads paths ended by a NUL byte. It is appended as a character because a
    // string literal `"\0"` would add nothing.
    for (const auto& p : paths) input += p + '\0';
    // `-v -n` reports the paths that match no pattern too, so there is one record per path. Exit
    // code 1 only means that none was ignored; higher codes are real errors.
    auto run = testing::run_program({"git", "check-ignore", "--no-index", "--stdin", "-z", "-v", "-n"}, repo,
                                    testing::git_env(home_), input);
    ASSERT_TRUE(run && (run->code == 0 || run->code == 1)) << listing;

    std::map<std::string, bool> git_says;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < run->out.size(); ++i) {
      if (run->out[i] == '\0') {
        fields.push_back(run->out.substr(start, i - start));
        start = i + 1;
      }
    }
    ASSERT_EQ(fields.size() % 4, 0u);
    // Each record is source, line number, pattern and path. An empty pattern means no match, and
    // one starting with `!` re-includes the path, so only the remaining patterns count as ignored.
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
      git_says[fields[i + 3]] = !fields[i + 2].empty() && fields[i + 2][0] != '!';
    ASSERT_EQ(git_says.size(), paths.size()) << listing;

    auto ctx = build_ignore_context(repo, GitignoreMatcher());
    for (const auto& p : paths) {
      const bool is_dir = fs::is_directory(repo / p);
      IgnoreVerdict v = is_path_ignored(*ctx, repo / p, is_dir);
      // Verdicts of another kind would come from a rule other than the ignore files, and git's
      // answer could not confirm them.
      ASSERT_TRUE(v.kind == IgnoreVerdict::Kind::Included || v.kind == IgnoreVerdict::Kind::IgnoreFile)
          << p << " kind " << static_cast<int>(v.kind);
      (v.kind == IgnoreVerdict::Kind::IgnoreFile ? ignored : included)++;
      EXPECT_EQ(v.kind == IgnoreVerdict::Kind::IgnoreFile, git_says[p])
          << "seed " << seed << ": " << p << (is_dir ? " (dir)" : "") << "\n" << listing;
    }
  }
  // The generated trees exercise both answers.
  EXPECT_GT(ignored, 100u);
  EXPECT_GT(included, 100u);
}

}  // namespace
}  // namespace vossik::indexer::files
