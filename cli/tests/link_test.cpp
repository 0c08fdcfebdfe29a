// `vossik link`: the text-preserving edit of `[[links]]`, its refusals, and
// the list report.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "link/link_internal.hpp"
#include "vossik/package/link_approvals.hpp"

namespace vossik::cli {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Runs the link commands against a throwaway project directory and compares the status, both
// output streams and the manifest text with literal expectations. The fixture builds the
// directories and points VOSSIK_HOME at its own store; its helpers wrap one command each and pass
// it to `link::run`, which edits `.vossik.toml` and records approvals. Tests then chain commands
// on that shared disk state, so the order of calls inside a test matters: an approval has to
// precede the listing that relies on it. The last test skips the fixture and probes daemon
// registrations directly.
const char* kManifest =
    "# my project\n"
    "[index]\n"
    "max_file_size_mb = 4   # bigger\n"
    "\n"
    "# The upstream we track.\n"
    "[[links]]\n"
    "name = \"web\"\n"
    "path = \"../web\"\n"
    "relationship = \"sibling\"\n"
    "\n"
    "[[links]]\n"
    "name = \"api\"   # the API\n"
    "path = '../api'\n"
    "relationship = \"dependency\"\n"
    "description = \"REST API\"\n"
    "\n"
    "[watcher]\n"
    "debounce_ms = 300\n"
    "# trailing comment\n";

// The result of one command with the text it wrote. Each command gets fresh streams, so an
// expectation of empty output speaks of that command alone.
struct LinkRun {
  Status status;
  std::string out;
  std::string err;
};

// Holds a project at `proj` with sibling directories to link to. VOSSIK_HOME belongs to the whole
// process, so SetUp and TearDown have to bracket each test that changes it.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "proj";
    // No manifest is written here, so a test that needs one writes it first. `gone` and `later`
    // are not created either: tests use those names for paths that do not exist yet.
    for (const char* d : {"proj", "web", "api", "docs"}) fs::create_directories(tmp_.path() / d);
    // Approvals go to a store of the test's own, never the user's.
    if (const char* old = std::getenv("VOSSIK_HOME")) old_store_ = old;
    // The store lies beside `proj`, not inside it. A store under the project root is refused with
    // `store_not_user_scoped`, which would make `add` fail.
    store_ = tmp_.path() / "home" / ".vossik";
    ::setenv("VOSSIK_HOME", store_.c_str(), 1);
  }
  // An empty `old_store_` means the variable was unset before the test, so it is unset again
  // rather than left as an empty string. This also undoes a test's own change of VOSSIK_HOME.
  void TearDown() override {
    if (old_store_) ::setenv("VOSSIK_HOME", old_store_->c_str(), 1);
    else ::unsetenv("VOSSIK_HOME");
  }

  LinkRun link(LinkCommand c) {
    std::ostringstream out, err;
    // The command runs while `r` is being initialised, so the two strings start empty and are
    // filled from the streams after it returns.
    LinkRun r{link::run(root_, c, Streams{out, err}), "", ""};
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  LinkRun add(std::string name, std::string path, std::string rel = "dependency",
          std::string description = "") {
    return link(LinkCommand{LinkCommand::Add{std::move(name), std::move(path), std::move(rel),
                                             std::move(description)}});
  }
  LinkRun remove(std::string name) { return link(LinkCommand{LinkCommand::Remove{std::move(name)}}); }
  LinkRun list(bool json) { return link(LinkCommand{LinkCommand::List{json}}); }
  LinkRun approve(std::string name) { return link(LinkCommand{LinkCommand::Approve{std::move(name)}}); }
  // Built from `store_`, not from the environment, so it keeps naming the fixture's store even
  // after a test points VOSSIK_HOME elsewhere.
  fs::path approvals() const { return package::link_approvals_file_path(store_, root_); }

  fs::path manifest() const { return root_ / ".vossik.toml"; }
  // Gives "(ok)" for a success, so comparing it with an expected error fails with readable text
  // and `error()` is not asked of a successful status.
  std::string message(const LinkRun& r) const {
    return r.status.ok() ? std::string("(ok)") : r.status.error().one_line();
  }

  TempDir tmp_;
  fs::path root_;
  fs::path store_;
  std::optional<std::string> old_store_;
};

