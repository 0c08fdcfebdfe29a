// The reply shape both searches answer with, one project or many: the
// fan-out envelope in its four written forms (text hits with the snippet
// origin second or last, detailed or concise symbol rows), the file match
// census, and the blocks that say how far a search total can be trusted
// (whole-word window, short terms, separator spellings, line widening).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/disclosures/empty_results_internal.hpp"
#include "encoding/reply/compact_writer_internal.hpp"
#include "encoding/reply/tool_reply_internal.hpp"
#include "encoding/rows/symbol_rows_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kWholeWordCandidateLimit = 1000;
inline constexpr std::uint64_t kMinimumTermChars = 3;

inline constexpr std::string_view kSnippetOriginSemantics =
    "`line` is the file's FIRST match (feed it to `read_code`); `snippet` is the window FTS5 chose and need not be "
    "from that line. `other_line` = MEASURED to differ, see `snippet_line`. `unlocated` = the excerpt's origin could "
    "not be located, so whether it is `line` is UNKNOWN, never \"the same\". No marker = they agree.";
inline constexpr std::string_view kWindowFilledSemantics =
    "whole_word matches were selected from a BOUNDED candidate window that FILLED \u2014 `total` is a floor and "
    "`next_cursor: null` means the window is exhausted, NOT that every whole-word match in the project has been "
    "seen. Narrow with path_glob/lang/category.";
inline constexpr std::string_view kWindowShortTermsSemantics =
    "the whole_word window did not fill because the index returned no candidates to filter \u2014 see `text_scan`: "
    "a term here is under the trigram minimum, so `total` is NOT exact and this window says nothing about coverage.";
inline constexpr std::string_view kWindowExactSemantics =
    "the whole_word candidate window did not fill, so every trigram candidate for this query was word-boundary "
    "checked and `total` is exact.";
inline constexpr std::string_view kTextScanNotSearchedSemantics =
    "the listed term(s) were NOT SEARCHED by the trigram index; a zero cannot establish absence, including when "
    "other searchable terms also matched nothing. Use a longer query, make it part of a phrase (`\"to be\"` matches "
    "where `to` cannot), `search_symbols` for a definition by name, or fall back to grep.";
inline constexpr std::string_view kTextScanFloorSemantics =
    "the listed term(s) are under the trigram minimum and contributed NOTHING to this result; any remaining terms "
    "matched normally, so `total` is a FLOOR, not a count. Lengthen those terms, or make them part of a phrase \u2014 "
    "`\"to be\"` matches where `to` cannot.";
inline constexpr std::string_view kSeparatorMatchedAs =
    "literal substring, CASE-FOLDED (FTS5 trigram) \u2014 a separator is content, not a word break, so each spelling "
    "below is a DIFFERENT literal. The result sets are NOT disjoint: one file containing several spellings is "
    "counted in several totals, so these totals do not sum to a file census, and each counts any casing.";

// "other_line", "unlocated", or none when the snippet is from `line`.
std::optional<std::string> snippet_origin_of(std::uint32_t line, const std::optional<std::uint32_t>& snippet_line);

// One `search_text` hit with the project it came from.
struct TextHitRow {
  std::string project;
  daemon::TextHit hit;
  std::optional<std::string> snippet_origin;
};

// The concise form: the snippet on one line of at most 80 characters, the
// origin worked out again.
TextHitRow concise_text_hit_row(TextHitRow row);

struct WholeWordWindow {
  std::uint64_t candidate_limit = kWholeWordCandidateLimit;
  std::uint64_t candidates_examined = 0;
  std::uint64_t candidates_available = 0;
  bool saturated = false;
  bool total_exact = false;
  std::string semantics;
};
// The window as the searches judge it: saturated when a project's window
// came back full (`window_filled`) or the index holds more candidates than
// were examined.
WholeWordWindow whole_word_window(std::uint64_t examined, std::uint64_t available, bool window_filled,
                                  bool has_text_scan);

struct TextScan {
  std::vector<std::string> short_terms;
  std::string total_basis;  // "not_searched" or "floor"
  std::string semantics;
};
// The block for short terms, by whether the index matched anything.
TextScan text_scan_block(std::vector<std::string> short_terms, std::uint64_t index_total);

struct SeparatorVariant {
  std::string query;
  std::optional<std::uint64_t> total;
};
struct SeparatorScan {
  std::vector<SeparatorVariant> variants;
};

struct NotWidenedFile {
  std::string path;
  std::string reason;  // "call_budget", "unreadable", "changed_since_indexed"
};
struct LineBudget {
  std::uint64_t max_lines_per_file = 0;
  std::optional<std::uint64_t> requested;
  std::uint64_t call_budget = 0;
  std::string budget_scope = "per_query";
  std::string lines_source = "disk";
  std::uint64_t widened = 0;
  std::vector<NotWidenedFile> not_widened;
};
Json line_budget_to_json(const LineBudget& budget);

// Everything of the envelope but its rows.
struct FanOutEnvelope {
  std::optional<std::vector<std::string>> projects_warming;
  std::optional<std::vector<std::string>> projects_excluded_from_fan_out;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;
  std::optional<std::string> hint;
  std::optional<std::string> note;
  std::optional<WholeWordWindow> whole_word_window;
  std::optional<TextScan> text_scan;
  std::optional<SeparatorScan> separator_scan;
  std::optional<EmptyPopulation> empty_population;
  std::optional<std::string> snippet_origin_semantics;
};

void write_file_matches(CompactWriter& w, const daemon::FileMatches& matches);
void write_whole_word_window(CompactWriter& w, const WholeWordWindow& block);
void write_text_scan(CompactWriter& w, const TextScan& block);
void write_separator_scan(CompactWriter& w, const SeparatorScan& block);

// The detailed `search_text` reply (origin second in each row) and the
// concise one (origin last; rows already made concise by the caller).
ToolReply search_text_reply_origin_first(const FanOutEnvelope& envelope, const std::vector<TextHitRow>& rows);
ToolReply search_text_reply_origin_last(const FanOutEnvelope& envelope, const std::vector<TextHitRow>& rows);
ToolReply search_symbols_fan_out_reply(const FanOutEnvelope& envelope, const std::vector<FanOutSymbolRow>& rows);
ToolReply search_symbols_fan_out_reply_concise(const FanOutEnvelope& envelope,
                                               const std::vector<ConciseSymbolRow>& rows);

}  // namespace vossik::mcp_server
