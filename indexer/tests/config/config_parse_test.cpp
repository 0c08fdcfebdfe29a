/*
 * Feeds TOML text straight to parse_project_config, without touching the file system, and pins
 * down what it accepts, what it defaults and the exact wording of its refusals. Refusals come in
 * two shapes: an error from the reader sits under a "parsing manifest" link and ends with a
 * one-line message, while a bad update entry stands alone as a single link. The later tests cover
 * accepted input, from empty text to positional arrays, and then the helpers that turn parsed
 * numbers into durations and list the watcher keys that were set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "vossik/indexer/config/config.hpp"

namespace vossik::indexer::config {
namespace {

// The texts of the three update-entry refusals ({} are the package id, the
// source as written and "url").
constexpr const char* kBothSources =
    "[update.\"{}\"] sets `from = \"registry\"` AND `source = \"{}\"`. They are mutually exclusive: `from = \"registry\"` resolves the package id through the catalog THIS MACHINE is configured with, and `source` names a URL this repository chose. Keep exactly one — delete `source` to follow the registry, or delete `from` to follow that URL";
// Takes three arguments in this order: the package id, the source as written with its white space,
// and the name of the `from` value.
constexpr const char* kBlankSource =
    "[update.\"{}\"] sets `source = \"{}\"`, which is empty once trimmed, and `from` is \"{}\" (the default when unstated). An empty value is not the same as omitting the key — omitting it would be refused for naming no source at all, and an empty one is almost always an unset variable in whatever wrote this manifest. Write the `<https URL to the .qar>`, or write `from = \"registry\"` to resolve this package id through the catalog this machine is configured with";
// Takes two arguments, the package id and the name of the `from` value. There is no source to
// quote here.
constexpr const char* kNoSource =
    "[update.\"{}\"] names no `source`, and `from` is \"{}\" (the default when unstated), which REQUIRES one. Write `source = \"<https URL to the .qar>\"`, or write `from = \"registry\"` to resolve this package id through the catalog this machine is configured with";

// A well-formed identity: the prefix and 64 lowercase hex digits, made of one 16-digit run
// repeated four times. The refused digests below each depart from it in one respect.
const char* kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The last line of the reader's rendering is its message.
std::string reader_message(const Error& error) {
  // The innermost link holds the reader's text; the links before it only give context.
  const std::string& text = error.chain().back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// One refused input and the whole final line expected for it. The position and the quoted source
// line are left out, so the table need not repeat them.
struct Bad {
  std::string toml;
  std::string message;
};

TEST(ConfigParse, MalformedFilesAreRefusedWithTheReadersMessage) {
  // The sections are listed in a fixed order, which the expected text must match, as the
  // comparison is on the full message.
  const std::string root_keys =
      "expected one of `index`, `languages`, `watcher`, `daemon`, `logging`, `workspace`, "
      "`links`, `plugins`, `update`";
  // Shared by the string, table and positional spellings of a relationship, which must all give
  // the same list.
  const std::string relationships =
      "expected one of `base`, `dependency`, `fork_source`, `sibling`, `worktree`";
  // A complete link record that leaves its table open, so a line appended to it becomes one more
  // key of the same link, and that key is what gets refused.
  const std::string link = "[[links]]\nname = \"a\"\npath = \"b\"\n";
  // A record may also be written as an array whose elements fill its fields in order. So
  // `[[index]]` is an array whose first element, a table, lands in max_file_size_mb and gives
  // "invalid type: map, expected u64", and in `watcher = ["m", -1]` the -1 lands in debounce_ms.
  // An array that ends before a required field is refused by its length: `[["a"]]` has a name but
  // no path, hence "invalid length 1". A date reaches the record reader as a map with one private
  // key, hence the odd field name in that message.
  const std::vector<Bad> cases = {
      // unknown keys, at every level, listed in field order
      {"[indexer]\n", "unknown field `indexer`, " + root_keys},
      {"[Index]\n", "unknown field `Index`, " + root_keys},
      {"top = 1\n", "unknown field `top`, " + root_keys},
      {"[index]\nsize = 1\n", "unknown field `size`, expected `max_file_size_mb` or `extra_ignores`"},
      {"[languages]\nlangs = []\n", "unknown field `langs`, expected `enabled`"},
      {"[watcher]\ninterval = 5\n",
       "unknown field `interval`, expected one of `mode`, `debounce_ms`, `poll_interval_ms`"},
      {"[daemon]\nidle = 1\n",
       "unknown field `idle`, expected `idle_timeout_min` or `reconcile_interval_min`"},
      {"[logging]\nLevel = \"x\"\n", "unknown field `Level`, expected `level` or `format`"},
      {"[workspace]\nnom = \"x\"\n", "unknown field `nom`, expected `name`"},
      {link + "kind = \"base\"\n",
       "unknown field `kind`, expected one of `name`, `path`, `relationship`, `description`"},
      {std::string("[[plugins]]\ndigest = \"") + kDigest + "\"\nsize = 1\n",
       "unknown field `size`, expected `digest` or `file`"},
      {"[update.\"p\"]\nsource = \"https://x\"\nauto = true\n",
       "unknown field `auto`, expected one of `source`, `from`, `auto_apply`"},
      {"index = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected `max_file_size_mb` or `extra_ignores`"},
      // wrong types and negative numbers
      {"[index]\nmax_file_size_mb = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[index]\nmax_file_size_mb = \"4\"\n", "invalid type: string \"4\", expected u64"},
      {"[index]\nmax_file_size_mb = 2.5\n", "invalid type: floating point `2.5`, expected u64"},
      {"[index]\nextra_ignores = \"*.log\"\n", "invalid type: string \"*.log\", expected a sequence"},
      {"[index]\nextra_ignores = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
      {"[languages]\nenabled = \"python\"\n", "invalid type: string \"python\", expected a sequence"},
      {"[watcher]\nmode = 5\n", "invalid type: integer `5`, expected a string"},
      {"[watcher]\ndebounce_ms = -5\n", "invalid value: integer `-5`, expected u64"},
      {"[watcher]\npoll_interval_ms = true\n", "invalid type: boolean `true`, expected u64"},
      {"[daemon]\nreconcile_interval_min = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[daemon]\nidle_timeout_min = \"30\"\n", "invalid type: string \"30\", expected u64"},
      {"[logging]\nformat = [\"json\"]\n", "invalid type: sequence, expected a string"},
      {"[workspace]\nname = { a = 1 }\n", "invalid type: map, expected a string"},
      {"index = 5\n", "invalid type: integer `5`, expected struct IndexConfig"},
      {"languages = \"all\"\n", "invalid type: string \"all\", expected struct LanguagesConfig"},
      {"watcher = true\n", "invalid type: boolean `true`, expected struct WatcherConfig"},
      {"daemon = 1.5\n", "invalid type: floating point `1.5`, expected struct DaemonConfig"},
      {"logging = 0\n", "invalid type: integer `0`, expected struct LoggingConfig"},
      {"workspace = \"w\"\n", "invalid type: string \"w\", expected struct WorkspaceConfig"},
      // positional arrays
      {"[[index]]\nmax_file_size_mb = 1\n", "invalid type: map, expected u64"},
      {"index = [\"4\"]\n", "invalid type: string \"4\", expected u64"},
      {"watcher = [\"m\", -1]\n", "invalid value: integer `-1`, expected u64"},
      {"links = [[\"a\"]]\n", "invalid length 1, expected struct LinkConfig with 4 elements"},
      {"links = [[]]\n", "invalid length 0, expected struct LinkConfig with 4 elements"},
      {"links = [[\"a\", \"b\", \"Sibling\"]]\n", "unknown variant `Sibling`, " + relationships},
      {"plugins = [[]]\n", "invalid length 0, expected struct PluginRequest with 2 elements"},
      {"update = { p = [] }\n", "invalid length 0, expected struct UpdateConfig with 3 elements"},
      {"update = { p = [\"https://x\", \"registri\"] }\n",
       "unknown variant `registri`, expected `url` or `registry`"},
      // lists and maps of records
      {"links = { name = \"a\" }\n", "invalid type: map, expected a sequence"},
      {"links = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"links = [\"a\"]\n", "invalid type: string \"a\", expected struct LinkConfig"},
      {"plugins = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"plugins = [5]\n", "invalid type: integer `5`, expected struct PluginRequest"},
      {"update = []\n", "invalid type: sequence, expected a map"},
      {"update = 5\n", "invalid type: integer `5`, expected a map"},
      {"update = { p = 5 }\n", "invalid type: integer `5`, expected struct UpdateConfig"},
      // missing keys
      {"[[links]]\nname = \"a\"\n", "missing field `path`"},
      {"[[links]]\npath = \"a\"\n", "missing field `name`"},
      {"[[plugins]]\nfile = \"x.qar\"\n", "missing field `digest`"},
      // enumerations as a string and as a one-key table
      {link + "relationship = \"Sibling\"\n", "unknown variant `Sibling`, " + relationships},
      {link + "relationship = {}\n", "wanted exactly 1 element, found 0 elements"},
      {link + "relationship = { sibling = {}, base = {} }\n",
       "wanted exactly 1 element, more than 1 element"},
      {link + "relationship = { sibling = { x = 1 } }\n", "expected empty table"},
      {link + "relationship = { Sibling = {} }\n", "unknown variant `Sibling`, " + relationships},
      {link + "relationship = 3\n", "wanted string or table"},
      {link + "description = 3\n", "invalid type: integer `3`, expected a string"},
      {"[update.\"p\"]\nfrom = \"Registry\"\n", "unknown variant `Registry`, expected `url` or `registry`"},
      {"[update.\"p\"]\nfrom = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"[update.\"p\"]\nfrom = { registry = {}, url = {} }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"[update.\"p\"]\nfrom = { registry = [1] }\n", "expected empty array"},
      {"[update.\"p\"]\nfrom = 1\n", "wanted string or table"},
      {"[update.\"p\"]\nfrom = \"registry\"\nauto_apply = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      // install identities
      {"[[plugins]]\ndigest = \"sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\"\n",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\""},
      {"[[plugins]]\ndigest = \"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\"\n",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\""},
      {"[[plugins]]\ndigest = \"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0\"\n",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0\""},
      {"[[plugins]]\ndigest = \"sha512:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha512:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\""},
      {"[[plugins]]\ndigest = \"x\\ty\"\n",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got \"x\\ty\""},
      {"[[plugins]]\ndigest = 5\n", "invalid type: integer `5`, expected a string"},
      // duplicate keys and tables (refused by the parser)
      {"[watcher]\ndebounce_ms = 1\ndebounce_ms = 2\n", "duplicate key `debounce_ms`"},
      {"[index]\n[index]\n", "duplicate key `index`"},
      // the first refusal in document order wins, not the first in key order
      {"[watcher]\nzzz = 1\n[index]\naaa = 1\n",
       "unknown field `zzz`, expected one of `mode`, `debounce_ms`, `poll_interval_ms`"},
      {"[index]\nsize = 1\nextra_ignores = 1\n",
       "unknown field `size`, expected `max_file_size_mb` or `extra_ignores`"},
      {"[index]\nmax_file_size_mb = -1\nabc = 1\n", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure report, since the assertions are the same for every row.
    SCOPED_TRACE(c.toml);
    auto result = parse_project_config(c.toml);
    // A fatal failure ends the whole test, so the rows after it are not tried.
    ASSERT_FALSE(result.ok());
    const auto& chain = result.error().chain();
    // Exactly two links: the manifest context and the reader's rendering. No path link appears
    // here, because the parser is given text and not a file.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "parsing manifest");
    // Compares for equality and not by prefix, so a change in wording, quoting or field order
    // shows up here.
    EXPECT_EQ(reader_message(result.error()), c.message);
  }
}

TEST(ConfigParse, ReaderMessagesNameLineAndColumnAndQuoteTheLine) {
  auto result = parse_project_config("[watcher]\ndebounce_ms = 10\ninterval = 5\n");
  ASSERT_FALSE(result.ok());
  // The line number counts from 1 over the whole text, so the third line is reported even though
  // it is the second key of its section. For an unknown field the carets cover the key and not its
  // value: eight of them for the eight letters of interval.
  EXPECT_EQ(result.error().chain().back(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | interval = 5\n"
            "  | ^^^^^^^^\n"
            "unknown field `interval`, expected one of `mode`, `debounce_ms`, `poll_interval_ms`");

  // The header is never closed, so this is a syntax error and not a refused field, yet it is
  // wrapped in the same way.
  auto syntax = parse_project_config("[index\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().chain()[0], "parsing manifest");
  // Only the start is compared; the exact column and the wording after it are left open.
  EXPECT_EQ(syntax.error().chain().back().rfind("TOML parse error at line 1, column ", 0), 0u);
}

// These checks follow package id order and not file order. With b written before a and both
// lacking a source, the error names a; when a is valid, the check moves on and names b.
TEST(ConfigParse, UpdateEntriesAreCheckedInPackageIdOrder) {
  // Unlike Bad, the message here is the complete error text, with no position or quoted line
  // around it.
  struct UpdateCase {
    std::string toml;
    std::string message;
  };
  // The order of the checks shows in the rows. Registry with an empty source is refused for having
  // both keys, so the presence of source counts there and not its content. A source of three
  // spaces is present but blank once trimmed, and is quoted back untrimmed. The doubled
  // backslashes leave the escapes for TOML to decode, so the expected text holds the real U+3000
  // and tab; trimming must therefore cover more than ASCII spaces.
  const std::vector<UpdateCase> cases = {
      {"[update.\"x\"]\n", fmt::format(kNoSource, "x", "url")},
      {"[update.\"x\"]\nfrom = \"url\"\n", fmt::format(kNoSource, "x", "url")},
      {"[update.\"x\"]\nauto_apply = true\n", fmt::format(kNoSource, "x", "url")},
      {"[update.\"x\"]\nfrom = \"registry\"\nsource = \"https://h/p.qar\"\n",
       fmt::format(kBothSources, "x", "https://h/p.qar")},
      {"[update.\"x\"]\nfrom = \"registry\"\nsource = \"\"\n", fmt::format(kBothSources, "x", "")},
      {"[update.\"x\"]\nsource = \"   \"\n", fmt::format(kBlankSource, "x", "   ", "url")},
      {"[update.\"x\"]\nsource = \"\\u3000\\t\"\nfrom = \"url\"\n",
       fmt::format(kBlankSource, "x", "\u3000\t", "url")},
      {"[update.\"b\"]\n[update.\"a\"]\nfrom = \"registry\"\nsource = \"s\"\n",
       fmt::format(kBothSources, "a", "s")},
      {"[update.\"b\"]\n[update.\"a\"]\n", fmt::format(kNoSource, "a", "url")},
      {"[update.\"a\"]\nfrom = \"registry\"\n[update.\"b\"]\n", fmt::format(kNoSource, "b", "url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto result = parse_project_config(c.toml);
    ASSERT_FALSE(result.ok());
    // Not wrapped in "parsing manifest".
    ASSERT_EQ(result.error().chain().size(), 1u);
    // With a single link in the chain, the error's own message is the whole refusal.
    EXPECT_EQ(result.error().message(), c.message);
  }

  // The accepted counterparts: registry as a string or as a one-key table with an empty value, a
  // URL with spaces around it, which is not blank once trimmed, and a positional record whose
  // first element is the source.
  for (const char* good : {"[update.\"x\"]\nfrom = \"registry\"\n",
                           "[update.\"x\"]\nfrom = { registry = {} }\n",
                           "[update.\"x\"]\nsource = \" https://h/p.qar \"\n",
                           "update = { x = [\"https://h/p.qar\"] }\n"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parse_project_config(good).ok());
  }
}

TEST(ConfigParse, AbsentSectionsAndKeysTakeTheirDefaults) {
  // An empty section, an empty array in place of a record, and a section left out must give the
  // same result. The third text is a byte order mark and nothing else.
  for (const char* text : {"", "# only a comment\n\n", "\xEF\xBB\xBF", "index = []\n",
                           "[index]\nextra_ignores = []\n[languages]\nenabled = []\n",
                           "watcher = {}\n", "links = []\nplugins = []\nupdate = {}\n"}) {
    SCOPED_TRACE(text);
    auto result = parse_project_config(text);
    ASSERT_TRUE(result.ok()) << result.error().one_line();
    const Config& c = result.value();
    EXPECT_FALSE(c.index.max_file_size_mb.has_value());
    EXPECT_TRUE(c.index.extra_ignores.empty());
    EXPECT_TRUE(c.languages.enabled.empty());
    // The optional fields are tested for presence and not for value, so a default filled in as
    // zero or as an empty string would fail here too.
    EXPECT_FALSE(c.watcher.mode || c.watcher.debounce_ms || c.watcher.poll_interval_ms);
    EXPECT_FALSE(c.daemon.idle_timeout_min || c.daemon.reconcile_interval_min);
    EXPECT_FALSE(c.logging.level || c.logging.format || c.workspace.name);
    // Joined with &&, so one non-empty container is enough to fail the line.
    EXPECT_TRUE(c.links.empty() && c.plugins.empty() && c.update.empty());
  }
}

TEST(ConfigParse, EveryAcceptedShapeOfEachRecord) {
  // The text passes through fmt, so literal braces are doubled and {0} puts the same digest in
  // three places. The bare keys come before the first section header because TOML would otherwise
  // assign them to that section. Two arrays are longer than their records: the `true` in index and
  // "dropped" in the third link have no field to fill and are ignored, not refused.
  std::string text = fmt::format(
      "\xEF\xBB\xBF"
      "index = [4, [], true]\n"
      "watcher = {{ mode = \"\", poll_interval_ms = 0 }}\n"
      "daemon = [0, 7]\n"
      "links = [[\"up\", \"../up\"], {{ name = \"w\", path = \"/w\", relationship = {{ worktree = {{}} }} }},\n"
      "         [\"f\", \"/f\", \"fork_source\", \"the fork\", \"dropped\"]]\n"
      "plugins = [[\"{0}\"], [\"{0}\", \"p.qar\"], {{ digest = \"{0}\" }}]\n"
      "[languages]\nenabled = [\"python\", \"python\", \"\"]\n"
      "[update.\"z\"]\nsource = \"https://z\"\n"
      "[update.\"a\"]\nfrom = \"registry\"\nauto_apply = true\n",
      kDigest);
  auto result = parse_project_config(text);
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  const Config& c = result.value();
  // The first element of `[4, [], true]` fills the first field, and the empty array after it fills
  // extra_ignores.
  EXPECT_EQ(c.index.max_file_size_mb, 4u);
  EXPECT_TRUE(c.index.extra_ignores.empty());
  // An empty string that was written stays distinct from an absent key, and so does the zero
  // below.
  EXPECT_EQ(c.watcher.mode, "");
  EXPECT_EQ(c.watcher.poll_interval_ms, 0u);
  EXPECT_EQ(c.daemon.idle_timeout_min, 0u);
  EXPECT_EQ(c.daemon.reconcile_interval_min, 7u);
  // Order, the duplicate and the empty entry are kept; parsing neither cleans nor rejects the
  // list.
  EXPECT_EQ(c.languages.enabled, (std::vector<std::string>{"python", "python", ""}));
  ASSERT_EQ(c.links.size(), 3u);
  EXPECT_EQ(c.links[0].name, "up");
  EXPECT_EQ(c.links[0].path, "../up");
  // The first link has only two elements, so relationship and description take their defaults.
  EXPECT_EQ(c.links[0].relationship, LinkRelationship::dependency);
  EXPECT_EQ(c.links[0].description, "");
  EXPECT_EQ(c.links[1].relationship, LinkRelationship::worktree);
  EXPECT_EQ(c.links[2].relationship, LinkRelationship::fork_source);
  EXPECT_EQ(c.links[2].description, "the fork");
  ASSERT_EQ(c.plugins.size(), 3u);
  EXPECT_EQ(c.plugins[0].digest, kDigest);
  // A one-element array stops before the optional file, which stays unset where a missing digest
  // would be an error.
  EXPECT_FALSE(c.plugins[0].file.has_value());
  EXPECT_EQ(c.plugins[1].file, "p.qar");
  ASSERT_EQ(c.update.size(), 2u);
  // The file lists z first.
  EXPECT_EQ(c.update.begin()->first, "a");  // byte order of the package id
  EXPECT_EQ(c.update.at("a").from, UpdateFrom::registry);
  EXPECT_TRUE(c.update.at("a").auto_apply);
  // A registry entry needs no source, and none is filled in for it.
  EXPECT_FALSE(c.update.at("a").source.has_value());
  EXPECT_EQ(c.update.at("z").source, "https://z");
  // The entry does not state from, so it falls back to url, which is why its source is required.
  EXPECT_EQ(c.update.at("z").from, UpdateFrom::url);
  EXPECT_FALSE(c.update.at("z").auto_apply);
}

TEST(ConfigParse, LargeNumbersAreReadAndDurationsSaturate) {
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value.
  auto result = parse_project_config(
      "[index]\nmax_file_size_mb = 9223372036854775807\n"
      "[watcher]\ndebounce_ms = 9223372036854775807\n"
      "[daemon]\nreconcile_interval_min = 9223372036854775807\n");
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  const Config& c = result.value();
  // The raw number is kept exact; clamping happens only when a duration is asked for.
  EXPECT_EQ(c.index.max_file_size_mb, 9223372036854775807u);
  // Too large to use as a duration, so it is cut down to the cap and not wrapped or refused.
  EXPECT_EQ(c.watcher.debounce(), kMaxConfigDuration);
  EXPECT_EQ(c.daemon.reconcile_interval(), kMaxConfigDuration);
  // Adding the largest value to a clock's present time stays in range.
  const auto later = std::chrono::steady_clock::now() + *c.watcher.debounce();
  EXPECT_GT(later, std::chrono::steady_clock::now());

  WatcherConfig w;
  w.debounce_ms = 200;
  EXPECT_EQ(w.debounce(), std::chrono::milliseconds(200));
  DaemonConfig d;
  // Unset gives no duration at all, while a stated 0 gives a duration of zero, so callers can tell
  // the two apart.
  EXPECT_FALSE(d.reconcile_interval().has_value());
  d.reconcile_interval_min = 0;
  EXPECT_EQ(d.reconcile_interval(), std::chrono::milliseconds(0));
  d.reconcile_interval_min = 30;
  // The field counts minutes: 30 becomes 1,800,000 milliseconds, and chrono converts the units for
  // the comparison.
  EXPECT_EQ(d.reconcile_interval(), std::chrono::minutes(30));
}

TEST(ConfigParse, WatcherTuningKeysInOrder) {
  WatcherConfig w;
  EXPECT_TRUE(set_watcher_tuning_keys(w).empty());
  // Set in the opposite order to the expected list, which shows that the result follows the order
  // of the fields. debounce_ms stays unset and is left out.
  w.poll_interval_ms = 5;
  w.mode = "poll";
  EXPECT_EQ(set_watcher_tuning_keys(w), (std::vector<std::string>{"mode", "poll_interval_ms"}));
}

}  // namespace
}  // namespace vossik::indexer::config
