// Withheld-count wording, the two refusals, root-relative paths, line-span
// targets and the changed-file test.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <filesystem>
#include <fstream>

#include "encoding/checks/encoding_texts_internal.hpp"
#include "encoding/checks/protocol_lookups_internal.hpp"
#include "encoding/checks/reply_checks_internal.hpp"
#include "encoding/disclosures/freshness_blocks_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

TEST(ReplyChecks, UnmeasuredReasonWording) {
  // The match is exact. The empty string, a different letter case and an unknown code all fall
  // through to the unrecognised text below.
  EXPECT_EQ(unmeasured_reason_text("no_use_reference_channel"), texts::kUnmeasuredNoUseChannel);
  EXPECT_EQ(unmeasured_reason_text("uses_may_be_generated"), texts::kUnmeasuredGenerated);
  for (const char* other : {"", "No_use_reference_channel", "something_new"})
    EXPECT_EQ(unmeasured_reason_text(other), texts::kUnmeasuredUnrecognised) << other;
  // The wording opens with the code itself and a semicolon, so a caller can still pick the code
  // out of the prose.
  EXPECT_TRUE(texts::kUnmeasuredNoUseChannel.starts_with("no_use_reference_channel; "));
}

TEST(ReplyChecks, TwoRefusals) {
  // This refusal consists of error and hint alone, while the one below also carries the query it
  // refused.
  EXPECT_EQ(core::to_json_text(tool_error_to_json(resolution_filter_unavailable_error()).value()),
            "{\"error\":\"resolution_filter_unavailable\",\"hint\":\"" +
                std::string(texts::kResolutionFilterUnavailableHint) + "\"}");
  auto e = whole_word_expression_unsupported_error("a OR b");
  EXPECT_EQ(e.error, "whole_word_expression_unsupported");
  EXPECT_EQ(e.query, "a OR b");
  EXPECT_EQ(e.hint, std::string(texts::kWholeWordExpressionHint));
}

TEST(ReplyChecks, FreshnessExplanations) {
  struct Case {
    const char* freshness;
    const char* semantics;  // nullptr: left as it is
  };
  // Without a string state, or with metadata_agrees, the block is left alone. For lagging,
  // incomplete must be present and false to count as complete, so a missing flag reads as cut
  // short. An empty lagging_paths array still counts as named, while null counts as unnamed.
  // Another state gets the default text.
  const Case cases[] = {
      {R"({"state":"metadata_agrees","incomplete":false})", nullptr},
      {R"({"state":7})", nullptr},
      {R"({"incomplete":true})", nullptr},
      {R"({"state":"lagging","incomplete":false,"lagging_paths":[]})", texts::kFreshCompleteNamed.data()},
      {R"({"state":"lagging","incomplete":false})", texts::kFreshCompleteUnnamed.data()},
      {R"({"state":"lagging","incomplete":false,"lagging_paths":null})", texts::kFreshCompleteUnnamed.data()},
      {R"({"state":"lagging","lagging_paths":["a"]})", texts::kFreshCutShort.data()},
      {R"({"state":"lagging","incomplete":true,"lagging_paths":["a"]})", texts::kFreshCutShort.data()},
      {R"({"state":"unknown","incomplete":false})", texts::kFreshDefault.data()},
  };
  for (const Case& c : cases) {
    Json value = Json::parse(c.freshness);
    staleness_block(value);
    if (!c.semantics) {
      EXPECT_EQ(value, Json::parse(c.freshness)) << c.freshness;
    } else {
      // The cases hold bare pointers taken with data(), so this comparison relies on the texts
      // being null-terminated.
      EXPECT_EQ(value.back(), c.semantics) << c.freshness;
      // A block that had no explanation gets it as its last member. The order shows in the reply
      // text, so it is checked apart from the value.
      EXPECT_EQ(std::prev(value.end()).key(), "semantics");
    }
  }
  // An existing explanation is replaced where it stands.
  Json placed = Json::parse(R"({"state":"other","semantics":"old","tail":1})");
  staleness_block(placed);
  EXPECT_EQ(core::to_json_text(placed),
            "{\"state\":\"other\",\"semantics\":\"" + std::string(texts::kFreshDefault) + "\",\"tail\":1}");
}

TEST(ReplyChecks, RootRelativePath) {
  struct Case {
    const char* root;
    const char* path;
    const char* out;
  } cases[] = {
      {"/home/u/Proj", "/home/u/proj/src/main.rs", "src/main.rs"},
      {"/home/u/proj", "/home/u/proj/./src//a.rs", "src/a.rs"},
      {"/home/u/proj", "/srv/a.rs", "/srv/a.rs"},
      {"/home/u/proj", "src/a.rs", "src/a.rs"},
      {"/home/u/proj", "../a.rs", "../a.rs"},
      {"\\\\?\\/home/u/proj", "/home/u/proj/x.py", "x.py"},
  };
  for (const Case& c : cases) EXPECT_EQ(root_relative_path(c.root, c.path), c.out) << c.path;
}

