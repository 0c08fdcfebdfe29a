// The replies of `read_code` and `file_outline` as text: the read window and
// its counters, the target forms, the outline budget and the empty-outline
// notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/tool_replies/outline_import_pages_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/files/file_outline_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"
#include "tools/files/read_code_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using Json = nlohmann::ordered_json;

// Lines are joined by newlines with none after the last: (5, 7) gives "l5\nl6\nl7", three lines
// and two newlines. A `first` above `last` gives the empty string.
std::string numbered_lines(std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint32_t n = first; n <= last; ++n) {
    if (n > first) out += '\n';
    out += "l" + std::to_string(n);
  }
  return out;
}

// Returns the text quoted and escaped as a JSON value, so newlines and quotes in sources and notes
// can be spliced into the raw expected strings below.
std::string json_text(std::string_view text) { return Json(std::string(text)).dump(); }

// The last member is false for a symbol or a line range. The bare-path cases build their request
// by hand with true there, and those are the replies that carry `total_lines`.
ReadRequest span(std::uint32_t start, std::uint32_t end, std::uint32_t context) {
  return ReadRequest{"a.py", start, end, context, false};
}

// Whole replies are compared as dumped text. `ordered_json` keeps insertion order, so a member
// that moves fails a case just as a wrong value does.
TEST(ReadCodeReply, WindowsAndNotesAsWritten) {
  struct Case {
    const char* name;
    ReadRequest request;
    std::string text;
    // Without a value the reply has no `span_verified` member at all; false is a real answer and
    // is written out.
    std::optional<bool> verified;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"symbol with context", span(40, 44, 3), numbered_lines(37, 47), true,
       R"({"path":"a.py","start_line":37,"end_line":47,"context_lines":3,"content":)" +
           json_text(numbered_lines(37, 47)) +
           R"(,"truncated":false,"requested_start_line":40,"requested_end_line":44,"span_verified":true})"},
      {"context stops at line 1", span(2, 3, 3), numbered_lines(1, 6), false,
       R"({"path":"a.py","start_line":1,"end_line":6,"context_lines":3,"content":)" + json_text(numbered_lines(1, 6)) +
           R"(,"truncated":false,"requested_start_line":2,"requested_end_line":3,"span_verified":false})"},
      {"exact range", span(5, 7, 0), numbered_lines(5, 7), std::nullopt,
       R"({"path":"a.py","start_line":5,"end_line":7,"context_lines":0,"content":"l5\nl6\nl7","truncated":false})"},
      {"range cut by the end of the file", span(98, 130, 0), numbered_lines(98, 100), std::nullopt,
       R"({"path":"a.py","start_line":98,"end_line":100,"context_lines":0,"content":"l98\nl99\nl100","truncated":false,)"
       R"("requested_end_line":130})"},
      {"range past the end", span(120, 130, 3), "", std::nullopt,
       R"({"path":"a.py","start_line":120,"end_line":130,"context_lines":3,"content":"","truncated":false,"note":)" +
           json_text(texts::kPastEndNote) + "}"},
      {"one line past the end", span(120, 120, 0), "", std::nullopt,
       R"({"path":"a.py","start_line":120,"end_line":120,"context_lines":0,"content":"","truncated":false,"note":)" +
           json_text(texts::kSingleLineWindowNote) + "}"},
      {"empty file", ReadRequest{"e.py", 1, kLastLine, 0, true}, "", std::nullopt,
       R"({"path":"e.py","start_line":1,"end_line":0,"context_lines":0,"content":"","truncated":false,"note":)" +
           json_text(texts::kEmptyFileNote) + R"(,"total_lines":0})"},
      {"whole file", ReadRequest{"b.py", 1, kLastLine, 0, true}, "x\n\ny", std::nullopt,
       R"({"path":"b.py","start_line":1,"end_line":3,"context_lines":0,"content":"x\n\ny","truncated":false,)"
       R"("total_lines":3})"},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since two long dumps alone do not tell which rule
    // broke.
    EXPECT_EQ(read_reply_object(c.request, c.text, kReadTokenCap, c.verified).dump(), c.expected) << c.name;
  }
}

