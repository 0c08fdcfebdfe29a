// `vossik plugin gc`: print the census's plan, delete the store files
// nothing claims, collect the generations promotion retired into `deleting`,
// and report what was measured. `--dry-run` stops after the plan.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "plugin/census_internal.hpp"
#include "plugin/interrupts_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// The UTF-8 bytes of an em dash, escaped so the source stays plain ASCII. It is passed to fmt as
// an argument, while fixed strings in this file spell the same bytes inline.
constexpr std::string_view kDash = "\xE2\x80\x94";

// An empty result means the size could not be read, which callers keep apart from a size of zero.
// stat follows a symlink, so the size is that of its target.
std::optional<std::uint64_t> measured_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The main file decides whether there is a size at all; without it the result is empty. The `-wal`
// and `-shm` files count as zero when absent, since SQLite removes them on a clean close. With a
// 4096 B database, no log and a 32768 B `-shm`, the sum is 36864.
std::optional<std::uint64_t> index_files_size(const fs::path& index) {
  auto main = measured_size(index);
  if (!main) return std::nullopt;
  return *main + measured_size(index.string() + "-wal").value_or(0) + measured_size(index.string() + "-shm").value_or(0);
}

// One census drives the whole run: the printed plan, the deletions in the store and the
// generations to collect all read it, and it is not taken again in between. A dry run returns
// after the plan. Problems with single store files are gathered and returned as one error at the
// very end, whereas an error in the generation half returns at once, after the store files are
// already gone and before the closing lines are printed.
Status plugin_gc(const fs::path& root, const fs::path& index, bool dry_run, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  const ActivationOwner owner = probe_activation_owner(root);
  // This one answer steers the extra note, the writer lock text, whether the generation half runs
  // and which closing line is printed, so these cannot contradict each other within a run.
  const bool no_daemon = std::holds_alternative<NoDaemon>(owner);
  const PluginStateCensus census = plugin_state_census(root, index, loaded.store_root);
  // Null when the census holds `NoDatabase` or `Unavailable`. It points into `census`, which
  // therefore has to live as long as `counted` is used.
  const auto* counted = std::get_if<GenerationCensus::Counted>(&census.generations.v);

  std::vector<std::string> notes = {
      "gc DEFINES NO RETENTION POLICY. A generation becomes collectable when the promotion transaction retires it past "
      "`generations::SUPERSEDED_RETENTION_LIMIT` into `deleting`; `collect::collect_batch` refuses anything else INSIDE "
      "the transaction that reads its state, so the active generation and every retained one are safe structurally "
      "rather than by a check written here",
      "a package's bytes go only when NO approval record in this store names the digest and NO generation in this "
      "project's index does. If either population cannot be read, the whole store is retained and the `gc_blind` line "
      "says which read failed",
      "THE STORE IS SHARED ACROSS PROJECTS and this command can consult only THIS project's index. Another project's "
      "generations are not visible from here; its approval RECORD is, and that is what keeps its packages",
      "AN INSTALLED PACKAGE NOBODY APPROVED IS UNREACHABLE, and `plugin install` grants nothing \xE2\x80\x94 so a `gc` "
      "between `install` and `enable` collects the package being approved, unless an in-tree `.qar` requests its "
      "digest. The plan below names every file before it goes; `--dry-run` stops there. Re-installing is exact: the "
      "digest is pinned, so `plugin install --sha256 <digest> <file.qar>` restores the same bytes"};
  if (!no_daemon)
    notes.emplace_back(
        "`activation_owner` above says this command would write the approval record only. `gc` writes NO approval "
        "record, ever \xE2\x80\x94 what a daemon-owned project skips here is the GENERATION half, and the store half "
        "still runs");
  for (const auto& p : census.packages) {
    // A claimed package is staying, so it needs no note.
    if (p.claim) continue;
    std::uint64_t count = 0;
    // The count stays 0 both for a package whose identity is absent, printed as `(unnamed)`, and
    // for one with no entry in `approval_counts`.
    if (p.identity)
      if (auto it = census.approval_counts.find(*p.identity); it != census.approval_counts.end()) count = it->second;
    notes.push_back(fmt::format("{} {} approved by {} record(s) in this store, so it carries no capability grant this "
                                "command can withdraw",
                                p.identity.value_or("(unnamed)"), kDash, count));
  }
  for (auto& note : duplicate_package_notes(
           package::collect_approved_packages(package::Store(loaded.store_root), loaded.file.record), false))
    notes.push_back(std::move(note));
  if (dry_run) notes.emplace_back("--dry-run: the plan below is printed and NOTHING is written, in this process or any other");

  // The totals are worked out before the report is built because its `package` line quotes the
  // file count.
  std::size_t unclaimed_files = 0;
  std::uint64_t planned_bytes = 0;
  for (const auto* list : census.store_files())
    for (const auto& f : *list)
      if (!f.claim) {
        ++unclaimed_files;
        // A file of unknown size is counted but adds no bytes. Unclaimed files of 100 B, 50 B and
        // unknown size give 3 files and 150 bytes, and the deletion loop later leaves the third
        // one in place.
        planned_bytes += f.size.value_or(0);
      }

  package::EnableReport r;
  r.command = dry_run ? "gc --dry-run" : "gc";
  r.project = path_display_string(root);
  r.project_key = package::project_key_for_root(root);
  r.package_store = path_display_string(package::store_packages_dir(loaded.store_root));
  r.approval_record = path_display_string(package::approvals_file_path(loaded.store_root, root));
  r.record_state = package::describe_approvals_file_state(loaded.file);
  // The report layout is shared with commands that act on one package. Lines that have no answer
  // here are filled with a reason, so a reader can tell "does not apply" from a missing value.
  r.package_digest = "(none \xE2\x80\x94 gc names no single package; its subject is the set printed below)";
  // With `counted` null the generation figure is 0, the same as for an index with nothing to
  // collect. The `gc_generations` line below tells the cases apart.
  r.package = fmt::format("{} store file(s) to collect, {} generation(s) to collect", unclaimed_files,
                          counted ? counted->awaiting_collection.size() : 0);
  r.derived_names = {package::DerivedNamesState::Kind::kNotDecidedHere, "gc reclaims bytes; no grant moves"};
  r.reindex_domain = package::NoDomain{
      "garbage collection reindexes nothing: it deletes rows no active projection can see, and bytes no approval "
      "names. This is a measured state, not a domain of zero files"};
  r.displaces_builtin.undetermined_reason =
      "gc names no package, so nothing was measured; it deletes bytes no project approves, and no activation's "
      "displacement is read or changed by it";
  r.language_profile.not_measured_reason =
      "gc names no package, so nothing was measured; no language profile is read or changed by it";
  r.activation_owner = describe_index_writer(owner);
  // The choice follows `no_daemon`, the same value that gates the generation half, so the text and
  // the behaviour have to be changed together.
  r.writer_lock =
      no_daemon ? fmt::format("taken ONCE PER BOUNDED COLLECTION TRANSACTION and released between them "
                              "(`collect::COLLECT_BATCH_LIMIT` contributions each, plus their cascade). This command "
                              "reaches no promotion, so the switch estimate `plugin enable` prints does not describe "
                              "it. The store half below takes no lock on {} at all",
                              path_display_string(index))
                : "not taken by this command: a daemon owns this project's writes, so the GENERATION half is skipped "
                  "entirely. The store half still runs \xE2\x80\x94 no daemon owns the operator's package store";
  // `notes` is moved from here, so any further note must be added above this line.
  r.notes = std::move(notes);
  // The report and the plan after it are written to `out` before the first unlink, which is what
  // the note about naming every file before it goes promises.
  out << package::render_enable_report(r) << '\n';

  // The plan.
  if (const auto* none = std::get_if<GenerationCensus::NoDatabase>(&census.generations.v)) {
    print_labelled(out, "gc_generations",
                   fmt::format("(none) {} there is no index at {}, so this project holds no generation to collect",
                               kDash, path_display_string(none->db_path)));
  } else if (const auto* u = std::get_if<GenerationCensus::Unavailable>(&census.generations.v)) {
    print_labelled(out, "gc_generations",
                   fmt::format("UNAVAILABLE {} {}. Nothing is collected on a database this command could not read",
                               kDash, u->message));
  } else {
    // Reached once `NoDatabase` and `Unavailable` are ruled out, so `counted` is used without a
    // null check. A further alternative in that variant would need a branch of its own above.
    print_labelled(out, "gc_generations",
                   fmt::format("{} to collect, {} retained", counted->awaiting_collection.size(),
                               counted->retained.size()));
    for (auto id : counted->awaiting_collection)
      print_labelled(out, "gc_collect",
                     fmt::format("generation {} (deleting) {} promotion retired it past the rollback bound; its rows "
                                 "are owed deletion",
                                 id, kDash));
    for (const auto& g : counted->retained)
      print_labelled(out, "gc_retain", fmt::format("generation {} ({}) {} {}", g.id, g.state, kDash, g.reason));
    // Prints a count that could not be read as UNAVAILABLE instead of 0, since 0 would be a real
    // answer about the rollback bound.
    auto shown = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "UNAVAILABLE"; };
    print_labelled(out, "rollback_bound",
                   fmt::format("{} retained of a limit of {} (`generations::SUPERSEDED_RETENTION_LIMIT` = 1); this "
                               "command applies that bound and does not define one",
                               shown(counted->superseded_retained), shown(counted->retention_limit)));
  }
  // This line only reports. The loops below test `f.claim` and not `unprovable_reason`, so keeping
  // the whole store relies on the census having put a claim on each file when it sets this reason.
  if (census.unprovable_reason)
    print_labelled(out, "gc_blind", *census.unprovable_reason + ". EVERY file in the store is retained below");
  for (const auto* list : census.store_files()) {
    for (const auto& f : *list) {
      const std::string size = f.size ? fmt::format("{} B", *f.size) : std::string("size UNMEASURED");
      // The absence of a claim is the one thing that marks a file for deletion. Where a claim
      // exists, its text is printed as the reason for keeping the file.
      if (!f.claim) {
        print_labelled(out, "gc_collect", fmt::format("{}  {}", path_display_string(f.path), size));
      } else {
        print_labelled(out, "gc_retain", fmt::format("{}  {} {} {}", path_display_string(f.path), size, kDash, *f.claim));
      }
    }
  }
  // This is the planned figure. `reclaimed_files` further down can be lower, because files that
  // fail to go are left out of it.
  print_labelled(out, "gc_store_planned",
                 fmt::format("{} file(s), {} byte(s) measured from the filesystem", unclaimed_files, planned_bytes));
  // The dry run ends ahead of the first unlink and ahead of the index being opened for writing.
  // Any new step that changes something belongs below this return.
  if (dry_run) {
    print_labelled(out, "gc_mode",
                   "dry run \xE2\x80\x94 nothing was written. Re-run without `--dry-run` to perform the plan above");
    return {};
  }

  // The store half.
  std::vector<std::string> failures;
  std::uint64_t deleted = 0;
  std::uint64_t reclaimed = 0;
  // Walks the same census lists with the same test as the plan, so a path that was not in the
  // census is not touched even if it has appeared in the store since.
  for (const auto* list : census.store_files()) {
    for (const auto& f : *list) {
      if (f.claim) continue;
      const std::string shown = path_display_string(f.path);
      // `reclaimed` adds up sizes taken before deletion. A file without one would make that sum
      // wrong, so it is kept and reported as a failure.
      if (!f.size) {
        failures.push_back(shown + ": its size was never measured, so it was not deleted");
        continue;
      }
      // A file that has vanished since the census makes unlink fail too, so it lands in `failures`
      // and is not credited to this run.
      if (::unlink(f.path.c_str()) != 0) {
        failures.push_back(shown + ": " + std::strerror(errno));
        continue;
      }
      struct stat st {};
      // lstat looks at the name itself, so a symlink left at the path is noticed even when its
      // target does not exist.
      if (::lstat(f.path.c_str(), &st) == 0) {
        failures.push_back(shown + ": the delete reported success and the file is still there");
        continue;
      }
      ++deleted;
      // Added only after the name is confirmed gone. If the plan held files of 100 B, 50 B and 70
      // B and the last could not be deleted, the result is 2 files and 150 bytes against a plan of
      // 3 and 220.
      reclaimed += *f.size;
    }
  }

  // The generation half: only this project's `deleting` generations, only
  // when no daemon owns the index.
  const bool generation_half = counted && !counted->awaiting_collection.empty() && no_daemon;
  // Pairs a generation with the running totals of its batches, kept until the results are printed
  // at the end.
  struct Collected {
    std::int64_t id = 0;
    indexer::generations::CollectBatchResult sum;
  };
  std::vector<Collected> collected;
  // Declared outside the generation half because the closing lines read them. Empty means not
  // measured, and is printed as such.
  std::optional<std::uint64_t> size_before, size_after, freelist;
  if (generation_half) {
    // Taken before the connection opens, because opening the database may itself create or change
    // the `-wal` and `-shm` files that are part of the sum.
    size_before = index_files_size(index);
    {
      // The inner block closes the connection before `size_after` is taken. When the last
      // connection closes, SQLite normally folds the log into the database and removes it, so
      // measuring earlier would count a log about to disappear.
      auto conn = indexer::db::open_index_db(index);
      if (!conn.ok())
        return Error(conn.error().one_line()).context("opening database " + path_display_string(index));
      // Declared after `conn`, so it is destroyed first and the registration ends while the
      // connection still exists.
      RegisteredConnection registered(*conn);
      for (auto id : counted->awaiting_collection) {
        Collected c{id, {}};
        c.sum.generation = id;
        // Set to zero explicitly because the batch counts of the calls below are added onto it.
        c.sum.batches = 0;
        // Repeats until a call reports `done`; an error is the only other way out. If the first
        // call removes 500 symbols and the second 120 with `done` set, the generation is listed
        // with 620 symbols.
        for (;;) {
          auto batch = indexer::generations::collect_generation(*conn, id);
          if (!batch.ok())
            return Error(batch.error().one_line()).context(fmt::format("collecting generation {}", id));
          c.sum.contributions += batch->contributions;
          c.sum.symbols += batch->symbols;
          c.sum.refs += batch->refs;
          c.sum.imports += batch->imports;
          c.sum.batches += batch->batches;
          if (batch->done) {
            c.sum.done = true;
            break;
          }
        }
        collected.push_back(c);
      }
    }
    size_after = index_files_size(index);
    // The freelist is extra information: if the open or the read fails, it stays empty and the
    // command goes on. A negative reading is clamped to 0 before the cast, which would otherwise
    // turn it into a huge unsigned number.
    if (auto ro = indexer::db::open_index_db_read_only(index); ro.ok()) {
      if (auto free_bytes = ro->free_page_bytes(); free_bytes.ok())
        freelist = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *free_bytes));
    }
  }

  print_labelled(out, "reclaimed_files",
                 fmt::format("{} file(s), {} byte(s) {} MEASURED as the size of files that were present before and "
                             "are absent now, never derived from a count",
                             deleted, reclaimed, kDash));
  for (const auto& f : failures) print_labelled(out, "reclaim_failed", f);
  // The daemon case has to be tested first. `generation_half` is false there as well, and the next
  // branch would then claim that no generation was waiting.
  if (!no_daemon) {
    print_labelled(out, "reclaimed_index",
                   fmt::format("(none) {} this command took no writer lock; see activation_owner above. The generation "
                               "rows stay owed and durable state still says so",
                               kDash));
  } else if (!generation_half) {
    print_labelled(out, "reclaimed_index",
                   fmt::format("(none attempted) {} no generation was awaiting collection, so this command never "
                               "opened {} for writing. That is work nobody asked for, NOT a measurement that failed",
                               kDash, path_display_string(index)));
  } else {
    // An entry is stored only after its loop ended through `done`, since errors return earlier, so
    // the last column reads true for the entries printed here.
    for (const auto& c : collected)
      print_labelled(out, "reclaimed_generation",
                     fmt::format("{} {} {} contribution(s), {} symbol(s), {} ref(s), {} import(s), in {} "
                                 "transaction(s); row removed: {}",
                                 c.id, kDash, c.sum.contributions, c.sum.symbols, c.sum.refs, c.sum.imports,
                                 c.sum.batches, c.sum.done ? "true" : "false"));
    if (size_before && size_after) {
      // Both sizes are made signed before the subtraction. 8192 B before and 12288 B after gives
      // -4096, where unsigned arithmetic would wrap to a huge value.
      print_labelled(out, "reclaimed_index",
                     fmt::format("{} byte(s): {} was {} B before and {} B after (database plus write-ahead log). A "
                                 "COLLECTION USUALLY FREES NO DISK AT ALL {} SQLite returns the pages to its own "
                                 "freelist, not to the filesystem {} so a zero or a NEGATIVE number here is the "
                                 "ordinary result and not a failed collection",
                                 static_cast<std::int64_t>(*size_before) - static_cast<std::int64_t>(*size_after),
                                 path_display_string(index), *size_before, *size_after, kDash, kDash));
    } else {
      print_labelled(out, "reclaimed_index",
                     fmt::format("UNMEASURED {} {} could not be sized on both sides of the work; that is unavailable, "
                                 "not zero",
                                 kDash, path_display_string(index)));
    }
    if (freelist) {
      print_labelled(out, "index_freelist",
                     fmt::format("{} byte(s) on SQLite's freelist after this run: space the database will REUSE for "
                                 "its next writes and will not hand back to the filesystem",
                                 *freelist));
    } else {
      print_labelled(out, "index_freelist",
                     fmt::format("UNMEASURED {} the freelist pragmas could not be read, which is unavailable and not "
                                 "zero",
                                 kDash));
    }
  }
  // Checked last so that a file that would not go does not hold back the generation half or the
  // closing lines. The count includes files skipped for lack of a size.
  if (!failures.empty())
    return Error(fmt::format("{} file(s) this command planned to delete are still there {} see the `reclaim_failed` "
                             "line(s) above",
                             failures.size(), kDash));
  return {};
}

}  // namespace vossik::cli::plugin
