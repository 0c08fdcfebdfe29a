/*
 * Decides which evidence gaps a reply discloses and composes the sentences that explain them. Both
 * reply forms are first reduced to a ReplyReading, a Json tree by one overload and a text by
 * reply_text_reading, so the decision itself is written once. That decision fills the gaps from
 * the census, gives up when nothing is worth reporting, then may rewrite the reply's reasons, and
 * last joins one line per finding into `semantics`. The downgrade has to precede the lines,
 * because one of them reports it. A reading refers to its reply without owning it, so the reply
 * must outlive it.
 */
#include "encoding/evidence_gaps/evidence_gaps_builder_internal.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "encoding/checks/encoding_texts_internal.hpp"
#include "encoding/checks/protocol_lookups_internal.hpp"
#include "encoding/reply/reply_text_scan_internal.hpp"

namespace vossik::mcp_server {

namespace {

// Compared as a prefix, so a value may go on after this word. Both readings use it and must agree
// on what a resolved-edge traversal is.
constexpr std::string_view kResolvedEdgePrefix = "resolved_dependencies";

// The template with each "{}" replaced by the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t start = 0;
  for (;;) {
    std::size_t at = pattern.find("{}", start);
    // Ends at whichever runs out first. Surplus values are ignored and surplus "{}" stay in the
    // text: "a {} b {}" with the single value "x" gives "a x b {}".
    if (at == std::string_view::npos || value == values.end()) break;
    out.append(pattern.substr(start, at - start));
    out.append(*value++);
    // The search goes on in the pattern only, so a "{}" inside an inserted name is not filled in
    // turn.
    start = at + 2;
  }
  out.append(pattern.substr(start));
  return out;
}

// The separator depends on the text built so far, not on the position, so empty items at the front
// add no comma.
template <class Items, class Item>
std::string join_items(const Items& items, Item item) {
  std::string out;
  for (const auto& entry : items) {
    if (!out.empty()) out += ", ";
    out += item(entry);
  }
  return out;
}

// Walks the tree depth first and stops at the first match. A `graph_semantics` that is no string
// or has another prefix does not end the search; the walk goes on into its value and its siblings.
// The recursion goes as deep as the reply is nested.
bool graph_semantics_found(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "graph_semantics" && it.value().is_string()) {
        const auto& text = it.value().get_ref<const std::string&>();
        if (text.size() >= kResolvedEdgePrefix.size() && text.starts_with(kResolvedEdgePrefix)) return true;
      }
      if (graph_semantics_found(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const Json& element : value)
      if (graph_semantics_found(element)) return true;
  }
  return false;
}

// The reasons downgrade; none when `reasons` is missing, not an array, or
// already holds "evidence_incomplete".
std::optional<ReasonDowngrade> downgrade_reasons(std::string_view tool, Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find("reasons");
  if (found == reply.end() || !found->is_array()) return std::nullopt;
  Json& reasons = *found;
  // Checked before anything is moved, so a second pass over the same reply changes nothing and
  // reports no downgrade.
  for (const Json& r : reasons)
    if (r.is_string() && r.get_ref<const std::string&>() == "evidence_incomplete") return std::nullopt;
  ReasonDowngrade down{std::string(tool), {}, "evidence_incomplete"};
  Json kept = Json::array();
  // The new reason goes first and the others keep their order: ["clean", "x"] becomes
  // ["evidence_incomplete", "x"] with "clean" in removed_reasons. Entries that are not strings are
  // kept. If neither verdict is found, the reason is still added and the removed list stays empty.
  kept.push_back("evidence_incomplete");
  for (Json& r : reasons) {
    if (r.is_string()) {
      const auto& text = r.get_ref<const std::string&>();
      if (text == "clean" || text == "no_evidence_of_use") {
        down.removed_reasons.push_back(text);
        continue;
      }
    }
    kept.push_back(std::move(r));
  }
  // `reasons` refers into the reply, so this assignment is what changes it; the old elements were
  // moved out above.
  reasons = std::move(kept);
  return down;
}

}  // namespace

bool is_resolved_edge_traversal(const Json& reply) { return graph_semantics_found(reply); }

