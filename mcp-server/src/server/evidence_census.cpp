/*
 * Works out what a reply has to disclose about incomplete evidence. The entry points at the end
 * gather the symbols a call was about and hand them to collect_partial_source_census, which asks
 * the fan-out projects for partial sources and the routed project for each symbol's row;
 * build_evidence_gaps turns that into the disclosure. Partial sources go through a cache shared by
 * the server's calls and guarded by its own mutex, and symbol rows through the running call's own
 * store, so a settled index is not asked twice for the same state.
 */
#include "server/evidence_census_internal.hpp"

#include <algorithm>

#include "server/call_pipeline_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

// An unsigned value beyond the signed range is refused instead of wrapping to a negative id:
// 9223372036854775808 gives none. The unsigned test sits inside the integer test because the JSON
// library counts unsigned numbers as integers too. Fractions, booleans and null give none.
std::optional<std::int64_t> census_id(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_string()) return platform::parse_i64_strict(value.get_ref<const std::string&>());
  return std::nullopt;
}

// The comparison is made before the addition, so nothing can wrap: with a one below the maximum
// and b = 2, a exceeds UINT64_MAX - 2 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A project's partial sources. Within a tool call that has read exactly one
// revision of the project's index, the answer last read at that revision is
// reused: asking again would read the same committed state and add nothing
// new to the call's evidence.
Result<std::optional<daemon::PartialSources>> partial_sources_of(const IndexServer& server,
                                                                 const FanOutTarget& target) {
  if (!target.backend) return Error("no backend");
  auto root = server.roots.find(target.name);
  // Without a known root the call's reads cannot be matched to this project, so the cache is
  // bypassed in both directions.
  if (root == server.roots.end()) return target.backend->partial_sources();
  CensusCache& cache = server.census_cache;
  if (auto read = revision_read_in_this_call(root->second)) {
    // The lock covers just the map lookup and is released before the project is asked, so a slow
    // answer does not hold up other calls. Two calls may then ask at once, and the later one to
    // finish replaces the entry.
    std::lock_guard<std::mutex> lock(cache.mu);
    auto kept = cache.entries.find(target.name);
    if (kept != cache.entries.end() && kept->second.key == read->first && kept->second.revision == read->second)
      return kept->second.answer;
  }
  auto answer = target.backend->partial_sources();
  // Kept only when the call's evidence shows that the answer came from one
  // revision: the call read nothing else of this index.
  if (answer.ok()) {
    // The revision is looked up again because the query itself may have added one to the call's
    // evidence. If the call has now seen two, the answer cannot be tied to either and is not kept.
    if (auto read = revision_read_in_this_call(root->second)) {
      std::lock_guard<std::mutex> lock(cache.mu);
      cache.entries.insert_or_assign(target.name, CensusCache::Entry{read->first, read->second, *answer});
    }
  }
  return answer;
}

}  // namespace

