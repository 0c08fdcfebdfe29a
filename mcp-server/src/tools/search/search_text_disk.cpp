// What `search_text` reads from disk: the whole-word check of each
// candidate file, the widening of a file's match lines past the index's
// list, and the text of listed lines. Every file is reached through
// `safe_resolve` and read beneath the project root; a file that escapes or
// cannot be read costs only its own hit.
#include <re2/re2.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "encoding/checks/reply_checks_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/search/search_text_internal.hpp"
#include "vossik/daemon/text_routines.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {

namespace {

// The help text of the `line_text` parameter promises this number to callers, so the two have to
// change together.
constexpr std::size_t kLineTextChars = 240;

// Totals for the whole process that only grow, so a caller takes two readings and subtracts.
// Relaxed order is enough because no other data is published through them.
std::atomic<std::uint64_t> g_reread_files{0};
std::atomic<std::uint64_t> g_reread_bytes{0};
std::atomic<std::uint64_t> g_reread_ns{0};

// Counts one re-read (a failed one costs its time only) and hands it on.
std::optional<std::string> counted(std::optional<std::string> text, std::chrono::steady_clock::time_point began) {
  // `began` comes from the caller and is taken before the path is resolved, so that time is
  // included.
  const auto spent = std::chrono::steady_clock::now() - began;
  g_reread_ns.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(spent).count()), std::memory_order_relaxed);
  if (text) {
    g_reread_files.fetch_add(1, std::memory_order_relaxed);
    g_reread_bytes.fetch_add(text->size(), std::memory_order_relaxed);
  }
  return text;
}

// An escaping path and an unreadable file both end as nullopt, because widen_match_lines reports
// them alike. whole_word_body_check has to tell them apart and so takes the two steps itself.
std::optional<std::string> read_under_root(const std::filesystem::path& root, std::string_view relative) {
  const auto began = std::chrono::steady_clock::now();
  auto resolved = safe_resolve(root, relative);
  if (!resolved) return counted(std::nullopt, began);
  return counted(read_text_file_beneath(root, *resolved), began);
}

daemon::FileMatches as_file_matches(const WholeWordMatches& found) {
  daemon::FileMatches m;
  m.count = found.count;
  m.lines = found.lines;
  m.lines_truncated = found.lines_truncated;
  return m;
}

// An empty result means that whole words could not be confirmed in this text.
// whole_word_body_check then drops the hit, and widen_match_lines keeps the shorter list it
// already has.
std::optional<daemon::FileMatches> whole_word_census(std::string_view text, const WholeWordMatcher& matcher,
                                                     std::size_t cap) {
  if (!matcher.pattern) return std::nullopt;
  auto found = filter_whole_word_matches(text, *matcher.pattern, cap);
  if (!found) return std::nullopt;
  return as_file_matches(*found);
}

}  // namespace

// A quoted phrase is reduced to the text inside it, and anything else is only trimmed. The check
// and the later widening both use this, so they look for the same literal.
std::string whole_word_literal(std::string_view query) {
  if (auto phrase = daemon::unquote_fts_phrase(query)) return *phrase;
  return std::string(platform::trim_unicode_whitespace(query));
}

std::variant<WholeWordMatcher, ToolError> whole_word_matcher(std::string_view query,
                                                              const std::vector<daemon::TextHit>& hits) {
  // This has to come before the pattern is built, since an expression would otherwise be compiled
  // as if its operators were literal text. One marked hit refuses the whole query.
  for (const auto& hit : hits) {
    if (hit.matches_in_file_unmeasured && *hit.matches_in_file_unmeasured == "no_literal_spelling")
      return whole_word_expression_unsupported_error(query);
  }
  const std::string literal = whole_word_literal(query);
  // Not an error: a matcher without a pattern confirms no file, so the body check would keep no
  // hit.
  if (literal.empty()) return WholeWordMatcher{};
  auto pattern = whole_word_pattern(literal);
  if (!pattern) {
    return tool_error_with_hint(
        tool_error_with_query(tool_error_new("whole_word_needle_unsupported"), query),
        "whole_word=true could not build a matcher for this literal \u2014 it is past the regex engine's compiled-size "
        "limit. Search a shorter distinctive substring, or drop whole_word. Answering 0 would report a limit of this "
        "tool as a fact about your code.");
  }
  return WholeWordMatcher{std::move(pattern)};
}