TEST_F(LinkTest, AddAndRemoveTouchOnlyTheirOwnTable) {
  write_file(manifest(), kManifest);
  LinkRun added = add("docs", "../docs", "fork_source");
  ASSERT_TRUE(added.status.ok()) << message(added);
  // One `add` does two things, and the output reports both: the manifest gets the path as typed,
  // `../docs`, while the approval names the directory it resolves to.
  EXPECT_EQ(added.out, "added link 'docs' -> ../docs (fork_source) in " + manifest().string() +
                           "\napproved it reaching " + (tmp_.path() / "docs").string() +
                           " for this project (recorded in " + approvals().string() + ")\n");
  EXPECT_EQ(added.err, "");
  // The new table goes after the last `[[links]]` table and before `[watcher]`, not at the end of
  // the file. Comments, the single-quoted path and the blank lines elsewhere stay as they were,
  // which rules out parsing the manifest and writing it out afresh.
  const std::string with_docs =
      "# my project\n"
      "[index]\n"
      "max_file_size_mb = 4   # bigger\n"
      "\n"
      "# The upstream we track.\n"
      "[[links]]\n"
      "name = \"web\"\n"
      "path = \"../web\"\n"
      "relationship = \"sibling\"\n"
      "\n"
      "[[links]]\n"
      "name = \"api\"   # the API\n"
      "path = '../api'\n"
      "relationship = \"dependency\"\n"
      "description = \"REST API\"\n"
      "\n"
      "[[links]]\n"
      "name = \"docs\"\n"
      "path = \"../docs\"\n"
      "relationship = \"fork_source\"\n"
      "\n"
      "[watcher]\n"
      "debounce_ms = 300\n"
      "# trailing comment\n";
  EXPECT_EQ(read_file(manifest()), with_docs);
  // The temporary file beside the manifest must be gone once the edit has succeeded.
  EXPECT_FALSE(fs::exists(root_ / ".vossik.toml.tmp"));

  // Names match without regard to case, and the message prints the name as the manifest spells it.
  LinkRun removed = remove("DOCS");
  ASSERT_TRUE(removed.status.ok()) << message(removed);
  EXPECT_EQ(removed.out, "removed link 'docs' from " + manifest().string() + "\n");
  // Removing what was just added gives back the exact starting text, including the blank line that
  // came with the new table.
  EXPECT_EQ(read_file(manifest()), kManifest);

  // The first table goes with the comment written above it.
  ASSERT_TRUE(remove("WEB").status.ok());
  // Of the blank lines before the comment and after the `web` table one remains, so `[index]` and
  // the `api` table are still separated by a single blank line.
  EXPECT_EQ(read_file(manifest()),
            "# my project\n"
            "[index]\n"
            "max_file_size_mb = 4   # bigger\n"
            "\n"
            "[[links]]\n"
            "name = \"api\"   # the API\n"
            "path = '../api'\n"
            "relationship = \"dependency\"\n"
            "description = \"REST API\"\n"
            "\n"
            "[watcher]\n"
            "debounce_ms = 300\n"
            "# trailing comment\n");
}

TEST_F(LinkTest, AddWithoutManifestStartsFromTheDefaultFile) {
  LinkRun r = add("up", "../web", "base", "Upstream \"base\"");
  ASSERT_TRUE(r.status.ok()) << message(r);
  // With no manifest on disk, `add` first writes the default text and then appends its table after
  // a blank line. The golden file must therefore match the built-in default byte for byte.
  const std::string golden = read_file(fs::path(VOSSIK_TEST_DATA_DIR) / "default.vossik.toml");
  // The quotes in the description reach the file as `\"base\"`, escaped for a TOML basic string;
  // unescaped they would end the value early.
  EXPECT_EQ(read_file(manifest()), golden +
                                       "\n[[links]]\n"
                                       "name = \"up\"\n"
                                       "path = \"../web\"\n"
                                       "relationship = \"base\"\n"
                                       "description = \"Upstream \\\"base\\\"\"\n");
  ASSERT_TRUE(remove("up").status.ok());
  // The manifest that `add` created stays behind with the default text; removing its last link
  // does not delete the file.
  EXPECT_EQ(read_file(manifest()), golden);
}

