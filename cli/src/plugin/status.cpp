// `vossik plugin status`: what is installed, what this project approved and
// requested, who writes the index, what the generations hold and owe, and
// where trust, updates and the catalogue stand. Reads only; the index is
// opened read-only and never created.
//
// A verdict recorded under another engine reads "passed under ..." whatever
// its outcome: the line says where it was graded, not how.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/daemon/plugin_reports.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/generation_reads.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/update_assessment.hpp"
#include "vossik/package/update_records.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// The three UTF-8 bytes of an em dash, handed to fmt::format as an argument. Literals printed
// without formatting spell the same bytes inline.
constexpr std::string_view kDash = "\xE2\x80\x94";

// Turns the recorded verdict of one package into the text after its digest. The engine is compared
// before the outcome is looked at, because a grade counts here just when it was recorded under
// this host's own engine key. No fixture is run: a package without a verdict gets the command that
// would produce one.
std::string conformance_text(const fs::path& store_root, const std::string& digest) {
  const auto verdict = package::read_verdict(store_root, digest);
  if (!verdict)
    return fmt::format("not run (conformance_not_run) {} `vossik plugin check {}`", kDash, digest);
  const std::string key = package::host_engine_key();
  if (verdict->engine == key) {
    if (verdict->outcome == package::VerdictOutcome::kFailed) {
      // Each fixture that holds a refusal adds one "input: refusal" item, and a refusal without an
      // input is put down to "staging". Two refusals, one on input "a" and one without an input,
      // read "a: x; staging: y".
      std::vector<std::string> failures;
      for (const auto& f : verdict->fixtures)
        if (f.refusal) failures.push_back((f.input.empty() ? std::string("staging") : f.input) + ": " + *f.refusal);
      // Cleaning is limited to the joined failures. The em dash lies outside printable ASCII, so
      // passing the finished line through shown() would destroy it.
      return fmt::format("FAILED (conformance_failed) {} {}", kDash, shown(join(failures, "; ")));
    }
    std::size_t facts_passed = 0;
    // The comparison adds 1 for a fixture whose facts passed and 0 for any other result, so the C2
    // figure can be lower than the fixture count printed before it.
    for (const auto& f : verdict->fixtures) facts_passed += f.facts == package::FactsOutcome::kPassed;
    return fmt::format("passed C1 over {} fixture(s), C2 facts compared for {}; not graded: {}",
                       verdict->fixtures.size(), facts_passed, join(verdict->not_graded, "; "));
  }
  const std::string& engine = verdict->engine;
  // True when this host's key is the recorded one followed by ";" and more text. Recorded "e1"
  // against "e1;k=2" matches, while "e1" against "e10" does not, as the next character is "0". The
  // size test must stay first: it keeps key[engine.size()] inside the string.
  const bool prefix =
      key.size() > engine.size() && key.compare(0, engine.size(), engine) == 0 && key[engine.size()] == ';';
  return fmt::format("not run here (conformance_not_run) {} {}", kDash,
                     prefix ? fmt::format("recorded before this host began pinning engine knobs (same `{}`), this "
                                          "host is `{}`",
                                          engine, key)
                            : fmt::format("passed under `{}`, this host is `{}`", engine, key));
}

