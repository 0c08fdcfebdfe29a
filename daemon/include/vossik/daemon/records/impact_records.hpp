// Records of the graph and resolution analyses: change impact, dependency
// paths, symbol identity and resolution gaps, each with its wire form
// (`wire_fields.hpp`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// Pairs plain aggregates with compile-time field tables that carry them to the wire and back. Each
// struct only holds values; the `WireRecord` specialization after it ties member pointers to keys
// and says when a key is written and how a missing one is read. Small rows come first and are
// nested by value in the replies: `PathHop`, for one, serves both the change impact and the
// dependency answer. Nothing here fills a record or checks one member against another, so keeping
// counts, lists and flags consistent is up to the code that builds the reply.
struct ImpactSymbol {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::string package;
  std::uint32_t depth = 0;
  std::string role;
  bool exported = false;
};

// A full specialization, so its base is not a dependent type and `R`, the record type, is found
// without qualification. It has to be declared before any code that would instantiate
// `WireRecord<ImpactSymbol>`; a specialization that comes later makes the program ill-formed.
template <>
struct WireRecord<ImpactSymbol> : WireTable<ImpactSymbol> {
  static constexpr std::string_view name = "ImpactSymbol";
  // The tuple order is the member order on the wire. Where a record travels as an array, position
  // alone identifies a member, so inserting a field in the middle shifts every later one. A struct
  // member with no entry here is not written by the table.
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::package>("package"),
      field<&R::depth>("depth"),
      field<&R::role>("role"),
      field<&R::exported>("exported"),
  };
};

struct ImpactTest {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::uint32_t start_line = 0;
  std::string lang;
};

template <>
struct WireRecord<ImpactTest> : WireTable<ImpactTest> {
  static constexpr std::string_view name = "ImpactTest";
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::lang>("lang"),
  };
};

struct PackageTestRoleFiles {
  std::string package;
  std::uint64_t files = 0;
};

template <>
struct WireRecord<PackageTestRoleFiles> : WireTable<PackageTestRoleFiles> {
  static constexpr std::string_view name = "PackageTestRoleFiles";
  static constexpr auto fields = std::tuple{
      field<&R::package>("package"),
      field<&R::files>("files"),
  };
};

struct TestRolePopulation {
  std::vector<PackageTestRoleFiles> packages;
  // Set by the builder: the record does not derive it from the `files` counts inside `packages`.
  std::uint64_t files = 0;
  std::uint64_t files_reached = 0;
  std::string semantics;
};

template <>
struct WireRecord<TestRolePopulation> : WireTable<TestRolePopulation> {
  static constexpr std::string_view name = "TestRolePopulation";
  // No entry has an omit rule, so an empty `packages` list is still written. A reply without this
  // census leaves out the whole record through `kOmitAbsent` on `test_role_population`.
  static constexpr auto fields = std::tuple{
      field<&R::packages>("packages"),
      field<&R::files>("files"),
      field<&R::files_reached>("files_reached"),
      field<&R::semantics>("semantics"),
  };
};

struct PathHop {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  // Absent differs from zero: a hop of weight 0 is written with `weight` 0, a hop without a value
  // has no `weight` key.
  std::optional<std::uint32_t> weight;
};

template <>
struct WireRecord<PathHop> : WireTable<PathHop> {
  static constexpr std::string_view name = "PathHop";
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::weight>("weight", kOmitAbsent),
  };
};

struct ChangeImpactResp {
  std::vector<std::int64_t> seeds;
  std::vector<std::int64_t> missing_seeds;
  std::vector<ImpactSymbol> affected;
  // Held apart from `affected`, so that a shortened list can still be sent with the full number;
  // code that trims the list must leave this count alone.
  std::uint64_t total_affected = 0;
  std::optional<std::uint64_t> affected_matching_filter;
  std::string role_filter_applied;
  std::uint64_t production_count = 0;
  std::uint64_t test_count = 0;
  std::vector<ImpactTest> test_role_dependents;
  std::vector<std::string> test_role_files;
  std::optional<TestRolePopulation> test_role_population;
  std::vector<std::int64_t> no_test_role_dependents;
  // One inner list per path. The omit rule looks at the outer list only: no paths drops the key,
  // while a single path without hops is still written as `[[]]`.
  std::vector<std::vector<PathHop>> witness_paths;
  bool truncated = false;
  bool affected_truncated = false;
  // Zero means that no depth bound is reported; it drops this key and, through `depth_bounded`,
  // `depth_limited` too.
  std::uint32_t max_depth_applied = 0;
  std::optional<bool> depth_limited;
  std::uint64_t stale_edges = 0;
  std::uint64_t consulted_files = 0;
  std::uint64_t unresolved_refs_in_scope = 0;
  std::optional<double> resolution_rate_pct;
  std::string graph_semantics;
};