// Works as a filter: values that are no id are skipped without an error, and lists are read one
// level deep. For example {"symbol_id":"7","symbol_ids":[7,3]} collects 7, 7, 3 and returns 3, 7.
std::vector<std::int64_t> census_argument_ids(const Json* arguments) {
  std::vector<std::int64_t> ids;
  if (arguments == nullptr || !arguments->is_object()) return ids;
  // `target` is deliberately not read: it names paths as often as symbols.
  for (const char* key : {"symbol_id", "symbol_ids", "id", "from", "to"}) {
    auto member = arguments->find(key);
    if (member == arguments->end()) continue;
    if (member->is_array()) {
      for (const Json& element : *member)
        if (auto id = census_id(element)) ids.push_back(*id);
    } else if (auto id = census_id(*member)) {
      ids.push_back(*id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

EvidenceCensusInput collect_partial_source_census(const IndexServer& server, const std::vector<std::int64_t>& ids,
                                                  const std::optional<std::string>& project) {
  EvidenceCensusInput census;
  bool measured = false;
  std::uint64_t total = 0;
  for (const FanOutTarget& target : collect_fan_out_targets(server)) {
    auto answer = partial_sources_of(server, target);
    // A project that answers without a value counts as unmeasured just like one that fails, so
    // silence is not taken for zero partial sources.
    if (!answer.ok() || !answer->has_value()) {
      census.unmeasured_projects.push_back(target.name);
      continue;
    }
    const daemon::PartialSources& sources = **answer;
    measured = true;
    total = saturating_add(total, sources.total);
    // The total can exceed the rows sent: 40 reported with 25 listed marks the census truncated,
    // while the sum still counts 40.
    if (sources.sources.size() < sources.total) census.truncated = true;
    for (const daemon::PartialSource& source : sources.sources)
      census.sources.push_back(ProjectPartialSource{source.path, target.name, source.diagnostics});
  }
  // Stays unset when no project answered, which keeps "not measured" apart from a measured zero.
  if (measured) census.in_index = total;
  if (ids.empty()) return census;

  // Set before routing, so the cap is reported even when the project cannot be routed and no
  // symbol is looked up.
  census.probe_capped = ids.size() > kCensusSymbolLimit;
  auto routed = route_project(server, project);
  if (!routed.ok()) return census;
  daemon::IndexBackend& backend = *routed->backend;
  const std::size_t n = std::min(ids.size(), kCensusSymbolLimit);
  for (std::size_t i = 0; i < n; ++i) {
    auto found = symbol_row_in_call(backend, routed->root, ids[i]);
    if (!found.ok() || !found->has_value()) continue;
    const daemon::SymbolRow& row = **found;
    if (row.name_fallback_unmeasured)
      census.unmeasured_population.push_back(UnmeasuredSymbol{ids[i], row.name, row.kind, *row.name_fallback_unmeasured});
    if (row.name_fallback_count && *row.name_fallback_count > 0)
      census.name_fallback.push_back(NameFallbackSymbol{ids[i], row.name, row.kind, *row.name_fallback_count});
  }
  return census;
}

namespace {

// The census of the symbols the call was about: its arguments' and the
// reply's `resolved_symbol` (nullptr: none).
EvidenceCensusInput census_of_call(const IndexServer& server, const Json* arguments, const Json* resolved) {
  std::optional<std::string> project;
  if (arguments != nullptr && arguments->is_object()) {
    auto member = arguments->find("project");
    if (member != arguments->end() && member->is_string()) project = member->get<std::string>();
  }
  std::vector<std::int64_t> ids = census_argument_ids(arguments);
  if (resolved != nullptr && resolved->is_object()) {
    if (auto id = resolved->find("id"); id != resolved->end() && id->is_number_integer()) {
      if (auto value = census_id(*id); value && std::find(ids.begin(), ids.end(), *value) == ids.end())
        ids.push_back(*value);
    }
    // The project named by the resolved symbol overrides the argument, because ids are looked up
    // in a single project and this one belongs to the symbol the reply is about.
    if (auto p = resolved->find("project"); p != resolved->end() && p->is_string()) project = p->get<std::string>();
  }
  return collect_partial_source_census(server, ids, project);
}

}  // namespace

std::optional<EvidenceGaps> evidence_gaps_census(const IndexServer& server, std::string_view tool, Json& reply,
                                                 const Json* arguments) {
  auto resolved = reply.find("resolved_symbol");
  EvidenceCensusInput census = census_of_call(server, arguments, resolved != reply.end() ? &*resolved : nullptr);
  return build_evidence_gaps(tool, census, reply);
}

std::optional<EvidenceGaps> evidence_gaps_census_of_text(const IndexServer& server, std::string_view tool,
                                                         std::string_view text, const ReplyTextScan& scan,
                                                         const Json* arguments) {
  std::optional<Json> resolved;
  if (const ReplyTextMember* member = scan.find("resolved_symbol")) {
    core::JsonReadOptions options;
    options.max_depth = SIZE_MAX;  // the scan bounded the whole text's nesting
    auto read = core::read_json(member->value, options);
    // A member that cannot be parsed is treated as absent, and the census goes on with the
    // argument ids alone.
    if (read.ok()) resolved = std::move(read.value());
  }
  EvidenceCensusInput census = census_of_call(server, arguments, resolved ? &*resolved : nullptr);
  return build_evidence_gaps(tool, census, reply_text_reading(text));
}

std::optional<Json> evidence_gaps_for_reply(const IndexServer& server, std::string_view origin, const Json& object) {
  // The census may rewrite `reasons` in the object it is given, so it works on a copy and the
  // caller's object stays as it was.
  Json copy = object;
  auto gaps = evidence_gaps_census(server, origin, copy, nullptr);
  if (!gaps) return std::nullopt;
  auto written = partial_sources_to_json(*gaps);
  if (!written.ok()) return std::nullopt;
  return std::move(written).value();
}

}  // namespace vossik::mcp_server