// Builds the text of the `activation` lines. Problems come back as lines too, not as an error, so
// the rest of the status report is still printed. The result holds at least one line on every
// path.
std::vector<std::string> generation_report(const fs::path& index) {
  const std::string db = path_display_string(index);
  struct stat st {};
  // Asked before the open so that a project without an index gets its own wording, apart from an
  // index that exists but cannot be opened.
  if (::stat(index.c_str(), &st) != 0)
    return {fmt::format("no index at {} {} this project has never been indexed, so it holds no generation", db, kDash)};
  auto conn = indexer::db::open_index_db_read_only(index);
  if (!conn.ok())
    return {fmt::format("{} is not readable: {} {} this is UNAVAILABLE, not \"no generations\"", db,
                        conn.error().one_line(), kDash)};
  std::vector<std::string> lines;
  auto rows = indexer::generations::generation_report_rows(*conn);
  // A failed query ends the report here. The owed and rollback lines below would otherwise stand
  // beside an empty list that was never really read.
  if (!rows.ok())
    return {"this database predates generation activation, or cannot be queried: " + rows.error().one_line()};
  for (const auto& row : *rows) {
    // A row with a failure reason shows it in parentheses after the state, for example "generation
    // 4 <state> (<reason>)  <digest>"; other rows leave the parentheses out.
    if (row.failure_reason) {
      lines.push_back(fmt::format("generation {} {} ({})  {}", row.id, row.state, *row.failure_reason,
                                  row.activation_digest));
    } else {
      lines.push_back(fmt::format("generation {} {}  {}", row.id, row.state, row.activation_digest));
    }
  }
  // This test has to come before the owed line is added: until then an empty vector means that the
  // query returned no rows.
  if (lines.empty()) lines.emplace_back("no generations recorded");
  // Uses the same connection as the rows above. No wording means that nothing is owed, which is
  // printed in words so that the line never goes missing.
  const auto owed = generation_event_wording(*conn);
  lines.push_back("owed: " + owed.value_or("nothing"));
  auto superseded =
      indexer::generations::count_generations_in(*conn, indexer::generations::GenerationState::Superseded);
  // A count that failed is kept apart from a count of zero: the first says nothing about rollback,
  // the second rules it out. The value may be read just after ok() has been tested.
  if (!superseded.ok()) {
    lines.emplace_back("rollback: UNDETERMINED (the generation table could not be counted)");
  } else if (*superseded == 0) {
    lines.emplace_back("rollback: unavailable \xE2\x80\x94 no superseded generation is retained");
  } else {
    lines.push_back(fmt::format("rollback: available {} {} superseded generation(s) retained (`vossik plugin "
                                "rollback`); it SWAPS rather than pops, so running it twice returns you here",
                                kDash, *superseded));
  }
  return lines;
}

// Reports files refused for want of the `derived_names` grant, in one of three forms: not
// measured, measured as zero, or a total followed by its groups. The index is opened separately
// from generation_report, so each of the two reports copes with a missing or unreadable index by
// itself.
void print_derived_names_bill(const fs::path& index, std::ostream& out) {
  std::optional<daemon::WithheldGrantCensus> census;
  struct stat st {};
  // `census` stays empty when the file is missing or does not open, and the branch below then
  // reports that nothing was measured instead of a zero.
  if (::stat(index.c_str(), &st) == 0) {
    if (auto conn = indexer::db::open_index_db_read_only(index); conn.ok()) census = daemon::parse_error_census(*conn);
  }
  if (!census) {
    print_labelled(out, "derived_names_bill",
                   fmt::format("NOT MEASURED {} this index could not be asked (no database at {}, or a `files` table "
                               "this build cannot query). NOT a measurement that no file was refused",
                               kDash, path_display_string(index)));
    return;
  }
  // Reached with a real census, so zero is a finding here. Merging this branch with the one above
  // would make an unreadable index look like one without refusals.
  if (census->files == 0) {
    print_labelled(out, "derived_names_bill",
                   fmt::format("0 files {} MEASURED: no file in this index was refused with `fact.span_name_mismatch` "
                               "carrying the withheld-grant witness",
                               kDash));
    return;
  }
  // The total comes first, then one line per group under the same label, each with its package,
  // language and share of the files.
  print_labelled(out, "derived_names_bill",
                 fmt::format("{} file(s) refused for want of the `derived_names` grant {} each has a `files` row, NO "
                             "symbols, and only new bytes or a granted capability changes that",
                             census->files, kDash));
  for (const auto& group : census->packages)
    print_labelled(out, "derived_names_bill",
                   fmt::format("{}  lang={}  {} file(s)  {} `vossik plugin enable <digest> --derived-names` is the "
                               "repair, or leave it and accept this bill",
                               group.package, group.lang, group.files, kDash));
}

}  // namespace

