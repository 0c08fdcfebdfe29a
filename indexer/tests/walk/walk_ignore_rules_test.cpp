/*
 * Builds small project trees on disk and checks the verdict for single paths, the reuse of
 * directory records between verdicts and the names given to walk states. A test writes its tree,
 * builds a context or classifier from the root and then asks about paths: in full for
 * is_path_ignored, relative to the root for the classifier. Asking for a verdict caches what the
 * ignore files of a directory said, so a later edit shows up once that record has been forgotten
 * or the cache cleared.
 */
#include <gtest/gtest.h>

#include "files/files_test_support.hpp"
#include "walk/ignore_rules_internal.hpp"
#include "vossik/indexer/files/settings.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;
using K = IgnoreVerdict::Kind;

class FilesIgnoreRules : public FilesTest {
 protected:
  // One level below the scratch directory, so that a test can name paths outside the root, such as
  // `elsewhere/x.rs`, that still lie in the scratch directory. The directory is not created here;
  // a test's first write or create_directories does that.
  fs::path root() const { return base_ / "proj"; }
};

// One row of the verdict table. `path` and `is_dir` go into the call, the other fields are
// compared with the verdict.
struct VerdictCase {
  const char* path;
  bool is_dir;
  K kind;
  // The path up to the component that decided, not the path asked about: `target/debug/a.rs` gives
  // `target`. Rows for included, ignore-file, extra-ignore and outside-root verdicts expect it
  // empty.
  const char* relative_path;
  const char* name;
  // True for a skip directory that counts under a condition; here `target`, which depends on the
  // Cargo.toml in the root.
  bool conditional;
  // Compared with the verdict's own is_dir, which describes the hidden component and not the path
  // asked about: `.vscode/settings.json` is a file, yet the row expects true because `.vscode` is
  // a directory.
  bool hidden_is_dir;
};

TEST_F(FilesIgnoreRules, VerdictTable) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / "Cargo.toml");
  write_file(r / ".vossik.toml", "[index]\nextra_ignores = [\"gen/\"]\n");
  // The last matching line decides: build.log is ignored by the first line and re-admitted by
  // `!*.log`.
  write_file(r / ".gitignore", "build.log\n!*.log\n");
  write_file(r / ".vossik-ignore", "!build.log\n");
  // A deeper ignore file outranks the root's `!*.log`, so sub/x.log is ignored while build.log in
  // the root is not.
  write_file(r / "sub/.gitignore", "*.log\n");
  // A `.git` that is a file marks a nested checkout just as a directory would.
  write_file(r / "tools/app/.git", "gitdir: ../../.git/worktrees/app\n");
  write_file(r / "tools/app/main.go");
  // The byte 0xFF cannot occur in UTF-8. The verdict reports such a name with U+FFFD (EF BF BD) in
  // place of the bad byte.
  write_file(r / "a/\xFF.rs");
  fs::create_directories(r / "real");
  fs::create_directory_symlink(r / "real", r / "ln");

  // Many of these paths do not exist on disk, so their verdicts rest on the path's components and
  // the is_dir flag. `gen/` matches directories only, and gen/a.ts is caught through its parent.
  const VerdictCase cases[] = {
      {"src/main.rs", false, K::Included, "", "", false, false},
      {"node_modules/x/y.js", false, K::SkipDir, "node_modules", "node_modules", false, false},
      {"target/debug/a.rs", false, K::SkipDir, "target", "target", true, false},
      {"sub/vendor", false, K::SkipDir, "sub/vendor", "vendor", false, false},
      {".github/workflows/ci.yml", false, K::Included, "", "", false, false},
      {".env", false, K::Hidden, ".env", "", false, false},
      {".vscode/settings.json", false, K::Hidden, ".vscode", "", false, true},
      {"tools/app/main.go", false, K::NestedCheckout, "tools/app", "", false, false},
      {"tools/app", true, K::NestedCheckout, "tools/app", "", false, false},
      {"gone/deleted.rs", false, K::Included, "", "", false, false},
      {"gen/a.ts", false, K::ExtraIgnored, "", "", false, false},
      {"gen", true, K::ExtraIgnored, "", "", false, false},
      {"build.log", false, K::Included, "", "", false, false},
      {"sub/x.log", false, K::IgnoreFile, "", "", false, false},
      {"a/\xFF.rs", false, K::NonUtf8Path, "a/\xEF\xBF\xBD.rs", "", false, false},
      {"ln", true, K::Symlink, "ln", "", false, false},
      {"ln/f.rs", false, K::Symlink, "ln", "", false, false},
      {"../proj2/x.rs", false, K::OutsideRoot, "", "", false, false},
  };
  auto ctx = build_ignore_context(r);
  for (const auto& c : cases) {
    // Joining keeps the dots: `../proj2/x.rs` arrives as the root followed by `/../proj2/x.rs`. It
    // begins with the root's text and must still come out as outside it.
    IgnoreVerdict v = is_path_ignored(*ctx, r / c.path, c.is_dir);
    EXPECT_EQ(v.kind, c.kind) << c.path;
    EXPECT_EQ(v.relative_path, c.relative_path) << c.path;
    EXPECT_EQ(v.name, c.name) << c.path;
    EXPECT_EQ(v.conditional, c.conditional) << c.path;
    EXPECT_EQ(v.is_dir, c.hidden_is_dir) << c.path;
  }
  EXPECT_EQ(is_path_ignored(*ctx, base_ / "elsewhere/x.rs", false).kind, K::OutsideRoot);
  // ignored() is false here although the kind is not Included, so a false answer alone does not
  // prove that a path belongs to the project.
  EXPECT_FALSE(is_path_ignored(*ctx, base_ / "elsewhere/x.rs", false).ignored());
}