template <>
struct WireRecord<ChangeImpactResp> : WireTable<ChangeImpactResp> {
  static constexpr std::string_view name = "ChangeImpactResp";
  // The matching count belongs to the filter, and the depth answer to the
  // depth bound: each is written only beside it.
  static constexpr bool filter_reported(const R& r) { return !r.role_filter_applied.empty(); }
  // With `max_depth_applied` 3, both the bound and `depth_limited` are written; with 0, neither
  // is, even if `depth_limited` holds a value. The test must stay in step with `kOmitZero` on
  // `max_depth_applied`, or one key could appear without the other.
  static constexpr bool depth_bounded(const R& r) { return r.max_depth_applied != 0; }
  // The initializer of a static member sees only names declared above it, so both predicates have
  // to stay before this table. Their addresses are taken here, not their results: each is asked
  // about the record being written. `affected_matching_filter` has to pass two tests, a filter
  // that is set and a count that is present. `uncovered_seeds` is a second name for
  // `no_test_role_dependents`, so no other entry may use it.
  static constexpr auto fields = std::tuple{
      field<&R::seeds>("seeds"),
      field<&R::missing_seeds>("missing_seeds", kOmitEmpty),
      field<&R::affected>("affected"),
      field<&R::total_affected>("total_affected"),
      field<&R::affected_matching_filter>("affected_matching_filter", kOmitAbsent).only_if(&filter_reported),
      field<&R::role_filter_applied>("role_filter_applied", kOmitEmpty),
      field<&R::production_count>("production_count"),
      field<&R::test_count>("test_count"),
      field<&R::test_role_dependents>("test_role_dependents", kAlways, kMissingIsDefault),
      field<&R::test_role_files>("test_role_files", kAlways, kMissingIsDefault),
      field<&R::test_role_population>("test_role_population", kOmitAbsent),
      field<&R::no_test_role_dependents>("no_test_role_dependents", kOmitEmpty).also_named("uncovered_seeds"),
      field<&R::witness_paths>("witness_paths", kOmitEmpty),
      field<&R::truncated>("truncated"),
      field<&R::affected_truncated>("affected_truncated", kOmitFalse),
      field<&R::max_depth_applied>("max_depth_applied", kOmitZero),
      field<&R::depth_limited, read_as::Present>("depth_limited").only_if(&depth_bounded),
      field<&R::stale_edges>("stale_edges", kOmitZero),
      field<&R::consulted_files>("consulted_files"),
      field<&R::unresolved_refs_in_scope>("unresolved_refs_in_scope"),
      field<&R::resolution_rate_pct, read_as::Present>("resolution_rate_pct"),
      field<&R::graph_semantics>("graph_semantics", kAlways, kMissingIsDefault),
  };
};

struct ExplainDependencyResp {
  bool found = false;
  std::string direction;
  std::vector<PathHop> hops;
  std::vector<std::int64_t> missing;
  // Optional, so that a file without a rate is not mistaken for one where 0 percent resolved.
  std::optional<double> from_file_resolution_pct;
  std::optional<double> to_file_resolution_pct;
  std::uint64_t stale_edges = 0;
  std::string graph_semantics;
};

