// The conformance run and its gates.
#include "vossik/indexer/generations/conformance.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vossik/abi/build_identity.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/expectation.hpp"
#include "vossik/package/grading.hpp"
#include "vossik/package/manifest.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;
namespace ps = plugin_supervisor;

namespace {

bool same_span(const std::optional<abi::ByteSpan>& a, const std::optional<abi::ByteSpan>& b) { return a == b; }

// Compares two extractions position by position, so the same facts in a different order count as
// different. The sizes are compared first, which lets the loops index both sides with one counter.
// A field added to the decoded facts must be added here too, or a difference in it will go
// unnoticed.
bool same_facts(const abi::DecodedFacts& a, const abi::DecodedFacts& b) {
  if (a.symbols.size() != b.symbols.size() || a.refs.size() != b.refs.size() || a.imports.size() != b.imports.size() ||
      a.diagnostics.size() != b.diagnostics.size() || a.granted_roles != b.granted_roles ||
      a.derived_names != b.derived_names || a.source_hash != b.source_hash)
    return false;
  for (std::size_t i = 0; i < a.symbols.size(); ++i) {
    const auto& x = a.symbols[i];
    const auto& y = b.symbols[i];
    if (x.name != y.name || x.signature != y.signature || x.doc != y.doc || x.parent != y.parent || x.kind != y.kind ||
        x.visibility != y.visibility || x.span_start != y.span_start || x.span_end != y.span_end ||
        x.name_start != y.name_start || x.name_end != y.name_end || !same_span(x.region, y.region) ||
        x.marked != y.marked || x.file_named != y.file_named)
      return false;
  }
  for (std::size_t i = 0; i < a.refs.size(); ++i) {
    const auto& x = a.refs[i];
    const auto& y = b.refs[i];
    if (x.name != y.name || x.kind != y.kind || x.span_start != y.span_start || x.span_end != y.span_end ||
        x.rel_qualifier != y.rel_qualifier || !same_span(x.qualifier_span, y.qualifier_span) ||
        !same_span(x.context_span, y.context_span) || x.roles != y.roles || x.qualified != y.qualified ||
        x.derived_name != y.derived_name)
      return false;
  }
  for (std::size_t i = 0; i < a.imports.size(); ++i) {
    const auto& x = a.imports[i];
    const auto& y = b.imports[i];
    if (x.segments != y.segments || x.alias != y.alias || x.span_start != y.span_start || x.span_end != y.span_end)
      return false;
  }
  for (std::size_t i = 0; i < a.diagnostics.size(); ++i) {
    const auto& x = a.diagnostics[i];
    const auto& y = b.diagnostics[i];
    if (x.name != y.name || !same_span(x.span, y.span) || x.code != y.code) return false;
  }
  return true;
}

// Caps rather than wraps: 5000000000 becomes 4294967295, where a plain cast would give 705032704.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

package::StoreRefusal archive_refused_from_refusal(const abi::Refusal& refusal) {
  // Keeps only the reason code, so any further detail in the refusal is dropped.
  return package::StoreRefusal{"archive_refused", std::string(abi::reason_code_str(refusal.reason))};
}

// Builds the list of what a run did not check, so that a pass is not read as covering more than it
// did. Each entry starts with the name of the check it concerns, and entries other than the first
// appear only when their condition holds.
std::vector<std::string> conformance_disclosures(std::size_t fixtures, const std::vector<std::string>& without_expected,
                                                 const std::vector<std::string>& without_decoys,
                                                 const std::vector<std::string>& omitted_tables, bool malformed_source,
                                                 const std::map<std::string, std::uint64_t>& positive_by_component) {
  std::vector<std::string> out;
  // Added unconditionally and kept first, because the staging failure path in run_conformance
  // takes this entry with front().
  out.push_back(fmt::format(
      "{}: the conformance checks list embedded source maps beside source spans, and there is nothing to compare \xE2\x80\x94 the fact "
      "ABI has four record tags and none carries a region, while `activation::EMBEDDED_DISPATCH_SEMANTICS_VERSION` "
      "is 0 (whole-file single-owner routing)",
      "fixture_embedded_source_maps"));
  if (!without_expected.empty())
    out.push_back(fmt::format("{}: {} of {} fixture(s) declare no `expected` file, so their facts were not compared: {}",
                              "fixture_expected_facts", without_expected.size(), fixtures,
                              fmt::join(without_expected, ", ")));
  if (!without_decoys.empty())
    out.push_back(fmt::format(
        "{}: {} graded fixture(s) declare no `[[absent]]` decoy, so nothing there shows the extractor can decline to "
        "emit a fact \xE2\x80\x94 a positive list alone passes just as happily when the extractor emits twice as "
        "much: {}",
        "fixture_negative_assertions", without_decoys.size(), fmt::join(without_decoys, ", ")));
  if (!omitted_tables.empty())
    out.push_back(fmt::format("{}: {} graded fixture(s) omit at least one fact table, and an omitted table is neither "
                              "matched nor bounded: {}",
                              "fixture_fact_tables", omitted_tables.size(), fmt::join(omitted_tables, ", ")));
  if (!malformed_source)
    out.push_back(fmt::format(
        "{}: no fixture declares `malformed_source`, so the malformed-source behaviour the conformance checks name is not covered by this package",
        "fixture_malformed_source"));
  std::vector<std::string> silent;
  // A count of 0 means that no graded fixture expected a fact from the component. With counts a: 3
  // and b: 0, only b is listed, and map order keeps the text the same from run to run.
  for (const auto& [component, count] : positive_by_component)
    if (count == 0) silent.push_back(component);
  if (!silent.empty())
    out.push_back(fmt::format(
        "{}: no fixture asserts a fact for component(s) {} \xE2\x80\x94 nothing here proves they emit useful rows",
        "component_positive_controls", fmt::join(silent, ", ")));
  return out;
}

package::StoreResult<package::Verdict> run_conformance(const fs::path& store_root, std::string_view digest,
                                                       const fs::path& worker, bool derived_names) {
  const package::Store store(store_root);
  auto opened = store.get(digest);
  if (!opened.ok()) return std::move(opened).error();
  const fs::path package_path = package::store_package_path(store_root, digest);
  auto bytes = read_package_bounded(package_path);
  if (!bytes.ok())
    return package::StoreRefusal{"store_unavailable",
                                 fmt::format("reading {}: {}", package_path.string(), abi::refusal_text(bytes.error()))};
  auto container = package::read_container(*bytes);
  if (!container.ok()) return archive_refused_from_refusal(container.error());
  auto manifest = package::read_package_manifest(*container);
  if (!manifest.ok()) return archive_refused_from_refusal(manifest.error());
  // With no fixtures the loop would never run and all_passed would keep its initial true, so this
  // is refused outright.
  if (manifest->fixtures.empty())
    return package::StoreRefusal{
        "conformance_not_gradable",
        fmt::format("{} declares no `[[fixtures]]`, so a conformance run would execute nothing and pass", digest)};

  auto staging_dir = package::create_staging_dir();
  if (!staging_dir.ok())
    return package::StoreRefusal{"store_unavailable", fmt::format("staging directory: {}", staging_dir.error().one_line())};
  StagingDirectory staging(std::move(staging_dir).value());

  package::Verdict verdict;
  verdict.package_digest = std::string(digest);
  verdict.engine = package::host_engine_key();
  verdict.derived_names = derived_names;

  PayloadRequest request;
  request.package_path = package_path;
  request.staging_dir = staging.path();
  request.worker = worker;
  request.verified_digest = opened->digest;
  auto staged = load_package_payload(request, {});
  // A package that cannot be staged counts as a failed run, not as a refusal. The verdict holds a
  // single outcome without an input name, carrying just the reason code, and it is written to the
  // store before returning.
  if (!staged.ok()) {
    verdict.outcome = package::VerdictOutcome::kFailed;
    package::FixtureOutcome o;
    o.refusal = std::string(abi::reason_code_str(staged.error().reason));
    verdict.fixtures.push_back(std::move(o));
    // These arguments satisfy none of the conditional entries, so the call yields only the
    // unconditional one. The entry after it explains why no expectation was compared.
    verdict.not_graded = {conformance_disclosures(0, {}, {}, {}, true, {}).front(),
                          fmt::format("{}: staging failed, so none of the {} declared fixture(s) was extracted and no "
                                      "expectation was compared",
                                      "fixture_expected_facts", manifest->fixtures.size())};
    if (auto failed = package::write_verdict(verdict, store_root, digest)) return *failed;
    return verdict;
  }
  const ActivePackage& active = *staged;

  // Route every fixture before any runs.
  struct Routed {
    std::string language;
    std::string component;
  };
  // Filled in fixture order, so routes[i] belongs to manifest->fixtures[i] in the main loop.
  std::vector<Routed> routes;
  for (const auto& fixture : manifest->fixtures) {
    std::optional<Routed> route;
    // The first claim that takes the input wins, so claim order matters when claims overlap. The
    // language comes from the staged claim and the component from the manifest claim at the same
    // index; that index is capped at the last manifest entry, so with two manifest claims an index
    // of 2 becomes 1.
    for (std::size_t i = 0; i < active.claims.size() && !route; ++i)
      if (package::claim_takes(active.claims[i], fixture.input))
        route = Routed{active.claims[i].language, manifest->claims[std::min(i, manifest->claims.size() - 1)].component};
    // Refuses the whole run before any extraction starts, and no verdict is written.
    if (!route)
      return package::StoreRefusal{
          "conformance_not_gradable",
          fmt::format("fixture `{}` is not claimed by {}, so extracting it would grade nothing this package offers to do",
                      fixture.input, digest)};
    routes.push_back(std::move(*route));
  }

  ps::HostPolicy policy = default_host_policy();
  // Both thresholds are left empty because one supervisor serves all the fixtures, and failures on
  // earlier ones must not decide how a later one is treated.
  policy.restart_failures_before_backoff.reset();
  policy.restart_failures_before_quarantine.reset();
  // The package's own fact limits replace the defaults, and the derived names setting is the same
  // one recorded in the verdict.
  policy.fact_limits = active.fact_limits;
  policy.derived_names = derived_names;
  ps::Supervisor supervisor = ps::new_supervisor(worker, policy);
  const ps::GrammarSpec grammar{active.grammar_path, active.grammar_exported_name, active.ts_abi_min, active.ts_abi_max};

  bool all_passed = true;
  std::vector<std::string> without_expected, without_decoys, omitted_tables;
  bool malformed = false;
  std::map<std::string, std::uint64_t> positive;
  // Seeding each component with 0 lets one without any graded facts show up in the disclosures;
  // without it, the component would be missing from the map. A component named by several claims
  // is entered once.
  for (const auto& decl : manifest->claims) positive.emplace(decl.component, 0);

  // Each pass adds exactly one outcome, whichever branch it leaves by, so the outcomes follow the
  // fixture order of the manifest.
  for (std::size_t i = 0; i < manifest->fixtures.size(); ++i) {
    const auto& fixture = manifest->fixtures[i];
    const Routed& route = routes[i];
    const auto* input = package::container_entry(*container, fixture.input);
    // Reported under the fixture that names the missing entry, and the run goes on with the rest.
    if (!input) {
      verdict.fixtures.push_back(package::fixture_outcome_from_reason(fixture.input, route.language, "package.entry_missing"));
      all_passed = false;
      continue;
    }
    const std::string source(input->payload);
    auto first = ps::supervise_call(supervisor, active.digest, active.extractor_module, grammar, fixture.input, source);
    // No facts exist yet, so both counts are 0. If the second call is refused instead, the counts
    // from the first are kept in the outcome.
    if (!first.ok()) {
      verdict.fixtures.push_back(package::fixture_outcome_from_refusal(fixture.input, route.language, 0, 0, first.error()));
      all_passed = false;
      continue;
    }
    const std::uint32_t symbols = count32(first->symbols.size());
    const std::uint32_t refs = count32(first->refs.size());
    // Repeats the call with identical arguments, so any difference from the first result comes
    // from the extraction and not from its input.
    auto second = ps::supervise_call(supervisor, active.digest, active.extractor_module, grammar, fixture.input, source);
    if (!second.ok()) {
      verdict.fixtures.push_back(
          package::fixture_outcome_from_refusal(fixture.input, route.language, symbols, refs, second.error()));
      all_passed = false;
      continue;
    }
    // Checked before grading, since an expectation met by one of two differing results would prove
    // nothing. The counts shown are those of the first result.
    if (!same_facts(*first, *second)) {
      package::FixtureOutcome o =
          package::fixture_outcome_from_reason(fixture.input, route.language, "conformance.nondeterministic");
      o.symbols = symbols;
      o.refs = refs;
      verdict.fixtures.push_back(std::move(o));
      all_passed = false;
      continue;
    }
    package::FixtureOutcome o;
    o.input = fixture.input;
    o.language = route.language;
    o.symbols = symbols;
    o.refs = refs;
    o.expected = fixture.expected;
    // A fixture without an expectation does not fail the run, but it has already had to extract
    // twice with equal facts. It adds nothing to its component's count, so a component with only
    // such fixtures is listed as having no asserted facts.
    if (!fixture.expected) {
      without_expected.push_back(fixture.input);
      o.fact_not_graded.push_back(fmt::format("{}: this fixture declares no `expected` file, so its facts were not compared",
                                              "fixture_expected_facts"));
      verdict.fixtures.push_back(std::move(o));
      continue;
    }
    // After the checks below exactly one of these two is set: a failure for a missing, non-UTF-8
    // or unparsable expectation file, or the parsed expectation. The dereference at grading relies
    // on the failure branch having left the loop.
    std::optional<abi::Refusal> grading_failure;
    std::optional<package::Expectation> expectation;
    const auto* expected = package::container_entry(*container, *fixture.expected);
    if (!expected) {
      grading_failure = abi::Refusal{abi::ReasonCode::kPackageEntryMissing, std::nullopt, std::nullopt, std::nullopt,
                                     *fixture.expected};
    } else if (!platform::is_valid_utf8(expected->payload)) {
      grading_failure = abi::Refusal{
          abi::ReasonCode::kManifestMalformed, std::nullopt, std::nullopt, std::nullopt,
          fmt::format("{}: not UTF-8, and an expectation for `{}` must be TOML", *fixture.expected, fixture.input)};
    } else {
      auto parsed = package::parse_expectation(expected->payload, *fixture.expected);
      if (!parsed.ok()) grading_failure = parsed.error();
      else expectation = std::move(parsed).value();
    }
    // An unusable expectation fails the fixture and is recorded as one mismatch holding the
    // refusal text, so the reader sees the cause in the same place as a wrong fact.
    if (grading_failure) {
      o.facts = package::FactsOutcome::kFailed;
      o.fact_mismatch_count = 1;
      o.fact_mismatches = {abi::refusal_text(*grading_failure)};
      all_passed = false;
      verdict.fixtures.push_back(std::move(o));
      continue;
    }
    const package::ExpectationGrade grade = package::grade_expectation(*expectation, *first, source);
    o.facts = grade.mismatch_count > 0 ? package::FactsOutcome::kFailed : package::FactsOutcome::kPassed;
    // The grade counts in 64 bits and the outcome in 32, so large counts are capped. Without the
    // cap, 4294967296 mismatches would be stored as 0.
    o.fact_mismatch_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(grade.mismatch_count, UINT32_MAX));
    o.fact_mismatches = grade.mismatches;
    o.fact_not_graded = grade.not_graded;
    if (grade.mismatch_count > 0) all_passed = false;
    // Counts what the expectation asserts, even when some of it did not match. Fixtures asserting
    // 3 and 0 facts for one component give it 3, enough to keep it off the list of silent
    // components.
    positive[route.component] += grade.expected_fact_count;
    if (expectation->absent.empty()) without_decoys.push_back(fixture.input);
    // Tests whether a table was given at all. A table that is present but empty still makes a
    // claim about the facts and is not listed; one missing table out of the four is enough to list
    // the fixture.
    if (!expectation->symbols || !expectation->refs || !expectation->imports || !expectation->diagnostics)
      omitted_tables.push_back(fixture.input);
    // One graded fixture with this flag covers the whole package, so it is set and not cleared
    // again.
    if (expectation->malformed_source) malformed = true;
    verdict.fixtures.push_back(std::move(o));
  }
  // No extraction follows, so the workers are stopped before the verdict is put together, and they
  // do not outlive a failed write.
  ps::shutdown_workers(supervisor);

  verdict.outcome = all_passed ? package::VerdictOutcome::kPassed : package::VerdictOutcome::kFailed;
  verdict.not_graded = conformance_disclosures(manifest->fixtures.size(), without_expected, without_decoys,
                                               omitted_tables, malformed, positive);
  // If the verdict cannot be stored, the caller gets the refusal and not the verdict, so a
  // returned verdict has always been written.
  if (auto failed = package::write_verdict(verdict, store_root, digest)) return *failed;
  return verdict;
}

}  // namespace vossik::indexer::generations