TEST_F(FilesIgnoreRules, NegationCannotReachBelowAnIgnoredDirectory) {
  // The walk never lists an ignored directory, so no rule re-admits what is
  // below it.
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / ".gitignore", "out/\n");
  write_file(r / ".vossik-ignore", "!out/keep.txt\n");
  // The negation stands last in the same list and matches gen/keep.ts itself, but the verdict is
  // settled at `gen`, before the file is looked at.
  write_file(r / ".vossik.toml", "[index]\nextra_ignores = [\"gen/\", \"!gen/keep.ts\"]\n");
  auto ctx = build_ignore_context(r);
  EXPECT_EQ(is_path_ignored(*ctx, r / "out/keep.txt", false).kind, K::IgnoreFile);
  EXPECT_EQ(is_path_ignored(*ctx, r / "gen/keep.ts", false).kind, K::ExtraIgnored);
}

TEST_F(FilesIgnoreRules, GitignoreOutsideARepositoryHasNoEffect) {
  const fs::path r = root();
  // The root has no `.git`, so this file is left out of the decision; the two written next apply
  // with or without a repository.
  write_file(r / ".gitignore", "a.txt\n");
  write_file(r / ".ignore", "b.txt\n");
  write_file(r / ".vossik-ignore", "c.txt\n");
  auto ctx = build_ignore_context(r);
  EXPECT_EQ(is_path_ignored(*ctx, r / "a.txt", false).kind, K::Included);
  EXPECT_EQ(is_path_ignored(*ctx, r / "b.txt", false).kind, K::IgnoreFile);
  EXPECT_EQ(is_path_ignored(*ctx, r / "c.txt", false).kind, K::IgnoreFile);
}