// Reads each candidate file and keeps the hits that contain the whole word, in their original
// order. The parallel part only fills slots by index, while logging and collecting happen
// afterwards on one thread.
std::vector<daemon::TextHit> whole_word_body_check(std::vector<daemon::TextHit> hits,
                                                   const std::filesystem::path& root, const WholeWordMatcher& matcher,
                                                   std::string_view warn_message, std::string_view project) {
  enum class Verdict { keep, escaped, dropped };
  // Starting from `dropped` lets the unreadable and unconfirmed cases return without writing a
  // verdict.
  std::vector<Verdict> verdicts(hits.size(), Verdict::dropped);
  std::vector<std::optional<daemon::FileMatches>> census(hits.size());
  // A canonical root lets a path without links be read in one open; any
  // other goes the long way, which tells an escape from an unreadable file.
  std::error_code ec;
  // canonical resolves links, so getting the same path back means that the root contains none.
  // `ec` is read after the call that sets it, which the order of the two operands guarantees.
  const bool plain_root = std::filesystem::canonical(root, ec) == root && !ec;
  // The reads are independent: spread over the worker pool, so a window of
  // a thousand files neither takes a thousand sequential reads nor holds
  // the request's thread alone.
  tbb::parallel_for(std::size_t{0}, hits.size(), [&](std::size_t i) {
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> text;
    // A failure here is not yet a verdict. The slower path below decides whether the file escapes
    // the root or just cannot be read, and `began` makes the time of both attempts count.
    if (plain_root) text = read_plain_path_beneath(root, hits[i].path);
    if (!text) {
      auto resolved = safe_resolve(root, hits[i].path);
      if (!resolved) {
        (void)counted(std::nullopt, began);
        verdicts[i] = Verdict::escaped;
        return;
      }
      text = read_text_file_beneath(root, *resolved);
    }
    text = counted(std::move(text), began);
    if (!text) return;
    // The list stops at kIndexLinesCap lines here; widen_match_lines may lengthen it later if it
    // is marked as truncated.
    census[i] = whole_word_census(*text, matcher, kIndexLinesCap);
    if (census[i]) verdicts[i] = Verdict::keep;
  });
  std::vector<daemon::TextHit> kept;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (verdicts[i] == Verdict::escaped) {
      if (project.empty()) {
        VOSSIK_WARN(kServerTarget, std::string(warn_message), log::field("path", hits[i].path));
      } else {
        VOSSIK_WARN(kServerTarget, std::string(warn_message), log::field("project", std::string(project)),
                    log::field("path", hits[i].path));
      }
      continue;
    }
    if (verdicts[i] != Verdict::keep) continue;
    daemon::TextHit hit = std::move(hits[i]);
    hit.matches_in_file = std::move(census[i]);
    hit.matches_in_file_unmeasured.reset();
    if (!hit.matches_in_file->lines.empty()) hit.line = hit.matches_in_file->lines.front();
    kept.push_back(std::move(hit));
  }
  return kept;
}