// Checks the cut from both sides: what is served must be a prefix of the source, and the next
// source byte must be a newline.
TEST(ReadCodeReply, ALongFileIsCutBackToItsLastWholeLine) {
  std::string text;
  // Five-digit numbers from 10001 to 15000 keep each line at ten characters. With the 4999
  // newlines between them the text is 54,999 characters long.
  for (int n = 1; n <= 5000; ++n) text += (n > 1 ? "\n" : "") + ("line " + std::to_string(10000 + n));
  const Json reply = read_reply_object(ReadRequest{"big.py", 1, kLastLine, 0, true}, text, kReadTokenCap, std::nullopt);
  const std::string content = reply.at("content").get<std::string>();
  // Fatal on failure, because the checks below only make sense for a reply that was cut.
  ASSERT_TRUE(reply.at("truncated").get<bool>());
  EXPECT_FALSE(reply.contains("partial_last_line"));
  // `total_lines` describes the whole file, while `end_line` below describes only the part served.
  EXPECT_EQ(reply.at("total_lines"), 5000);
  // Must hold before the marker's length is taken off the end; otherwise the subtraction would
  // remove source text, or wrap around on a very short content.
  ASSERT_TRUE(content.ends_with(std::string(kTruncationMarker)));
  const std::string body = content.substr(0, content.size() - kTruncationMarker.size());
  // Every served line is whole, and `end_line` counts exactly them.
  const auto served = static_cast<std::uint32_t>(std::count(body.begin(), body.end(), '\n') + 1);
  EXPECT_EQ(reply.at("end_line"), served);
  EXPECT_EQ(text.substr(0, body.size()), body);
  // The newline that ends the last served line is left out of the body. Finding it at exactly this
  // offset proves that the cut fell between two lines and not inside one.
  EXPECT_EQ(text[body.size()], '\n');
  // The estimate is taken over the content with its marker, so the marker has to fit under the cap
  // too.
  EXPECT_LE(token_estimate(content), kReadTokenCap);
  EXPECT_FALSE(reply.contains("requested_end_line"));  // not on a bare path
}

// With no newline in the text there is no line end to cut back to. The reply then serves the start
// of the line and says so, instead of serving nothing.
TEST(ReadCodeReply, OneLineLongerThanTheCapIsServedInPart) {
  const std::string text(40000, 'x');
  const Json reply = read_reply_object(ReadRequest{"one.py", 1, kLastLine, 0, true}, text, kReadTokenCap, std::nullopt);
  EXPECT_EQ(reply.at("start_line"), 1);
  EXPECT_EQ(reply.at("end_line"), 1);
  EXPECT_EQ(reply.at("truncated"), true);
  EXPECT_EQ(reply.at("partial_last_line"), true);
  // An exact comparison, so the length of the kept part is fixed as well as the presence of the
  // marker.
  EXPECT_EQ(reply.at("content").get<std::string>(), std::string(4 * kReadTokenCap - 16, 'x') + std::string(kTruncationMarker));
  // The flag is the last member.
  EXPECT_EQ(reply.items().begin().key(), "path");
  // `ordered_json` iterates in insertion order, so the element before the end is the member added
  // last.
  EXPECT_EQ(std::prev(reply.end()).key(), "partial_last_line");
}

// `span_verified`, the ninth and last member, takes the fifth place where `content` stood, and
// `content_in` is then appended at the end. Readers of the text format must therefore not expect
// the member order of the JSON format.
TEST(ReadCodeReply, TextFormatMovesTheLastMemberIntoContentsPlace) {
  Json reply = read_reply_object(span(40, 44, 3), numbered_lines(37, 47), kReadTokenCap, true);
  // Changes `reply` in place as well as returning the source, so the dump below shows the object
  // after the removal.
  const std::string content = take_content_out(reply, "content[1]");
  EXPECT_EQ(content, numbered_lines(37, 47));
  EXPECT_EQ(reply.dump(),
            R"({"path":"a.py","start_line":37,"end_line":47,"context_lines":3,"span_verified":true,"truncated":false,)"
            R"("requested_start_line":40,"requested_end_line":44,"content_in":"content[1]"})");
}