// The lambdas copy the view, not the characters, so the text must stay alive while the reading is
// used. reasons_holder stays null, which rules out a downgrade for this form.
ReplyReading reply_text_reading(std::string_view text) {
  ReplyReading reading;
  reading.collect_strings = [text](CollectSetStrings& context) {
    if (context.wanted == nullptr || context.wanted->empty()) return;
    // One buffer serves the whole scan, as the step is handed a std::string while the scan
    // supplies views.
    std::string value;
    for_each_reply_string(text, [&](std::string_view, std::string_view found) {
      value.assign(found);
      collect_set_strings_step(context, value);
    });
  };
  reading.resolved_edge_traversal = [text] {
    bool found = false;
    for_each_reply_string(text, [&](std::string_view key, std::string_view value) {
      if (key == "graph_semantics" && value.starts_with(kResolvedEdgePrefix)) found = true;
    });
    return found;
  };
  return reading;
}

// Wraps the Json reply by reference and passes it on within this call, so the lambdas do not
// outlive it. The reply is its own reasons holder; downgrade_reasons copes with one that is not an
// object.
std::optional<EvidenceGaps> build_evidence_gaps(std::string_view tool, const EvidenceCensusInput& census,
                                                Json& reply) {
  ReplyReading reading;
  reading.collect_strings = [&reply](CollectSetStrings& context) {
    if (reply.is_object()) json_object_collect_set_strings(reply, context);
    else collect_set_strings(context, reply);
  };
  reading.resolved_edge_traversal = [&reply] { return is_resolved_edge_traversal(reply); };
  reading.reasons_holder = &reply;
  return build_evidence_gaps(tool, census, reading);
}

