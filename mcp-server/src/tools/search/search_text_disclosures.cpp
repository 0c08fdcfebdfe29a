// What `search_text` adds to a page so that a zero or a line number is not
// misread: which filter emptied the result, the other separator spellings
// of a query that found nothing, and the symbol each match line sits in.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "tools/search/search_text_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

using Backends = std::vector<std::shared_ptr<daemon::IndexBackend>>;

// A filter of nothing but white space counts as not given. The trimmed copy decides whether a
// filter is listed and how it is shown, while the counts themselves use the arguments as they were
// passed.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = platform::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The test subtracts because a + b could already have wrapped. With a = UINT64_MAX - 1 and b = 2,
// a is greater than UINT64_MAX - 2, so the result stays at UINT64_MAX.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The query counted on every project at once with the given filters.
std::optional<std::uint64_t> count_with(const Backends& projects, std::string_view query,
                                        const std::optional<std::string>& lang,
                                        const std::optional<std::string>& path_glob,
                                        const std::optional<std::string>& category, std::uint32_t context_tokens) {
  // One slot per project, sized before the tasks start, lets each task write its own element
  // without a lock. The vector must not be resized while they run.
  std::vector<std::optional<std::uint64_t>> totals(projects.size());
  std::vector<std::function<void()>> counts;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // `i` is copied because the loop has moved on by the time the task runs. The rest is captured
    // by reference, which relies on run_concurrently not returning before the tasks are done.
    counts.emplace_back([&, i] {
      auto page = projects[i]->search_text(std::string(query), lang, path_glob, category, context_tokens, 0, 0);
      if (page.ok()) totals[i] = page->total;
    });
  }
  daemon::run_concurrently(counts);
  std::uint64_t sum = 0;
  for (const auto& total : totals) {
    // One failed project makes the whole count unknown, since a partial sum would pass for a real,
    // smaller total: 3 and a failure give nullopt, not 3.
    if (!total) return std::nullopt;
    sum = saturating_sum(sum, *total);
  }
  return sum;
}