TEST_F(FilesIgnoreRules, ChangedIgnoreFileTakesEffectAfterItsRecordIsDropped) {
  const fs::path r = root();
  write_file(r / "sub/x.tmp");
  auto ctx = build_ignore_context(r);
  // This first verdict caches the record of `sub` while it has no ignore file, which is why the
  // file written next goes unnoticed.
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::Included);
  write_file(r / "sub/.vossik-ignore", "*.tmp\n");
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::Included);  // cached
  forget_directory_record(*ctx, r / "sub");
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::IgnoreFile);
  write_file(r / "sub/.vossik-ignore", "");
  // A change to an ordinary file drops no record, so the old `*.tmp` rule still answers although
  // its file is now empty.
  EXPECT_EQ(forget_records_for_changed_path(*ctx, r / "sub/x.tmp"), IgnoreFileChange::None);
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::IgnoreFile);  // still cached
  EXPECT_EQ(forget_records_for_changed_path(*ctx, r / "sub/.vossik-ignore"), IgnoreFileChange::IgnoreFile);
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::Included);
  write_file(r / "sub/.ignore", "x.tmp\n");
  (void)directory_record(*ctx, r);
  EXPECT_EQ(forget_records_for_changed_path(*ctx, r / ".git/info/exclude"), IgnoreFileChange::GitExclude);
  // The root's record was loaded just before, so null here means that the change to the exclude
  // file dropped it, not that it was never cached.
  EXPECT_EQ(ctx->cached(r.native()), nullptr);
  clear_directory_cache(*ctx);
  EXPECT_EQ(ctx->cached_records(), 0u);
  write_file(r / "sub/.ignore", "");
  EXPECT_EQ(is_path_ignored(*ctx, r / "sub/x.tmp", false).kind, K::Included);
}

TEST_F(FilesIgnoreRules, DirectoryCacheIsClearedWhenFull) {
  const fs::path r = root();
  fs::create_directories(r);
  auto ctx = build_ignore_context(r);
  EXPECT_EQ(ctx->cache_limit, 50000u);
  // Lowered before anything is cached, so that 20 directories are enough to fill it.
  ctx->cache_limit = 20;
  for (std::size_t i = 0; i < ctx->cache_limit; ++i) {
    const fs::path d = r / std::to_string(i);
    fs::create_directory(d);
    (void)directory_record(*ctx, d);
  }
  EXPECT_EQ(ctx->cached_records(), 20u);
  fs::create_directory(r / "last");
  (void)directory_record(*ctx, r / "last");
  // The 21st record finds the cache full: the 20 old ones go and the new one is stored, which
  // leaves 1.
  EXPECT_EQ(ctx->cached_records(), 1u);
  // A directory that cannot be read is not cached.
  (void)directory_record(*ctx, r / "missing");
  EXPECT_EQ(ctx->cached_records(), 1u);
}

TEST_F(FilesIgnoreRules, WalkStatesAndTheirNames) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  // One byte over the limit, computed from the limit in force so that the test does not depend on
  // its value.
  write_file(r / "big.bin.txt", std::string(effective_file_size_limit() + 1, 'x'));
  write_file(r / "ok.txt");
  auto rules = build_walk_classifier(r);
  EXPECT_EQ(walk_state_name(classify_walk_path(*rules, "ok.txt")), "walked");
  WalkState big = classify_walk_path(*rules, "big.bin.txt");
  EXPECT_EQ(walk_state_name(big), "too_large");
  EXPECT_EQ(big.size, effective_file_size_limit() + 1);
  EXPECT_EQ(big.cap, effective_file_size_limit());
  // The rules alone do not look at the size, so the file that was too large above counts as walked
  // here.
  EXPECT_EQ(walk_state_name(classify_walk_rules(*rules, "big.bin.txt")), "walked");
  EXPECT_EQ(walk_state_name(classify_walk_path(*rules, "../x")), "unprovable");
  EXPECT_EQ(walk_state_name(classify_walk_path(*rules, "node_modules/a.js")), "skip_dir");
  EXPECT_EQ(walk_state_name(classify_walk_path(*rules, ".env")), "hidden");

  using WK = WalkState::Kind;
  const std::pair<WK, const char*> names[] = {
      {WK::Walked, "walked"},         {WK::Unprovable, "unprovable"},   {WK::NonUtf8Name, "non_utf8_name"},
      {WK::SkipDir, "skip_dir"},      {WK::Hidden, "hidden"},           {WK::Symlink, "symlink"},
      {WK::NestedCheckout, "nested_checkout"}, {WK::ExtraIgnores, "extra_ignores"},
      {WK::IgnoreFile, "ignore_file"}, {WK::TooLarge, "too_large"}};
  for (const auto& [kind, name] : names) {
    // Only the kind is set, so the name must not depend on the other fields of the state.
    WalkState s;
    s.kind = kind;
    EXPECT_EQ(walk_state_name(s), name);
  }
}

}  // namespace
}  // namespace vossik::indexer::files
