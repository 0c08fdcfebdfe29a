// The agent rule files and the skill file: the marker block by cases, and
// `vossik rules` end to end on fixture projects, links included.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cli_test_support.hpp"
#include "rules/rules_internal.hpp"
#include "vossik/core/skills.hpp"

namespace vossik::cli {
namespace {

using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The markers are spelled out here, not taken from the rules code, so a change of their text there
// fails these tests. They are how a later run finds the block it wrote before.
const std::string kStart = "<!-- vossik:start -->";
const std::string kEnd = "<!-- vossik:end -->";

TEST(UpsertMarkerBlock, ReplacesBetweenMarkersOrAppends) {
  // The block itself has no final newline. Cases that append it expect one added, while the
  // replacement case keeps whatever followed the old end marker, here "\r\n".
  const std::string block = kStart + "\nbody\n" + kEnd;
  struct Case {
    std::string existing;
    std::string expected;
  };
  // A file of blanks and newlines only counts as empty. In "# mine\n\n\n" the three closing
  // newlines shrink to two, which leaves exactly one blank line before the block.
  const Case cases[] = {
      {"", block + "\n"},
      {" \n\n", block + "\n"},
      {"# mine\n\n\n", "# mine\n\n" + block + "\n"},
      // The block is replaced; the text around it stays byte for byte.
      {"top\n" + kStart + "\nold\n" + kEnd + "\r\ntail  ", "top\n" + block + "\r\ntail  "},
      // A stray start marker stays and a fresh block is appended.
      {"x\n" + kStart + "\n", "x\n" + kStart + "\n\n" + block + "\n"},
      // An end marker before the start marker: appended at the end.
      {kEnd + "\n" + kStart + "\n", kEnd + "\n" + kStart + "\n\n" + block + "\n"},
  };
  // The body goes in padded, as "\n  body \n", and the expected block holds a bare "body", so each
  // row also checks that the body is trimmed at both ends before it is wrapped.
  for (const Case& c : cases) EXPECT_EQ(rules::upsert_marker_block(c.existing, "\n  body \n"), c.expected);
}

TEST(RuleTexts, CursorRuleIsFrontMatterThenTheBody) {
  // The front matter is compared byte for byte and the body follows it without markers: this file
  // is written whole, so there is no user text to keep apart from it.
  EXPECT_EQ(rules::cursor_rules_text(),
            "---\ndescription: Rules for navigating and searching the codebase using vossik MCP\nglobs: [\"*\"]\n"
            "alwaysApply: true\n---\n\n" +
                std::string(rules::agent_rules_body()));
  EXPECT_TRUE(rules::agent_rules_body().starts_with("# AI Agent Instructions \u2014 vossik Workspace\n"));
  // The closing newline is relied on further down, where the expected block is built by cutting
  // the body's last character.
  EXPECT_TRUE(rules::agent_rules_body().ends_with("\n"));
}

// googletest builds a new fixture object for each test, so every test starts with an empty project
// and home directory and sees nothing another test wrote.
class RulesCommand : public ::testing::Test {
 protected:
  RunResult rules(std::vector<std::string> args = {}) {
    // The project option goes before the subcommand and the test's own flags after it:
    // `rules({"--check"})` runs `--root <project> rules --check`.
    args.insert(args.begin(), {"--root", root().string(), "rules"});
    return testing::run_vossik(args, root(), home_.path());
  }
  const fs::path& root() const { return project_.path(); }
  // Runs that write report absolute paths, while the `--check` table prints relative ones; only
  // the former need this helper.
  std::string at(std::string_view rel) const { return (root() / rel).string(); }

  TempDir project_;
  TempDir home_;
};


// The order of the report is checked too: the eight rule files in a fixed sequence, then the skill
// file.
TEST_F(RulesCommand, EmptyProjectGetsEveryFileThenReportsCurrent) {
  RunResult first = rules();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "wrote " + at("AGENTS.md") + "\nwrote " + at("CLAUDE.md") + "\nwrote " +
                           at(".cursor/rules/vossik.mdc") + "\nwrote " + at(".cursorrules") + "\nwrote " +
                           at(".gemini/rules/vossik.md") + "\nwrote " + at(".windsurfrules") + "\nwrote " +
                           at(".github/copilot-instructions.md") + "\nwrote " + at(".clinerules") + "\nwrote " +
                           at(".claude/skills/vossik/SKILL.md") + "\n");
  // Upserting into an empty string yields the content a shared file must have when it did not
  // exist before.
  const std::string block = rules::upsert_marker_block("", rules::agent_rules_body());
  // Checks that expected value against one built by hand. The `substr` drops the body's last
  // newline, because the upsert trims it and puts its own before the end marker.
  EXPECT_EQ(block, kStart + "\n" + std::string(rules::agent_rules_body()).substr(
                                       0, rules::agent_rules_body().size() - 1) + "\n" + kEnd + "\n");
  for (const char* shared :
       {"AGENTS.md", "CLAUDE.md", ".cursorrules", ".windsurfrules", ".github/copilot-instructions.md", ".clinerules"})
    EXPECT_EQ(read_file(root() / shared), block) << shared;
  // These two files belong to the tool as a whole, so they carry no markers and must equal their
  // text exactly.
  EXPECT_EQ(read_file(root() / ".cursor/rules/vossik.mdc"), rules::cursor_rules_text());
  EXPECT_EQ(read_file(root() / ".gemini/rules/vossik.md"), rules::agent_rules_body());

