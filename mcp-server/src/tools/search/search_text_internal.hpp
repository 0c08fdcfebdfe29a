// `search_text` in its parts: the arguments, one query on one project or
// fanned out over the primary and linked projects, the whole-word filter,
// the line widening and line texts read from disk, and the disclosures that
// explain an empty or partial result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/tool_replies/search_replies_internal.hpp"
#include "main/index_server_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "tools/search/search_fan_out_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace re2 {
class RE2;
}

namespace vossik::mcp_server {

// The arguments as the definition decodes them, in declared order.
struct SearchTextArgs {
  QueryInput query;
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  std::optional<std::string> category;
  std::uint64_t limit = 20;
  std::optional<std::string> cursor;
  bool whole_word = false;
  std::uint32_t context_tokens = 32;
  std::optional<std::string> project;
  std::optional<std::string> response_format;
  bool line_text = false;
  bool enclosing_symbol = false;
  std::optional<std::uint64_t> max_lines_per_file;
};

inline constexpr std::uint64_t kSearchPageCap = 100;
inline constexpr std::uint64_t kBroadMatchFiles = 200;
inline constexpr std::uint64_t kMaxLinesPerFileCap = 1000;
inline constexpr std::uint64_t kWideningBudget = 2000;
inline constexpr std::uint64_t kWideningBudgetWithLineText = 200;
inline constexpr std::size_t kIndexLinesCap = 20;

// The handler and its two levels: the call (one query or a batch) and one
// query.
ToolOutcome search_text(const ToolCall& call, const SearchTextArgs& args);
ToolReply search_text_call(const IndexServer& server, const SearchTextArgs& args);
// `complete_rows`: see `fan_out_search_text`.
ToolReply search_text_query(const IndexServer& server, const SearchTextArgs& args, const std::string& query,
                            bool complete_rows = false);
// `complete_rows` reads the whole-word window as full rows (the road taken
// again when the index changed between the window and its page's rows).
ToolReply fan_out_search_text(const IndexServer& server, const std::string& query, std::uint64_t limit, bool concise,
                              const SearchTextArgs& args, bool complete_rows = false);

// 8 hex digits binding a fan-out cursor to this tool, the query and its
// filters (`limit`, `context_tokens` and the output switches stay out).
std::string search_text_fingerprint(std::string_view query, const SearchTextArgs& args);

// A failed index search: "search_text_syntax" for an FTS5 syntax error,
// else the logged internal error.
ToolReply search_failure_reply(const Error& error, std::string_view query);
// `text_scan` when the query has terms under the trigram minimum.
std::variant<std::optional<TextScan>, McpError> short_terms_block(std::string_view query, std::uint64_t index_total);

// "Broad match" beyond 200 files.
std::optional<std::string> broad_match_hint(std::uint64_t total, std::string_view query);

// --- whole words

// The literal a whole-word search tests: the one quoted phrase's inside, or
// the query trimmed.
std::string whole_word_literal(std::string_view query);

// The compiled literal; no pattern matches nothing (the empty literal).
struct WholeWordMatcher {
  std::shared_ptr<const re2::RE2> pattern;
};
// Refuses an FTS5 expression (a hit marked "no_literal_spelling") and a
// literal past the engine's size limit.
std::variant<WholeWordMatcher, ToolError> whole_word_matcher(std::string_view query,
                                                              const std::vector<daemon::TextHit>& hits);

// The hits whose current file text holds a whole-word match, in order, each
// with its whole-word census (at most 20 lines) and first matching line. A
// path that leaves the root is dropped with the WARN `warn_message` (with
// `project` when not empty); an
// unreadable file is dropped silently. Files are read in parallel.
std::vector<daemon::TextHit> whole_word_body_check(std::vector<daemon::TextHit> hits,
                                                   const std::filesystem::path& root, const WholeWordMatcher& matcher,
                                                   std::string_view warn_message, std::string_view project);

// The whole-word candidate window of one project (1000 files from the
// first); `complete_rows` asks for full rows even where the index could
// list bare files.
Result<daemon::IndexBackend::TextFiles> word_window(daemon::IndexBackend& backend, const std::string& query,
                                                    const SearchTextArgs& args, bool complete_rows);
// Turns the bare kept hits a page shows into the index's full rows, keeping
// their whole-word census; false when the index no longer matches one of
// them (it changed since the window was read). `known` holds rows already
// read; only the others are asked for.
Result<bool> complete_word_rows(daemon::IndexBackend& backend, const std::string& query, std::uint32_t context_tokens,
                                const std::vector<daemon::TextHit*>& hits,
                                std::map<std::string, daemon::TextHit> known = {});
// The full rows of the candidates a page would show if they all held the
// word, read while their files are checked: most candidates of a common
// word do, so the completion rarely waits on the index. Empty on failure.
std::map<std::string, daemon::TextHit> rows_ahead(daemon::IndexBackend& backend, const std::string& query,
                                                  std::uint32_t context_tokens, std::vector<std::string> paths);

// --- line widening and line texts

// Cuts or widens each row's listed lines to `max_lines_per_file` (capped at
// 1000), re-reading a file from disk only where the index cut its list
// short, and accepting the re-read only when it agrees with the index.
LineBudget widen_match_lines(std::vector<TextHitRow>& rows,
                             const std::map<std::string, std::filesystem::path>& roots, std::string_view query,
                             std::uint64_t max_lines_per_file, bool line_text, bool whole_word);

// Fills `line_text` (or `line_text_unavailable`) of a hit's listed lines.
void validate_search_hit_path(daemon::TextHit& hit, const std::filesystem::path& root);

// Every file `search_text` read again from disk in this process so far (the
// whole-word check, the widening, the line texts): how many, their bytes and
// the time the reads took, summed over threads.
struct DiskRereadTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds spent{0};
};
DiskRereadTotals disk_reread_totals();