template <>
struct WireRecord<ExplainDependencyResp> : WireTable<ExplainDependencyResp> {
  static constexpr std::string_view name = "ExplainDependencyResp";
  // `hops` is written even when empty, so a reply with `found` false still has the list. An empty
  // `missing` and a zero `stale_edges` leave no key.
  static constexpr auto fields = std::tuple{
      field<&R::found>("found"),
      field<&R::direction>("direction"),
      field<&R::hops>("hops"),
      field<&R::missing>("missing", kOmitEmpty),
      field<&R::from_file_resolution_pct, read_as::Present>("from_file_resolution_pct"),
      field<&R::to_file_resolution_pct, read_as::Present>("to_file_resolution_pct"),
      field<&R::stale_edges>("stale_edges", kOmitZero),
      field<&R::graph_semantics>("graph_semantics", kAlways, kMissingIsDefault),
  };
};

struct HandleCandidate {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::optional<std::string> signature;
};

template <>
struct WireRecord<HandleCandidate> : WireTable<HandleCandidate> {
  static constexpr std::string_view name = "HandleCandidate";
  // `signature` has no key when absent, and `kMissingInObject` accepts that gap in the object
  // form. The five entries before it have neither an omit rule nor a missing rule.
  static constexpr auto fields = std::tuple{
      field<&R::symbol_id>("symbol_id"),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::path>("path"),
      field<&R::start_line>("start_line"),
      field<&R::signature>("signature", kOmitAbsent, kMissingInObject),
  };
};

struct HandleResolution {
  std::string status;
  // Absent unless one symbol is named; id 0 would still be written, because the omit rule tests
  // presence and not the value.
  std::optional<std::int64_t> symbol_id;
  std::optional<std::string> evidence;
  std::vector<HandleCandidate> candidates;
};

template <>
struct WireRecord<HandleResolution> : WireTable<HandleResolution> {
  static constexpr std::string_view name = "HandleResolution";
  static constexpr auto fields = std::tuple{
      field<&R::status>("status"),
      field<&R::symbol_id>("symbol_id", kOmitAbsent, kMissingInObject),
      field<&R::evidence>("evidence", kOmitAbsent, kMissingInObject),
      field<&R::candidates>("candidates", kOmitEmpty),
  };
};

struct GapSummaryRow {
  std::string lang;
  std::string ref_kind;
  bool qualifier_captured = false;
  std::uint64_t total = 0;
  std::uint64_t resolved = 0;
  // Optional here, while `KindResolution` holds a plain double: a summary row can state that it
  // has no percentage, where the other type would show 0.
  std::optional<double> resolved_pct;
};

template <>
struct WireRecord<GapSummaryRow> : WireTable<GapSummaryRow> {
  static constexpr std::string_view name = "GapSummaryRow";
  static constexpr auto fields = std::tuple{
      field<&R::lang>("lang"),
      field<&R::ref_kind>("ref_kind"),
      field<&R::qualifier_captured>("qualifier_captured"),
      field<&R::total>("total"),
      field<&R::resolved>("resolved"),
      field<&R::resolved_pct, read_as::Present>("resolved_pct", kAlways, kMissingIsDefault),
  };
};

struct GapName {
  std::string name;
  std::string lang;
  std::string ref_kind;
  std::string reason;
  std::uint64_t count = 0;
  std::string example_path;
  std::uint32_t example_line = 0;
};

template <>
struct WireRecord<GapName> : WireTable<GapName> {
  static constexpr std::string_view name = "GapName";
  static constexpr auto fields = std::tuple{
      field<&R::name>("name"),
      field<&R::lang>("lang"),
      field<&R::ref_kind>("ref_kind"),
      field<&R::reason>("reason"),
      field<&R::count>("count"),
      field<&R::example_path>("example_path"),
      field<&R::example_line>("example_line"),
  };
};

struct GapScope {
  // An absent `lang` or `path_glob` leaves no key. An empty string is a present value and is
  // written, so clear an unused filter with `std::nullopt`, not with `""`.
  std::optional<std::string> lang;
  std::optional<std::string> path_glob;
  bool exclude_tests = false;
  std::uint64_t test_refs_excluded = 0;
  std::uint64_t test_refs_excluded_unresolved = 0;
  std::string semantics;
};