std::optional<EvidenceGaps> build_evidence_gaps(std::string_view tool, const EvidenceCensusInput& census,
                                                const ReplyReading& reply) {
  if (tool == "read_code") return std::nullopt;
  // False both for a count of 0 and for no count at all; the difference matters only to the census
  // wording below.
  const bool partial_in_index = census.in_index && *census.in_index > 0;

  EvidenceGaps gaps;
  if (!census.sources.empty()) {
    std::unordered_set<std::string> paths;
    for (const auto& s : census.sources) paths.insert(s.path);
    std::set<std::string> named;
    // Holds pointers to the two local sets: `paths` is what to look for, `named` receives those
    // the reply mentions. It must not be kept beyond this block.
    CollectSetStrings context{&paths, &named};
    reply.collect_strings(context);
    if (partial_in_index) {
      gaps.partial_sources.emplace();
      for (const auto& s : census.sources)
        if (named.contains(s.path)) gaps.partial_sources->push_back(s);
    }
  } else if (partial_in_index) {
    // Partial sources exist but none are listed. The list must still be present, since the first
    // line below dereferences it whenever partial_in_index is true.
    gaps.partial_sources.emplace();
  }
  gaps.partial_sources_in_index = census.in_index;
  gaps.partial_sources_truncated = census.truncated;
  gaps.partial_sources_unmeasured = census.unmeasured_projects;
  gaps.unmeasured_population = census.unmeasured_population;
  gaps.unmeasured_population_probe_capped = census.probe_capped;
  // The reply is searched only when there are fallback symbols to disclose; in a reply that is no
  // such traversal they are left out.
  if (!census.name_fallback.empty() && reply.resolved_edge_traversal())
    gaps.unfollowed_name_fallback = census.name_fallback;

  // This tool gets a census even when nothing is wrong, so the early return below does not apply
  // to it.
  if (tool == "resolution_gaps") {
    PartialSourceCensus c;
    c.unmeasured = census.unmeasured_projects;
    if (census.in_index) {
      c.sources = census.sources;
      c.total = *census.in_index;
      c.cap = kPartialSourceCensusCap;
      c.truncated = census.truncated;
      // A count of 3 selects the kCensusAll text and a count of 0 kCensusZero; without a count the
      // other branch uses kCensusUnmeasured and leaves the figures unset.
      c.semantics = std::string(*census.in_index > 0 ? texts::kCensusAll : texts::kCensusZero);
    } else {
      c.semantics = std::string(texts::kCensusUnmeasured);
    }
    gaps.partial_source_census = std::move(c);
  }

  // Fallback symbols are tested through `gaps`, after the traversal check, so ones that were left
  // out do not keep the block alive. A truncated or capped flag alone does not either.
  if (!partial_in_index && census.unmeasured_projects.empty() && census.unmeasured_population.empty() &&
      !gaps.partial_source_census && gaps.unfollowed_name_fallback.empty())
    return std::nullopt;

  // Comes after the early return, so a reply is not rewritten without a block that says so.
  // Unmeasured symbols alone do not downgrade; it takes partial sources or a project that could
  // not be measured.
  if ((tool == "safe_delete" || tool == "check_rename") &&
      (partial_in_index || !census.unmeasured_projects.empty()))
    gaps.downgraded = reply.reasons_holder ? downgrade_reasons(tool, *reply.reasons_holder) : std::nullopt;

  std::vector<std::string> lines;
  if (partial_in_index) {
    const std::string count = std::to_string(*census.in_index);
    // With 4 partial sources in the index and none named in the reply, the line says so with "4".
    // Once a census is attached the general line is used instead, its tail pointing to the census.
    if (gaps.partial_sources->empty() && !gaps.partial_source_census)
      lines.push_back(fill(texts::kLineNamedNone, {count}));
    else
      lines.push_back(fill(texts::kLineIndex,
                           {count, gaps.partial_source_census ? texts::kTailCensus : texts::kTailGaps}));
  }
  if (gaps.partial_source_census) lines.emplace_back(texts::kLineCensus);
  if (!census.unmeasured_projects.empty())
    lines.push_back(fill(texts::kLineUnmeasured,
                         {join_items(census.unmeasured_projects, [](const std::string& p) { return p; })}));
  // One line per reason, each in its own words, in the order the reasons
  // first occur.
  std::vector<std::pair<std::string, std::vector<UnmeasuredSymbol>>> by_reason;
  for (const UnmeasuredSymbol& symbol : census.unmeasured_population) {
    auto group = std::find_if(by_reason.begin(), by_reason.end(), [&](const auto& g) { return g.first == symbol.reason; });
    // insert may reallocate the vector and invalidate `group`, so the iterator it returns is taken
    // for the push below.
    if (group == by_reason.end()) group = by_reason.insert(by_reason.end(), {symbol.reason, {}});
    group->second.push_back(symbol);
  }
  for (const auto& [reason, symbols] : by_reason) {
    // A code not known here still gets a line, in the unrecognised wording, so its symbols are not
    // dropped silently.
    const std::string_view text = reason == "no_use_reference_channel" ? texts::kLinePopulation
                                  : reason == "uses_may_be_generated"  ? texts::kLineGenerated
                                                                       : texts::kLineUnrecognisedReason;
    // Two symbols read as "`Foo` (a struct), `bar` (a function)" inside the one line for their
    // reason.
    lines.push_back(fill(text, {join_items(symbols, [](const auto& s) { return "`" + s.name + "` (a " + s.kind + ")"; })}));
  }
  if (!gaps.unfollowed_name_fallback.empty())
    lines.push_back(fill(texts::kLineFallback, {join_items(gaps.unfollowed_name_fallback, [](const auto& s) {
                                                  return "`" + s.name + "` (a " + s.kind + ") x" +
                                                         std::to_string(s.count);
                                                })}));
  if (gaps.downgraded) {
    // An empty list means the reason was added without removing a verdict, and the sentence then
    // says "nothing" instead of leaving a hole.
    std::string removed = gaps.downgraded->removed_reasons.empty()
                              ? std::string("nothing")
                              : join_items(gaps.downgraded->removed_reasons,
                                           [](const std::string& r) { return "`" + r + "`"; });
    lines.push_back(fill(texts::kLineDowngrade, {tool, removed, gaps.downgraded->added_reason}));
  }
  // Each finding that gets past the early return adds at least one line, so the joined text has
  // content; the space goes only between lines.
  for (const std::string& line : lines) {
    if (!gaps.semantics.empty()) gaps.semantics += ' ';
    gaps.semantics += line;
  }
  return gaps;
}

}  // namespace vossik::mcp_server
