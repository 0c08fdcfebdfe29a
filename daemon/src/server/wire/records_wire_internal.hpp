// The wire form of every result record: one JSON object per record, members
// in declared order, each member under its own omission rule (always; left
// out when absent, empty, false or zero), tagged variants with `state` first,
// positional replies as arrays. Conversion cannot fail.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::daemon::wire {

using Json = nlohmann::ordered_json;

// Symbols, files, imports and search.
Json to_wire(const SymbolRow& row);
Json to_wire(const std::optional<SymbolRow>& row);  // null when absent
Json to_wire(const SymbolPage& page);               // [rows, total]
Json to_wire(const RankedSymbol& row);
Json to_wire(const FileRow& row);
Json to_wire(const FileListRow& row);
Json to_wire(const FileListPage& page);  // [rows, total]
Json to_wire(const ImportRow& row);
Json to_wire(const ImportPage& page);  // [rows, total]
Json to_wire(const TokenTier& tier);
Json to_wire(const SymbolSearch& search);
Json to_wire(const ScopeAmbiguity& ambiguity);
Json to_wire(const ImportersReply& reply);
Json to_wire(const SymbolNames& names);
Json to_wire(const FileClaim& claim);
Json to_wire(const FactsState& facts);
Json to_wire(const OverlapSymbol& symbol);
Json to_wire(const FileOverlap& overlap);
Json to_wire(const MatchLine& line);
Json to_wire(const EnclosingSymbol& symbol);
Json to_wire(const MatchEnclosure& enclosure);
Json to_wire(const FileMatches& matches);
Json to_wire(const TextHit& hit);
Json to_wire(const TextHitPage& page);             // [rows, total]
Json to_wire(const ReferencedSymbol& symbol);      // [name, kind, ref_count]

// References and refactoring evidence.
Json to_wire(const RefInfluence& influence);
Json to_wire(const RefRow& row);
Json to_wire(const RefCounts& counts);
Json to_wire(const RefsReply& reply);
Json to_wire(const CallersReply& reply);
Json to_wire(const CalleesPage& page);  // [rows, total, unresolved]
Json to_wire(const UseHandle& handle);
Json to_wire(const EvidenceChannel& channel);
Json to_wire(const UncoveredOccurrence& occurrence);
Json to_wire(const TextCandidateWindow& window);
Json to_wire(const MemberCensusBasis& basis);
Json to_wire(const SafeDeleteResp& resp);
Json to_wire(const std::optional<SafeDeleteResp>& resp);  // null when absent
Json to_wire(const CheckRenameResp& resp);
Json to_wire(const std::optional<CheckRenameResp>& resp);  // null when absent

// Status and health.
Json to_wire(const ParseErrorFile& file);
Json to_wire(const WithheldGrantCensus& census);
Json to_wire(const LangResolution& row);
Json to_wire(const KindResolution& row);
Json to_wire(const ResolveStageBudget& budget);
Json to_wire(const ResolveProgress& progress);
Json to_wire(const std::optional<ResolveProgress>& progress);  // null when absent
Json to_wire(const WriterBlocked& blocked);
Json to_wire(const Stats& stats);
Json to_wire(const ActivationIdentity& identity);
Json to_wire(const Health& health);
Json to_wire(const LaggingPath& path);
Json to_wire(const ResolutionPending& pending);
Json to_wire(const Freshness& freshness);
Json to_wire(const std::optional<Freshness>& freshness);  // null when absent
Json to_wire(const FileResolution& row);
Json to_wire(const PartialSources& sources);
Json to_wire(const std::optional<PartialSources>& sources);  // null when absent
Json to_wire(const PathClaim& claim);
Json to_wire(const PathClaims& claims);
Json to_wire(const std::optional<PathClaims>& claims);  // null when absent
Json to_wire(const ContentRevision& revision);
Json to_wire(const std::optional<ContentRevision>& revision);  // null when absent

// Plug-in activation and package state.
Json to_wire(const SkippedStage& stage);
Json to_wire(const ResolverDegradation& degradation);
Json to_wire(const WorkerContainment& containment);
Json to_wire(const ActivationDisclosure& disclosure);
Json to_wire(const DuplicatePackageId& duplicate);
Json to_wire(const ClaimPresence& claim);
Json to_wire(const ActivationOffer& offer);
Json to_wire(const SilentEnable& enable);
Json to_wire(const ExtensionCoverage& coverage);
Json to_wire(const BlindSymbolKind& kind);
Json to_wire(const CountBasis& basis);

// Impact, dependency paths, identity and resolution gaps.
Json to_wire(const ImpactSymbol& symbol);
Json to_wire(const ImpactTest& test);
Json to_wire(const PackageTestRoleFiles& package);
Json to_wire(const TestRolePopulation& population);
Json to_wire(const PathHop& hop);
Json to_wire(const ChangeImpactResp& resp);
Json to_wire(const ExplainDependencyResp& resp);
Json to_wire(const HandleCandidate& candidate);
Json to_wire(const HandleResolution& resolution);
Json to_wire(const GapSummaryRow& row);
Json to_wire(const GapName& name);
Json to_wire(const GapScope& scope);
Json to_wire(const DynamicInfluence& influence);
Json to_wire(const ResolutionGapsResp& resp);

// A list of records.
template <class T>
Json to_wire(const std::vector<T>& items) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(items.size());
  for (const T& item : items) arr.push_back(to_wire(item));
  return arr;
}

}  // namespace vossik::daemon::wire
