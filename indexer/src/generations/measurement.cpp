// A package measured against a repository tree, and the probe's disclosures.
#include "vossik/indexer/generations/measurement.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <memory>

#include "files/paths_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/platform/fs.hpp"
#include "walk/walker_internal.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;
namespace ps = plugin_supervisor;

package::StoreResult<PackageMeasurement> measure_package_against_tree(const fs::path& store_root,
                                                                      std::string_view digest, const fs::path& worker,
                                                                      const fs::path& repository_root,
                                                                      bool derived_names) {
  // The store lookup comes first, so an unknown or refused digest ends the call before any tree is
  // walked or worker started. `opened` must stay alive through the loop because `claim` points
  // into its claim list.
  const package::Store store(store_root);
  auto opened = store.get(digest);
  if (!opened.ok()) return std::move(opened).error();

  // The identity fields are filled before the walk so that they are present even when staging
  // fails and the counts stay partial.
  PackageMeasurement m;
  m.package = std::string(digest);
  m.engine_identity = package::host_engine_key();
  m.repository_root = repository_root.string();
  const std::uint64_t size_limit = files::effective_file_size_limit();

  // Ordered maps make the lists copied out at the end sorted by reason and by code, whatever order
  // the walker yields files in.
  std::map<std::string, RefusalTally> refusals;
  std::map<std::string, DiagnosticTally> diagnostics;
  // Declaration order matters here: on an early return, locals are destroyed in reverse, so the
  // supervisor goes before the package and the package before the directory that holds its files.
  std::unique_ptr<StagingDirectory> staging;
  std::optional<ActivePackage> active;
  std::optional<ps::Supervisor> supervisor;
  std::optional<ps::GrammarSpec> grammar;

  auto walker = files::Walker::over(repository_root);
  while (walker.ok()) {
    auto entry = walker->next();
    if (!entry) break;
    if (!entry->is_regular) continue;
    // The count is taken before the path check, so files that cannot be expressed relative to the
    // root are still part of `walked`.
    m.walked += 1;
    auto rel = files::relative_index_path(entry->path, repository_root);
    if (!rel) {
      m.not_relative += 1;
      continue;
    }
    // The first claim in list order that takes the path wins, and later claims that would also
    // take it are not consulted. A file is therefore tallied under one component.
    const package::Claim* claim = nullptr;
    for (const auto& c : opened->claims)
      if (package::claim_takes(c, *rel)) {
        claim = &c;
        break;
      }
    if (!claim) continue;
    // Claimed is counted before staging and reading. When staging fails, it happens on the first
    // claimed file, so `claimed` is 1 at that point, whatever the rest of the tree holds.
    m.claimed += 1;
    ComponentTally& component = m.components[claim->language];
    component.claimed += 1;

    // Staging waits for the first claimed file, so a tree the package has no claim on costs no
    // staging directory, no precompile and no worker. Later files reuse the same staged package
    // and supervisor.
    if (!active) {
      auto dir = package::create_staging_dir();
      // Failing to create the directory fails the whole call, while a payload that will not load
      // becomes a NotStaged outcome that keeps the counts so far.
      if (!dir.ok())
        return package::StoreRefusal{"store_unavailable", fmt::format("staging directory: {}", dir.error().one_line())};
      staging = std::make_unique<StagingDirectory>(std::move(dir).value());
      PayloadRequest request;
      request.package_path = package::store_package_path(store_root, digest);
      request.staging_dir = staging->path();
      request.worker = worker;
      // Passing the digest from the store lookup lets load_package_payload refuse if the file
      // changed between that lookup and its own read.
      request.verified_digest = opened->digest;
      // The empty list means the package is loaded alone, with no other package to raise a claim
      // conflict.
      auto loaded = load_package_payload(request, {});
      if (!loaded.ok()) {
        // Leaving the loop instead of returning lets the teardown, the tallies and the disclosures
        // below still run.
        m.outcome.kind = MeasurementOutcome::Kind::NotStaged;
        m.outcome.not_staged = std::string(abi::reason_code_str(loaded.error().reason));
        break;
      }
      active = std::move(loaded).value();
      ps::HostPolicy policy = default_host_policy();
      // The package's own fact limits replace those of the default policy, and must be set before
      // the supervisor is built from it.
      policy.fact_limits = active->fact_limits;
      policy.derived_names = derived_names;
      supervisor.emplace(ps::new_supervisor(worker, policy));
      grammar = ps::GrammarSpec{active->grammar_path, active->grammar_exported_name, active->ts_abi_min,
                                active->ts_abi_max};
    }

    struct stat st {};
    if (::stat(entry->path.c_str(), &st) != 0) {
      m.unreadable += 1;
      continue;
    }
    // The size test precedes the read so that an oversized file counts as over the limit and not
    // as unreadable; a file of exactly the limit passes. One that grows past it after this look
    // fails the capped read and counts as unreadable.
    if (static_cast<std::uint64_t>(st.st_size) > size_limit) {
      m.over_limit += 1;
      continue;
    }
    auto bytes = platform::read_regular_file_capped(entry->path, size_limit);
    if (!bytes.ok()) {
      m.unreadable += 1;
      continue;
    }
    // The supervisor is shared by the whole walk, and one refused file does not end it: the
    // refusal is tallied and the next file is tried.
    auto facts = ps::supervise_call(*supervisor, active->digest, active->extractor_module, grammar, *rel, *bytes);
    if (!facts.ok()) {
      const std::string reason(abi::reason_code_str(facts.error().reason));
      // try_emplace keeps an existing tally, so the stored path is the first file refused for that
      // reason. Starting at 0 lets the increment below serve both cases: a second refusal only
      // moves the count from 1 to 2.
      auto [it, fresh] = refusals.try_emplace(reason, RefusalTally{reason, *rel, 0});
      it->second.files += 1;
      continue;
    }
    m.extracted += 1;
    m.symbols += facts->symbols.size();
    m.refs += facts->refs.size();
    m.imports += facts->imports.size();
    component.extracted += 1;
    component.symbols += facts->symbols.size();
    component.refs += facts->refs.size();
    component.imports += facts->imports.size();
    // The codes are already distinct within a file, so the tallies below count files showing a
    // code, not occurrences. A file that reports one code five times adds 1.
    const std::vector<std::string> codes = diagnostic_codes(*facts);
    if (!codes.empty()) m.files_with_diagnostics += 1;
    for (const auto& code : codes) {
      auto [it, fresh] = diagnostics.try_emplace(code, DiagnosticTally{code, *rel, 0});
      it->second.files += 1;
    }
  }
  // Workers are stopped before the package and the staging directory are released, since they run
  // on the module and grammar stored there.
  if (supervisor) ps::shutdown_workers(*supervisor);
  supervisor.reset();
  active.reset();
  staging.reset();

  for (auto& [reason, tally] : refusals) m.refusals.push_back(std::move(tally));
  for (auto& [code, tally] : diagnostics) m.diagnostics.push_back(std::move(tally));
  // Diagnostics come from extracted files alone, so the census covers exactly those.
  m.census_files = m.extracted;
  // NotStaged was decided inside the loop and must not be overwritten by the counts.
  if (m.outcome.kind != MeasurementOutcome::Kind::NotStaged) {
    // Files that were too large or unreadable do not count as refusals. With 3 claimed files, one
    // over the limit and two extracted, the outcome is RanWithoutRefusal, and the disclosures
    // carry the skipped one.
    m.outcome.kind = m.claimed == 0          ? MeasurementOutcome::Kind::ClaimedNothing
                     : m.refusals.empty()    ? MeasurementOutcome::Kind::RanWithoutRefusal
                                             : MeasurementOutcome::Kind::RefusedSome;
  }
  // This comes last because the disclosures read the finished counts and outcome.
  m.disclosures = repo_probe_disclosures(m);
  return m;
}

