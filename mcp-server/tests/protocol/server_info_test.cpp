/*
 * Checks the text a client reads about the server: the list of hosted projects and the
 * instructions that contain it. Whole strings are compared because spacing, order and blank lines
 * are part of the result.
 */
#include <gtest/gtest.h>

#include "server/server_info_internal.hpp"

namespace vossik::mcp_server {
namespace {

LinkedProject linked_project(std::string name, std::string root, LinkRelationship relationship) {
  LinkedProject l;
  l.name = std::move(name);
  l.root = std::move(root);
  l.relationship = relationship;
  return l;
}

// Expected once, after the list, even though two worktree links are present.
const std::string kNote =
    "  (a [worktree] link is a second checkout of this repository: reachable with `project=\"<name>\"`, and NEVER "
    "part of a fan-out, because fanning out across N copies of one tree returns N copies of every hit.)\n";

TEST(ProjectList, PrimaryAlone) {
  EXPECT_EQ(project_list("/w/app", {}, {}), "- primary  \u2192 /w/app\n");
}

TEST(ProjectList, ByteOrderPaddingInCharactersUnavailableAndOneWorktreeNote) {
  std::vector<LinkedProject> links = {
      linked_project("lib", "/w/lib", LinkRelationship::dependency),
      linked_project("wt-two", "/w/wt2", LinkRelationship::worktree),
      linked_project("Lib", "/w/Lib", LinkRelationship::base),
      linked_project("\u00e9t\u00e9", "/w/ete", LinkRelationship::sibling),  // 3 characters, 5 bytes
      linked_project("a-very-long-name", "/w/long", LinkRelationship::fork_source),
      linked_project("wt-one", "/w/wt1", LinkRelationship::worktree),
  };
  std::string expected =
      "- primary  \u2192 /w/app\n"
      "- Lib      \u2192 /w/Lib  [base]\n"
      "- a-very-long-name \u2192 /w/long  [fork_source]\n"
      "- lib      \u2192 /w/lib  [dependency] [UNAVAILABLE]\n"
      "- wt-one   \u2192 /w/wt1  [worktree]\n"
      "- wt-two   \u2192 /w/wt2  [worktree]\n"
      "- \u00e9t\u00e9      \u2192 /w/ete  [sibling]\n" +
      kNote;
  // "skipped" matches no link and must add no line.
  EXPECT_EQ(project_list("/w/app", links, {"lib", "skipped"}), expected);
}

TEST(Instructions, HeadListBlankLineTail) {
  IndexServer server;
  server.root = "/w/app";
  std::string text = server_instructions(server);
  EXPECT_EQ(text.find("vossik indexes your WORKING TREE"), 0u);
  // The list ends its own line, and one blank line separates it from the tail.
  const std::string joint = "PROJECTS HOSTED HERE:\n- primary  \u2192 /w/app\n\nName/phrase searches fan out";
  EXPECT_NE(text.find(joint), std::string::npos);
  const std::string last_line = "\n- `envelope=\"minimal\"`: no prose, same fields.";
  // Comparing the end of the text also shows that no newline follows the last line.
  EXPECT_EQ(text.substr(text.size() - last_line.size()), last_line);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vossik::mcp_server
