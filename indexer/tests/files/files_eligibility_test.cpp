/*
 * Checks the decisions that lead from a path to indexable text, from the cheapest to the
 * costliest. First a path alone is routed to a builtin extractor, a plugin, plain text or a
 * refusal; then byte strings are sniffed for binary content and decoded from UTF-16. The last test
 * writes real files and puts them through the read judgement, which has to agree with those rules,
 * and through the walk's size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files_test_support.hpp"
#include "files/eligibility_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "walk/walker_internal.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;
using EK = FileEligibility::Kind;
using generations::PluginClaim;
using generations::PluginRouting;

// One path and its expected routing. `detail` is compared for Builtin and Ineligible only, so
// TextOnly rows leave it empty.
struct EligibilityCase {
  const char* name;
  EK kind;
  const char* detail;  // the extractor's name, or the reason
  const char* label;   // file_extension_lower
};

TEST(FilesEligibility, RoutesByPathAlone) {
  const auto builtins = plugins::builtin_extractors();
  const EligibilityCase cases[] = {
      {"Gemfile", EK::Builtin, "ruby", "text"},
      {"Rakefile", EK::Builtin, "ruby", "text"},
      {"src/main.rs", EK::Builtin, "rust", "rs"},
      {"Makefile", EK::TextOnly, "", "text"},
      {"LICENSE", EK::TextOnly, "", "text"},
      {"Dockerfile", EK::TextOnly, "", "text"},
      {"Form1.Designer.cs", EK::Ineligible, "auto-generated (plugin-excluded)", "cs"},
      {"App.g.cs", EK::Ineligible, "auto-generated (plugin-excluded)", "cs"},
      {"logo.PNG", EK::Ineligible, "ineligible extension", "png"},
      {"tool.exe", EK::Ineligible, "ineligible extension", "exe"},
      {"README.MD", EK::TextOnly, "", "md"},
      {"app.Config", EK::TextOnly, "", "config"},
      {"archive.", EK::Ineligible, "ineligible extension", ""},
      {".editorconfig", EK::TextOnly, "", "text"},
      {"schema.graphql", EK::TextOnly, "", "graphql"},
      {"image.svg", EK::Ineligible, "ineligible extension", "svg"},
      {"data.unknownext", EK::Ineligible, "ineligible extension", "unknownext"},
      {"odd.\xFF", EK::TextOnly, "", "text"},  // an extension that is not UTF-8
  };
  for (const auto& c : cases) {
    // Nothing is created under /p: the answer has to come from the spelling of the path. The label
    // is lower-cased ("README.MD" gives "md"), is "text" without a usable extension, and is empty
    // after a trailing dot.
    const fs::path p = fs::path("/p") / c.name;
    FileEligibility e = eligibility_reason(p, builtins);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    if (c.kind == EK::Builtin) {
      // Stops the test before the next line would dereference a missing extractor.
      ASSERT_TRUE(e.builtin) << c.name;
      EXPECT_EQ(e.builtin->name(), c.detail) << c.name;
    } else if (c.kind == EK::Ineligible) {
      EXPECT_EQ(e.reason, c.detail) << c.name;
    }
    EXPECT_EQ(file_extension_lower(p), c.label) << c.name;
  }
}

// Stands in for the plugin registry with its two kinds of claim. The ordinary one covers .cs,
// which a builtin also handles, and .kt, which none does; the displacing one covers .cs and can be
// switched on in mid-test.
class FakeRouting : public PluginRouting {
 public:
  bool displace = false;
  std::optional<PluginClaim> displacing_claim_for_path(std::string_view path) const override {
    if (displace && path.ends_with(".cs")) return PluginClaim{"csharp-plus", nullptr};
    return std::nullopt;
  }
  std::optional<PluginClaim> claim_for_path(std::string_view path) const override {
    if (path.ends_with(".cs") || path.ends_with(".kt")) return PluginClaim{"claimer", nullptr};
    return std::nullopt;
  }
};

TEST(FilesEligibility, PluginClaimsAroundTheBuiltins) {
  const auto builtins = plugins::builtin_extractors();
  FakeRouting routing;
  // The ordinary claim on .cs is in force here too, yet the builtin keeps the file. Only a path
  // without a builtin, such as Main.kt below, goes to the claimer.
  EXPECT_EQ(eligibility_reason("/p/Program.cs", builtins, &routing).kind, EK::Builtin);
  auto kt = eligibility_reason("/p/Main.kt", builtins, &routing);
  ASSERT_EQ(kt.kind, EK::Plugin);
  EXPECT_EQ(kt.plugin->component, "claimer");
  // From here the displacing claim on .cs wins over both the builtin and the ordinary claim, as
  // the component's name shows.
  routing.displace = true;
  auto cs = eligibility_reason("/p/Program.cs", builtins, &routing);
  ASSERT_EQ(cs.kind, EK::Plugin);
  EXPECT_EQ(cs.plugin->component, "csharp-plus");
}

TEST(FilesEligibility, ExtensionTables) {
  // The exact counts make an entry added or dropped by accident show up, so an intended change to
  // either table has to change its number here.
  EXPECT_EQ(BINARY_EXTENSIONS.size(), 81u);
  EXPECT_EQ(TEXT_EXTENSIONS.size(), 92u);
  for (auto ext : BINARY_EXTENSIONS) {
    EXPECT_FALSE(ext.empty());
    // Together with the loop below this keeps the tables disjoint: an extension present in both
    // would have to be a text candidate and not be one.
    EXPECT_FALSE(is_text_only_candidate(fs::path("f." + std::string(ext)))) << ext;
  }
  for (auto ext : TEXT_EXTENSIONS) EXPECT_TRUE(is_text_only_candidate(fs::path("f." + std::string(ext)))) << ext;
}

TEST(FilesEligibility, BinarySniff) {
  // The sniff looks at the first 8192 bytes. A NUL at index 8191 is the last one it sees; at index
  // 8192 it goes unnoticed.
  std::string at_8191(8192, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(9000, 'a');
  at_8192[8192] = '\0';
  EXPECT_TRUE(looks_binary(at_8191));
  EXPECT_FALSE(looks_binary(at_8192));
  EXPECT_FALSE(looks_binary(""));
  // The length is passed because construction from a plain literal would stop at the NUL and leave
  // just "a".
  EXPECT_TRUE(looks_binary(std::string("a\0b", 3)));
  // A byte order mark exempts content from the NUL rule, since UTF-16 text is full of NULs; the
  // next two lines show the same for big-endian and for the UTF-8 mark. The literal is split
  // because "a" is a hex digit and would otherwise join the \xFE escape.
  EXPECT_FALSE(looks_binary(std::string("\xFF\xFE" "a\0", 4)));
  EXPECT_FALSE(looks_binary(std::string("\xFE\xFF\0a", 4)));
  EXPECT_FALSE(looks_binary(std::string("\xEF\xBB\xBF\0", 4)));
}

TEST(FilesEligibility, Utf16Decoding) {
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFF\xFE" "h\0i\0", 6)), "hi");
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFE\xFF\0h\0i", 6)), "hi");
  // A mark with nothing after it is valid empty text, unlike the failures below, which give no
  // value.
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFF\xFE", 2)), "");
  // Little-endian units D83D and DE00 form a pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600,
  // written as four UTF-8 bytes.
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFF\xFE=\xD8\0\xDE", 6)), "\xF0\x9F\x98\x80");  // U+1F600
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFF\xFE" "h\0i", 5)), std::nullopt);       // odd length
  EXPECT_EQ(decode_utf16_with_bom(std::string("\xFF\xFE\x00\xD8", 4)), std::nullopt);       // lone surrogate
  EXPECT_EQ(decode_utf16_with_bom("hi"), std::nullopt);
}

class FilesEligibilityFiles : public FilesTest {};

// One file's content and the judgement expected of it. With `strict` only UTF-8 passes; without it
// UTF-16 with a byte order mark passes too, so the same bytes appear under both settings with
// different results.
struct ReadCase {
  const char* name;
  std::string content;
  bool strict;
  ReadCheck::Kind kind;
  const char* reason;
};

// One table of files through the read judgement and the walk's size rule.
TEST_F(FilesEligibilityFiles, ReadJudgementAndSizeLimit) {
  // Taken from the code under test, so the boundary files below follow the limit in effect.
  const std::uint64_t limit = effective_file_size_limit();
  const std::string utf16("\xFF\xFE" "h\0i\0", 6);
  const ReadCase cases[] = {
      {"plain.txt", "hello\n", false, ReadCheck::Kind::Readable, ""},
      {"plain.rs", "fn main() {}\n", true, ReadCheck::Kind::Readable, ""},
      {"empty.txt", "", false, ReadCheck::Kind::Readable, ""},
      {"empty.rs", "", true, ReadCheck::Kind::Readable, ""},
      {"bin.txt", std::string("PK\0\x03", 4), false, ReadCheck::Kind::ContentRefused, "binary content"},
      {"utf16.txt", utf16, false, ReadCheck::Kind::Readable, ""},
      {"utf16.rs", utf16, true, ReadCheck::Kind::ContentRefused, "not valid UTF-8"},
      {"latin1.txt", "caf\xE9\n", false, ReadCheck::Kind::ContentRefused, "neither UTF-8 nor UTF-16 with BOM"},
      {"latin1.rs", "caf\xE9\n", true, ReadCheck::Kind::ContentRefused, "not valid UTF-8"},
      {"odd16.txt", std::string("\xFF\xFE" "h\0i", 5), false, ReadCheck::Kind::ContentRefused,
       "neither UTF-8 nor UTF-16 with BOM"},
  };
  for (const auto& c : cases) {
    write_file(base_ / c.name, c.content);
    ReadCheck r = describe_read_failure(base_ / c.name, c.strict);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // A file that is gone is told apart from one that exists but cannot be read, such as the
  // directory below.
  EXPECT_EQ(describe_read_failure(base_ / "missing.txt", false).kind, ReadCheck::Kind::Vanished);
  ReadCheck dir = describe_read_failure(base_, false);
  EXPECT_EQ(dir.kind, ReadCheck::Kind::Unreadable);
  EXPECT_EQ(dir.reason, "not a readable file");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the check must not wait on it.
  ASSERT_EQ(::mkfifo((base_ / "fifo.txt").c_str(), 0600), 0);
  EXPECT_EQ(describe_read_failure(base_ / "fifo.txt", false).kind, ReadCheck::Kind::Unreadable);  // no hang

  // Exactly at the limit is walked; one byte more is too large.
  const fs::path r = base_ / "proj";
  write_file(r / "at.txt", std::string(limit, 'a'));
  write_file(r / "over.txt", std::string(limit + 1, 'a'));
  auto rules = build_walk_classifier(r);
  EXPECT_EQ(classify_walk_path(*rules, "at.txt").kind, WalkState::Kind::Walked);
  EXPECT_EQ(classify_walk_path(*rules, "over.txt").kind, WalkState::Kind::TooLarge);
}

}  // namespace
}  // namespace vossik::indexer::files
