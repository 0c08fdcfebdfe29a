/*
 * Pins the text of paging cursors and the rules for taking them back. A cursor is built from
 * offsets and, when one is known, a token for the index contents; decoding returns the offsets or
 * a ToolError whose hint tells the client what went wrong. Fan-out cursors also carry a binding to
 * the query, and their project names are checked against the current targets in a separate step.
 */
#include <gtest/gtest.h>

#include "support/cursors_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

// The first field is fixed, so revisions made here differ only in nonce and number.
daemon::ContentRevision revision(std::string nonce, std::int64_t r) { return {"00000000000000000000000000000000", nonce, r}; }

const std::string kTokenA = "513f52711c1773af0124c982fceb3b97a3cac89f1ca26aa90d68db62fc4f2f30";

TEST(SnapshotToken, GoldenValueOrderAndAbsence) {
  std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>> projects = {
      {"primary", revision("0123456789abcdef0123456789abcdef", 7)},
      {"lib", revision("fedcba9876543210fedcba9876543210", 12)}};
  EXPECT_EQ(snapshot_token(projects), kTokenA);
  // The same projects in another order give another token, so the order must stay stable between
  // pages.
  std::swap(projects[0], projects[1]);
  EXPECT_NE(snapshot_token(projects), kTokenA);
  // One project without a revision leaves the whole set without a token, not with a token over the
  // rest.
  projects[1].second.reset();
  EXPECT_EQ(snapshot_token(projects), std::nullopt);
}

TEST(Cursors, Binding) {
  // This value serves as the binding field of the fan-out cursors below.
  EXPECT_EQ(fan_out_binding("search_text", {std::string("foo"), std::nullopt, std::string("py")}), "bc433169");
}

std::string hint_of(const ToolError& e) { return *e.hint; }

const std::string kUnreadable = "`cursor` must be the opaque string returned in `next_cursor`.";
const std::string kSingleQuery =
    "Cursors are single-query: pass `next_cursor` back verbatim to the SAME tool with the SAME query arguments. This "
    "cursor was minted by a different tool, query, or filter set \u2014 re-run the query without a cursor to start "
    "over. (Pinning a `project` switches to numeric cursors.)";
const std::string kSnapshot =
    "This cursor belongs to a DIFFERENT index snapshot: a content update committed between pages. Result ordering may "
    "have changed, so reusing the offset could skip or repeat rows. Re-run the query without a cursor.";

TEST(Cursors, SingleProject) {
  // Offset 40 plus 20 rows reaches the total of 60, so there is no next page; with a total of 61
  // one row is left and the cursor is 60.
  EXPECT_EQ(encode_page_cursor(40, 20, 60, std::nullopt), std::nullopt);
  EXPECT_EQ(encode_page_cursor(40, 20, 61, std::nullopt), "60");
  EXPECT_EQ(encode_page_cursor(40, 20, 61, kTokenA), "60@" + kTokenA);
  // An empty page gives no cursor although rows remain, since the same offset would come back
  // again and again.
  EXPECT_EQ(encode_page_cursor(0, 0, 100, std::nullopt), std::nullopt);
  // The sum overflows: wrapped, it would be 3, which is below the total and would pass for a next
  // page.
  EXPECT_EQ(encode_page_cursor(UINT64_MAX - 1, 5, UINT64_MAX, std::nullopt), std::nullopt);

  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor(std::nullopt, kTokenA)), 0u);
  // A bare number carries no token, so it is accepted even when the current token is known.
  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor(std::string("+5"), kTokenA)), 5u);
  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor("60@" + kTokenA, kTokenA)), 60u);
  // With no current token there is nothing to compare, so whatever follows the `@` is ignored,
  // even when it is empty.
  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor(std::string("60@other"), std::nullopt)), 60u);
  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor(std::string("7@"), std::nullopt)), 7u);
  EXPECT_EQ(std::get<std::uint64_t>(decode_page_cursor(std::string("18446744073709551615"), std::nullopt)),
            UINT64_MAX);
  // The list includes one past the largest 64-bit value and a fan-out cursor handed to the
  // single-project decoder.
  for (const char* bad : {"-5", "5 ", "", "+", "@abc", "18446744073709551616", "fan:v2:x:"}) {
    auto refused = decode_page_cursor(std::string(bad), kTokenA);
    ASSERT_TRUE(std::holds_alternative<ToolError>(refused)) << bad;
    EXPECT_EQ(hint_of(std::get<ToolError>(refused)), kUnreadable) << bad;
    EXPECT_EQ(*std::get<ToolError>(refused).query, bad);
  }
  // An empty token after `@` still counts as a token, and it differs from the current one.
  EXPECT_EQ(hint_of(std::get<ToolError>(decode_page_cursor(std::string("7@"), kTokenA))), kSnapshot);
}