// Lengthens the match lists that were cut short, within a budget of lines shared by all rows.
// Whichever branch a row takes, `used` grows by the number of lines it ends up listing.
LineBudget widen_match_lines(std::vector<TextHitRow>& rows, const std::map<std::string, std::filesystem::path>& roots,
                             std::string_view query, std::uint64_t max_lines_per_file, bool line_text,
                             bool whole_word) {
  LineBudget record;
  // Set only when the value was lowered, so the record can show what was asked for beside what
  // applied.
  if (max_lines_per_file > kMaxLinesPerFileCap) record.requested = max_lines_per_file;
  const std::uint64_t effective = std::min(max_lines_per_file, kMaxLinesPerFileCap);
  record.max_lines_per_file = effective;
  record.call_budget = line_text ? kWideningBudgetWithLineText : kWideningBudget;
  const std::string literal = whole_word_literal(query);
  const std::string folded = daemon::fold_search_literal(literal);
  WholeWordMatcher matcher;
  if (whole_word && !literal.empty()) matcher.pattern = whole_word_pattern(literal);

  std::uint64_t used = 0;
  for (auto& row : rows) {
    if (!row.hit.matches_in_file) continue;
    daemon::FileMatches& m = *row.hit.matches_in_file;
    const std::uint64_t n = m.lines.size();
    // The list is already long enough, so no file is read. Twenty lines under a cap of 5 keep the
    // first 5 and are marked as truncated, while a list of exactly the cap keeps its flag.
    if (n >= effective) {
      if (n > effective) {
        m.lines.resize(static_cast<std::size_t>(effective));
        m.lines_truncated = true;
      }
      used += effective;
      continue;
    }
    // The list is complete, so reading the file could add nothing.
    if (!m.lines_truncated) {
      used += n;
      continue;
    }
    // Rows keep the lines they came with even when the budget is spent, so `used` can pass it.
    // Without the test the unsigned subtraction would wrap to a huge number.
    const std::uint64_t remaining = used >= record.call_budget ? 0 : record.call_budget - used;
    // The budget has to cover the row's present lines before it buys new ones. With 15 left and 20
    // lines listed, a read could not lengthen the list.
    if (remaining <= n) {
      record.not_widened.push_back({row.hit.path, "call_budget"});
      used += n;
      continue;
    }
    const std::uint64_t cap = std::min(effective, remaining);
    auto root = roots.find(row.project);
    std::optional<std::string> text;
    // A project missing from `roots` leaves `text` empty and is reported as `unreadable` too.
    if (root != roots.end()) text = read_under_root(root->second, row.hit.path);
    if (!text) {
      record.not_widened.push_back({row.hit.path, "unreadable"});
      used += n;
      continue;
    }
    std::optional<daemon::FileMatches> again;
    // The recount must use the same kind of matching that made the first list, or the comparison
    // below would fail for an unchanged file.
    if (whole_word) {
      again = whole_word_census(*text, matcher, static_cast<std::size_t>(cap));
    } else if (auto folded_census = daemon::count_folded_matches(*text, folded, static_cast<std::size_t>(cap))) {
      daemon::FileMatches f;
      f.count = folded_census->count;
      f.lines = std::move(folded_census->lines);
      f.lines_truncated = folded_census->lines_truncated;
      again = std::move(f);
    }
    const bool agrees = again && again->count == m.count && again->lines.size() >= n &&
                        std::equal(m.lines.begin(), m.lines.end(), again->lines.begin());
    if (!agrees) {
      record.not_widened.push_back({row.hit.path, "changed_since_indexed"});
      used += n;
      continue;
    }
    m.lines = std::move(again->lines);
    m.lines_truncated = again->lines_truncated;
    ++record.widened;
    // The row was widened, but the budget and not the per-file cap ended it, for example with 60
    // lines left under a cap of 100. It then counts in `widened` and is listed in `not_widened` as
    // well.
    if (m.lines_truncated && remaining < effective) record.not_widened.push_back({row.hit.path, "call_budget"});
    used += m.lines.size();
  }
  return record;
}

// Besides checking the path, this fills `line_text` with the text of each listed line. When that
// fails the hit stays, with the reason in `line_text_unavailable`.
void validate_search_hit_path(daemon::TextHit& hit, const std::filesystem::path& root) {
  if (!hit.matches_in_file) return;
  daemon::FileMatches& m = *hit.matches_in_file;
  const auto began = std::chrono::steady_clock::now();
  auto resolved = safe_resolve(root, hit.path);
  if (!resolved) {
    (void)counted(std::nullopt, began);
    m.line_text_unavailable = "path failed validation";
    return;
  }
  auto text = counted(read_text_file_beneath(root, *resolved), began);
  if (!text) {
    m.line_text_unavailable =
        "the file could not be read as UTF-8 text within the read cap; it may have changed or been removed since it "
        "was indexed";
    return;
  }
  // The views point into `text`, so that string has to outlive them.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // A final newline starts no further line: `a\nb\n` gives two. Without a newline, find returns
  // npos and substr takes the rest.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Each number is checked before any text is built, which keeps the `line - 1` index below in
  // range. One number out of range means the file has changed, so no line's text is given.
  for (std::uint32_t line : m.lines) {
    if (line == 0 || line > lines.size()) {
      m.line_text_unavailable =
          fmt::format("the file has {} lines and the index reports a match on line {}; it changed since it was indexed",
                      lines.size(), line);
      m.line_text.reset();
      return;
    }
  }
  std::vector<daemon::MatchLine> texts;
  for (std::uint32_t line : m.lines) {
    std::string_view content = lines[line - 1];
    // Trailing white space goes first, so that it neither uses up the 240 characters nor marks a
    // line as cut. This also removes the carriage return of a CRLF ending, while indentation
    // stays.
    while (!content.empty() && (content.back() == ' ' || content.back() == '\t' || content.back() == '\r' ||
                                content.back() == '\f' || content.back() == '\v'))
      content.remove_suffix(1);
    daemon::MatchLine entry;
    entry.line = line;
    entry.text_truncated = char_count(content) > kLineTextChars;
    entry.text = truncate_with_ellipsis(content, kLineTextChars);
    texts.push_back(std::move(entry));
  }
  m.line_text = std::move(texts);
}

// The three values are loaded one by one, so a read that finishes in between may show in one total
// and not yet in another.
DiskRereadTotals disk_reread_totals() {
  return {g_reread_files.load(std::memory_order_relaxed), g_reread_bytes.load(std::memory_order_relaxed),
          std::chrono::nanoseconds(g_reread_ns.load(std::memory_order_relaxed))};
}

}  // namespace vossik::mcp_server
