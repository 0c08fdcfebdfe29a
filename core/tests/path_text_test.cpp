// Root stripping and relative path texts.
#include <gtest/gtest.h>

#include "vossik/core/path_text.hpp"

namespace vossik::core {
namespace {

TEST(PathText, StripRootPrefixIgnoringAsciiCase) {
  struct Case {
    std::string path, root;
    std::optional<std::string> rest;
  } cases[] = {
      {"/home/u/proj/src/main.rs", "/home/u/proj", "src/main.rs"},
      {"/home/u/Proj/Src/main.rs", "/home/u/proj", "Src/main.rs"},
      {"/HOME/U/PROJ/a.py", "/home/u/proj", "a.py"},
      {"/home/u/proj", "/home/u/proj", ""},
      {"/home/u/proj/", "/home/u/proj", ""},
      {"/home/u/project/a.py", "/home/u/proj", std::nullopt},
      {"/home/u/pr", "/home/u/proj", std::nullopt},
      {"/srv/other/a.py", "/home/u/proj", std::nullopt},
      {"/home/u/proj//x//y.rs", "/home/u/proj/", "x/y.rs"},
      {"/home/\xc3\x89/a", "/home/\xc3\xa9", std::nullopt},  // no folding beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(strip_root_prefix_ignore_case(c.path, c.root), c.rest) << c.path;
}

TEST(PathText, NormalizeRelativePathText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"./src/./a.rs", "src/a.rs"},
      {"src\\sub\\a.rs", "src/sub/a.rs"},
      {"../x/../y", "../x/../y"},
      {"/abs/a", "abs/a"},
      {"C:\\src\\a.rs", "src/a.rs"},
      {".", ""},
      {"", ""},
      {"a/\xff", "a/\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path_text(c.in), c.out) << c.in;
}

TEST(PathText, DisplayStringDropsOnlyTheVerbatimPrefixes) {
  // The UNC form gets its two leading backslashes back, while the device prefix with a dot is
  // kept. The literals ending in "b" are split because a hex escape would otherwise take the b as
  // another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/proj", "/home/u/proj"},
      {"\\\\?\\C:\\src", "C:\\src"},
      {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\\\?\\", ""},
      {"\\\\?", "\\\\?"},
      {"/tmp/a\xff" "b", "/tmp/a\xef\xbf\xbd" "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_display_string(std::filesystem::path(in)), out) << in;
}

}  // namespace
}  // namespace vossik::core
