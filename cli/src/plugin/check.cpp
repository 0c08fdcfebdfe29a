// `vossik plugin check`: runs an installed package alone over its own
// fixtures (the conformance run) and records the verdict `plugin enable`
// reads; with `--repo` it runs the package over a repository tree instead
// and writes nothing at all. It never opens the project's index, probes no
// daemon and writes no approval record.
#include <fmt/format.h>

#include <system_error>

#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/indexer/generations/conformance.hpp"
#include "vossik/indexer/generations/measurement.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/diagnostics_summary.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// Runs one installed package and reports on it. plugin_check first settles what can be refused
// without running anything: the digest's form, the package, the worker host, the derived-names
// request and the repository path. It then prints the whole disclosure report, and only after that
// starts the run. From there one of two paths follows: print_fixture_results runs the fixtures and
// names the recorded verdict, or the tree is measured and print_repo_probe turns the counts into
// lines and a result. The constant is a UTF-8 em dash shared by the messages.
constexpr std::string_view kDash = "\xE2\x80\x94";

namespace gen = indexer::generations;

// The repository a probe walks: an existing directory, canonical.
Result<fs::path> probe_root(const fs::path& given) {
  // Kept as the operator typed it, so that both refusals name the path from the command line and
  // not a resolved one.
  const std::string shown = path_display_string(given);
  std::error_code ec;
  // canonical resolves symlinks and fails on a path that does not exist, so the directory test
  // below looks at the real target.
  fs::path canonical = fs::canonical(given, ec);
  if (ec)
    return Error(ec.message())
        .context(fmt::format("resolving --repo {}: a repository probe walks a directory that exists", shown));
  if (!fs::is_directory(canonical, ec))
    return Error(fmt::format("--repo {} is not a directory. A repository probe walks a tree; pointing it at one file "
                             "would grade one file and say `repository`",
                             shown));
  return canonical;
}

std::string_view probe_word(gen::MeasurementOutcome::Kind kind) {
  switch (kind) {
    case gen::MeasurementOutcome::Kind::NotStaged:
      return "NOT STAGED";
    case gen::MeasurementOutcome::Kind::ClaimedNothing:
      return "CLAIMED NOTHING";
    case gen::MeasurementOutcome::Kind::RanWithoutRefusal:
      return "ran clean";
    case gen::MeasurementOutcome::Kind::RefusedSome:
      return "REFUSED";
  }
  // Reached only for a value outside the enumerators; it then reads as a refusal and not as a
  // pass. With no default label, a compiler can still warn when a new kind is missing above.
  return "REFUSED";
}

// The probe's lines after the report, and the command's result by the
// probe's state: only a clean run succeeds.
Status print_repo_probe(const gen::PackageMeasurement& m, const std::string& repo, std::ostream& out) {
  using Kind = gen::MeasurementOutcome::Kind;
  const bool not_staged = m.outcome.kind == Kind::NotStaged;
  print_labelled(out, "engine", m.engine_identity);
  print_labelled(out, "repo", repo);
  print_labelled(out, "probe", probe_word(m.outcome.kind));
  // Empty for a finished walk; after a staging failure it is appended to both the walked and the
  // claimed line, the two counts that would otherwise be read as totals for the tree.
  std::string suffix;
  if (not_staged) {
    out << "  staging           REFUSED " << m.outcome.not_staged << '\n';
    suffix = fmt::format(" SO FAR {} the walk stopped at the staging failure above, so this is a prefix of the tree "
                         "and not the tree",
                         kDash);
  }
  print_labelled(out, "walked",
                 fmt::format("{} file(s) offered by the same walker an index pass uses{}", m.walked, suffix));
  print_labelled(out, "claimed",
                 fmt::format("{} of {} {} routed by this package's OWN claim table{}", m.claimed, m.walked, kDash,
                             suffix));
  // Extracted files are counted against claimed ones, not walked ones: of 340 walked files with 12
  // claimed and 9 extracted, this line reads `9 of 12`, and the result below reports 3 refused.
  print_labelled(out, "extracted",
                 fmt::format("{} of {} claimed file(s) [{} symbols, {} refs, {} imports]", m.extracted, m.claimed,
                             m.symbols, m.refs, m.imports));
  for (const auto& [language, c] : m.components)
    out << fmt::format("  {}  {} claimed, {} extracted [{} symbols, {} refs, {} imports]\n", language, c.claimed,
                       c.extracted, c.symbols, c.refs, c.imports);
  // Printed only when at least one of the three counts is non-zero, so its absence means that no
  // file was passed over for these reasons.
  if (m.over_limit != 0 || m.unreadable != 0 || m.not_relative != 0)
    print_labelled(out, "not reached",
                   fmt::format("{} over the file size limit, {} unreadable, {} path(s) not expressible relative to "
                               "the repository root",
                               m.over_limit, m.unreadable, m.not_relative));
  for (const auto& r : m.refusals)
    print_labelled(out, "refused", fmt::format("{} \xC3\x97 {} {} first at {}", r.files, r.reason, kDash, r.first_path));
  package::DiagnosticsSummary census{m.census_files, m.files_with_diagnostics, {}};
  for (const auto& d : m.diagnostics) census.entries.push_back({d.code, d.first_path, d.files});
  for (const auto& line : package::render_diagnostics_summary(census)) out << line << '\n';
  for (const auto& item : m.disclosures) print_labelled(out, "not proved", item);

  // The result is chosen last, after the evidence has been printed, so a failing probe still
  // leaves its counts on screen. Claiming nothing is an error of its own: with 340 files walked
  // and 0 claimed there is nothing to refuse either, and a test on refusals alone would let it
  // through.
  switch (m.outcome.kind) {
    case Kind::NotStaged:
      return Error(fmt::format("the package could not be staged ({}), so it was never executed over {}",
                               m.outcome.not_staged, repo));
    case Kind::ClaimedNothing:
      return Error(fmt::format("this package claimed 0 of the {} walked file(s) in {}, so nothing ran and nothing "
                               "was proved. That is not a pass",
                               m.walked, repo));
    case Kind::RefusedSome:
      return Error(fmt::format("{} of {} claimed file(s) were refused {} see the `refused` line(s) above",
                               m.claimed - m.extracted, m.claimed, kDash));
    case Kind::RanWithoutRefusal:
      break;
  }
  return {};
}

}  // namespace

