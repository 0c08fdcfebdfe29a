// Project keys, canonical paths, the store root and atomic record writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "store_test_support.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::package {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(ProjectKey, DerivationAndCanonicalForms) {
  const std::string key = derive_project_key("");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The derivation takes the text as it is, so a trailing slash or a capital letter gives another
  // key. Callers with a real path need project_key_for_root, which makes the path canonical first.
  EXPECT_NE(derive_project_key("/proj"), derive_project_key("/proj/"));
  EXPECT_NE(derive_project_key("/Proj"), derive_project_key("/proj"));

  StoreTempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  fs::create_symlink(work, tmp.path() / "link");
  EXPECT_EQ(project_key_for_root(tmp.path() / "link"), project_key_for_root(work));
  EXPECT_EQ(project_key_for_root(work.string() + "/"), project_key_for_root(work));
  // Holds because the temporary directory's own path is already canonical; otherwise the two sides
  // would derive from different texts.
  EXPECT_EQ(project_key_for_root(work), derive_project_key(work.string()));
  EXPECT_EQ(legacy_project_key(work), project_key_for_root(work));

  // The part that exists is resolved through the link, and the missing rest is appended, so a path
  // can be made canonical before it is created.
  EXPECT_EQ(canonicalize_lenient(tmp.path() / "link" / "new" / "sub"), work / "new" / "sub");
  EXPECT_EQ(canonical_path_string(tmp.path() / "link"), work.string());
  EXPECT_TRUE(paths_equal_canonical(work, tmp.path().string() + "//link/./"));
  EXPECT_FALSE(paths_equal_canonical(tmp.path() / "Work", work));
  EXPECT_TRUE(path_is_within(work / "proj", work));
  EXPECT_TRUE(path_is_within(work, work));
  // "work2" begins with the text "work" but is a sibling, so the test has to compare whole path
  // components.
  EXPECT_FALSE(path_is_within(tmp.path() / "work2", work));

  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  // Just the capital form of UNC is rewritten to a share path; here the prefix is cut and the rest
  // stays.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\unc\\x"), "unc\\x");
  EXPECT_EQ(strip_verbatim_prefix("/home/x"), "/home/x");
}

TEST(StoreRoot, FromTheEnvironment) {
  {
    // VOSSIK_HOME is taken as given, even when relative. HOME gets no such freedom: a relative one
    // is refused below.
    EnvGuard home("VOSSIK_HOME", "rel/store");
    EXPECT_EQ(resolve_user_store_root().value(), fs::path("rel/store"));
  }
  {
    // An empty VOSSIK_HOME counts as unset, so the root falls back to ".vossik" under HOME.
    EnvGuard store("VOSSIK_HOME", "");
    EnvGuard home("HOME", "/home/op");
    EXPECT_EQ(resolve_user_store_root().value(), fs::path("/home/op/.vossik"));
  }
  {
    EnvGuard store("VOSSIK_HOME", std::nullopt);
    EnvGuard home("HOME", "home/op");
    EXPECT_EQ(resolve_user_store_root().error().text(), "store_unavailable: home directory home/op is not absolute");
  }
  {
    EnvGuard store("VOSSIK_HOME", std::nullopt);
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(resolve_user_store_root().error().text(),
              "store_unavailable: no home directory: neither VOSSIK_HOME nor HOME is set");
  }
}

TEST(AtomicWrite, ReplacesWholeOwnerOnlyAndNamesTheTarget) {
  StoreTempDir tmp;
  const fs::path target = tmp.path() / "k.toml";
  // The returned optional carries the error, so an empty one means success.
  ASSERT_FALSE(write_file_atomically(target, "").has_value());
  EXPECT_EQ(read_bytes(target), "");
  ASSERT_FALSE(write_file_atomically(target, "new").has_value());
  EXPECT_EQ(read_bytes(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One directory entry after two writes: the target was replaced and no temporary file stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A missing parent directory is not created, and the error names the target the caller asked
  // for.
  auto refused = write_file_atomically(tmp.path() / "missing" / "k.toml", "x");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "store_unavailable: writing " + (tmp.path() / "missing" / "k.toml").string() +
                                 ": No such file or directory");
}

}  // namespace
}  // namespace vossik::package