template <>
struct WireRecord<GapScope> : WireTable<GapScope> {
  static constexpr std::string_view name = "GapScope";
  static constexpr auto fields = std::tuple{
      field<&R::lang>("lang", kOmitAbsent),
      field<&R::path_glob>("path_glob", kOmitAbsent),
      field<&R::exclude_tests>("exclude_tests"),
      field<&R::test_refs_excluded>("test_refs_excluded"),
      field<&R::test_refs_excluded_unresolved>("test_refs_excluded_unresolved"),
      field<&R::semantics>("semantics"),
  };
};

struct DynamicInfluence {
  std::uint64_t builtin_only = 0;
  std::uint64_t dynamic_endpoint = 0;
  std::uint64_t dynamic_influenced = 0;
  std::uint64_t not_reported = 0;
  std::vector<std::string> components;
  std::string semantics;
};

template <>
struct WireRecord<DynamicInfluence> : WireTable<DynamicInfluence> {
  static constexpr std::string_view name = "DynamicInfluence";
  // The four counts are written even at zero; only the list and the text disappear when empty.
  static constexpr auto fields = std::tuple{
      field<&R::builtin_only>("builtin_only"),
      field<&R::dynamic_endpoint>("dynamic_endpoint"),
      field<&R::dynamic_influenced>("dynamic_influenced"),
      field<&R::not_reported>("not_reported"),
      field<&R::components>("components", kOmitEmpty),
      field<&R::semantics>("semantics", kOmitEmpty),
  };
};

struct ResolutionGapsResp {
  std::vector<GapSummaryRow> summary;
  std::string qualifier_semantics;
  // `KindResolution` is declared in `status_records.hpp` and also used by `Stats`, so a change to
  // its table alters both replies.
  std::vector<KindResolution> by_kind;
  std::vector<GapName> top_unresolved;
  std::uint64_t qualified_unresolved_refs = 0;
  // Absent and 0 are different answers: 0 is written as a count, absent leaves the key out.
  std::optional<std::uint64_t> unresolved_import_refs;
  std::uint64_t receiver_unbound_refs = 0;
  std::uint64_t missing_receiver_refs = 0;
  std::uint64_t ambiguous_refs = 0;
  std::uint64_t no_candidate_refs = 0;
  std::uint64_t unreachable_unique_refs = 0;
  std::uint64_t single_candidate_method_calls = 0;
  std::optional<ResolverDegradation> resolver_degradation;
  std::optional<GapScope> scope;
  std::optional<DynamicInfluence> dynamic_influence;
  std::optional<std::uint64_t> name_asserted_refs;
};

template <>
struct WireRecord<ResolutionGapsResp> : WireTable<ResolutionGapsResp> {
  static constexpr std::string_view name = "ResolutionGapsResp";
  // Entries marked `kAlways, kMissingIsDefault` are written every time but may be missing on
  // reading: a reply without `by_kind` yields an empty list, one without `receiver_unbound_refs`
  // yields 0. The optional members at the end leave no key when unset, so a reader cannot rely on
  // finding them.
  static constexpr auto fields = std::tuple{
      field<&R::summary>("summary"),
      field<&R::qualifier_semantics>("qualifier_semantics", kOmitEmpty),
      field<&R::by_kind>("by_kind", kAlways, kMissingIsDefault),
      field<&R::top_unresolved>("top_unresolved"),
      field<&R::qualified_unresolved_refs>("qualified_unresolved_refs", kAlways, kMissingIsDefault),
      field<&R::unresolved_import_refs>("unresolved_import_refs", kOmitAbsent),
      field<&R::receiver_unbound_refs>("receiver_unbound_refs", kAlways, kMissingIsDefault),
      field<&R::missing_receiver_refs>("missing_receiver_refs"),
      field<&R::ambiguous_refs>("ambiguous_refs"),
      field<&R::no_candidate_refs>("no_candidate_refs"),
      field<&R::unreachable_unique_refs>("unreachable_unique_refs"),
      field<&R::single_candidate_method_calls>("single_candidate_method_calls"),
      field<&R::resolver_degradation>("resolver_degradation", kOmitAbsent),
      field<&R::scope>("scope", kOmitAbsent),
      field<&R::dynamic_influence>("dynamic_influence", kOmitAbsent),
      field<&R::name_asserted_refs>("name_asserted_refs", kOmitAbsent),
  };
};

}  // namespace vossik::daemon
