/*
 * Pins the words that replies use for git failures, refused file contents and a lagging index,
 * along with the package key cut from a path. Apart from the content test, which writes real files
 * in a temporary directory, the checks feed plain values in and compare the strings that come out.
 * The functions share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/reply_words_internal.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

TEST(ReplyWords, GitFailureReason) {
  EXPECT_EQ(git_failure_reason("fatal: not a git repository (or any of the parent directories): .git\n", "x"),
            "not_a_git_checkout");
  // The first line that isn't blank decides, trimmed of spaces and the carriage return; the known
  // phrase on the second line no longer matters.
  EXPECT_EQ(git_failure_reason("\n  error: bad object  \r\nfatal: not a git repository\n", "x"), "error: bad object");
  EXPECT_EQ(git_failure_reason(" \n\t\n", "git status failed"), "git status failed");
  EXPECT_EQ(git_failure_reason("", "git status failed"), "git status failed");
}

TEST(ReplyWords, GitErrorTexts) {
  EXPECT_EQ(git_error_text({GitError::GitMissing{}}), "git executable not found on PATH");
  EXPECT_EQ(git_error_text({GitError::NotAWorkTree{"/w"}}), "/w is not inside a git work tree");
  EXPECT_EQ(git_error_text({GitError::InvalidBase{"main~9", "unknown revision"}}),
            "cannot resolve base ref `main~9`: unknown revision");
  EXPECT_EQ(git_error_text({GitError::NoCommits{}}), "repository has no commits yet");
  EXPECT_EQ(git_error_text({GitError::Failed{"exit 128"}}), "git failed: exit 128");
}

TEST(ReplyWords, ContentRefusals) {
  fs::path dir = fs::temp_directory_path() / ("vossik-words-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 2097152 is 2 * 1024 * 1024. A file of exactly that size passes, and one more byte makes it
  // `too_large`.
  std::ofstream(dir / "cap.txt", std::ios::binary) << std::string(2097152, 'a');
  std::ofstream(dir / "over.txt", std::ios::binary) << std::string(2097153, 'a');
  // The length 6 keeps the zero bytes, and splitting the literal stops `a` from being read as
  // another hex digit of \xFE.
  std::ofstream(dir / "utf16.txt", std::ios::binary) << std::string("\xFF\xFE" "a\0b\0", 6);
  std::ofstream(dir / "locked.txt") << "x";
  ::chmod((dir / "locked.txt").c_str(), 0);
  EXPECT_EQ(content_refusal_reason(dir / "cap.txt"), std::nullopt);
  EXPECT_EQ(content_refusal_reason(dir / "over.txt"), "too_large");
  EXPECT_EQ(content_refusal_reason(dir / "utf16.txt"), "content_refused");
  // A missing file gives no reason either, so nullopt doesn't prove that the file can be read.
  EXPECT_EQ(content_refusal_reason(dir / "missing.txt"), std::nullopt);
  if (::geteuid() != 0) {  // root reads anything
    EXPECT_EQ(content_refusal_reason(dir / "locked.txt"), "content_unreadable");
  }
  fs::remove_all(dir);
}

TEST(ReplyWords, PackageKeys) {
  EXPECT_EQ(lexical_package_key("a.py"), "");
  EXPECT_EQ(lexical_package_key("src/a.py"), "");
  // Backslashes count as separators, and the `src` just above the file is dropped from the key,
  // leaving `lib2/x`.
  EXPECT_EQ(lexical_package_key("lib2\\x\\src\\a.py"), "lib2/x");
  EXPECT_EQ(lexical_package_key("pkg//main/util.py"), "pkg");
  // The match on `src` is case-sensitive, so `Src` stays as a package.
  EXPECT_EQ(lexical_package_key("Src/a.py"), "Src");
  EXPECT_EQ(lexical_package_key("/abs/path/to/file.py"), "abs/path/to");
}

}  // namespace
}  // namespace vossik::mcp_server

#include "support/content_states_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

TEST(ContentStates, IndexUpdatingError) {
  std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  ToolError e = index_updating_error("primary", seven);
  // Five paths are named and the rest counted: 7 - 5 gives `+2 more`.
  EXPECT_EQ(core::to_json_text(tool_error_to_json(e).value()),
            R"({"error":"index_updating","query":"primary","hint":"7 changed source file(s) are still pending in the index after the bounded 3000 ms wait: a, b, c, d, e (+2 more). Retry the same call in a moment — no stale symbol ids/spans were returned. If the same path is still named on the next call it is not watcher lag: ask `index_coverage` about that path, which answers `never` with the rule that proved it."})");
  EXPECT_NE(index_updating_error("p", {"x.py"}).hint->find("wait: x.py. Retry"), std::string::npos);
  EXPECT_NE(index_updating_error("p", {}).hint->find("0 changed source file(s) are still pending in the index after the "
                                                   "bounded 3000 ms wait (no path remained pending at the final probe)."),
            std::string::npos);
}

}  // namespace
}  // namespace vossik::mcp_server
