/*
 * Drives link entries through resolution and approval on real directories in a temporary tree.
 * Resolution sorts entries into resolved and skipped ones, notes those nested with the primary
 * root, and fails as a whole on a bad name, a self-link or a shared root. Approval is a second
 * step: hold_unapproved_links edits a finished resolution in place, using what load_link_approvals
 * reads from the store that VOSSIK_HOME names. The last two tests need no tree and check the
 * suggested shell command and the relationship names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/config/links.hpp"
#include "vossik/package/link_approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Binary mode keeps the bytes as stored; a file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a read
// right after sees the whole text. A failed open goes unreported.
void write_all(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Leaves relationship and description at their defaults; a test that needs them sets them on the
// result.
LinkConfig link(std::string name, std::string path) {
  LinkConfig l;
  l.name = std::move(name);
  l.path = std::move(path);
  return l;
}

// A primary project and a few neighbours in one temporary tree:
//   <tmp>/work/app (primary), <tmp>/work/lib, <tmp>/home/code/lib
class LinksTest : public ::testing::Test {
 protected:
  // Expectations compare these paths directly with canonicalized roots, so they must be canonical
  // themselves. The primary directory has to exist even for an empty link list, as resolution
  // canonicalizes it too.
  void SetUp() override {
    primary = tmp.mkdir("work/app");
    lib = tmp.mkdir("work/lib");
    home = tmp.mkdir("home");
    home_lib = tmp.mkdir("home/code/lib");
  }

  // Passes the home explicitly, so that the HOME of the machine running the tests cannot change a
  // result.
  Result<LinkResolution> resolve(const std::vector<LinkConfig>& links) {
    return resolve_linked_projects(links, primary, home.string());
  }

  TempDir tmp;
  std::filesystem::path primary, lib, home, home_lib;
};

// One refused entry fails the call instead of landing in skipped_links. Name checks do not depend
// on the path: `PRIMARY` is refused for its name although /nowhere is no directory, and `Core` is
// a duplicate although its own path does not exist.
TEST_F(LinksTest, RefusalsEndTheWholeCall) {
  struct Case {
    std::vector<LinkConfig> links;
    std::string message;
  };
  // U+3000, the ideographic space, counts as blank like the space and tab before it. The three
  // `me` entries spell one place differently: an empty path, `.` and `../app/`, joined to
  // work/app, all lead back to work/app.
  const std::vector<Case> cases = {
      {{link("", "../lib")}, "[[links]] entry has empty name"},
      {{link(" \t\u3000", "../lib")}, "[[links]] entry has empty name"},
      {{link("primary", "../lib")},
       "link name `primary` conflicts with the reserved name `primary` (matching is case-insensitive)"},
      {{link("Primary", "../lib")},
       "link name `Primary` conflicts with the reserved name `primary` (matching is case-insensitive)"},
      {{link("PRIMARY", "/nowhere")},
       "link name `PRIMARY` conflicts with the reserved name `primary` (matching is case-insensitive)"},
      {{link("core", "../lib"), link("Core", "/does/not/exist")},
       "duplicate [[links]] name `Core` — names must be unique (matching is case-insensitive)"},
      // a name counts as used even when its entry was skipped
      {{link("gone", "/does/not/exist"), link("GONE", "../lib")},
       "duplicate [[links]] name `GONE` — names must be unique (matching is case-insensitive)"},
      {{link("me", "")},
       "[[links]] `me` points at the primary project itself (self-cycle); remove it or point it elsewhere"},
      {{link("me", ".")},
       "[[links]] `me` points at the primary project itself (self-cycle); remove it or point it elsewhere"},
      {{link("me", "../app/")},
       "[[links]] `me` points at the primary project itself (self-cycle); remove it or point it elsewhere"},
  };
  // The trace prints the expected message with a failure, which tells the cases apart. A failed
  // ASSERT leaves the whole test, so later cases do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = resolve(c.links);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Roots are compared after canonicalization: a relative path and an absolute one with a trailing
// slash still collide, and the message shows the root without that slash.
TEST_F(LinksTest, TwoLinksToOneRootNameTheEarlierFirst) {
  auto result = resolve({link("a", "../lib"), link("b", lib.string() + "/")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "links 'a' and 'b' resolve to the same root: " + lib.string());

  // Through a symbolic link as well.
  std::filesystem::create_directory_symlink(lib, tmp.path() / "lib-alias");
  // From work/app, `../../lib-alias` climbs to the top of the temporary tree, where the symbolic
  // link leads to work/lib.
  auto via_symlink = resolve({link("a", lib.string()), link("b", "../../lib-alias")});
  ASSERT_FALSE(via_symlink.ok());
  EXPECT_EQ(via_symlink.error().message(),
            "links 'a' and 'b' resolve to the same root: " + lib.string());
}

// Names are not trimmed before the reserved-name check, so ` primary` with its leading space
// passes. The two links reach different directories because a shared root would be refused first.
TEST_F(LinksTest, AcceptedNamesAreKeptAsWritten) {
  auto result = resolve({link(" primary", "../lib"), link("core ", home_lib.string())});
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  ASSERT_EQ(result.value().resolved_links.size(), 2u);
  EXPECT_EQ(result.value().resolved_links[0].name, " primary");
  EXPECT_EQ(result.value().resolved_links[1].name, "core ");
}

// Resolved and skipped entries alternate in the input, so each output list must keep the order of
// its own entries: first and third resolved, second and fourth skipped. A path that cannot be
// canonicalized costs only its own link, not the call.
TEST_F(LinksTest, ResolvedAndSkippedKeepFileOrder) {
  LinkConfig up = link("up", "../lib");
  up.relationship = LinkRelationship::base;
  up.description = "upstream";
  auto result = resolve({up, link("missing", "../nope"), link("abs", home_lib.string()),
                         link("user", "~user/x")});
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  const auto& r = result.value();
  ASSERT_EQ(r.resolved_links.size(), 2u);
  EXPECT_EQ(r.resolved_links[0].name, "up");
  EXPECT_EQ(r.resolved_links[0].root, lib);
  EXPECT_EQ(r.resolved_links[0].relationship, LinkRelationship::base);
  EXPECT_EQ(r.resolved_links[0].description, "upstream");
  EXPECT_EQ(r.resolved_links[1].root, home_lib);

  // The reasons are matched by prefix: rfind with position 0 can match only at the start. The text
  // after the colon is left open because it describes the failed lookup.
  ASSERT_EQ(r.skipped_links.size(), 2u);
  EXPECT_EQ(r.skipped_links[0].name, "missing");
  // The candidate is joined to the root as given, not to its canonical form.
  EXPECT_EQ(r.skipped_links[0].reason.rfind(
                "could not canonicalize `" + (primary / "../nope").string() + "`: ", 0),
            0u)
      << r.skipped_links[0].reason;
  // "~user" is not the home: it is a relative path under the primary root.
  EXPECT_EQ(r.skipped_links[1].name, "user");
  EXPECT_EQ(r.skipped_links[1].reason.rfind(
                "could not canonicalize `" + (primary / "~user/x").string() + "`: ", 0),
            0u);
}

// A lone tilde and a tilde with a slash both mean the home itself.
TEST_F(LinksTest, TildeExpandsToTheHome) {
  const auto outside = tmp.mkdir("elsewhere");
  auto just_home = resolve_linked_projects({link("h", "~")}, primary, home.string());
  ASSERT_TRUE(just_home.ok()) << just_home.error().one_line();
  EXPECT_EQ(just_home.value().resolved_links.at(0).root, home);

  auto slash = resolve_linked_projects({link("h", "~/")}, primary, home.string());
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash.value().resolved_links.at(0).root, home);

  // All separators after the tilde must go before the join: with std::filesystem, home /
  // "/code/lib" would drop the home and give /code/lib.
  auto nested = resolve_linked_projects({link("lib", "~//code/lib")}, primary, home.string());
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested.value().resolved_links.at(0).root, home_lib);

  // A backslash after the tilde is a separator too; what follows is kept as
  // written, which on this platform is one file name.
  tmp.mkdir("home/code\\lib");
  // Unescaped, the path is `~\code\lib`. The first backslash is consumed as the separator and the
  // second stays, which gives the single directory name `code\lib` made above.
  auto backslash = resolve_linked_projects({link("b", "~\\code\\lib")}, primary, home.string());
  ASSERT_TRUE(backslash.ok());
  EXPECT_EQ(backslash.value().resolved_links.at(0).root, home / "code\\lib");

  // The home read from the environment.
  ScopedEnv env("HOME", outside.string());
  // Without a home argument HOME is used. It points at a directory other than the fixture's home,
  // so the two sources cannot be confused.
  auto from_env = resolve_linked_projects({link("h", "~")}, primary);
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env.value().resolved_links.at(0).root, outside);
}

// An absent, an empty and a relative home are treated alike: the tilde link is skipped with one
// fixed reason, while `../lib`, which needs no home, still resolves.
TEST_F(LinksTest, TildeWithoutAnAbsoluteHomeIsSkipped) {
  for (const std::optional<std::string>& bad_home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    auto result =
        resolve_linked_projects({link("t", "~/code/lib"), link("lib", "../lib")}, primary, bad_home);
    ASSERT_TRUE(result.ok()) << result.error().one_line();
    const auto& r = result.value();
    ASSERT_EQ(r.skipped_links.size(), 1u);
    EXPECT_EQ(r.skipped_links[0].name, "t");
    EXPECT_EQ(r.skipped_links[0].reason,
              "could not expand `~/code/lib`: HOME is not set to an absolute path");
    ASSERT_EQ(r.resolved_links.size(), 1u);
    EXPECT_EQ(r.resolved_links[0].root, lib);
  }
  // The same rule for the call that takes its home from the environment, with HOME unset.
  ScopedEnv env("HOME", std::nullopt);
  auto unset = resolve_linked_projects({link("t", "~")}, primary);
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset.value().skipped_links.at(0).reason,
            "could not expand `~`: HOME is not set to an absolute path");
}

// Nesting is a warning, not a refusal: nested links stay in resolved_links and are listed in
// nested_links as well.
TEST_F(LinksTest, NestedLinksAreAcceptedWithOneWarningEach) {
  // Only events of the configuration's target pass this filter.
  auto out = std::make_shared<vossik::log::StringWriter>();
  auto subscriber = std::make_shared<vossik::log::Subscriber>(vossik::log::LogFilter::parse("vossik_indexer::config=warn"));
  subscriber->add_output(vossik::log::Layout::Text, false, out);
  vossik::log::ScopedSubscriber scoped(subscriber);

  const auto inner = tmp.mkdir("work/app/vendor/dep");
  // work/application begins with the same characters as work/app but is not inside it, so
  // containment has to be judged by whole path components.
  tmp.mkdir("work/application");
  // Both directions count: vendor/dep lies below the primary root, and `..` gives work, which
  // contains it. Links are not compared with each other, since work also contains lib and
  // application and still only two entries are reported.
  auto result = resolve({link("inner", "vendor/dep"), link("outer", ".."),
                         link("sibling", "../application"), link("lib", "../lib")});
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  const auto& r = result.value();
  ASSERT_EQ(r.resolved_links.size(), 4u);
  ASSERT_EQ(r.nested_links.size(), 2u);
  EXPECT_EQ(r.nested_links[0].link, "inner");
  EXPECT_EQ(r.nested_links[0].link_root, inner);
  EXPECT_EQ(r.nested_links[0].primary_root, primary);
  EXPECT_EQ(r.nested_links[1].link, "outer");
  EXPECT_EQ(r.nested_links[1].link_root, primary.parent_path());

  const std::string lines = out->contents();
  // The text layout writes one line per event, so two newlines mean one warning for each nested
  // link and none for the other two.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_NE(lines.find("linked project is nested within the primary root (or vice versa); "
                       "indices may overlap and path routing can be ambiguous"),
            std::string::npos);
  EXPECT_NE(lines.find(inner.string()), std::string::npos);
}

TEST_F(LinksTest, PrimaryRootMustExist) {
  const auto missing = tmp.path() / "no-such-root";
  // The link list is empty, yet the call fails: the primary root is canonicalized whether or not
  // there are links. The chain of two holds this message and its underlying cause.
  auto result = resolve_linked_projects({}, missing, home.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "canonicalizing primary root " + missing.string());
  ASSERT_EQ(result.error().chain().size(), 2u);

  // No links is an ordinary success with empty lists.
  auto empty = resolve_linked_projects({}, primary, home.string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().resolved_links.empty());
  EXPECT_TRUE(empty.value().skipped_links.empty());
}

// Covers the overload that takes a parsed configuration, and the relationship written as a table
// with one key, `{ sibling = {} }`.
TEST_F(LinksTest, FromALoadedConfiguration) {
  auto config = parse_project_config(
      "[[links]]\nname = \"lib\"\npath = \"../lib\"\nrelationship = { sibling = {} }\n");
  ASSERT_TRUE(config.ok()) << config.error().one_line();
  ScopedEnv env("HOME", home.string());
  auto result = resolve_linked_projects(config.value(), primary);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().resolved_links.at(0).relationship, LinkRelationship::sibling);
}

// An approval holds a link by its name and the directory it reached: the
// same name pointed elsewhere, or an approval of another name, is not one.
TEST_F(LinksTest, ApprovalsHoldNameAndTarget) {
  const auto other = tmp.mkdir("work/other");
  ScopedEnv store("VOSSIK_HOME", (tmp.path() / "store").string());
  // Assigns the whole list, so each call replaces the earlier approvals instead of adding to them.
  // It writes to the same directory that VOSSIK_HOME names, where load_link_approvals looks.
  auto record = [&](std::vector<package::LinkApproval> links) {
    ASSERT_TRUE(package::change_link_approvals(tmp.path() / "store", primary,
                                               [&](package::LinkApprovalRecord& r) { r.links = links; })
                    .ok());
  };
  // Resolves, applies the approvals on disk at that moment, and returns how many links are still
  // followed with `name: reason` for each one held back. It uses EXPECT because ASSERT returns
  // without a value, which a lambda with a result cannot do.
  auto held = [&](const std::vector<LinkConfig>& links) {
    auto r = resolve(links);
    EXPECT_TRUE(r.ok());
    hold_unapproved_links(r.value(), primary, load_link_approvals(primary));
    std::vector<std::string> out;
    for (const auto& l : r.value().unapproved_links) out.push_back(l.name + ": " + l.reason);
    return std::pair{r.value().resolved_links.size(), out};
  };
  const std::string kNone =
      "a link that the project's .vossik.toml names is followed only once you approve it for this "
      "project";

  // Nothing has been recorded yet, so the link resolves and is then held.
  EXPECT_EQ(held({link("lib", "../lib")}), (std::pair{std::size_t{0}, std::vector<std::string>{"lib: " + kNone}}));
  record({{"lib", lib.string()}});
  EXPECT_EQ(held({link("lib", "../lib"), link("web", "../other")}),
            (std::pair{std::size_t{1}, std::vector<std::string>{"web: " + kNone}}));
  // The path now leads elsewhere: a new decision.
  EXPECT_EQ(held({link("lib", "../other")}),
            (std::pair{std::size_t{0}, std::vector<std::string>{"lib: you approved it reaching " +
                                                               lib.string() + ", and it now reaches " +
                                                               other.string()}}));
  // Names are matched as written.
  EXPECT_EQ(held({link("Lib", "../lib")}).first, 0u);

  // A record of another project approves nothing here.
  record({{"lib", lib.string()}});
  // The file's place is derived from the primary root, but its text is changed to name work/other.
  // The first match is the one replaced. The approval inside still fits link and target, so only
  // the project mismatch can hold the link.
  const auto file = package::link_approvals_file_path(tmp.path() / "store", primary);
  std::string text = read_all(file);
  text.replace(text.find(primary.string()), primary.string().size(), other.string());
  write_all(file, text);
  const auto [kept, reasons] = held({link("lib", "../lib")});
  EXPECT_EQ(kept, 0u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("could not be read (" + file.string() + " records the project " + other.string()),
            std::string::npos)
      << reasons[0];
}

// A store inside the project would let the repository approve its own links.
TEST_F(LinksTest, AStoreInsideTheProjectApprovesNothing) {
  const auto inside = primary / ".store";
  // The writing side refuses such a store too, which is why the record has to be planted by hand
  // below.
  ASSERT_FALSE(package::change_link_approvals(inside, primary, [&](package::LinkApprovalRecord& r) {
                 r.links.push_back({"lib", lib.string()});
               }).ok());
  // Planted by hand, as a repository would commit it.
  std::filesystem::create_directories(package::store_links_dir(inside));
  // The record is well formed and its name and target match the link, so the place of the store is
  // the only ground left for refusing it.
  write_all(package::link_approvals_file_path(inside, primary),
                      "schema = 1\nproject_root = \"" + primary.string() + "\"\n\n[[links]]\nname = \"lib\"\n"
                      "target = \"" + lib.string() + "\"\n");
  ScopedEnv store("VOSSIK_HOME", inside.string());
  auto r = resolve({link("lib", "../lib")});
  ASSERT_TRUE(r.ok());
  hold_unapproved_links(r.value(), primary, load_link_approvals(primary));
  // The link moves from the resolved list to the unapproved one, and the reason carries the error
  // code of the store check.
  EXPECT_TRUE(r.value().resolved_links.empty());
  ASSERT_EQ(r.value().unapproved_links.size(), 1u);
  EXPECT_NE(r.value().unapproved_links[0].reason.find("store_not_user_scoped"), std::string::npos);
}

// The name is the repository's text; the command must stay one word of it.
TEST(LinkApproveCommand, QuotesWhatAShellWouldSplit) {
  // A plain word stays bare and other text goes into single quotes, where the shell expands
  // nothing. A single quote cannot stand inside them, so `it's` closes the quotes, adds an escaped
  // quote and reopens them. A name starting with dashes gets `--` in front, or it would be read as
  // an option.
  const std::pair<const char*, const char*> cases[] = {
      {"lib", "vossik --root /w/app link approve lib"},
      {"my lib", "vossik --root /w/app link approve 'my lib'"},
      {"x;rm -rf ~", "vossik --root /w/app link approve 'x;rm -rf ~'"},
      {"it's", "vossik --root /w/app link approve 'it'\\''s'"},
      {"$(id)", "vossik --root /w/app link approve '$(id)'"},
      {"--help", "vossik --root /w/app link approve -- --help"},
  };
  for (const auto& [name, command] : cases) EXPECT_EQ(link_approve_command("/w/app", name), command) << name;
  // The root is quoted by the same rule as the name.
  EXPECT_EQ(link_approve_command("/w/my app", "lib"), "vossik --root '/w/my app' link approve lib");
}

// Each valid name must survive the round trip through parse_link_relationship and to_string.
TEST(LinkRelationshipNames, ParseExactly) {
  const std::pair<const char*, LinkRelationship> good[] = {
      {"base", LinkRelationship::base},
      {"dependency", LinkRelationship::dependency},
      {"fork_source", LinkRelationship::fork_source},
      {"sibling", LinkRelationship::sibling},
      {"worktree", LinkRelationship::worktree}};
  for (const auto& [text, value] : good) {
    auto parsed = parse_link_relationship(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.value(), value);
    EXPECT_EQ(to_string(value), text);
  }
  // Neither trimming nor case folding is applied, and a hyphen does not stand for the underscore.
  // The message repeats the input unchanged, so an empty one shows as two adjacent quotes.
  for (const char* bad : {" base", "Base", "fork-source", ""}) {
    auto parsed = parse_link_relationship(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              std::string("unknown relationship '") + bad +
                  "'; valid: base, dependency, fork_source, sibling, worktree");
  }
}

}  // namespace
}  // namespace vossik::indexer::config