  // The skill file is the compiled-in document: its digest is the listed one.
  const std::string skill = read_file(root() / ".claude/skills/vossik/SKILL.md");
  EXPECT_EQ(core::sha256_digest_text(skill),
            core::skills_list(core::skill_catalog()[0])["resources"][0]["digest"].get<std::string>());
  struct stat st {};
  ASSERT_EQ(::stat(at("AGENTS.md").c_str(), &st), 0);
  // `st_mode` also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With nothing to write, the rule files shrink to one line with their count. The skill is not
  // among the 8 and is reported on a line of its own.
  RunResult second = rules();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "agent skill already current " + at(".claude/skills/vossik/SKILL.md") +
                            "\nagent rules already current (8 files)\n");
}

TEST_F(RulesCommand, CheckReportsInAColumnAndFailsOnlyWhenOutOfDate) {
  ASSERT_EQ(rules().status, 0);
  RunResult clean = rules({"--check"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  // The state starts after a path column of 37 characters: the 31 of the longest path plus 6
  // spaces, or the 9 of AGENTS.md plus 28. The skill file has no row, so `--check` speaks for the
  // rule files alone.
  EXPECT_EQ(clean.out,
            "AGENTS.md                            current\n"
            "CLAUDE.md                            current\n"
            ".cursor/rules/vossik.mdc             current\n"
            ".cursorrules                         current\n"
            ".gemini/rules/vossik.md              current\n"
            ".windsurfrules                       current\n"
            ".github/copilot-instructions.md      current\n"
            ".clinerules                          current\n");

  // A user edit inside the owned Cursor rule, and a deleted shared file.
  write_file(root() / ".cursor/rules/vossik.mdc", rules::cursor_rules_text() + "my own line\n");
  // The two edits give the two different states: an added line makes a wholly owned file STALE,
  // whereas a file that is not there is MISSING.
  fs::remove(root() / ".clinerules");
  const std::string skill_before = read_file(root() / ".claude/skills/vossik/SKILL.md");
  RunResult stale = rules({"--check"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.out.find(".cursor/rules/vossik.mdc             STALE \u2014 rules have changed since this was "
                           "written\n"),
            std::string::npos)
      << stale.out;
  EXPECT_NE(stale.out.find(".clinerules                          MISSING \u2014 never written\n"), std::string::npos);
  // Stale and missing files are counted together and named in table order. The summary goes to
  // standard error, so standard output holds just the table.
  EXPECT_EQ(stale.err,
            "\n2 agent rule file(s) out of date: .cursor/rules/vossik.mdc, .clinerules\n"
            "run `vossik rules` to refresh them\n");
  EXPECT_FALSE(fs::exists(root() / ".clinerules"));  // --check writes nothing

  RunResult refresh = rules();
  EXPECT_EQ(refresh.status, 0);
  // A file that existed is "updated" and an absent one "wrote". The six rule files that were
  // current are not mentioned once anything has been written.
  EXPECT_EQ(refresh.out, "updated " + at(".cursor/rules/vossik.mdc") + "\nwrote " + at(".clinerules") +
                             "\nagent skill already current " + at(".claude/skills/vossik/SKILL.md") + "\n");
  EXPECT_EQ(read_file(root() / ".claude/skills/vossik/SKILL.md"), skill_before);
}

// The two files differ in one point: the AGENTS.md text does not mention vossik and gets the
// block, while the CLAUDE.md text does mention it, without markers, and is kept as it is.
TEST_F(RulesCommand, SharedFilesKeepTheUsersTextAndOwnGuidanceIsLeftAlone) {
  write_file(root() / "AGENTS.md", "# Team notes\n\nRun the linters.\n");
  write_file(root() / "CLAUDE.md", "Use vossik for navigation, our way.\n");
  ::chmod(at("AGENTS.md").c_str(), 0600);
  RunResult r = rules();
  ASSERT_EQ(r.status, 0) << r.err;
  // The user's text ends in one newline and a second is added, so one blank line separates it from
  // the block.
  EXPECT_EQ(read_file(root() / "AGENTS.md"),
            "# Team notes\n\nRun the linters.\n\n" + rules::upsert_marker_block("", rules::agent_rules_body()));
  struct stat st {};
  ASSERT_EQ(::stat(at("AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
  EXPECT_EQ(read_file(root() / "CLAUDE.md"), "Use vossik for navigation, our way.\n");
  EXPECT_NE(r.out.find("left alone CLAUDE.md \u2014 carries its own vossik guidance and no marker block\n"),
            std::string::npos)
      << r.out;

  // A file left alone does not count as out of date, so the status stays 0. The user's text around
  // the block in AGENTS.md does not make that file stale either.
  RunResult check = rules({"--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("CLAUDE.md                            left alone \u2014 carries its own vossik "
                           "guidance and no marker block\n"),
            std::string::npos);
  // `--force` lifts the exemption: the same CLAUDE.md is now measured against the block, found
  // STALE, and turns the status to 1.
  RunResult forced = rules({"--check", "--force"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.out.find("CLAUDE.md                            STALE"), std::string::npos);
}

TEST_F(RulesCommand, LinksAreFollowedOnlyInsideTheProject) {
  TempDir outside;
  write_file(outside.path() / "bashrc", "export A=1\n");
  fs::create_symlink(outside.path() / "bashrc", root() / "CLAUDE.md");
  RunResult refused = rules();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: refusing to write " + at("CLAUDE.md") + ": it leads outside the project\n");
  EXPECT_EQ(refused.out, "");  // refused while planning: nothing written at all
  // AGENTS.md comes before CLAUDE.md in the writing order, so its absence shows that all targets
  // are checked before the first write.
  EXPECT_FALSE(fs::exists(root() / "AGENTS.md"));
  EXPECT_EQ(read_file(outside.path() / "bashrc"), "export A=1\n");

  // A link inside the project is written through, and stays a link.
  fs::remove(root() / "CLAUDE.md");
  // A relative link target is resolved from the link's own directory, here the project root.
  fs::create_symlink("AGENTS.md", root() / "CLAUDE.md");
  // `.claude` leading outside: the rule files are written, the skill is refused.
  fs::create_directories(outside.path() / "dot-claude");
  fs::create_directory_symlink(outside.path() / "dot-claude", root() / ".claude");
  RunResult partly = rules();
  EXPECT_EQ(partly.status, 1);
  EXPECT_EQ(partly.err, "error: refusing to write " + at(".claude/skills/vossik/SKILL.md") +
                            ": it leads outside the project\n");
  EXPECT_TRUE(fs::is_symlink(root() / "CLAUDE.md"));
  // Two shared names now lead to one file. It must end up with a single block, so the second name
  // may not append another.
  EXPECT_EQ(read_file(root() / "AGENTS.md"), rules::upsert_marker_block("", rules::agent_rules_body()));
  // Empty also means that no parent directories for the skill were created behind the link.
  EXPECT_TRUE(fs::is_empty(outside.path() / "dot-claude"));
}

// Here the link is a parent directory and the rule file below it does not exist yet. The check has
// to follow the part of the path that exists, before `rules/` is created; otherwise an empty
// directory would appear outside the project.
TEST_F(RulesCommand, DirectoryLinkLeadingOutsideIsNotCreatedThrough) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), root() / ".cursor");
  RunResult r = rules();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: refusing to write " + at(".cursor/rules/vossik.mdc") + ": it leads outside the project\n");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(RulesCommand, UnreadableRuleFileFailsWithItsPath) {
  // A directory in the file's place makes the read fail for every user, which removing permissions
  // would not do for root.
  fs::create_directories(root() / "AGENTS.md");
  RunResult r = rules({"--check"});
  EXPECT_EQ(r.status, 1);
  // `rfind` with position 0 is a prefix test; the system's own error text after the path is left
  // open.
  EXPECT_EQ(r.err.rfind("error: reading " + at("AGENTS.md") + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(RulesCommand, SkillFileThatDiffersIsLeftAloneUnlessForced) {
  write_file(root() / ".claude/skills/vossik/SKILL.md", "my edited skill\n");
  RunResult r = rules();
  // A skill file that differs is a notice, not a failure, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("left alone " + at(".claude/skills/vossik/SKILL.md") +
                       " \u2014 it differs from the shipped skill; re-run with --force to replace it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(root() / ".claude/skills/vossik/SKILL.md"), "my edited skill\n");
  RunResult forced = rules({"--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(read_file(root() / ".claude/skills/vossik/SKILL.md"), core::skill_document());
}

TEST_F(RulesCommand, HooksWithCheckFailsBeforeTouchingAnything) {
  RunResult r = rules({"--check", "--hooks"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: `--hooks` installs; it has nothing to check. Run it without --check.\n");
  // The empty project shows that the pair of flags is rejected before any file is planned or
  // written.
  EXPECT_TRUE(fs::is_empty(root()));
}

}  // namespace
}  // namespace vossik::cli