TEST(ReplyChecks, LineSpanTargets) {
  // What follows the last colon decides, and it must be non-empty and made of digits and hyphens.
  // That is why C:\src\a.rs is no span but C:\src\a.rs:7 is. No digit is required, so a.rs:-
  // passes.
  struct Case {
    const char* target;
    bool span;
  } cases[] = {
      {"src/a.rs:12", true}, {"src/a.rs:12-40", true}, {"C:\\src\\a.rs:7", true}, {"a.rs:-", true},
      {"C:\\src\\a.rs", false}, {"a.rs:", false}, {"a.rs:x.y", false}, {"a.rs", false},
      {"a.rs:1.5", false}, {"a.rs:12/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_line_span_target(c.target), c.span) << c.target;
}

TEST(ReplyChecks, FileChangedSinceIndexed) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vossik-changed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "a.py";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(file, std::ios::binary) << "x = 1\n";
  const XXH128_hash_t h = XXH3_128bits("x = 1\n", 6);
  std::vector<std::uint8_t> hash(16);
  // The stored hash is 16 bytes: low64 first, then high64, each with its least significant byte
  // first. Byte 0 is the lowest byte of low64 and byte 8 the lowest of high64. In another order
  // the unchanged file would look changed.
  for (int i = 0; i < 8; ++i) {
    hash[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.low64 >> (8 * i));
    hash[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h.high64 >> (8 * i));
  }
  IndexedFileRecord same{100, hash};
  EXPECT_FALSE(file_changed_since_indexed(same, file, 100));
  // With no current time to compare, the answer is changed, although the bytes still match.
  EXPECT_TRUE(file_changed_since_indexed(same, file, std::nullopt));
  EXPECT_FALSE(file_changed_since_indexed(same, file, 200));  // touched, same bytes
  // Once the times differ only a matching hash can show that the file is the same, so a record
  // without one counts as changed.
  EXPECT_TRUE(file_changed_since_indexed(IndexedFileRecord{100, std::nullopt}, file, 200));
  auto short_hash = hash;
  // A hash of 15 bytes cannot be compared in full and is treated like a missing one.
  short_hash.pop_back();
  EXPECT_TRUE(file_changed_since_indexed(IndexedFileRecord{100, short_hash}, file, 200));
  // The new text is also six bytes long, so its size gives nothing away and the hash has to tell
  // the difference.
  std::ofstream(file, std::ios::binary) << "x = 2\n";
  EXPECT_TRUE(file_changed_since_indexed(same, file, 200));
  // A FIFO in its place answers at once.
  std::filesystem::remove(file);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here would
  // hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(file_changed_since_indexed(same, file, 200));
  std::filesystem::remove_all(dir);
}

TEST(ProtocolLookups, TasksAndRevision) {
  EXPECT_FALSE(client_supports_tasks(nullptr));
  // The extension key is matched exactly, so the capital T fails. In the next case an empty object
  // as its value is enough to count as support.
  Json caps = Json::parse(R"({"extensions":{"io.modelcontextprotocol/Tasks":{}}})");
  EXPECT_FALSE(client_supports_tasks(&caps));
  caps = Json::parse(R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})");
  EXPECT_TRUE(client_supports_tasks(&caps));
  caps = Json::parse(R"({"sampling":{}})");
  EXPECT_FALSE(client_supports_tasks(&caps));
  EXPECT_TRUE(protocol_at_least_2026_07_28("2026-07-28"));
  // The revisions compare as strings: a longer text with the same start sorts after the date and
  // passes, while the shortened 2026-07-2 sorts before it and fails.
  EXPECT_TRUE(protocol_at_least_2026_07_28("2026-07-28x"));
  EXPECT_FALSE(protocol_at_least_2026_07_28("2026-07-27"));
  EXPECT_FALSE(protocol_at_least_2026_07_28("2026-07-2"));
  EXPECT_FALSE(protocol_at_least_2026_07_28("2025-11-25"));
  EXPECT_FALSE(protocol_at_least_2026_07_28(std::nullopt));
}

TEST(ProtocolLookups, SkillFilesCountsAndAttachStates) {
  SkillEntry skill{"vossik", {{"SKILL.md", "text/markdown", "body"}}};
  EXPECT_EQ(skill_file_text(skill_file_entry(&skill, "SKILL.md")), "body");
  // File names are case-sensitive, so skill.md finds no entry. The missing entry passes through
  // skill_file_text as no text, and resource_not_found_error turns that into the error, building
  // the address from the two names.
  auto missing = resource_not_found_error(skill_file_text(skill_file_entry(&skill, "skill.md")), "vossik", "skill.md");
  ASSERT_TRUE(std::holds_alternative<McpError>(missing));
  EXPECT_EQ(std::get<McpError>(missing).code, -32002);
  EXPECT_EQ(std::get<McpError>(missing).message, "unknown skill file: skill://vossik/skill.md");
  // An empty file is still a file: its text comes back as it is and not as the error.
  EXPECT_EQ(std::get<std::string>(resource_not_found_error(std::string(""), "a", "b")), "");
  EXPECT_FALSE(skill_file_entry(nullptr, "SKILL.md"));
  EXPECT_EQ(count_text_or_none(std::nullopt), "none");
  // Only an unset count reads as none, and an empty string stays empty.
  EXPECT_EQ(count_text_or_none(std::string()), "");
  // Neither a failed attach nor one still under way has a backend, so callers must be ready for
  // null.
  EXPECT_EQ(backend_of_attach_state(AttachFailed{"boom"}), nullptr);
  EXPECT_EQ(backend_of_attach_state(Attaching{}), nullptr);
}

TEST(ProtocolLookups, CollectsValuesNeverKeys) {
  std::unordered_set<std::string> wanted{"a", "b", "c"};
  std::set<std::string> found;
  // The context holds pointers, so both sets must outlive it. The matches gather in found, where a
  // repeated value is stored once.
  CollectSetStrings context{&wanted, &found};
  // a and c occur only as keys and are not collected. b is found both inside the nested array and
  // as a direct value.
  json_object_collect_set_strings(Json::parse(R"({"a":1,"x":[["b"],{"c":"q"}],"y":"b"})"), context);
  EXPECT_EQ(found, (std::set<std::string>{"b"}));
  std::unordered_set<std::string> nothing;
  CollectSetStrings empty{&nothing, &found};
  found.clear();
  // Here the walk starts at an array, and with no wanted strings nothing can match.
  collect_set_strings(empty, Json::parse(R"(["a"])"));
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace vossik::mcp_server