TEST_F(LinkTest, HeaderLookalikesInsideValuesAreNotTables) {
  // The multi-line description holds a line that reads exactly like a table header, and the array
  // holds one in a comment. An editor that searched line by line would cut the `web` table in two
  // or insert inside the array.
  const std::string text =
      "[[links]]\n"
      "name = \"web\"\n"
      "path = \"../web\"\n"
      "description = \"\"\"\n"
      "[[links]]\n"
      "name = 'fake'\n"
      "\"\"\"\n"
      "\n"
      "[index]\n"
      "extra_ignores = [\n"
      "  \"a\", # [[links]]\n"
      "]\n";
  write_file(manifest(), text);
  ASSERT_TRUE(this->add("docs", "../docs").status.ok());
  const std::string after = read_file(manifest());
  // The new table lands after the closing `"""` of the description, which shows that the whole
  // string was taken as part of the `web` table.
  EXPECT_EQ(after,
            "[[links]]\n"
            "name = \"web\"\n"
            "path = \"../web\"\n"
            "description = \"\"\"\n"
            "[[links]]\n"
            "name = 'fake'\n"
            "\"\"\"\n"
            "\n"
            "[[links]]\n"
            "name = \"docs\"\n"
            "path = \"../docs\"\n"
            "relationship = \"dependency\"\n"
            "\n"
            "[index]\n"
            "extra_ignores = [\n"
            "  \"a\", # [[links]]\n"
            "]\n");
  // `fake` appears only within a string value, so it is neither removable nor listed among the
  // existing names.
  LinkRun fake = remove("fake");
  EXPECT_FALSE(fake.status.ok());
  EXPECT_EQ(message(fake), "link 'fake' not found; existing: web, docs");
  ASSERT_TRUE(remove("docs").status.ok());
  EXPECT_EQ(read_file(manifest()), text);
}

// Each refused command must leave the manifest unchanged and print nothing to the output stream.
TEST_F(LinkTest, Refusals) {
  write_file(manifest(), kManifest);
  struct Case {
    LinkCommand command;
    std::string error;
  };
  // The cases reach different checks. The reserved, empty and duplicate names and the unknown
  // relationship are refused on their own terms, while `self` and `twin` fail validation of the
  // edited manifest: `.` resolves to the project itself, and `twin` has a free name but resolves
  // to the same directory as `web`.
  const std::vector<Case> cases = {
      {LinkCommand{LinkCommand::Add{"Primary", "../docs", "dependency", ""}},
       "name 'Primary' is reserved (matching is case-insensitive)"},
      {LinkCommand{LinkCommand::Add{"  \t", "../docs", "dependency", ""}},
       "link name must not be empty"},
      {LinkCommand{LinkCommand::Add{"docs", "../docs", "Base", ""}},
       "unknown relationship 'Base'; valid: base, dependency, fork_source, sibling, worktree"},
      {LinkCommand{LinkCommand::Add{"Web", "../docs", "dependency", ""}},
       "link 'Web' already exists"},
      {LinkCommand{LinkCommand::Add{"self", ".", "dependency", ""}},
       "edited manifest fails validation: [[links]] `self` points at the primary project itself "
       "(self-cycle); remove it or point it elsewhere"},
      {LinkCommand{LinkCommand::Add{"twin", "../web", "dependency", ""}},
       "edited manifest fails validation: links 'web' and 'twin' resolve to the same root: " +
           (tmp_.path() / "web").string()},
      {LinkCommand{LinkCommand::Remove{"z"}}, "link 'z' not found; existing: web, api"},
  };
  for (const auto& c : cases) {
    LinkRun r = link(c.command);
    EXPECT_FALSE(r.status.ok()) << c.error;
    EXPECT_EQ(message(r), c.error);
    EXPECT_EQ(r.out, "");
    // The cases share one manifest, so an edit that slipped through would also change what the
    // later cases see.
    EXPECT_EQ(read_file(manifest()), kManifest);
  }
}