// --- disclosures

// The symbol each listed line sits in, or why none can be named.
void fill_enclosing_symbols(daemon::TextHit& hit, daemon::IndexBackend& backend);

// Which filters a count leaves out.
enum class OmitFilter { all, lang, path_glob, category };
// The query's file count over the projects without the given filter(s);
// none when a project's count failed.
std::optional<std::uint64_t> count_text_query(const SearchTextArgs& args,
                                              const std::vector<std::shared_ptr<daemon::IndexBackend>>& projects,
                                              std::string_view query, OmitFilter omit);

std::optional<EmptyPopulation> search_text_scope_disclosure(
    const std::optional<UnsearchedRoots>& other_checkouts,
    const std::vector<std::shared_ptr<daemon::IndexBackend>>& projects, const SearchTextArgs& args,
    std::string_view query, std::uint64_t index_total, bool has_text_scan);

// The other spellings of a query joined by space, hyphen or underscore.
std::vector<std::string> separator_variants(std::string_view query);
std::optional<SeparatorScan> scan_separator_spellings(
    const std::vector<std::shared_ptr<daemon::IndexBackend>>& projects, const SearchTextArgs& args,
    std::string_view query, std::uint64_t index_total);

// --- the part both roads share after the page is chosen

struct TextPage {
  std::vector<TextHitRow> rows;
  std::map<std::string, std::filesystem::path> roots;
  std::map<std::string, std::shared_ptr<daemon::IndexBackend>> backends;
  std::vector<std::shared_ptr<daemon::IndexBackend>> searched;  // in search order
  std::vector<std::string> searched_names;
  std::uint64_t index_total = 0;  // summed over the projects
  FanOutEnvelope envelope;        // total, cursor, window, text_scan, warming, excluded set
};
ToolReply finish_text_reply(const IndexServer& server, TextPage page, const SearchTextArgs& args,
                            std::string_view query, bool concise);

}  // namespace vossik::mcp_server
