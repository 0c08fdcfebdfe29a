// What `search_symbols` adds to a page or to its empty-page refusal: the
// scope disclosure that tells a measured absence from one made by a filter
// or the page position, the note on rows whose name-fallback count is
// absent, and the fields of the index's name-token fallback.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "support/reply_blocks_internal.hpp"
#include "tools/search/search_symbols_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/records/wire_json.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

using Backends = std::vector<std::shared_ptr<daemon::IndexBackend>>;

// Ends both `measured` notes after the words "to the limits of", so it has to stay a noun phrase
// without a final full stop.
constexpr std::string_view kMatchingPhrase =
    "this tool's matching (prefix + case-fold on the symbol NAME; use `search_text` for substrings inside source)";

// The first wording points the reader to the `unsearched` field. It is therefore chosen by the
// same optional that the disclosure stores in that field, and the two must not be set from
// different values.
std::string scope_phrase(const std::optional<UnsearchedRoots>& other_checkouts) {
  return other_checkouts ? "across the indexed roots named in `unsearched`, which are not every checkout of them"
                         : "across everything indexed";
}

// Compares before adding, so the sum cannot wrap: with `b` = 3, any `a` above UINT64_MAX - 3
// yields UINT64_MAX.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Counts matches over all given projects with part of the filters removed. `without` = "kind"
// keeps `lang` and `path_glob`; "cursor" equals none of the three names, so all filters stay and
// only the page position is dropped; an empty `without` leaves all three unset. An empty project
// list sums to 0.
std::optional<std::uint64_t> count_symbols_across(const Backends& projects, const SearchSymbolsArgs& args,
                                                  std::string_view query, std::optional<std::string_view> without) {
  std::optional<std::string> kind, lang, path_glob;
  if (without) {
    kind = *without == "kind" ? std::nullopt : args.kind;
    lang = *without == "lang" ? std::nullopt : args.lang;
    path_glob = *without == "path_glob" ? std::nullopt : args.path_glob;
  }
  // One slot per project, and each task writes only its own, so no lock is needed. The tasks
  // capture these locals by reference but the index by value, since the loop variable changes
  // while they wait to run.
  std::vector<std::optional<std::uint64_t>> totals(projects.size());
  std::vector<std::function<void()>> counts;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    counts.emplace_back([&, i] {
      // Limit 0 and offset 0 ask for the total alone, with no rows to transfer.
      auto page = projects[i]->search_symbols(std::string(query), kind, lang, path_glob, 0, 0);
      if (page.ok()) totals[i] = page->total;
    });
  }
  // The slots are read right after this call, so it has to return only once every task has
  // finished.
  daemon::run_concurrently(counts);
  std::uint64_t sum = 0;
  for (const auto& total : totals) {
    // One project that failed to answer voids the whole sum. A partial sum would look like a real
    // count and could turn an unknown into a measured zero.
    if (!total) return std::nullopt;
    sum = saturating_sum(sum, *total);
  }
  return sum;
}