// Prints the sections in a fixed order, each from its own source. The approvals are loaded before
// anything is printed, and they are the one input whose failure fails the command. Later sections
// put their problems into their own lines and let the report go on.
Status plugin_status(const fs::path& root, const fs::path& index, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  // Both references point into `loaded`, which therefore has to live until the end of the
  // function.
  const fs::path& store_root = loaded.store_root;
  const package::ApprovalRecord& record = loaded.file.record;
  print_labelled(out, "project", path_display_string(root));
  print_labelled(out, "project_key", package::project_key_for_root(root));
  print_labelled(out, "package_store", path_display_string(package::store_packages_dir(store_root)));
  print_labelled(out, "approval_record", path_display_string(package::approvals_file_path(store_root, root)));
  print_labelled(out, "record_state", package::describe_approvals_file_state(loaded.file));
  print_labelled(out, "authority",
                 "this approval record (discovery activates ONLY approved digests, from the store above, "
                 "with the grant below)");

  // The count takes in every entry read from the tree, including those whose digest could not be
  // determined; the loop below prints one line for each of them.
  const auto requests = indexer::generations::read_in_tree_packages(root);
  print_labelled(out, "in_tree_plugin_dir",
                 fmt::format("{} {} {} .qar file(s), A REQUEST ONLY: writable by anything that can commit to this "
                             "repository, so discovery reads it for the digest it names and stages, compiles and runs "
                             "nothing that is not approved above (package_requested_not_installed)",
                             path_display_string(root / ".vossik" / "plugins"), kDash, requests.size()));
  for (const auto& request : requests) {
    // Without a digest there is nothing to look up in the approval record, so the line gives the
    // reason instead. The refusal is optional as well, hence the fixed fallback text.
    if (!request.digest) {
      const std::string why = request.refusal ? shown(request.refusal->text()) : std::string("archive_refused: unreadable");
      print_labelled(out, "requested",
                     fmt::format("{}  (this build cannot read these bytes: {})", path_display_string(request.path), why));
    } else {
      // Approval is decided by the digest alone, not by file name or package id. Changed bytes
      // have another digest and so need an approval of their own.
      print_labelled(out, "requested",
                     fmt::format("{}  {}  {}", path_display_string(request.path), *request.digest,
                                 package::find_approval(record, *request.digest) != nullptr
                                     ? "APPROVED for this project"
                                     : "NOT APPROVED (package_requested_not_installed)"));
    }
  }

  // Holds the packages that could be read and, separately, the files that could not. A store with
  // nothing but unreadable files prints "(none)" here and then its `unparsable` lines. The
  // approvals section below uses the same listing.
  const auto listing = package::list_store_packages(store_root);
  if (listing.packages.empty()) print_labelled(out, "installed", "(none)");
  for (const auto& p : listing.packages) {
    // Three cases are kept apart: no table at all, a table that asks for nothing, and a list. An
    // absent optional and an empty vector are therefore not interchangeable; "a" and "b" print as
    // "a,b".
    const std::string requests_text = !p.resolver_capabilities          ? "(no [capabilities] table)"
                                      : p.resolver_capabilities->empty() ? "(explicitly nothing)"
                                                                         : join(*p.resolver_capabilities, ",");
    // Id, version, languages and capabilities come from the package's manifest, so each passes
    // through shown() before it reaches the terminal.
    print_labelled(out, "installed",
                   fmt::format("{}  {} {}  languages={}  requests={}", p.digest, shown(p.package_id),
                               shown(p.version), shown(join_or_none(p.language_ids, ",")), shown(requests_text)));
    print_labelled(out, "conformance", p.digest + "  " + conformance_text(store_root, p.digest));
  }
  for (const auto& [path, refusal] : listing.failures)
    print_labelled(out, "unparsable", path_display_string(path) + "  " + shown(refusal.text()));

  if (record.approvals.empty()) {
    print_labelled(out, "approved", "(none)");
  } else {
    // Groups the approved digests by package id. The code below treats the first digest of a group
    // as the live one, so the order inside a group matters.
    const auto collected = package::collect_approved_packages(package::Store(store_root), record);
    // Looks the digest up in the listing made above, without reading the store again. An approval
    // can outlast the package it names, and its line then carries the mark for missing bytes.
    auto installed = [&](const std::string& digest) {
      return std::any_of(listing.packages.begin(), listing.packages.end(),
                         [&](const auto& p) { return p.digest == digest; });
    };
    for (const auto& a : record.approvals) {
      std::string inactive;
      // Marks an approval that loses to another digest of the same package. With the group [A, B],
      // the line of A stays unmarked and the line of B names A as live. A digest that is not in
      // the group gets no mark. The tests for a found and non-empty group must come before front()
      // is read.
      if (auto live = collected.digests_by_package.find(a.package_id);
          live != collected.digests_by_package.end() && !live->second.empty() && live->second.front() != a.digest &&
          std::find(live->second.begin(), live->second.end(), a.digest) != live->second.end())
        inactive = fmt::format("  [NOT ACTIVE {} {} is the live digest of `{}` here (package_id_already_active)]",
                               kDash, live->second.front(), a.package_id);
      print_labelled(out, "approved",
                     fmt::format("{}  {}  capabilities={}  bridges={}  derived_names={}{}{}", a.digest, a.package_id,
                                 join_or_none(a.capabilities), join_or_none(a.bridges),
                                 a.derived_names ? "yes" : "no",
                                 installed(a.digest) ? "" : "  [BYTES NOT IN THE STORE]", inactive));
    }
    for (const auto& [id, digests] : collected.digests_by_package) {
      // A group of one has no rival. The test also guarantees the first element that begin() + 1
      // steps over: [A, B, C] reports 3 digests, with A live and "B, C" as the others.
      if (digests.size() < 2) continue;
      std::vector<std::string> others(digests.begin() + 1, digests.end());
      print_labelled(out, "duplicate_package_id",
                     fmt::format("`{}` is approved at {} digests; {} is live and {} is not. Both grants stand {} "
                                 "`vossik plugin disable <digest>` drops the one you do not want",
                                 id, digests.size(), digests.front(), join(others, ", "), kDash));
    }
  }

  print_derived_names_bill(index, out);
  // Every line gets the label `activation`, whether it describes a generation, what is owed, the
  // rollback state or a failure to read the index.
  for (const auto& line : generation_report(index)) print_labelled(out, "activation", line);
  print_labelled(out, "activation_owner", describe_index_writer(probe_activation_owner(root)));

  const auto containment = daemon::worker_containment_block(true, false);
  print_labelled(out, "containment",
                 fmt::format("filesystem={} network={} target={}", containment.filesystem, containment.network,
                             containment.target));
  print_labelled(out, "containment_scope",
                 "the worker PROCESS, not the wasm guest inside it. `unconfined` is literal: a worker reads any file "
                 "you can. `network` is what this build attempts \xE2\x80\x94 no parent can observe the kernel's "
                 "answer, so `enforced` is never claimed. Detail: `docs/worker-containment.md`.");

  const auto set = package::TrustSet::load(store_root);
  print_labelled(out, "trust_dir", path_display_string(package::store_trust_dir(store_root)));
  // Counts every entry of the set. Denied anchors are included, since they are entries too and
  // carry their mark in the list below.
  print_labelled(out, "trust_anchors", std::to_string(set.entries.size()));
  print_labelled(out, "trust_authority",
                 "anyone who can write this directory can make any package verify \xE2\x80\x94 it is trusted "
                 "absolutely, exactly as the approval record is");
  print_labelled(out, "trust_effect", kTrustEffectText);
  if (set.entries.empty()) print_labelled(out, "trust_anchor", "(none)");
  // The two marks are independent, so one anchor can show both [BUILTIN] and [DENIED].
  for (const auto& [fingerprint, anchor] : set.entries)
    print_labelled(out, "trust_anchor",
                   fmt::format("{}  {}{}{}", fingerprint, anchor.name, anchor.builtin ? "  [BUILTIN]" : "",
                               anchor.denied ? "  [DENIED]" : ""));
  for (const auto& [path, refusal] : set.failures)
    print_labelled(out, "trust_unreadable", path_display_string(path) + "  " + refusal.text());

  // Reads what an earlier update check recorded; no check is started here. An absent or unusable
  // record is reported as NOT MEASURED, so that silence is not taken for being up to date.
  const auto updates = package::read_update_records(store_root, root);
  const std::string updates_path = path_display_string(package::updates_file_path(store_root, root));
  switch (updates.status) {
    case package::UpdateRecordsStatus::kAbsent:
      print_labelled(out, "update_record", updates_path + "  absent (no update check has run for this project)");
      print_labelled(out, "update_check",
                     fmt::format("NOT MEASURED {} no `vossik plugin update` has run for this project. This is not "
                                 "\"up to date\": whether an update exists has not been asked",
                                 kDash));
      break;
    case package::UpdateRecordsStatus::kUnusable:
      print_labelled(out, "update_record", updates_path + "  unusable");
      print_labelled(out, "update_check",
                     fmt::format("NOT MEASURED {} the record could not be used: {}. This is not \"up to date\"", kDash,
                                 updates.message));
      break;
    // Any status other than absent and unusable is treated as loaded. A new status that means
    // failure needs a case of its own above, or it would be printed as a usable record.
    default:
      print_labelled(out, "update_record", updates_path + "  loaded");
      // With no package in the record the loop below prints nothing, so this line states the empty
      // result.
      if (updates.record.packages.empty())
        print_labelled(out, "update_check",
                       "a check ran and this project configures no `[update.\"<package id>\"]` entry, so ZERO packages "
                       "were checked. A measurement, not a clean bill");
      for (const auto& p : updates.record.packages) print_labelled(out, "update_check", package::render_update_status(p));
  }

  // No source is passed in, so the one in effect without an explicit choice is described. The
  // switch has no default: a new kind would print no `registry_source` line until it gets a case.
  const auto source = package::registry_source_of(package::registry_catalog_source(std::nullopt));
  switch (source.kind) {
    case package::RegistrySource::Kind::kBuiltin:
      print_labelled(out, "registry_source",
                     fmt::format("embedded {} the catalog compiled into this binary; no signature, because forging it "
                                 "means forging the binary",
                                 kDash));
      break;
    case package::RegistrySource::Kind::kPath:
      print_labelled(out, "registry_source", source.text);
      break;
    case package::RegistrySource::Kind::kUrl:
      print_labelled(out, "registry_source",
                     fmt::format("{} (NOT FETCHED {} this surface never reaches the network; run `vossik plugin "
                                 "catalog` to fetch and verify it)",
                                 source.text, kDash));
      break;
  }
  // Yields the catalog result and a second value that is not used here.
  auto [catalog, _] = package::registry_url_not_fetched_note(package::Store(store_root), source);
  // A catalog that could not be had is reported as not measured and does not fail the command.
  // value() may be read just in the other branch.
  if (!catalog.ok()) {
    print_labelled(out, "registry_plugins", fmt::format("NOT MEASURED {} {}", kDash, catalog_error_text(catalog.error())));
  } else {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : catalog.value().plugins) ids.push_back(id);
    // The number comes first, then the ids in the order of the catalog's container. An empty
    // catalog prints "0  ()", because join adds no "(none)".
    print_labelled(out, "registry_plugins", fmt::format("{}  ({})", ids.size(), join(ids, ", ")));
  }
  // Success means that the report was printed, not that every section could be read: an unreadable
  // index or catalog still ends here.
  return {};
}

}  // namespace vossik::cli::plugin