TEST(Cursors, FanOutRoundTripAndRefusals) {
  ProjectOffsets offsets = {{"primary", 20}, {"alpha", 5}};
  // The offsets are given primary first but encoded in name order.
  const std::string v3 = encode_fan_out_cursor(offsets, "bc433169", kTokenA);
  EXPECT_EQ(v3, "fan:v3:bc433169:" + kTokenA + ":alpha=5|primary=20");
  EXPECT_EQ(std::get<ProjectOffsets>(decode_cursor(v3, "bc433169", kTokenA)), offsets);
  // Without a token the cursor falls back to v2, which has no token field; an empty offset list
  // leaves nothing after the last colon.
  const std::string v2 = encode_fan_out_cursor({}, "bc433169", std::nullopt);
  EXPECT_EQ(v2, "fan:v2:bc433169:");
  EXPECT_TRUE(std::get<ProjectOffsets>(decode_cursor(v2, "bc433169", kTokenA)).empty());  // v2 is never compared
  // When a name is repeated the last entry wins, so x ends at 9.
  EXPECT_EQ(std::get<ProjectOffsets>(decode_cursor("fan:v2:b:x=1|x=+9", "b", std::nullopt)), (ProjectOffsets{{"x", 9}}));

  struct Case {
    std::string cursor;
    std::string hint;
  };
  // The v3 case shows the order of checks: its token is compared before its entries are parsed, so
  // `garbage` is reported as a stale snapshot and not as a malformed entry.
  for (const Case& c : std::vector<Case>{
           {"60", kSingleQuery},
           {"fan:v1:b:x=1", kSingleQuery},
           {"fan:v2:b", kSingleQuery},
           {"fan:v2:other:x=1", kSingleQuery},
           {"fan:v3:b:" + std::string(64, 'f') + ":garbage", kSnapshot},
           {"fan:v2:b:x=1|", "Cursor entries must be `<name>=<offset>`."},
           {"fan:v2:b:x", "Cursor entries must be `<name>=<offset>`."},
           {"fan:v2:b:x=-1", "Cursor offset must be a non-negative integer."},
       }) {
    auto refused = decode_cursor(c.cursor, "b", kTokenA);
    ASSERT_TRUE(std::holds_alternative<ToolError>(refused)) << c.cursor;
    const ToolError& e = std::get<ToolError>(refused);
    EXPECT_EQ(e.error, "invalid_cursor");
    EXPECT_EQ(*e.query, c.cursor);
    EXPECT_EQ(*e.hint, c.hint) << c.cursor;
  }
}

TEST(Cursors, ProjectSetCheck) {
  std::vector<FanOutTarget> targets = {{"primary", nullptr, "/w/app"}, {"alpha", nullptr, "/w/alpha"}};
  EXPECT_FALSE(check_cursor_projects({}, "c", targets));
  EXPECT_FALSE(check_cursor_projects({{"alpha", 1}, {"primary", 2}}, "c", targets));
  // Both `wt` and `zzz` are outside the targets; the refusal names only `wt`.
  auto refused = check_cursor_projects({{"wt", 1}, {"alpha", 1}, {"zzz", 3}}, "c", targets);
  ASSERT_TRUE(refused);
  EXPECT_EQ(core::to_json_text(tool_error_to_json(*refused).value()),
            R"({"error":"invalid_cursor","query":"c","hint":"Cursor references project `wt`, which is not in the current fan-out set. Cursors are single-query and bound to the project set that produced them — re-run the query without a cursor."})");
  // Even `primary` is refused when it is not among the targets.
  EXPECT_TRUE(check_cursor_projects({{"primary", 0}}, "c", {}));
}

}  // namespace
}  // namespace vossik::mcp_server