// Explains an empty page by repeating the query as counts: once without any filter, then once for
// each filter left out. The result is `filtered` if the unfiltered query matches something and
// `measured` if it does not. Nothing is returned when the unfiltered count could not be taken.
std::optional<EmptyPopulation> search_symbols_scope_disclosure(const SearchSymbolsArgs& args, const Backends& projects,
                                                               std::string_view query,
                                                               const std::optional<UnsearchedRoots>& other_checkouts) {
  struct Weighed {
    const char* arg;
    std::string value;
  };
  std::vector<Weighed> weighed;
  // The cursor is weighed beside the real filters because a page position past the last match
  // empties a page just as a filter does. This order is also the order of the entries in
  // `filters`.
  const std::pair<const char*, const std::optional<std::string>*> order[] = {
      {"kind", &args.kind}, {"lang", &args.lang}, {"path_glob", &args.path_glob}, {"cursor", &args.cursor}};
  for (const auto& [name, value] : order) {
    if (!*value) continue;
    std::string_view trimmed = platform::trim_unicode_whitespace(**value);
    // An argument that is blank after trimming counts as not passed and is not reported as a
    // filter.
    if (!trimmed.empty()) weighed.push_back({name, std::string(trimmed)});
  }
  EmptyPopulation block;
  // With nothing weighed, the empty search was itself the unfiltered one, so no further count is
  // sent to the projects.
  if (weighed.empty()) {
    block.basis = "measured";
    block.unsearched = other_checkouts;
    block.note = fmt::format(
        "basis `measured`: no filter argument was passed, so nothing narrowed the population \u2014 this zero is a "
        "measured absence {}, to the limits of {}.",
        scope_phrase(other_checkouts), kMatchingPhrase);
    return block;
  }
  auto unfiltered = count_symbols_across(projects, args, query, std::nullopt);
  if (!unfiltered) return std::nullopt;
  block.unfiltered_total = *unfiltered;
  std::vector<std::string> alone;
  // Each weighed argument costs one more round of counts over the projects. Say the unfiltered
  // total is 12, the total without `kind` is 3 and the total without `lang` is 0: only `kind` goes
  // into `alone`, because removing it by itself brings rows back.
  for (const auto& w : weighed) {
    FilterImpact impact;
    impact.arg = w.arg;
    impact.value = w.value;
    impact.total_without = count_symbols_across(projects, args, query, std::string_view(w.arg));
    // A count that failed leaves `total_without` empty and this flag false, so the filter is
    // listed but not blamed.
    impact.alone_emptied_the_result = impact.total_without && *impact.total_without > 0;
    if (impact.alone_emptied_the_result) alone.push_back(impact.arg);
    block.filters.push_back(std::move(impact));
  }
  // Holds even if `alone` is empty: two filters can each be enough to empty the page, and then
  // removing either one alone still gives 0.
  if (*unfiltered > 0) {
    block.basis = "filtered";
    block.note = filtered_basis_note(*unfiltered, "symbol", alone);
    return block;
  }
  block.basis = "measured";
  block.unsearched = other_checkouts;
  block.note = fmt::format(
      "basis `measured`: the query still matches nothing with every filter dropped, so the filters are not the "
      "reason. This is a measured absence {}, to the limits of {}.",
      scope_phrase(other_checkouts), kMatchingPhrase);
  return block;
}