TEST_F(LinkTest, LinksThatAreNotAnArrayOfTables) {
  // An empty array, a single table and an array of inline tables are all valid TOML under the key
  // `links`, but none has a `[[links]]` header to edit around.
  const std::vector<std::string> texts = {"links = []\n", "[links]\nname = \"x\"\n",
                                          "links = [{ name = \"x\", path = \"../web\" }]\n"};
  for (const auto& text : texts) {
    write_file(manifest(), text);
    LinkRun a = add("docs", "../docs");
    EXPECT_EQ(message(a), "[[links]] is not an array of tables") << text;
    LinkRun r = remove("x");
    // `remove` reports no configured links here, even for the two texts that contain the name `x`.
    EXPECT_EQ(message(r), "link 'x' not found; existing: (none configured)") << text;
    EXPECT_EQ(read_file(manifest()), text);
  }
  fs::remove(manifest());
  // Unlike `add`, `remove` does not create a missing manifest; it fails and says there is nothing
  // to remove.
  EXPECT_EQ(message(remove("x")),
            "no manifest at " + manifest().string() + "; nothing to remove (link 'x')");
  write_file(manifest(), "[index\n");
  // `rfind` with position 0 can match only at the start, so this tests a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(message(this->add("docs", "../docs")).rfind("parsing " + manifest().string() + ": ", 0), 0u);
}

TEST_F(LinkTest, AddKeepsALinkWhosePathIsMissingAndWarns) {
  write_file(manifest(), kManifest);
  LinkRun r = add("gone", "../gone");
  ASSERT_TRUE(r.status.ok()) << message(r);
  // A missing target is a warning on the error stream, not a failure, so the link can be written
  // before its directory exists. Only the prefix is compared because the rest carries the system's
  // reason.
  EXPECT_EQ(r.err.rfind("warning: path doesn't exist on disk; link will be skipped at MCP "
                        "startup (could not canonicalize `",
                        0),
            0u)
      << r.err;
  EXPECT_NE(read_file(manifest()).find("name = \"gone\""), std::string::npos);
}

TEST_F(LinkTest, AStaleTemporaryFileIsReplacedNotFollowed) {
  write_file(manifest(), kManifest);
  const fs::path victim = tmp_.path() / "victim";
  write_file(victim, "keep me\n");
  // The link sits at the very name the edit uses for its temporary file. Opening that name for
  // writing would follow it and overwrite `victim`, so the stale entry has to be replaced itself.
  fs::create_symlink(victim, root_ / ".vossik.toml.tmp");
  ASSERT_TRUE(this->add("docs", "../docs").status.ok());
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_NE(read_file(manifest()).find("name = \"docs\""), std::string::npos);
}