// Classification looks at the form of a target, not at its sense. Id 0, id -3 and the ranges 0-5
// and 9-3 all pass here; the tool refuses them later with errors of their own.
TEST(ReadCodeTarget, FormsAreClassifiedAsReceived) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Flattens the variant into one line of text so that a single comparison covers both the
  // alternative chosen and its values. The bare path is the last alternative, and `std::get`
  // throws if the variant holds anything else.
  auto describe = [](const ReadTargetForm& t) -> std::string {
    if (auto* s = std::get_if<SymbolIdTarget>(&t)) return "id " + std::to_string(s->id);
    if (auto* r = std::get_if<LineRangeTarget>(&t))
      return "range " + r->path + " " + std::to_string(r->start) + "-" + std::to_string(r->end);
    if (std::holds_alternative<MalformedRangeTarget>(t)) return "malformed";
    return "path " + std::get<BarePathTarget>(t).path;
  };
  // A whole number within the signed 64-bit range is an id, and one beyond it falls back to a
  // path. Range bounds are 32-bit, so 4294967296, which is 2^32, makes the range malformed. The
  // colon of a drive letter does not hide the later one before 10-20. A colon alone does not make
  // a range either: `notes:old` and `dir:1.5/x` stay paths, while `a.rs:10` and `a.rs:x-y` are
  // malformed. Nothing is trimmed, so " 42" is a path that begins with a space.
  const std::vector<Case> cases{
      {"42", "id 42"},
      {"+42", "id 42"},
      {"0", "id 0"},
      {"-3", "id -3"},
      {"-9223372036854775808", "id -9223372036854775808"},
      {"99999999999999999999", "path 99999999999999999999"},
      {"+", "path +"},
      {"a.rs:10-20", "range a.rs 10-20"},
      {"a.rs:+1-+2", "range a.rs 1-2"},
      {"C:\\src\\a.rs:10-20", "range C:\\src\\a.rs 10-20"},
      {"C:\\src\\a.rs", "path C:\\src\\a.rs"},
      {"a.rs:0-5", "range a.rs 0-5"},
      {"a.rs:9-3", "range a.rs 9-3"},
      {"a.rs:1-4294967296", "malformed"},
      {"a.rs:10", "malformed"},
      {"a.rs:10-", "malformed"},
      {"a.rs:x-y", "malformed"},
      {"a.rs:+-1", "malformed"},
      {"notes:old", "path notes:old"},
      {"dir:1.5/x", "path dir:1.5/x"},
      {" 42", "path  42"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(classify_read_target(c.text)), c.expected) << c.text;
}

// The id also serves as start and end line, so it must be positive and fit in 32 bits. Signature
// and doc come from the caller because their lengths decide how large the page gets.
daemon::SymbolRow outline_row(std::int64_t id, std::string signature, std::string doc) {
  daemon::SymbolRow r;
  r.id = id;
  r.name = "symbol_" + std::to_string(id);
  r.kind = "function";
  r.lang = "python";
  r.path = "pkg/mod.py";
  r.start_line = static_cast<std::uint32_t>(id);
  r.end_line = static_cast<std::uint32_t>(id);
  r.signature = std::move(signature);
  r.doc = std::move(doc);
  return r;
}

// Ids run from 1 to `count` in order, so the id of the last row of any front part equals the
// number of rows in it. The shortening test relies on that.
std::vector<daemon::SymbolRow> outline_rows(int count, std::size_t signature_chars, std::size_t doc_chars) {
  std::vector<daemon::SymbolRow> rows;
  for (int i = 1; i <= count; ++i)
    rows.push_back(outline_row(i, std::string(signature_chars, 's'), std::string(doc_chars, 'd')));
  return rows;
}

