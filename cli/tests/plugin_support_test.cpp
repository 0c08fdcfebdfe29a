// Package listings, the bounded package read and the generation rows.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "plugin/support_internal.hpp"

namespace vossik::cli::plugin {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Directory order is unspecified, so the names are sorted here and the expected lists must be
// written in sorted order too. Only the last path component is kept; the parent directory is
// checked separately.
std::vector<std::string> names(std::vector<fs::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageListing, OnlyRegularFilesWithTheExactExtension) {
  TempDir tmp;
  const fs::path d = tmp.path();
  // Near misses sit beside the valid names: other letter case, a `.tmp` suffix after the
  // extension, and `.qar`, which std::filesystem treats as a bare file name with no extension.
  for (const char* f : {"a.qar", "b.QAR", "c.qar.tmp", ".qar", "x.toml", "y.toml.tmp", "z.TOML"})
    write_file(d / f, "x");
  fs::create_directories(d / "d.qar");
  fs::create_directories(d / "w.toml");
  // Links are judged by their target: `e.qar` leads to a regular file and is listed, while the
  // dangling `f.qar` is skipped without ending the listing.
  fs::create_symlink(d / "a.qar", d / "e.qar");
  fs::create_symlink(d / "missing", d / "f.qar");

  auto listing = DirListing::open(d);
  ASSERT_TRUE(listing.ok());
  std::vector<fs::path> packages;
  while (auto p = next_package_file(*listing)) packages.push_back(*p);
  EXPECT_EQ(names(packages), (std::vector<std::string>{"a.qar", "e.qar"}));
  for (const auto& p : packages) EXPECT_EQ(p.parent_path(), d);

  // The loop above ran the first listing to its end, so the second extension needs a fresh one.
  auto again = DirListing::open(d);
  std::vector<fs::path> tomls;
  while (auto p = next_file_with_extension(*again, "toml")) tomls.push_back(*p);
  EXPECT_EQ(names(tomls), (std::vector<std::string>{"x.toml"}));

  fs::create_directories(d / "empty");
  auto empty = DirListing::open(d / "empty");
  // An empty directory opens and yields nothing on the first call; a missing one already fails at
  // open.
  EXPECT_FALSE(next_package_file(*empty).has_value());
  EXPECT_FALSE(DirListing::open(d / "nope").ok());
}

// The result goes straight into the read, which takes the descriptor over. A directory opens this
// way as well, and the last case of the test below depends on that.
platform::UniqueFd open_fd(const fs::path& p) {
  return platform::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(BoundedRead, LimitsAndRefusals) {
  TempDir tmp;
  const fs::path f = tmp.path() / "p.qar";
  write_file(f, "0123456789");

  // The second argument is the stated length and the third the limit. The limit is inclusive: 10
  // bytes against 10 pass.
  BoundedRead exact = read_package_file_bounded(open_fd(f), 10, 10, "MAX_PACKAGE_BYTES");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.bytes(), "0123456789");

  // Refused on the stated length alone: an unusable descriptor is never read.
  BoundedRead stated = read_package_file_bounded(platform::UniqueFd(), 11, 10, "MAX_PACKAGE_BYTES");
  ASSERT_FALSE(stated.ok());
  EXPECT_EQ(stated.refusal().reason, ReasonCode::kPackageTooLarge);
  EXPECT_EQ(abi::reason_code_str(stated.refusal().reason), "package.too_large");
  EXPECT_EQ(stated.refusal().limit, "MAX_PACKAGE_BYTES");
  EXPECT_EQ(stated.refusal().limit_value, 10u);
  EXPECT_EQ(stated.refusal().observed, 11u);
  EXPECT_FALSE(stated.refusal().witness.has_value());

  // The file grew after its length was taken.
  BoundedRead grown = read_package_file_bounded(open_fd(f), 4, 9, "MAX_PACKAGE_BYTES");
  ASSERT_FALSE(grown.ok());
  // The stated 4 fits under 9, so only the read itself can find the excess. The 10 is both the
  // file's size and the limit plus one.
  EXPECT_EQ(grown.refusal().observed, 10u);
  EXPECT_EQ(grown.refusal().limit_value, 9u);

  // It shrank: what is there is returned.
  BoundedRead shrunk = read_package_file_bounded(open_fd(f), 10, 100, "MAX_PACKAGE_BYTES");
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ(shrunk.bytes().size(), 10u);

  write_file(tmp.path() / "empty.qar", "");
  BoundedRead empty = read_package_file_bounded(open_fd(tmp.path() / "empty.qar"), 0, 10, "MAX_PACKAGE_BYTES");
  // Zero bytes is a successful read with empty contents, not a refusal.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.bytes(), "");

  BoundedRead entry = read_package_file_bounded(platform::UniqueFd(), MAX_PACKAGE_ENTRY_BYTES + 1,
                                                MAX_PACKAGE_ENTRY_BYTES, "MAX_ENTRY_BYTES");
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.refusal().limit, "MAX_ENTRY_BYTES");
  // The literal pins the constant's value, so changing MAX_PACKAGE_ENTRY_BYTES also means changing
  // this line.
  EXPECT_EQ(entry.refusal().limit_value, 67108864u);

  // A stated length of 0 passes the limit check, so the refusal comes from reading a directory. No
  // limit was exceeded, hence the three empty fields below.
  BoundedRead dir = read_package_file_bounded(open_fd(tmp.path()), 0, 10, "MAX_PACKAGE_BYTES");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.refusal().reason, ReasonCode::kPackageMalformed);
  EXPECT_EQ(abi::reason_code_str(dir.refusal().reason), "package.malformed");
  EXPECT_FALSE(dir.refusal().limit || dir.refusal().limit_value || dir.refusal().observed);
}

}  // namespace
}  // namespace vossik::cli::plugin
