/*
 * Turns one symbol argument into a symbol id with its project, or into an error that tells the
 * caller what to send instead. parse_symbol_target tries the forms in a fixed order: a number, a
 * path with a line, a bare path (refused), and last a name. A position asks the routed project's
 * index for the symbol at that line. A name is searched in each target project, narrowed by its
 * qualifier and then by exact case, and accepted only when one candidate is left and no scan was
 * cut short. Nothing is kept between calls.
 */
#include "tools/navigation/symbol_target_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "server/project_routing_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/symbol_judgements_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// False for empty text, so a lone sign is no id and a target ending in ':' is no position.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A signed 64-bit decimal: optional sign, digits, nothing else, no overflow.
std::optional<std::int64_t> parse_symbol_id(std::string_view text) {
  // The number is built unsigned and the sign applied last, because the negative range reaches one
  // further than the positive one.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // Magnitude up to 2^63 (the negative bound).
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t value = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes 2^63. With value 922337203685477580 a next
    // digit 8 gives exactly 2^63 and is kept, while 9 lowers the bound to 922337203685477579 and
    // is refused.
    if (value > (kMaxMagnitude - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) {
    // 2^63 does not fit a positive int64, so the minimum is returned directly instead of being
    // cast and negated.
    if (value == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(value);
  }
  // Without a minus sign 2^63 is out of range. The caller then sees no id and goes on to try the
  // text as a path or a name.
  if (value == kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// A slash anywhere counts as a path, a backslash only after a drive letter as in `C:\src`. Text
// such as `App\Store` is therefore left for the name form.
bool looks_like_path(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return true;
  // The length test comes first and guards the reads of text[0] to text[2].
  const bool letter = text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  return letter && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

ToolError refusal(std::string code, std::string_view query, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new(std::move(code)), query), hint);
}

// Expects digits to be non-empty and all decimal, which parse_symbol_target has checked; path is
// everything before the last colon.
Result<SymbolTarget, ToolError> parse_position(const IndexServer& server, std::string_view target,
                                               const std::optional<std::string>& project, std::string_view path,
                                               std::string_view digits) {
  // The 64-bit accumulator is checked against the 32-bit limit after each digit, so it cannot wrap
  // however long the text is: 4294967295 passes and 4294967296 is refused.
  std::uint64_t line = 0;
  for (char c : digits) {
    line = line * 10 + static_cast<std::uint64_t>(c - '0');
    if (line > std::numeric_limits<std::uint32_t>::max())
      return refusal("invalid_target", target, texts::kLineTooLargeHint);
  }
  // Routing gets forward slashes only, while the errors and the note still quote the target as it
  // was typed.
  std::string normalised(path);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  auto routed = route_absolute_path(server, project, normalised);
  if (!routed.ok()) return std::move(routed).error();
  auto& r = routed.value();
  auto row = r.backend->symbol_at(r.path, static_cast<std::uint32_t>(line));
  if (!row.ok()) return map_daemon_call_error(row.error());
  if (!row.value()) return refusal("symbol_not_found", target, texts::kPositionNotFoundHint);
  // A row can exist at the line and still carry no id. There is nothing to return as a target
  // then, so it gets a hint of its own, apart from the one for an empty line.
  if (!row.value()->id) return refusal("symbol_not_found", target, texts::kPositionImportHint);
  SymbolTarget out;
  out.id = *row.value()->id;
  out.project = r.project;
  // The note reads the row's name, so it has to be built before the row is moved into the result
  // below.
  out.note = build_resolved_symbol(target, out.id, row.value()->name, r.project, "path_line", std::nullopt);
  out.queried_line = static_cast<std::uint32_t>(line);
  out.row = std::move(*row.value());
  return out;
}

// `*`, `?` and `[` each as a one-character class, so the text matches itself.
std::string escape_glob(std::string_view text) {
  // For example `a[1].ts` becomes `a[[]1].ts`; a closing bracket outside a class needs no escape.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first indexed file the name text names, in any project; listing
// failures only skip that pattern.
std::optional<std::string> indexed_file_named(const std::vector<FanOutTarget>& projects, std::string_view name) {
  std::string normalised(name);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  const std::string escaped = escape_glob(normalised);
  const std::string patterns[] = {escaped, "*/" + escaped};
  for (const FanOutTarget& project : projects) {
    for (const std::string& pattern : patterns) {
      auto listing = project.backend->list_files(pattern, 1, 0);
      if (!listing.ok()) continue;
      const auto& page = listing.value();
      if (!page.rows.empty()) return page.rows.front().path;
      // The page may count matches and still bring no row. The file is then known to exist, and
      // the normalised text stands in for its path.
      if (page.total > 0) return normalised;
    }
  }
  return std::nullopt;
}

// Matches from several projects share one list, so each carries the name and root of the project
// it came from.
struct Candidate {
  std::string project;
  std::filesystem::path root;
  daemon::SymbolRow row;
};

std::string candidate_path_line(const Candidate& c) {
  // Rows of the primary keep their indexed path; those of other projects are joined to the
  // project's root, giving for example `/work/lib/src/a.ts:12`, so equal relative paths stay
  // apart.
  if (c.project == "primary") return fmt::format("{}:{}", c.row.path, c.row.start_line);
  return fmt::format("{}:{}", (c.root / c.row.path).string(), c.row.start_line);
}

bool equal_segments(std::string_view a, std::string_view b, bool exact) {
  return exact ? a == b : platform::ascii_iequal(a, b);
}

}  // namespace

bool matches_qualified_suffix(const daemon::SymbolRow& row, const std::vector<std::string_view>& segments, bool exact) {
  const std::size_t k = segments.size();
  // A plain name has no qualifier to test, so each row passes.
  if (k < 2) return true;
  if (row.qualified_name) {
    const auto own = qualified_name_segments(*row.qualified_name);
    if (own.size() < k) return false;
    // Compares the tails position by position. For the segments `Store`, `get` and a row
    // `app::Store::get`, k is 2 and own has 3 entries, so own[1] and own[2] are compared and `app`
    // is ignored.
    for (std::size_t i = 0; i < k; ++i)
      if (!equal_segments(own[own.size() - k + i], segments[i], exact)) return false;
    return true;
  }
  // With only a container to go by, just the segment before the leaf is tested; for
  // `app::Store::get` the `app` part goes unchecked.
  if (row.container_name) return equal_segments(*row.container_name, segments[k - 2], exact);
  return false;
}

Result<SymbolTarget, ToolError> resolve_symbol_name(const std::vector<FanOutTarget>& projects,
                                                    std::string_view target,
                                                    const std::optional<std::vector<std::string>>& not_searched) {
  const std::string_view name = platform::trim_unicode_whitespace(target);
  // The segments are views into the caller's text, so target must outlive their use here.
  const std::vector<std::string_view> segments = qualified_name_segments(name);
  if (segments.empty()) return refusal("invalid_symbol_id", target, texts::kNoSegmentHint);
  const std::string leaf(segments.back());

  // A dotted or backslashed name may be a file name as well as a qualified symbol. If an index
  // lists such a file the call is refused with that file; otherwise the text goes on as a name.
  // Text with `::` skips the check.
  if (name.find("::") == std::string_view::npos &&
      (name.find('.') != std::string_view::npos || name.find('\\') != std::string_view::npos)) {
    if (auto file = indexed_file_named(projects, name)) return invalid_target_error(target, file);
  }

  std::vector<Candidate> candidates;
  bool scan_truncated = false;
  for (const FanOutTarget& project : projects) {
    std::uint64_t received = 0;
    for (;;) {
      auto page = project.backend->search_symbols(leaf, std::nullopt, std::nullopt, std::nullopt, kNameScanPageRows,
                                                  received);
      // One failed search ends the whole call, because a match in the remaining projects could not
      // be called unique.
      if (!page.ok()) return map_daemon_call_error(page.error());
      auto& rows = page.value().rows;
      received += rows.size();
      bool all_match = true;
      for (auto& row : rows) {
        // Stops at the first row whose name is not the leaf, ignoring case. This relies on the
        // search listing the equal names ahead of the looser matches.
        if (!platform::ascii_iequal(row.name, leaf)) {
          all_match = false;
          break;
        }
        if (row.id) candidates.push_back(Candidate{project.name, project.root, std::move(row)});
      }
      // Another page is asked for only when this one was full and held nothing but equal names.
      const bool full = rows.size() == kNameScanPageRows && all_match;
      if (!full) break;
      // The cap counts rows per project, skipped ones without an id included: four full pages of
      // 500 reach 2000. More matches may follow, so the result is marked as cut.
      if (received >= kNameScanRowCap) {
        scan_truncated = true;
        break;
      }
    }
  }

  // The qualifier is first matched without regard to case, which leaves the case variants for the
  // next step to decide.
  if (segments.size() >= 2) {
    std::erase_if(candidates, [&](const Candidate& c) { return !matches_qualified_suffix(c.row, segments, false); });
  }
  const auto exact = [&](const Candidate& c) {
    return c.row.name == leaf && (segments.size() < 2 || matches_qualified_suffix(c.row, segments, true));
  };
  // Exact spelling wins only if some candidate has it. `store` picks `store` over `Store`, but
  // still finds `Store` when that is the only one; without the test the list would be emptied.
  if (std::any_of(candidates.begin(), candidates.end(), exact))
    std::erase_if(candidates, [&](const Candidate& c) { return !exact(c); });

  // After a cut scan even a single candidate is reported as ambiguous, since another match may lie
  // among the rows not read.
  if (candidates.size() == 1 && !scan_truncated) {
    const Candidate& c = candidates.front();
    SymbolTarget out;
    out.id = *c.row.id;
    out.project = c.project;
    out.note = build_resolved_symbol(target, out.id, c.row.name, c.project, "name", not_searched);
    return out;
  }

  if (candidates.empty()) {
    std::vector<std::string> suggestions;
    if (!projects.empty()) {
      // Suggestions come from the first project alone and are optional: a failed call leaves the
      // list empty. Names equal to the leaf are dropped, as the leaf itself may exist when only
      // its qualifier did not match.
      auto similar = projects.front().backend->similar_symbol_names(leaf, kSimilarNameLimit);
      if (similar.ok()) suggestions = drop_names_equal_ci(std::move(similar).value(), leaf);
    }
    std::vector<std::string> names;
    for (const auto& p : projects) names.push_back(p.name);
    const std::string extra = scan_truncated ? fmt::format(texts::kScanStoppedExtra, kNameScanRowCap) : "";
    const std::string hint = fmt::format(texts::kNameNotFoundHint, name, fmt::join(names, ", "), extra);
    return tool_error_with_did_you_mean(refusal("symbol_not_found", target, hint), std::move(suggestions));
  }

  // With 23 candidates, 20 are listed, the hint says "More than 20" and truncated is set.
  const bool more = candidates.size() > kAmbiguityCandidateLimit;
  const std::size_t shown = std::min(candidates.size(), kAmbiguityCandidateLimit);
  std::string hint = scan_truncated ? fmt::format(texts::kAmbiguousScanTruncatedHint, kNameScanRowCap)
                                    : fmt::format(texts::kAmbiguousHint, more ? "More than " : "", shown, name, leaf);
  ToolError error = refusal("ambiguous_symbol", target, hint);
  error.candidates = std::make_unique<ToolError::Candidates>();
  error.candidates->truncated = more || scan_truncated;
  for (std::size_t i = 0; i < shown; ++i) {
    const Candidate& c = candidates[i];
    error.candidates->rows.push_back(SymbolCandidate{*c.row.id, c.project, c.row.name, c.row.qualified_name,
                                                     c.row.kind, c.row.path, c.row.start_line,
                                                     candidate_path_line(c)});
  }
  return error;
}

Result<SymbolTarget, ToolError> parse_symbol_target(const IndexServer& server, std::string_view target,
                                                    const std::optional<std::string>& project) {
  // A number is tried first, so an all-digit target is never searched as a name while it fits 64
  // bits. The id is not looked up here, and project is passed on as given.
  if (auto id = parse_symbol_id(target)) {
    if (auto refused = invalid_symbol_id_error(*id)) return std::move(*refused);
    SymbolTarget out;
    out.id = *id;
    out.project = project;
    return out;
  }
  // Splitting at the last colon keeps a drive letter in the path: `C:\a.ts:12` gives `C:\a.ts` and
  // 12. For `Store::get` the part after it is not a number, so the target falls through.
  if (const std::size_t colon = target.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = target.substr(colon + 1);
    if (all_digits(digits)) return parse_position(server, target, project, target.substr(0, colon), digits);
  }
  // A path without a line names no single symbol, so it is refused before any project is searched.
  if (looks_like_path(target)) return invalid_target_error(target, std::nullopt);

  std::vector<FanOutTarget> projects;
  std::optional<std::vector<std::string>> not_searched;
  if (project && !project->empty()) {
    auto routed = route_project(server, project);
    if (!routed.ok()) return std::move(routed).error();
    auto& r = routed.value();
    projects.push_back(FanOutTarget{r.name, r.backend, r.root});
  } else {
    auto plan = fan_out_projects(server);
    if (!plan.ok()) return std::move(plan).error();
    projects = std::move(plan.value().targets);
    // Projects still attaching are not searched. Their names go into the note of a match, so that
    // a unique result is not read as covering them.
    if (plan.value().attaching && !plan.value().attaching->empty()) not_searched = std::move(plan.value().attaching);
  }
  return resolve_symbol_name(projects, target, not_searched);
}

}  // namespace vossik::mcp_server