Json parse_fitted(const FittedOutline& fitted) { return Json::parse(fitted.text); }

// What every degraded page must say of itself: its estimate is the one of
// the text sent, the dropped rows are those the page lacks, and the cursor
// starts right after the last row kept.
void expect_degraded_page_is_honest(const FittedOutline& fitted, std::uint64_t fetched, std::uint64_t offset,
                                    std::uint64_t total, const std::string& token_suffix) {
  const Json page = parse_fitted(fitted);
  const Json& degraded = page.at("degraded");
  // Counted from the rows really present in the sent text, so the figures the page gives about
  // itself are checked against its content.
  const std::uint64_t kept = page.at("results").size();
  // The number is part of the text it measures, and writing it can change that text's length. It
  // has to match the final text, not a draft without it.
  EXPECT_EQ(degraded.at("estimated_tokens").get<std::uint64_t>(), token_estimate(fitted.text));
  // Counts against the rows fetched for this page, not against the total of the file: 500 fetched
  // and 157 kept would be 343 dropped.
  EXPECT_EQ(degraded.at("dropped_rows").get<std::uint64_t>(), fetched - kept);
  EXPECT_EQ(degraded.at("budget_tokens"), kOutlineTokenBudget);
  EXPECT_EQ(degraded.at("dropped_fields"),
            Json::parse(R"(["doc","lang","qualified_name","container_name","module","visibility","start_col/end_col",)"
                        R"("stable_handle"])"));
  EXPECT_EQ(degraded.at("recover"), std::string(texts::kOutlineRecover));
  // Dropping fields alone is "concise"; the second word appears only when rows were left out too.
  EXPECT_EQ(degraded.at("to"), kept == fetched ? "concise" : "concise + paginated");
  // The cursor moves by the rows kept, not by the rows fetched. With offset 1000, 157 kept and a
  // total of 1700 it is "1157@tok", so the dropped rows open the next page.
  if (offset + kept < total) {
    EXPECT_EQ(page.at("next_cursor"), std::to_string(offset + kept) + token_suffix);
  } else {
    // `at` throws on a missing key, so the last page must carry the member with an explicit null.
    EXPECT_TRUE(page.at("next_cursor").is_null());
  }
  for (const Json& row : page.at("results")) {
    EXPECT_FALSE(row.contains("doc"));
    EXPECT_FALSE(row.contains("project"));
  }
}

TEST(OutlineBudget, APageWithinTheBudgetIsSentAsRequested) {
  auto rows = outline_rows(3, 20, 20);
  const std::string expected = serialize_outline_page(OutlinePage{rows, 3, std::nullopt, std::nullopt});
  FittedOutline fitted = fit_outline_page({rows, ResponseFormat::detailed, 0, 100, 3, std::nullopt});
  EXPECT_EQ(fitted.text, expected);
  // One page written means that the requested form fitted at once and no shorter form was tried.
  EXPECT_EQ(fitted.pages_written, 1u);
  EXPECT_FALSE(parse_fitted(fitted).contains("degraded"));
  EXPECT_TRUE(parse_fitted(fitted).at("next_cursor").is_null());
}

// The docs alone come to 40,000 characters. Leaving them out brings the page under the budget, so
// all 100 rows survive and only the format changes.
TEST(OutlineBudget, DetailedRowsThatDoNotFitAreSentConciseWithEveryRow) {
  auto rows = outline_rows(100, 40, 400);
  // Rebuilt with the cursor the full page would have had, 0 + 100 of 300, because
  // `would_have_been_tokens` is measured over that complete text.
  const std::string detailed =
      serialize_outline_page(OutlinePage{rows, 300, std::string("100@tok"), std::nullopt});
  FittedOutline fitted = fit_outline_page({rows, ResponseFormat::detailed, 0, 100, 300, std::string("tok")});
  const Json page = parse_fitted(fitted);
  // Only the first 200 characters are printed on failure, since the page itself can be very long.
  ASSERT_TRUE(page.contains("degraded")) << fitted.text.substr(0, 200);
  EXPECT_EQ(page.at("degraded").at("from"), "detailed");
  EXPECT_EQ(page.at("degraded").at("would_have_been_tokens").get<std::uint64_t>(), token_estimate(detailed));
  EXPECT_EQ(page.at("results").size(), 100u);
  EXPECT_EQ(page.at("total"), 300);
  expect_degraded_page_is_honest(fitted, 100, 0, 300, "@tok");
  EXPECT_LE(token_estimate(fitted.text), kOutlineTokenBudget);
  // Keys in their fixed order, `degraded` last.
  std::vector<std::string> keys;
  for (auto& [k, v] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "total", "next_cursor", "degraded"}));
}