// Runs the conformance fixtures and prints the verdict that comes back. It stands outside the
// anonymous namespace, so code in other files can call it too. If the run itself returns an error,
// that error is passed on before a line is printed.
Status print_fixture_results(const fs::path& store_root, const std::string& digest, const fs::path& worker,
                             bool derived_names, std::ostream& out) {
  auto run = indexer::generations::run_conformance(store_root, digest, worker, derived_names);
  if (!run.ok()) return Error(run.error().text());
  const package::Verdict& verdict = run.value();
  print_labelled(out, "engine", verdict.engine);
  print_labelled(out, "derived names", verdict.derived_names ? "granted for this run" : "not granted for this run");
  print_labelled(out, "verdict", verdict.outcome == package::VerdictOutcome::kPassed ? "passed" : "FAILED");
  for (const auto& f : verdict.fixtures) {
    // An entry with no input is labelled as the staging step and not as a fixture, so that its
    // line still says where it came from.
    const std::string label = f.input.empty() ? std::string("staging") : f.input;
    if (f.refusal) {
      out << "  " << label << "  REFUSED " << *f.refusal << '\n';
      continue;
    }
    out << fmt::format("  {}  {} [{} symbols, {} refs]\n", label, f.language, f.symbols, f.refs);
    const std::string expected = f.expected.value_or("(an expectation)");
    std::string grade;
    if (!f.expected || f.facts == package::FactsOutcome::kNotGraded) {
      grade = fmt::format("not graded {} this fixture declares no `expected` file", kDash);
    } else if (f.facts == package::FactsOutcome::kPassed) {
      grade = "match " + expected;
    } else {
      grade = fmt::format("MISMATCH ({} total) against {}", f.fact_mismatch_count, expected);
    }
    out << "    facts             " << grade << '\n';
    for (const auto& m : f.fact_mismatches) out << "      " << m << '\n';
    // The stored list can be shorter than the true total: with a count of 25 and 20 stored, the
    // last line says 5 further. The comparison also keeps the subtraction from going below zero.
    if (f.fact_mismatch_count > f.fact_mismatches.size())
      out << fmt::format("      \xE2\x80\xA6 {} further mismatch(es) not listed\n",
                         f.fact_mismatch_count - f.fact_mismatches.size());
    for (const auto& item : f.fact_not_graded) out << "      not graded  " << item << '\n';
  }
  for (const auto& item : verdict.not_graded) print_labelled(out, "not graded", item);
  print_labelled(out, "verdict recorded", path_display_string(package::store_verdict_path(store_root, digest)));
  return {};
}