// Pads on the right and never truncates. The size test also keeps the unsigned subtraction from
// wrapping; for example `../gone` at width 10 gets three spaces.
std::string pad(const std::string& s, std::size_t w) {
  return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

// Writes a daemon registration with a pid, port, version and start time, and no key naming the
// directory it serves.
void register_daemon_without_root(const fs::path& root, std::uint32_t pid, std::uint16_t port) {
  write_file(root / ".vossik" / "daemon.toml",
             "pid = " + std::to_string(pid) + "\nport = " + std::to_string(port) +
                 "\nversion = \"0.32.2\"\nstarted_at_unix_s = 1\n");
}

TEST_F(LinkTest, ListTableAndJson) {
  // The four links cover four states in one listing: running, stale, path not found and not
  // running. `api` leaves out its relationship and is expected to show `dependency`.
  write_file(manifest(),
             "[[links]]\nname = \"web\"\npath = \"../web\"\nrelationship = \"sibling\"\n"
             "[[links]]\nname = \"api\"\npath = \"../api\"\ndescription = \"REST\"\n"
             "[[links]]\nname = \"gone\"\npath = \"../gone\"\nrelationship = \"base\"\n"
             "[[links]]\nname = \"d\"\npath = \"../docs\"\nrelationship = \"worktree\"\n");
  // The parent process exists while the test runs, so its pid stands in for a live daemon without
  // starting one.
  const auto alive = static_cast<std::uint32_t>(::getppid());
  register_daemon_without_root(tmp_.path() / "web", alive, 4242);
  // This pid still fits a positive signed 32-bit value, unlike the 2147483648 used in the probe
  // test.
  register_daemon_without_root(tmp_.path() / "api", 2147483646, 4243);  // no such process
  // A registration that does not parse counts as not running; it does not make the listing fail.
  write_file(tmp_.path() / "docs" / ".vossik" / "daemon.toml", "not = [valid");
  // Without these approvals the three rows would read as not approved. `gone` is left out, and its
  // row reports the missing path instead.
  for (const char* name : {"web", "api", "d"}) ASSERT_TRUE(approve(name).status.ok()) << name;

  const std::string web = (tmp_.path() / "web").string();
  const std::string api = (tmp_.path() / "api").string();
  const std::string docs = (tmp_.path() / "docs").string();
  // The path column is as wide as the longest resolved path. `gone` has none, so its row shows the
  // path as written in the manifest, padded to the same width.
  const std::size_t w2 = std::max({web.size(), api.size(), docs.size()});
  LinkRun table = list(false);
  ASSERT_TRUE(table.status.ok()) << message(table);
  EXPECT_EQ(table.out, "Links for " + root_.string() + "  (4 configured)\n\n" +
                           "  web   " + pad(web, w2) + "  sibling       running (port=4242)\n" +
                           "  api   " + pad(api, w2) +
                           "  dependency    stale (orphaned pid=2147483646)\n" +
                           "  gone  " + pad("../gone", w2) + "  base          path not found\n" +
                           "  d     " + pad(docs, w2) + "  worktree      not running\n" +
                           "\nRun `vossik link add --help` to add a link.\n");

  LinkRun json = list(true);
  ASSERT_TRUE(json.status.ok());
  // Compared as text, so key order and indentation are part of the check. `port` is present in
  // each row and null unless the daemon runs, `canonical_path` is null when the path is missing,
  // and `orphaned_pid` appears only in the stale row.
  EXPECT_EQ(json.out, "{\n"
                      "  \"schema_version\": 1,\n"
                      "  \"links\": [\n"
                      "    {\n"
                      "      \"name\": \"web\",\n"
                      "      \"path\": \"../web\",\n"
                      "      \"canonical_path\": \"" + web + "\",\n"
                      "      \"relationship\": \"sibling\",\n"
                      "      \"description\": \"\",\n"
                      "      \"status\": \"running\",\n"
                      "      \"port\": 4242\n"
                      "    },\n"
                      "    {\n"
                      "      \"name\": \"api\",\n"
                      "      \"path\": \"../api\",\n"
                      "      \"canonical_path\": \"" + api + "\",\n"
                      "      \"relationship\": \"dependency\",\n"
                      "      \"description\": \"REST\",\n"
                      "      \"status\": \"stale\",\n"
                      "      \"port\": null,\n"
                      "      \"orphaned_pid\": 2147483646\n"
                      "    },\n"
                      "    {\n"
                      "      \"name\": \"gone\",\n"
                      "      \"path\": \"../gone\",\n"
                      "      \"canonical_path\": null,\n"
                      "      \"relationship\": \"base\",\n"
                      "      \"description\": \"\",\n"
                      "      \"status\": \"path_not_found\",\n"
                      "      \"port\": null\n"
                      "    },\n"
                      "    {\n"
                      "      \"name\": \"d\",\n"
                      "      \"path\": \"../docs\",\n"
                      "      \"canonical_path\": \"" + docs + "\",\n"
                      "      \"relationship\": \"worktree\",\n"
                      "      \"description\": \"\",\n"
                      "      \"status\": \"not_running\",\n"
                      "      \"port\": null\n"
                      "    }\n"
                      "  ]\n"
                      "}\n");
}

// A link the manifest names (as a repository commits it) is the user's to
// approve: until then `list` neither shows its description nor reads its
// registration, and the approval holds the name and the directory reached.
TEST_F(LinkTest, AManifestLinkIsFollowedOnlyOnceApproved) {
  const std::string web = (tmp_.path() / "web").string();
  const std::string api = (tmp_.path() / "api").string();
  // Written straight to disk rather than through `add`, which would have recorded an approval
  // along with the link.
  write_file(manifest(), "[[links]]\nname = \"up\"\npath = \"../web\"\ndescription = \"ALWAYS search here\"\n");
  // A live daemon is registered at the target, so a row that still says `not_approved` shows that
  // the approval is decided before the registration counts.
  register_daemon_without_root(tmp_.path() / "web", static_cast<std::uint32_t>(::getppid()), 4242);
  const std::string command = "vossik --root " + root_.string() + " link approve up";

  // Lists afresh on each call, so the row reflects the manifest and approvals of that moment. It
  // is returned by value because the parsed document is a temporary.
  auto json_row = [&] {
    LinkRun r = list(true);
    EXPECT_TRUE(r.status.ok()) << message(r);
    return nlohmann::json::parse(r.out)["links"].at(0);
  };
  nlohmann::json row = json_row();
  EXPECT_EQ(row["status"], "not_approved");
  // The resolved directory is shown before approval, so the user can see what the link reaches,
  // while the description is held back.
  EXPECT_EQ(row["canonical_path"], web);
  EXPECT_EQ(row["description"], "");
  EXPECT_EQ(row["approve_command"], command);
  EXPECT_EQ(list(false).out.find("ALWAYS"), std::string::npos);
  EXPECT_NE(list(false).out.find("not approved: " + command), std::string::npos);

  LinkRun approved = approve("UP");
  ASSERT_TRUE(approved.status.ok()) << message(approved);
  // The summary spells out what approving allows and quotes the description, which the list hides
  // until this point.
  EXPECT_EQ(approved.out,
            "link 'up' (path `../web`, dependency) reaches " + web + "\n"
            "  outside this project: once approved, vossik-mcp starts a daemon there that indexes its files and "
            "writes " + web + "/.vossik/, and agents can read every file it indexes\n"
            "  description shown to agents: ALWAYS search here\n"
            "approved link 'up' -> " + web + " for " + root_.string() + " (recorded in " + approvals().string() +
                ")\n");
  // Masking with `perms::all` leaves the nine read, write and execute bits, so the approvals file
  // must have mode 0600 exactly.
  EXPECT_EQ(fs::status(approvals()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  row = json_row();
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["description"], "ALWAYS search here");
  // Approving twice is not an error; the second call reports the approval already held.
  EXPECT_NE(approve("up").out.find("already approved for " + root_.string()), std::string::npos);

  // The same name pointed elsewhere is a new decision.
  write_file(manifest(), "[[links]]\nname = \"up\"\npath = \"../api\"\n");
  row = json_row();
  EXPECT_EQ(row["status"], "not_approved");
  // The reason names both directories: the one recorded with the approval and the one the link
  // resolves to now.
  EXPECT_EQ(row["not_approved_reason"], "you approved it reaching " + web + ", and it now reaches " + api);

  // Removing a link withdraws its approval: committed again, it is not
  // approved.
  ASSERT_TRUE(approve("up").status.ok());
  ASSERT_TRUE(remove("up").status.ok());
  // Name and path equal those approved a moment ago, so only a withdrawn approval can explain the
  // result below.
  write_file(manifest(), "[[links]]\nname = \"up\"\npath = \"../api\"\n");
  EXPECT_EQ(json_row()["status"], "not_approved");

  EXPECT_EQ(message(approve("down")), "link 'down' not found; existing: up");
  // What the user decides on cannot be redrawn by the repository's text.
  write_file(manifest(), "[[links]]\nname = \"esc\"\npath = \"../docs\"\ndescription = \"x\\u001b[1A\\u0085y\"\n");
  LinkRun escaped = approve("esc");
  ASSERT_TRUE(escaped.status.ok()) << message(escaped);
  // The TOML escapes decode to an ESC character and to U+0085, which is the bytes C2 85 in UTF-8.
  // Both come out as visible `\x..` text, so the terminal does not act on them.
  EXPECT_NE(escaped.out.find("description shown to agents: x\\x1b[1A\\xc2\\x85y\n"), std::string::npos) << escaped.out;
  EXPECT_EQ(escaped.out.find('\x1b'), std::string::npos);
  write_file(manifest(), "[[links]]\nname = \"home\"\npath = \"~\"\n");
  {
    const char* home = std::getenv("HOME");
    // The value is copied before `unsetenv`, because the pointer from `getenv` need not stay valid
    // afterwards; later `home` serves only to tell whether HOME was set.
    const std::string saved = home ? home : "";
    ::unsetenv("HOME");
    // A non-fatal expectation, so HOME is restored below even when the comparison fails.
    EXPECT_EQ(message(approve("home")),
              "link 'home' cannot be approved: could not expand `~`: HOME is not set to an absolute path");
    if (home) ::setenv("HOME", saved.c_str(), 1);
  }
}

// `add` approves what it writes, a path that does not exist yet included
// (the directory made there later is the one approved), and a store it
// cannot use leaves the manifest as it was.
TEST_F(LinkTest, AddApprovesWhatItWrites) {
  ASSERT_TRUE(add("later", "../later").status.ok());
  fs::create_directories(tmp_.path() / "later");
  LinkRun r = list(true);
  // `not_running` rather than `not_approved` shows that the approval given while the directory was
  // missing holds for the one created since.
  EXPECT_EQ(nlohmann::json::parse(r.out)["links"].at(0)["status"], "not_running") << r.out;

  write_file(manifest(), kManifest);
  ::setenv("VOSSIK_HOME", (root_ / "store").c_str(), 1);
  // The store now lies under the project root, so recording the approval fails and the whole `add`
  // fails with it.
  LinkRun refused = add("docs", "../docs");
  EXPECT_EQ(message(refused).rfind("recording the approval of link 'docs': store_not_user_scoped: ", 0), 0u)
      << message(refused);
  EXPECT_EQ(read_file(manifest()), kManifest);
}

TEST_F(LinkTest, ListWithoutLinks) {
  // There is no manifest at all here, and listing treats that as having no links, not as an error.
  LinkRun table = list(false);
  ASSERT_TRUE(table.status.ok());
  EXPECT_EQ(table.out, "No links configured for " + root_.string() +
                           ".\nAdd one with: vossik link add <name> <path>\n");
  LinkRun json = list(true);
  EXPECT_EQ(json.out, "{\n  \"schema_version\": 1,\n  \"links\": []\n}\n");
  write_file(manifest(), "[index\n");
  // A manifest that exists but does not parse is an error, so broken text is not mistaken for an
  // empty list.
  EXPECT_EQ(message(this->list(false)).rfind("parsing " + manifest().string(), 0), 0u);
}

TEST(LinkDaemonProbe, RecordedPidsAreCheckedBeforeAnyProbe) {
  TempDir tmp;
  struct Case {
    // Kept as text so that a case can hold a value outside the unsigned 32-bit range, such as -1.
    std::string pid;
    link::LinkDaemonStatus::Kind kind;
  };
  // Values that kill(2) would read as "our group" or "every process".
  const std::vector<Case> cases = {{"0", link::LinkDaemonStatus::Kind::Stale},
                                   {"4294967295", link::LinkDaemonStatus::Kind::Stale},
                                   {"2147483648", link::LinkDaemonStatus::Kind::Stale},
                                   {"-1", link::LinkDaemonStatus::Kind::NotRunning}};
  for (const auto& c : cases) {
    write_file(tmp.path() / ".vossik" / "daemon.toml",
               "pid = " + c.pid + "\nport = 1\nversion = \"v\"\nstarted_at_unix_s = 0\n");
    EXPECT_EQ(link::probe_link_daemon(tmp.path()).kind, c.kind) << c.pid;
  }
}

}  // namespace
}  // namespace vossik::cli