// Signatures are not among the dropped fields, so 500 rows of 100 characters each stay too large
// even when concise. Both starting formats must end in the same kind of shortened page.
TEST(OutlineBudget, ConcisePagesStillTooLargeShortenUntilTheyFit) {
  for (ResponseFormat format : {ResponseFormat::detailed, ResponseFormat::concise}) {
    auto rows = outline_rows(500, 100, 50);
    FittedOutline fitted = fit_outline_page({rows, format, 1000, 500, 1700, std::string("tok")});
    const Json page = parse_fitted(fitted);
    const std::uint64_t kept = page.at("results").size();
    // 500, 375, 281, 210, 157, ...: the page keeps the first length that
    // fits, so the length before it did not.
    std::vector<std::uint64_t> lengths{500};
    while (lengths.back() > 1) lengths.push_back(lengths.back() * 3 / 4);
    auto at = std::find(lengths.begin(), lengths.end(), kept);
    ASSERT_NE(at, lengths.end()) << kept;
    // Being first would mean that nothing was shortened, and `std::prev` below would then step
    // before the beginning.
    ASSERT_NE(at, lengths.begin());
    std::vector<ConciseSymbolRow> previous;
    // Rebuilds the next longer candidate from the same rows. They are read after the fitting call,
    // so that call must leave them as they were.
    for (std::uint64_t i = 0; i < *std::prev(at); ++i) previous.push_back(concise_symbol_row(rows[i], std::nullopt));
    const std::string degraded_text = page.at("degraded").dump();
    // Page and `degraded` object are estimated apart and added up. The longer page is written
    // without a cursor, so the sum stands in for the rejected page and is not its exact text.
    EXPECT_GT(token_estimate(serialize_outline_page_concise(ConciseOutlinePage{previous, 1700, std::nullopt, std::nullopt})) +
                  token_estimate(degraded_text) + 1,
              kOutlineTokenBudget);
    EXPECT_LT(kept, 500u);
    // Rows are kept from the front and ids start at 1, so the last id equals the number kept. The
    // offset of 1000 plays no part in the ids.
    EXPECT_EQ(page.at("results").back().at("id"), static_cast<std::int64_t>(kept));
    EXPECT_EQ(page.at("degraded").at("from"), format == ResponseFormat::detailed ? "detailed" : "concise");
    expect_degraded_page_is_honest(fitted, 500, 1000, 1700, "@tok");
    EXPECT_LE(token_estimate(fitted.text), kOutlineTokenBudget);
    // The series from 500 down to 1 has 20 lengths, so the ceiling is two pages plus eight for
    // each length, 162 in all.
    EXPECT_LE(fitted.pages_written, 2u + 8u * 20u);
  }
}

// Shortening stops at one row. An empty page would leave the cursor where it was and the caller
// could never get past the wide row, so the row goes out over budget.
TEST(OutlineBudget, ASingleRowLargerThanTheBudgetIsSentAlone) {
  daemon::SymbolRow wide = outline_row(7, "s", "d");
  wide.name = std::string(30000, 'n');
  std::vector<daemon::SymbolRow> rows{wide, outline_row(8, "s", "d")};
  // Two rows are fetched and one is kept, so the cursor is "1"; with no token in the request it
  // has no suffix.
  FittedOutline fitted = fit_outline_page({rows, ResponseFormat::concise, 0, 2, 2, std::nullopt});
  const Json page = parse_fitted(fitted);
  EXPECT_EQ(page.at("results").size(), 1u);
  EXPECT_GT(page.at("degraded").at("estimated_tokens").get<std::uint64_t>(), kOutlineTokenBudget);
  expect_degraded_page_is_honest(fitted, 2, 0, 2, "");
}

