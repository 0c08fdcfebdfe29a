/*
 * Checks the package container from both ends: the reader and writer, the path rules they apply,
 * lookup of entries, and the digest taken over what was read. raw_container lays down bytes
 * without judging them, so it can produce broken input for the reader and a reference to hold the
 * writer's output against. What read_container returns points into the bytes it was given, so
 * tests keep those bytes in a named variable while they use the entries. Refusals are compared as
 * text, which also fixes the limit and the observed value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::package {
namespace {

using abi::refusal_text;
using testing::outcome;
using testing::raw_container;
using testing::RawHeader;

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(Container, ReaderRefusesEveryDeviationInItsOrder) {
  const std::string valid = raw_container({{"a.txt", "hello"}, {"b/c.scm", ""}});
  std::string header_only = raw_container({});
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // Several headers break two rules at once to show which is judged first. major2 also has an
  // unknown minor, yet the major is reported. minor2 also sets a reserved field, yet the minor is
  // reported.
  RawHeader bad_magic;
  bad_magic.magic = "QARZ";
  RawHeader major2;
  major2.major = 2;
  major2.minor = 7;
  RawHeader minor2;
  minor2.minor = 2;
  minor2.reserved_a = 1;
  RawHeader reserved;
  reserved.reserved_b = 1;
  // No records follow this header, so the count could not fit either. The expected refusal is the
  // limit, which shows that it is judged before the size.
  RawHeader count_16385;
  count_16385.count = 16385;
  RawHeader count_20;
  count_20.count = 20;
  // Extra bytes at the end are non-canonical, while missing ones are malformed. A path may not be
  // both file and directory, even when the two differ in case, as "X" and "x/y" do. Comparing
  // neighbours would not find this: "." and "-" sort before "/", so "x.txt" falls between "X" and
  // "x/y", and "a/b-c" between "a/b" and "a/b/c".
  const Case cases[] = {
      {"15 bytes", header_only.substr(0, 15), "package.malformed"},
      {"magic", raw_container({}, bad_magic), "package.malformed"},
      {"major", raw_container({}, major2),
       "package.format_unsupported (PACKAGE_FORMAT_MAJOR = 1, observed 2)"},
      {"minor", raw_container({}, minor2),
       "package.format_unsupported (PACKAGE_FORMAT_MINOR = 1, observed 2)"},
      {"reserved", raw_container({}, reserved), "package.non_canonical"},
      {"count before size", raw_container({}, count_16385),
       "package.too_large (MAX_ENTRIES = 16384, observed 16385)"},
      // (200 - 16) / 13 = 14 records at most
      {"count cannot fit", raw_container({}, count_20) + std::string(184, 'x'), "package.malformed"},
      {"byte appended", valid + "x", "package.non_canonical"},
      {"byte removed", valid.substr(0, valid.size() - 1), "package.malformed"},
      {"path too long", raw_container({{std::string(513, 'a'), ""}}),
       "package.too_large (MAX_PATH_BYTES = 512, observed 513)"},
      {"not utf-8", raw_container({{"a\xff", ""}}), "package.path_unsafe"},
      {"unsafe path", raw_container({{"a b", ""}}), "package.path_unsafe at a b"},
      {"order", raw_container({{"b", ""}, {"a", ""}}), "package.non_canonical at a"},
      {"repeat", raw_container({{"a", ""}, {"a", ""}}), "package.non_canonical at a"},
      {"case clash", raw_container({{"A.txt", ""}, {"a.txt", ""}}), "package.non_canonical at a.txt"},
      {"file and directory", raw_container({{"x", ""}, {"x/y", ""}}), "package.path_unsafe at x/y"},
      // A path sorting between the two must not hide the clash.
      {"file and directory apart", raw_container({{"X", ""}, {"x.txt", ""}, {"x/y", ""}}),
       "package.path_unsafe at x/y"},
      {"nested file and directory", raw_container({{"a/b", ""}, {"a/b-c", ""}, {"a/b/c", ""}}),
       "package.path_unsafe at a/b/c"},
      {"parent segment", raw_container({{"../a", ""}}), "package.path_unsafe at ../a"},
      {"backslash", raw_container({{"a\\b", ""}}), "package.path_unsafe at a\\b"},
      {"trailing dot", raw_container({{"dir/file.", ""}}), "package.path_unsafe at dir/file."},
      {"device name", raw_container({{"con", ""}}), "package.path_unsafe at con"},
      {"17 segments", raw_container({{"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", ""}}),
       "package.too_large (MAX_PATH_SEGMENTS = 16, observed 17) at a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_container(c.bytes)), c.expected) << c.name;

  // An oversized payload names its path; the size is judged before the
  // bytes are looked for.
  std::string big = raw_container({{"big.bin", ""}});
  // The payload size starts at byte 27, after the 16-byte header, 4 bytes of path length and the 7
  // bytes of "big.bin". The new value is little-endian 0x04000001, or 67108865, one over the
  // limit. The explicit length 8 is needed because the text contains zero bytes.
  big.replace(16 + 4 + 7, 8, std::string("\x01\x00\x00\x04\x00\x00\x00\x00", 8));
  EXPECT_EQ(outcome(read_container(big)),
            "package.too_large (MAX_ENTRY_BYTES = 67108864, observed 67108865) at big.bin");
}

TEST(Container, ReadsViewsIntoTheGivenBytesAndKeepsTheMinor) {
  // The bytes are a temporary that is gone after this statement. That works here because an empty
  // container has no entries pointing into them.
  const auto empty = read_container(raw_container({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());

  // An older minor is accepted and reported as found, whereas a newer one is refused in the test
  // above.
  RawHeader minor0;
  minor0.minor = 0;
  const std::string bytes = raw_container({{"a.txt", "hello"}, {"b/c", "xy"}}, minor0);
  const auto read = read_container(bytes);
  ASSERT_TRUE(read.ok()) << refusal_text(read.error());
  EXPECT_EQ(read->format_minor, 0);
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[1].path, "b/c");
  EXPECT_EQ(read->entries[1].payload, "xy");
  // "xy" is the last payload, so it must begin two bytes before the end of the input. Equal
  // addresses prove that the payload was not copied, which is why `bytes` has to outlive `read`.
  EXPECT_EQ(read->entries[1].payload.data(), bytes.data() + bytes.size() - 2);
}

TEST(Container, WriterSortsAndRefusesWhatTheReaderRefuses) {
  // The same entries in two orders must give identical bytes, or one package could have several
  // encodings. The reference is listed in sorted order, as raw_container keeps the order it is
  // given.
  const std::vector<PackageEntry> one_order = {{"z.txt", "1"}, {"a/b.scm", "22"}, {"m", ""}};
  const std::vector<PackageEntry> other_order = {{"m", ""}, {"z.txt", "1"}, {"a/b.scm", "22"}};
  const auto a = write_container(one_order);
  const auto b = write_container(other_order);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value(), raw_container({{"a/b.scm", "22"}, {"m", ""}, {"z.txt", "1"}}));

  // Two entries with one path are refused even though their payloads differ, so neither silently
  // wins.
  EXPECT_EQ(outcome(write_container({{"a", "1"}, {"a", "2"}})), "package.non_canonical at a");
  EXPECT_EQ(outcome(write_container({{"con.txt", ""}})), "package.path_unsafe at con.txt");
  EXPECT_EQ(outcome(write_container({{"Doc", ""}, {"doc", ""}})), "package.non_canonical at doc");
  std::vector<PackageEntry> too_many;
  for (int i = 0; i < 16385; ++i) too_many.push_back({"f" + std::to_string(i), ""});
  EXPECT_EQ(outcome(write_container(too_many)),
            "package.too_large (MAX_ENTRIES = 16384, observed 16385)");
}

TEST(Container, EntryPathRules) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string sixteen = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p";
  // Reserved device names are judged per segment, without regard to case, on the part before the
  // first dot: "lpt9.tar.gz" is refused, while "x.con", "console" and "com0" pass. Two dots matter
  // as a whole segment, not inside "a..b". The refusal for 513 bytes names the path here, whereas
  // the reader's refusal for the same length leaves it out.
  const Case cases[] = {
      {"", "package.path_unsafe at "},
      {std::string(512, 'a'), "ok"},
      {std::string(513, 'a'), "package.too_large (MAX_PATH_BYTES = 512, observed 513) at " +
                                   std::string(513, 'a')},
      {sixteen, "ok"},
      {sixteen + "/q", "package.too_large (MAX_PATH_SEGMENTS = 16, observed 17) at " + sixteen + "/q"},
      {"a/./b", "package.path_unsafe at a/./b"},
      {"a//b", "package.path_unsafe at a//b"},
      {"../a", "package.path_unsafe at ../a"},
      {"/a", "package.path_unsafe at /a"},
      {"a/", "package.path_unsafe at a/"},
      {"a b", "package.path_unsafe at a b"},
      {"a\\b", "package.path_unsafe at a\\b"},
      {"dir/file.", "package.path_unsafe at dir/file."},
      {"a:b", "package.path_unsafe at a:b"},
      {"caf\xC3\xA9", "package.path_unsafe at caf\xC3\xA9"},
      {"con", "package.path_unsafe at con"},
      {"x/Aux.txt", "package.path_unsafe at x/Aux.txt"},
      {"lpt9.tar.gz", "package.path_unsafe at lpt9.tar.gz"},
      {"a/b/.config", "ok"},
      {"a..b", "ok"},
      {"com0", "ok"},
      {"console", "ok"},
      {"aux_x", "ok"},
      {"x.con", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_entry_path(c.path)), c.expected) << c.path;
  EXPECT_TRUE(is_windows_reserved_name("COM1.log"));
  EXPECT_FALSE(is_windows_reserved_name("conconconconconcon.txt"));  // stem of 16 bytes or more
}

TEST(Container, LookupAndClassifiers) {
  const std::string bytes = raw_container({{"plugin.toml", "x"}});
  const auto read = read_container(bytes);
  ASSERT_TRUE(read.ok());
  // Lookup needs the whole path in its exact case. A missing entry gives a null pointer, so
  // callers must check before using the result.
  EXPECT_NE(container_entry(*read, "plugin.toml"), nullptr);
  EXPECT_EQ(container_entry(*read, "Plugin.toml"), nullptr);
  EXPECT_EQ(container_entry(*read, "plugin.tom"), nullptr);

  // The last dot of the last segment counts, and the result is lowered. "notes." has no extension
  // here, whereas claim key matching gives it an empty one.
  EXPECT_EQ(entry_extension("a/b.TAR.Gz"), "gz");
  EXPECT_EQ(entry_extension("a.b/c"), std::nullopt);
  EXPECT_EQ(entry_extension("notes."), std::nullopt);
  // The file must lie directly in "queries", spelled in lower case, while its extension may be in
  // any case.
  EXPECT_TRUE(is_query_file("queries/highlights.SCM"));
  EXPECT_FALSE(is_query_file("queries/sub/x.scm"));
  EXPECT_FALSE(is_query_file("Queries/x.scm"));
  EXPECT_FALSE(is_query_file("queries/x.txt"));
}

// The entry path rules are applied before anything is joined. Otherwise ".." could climb out of
// the root, and an absolute path would replace the root altogether, as the "/" operator of
// std::filesystem::path does.
TEST(Container, JoinOnlyAcceptsEntryPaths) {
  const auto ok = join_entry_path("/tmp/root", "a/b.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), std::filesystem::path("/tmp/root/a/b.txt"));
  EXPECT_FALSE(join_entry_path("/tmp/root", "../etc/passwd").ok());
  EXPECT_FALSE(join_entry_path("/tmp/root", "/etc/passwd").ok());
}

TEST(PackageDigest, GoldenValuesAndTheMinorIsNotHashed) {
  // The fixed values catch a change that alters all digests alike, which the comparisons further
  // down would let through. The temporary bytes last until the end of the full expression, so the
  // entries are still valid while package_digest reads them.
  EXPECT_EQ(package_digest(*read_container(raw_container({}))),
            "sha256:b01f38616d3f01d5c3b95fe91ff27e0d41977b8c9fc9cf8168850eef99d793bc");
  RawHeader minor0;
  minor0.minor = 0;
  const Entries entries = {{"a/b.txt", "hello"}, {"plugin.toml", "x = 1\n"}};
  const std::string with_minor1 = raw_container(entries);
  const std::string with_minor0 = raw_container(entries, minor0);
  const auto digest = package_digest(*read_container(with_minor1));
  EXPECT_EQ(digest, "sha256:3d2b5729347d2f29d9202480d8033631939d0c56e1d8c12807917b182f48f417");
  // Both containers hold the same entries and differ just in the header's minor, so a package
  // keeps its digest when it is written under another minor.
  EXPECT_EQ(package_digest(*read_container(with_minor0)), digest);
  // "hellp" is as long as "hello", so the digest has to depend on the payload's content and not
  // merely on its length.
  const std::string changed = raw_container({{"a/b.txt", "hellp"}, {"plugin.toml", "x = 1\n"}});
  EXPECT_NE(package_digest(*read_container(changed)), digest);
}

TEST(PackageDigest, ParseAcceptsOnlyTheLowerCaseForm) {
  // A valid digest is 71 characters: "sha256:" and 64 hex digits, here 32 zeros and two runs of
  // 16. The cases below change one thing at a time: a capital digit, a capital prefix, one digit
  // too few and one too many.
  const std::string good = "sha256:" + std::string(32, '0') + "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(parse_package_digest(good), good);
  std::string upper = good;
  upper.back() = 'F';
  EXPECT_EQ(parse_package_digest(upper), std::nullopt);
  EXPECT_EQ(parse_package_digest("SHA256:" + good.substr(7)), std::nullopt);
  EXPECT_EQ(parse_package_digest(good.substr(0, 70)), std::nullopt);
  EXPECT_EQ(parse_package_digest(good + "0"), std::nullopt);
}

}  // namespace
}  // namespace vossik::package