// Sorts the rows of a page into those with a count, those with a stated reason for its absence and
// those with neither, then writes the notes that apply. The pointers are only read during the
// call.
std::optional<std::string> name_fallback_census_note(const std::vector<const daemon::SymbolRow*>& rows) {
  std::uint64_t reporting = 0;
  std::uint64_t silent = 0;
  // A vector instead of a map keeps the reasons in the order they first appear on the page, and
  // the notes come out in that order.
  std::vector<std::pair<std::string, std::uint64_t>> reasons;
  for (const daemon::SymbolRow* row : rows) {
    // A row without `ref_count` has nothing for the fallback count to qualify, so it enters none
    // of the three groups.
    if (!row->ref_count) continue;
    if (row->name_fallback_count) {
      ++reporting;
    } else if (row->name_fallback_unmeasured) {
      auto it = std::find_if(reasons.begin(), reasons.end(),
                             [&](const auto& r) { return r.first == *row->name_fallback_unmeasured; });
      if (it == reasons.end()) reasons.emplace_back(*row->name_fallback_unmeasured, 1);
      else ++it->second;
    } else {
      ++silent;
    }
  }
  std::vector<std::string> notes;
  // Needs both kinds on one page: 7 reporting and 3 silent rows produce the note, while 10 silent
  // rows produce none, as there is nothing on the page to compare them with.
  if (reporting > 0 && silent > 0) {
    notes.push_back(fmt::format(
        "Mixed disclosure on this page: {} row(s) report `name_fallback_count` and {} do not, with no reason given. "
        "An ABSENT count there means that project's daemon never computed it (a build from before name-fallback counts) \u2014 it does NOT mean zero. "
        "Compare `ref_count` across projects with that in mind.",
        reporting, silent));
  }
  const std::string basis = "unmeasurable";
  for (const auto& [reason, n] : reasons) {
    // The reason codes are matched as exact strings. One that is not listed here falls through to
    // the last branch and is quoted as received, so it still reaches the reader.
    if (reason == "no_use_reference_channel") {
      notes.push_back(fmt::format(
          "{} row(s) carry `name_fallback_unmeasured: \"no_use_reference_channel\"` (basis: {}): no USE-BEARING "
          "reference row bears that name, AND this index records no reference kind that would capture a USE of a "
          "symbol of that kind and language (a `const`, `static`, `module` or `impl` is used as a bare identifier, "
          "which the extractors do not record; an `import` naming it is not a use). The counter had an empty "
          "population, so a `0` would have been structural rather than measured. READ IT BESIDE WHATEVER "
          "`ref_count` SAYS, INCLUDING A NON-ZERO ONE: `ref_count` spans every ref kind, so on these rows it is "
          "counting `import` rows and other non-uses \u2014 `ref_count: 2` here means two rows point at the symbol "
          "and none of them is a use, NOT that it is used twice, and `ref_count: 0` is not evidence of dead code. "
          "`search_text` on the name is the channel that can separate unused from unrecorded.",
          n, basis));
    } else if (reason == "uses_may_be_generated") {
      notes.push_back(fmt::format(
          "{} row(s) carry `name_fallback_unmeasured: \"uses_may_be_generated\"`: the declaration carries a leading "
          "attribute/decorator block, and this index parses declarations, never expansions \u2014 so any call site "
          "the macro, attribute or decorator generates reaches no extractor at all. Its own tools are the live case: "
          "a `#[tool]` method is dispatched only from the router macro's expansion. The basis is {}, so no "
          "`ref_count` beside this reason is evidence of dead code \u2014 including a non-zero one, which spans ref "
          "kinds that are not uses; read what the annotation expands to, or `search_text` the name.",
          n, basis));
    } else {
      notes.push_back(fmt::format(
          "{} row(s) carry `name_fallback_unmeasured: \"{}\"`, a reason code this client does not recognise (the "
          "answering daemon is newer). The count is ABSENT, not zero \u2014 basis {} \u2014 and no `ref_count` beside "
          "it is evidence of dead code, a non-zero one included.",
          n, reason, basis));
    }
  }
  if (notes.empty()) return std::nullopt;
  std::string joined;
  for (const auto& note : notes) joined += (joined.empty() ? "" : " ") + note;
  return joined;
}

// A project without a tier gets a total but no entry in `tiers`, and `search_symbols_results`
// relies on that gap to count it as a prefix population. Recording the same project again
// overwrites its earlier values.
void record_symbol_search(SymbolSearchTally& tally, const std::string& project, std::uint64_t total,
                           const std::optional<daemon::TokenTier>& tier) {
  tally.totals[project] = total;
  if (tier) tally.tiers.insert_or_assign(project, *tier);
}