// The note depends on two measurements, diagnostics and facts, and each can be absent. An absent
// one is left out of the reply, not written as null.
TEST(EmptyOutline, TheNoteSaysWhatWasMeasured) {
  using daemon::FactsAccepted;
  using daemon::FactsRefused;
  using daemon::FactsUnrecognised;
  struct Case {
    // No value means that nobody measured; an empty list means that the extractor was asked and
    // reported nothing. The two lead to different notes.
    std::optional<std::vector<std::string>> diagnostics;
    std::optional<daemon::FactsState> facts;
    // Only the part from the note onwards is listed, because the start of the reply is the same in
    // each case.
    std::string tail;
  };
  const std::string clean = json_text(texts::kOutlineCleanNote);
  const std::string unmeasured = json_text(texts::kOutlineUnmeasuredNote);
  const std::string refused =
      json_text("File is indexed and holds NO symbols because its producer REFUSED it: bad facts. This is not a "
             "comment-only or re-export-only file \u2014 nothing was extracted at all, and no watcher tick changes "
             "that; only new bytes or a different producer can. `index_coverage` on this path carries the same "
             "verdict with its coverage reasons.");
  const std::string diagnosed = json_text(
      "File is indexed and this index holds no symbols for it, and its PACKAGED extractor reported an incomplete "
      "extraction: e1, e2. That is a MEASURED cause \u2014 NOT the benign comment-only / re-export-only / text-file "
      "case \u2014 so this empty outline is a FLOOR and not a statement that the file declares nothing. "
      "`index_coverage` on this path names the codes; read_code shows the bytes the extractor did not reach.");
  // The first note needs both an empty diagnostics list and accepted facts. If either is missing,
  // or the facts state is unrecognised, the reply falls back to the unmeasured note. A refusal
  // wins over diagnostics: e1 and e2 with refused facts give the refusal text, while the same
  // codes with accepted facts give the diagnosed one.
  const std::vector<Case> cases{
      {std::vector<std::string>{}, FactsAccepted{},
       clean + R"(,"extraction_diagnostics":[],"facts":{"state":"accepted"}})"},
      {std::nullopt, std::nullopt, unmeasured + "}"},
      {std::vector<std::string>{}, std::nullopt, unmeasured + R"(,"extraction_diagnostics":[]})"},
      {std::nullopt, FactsAccepted{}, unmeasured + R"(,"facts":{"state":"accepted"}})"},
      {std::vector<std::string>{}, FactsUnrecognised{},
       unmeasured + R"(,"extraction_diagnostics":[],"facts":{"state":"unrecognised"}})"},
      {std::vector<std::string>{"e1", "e2"}, FactsRefused{"bad facts"},
       refused + R"(,"extraction_diagnostics":["e1","e2"],"facts":{"state":"refused","detail":"bad facts"}})"},
      {std::vector<std::string>{"e1", "e2"}, FactsAccepted{},
       diagnosed + R"(,"extraction_diagnostics":["e1","e2"],"facts":{"state":"accepted"}})"},
  };
  for (const Case& c : cases) {
    daemon::FileOverlap probe;
    // The notes speak of a file the index knows. A path it does not know gets a refusal from the
    // tool instead of an empty outline.
    probe.file_found = true;
    probe.extraction_diagnostics = c.diagnostics;
    probe.facts = c.facts;
    EXPECT_EQ(empty_outline_reply("pkg/x.py", probe),
              R"({"path":"pkg/x.py","results":[],"total":0,"next_cursor":null,"note":)" + c.tail);
  }
}

}  // namespace
}  // namespace vossik::mcp_server