Status plugin_check(const fs::path& root, const PluginCommand::Check& command, std::ostream& out) {
  VOSSIK_TRY(check_install_identity(command.digest));
  const std::string& digest = command.digest;
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const package::Store store(loaded.store_root);
  auto opened = store.get(digest);
  if (!opened.ok()) return Error(shown(opened.error().text()));
  const package::OpenedPackage& pkg = opened.value();
  // Asked for before any output, so a missing worker ends the command without a report that
  // announces a run.
  VOSSIK_TRY_ASSIGN(fs::path worker, indexer::generations::require_worker_host());
  if (command.derived_names) {
    // The plan is thrown away; only its refusal matters. Empty capability and bridge lists with
    // the derived-names flag set ask whether this manifest may hold that authority at all, and a
    // package that did not request it is stopped here instead of running under a grant it never
    // asked for.
    auto planned = package::plan_grant(pkg, {}, {}, true);
    if (!planned.ok()) return Error(planned.error().text());
  }
  // Stays empty without `--repo`, and from here on that emptiness is the switch between the two
  // modes in the notes, the report and the final call.
  std::optional<fs::path> repo_root;
  if (command.repo) {
    VOSSIK_TRY_ASSIGN(fs::path canonical, probe_root(*command.repo));
    repo_root = std::move(canonical);
  }
  const std::string repo = repo_root ? path_display_string(*repo_root) : std::string();

  const std::string verdict_path = path_display_string(package::store_verdict_path(loaded.store_root, digest));
  std::vector<std::string> notes = {
      "THIS COMMAND EXECUTES THE PACKAGE. It is staged ALONE \xE2\x80\x94 no other installed package beside it \xE2\x80\x94 "
      "and under NO capability grant, because a check that ran under a grant would be measuring authority the "
      "operator has not given yet"};
  // One of these two notes is always added, so the report says outright which authority the run
  // holds, and a later `fact.span_name_mismatch` can be traced to the missing option.
  if (command.derived_names) {
    notes.push_back(fmt::format(
        "--derived-names: the ONE exception to the line above. This run holds `[capabilities] derived_names`, so a ref "
        "whose name was not copied from the source it points at is admitted instead of refusing its whole file. The "
        "verdict records that it did, and `plugin enable {} --derived-names` is the grant this verdict licenses",
        digest));
  } else {
    notes.emplace_back(
        "the run does NOT hold `[capabilities] derived_names`. A package that asks for it (`plugin inspect` shows the "
        "request) will have every fixture containing a derived name refused with `fact.span_name_mismatch`; "
        "`--derived-names` grades it under the authority instead");
  }
  if (repo_root) {
    notes.push_back(fmt::format("--repo: the package is executed over EVERY file in {} that its own claim table "
                                "routes, under the same walker an index pass uses (`.gitignore`, the skip list and "
                                "nested checkouts all apply)",
                                repo));
    notes.push_back(fmt::format("NOTHING IS WRITTEN BY THIS RUN. The conformance verdict at {} is neither read nor "
                                "written, no database is opened, no generation moves, and no row enters any index. "
                                "`plugin enable` still requires the verdict that only `plugin check {}` without "
                                "`--repo` can earn",
                                verdict_path, digest));
  } else {
    notes.push_back(fmt::format("the ONE thing written is the conformance verdict at {}. It is what `plugin enable` "
                                "reads, and it grades the package's OWN `[[fixtures]]` {} nothing in this project's "
                                "tree is read, parsed or indexed",
                                verdict_path, kDash));
  }

  package::EnableReport r;
  r.command = repo_root ? "check --repo" : "check";
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  r.record_state = package::describe_approvals_file_state(loaded.file);
  r.package_digest = digest;
  r.package = pkg.package_id + " " + pkg.version;
  // The run holds no resolver capability, so the full list the manifest requests is shown as
  // withheld, and the same goes for the bridges below. An absent request becomes an empty list.
  r.capability_withheld = pkg.resolver_capabilities.value_or(std::vector<std::string>{});
  for (const auto& b : pkg.bridges) r.bridge_withheld.push_back(package::render_bridge(b));
  using DN = package::DerivedNamesState::Kind;
  // Three states in order: the option gives kGranted, a manifest request without the option gives
  // kWithheld, and neither gives kNotRequested. kGranted cannot hide a package that never asked,
  // because the plan_grant call above has refused that case.
  r.derived_names.kind = command.derived_names ? DN::kGranted : pkg.derived_names ? DN::kWithheld : DN::kNotRequested;
  r.reindex_domain = package::NoDomain{
      repo_root ? "a repository probe reindexes nothing: it opens no database, produces no contribution and moves no "
                  "generation. This is a measured state, not a domain of zero files"
                : "a conformance run reindexes nothing: it extracts the package's own fixtures in a private staging "
                  "directory and writes one verdict file. This is a measured state, not a domain of zero files"};
  r.language_profile.lines = package::describe_host_profile_adoption(pkg.language_ids);
  r.displaces_builtin.measured = pkg.claim_table;
  r.activation_owner = fmt::format("nobody {} this command starts no activation. It runs the package in a private "
                                   "staging directory and hands the result to the operator",
                                   kDash);
  r.writer_lock = "not taken: this command never opens this project's database, so no daemon contends with it";
  r.notes = std::move(notes);
  // Written before the branch, so the disclosure is already out when the package starts and stays
  // visible if the run fails.
  out << package::render_enable_report(r) << '\n';
  // Both runs get the same store root, digest, worker and derived-names flag, so a probe measures
  // the package under the same authority as its fixtures.
  if (!repo_root) return print_fixture_results(loaded.store_root, digest, worker, command.derived_names, out);
  auto measured = gen::measure_package_against_tree(loaded.store_root, digest, worker, *repo_root, command.derived_names);
  if (!measured.ok()) return Error(measured.error().text());
  return print_repo_probe(measured.value(), repo, out);
}

}  // namespace vossik::cli::plugin