// next_code_point moves `i` past one character, so the bytes from `start` to `i` are copied
// unchanged, however many there are. Runs of white space yield no empty words.
std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t c = core::unicode::next_code_point(text, i);
    if (core::unicode::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before it collects the next
      // word.
      current.clear();
    } else {
      current.append(text, start, i - start);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// Leaves out the one filter that `omit` names and keeps the other two, or drops all three for
// OmitFilter::all. An empty result means the count failed, not that it was zero.
std::optional<std::uint64_t> count_text_query(const SearchTextArgs& args, const Backends& projects,
                                              std::string_view query, OmitFilter omit) {
  const bool all = omit == OmitFilter::all;
  return count_with(projects, query, all || omit == OmitFilter::lang ? std::nullopt : args.lang,
                    all || omit == OmitFilter::path_glob ? std::nullopt : args.path_glob,
                    all || omit == OmitFilter::category ? std::nullopt : args.category, args.context_tokens);
}

// Explains an empty result by counting again with filters removed. It gives no block when
// something was found, when `text_scan` already explains the zero, when no filter was set, or when
// the unfiltered count fails.
std::optional<EmptyPopulation> search_text_scope_disclosure(const std::optional<UnsearchedRoots>& other_checkouts,
                                                            const Backends& projects, const SearchTextArgs& args,
                                                            std::string_view query, std::uint64_t index_total,
                                                            bool has_text_scan) {
  if (index_total != 0 || has_text_scan) return std::nullopt;
  struct Weighed {
    const char* arg;
    OmitFilter omit;
    std::optional<std::string> value;
  };
  std::vector<Weighed> filters;
  // The elements of a braced list are const, so each is copied into `w`, and that copy can then be
  // moved.
  for (Weighed w : {Weighed{"lang", OmitFilter::lang, present(args.lang)},
                    Weighed{"path_glob", OmitFilter::path_glob, present(args.path_glob)},
                    Weighed{"category", OmitFilter::category, present(args.category)}}) {
    if (w.value) filters.push_back(std::move(w));
  }
  if (filters.empty()) return std::nullopt;
  auto unfiltered = count_text_query(args, projects, query, OmitFilter::all);
  if (!unfiltered) return std::nullopt;
  EmptyPopulation block;
  block.unfiltered_total = *unfiltered;
  std::vector<std::string> alone;
  for (const auto& f : filters) {
    FilterImpact impact;
    impact.arg = f.arg;
    impact.value = *f.value;
    // Say `lang` and `path_glob` are set: if dropping `lang` still gives 0 but dropping
    // `path_glob` gives 12, only `path_glob` is named. If dropping either one still gives 0,
    // neither is named, although the unfiltered total may be above 0. A failed count stays empty
    // and blames no filter.
    impact.total_without = count_text_query(args, projects, query, f.omit);
    impact.alone_emptied_the_result = impact.total_without && *impact.total_without > 0;
    if (impact.alone_emptied_the_result) alone.push_back(impact.arg);
    block.filters.push_back(std::move(impact));
  }
  // `unsearched` is attached only in this branch, because it limits how far the claim of absence
  // reaches.
  if (*unfiltered == 0) {
    block.basis = "measured";
    block.unsearched = other_checkouts;
    block.note = fmt::format(
        "basis `measured`: the query still matches nothing with every filter dropped, so the filters are not the "
        "reason. This is a measured absence {}, to the limits of the trigram index (see `text_scan` for terms below "
        "its minimum).",
        other_checkouts ? "across the indexed roots named in `unsearched`, which are not every checkout of them"
                        : "across everything indexed");
    return block;
  }
  block.basis = "filtered";
  block.note = filtered_basis_note(*unfiltered, "file", alone);
  return block;
}

// Lists the other ways to join the pieces of a query: `source map` gives `source-map`,
// `source_map` and `sourcemap`. The list is empty when there is no separator or when the text may
// be an FTS5 expression.
std::vector<std::string> separator_variants(std::string_view query) {
  const std::string trimmed(platform::trim_unicode_whitespace(query));
  if (trimmed.find_first_of(" -_") == std::string::npos) return {};
  // These characters have a meaning in FTS5 syntax, so joining the pieces differently would change
  // an expression and not just a spelling.
  if (trimmed.find_first_of(":\"*()") != std::string::npos) return {};
  for (const auto& word : white_space_words(trimmed)) {
    // FTS5 knows its operators in upper case only, so `foo or bar` still counts as plain text.
    if (word == "OR" || word == "AND" || word == "NOT") return {};
    // A prefix test also catches `NEAR/5`. An ordinary word such as `NEARBY` is caught as well,
    // which costs no more than the suggestions.
    if (word.size() >= 4 && word.compare(0, 4, "NEAR") == 0) return {};
  }
  std::vector<std::string> pieces;
  std::string current;
  for (char c : trimmed) {
    // Empty pieces are skipped, so `a - b` gives just `a` and `b`.
    if (c == ' ' || c == '-' || c == '_') {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  std::vector<std::string> variants;
  for (std::string_view joiner : {"-", "_", " ", ""}) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += joiner;
      joined += pieces[i];
    }
    // A query of separators alone, such as `--`, has no pieces and joins to nothing. The caller's
    // own spelling is left out because its count is already known.
    if (joined.empty() || joined == trimmed) continue;
    // With a single piece the joiners make no difference: `-foo` gives `foo` four times and it is
    // kept once.
    if (std::find(variants.begin(), variants.end(), joined) != variants.end()) continue;
    variants.push_back(std::move(joined));
  }
  return variants;
}

// The caller's filters stay in force, so the totals can be compared with the zero they explain. A
// variant whose count failed is still listed, without a total.
std::optional<SeparatorScan> scan_separator_spellings(const Backends& projects, const SearchTextArgs& args,
                                                      std::string_view query, std::uint64_t index_total) {
  if (index_total != 0) return std::nullopt;
  std::vector<std::string> variants = separator_variants(query);
  if (variants.empty()) return std::nullopt;
  SeparatorScan block;
  for (auto& variant : variants) {
    SeparatorVariant v;
    // The count has to come before the move below, which takes the text out of `variant`.
    v.total = count_with(projects, variant, args.lang, args.path_glob, args.category, args.context_tokens);
    v.query = std::move(variant);
    block.variants.push_back(std::move(v));
  }
  return block;
}

// Leaves either `enclosing` or a reason in `enclosing_unavailable`. A hit without listed lines is
// not touched.
void fill_enclosing_symbols(daemon::TextHit& hit, daemon::IndexBackend& backend) {
  if (!hit.matches_in_file || hit.matches_in_file->lines.empty()) return;
  daemon::FileMatches& m = *hit.matches_in_file;
  const auto [low, high] = std::minmax_element(m.lines.begin(), m.lines.end());
  auto overlap = backend.symbols_overlapping(hit.path, {daemon::LineRange{*low, *high}});
  if (!overlap.ok()) {
    m.enclosing_unavailable = "the span probe failed: " + error_text(overlap.error());
    return;
  }
  if (!overlap->file_found) {
    m.enclosing_unavailable =
        "the index has no row for this path, so no span could be read; it may have been added or removed since it "
        "was indexed";
    return;
  }
  if (!overlap->is_code) {
    m.enclosing_unavailable =
        "this is a text-kind file: it is indexed for search but parsed by no language plugin, so it has no symbol "
        "spans to be inside";
    return;
  }
  std::vector<daemon::MatchEnclosure> enclosing;
  for (std::uint32_t line : m.lines) {
    daemon::MatchEnclosure entry;
    entry.line = line;
    const daemon::SymbolRow* best = nullptr;
    for (const auto& candidate : overlap->symbols) {
      const daemon::SymbolRow& s = candidate.symbol;
      if (s.start_line > line || line > s.end_line) continue;
      if (best == nullptr) {
        best = &s;
        continue;
      }
      const std::uint32_t span = s.end_line - s.start_line;
      const std::uint32_t best_span = best->end_line - best->start_line;
      if (span < best_span || (span == best_span && s.start_line > best->start_line)) best = &s;
    }
    // A line inside no symbol still gets an entry, which keeps `enclosing` parallel to `lines`.
    if (best) entry.symbol = daemon::EnclosingSymbol{best->name, best->kind, best->start_line};
    enclosing.push_back(std::move(entry));
  }
  m.enclosing = std::move(enclosing);
  m.enclosing_unavailable.reset();
}

}  // namespace vossik::mcp_server