// Works on the rendered reply: it parses the first text block, adds the fields and writes the text
// back. An `McpError`, a tally without tiers, empty content or a first block that is not a JSON
// object in text form is returned unchanged. `page` and `item` point into `result`, which
// therefore must not be moved before the last line.
ToolReply search_symbols_results(ToolReply result, const SymbolSearchTally& tally) {
  auto* page = std::get_if<ToolResult>(&result);
  if (page == nullptr || tally.tiers.empty() || page->content.empty()) return result;
  const Json& item = page->content.front();
  if (!item.is_object() || item.value("type", "") != "text" || !item.contains("text") || !item["text"].is_string())
    return result;
  // The last argument turns exceptions off, so text that does not parse yields a discarded value,
  // which the next line tests.
  Json reply = Json::parse(item["text"].get<std::string>(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return result;

  auto served = [&](const std::string& project) {
    auto it = tally.tiers.find(project);
    return it != tally.tiers.end() && std::holds_alternative<daemon::TokenTierServed>(it->second);
  };
  bool any_served = false;
  bool any_refused = false;
  for (const auto& [project, tier] : tally.tiers) {
    any_served = any_served || std::holds_alternative<daemon::TokenTierServed>(tier);
    any_refused = any_refused || std::holds_alternative<daemon::TokenTierRefused>(tier);
  }
  if (auto rows = reply.find("results"); rows != reply.end() && rows->is_array()) {
    for (auto& row : *rows) {
      if (!row.is_object() || !row.contains("project") || !row["project"].is_string()) continue;
      auto it = tally.tiers.find(row["project"].get<std::string>());
      if (it == tally.tiers.end()) continue;
      // Tags every row of a project whose fallback was served: that tier answers only when no name
      // matched by prefix, so the project's rows all come from it. Other tiers leave the row
      // untagged.
      if (const auto* s = std::get_if<daemon::TokenTierServed>(&it->second)) row["matched_by"] = s->matched_by;
    }
  }
  if (any_served) {
    reply["matched_by_semantics"] =
        "`matched_by: \"name_tokens\"` rows did NOT match the query as a name prefix: nothing did, so these names "
        "CONTAIN the query's tokens. They rank below every prefix match and are candidates, not the name you typed. "
        "For a project `token_tier` marks `served`, `total` counts THAT token-matched population, not a prefix "
        "population; `total_by_population` splits the reply's `total` between the two.";
    std::uint64_t prefix = 0;
    std::uint64_t tokens = 0;
    // Splits the totals by project, never within one. If `a` found 12 by prefix and `b` was served
    // 5 by the fallback, `prefix` is 12 and `name_tokens` is 5, which add up to the reply's
    // `total` of 17.
    for (const auto& [project, total] : tally.totals) {
      if (served(project)) tokens = saturating_sum(tokens, total);
      else prefix = saturating_sum(prefix, total);
    }
    Json split = Json::object();
    split["prefix"] = prefix;
    split["name_tokens"] = tokens;
    reply["total_by_population"] = std::move(split);
  }
  Json tiers = Json::object();
  for (const auto& [project, tier] : tally.tiers) tiers[project] = daemon::wire_json(tier);
  reply["token_tier"] = std::move(tiers);
  if (any_refused) {
    // The block is present only in a refusal that carries a disclosure. A `measured` basis is
    // replaced, since a fallback that matched too much contradicts a measured absence; any other
    // basis stays true and only gets a sentence added to its note.
    if (auto population = reply.find("empty_population"); population != reply.end() && population->is_object()) {
      Json& block = *population;
      if (block.value("basis", "") == "measured") {
        block["basis"] = "refused";
        block["note"] =
            "basis `refused`: the query matched no name by prefix, and the name-token fallback matched MORE than it "
            "may serve and refused (`token_tier`), so no population was counted into this reply. This zero is a "
            "refusal past a cap, NOT a measured absence. Narrow the query or add `kind`, `lang` or `path_glob`.";
      } else if (block.contains("note") && block["note"].is_string()) {
        block["note"] = block["note"].get<std::string>() +
                        " The name-token fallback also REFUSED past its cap in a project (`token_tier`), so that "
                        "project's zero is a refusal, not an absence.";
      }
    }
    std::string hint =
        "The name-token fallback REFUSED (see `token_tier`): the query's tokens matched more names or rows than it "
        "may serve, so it served none. This zero is a refusal past a cap, not an absence. Narrow the query (more or "
        "longer tokens) or add `kind`, `lang` or `path_glob`.";
    // The refusal text goes in front of an existing hint instead of replacing it, so advice such
    // as the list of searched projects is kept.
    if (auto old = reply.find("hint"); old != reply.end() && old->is_string()) hint += " " + old->get<std::string>();
    reply["hint"] = std::move(hint);
  }
  // A failure to write the text becomes an MCP error, so the reply never goes out silently lacking
  // its tier fields.
  auto text = write_reply_text(reply);
  if (!text.ok()) return mcp_serialize_error(text.error());
  return replace_reply_text(*page, std::move(text).value());
}

// Shared by the single-project search and the fan-out. The hint and `empty_population` placed here
// are what `search_symbols_results` later amends, so both have to be set before that step. Without
// a population the field is left out altogether.
ToolError symbol_not_found_refusal(std::string_view query, std::vector<std::string> suggestions, std::string hint,
                                   const std::optional<EmptyPopulation>& population) {
  ToolError refusal = tool_error_with_hint(tool_error_with_query(tool_error_new("symbol_not_found"), query), hint);
  refusal = tool_error_with_did_you_mean(std::move(refusal), std::move(suggestions));
  if (population) refusal = tool_error_with_empty_population(std::move(refusal), empty_population_to_json(*population));
  return refusal;
}

}  // namespace vossik::mcp_server
