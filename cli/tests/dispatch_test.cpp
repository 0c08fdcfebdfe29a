// The dispatcher's pieces: database path and its default flag, the plug-in
// families, the error line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "dispatch_internal.hpp"

namespace vossik::cli {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The alias link gives the project root a second spelling, so a correct answer needs the paths
// resolved on disk rather than compared as text.
TEST(DefaultDbPath, NamesTheSameFileOrNot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  fs::create_directories(root);
  fs::create_directory_symlink(root, tmp.path() / "alias");
  const fs::path def = root / ".vossik" / "index.db";

  // With no path given, the function builds the default itself and the flag is true by definition.
  DbPath none = default_db_path(root, std::nullopt);
  EXPECT_EQ(none.path, def);
  EXPECT_TRUE(none.is_default);

  struct Case {
    fs::path db;
    bool is_default;
  };
  // The index directory does not exist yet, so these cases compare paths whose last parts are
  // missing. The "sub/.." case shows why cancelling ".." as text is not enough: it would give the
  // default path, yet the system cannot walk through a directory that is not there.
  const std::vector<Case> cases = {
      {def, true},
      {root / "." / ".vossik" / "index.db", true},
      {tmp.path() / "alias" / ".vossik" / "index.db", true},
      {root / "sub" / ".." / ".vossik" / "index.db", false},  // "sub" does not exist
      {root / ".vossik" / "other.db", false},
      {tmp.path() / "index.db", false},
  };
  for (const auto& c : cases) {
    DbPath got = default_db_path(root, c.db);
    EXPECT_EQ(got.path, c.db) << "the given path is used unchanged";
    EXPECT_EQ(got.is_default, c.is_default) << c.db;
  }
  // Once the index directory exists the comparison goes through it.
  fs::create_directories(root / ".vossik");
  // This path shares neither its directory name nor its parent with the default, so it matches
  // only if the link itself is followed.
  fs::create_directory_symlink(root / ".vossik", tmp.path() / "idx");
  EXPECT_TRUE(default_db_path(root, tmp.path() / "idx" / "index.db").is_default);
}

TEST(PluginFamilies, ProjectFamilyNeedsARoot) {
  using P = PluginCommand;
  // Each entry pairs a command with whether it needs a project root. A new command belongs here
  // too, since a missing one would go unnoticed.
  const std::vector<std::pair<PluginCommand, bool>> cases = {
      {P{P::Pack{}}, false},    {P{P::Inspect{}}, false},  {P{P::Validate{}}, false},
      {P{P::Digest{}}, false},  {P{P::Add{}}, true},       {P{P::Install{}}, false},
      {P{P::Check{}}, true},    {P{P::Enable{}}, true},    {P{P::Status{}}, true},
      {P{P::Update{}}, true},   {P{P::Retry{}}, true},     {P{P::Rollback{}}, true},
      {P{P::Disable{}}, true},  {P{P::Remove{}}, true},    {P{P::Doctor{}}, true},
      {P{P::Gc{}}, true},       {P{P::Trust{TrustCommand{TrustCommand::List{}}}}, false},
      {P{P::Sign{}}, false},    {P{P::Key{KeyCommand{KeyCommand::Generate{}}}}, false},
      {P{P::Catalog{}}, false},
  };
  for (const auto& [cmd, needs] : cases) EXPECT_EQ(needs_project(cmd), needs) << debug_text(cmd);
}

TEST(ErrorLine, MessageThenEveryCause) {
  // Each context wraps what came before, so the one added last is printed first and the original
  // message ends the line.
  Error e = Error("interrupted").context("sqlite error").context("indexing failed");
  EXPECT_EQ(error_line(e), "error: indexing failed: sqlite error: interrupted\n");
  EXPECT_EQ(error_line(Error("plain")), "error: plain\n");
}

}  // namespace
}  // namespace vossik::cli