// Builds the sentences that tell a reader what the numbers do not prove. Each starts with a fixed
// key, such as `repo_not_staged`, and three are added on every call; the others depend on the
// counts. The order of the pushes is the order of the report.
std::vector<std::string> repo_probe_disclosures(const PackageMeasurement& m) {
  std::vector<std::string> out;
  out.push_back(fmt::format("{}: a repository declares no `expected` facts, so NOTHING here was compared against "
                            "anything. `plugin check {}` without `--repo` is the leg that grades correctness, against "
                            "the package's own fixtures",
                            "repo_expected_facts", m.package));
  if (m.outcome.kind == MeasurementOutcome::Kind::NotStaged)
    out.push_back(fmt::format(
        "{}: this package routed {} of the {} walked file(s) so far, and then could not be STAGED ({}) \xE2\x80\x94 "
        "the grammar or the extractor is not something this host can map. The extractor never ran over any of them, "
        "and the walk stopped there because every remaining file would carry the same reply",
        "repo_not_staged", m.claimed, m.walked, m.outcome.not_staged));
  if (m.claimed == 0)
    out.push_back(fmt::format(
        "{}: this package's claim table routed 0 of the {} walked file(s) in {}, so the extractor was executed ZERO "
        "times. THIS IS NOT A PASS \xE2\x80\x94 it is the package and the tree having nothing to say to each other",
        "repo_claimed_nothing", m.walked, m.repository_root));
  out.push_back(fmt::format("{}: each claimed file was extracted ONCE, as an index pass does. The repeated-run "
                            "determinism comparison belongs to C1 and runs in `plugin check` without `--repo`",
                            "repo_repeated_run"));
  // Any one non-zero count brings out the whole sentence, zeros included. The first two counts
  // concern claimed files, while the third is taken before claims are looked at.
  if (m.over_limit != 0 || m.unreadable != 0 || m.not_relative != 0)
    out.push_back(fmt::format(
        "{}: {} claimed file(s) exceeded the effective file size limit of {} byte(s), {} could not be read, and {} "
        "walked path(s) could not be expressed relative to the repository root. None of them reached the extractor",
        "repo_files_not_read", m.over_limit, files::effective_file_size_limit(), m.unreadable, m.not_relative));
  // The difference takes in files that were too large, unreadable or refused, and a file whose
  // staging failed. With 10 claimed and 7 extracted, the sentence reports 3 remaining.
  if (m.extracted < m.claimed)
    out.push_back(fmt::format(
        "{}: the diagnostic census was measured over the {} extracted file(s) and not over the {} claimed. A refused "
        "file's frame never validated, so any diagnostic in it was discarded with the frame \xE2\x80\x94 the census "
        "is short by an unknown amount over the remaining {} file(s)",
        "repo_diagnostics_unread", m.extracted, m.claimed, m.claimed - m.extracted));
  out.push_back(fmt::format("{}: this probe wrote NOTHING. No conformance verdict was read or written, no database was "
                            "opened, no generation moved and no capability was granted \xE2\x80\x94 the package was "
                            "staged alone, under no grant, exactly as C1 stages it",
                            "repo_nothing_recorded"));
  return out;
}

}  // namespace vossik::indexer::generations
