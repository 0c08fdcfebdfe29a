// `vossik plugin doctor`: grades this project's plug-in installation, one
// finding per check, each WARN and FAIL with its repair. Reads only: the
// index through read-only connections, never created.
//
// Choices where the rule is open:
// - the in-tree note is appended only when nothing is approved;
// - a verdict recorded under another engine joins the other-engine group
//   whatever its outcome: the line says where it was graded.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "plugin/census_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/support_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/plugin_reports.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/generations/generation_reads.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/update_assessment.hpp"
#include "vossik/package/update_records.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// These three bytes are the UTF-8 encoding of U+2014. The messages below either pass this constant
// as a format argument or write the bytes inline. A hex escape takes every hex digit that follows
// it, so inline text after `\x94` must not begin with a digit or a letter from a to f; the inline
// uses here put a space there.
constexpr std::string_view kDash = "\xE2\x80\x94";

// The level picks the printed label, and kFail also clears `no_fail` in the report. A kWarn is
// shown with its repair but leaves the overall result alone.
enum class Level { kOk, kWarn, kFail };

// The three helpers below fill this by position, so the order of the members is part of their
// contract: reordering them means reordering each braced list. `title` is a view that owns
// nothing, so it must refer to text that outlives the report; the callers pass string literals.
struct Finding {
  Level level = Level::kOk;
  std::optional<std::string> repair;
  std::string detail;
  std::string_view title;
};

// Building findings through these three helpers keeps the repair rule in their signatures: `ok`
// has no repair parameter, while `warn` and `fail` cannot be called without one. The renderer
// prints a repair line just when the optional is set.
Finding ok(std::string_view title, std::string detail) { return {Level::kOk, std::nullopt, std::move(detail), title}; }
Finding warn(std::string_view title, std::string detail, std::string repair) {
  return {Level::kWarn, std::move(repair), std::move(detail), title};
}
Finding fail(std::string_view title, std::string detail, std::string repair) {
  return {Level::kFail, std::move(repair), std::move(detail), title};
}

// The index through a read-only connection; none when it is absent or
// unreadable.
std::optional<indexer::db::Connection> readable_index(const fs::path& index) {
  struct stat st {};
  // The path is tested before the open, so an absent index returns here without an open being
  // attempted. Any other stat failure gives the same empty result, which is why callers that must
  // tell absent from unreadable run their own stat.
  if (::stat(index.c_str(), &st) != 0) return std::nullopt;
  auto conn = indexer::db::open_index_db_read_only(index);
  if (!conn.ok()) return std::nullopt;
  // The connection is moved out to the caller, who then owns it. Each call opens another one, so
  // two checks that call this separately may see the index at two different moments.
  return std::move(conn).value();
}

// The count of packages the project's running daemon stopped starting after
// repeated failures, as its `stats` reports it; none when no daemon serves
// the project or it does not say. Nothing is started here.
std::optional<std::uint64_t> daemon_runtime_quarantine(const fs::path& root, const fs::path& index) {
  auto live = daemon::probe_live_daemon(root);
  // There are two ways to have no daemon: the probe failed, or it succeeded and holds nothing.
  // Both return before `connect` is reached, so connecting is attempted only after a live daemon
  // has been seen.
  if (!live.ok() || !*live) return std::nullopt;
  // The connection attempt is given three seconds. A daemon that goes away between the probe and
  // this call shows up as a failed connect and ends as an unmeasured count, not as an error of the
  // whole command.
  auto client = daemon::DaemonClient::connect(daemon::SpawnSettings{root, std::nullopt, index}, std::chrono::seconds(3));
  if (!client.ok()) return std::nullopt;
  auto stats = (*client)->call("stats", nlohmann::ordered_json::object());
  if (!stats.ok() || !stats->is_object()) return std::nullopt;
  // The reply is checked level by level before it is read, since `get` on a value of the wrong
  // type would throw. A missing block, a count sent as the string "3" and a count of -1 all give
  // no value, so they are never mistaken for a measured zero.
  const auto block = stats->find("plugin_activation");
  if (block == stats->end() || !block->is_object()) return std::nullopt;
  const auto count = block->find("runtime_quarantined_packages");
  if (count == block->end() || !count->is_number_unsigned()) return std::nullopt;
  return count->get<std::uint64_t>();
}

// The activation evidence, none without a readable index.
std::optional<daemon::ActivationDisclosure> read_evidence(const fs::path& index) {
  auto conn = readable_index(index);
  if (!conn) return std::nullopt;
  return daemon::activation_state_evidence(*conn);
}

// A count read from an open index, or nothing when it has none or the count
// cannot be read.
std::optional<std::int64_t> count_in_index(std::optional<indexer::db::Connection>& conn,
                                           indexer::db::IndexResult<std::int64_t> (*count)(indexer::db::Connection&)) {
  // The connection comes in by reference so that one open index can serve several counts, as the
  // grants and bridges check does. An empty result means "not read", while a result of 0 is a real
  // measurement; callers give the two different findings.
  if (!conn) return std::nullopt;
  auto counted = count(*conn);
  if (!counted.ok()) return std::nullopt;
  return *counted;
}

// Formats one group of the verdict summary. A count of 0 with label "FAILED" gives just "0
// FAILED", with no brackets; a count of 2 gives "2 FAILED (...)" with the joined digests inside.
// The count is passed separately from `items`, so callers must keep the two in step, which they do
// by passing `size()` of the same vector.
std::string count_part(std::size_t count, std::string_view label, const std::vector<std::string>& items) {
  if (count == 0) return fmt::format("{} {}", count, label);
  return fmt::format("{} {} ({})", count, label, join_or_none(items));
}

// Holds what several checks need from the store and the approval record, read once. Either
// `store_refusal` is set, and then `store_root` is an empty path and `approvals` is unset, or
// there is no refusal and both are filled. Code that uses `store_root` must therefore rule out the
// refusal first.
struct Gathered {
  std::optional<package::StoreRefusal> store_refusal;
  fs::path store_root;
  std::optional<package::ApprovalsFileLoad> approvals;
  std::vector<package::Approval> approval_list;
};

// Resolves the store, checks that it is disjoint from the project, and only then loads the
// approvals. `store_root` is assigned after both tests, so a location that was refused never
// reaches the later checks.
Gathered gather(const fs::path& root) {
  Gathered g;
  auto store = package::resolve_user_store_root();
  if (!store.ok()) {
    g.store_refusal = store.error();
    return g;
  }
  // A store that resolves can still be refused here. The early return leaves `approvals` unset,
  // which the later checks report as unavailable, in contrast to a record that was read and holds
  // nothing.
  if (auto disjoint = package::check_store_disjoint(store.value(), root); !disjoint.ok()) {
    g.store_refusal = disjoint.error();
    return g;
  }
  g.store_root = store.value();
  g.approvals = package::load_approvals_file(g.store_root, root);
  // An absent record counts as a normal, empty list of approvals. For an unreadable record, or one
  // that belongs to another project, `approval_list` stays empty and `status` keeps the reason, so
  // approvals of uncertain origin are not counted by any later check.
  if (g.approvals->status == package::ApprovalsFileStatus::kLoaded ||
      g.approvals->status == package::ApprovalsFileStatus::kAbsent)
    g.approval_list = g.approvals->record.approvals;
  return g;
}

// Grades the worker in a fixed order: a refusal from the generations code, then a missing binary,
// then one that cannot pair, then success. The first match returns, so each later message may
// assume that the earlier cases do not apply.
Finding worker_finding(const fs::path& root, const Gathered& g) {
  constexpr std::string_view title = "plugin host worker";
  const auto context = indexer::generations::activation_context(root);
  // The directory is there for the messages alone. If it is unknown, the explanatory text takes
  // its place inside the sentence and grading goes on as usual.
  const std::string dir = context.executable_dir ? path_display_string(*context.executable_dir)
                                                 : std::string("(the directory of this executable could not be read)");
  const auto reason = indexer::generations::worker_unavailable_reason(context);
  // This return has to stay ahead of the others. The texts further down say that nothing is
  // approved and that no pass is refused today, which they can say only because a refusal has
  // already been handled here with its own reason, witness and remedy.
  if (reason.refusal)
    return fail(title, fmt::format("{} {} {}", reason.refusal->reason, kDash, reason.refusal->witness),
                reason.refusal->remedy);
  // The note begins with ". " because it is appended straight after a finished sentence fragment.
  // With 2 in-tree requests and no approvals it adds ". 2 in-tree `.qar` request(s) are present
  // ..."; with one approval, or with no requests, it is an empty string and the message ends where
  // it was.
  const std::string note =
      context.in_tree > 0 && g.approval_list.empty()
          ? fmt::format(". {} in-tree `.qar` request(s) are present and NONE is approved; a request activates nothing",
                        context.in_tree)
          : std::string();
  using K = indexer::generations::WorkerHostProbe::Kind;
  // The probe runs only when a worker was found. Without one, `probe` is a default-constructed
  // value that is never examined, because the next test returns first; keep those two tests in
  // this order.
  const auto probe = context.worker ? indexer::generations::worker_host_probe() : indexer::generations::WorkerHostProbe{};
  if (!context.worker)
    return ok(title, fmt::format("`vossik-plugin-host` is NOT in {}, and nothing is approved for this project, so "
                                 "nothing needs it. Installing a package needs it back{}",
                                 dir, note));
  // This is a warning and not a failure because, at this point, no approval depends on the worker.
  // The fault text comes from the probe itself, so the finding says why pairing failed.
  if (probe.kind == K::Unpairable)
    return warn(title,
                fmt::format("`vossik-plugin-host` is in {} and this build CANNOT PAIR WITH IT: {}. Nothing is approved "
                            "for this project, so no indexing pass is refused today{}",
                            dir, probe.fault, note),
                fmt::format("install the `vossik-plugin-host` from THIS release in {} {} it ships in the same archive "
                            "as this program. Until then `vossik plugin enable` will refuse, and so will every "
                            "indexing pass once anything is approved",
                            dir, kDash));
  // The identity line is asked for after the unpairable case has returned, so it describes a host
  // that has passed the test above. If it has no value, the finding is still OK and says that the
  // line was not built.
  const auto identity = indexer::generations::worker_build_line();
  return ok(title, fmt::format("`vossik-plugin-host` in {} answered the handshake and pairs with this build: {}{}", dir,
                               identity.value_or("(its identity line was not built)"), note));
}

}  // namespace

// Runs the checks from top to bottom, collects findings in one vector and renders them at the end,
// so a check that goes wrong adds a finding and does not stop the rest. `gather` must come first
// because most checks depend on its result. The index is opened anew by several checks, so their
// numbers may differ slightly if a daemon is writing meanwhile.
DoctorReport plugin_doctor(const fs::path& root, const fs::path& index) {
  std::vector<Finding> findings;
  const Gathered g = gather(root);
  const std::string store_fix = "fix the `package store` finding above";
  const std::string db = path_display_string(index);

  // 2. The worker.
  findings.push_back(worker_finding(root, g));

  // 3. The store.
  std::optional<package::StoreListing> listing;
  // `listing` is filled in the else branch alone, so it has a value exactly when there is no store
  // refusal. The verdict check relies on this when it dereferences `listing` after testing
  // `store_refusal`.
  if (g.store_refusal) {
    findings.push_back(fail("package store", fmt::format("{} {} {}", g.store_refusal->reason, kDash, g.store_refusal->witness),
                            "set `$VOSSIK_HOME` to a directory OUTSIDE this project, or move the project out of the "
                            "store. A repository that can write its own store grants itself every capability"));
  } else {
    listing = package::list_store_packages(g.store_root);
    const std::string dir = path_display_string(package::store_packages_dir(g.store_root));
    // One unparsable package turns the whole finding into a warning that names each such path with
    // its reason. With 3 good packages and 1 bad one the text reads "3 package(s) parsable, 1 NOT"
    // followed by the bad path.
    if (!listing->failures.empty()) {
      std::vector<std::string> items;
      for (const auto& [path, refusal] : listing->failures)
        items.push_back(fmt::format("{} ({})", path_display_string(path), refusal.reason));
      findings.push_back(warn("package store",
                              fmt::format("{} {} {} package(s) parsable, {} NOT: {}", dir, kDash, listing->packages.size(),
                                          listing->failures.size(), join(items, ", ")),
                              "a package this build cannot parse activates nothing. `vossik plugin remove <digest>` "
                              "deletes its bytes without parsing them, and `vossik plugin gc` collects it once no "
                              "record names it"));
    } else {
      findings.push_back(
          ok("package store", fmt::format("{} {} {} package(s), all parsable by this build", dir, kDash,
                                          listing->packages.size())));
    }
  }
  // Looks through the parsable packages only, so bytes that are listed under `failures` do not
  // count as held. Without a listing the answer is false for every digest.
  auto held = [&](const std::string& digest) {
    return listing && std::any_of(listing->packages.begin(), listing->packages.end(),
                                  [&](const auto& p) { return p.digest == digest; });
  };

  // 4. The approval record.
  if (!g.approvals) {
    findings.push_back(warn("approval record",
                            fmt::format("the store could not be resolved, so this project's approval record was never "
                                        "read {} that is UNAVAILABLE and not \"nothing is approved\"",
                                        kDash),
                            "fix the `package store` finding above; this one cannot be answered until it is"));
  } else if (g.approvals->status == package::ApprovalsFileStatus::kUnreadable) {
    findings.push_back(fail("approval record",
                            "this project's approval record is unreadable: " + g.approvals->detail,
                            "no repair short of re-approving exists: `vossik plugin enable <digest>` rewrites the "
                            "record atomically. Nothing reads a half-written record \xE2\x80\x94 it is IGNORED, so the "
                            "project indexes with the builtins meanwhile"));
  } else if (g.approvals->status == package::ApprovalsFileStatus::kOtherProject) {
    findings.push_back(fail("approval record",
                            fmt::format("{} records project root {}, not this one, so it is IGNORED and every approval "
                                        "in it is inert",
                                        path_display_string(package::approvals_file_path(g.store_root, root)),
                                        g.approvals->detail),
                            "the project was moved or copied. Re-approve here with `vossik plugin enable <digest> "
                            "--capabilities \xE2\x80\xA6`; the digests are listed by `vossik plugin status`"));
  } else {
    // This branch covers a loaded record and an absent one alike. An absent record has an empty
    // list, so nothing can be missing and the finding is OK with "0 approval(s)".
    std::vector<std::string> missing;
    for (const auto& a : g.approval_list)
      if (!held(a.digest)) missing.push_back(a.digest);
    if (missing.empty()) {
      findings.push_back(ok("approval record", fmt::format("{} approval(s), every one backed by bytes in the store",
                                                           g.approval_list.size())));
    } else {
      // One missing digest is enough for a failure: with 3 approvals of which 1 is not held, the
      // text says "1 of 3". The grant stays recorded, and the repair offers both ways out,
      // restoring the bytes or withdrawing the approval.
      findings.push_back(fail(
          "approval record",
          fmt::format("{} of {} approval(s) name a digest the store does not hold: {}. The GRANT is recorded and the "
                      "AUTHORITY is not in force {} the package produces no rows for it to authorise",
                      missing.size(), g.approval_list.size(), join(missing, ", "), kDash),
          "re-install the exact bytes with `vossik plugin install --sha256 <digest> <file.qar>`, or withdraw the "
          "approval with `vossik plugin disable <digest>`, which needs neither the bytes nor the worker binary"));
    }
  }

  // 5. Signatures.
  if (!g.store_refusal) {
    const package::Store store(g.store_root);
    bool failed = false;
    for (const auto& a : g.approval_list) {
      // `get` is called only with digests that have the expected form. A malformed one is passed
      // over here.
      if (!is_sha256_identity(a.digest)) continue;
      auto got = store.get(a.digest);
      // Bytes that are simply not installed belong to the approval check above, which lists
      // digests the store does not hold. Skipping that reason here keeps this finding for packages
      // that are present but refused, and its text says outright that the bytes are in the store.
      if (got.ok() || got.error().reason == "package_requested_not_installed") continue;
      failed = true;
      // The failure is added inside the loop, so each refused package has its own reason and
      // witness. The witness goes through `shown` before it is printed, unlike the reason.
      findings.push_back(fail(
          "package signatures",
          fmt::format("{} ({}) is approved for this project and its bytes ARE in the store, and this build will not "
                      "load them: {} {} {}",
                      a.digest, a.package_id, got.error().reason, kDash, shown(got.error().witness)),
          "the witness above names the repair. In short: a package installed before signatures were verified has no "
          "`.qars` \xE2\x80\x94 put the publisher's beside the `.qar` and re-run `vossik plugin install --sha256 "
          "<digest> <file.qar>`, which re-verifies the SAME bytes so the digest and any conformance verdict both "
          "survive. If the reason is `signature_untrusted`, re-anchor the key with `vossik plugin trust add`. If it is "
          "`signature_invalid`, do NOT re-anchor anything: a key you already trust signed different bytes, and "
          "`vossik plugin disable <digest>` withdraws the approval"));
    }
    if (!failed)
      findings.push_back(ok("package signatures",
                            g.approval_list.empty()
                                ? std::string("this project approves no package, so nothing was verified")
                                : fmt::format("{} approved package(s), every one re-verified through `Store::get` {} "
                                              "the same door an activation reaches them through",
                                              g.approval_list.size(), kDash)));
  }

  // 6. Conformance verdicts.
  if (g.store_refusal) {
    findings.push_back(warn("conformance verdicts",
                            fmt::format("the store could not be resolved, so no verdict was read {} UNAVAILABLE, not "
                                        "\"none passed\"",
                                        kDash),
                            store_fix));
  } else if (listing->packages.empty()) {
    // An empty store is graded OK here. Testing this before the loop avoids a line that would
    // claim "0 of 0" passing verdicts.
    findings.push_back(ok("conformance verdicts", "no package is installed, so none is graded"));
  } else {
    // The key of this host is computed once and compared with the engine stored in each verdict.
    // Only a verdict with an identical key counts as passed or failed for this host; the rest go
    // into `other`, and packages without a verdict into `not_run`, so each package lands in
    // exactly one group.
    const std::string key = package::host_engine_key();
    std::size_t passed = 0;
    std::vector<std::string> not_run, failed, other;
    bool all_prefix = true;
    for (const auto& p : listing->packages) {
      const auto verdict = package::read_verdict(g.store_root, p.digest);
      if (!verdict) {
        not_run.push_back(p.digest);
      } else if (verdict->engine == key) {
        if (verdict->outcome == package::VerdictOutcome::kPassed) {
          ++passed;
        } else {
          failed.push_back(p.digest);
        }
      } else {
        const std::string& engine = verdict->engine;
        // True when the recorded engine is this host's key cut off just before a `;`. With the key
        // "e1;k=2", a recorded "e1" matches, because the sixth test position aside, the text
        // agrees for 2 characters and the next one is `;`. A recorded "e" does not match, since
        // the next character is "1". Without the `;` test, an engine whose name merely starts the
        // same way would be taken for this one.
        const bool prefix =
            key.size() > engine.size() && key.compare(0, engine.size(), engine) == 0 && key[engine.size()] == ';';
        // Stays true only while every entry in `other` is a prefix match. With two prefix matches
        // and one different engine it ends false, and the whole group takes the general label.
        all_prefix = all_prefix && prefix;
        other.push_back(fmt::format(
            "{} ({})", p.digest,
            prefix ? fmt::format("recorded before this host began pinning engine knobs (same `{}`), this host is `{}`",
                                 engine, key)
                   : fmt::format("passed under `{}`, this host is `{}`", engine, key)));
      }
    }
    // With all three lists empty, each listed package has passed, so `passed` equals the number of
    // packages in the line below.
    if (not_run.empty() && failed.empty() && other.empty()) {
      findings.push_back(ok("conformance verdicts",
                            fmt::format("{} of {} package(s) hold a passing C1 verdict for this host", passed,
                                        listing->packages.size())));
    } else {
      // A failed verdict matters more when the project has approved that package, so it lifts the
      // finding from WARN to FAIL. Packages that were not run, or were graded under another
      // engine, never lift it, even if they are approved.
      const bool approved_failure = std::any_of(failed.begin(), failed.end(), [&](const std::string& d) {
        return std::any_of(g.approval_list.begin(), g.approval_list.end(),
                           [&](const auto& a) { return a.digest == d; });
      });
      // `all_prefix` starts as true and is still true when `other` is empty, hence the extra test.
      // In that case the general label is used and the part reads "0 passed under another engine".
      const std::string other_label = !other.empty() && all_prefix ? "passed before this host pinned its engine knobs"
                                                                   : "passed under another engine";
      Finding f = warn("conformance verdicts",
                       fmt::format("{} passed, {}, {}, {}", passed, count_part(not_run.size(), "not run", not_run),
                                   count_part(failed.size(), "FAILED", failed),
                                   count_part(other.size(), other_label, other)),
                       "run `vossik plugin check <digest>` for each \xE2\x80\x94 it stages the package alone, with no "
                       "capability grant, and records the verdict. A package that FAILS cannot be enabled "
                       "(conformance_failed); withdraw it with `vossik plugin disable <digest>`");
      // The finding is built as a warning and only its level is changed, so both grades share the
      // same counts and the same repair.
      if (approved_failure) f.level = Level::kFail;
      findings.push_back(std::move(f));
    }
  }

  // 7. Generation state.
  {
    // No evidence can mean that there is no index or that there is one that could not be read. The
    // separate stat below tells these apart: the first is a normal state and OK, the second is a
    // failure.
    const auto evidence = read_evidence(index);
    struct stat st {};
    const bool exists = ::stat(index.c_str(), &st) == 0;
    if (!evidence && !exists) {
      findings.push_back(ok("generation state",
                            fmt::format("there is no index at {} {} this project has never been indexed, so it holds no "
                                        "generation",
                                        db, kDash)));
    } else if (!evidence) {
      findings.push_back(fail("generation state",
                              fmt::format("{} exists and its plugin activation state could not be read. That is "
                                          "UNAVAILABLE, not \"no generations\"",
                                          db),
                              "run `vossik doctor`, which grades the database itself \xE2\x80\x94 schema version, "
                              "integrity, and whether a daemon holds it"));
    } else {
      // From here on the evidence was read. A missing active generation is tested before a pending
      // one, because the message for a pending generation prints the active number and
      // dereferences it.
      if (!evidence->active_generation) {
        findings.push_back(fail("generation state",
                                "this database names NO ACTIVE GENERATION. Every tool-facing projection joins `state = "
                                "'active'`, so no query can return a row",
                                "`vossik plugin retry` promotes a generation that reached `ready` and was never "
                                "switched to; `vossik doctor` drives the same recovery from durable state. Neither "
                                "needs a package to run"));
      } else if (evidence->pending_generation) {
        // The format uses numbered arguments because the active generation and the dash both
        // appear twice. An added argument must go at the end, or the numbers in the text have to
        // change with it.
        findings.push_back(warn(
            "generation state",
            fmt::format("generation {0} is active and generation {1} is IN FLIGHT ({2}). Queries are answered from {0} "
                        "the whole time {3} that is what the atomic switch between generations buys {3} but the build an operator asked "
                        "for is not finished",
                        *evidence->active_generation, *evidence->pending_generation,
                        evidence->pending_state.value_or("state unavailable"), kDash),
            "`vossik plugin retry` finishes whatever durable state owes, ONE recovery per invocation; run it until it "
            "reports nothing owed"));
      } else {
        findings.push_back(ok(
            "generation state",
            fmt::format("generation {} is active ({}); {} superseded generation(s) retained of a limit of {}; {} "
                        "awaiting collection",
                        *evidence->active_generation,
                        evidence->active_activation_digest.value_or("(no activation digest)"),
                        evidence->rollback_generations_retained, evidence->rollback_retention_limit,
                        evidence->generations_awaiting_collection)));
      }
      // This stands outside the chain above, so it is added next to whichever generation finding
      // was chosen. The title is shared with the store space check further down, and both lines
      // can appear in one report.
      if (evidence->generations_awaiting_collection > 0)
        findings.push_back(warn(
            "reclaimable space",
            fmt::format("{} generation(s) are in `deleting`: retired past the rollback bound, rows not yet collected. "
                        "Nothing is missing from any answer {} a `deleting` generation stopped being active when it "
                        "was superseded",
                        evidence->generations_awaiting_collection, kDash),
            "`vossik plugin gc` collects them in bounded transactions; `vossik plugin retry` collects one per "
            "invocation"));
    }
  }

  // 8. Quarantines. The process-local one is measured by the project's
  // running daemon, when one serves it.
  if (auto evidence = read_evidence(index); !evidence) {
    findings.push_back(ok("quarantined packages",
                          fmt::format("no activation state at {} {} neither quarantine population was measured, which "
                                      "is ABSENT and not zero",
                                      db, kDash)));
  } else {
    const auto rejected = evidence->packages_rejected_by_failed_generations;
    // The daemon is contacted only when the evidence has no count of its own. If no daemon
    // answers, the field stays unset and the text says ABSENT, so an unmeasured quarantine is
    // never printed as 0.
    if (!evidence->runtime_quarantined_packages)
      evidence->runtime_quarantined_packages = daemon_runtime_quarantine(root, index);
    const std::string runtime =
        evidence->runtime_quarantined_packages
            ? fmt::format("runtime_quarantined_packages: {}", *evidence->runtime_quarantined_packages)
            : fmt::format("runtime_quarantined_packages: ABSENT {} this command starts no plugin host, so it did not "
                          "measure the process-local quarantine. That is NOT zero; only a running daemon can answer "
                          "it, through `project_overview`",
                          kDash);
    const std::string detail = fmt::format("packages_rejected_by_failed_generations: {}; {}", rejected, runtime);
    // The level depends on the durable count alone, and the runtime count is only printed. With 0
    // rejected and 2 quarantined at run time the finding is OK, and its detail shows both numbers.
    if (rejected > 0) {
      findings.push_back(warn("quarantined packages", detail,
                              "a package a FAILED generation names and the active one does not was refused by an "
                              "activation, not by a running worker. `vossik plugin status` prints the failure reason "
                              "beside the generation; a retry costs a NEW attempt identity, which is `vossik plugin "
                              "enable <digest>` again and not `plugin retry`"));
    } else {
      findings.push_back(ok("quarantined packages", detail));
    }
  }

  // 9. Grants and bridges.
  if (!g.approvals) {
    findings.push_back(warn("capability grants",
                            fmt::format("the approval record was never read, so no grant could be compared {} "
                                        "UNAVAILABLE, not \"nothing granted\"",
                                        kDash),
                            store_fix));
  } else {
    // These are plain sums over the approvals: two packages with 2 and 1 capabilities give 3
    // grants, even if the same capability occurs in both. A record without approvals gives 0 for
    // both totals.
    std::size_t grants = 0, bridges = 0;
    for (const auto& a : g.approval_list) {
      grants += a.capabilities.size();
      bridges += a.bridges.size();
    }
    // One connection serves both counts, and it must live until the second is read. If the index
    // cannot be opened, both counts are empty, and that matters only when the record grants
    // something.
    auto conn = readable_index(index);
    const auto projected = count_in_index(conn, indexer::generations::active_projected_capabilities);
    const auto granted_bridges = count_in_index(conn, indexer::generations::active_granted_bridges);
    // Having no grants is tested first, so a project that granted nothing gets an OK even when the
    // index is absent or unreadable. The unread count is tested next, because the last two
    // branches dereference it.
    if (grants == 0) {
      findings.push_back(ok("capability grants", "this project's record grants no resolver capability \xE2\x80\x94 "
                                                 "the searchable-but-inert default, stated rather than implied"));
    } else if (!projected) {
      findings.push_back(warn("capability grants",
                              fmt::format("the record grants {} capability/ies and the index's projection could not be "
                                          "read {} UNAVAILABLE, not \"projected nothing\"",
                                          grants, kDash),
                              "run `vossik doctor` to grade the database itself, then `vossik plugin status` for what "
                              "durable state says the active generation carries"));
    } else if (*projected == 0) {
      // Only a projection of zero fails. The two numbers are not required to match: with 3 grants
      // and 1 projected the finding is OK, and the detail shows both so that a reader can compare
      // them.
      findings.push_back(fail(
          "capability grants",
          fmt::format("the record grants {} capability/ies and `component_capabilities` projects NONE onto a "
                      "non-reserved component of the ACTIVE generation. The approval is intact and the AUTHORITY IS "
                      "NOT IN FORCE {} the package produces no rows for the grant to authorise",
                      grants, kDash),
          "the package did not load into the generation that is active. `vossik plugin status` names the refusal per "
          "digest; fix that, then `vossik plugin enable <digest>` rebuilds and re-promotes under the current record"));
    } else {
      findings.push_back(ok("capability grants",
                            fmt::format("the record grants {} capability/ies; the active generation projects {} onto "
                                        "non-reserved components",
                                        grants, *projected)));
    }
    // Follows the same order as the capability check: nothing granted, then count not read, then
    // zero, then some. Bridges and capabilities are graded apart, so one can fail while the other
    // is OK.
    if (bridges == 0) {
      findings.push_back(ok("language bridges", "this project's record grants no language bridge"));
    } else if (!granted_bridges) {
      findings.push_back(warn("language bridges",
                              fmt::format("the record grants {} bridge(s) and `language_bridges` could not be read {} "
                                          "UNAVAILABLE, not zero",
                                          bridges, kDash),
                              "run `vossik doctor` to grade the database itself"));
    } else if (*granted_bridges == 0) {
      findings.push_back(fail(
          "language bridges",
          fmt::format("the record grants {} bridge(s) and the ACTIVE generation holds none marked granted. `plugin "
                      "enable --bridges` prints the keys, promotes a generation and binds NOTHING {} the activation "
                      "path writes no `language_bridges` row",
                      bridges, kDash),
          "an ordinary indexing pass is the only production writer of a bridge today: run `vossik index`, or let the "
          "daemon's watcher reach the files. Until then a granted bridge produces no edge, and `find_references` will "
          "not show one"));
    } else {
      findings.push_back(ok("language bridges", fmt::format("the record grants {} bridge(s); the active generation "
                                                            "holds {} granted",
                                                            bridges, *granted_bridges)));
    }
  }

  // 10. Activation owner.
  if (auto probed = daemon::probe_live_daemon(root); !probed.ok()) {
    findings.push_back(warn("activation owner",
                            fmt::format("UNDETERMINED {} {}. \"I could not check\" is not \"nobody is there\"", kDash,
                                        probed.error().one_line()),
                            "make the daemon lockfile readable, or remove it if no daemon is running: "
                            "`<root>/.vossik/daemon.lock`. Until then every mutating `plugin` command writes the "
                            "approval record only and takes no writer lock"));
  } else if (*probed) {
    findings.push_back(ok("activation owner", describe_index_writer(DaemonOwner{(*probed)->pid, (*probed)->port})));
  } else {
    findings.push_back(ok("activation owner", describe_index_writer(NoDaemon{})));
  }

  // 11. Reclaimable store space.
  if (g.store_refusal) {
    // This is OK and not a warning because the store finding has already failed for the same
    // cause. The text still says that nothing was measured.
    findings.push_back(ok("reclaimable space",
                          fmt::format("the store could not be resolved, so nothing was sized {} ABSENT, not zero", kDash)));
  } else {
    const PluginStateCensus census = plugin_state_census(root, index, g.store_root);
    // If the census cannot prove what is unreachable, no sizes are added up at all. A partial
    // total could present files as reclaimable although an unreadable record still needs them.
    if (census.unprovable_reason) {
      findings.push_back(warn("reclaimable space",
                              "nothing in the store can be PROVEN unreachable: " + *census.unprovable_reason,
                              "repair the unreadable record or database named above; `vossik plugin gc` retains the "
                              "whole store until then, which is the safe direction and not a bug"));
    } else {
      // Adds up the files that have no claim and a known size. Given an unclaimed file of 100
      // bytes, a claimed one of 50 and an unclaimed one of unknown size, the total is 100.
      std::uint64_t bytes = 0;
      for (const auto* list : census.store_files())
        for (const auto& f : *list)
          if (!f.claim && f.size) bytes += *f.size;
      // The generation census is a variant, and only its `Counted` form carries a list. For any
      // other form the number is taken as 0, so the finding then depends on the bytes alone.
      const auto* counted = std::get_if<GenerationCensus::Counted>(&census.generations.v);
      const std::size_t awaiting = counted ? counted->awaiting_collection.size() : 0;
      if (bytes > 0 || awaiting > 0) {
        findings.push_back(warn("reclaimable space",
                                fmt::format("{} byte(s) of store files nothing reaches, and {} generation(s) awaiting "
                                            "collection",
                                            bytes, awaiting),
                                "`vossik plugin gc` \xE2\x80\x94 it prints the whole plan before it writes, and "
                                "`--dry-run` stops after the plan"));
      } else {
        findings.push_back(ok("reclaimable space", "nothing is reclaimable: every package in the store is reachable "
                                                   "and no generation is awaiting collection"));
      }
    }
  }

  // 12. Trust.
  if (g.store_refusal) {
    findings.push_back(warn("publisher trust store",
                            fmt::format("not measured {} the package store did not resolve, so its trust directory has "
                                        "no location",
                                        kDash),
                            "fix the `package store` finding above; this one is downstream of it"));
  } else {
    // The trust store yields one summary line, then one line for each anchor, then one warning for
    // each file that could not be used. The anchor count in the summary does not include those
    // unusable files.
    const auto set = package::TrustSet::load(g.store_root);
    findings.push_back(ok("publisher trust store",
                          fmt::format("{} {} {} anchor(s). anyone who can write this directory can make any package "
                                      "verify {} it is trusted absolutely, exactly as the approval record is",
                                      path_display_string(package::store_trust_dir(g.store_root)), kDash,
                                      set.entries.size(), kDash)));
    // Builtin and denied anchors are listed as OK as well, with a tag after the name. The tags are
    // independent, so an anchor that is both shows both.
    for (const auto& [fingerprint, anchor] : set.entries)
      findings.push_back(ok("trust anchor", fmt::format("{}  {}{}{}", fingerprint, anchor.name,
                                                        anchor.builtin ? "  [BUILTIN]" : "",
                                                        anchor.denied ? "  [DENIED]" : "")));
    for (const auto& [path, refusal] : set.failures)
      findings.push_back(warn("trust anchor", fmt::format("{} {} {}", path_display_string(path), kDash, refusal.text()),
                              "this file anchors nobody. Its NAME must be the fingerprint of the key inside it "
                              "(trust_anchor_invalid); re-add the key with `vossik plugin trust add`, or delete the "
                              "file"));
  }

  // 13. Updates.
  if (g.store_refusal) {
    findings.push_back(warn("package updates",
                            fmt::format("not measured {} the package store did not resolve, so its update record has no "
                                        "location",
                                        kDash),
                            "fix the `package store` finding above; this one is downstream of it"));
  } else {
    const auto updates = package::read_update_records(g.store_root, root);
    // Absent and unusable are ruled out before the record is looked at. If the empty test came
    // first, a project that never ran a check could be described as one whose check covered zero
    // packages.
    if (updates.status == package::UpdateRecordsStatus::kAbsent) {
      findings.push_back(ok("package updates",
                            fmt::format("NOT MEASURED {} no `vossik plugin update` has run for this project. That is not "
                                        "\"up to date\": whether an update exists has not been asked. Configure "
                                        "`[update.\"<package id>\"]` in `.vossik.toml` and run `vossik plugin update "
                                        "--check`",
                                        kDash)));
    } else if (updates.status == package::UpdateRecordsStatus::kUnusable) {
      findings.push_back(warn("package updates",
                              fmt::format("NOT MEASURED {} the update record could not be used: {}", kDash,
                                          updates.message),
                              "re-run `vossik plugin update --check` to rewrite it, or delete the file named above"));
    } else if (updates.record.packages.empty()) {
      findings.push_back(ok("package updates",
                            fmt::format("a check ran and this project configures no `[update.\"<package id>\"]` entry, "
                                        "so ZERO packages were checked. A measurement, not a clean bill. Configure "
                                        "`[update.\"<package id>\"]` in `.vossik.toml` {} `vossik plugin add <URL> "
                                        "--sha256 <digest>` prints the stanza ready to paste {} and run `vossik plugin "
                                        "update --check`",
                                        kDash, kDash)));
    } else {
      // Each recorded package gets its own finding, and all of them share one title. The record is
      // only read, and no source is contacted in this loop.
      for (const auto& p : updates.record.packages) {
        const std::string text = package::render_update_status(p);
        // The state is matched as text. Two values give a warning and every other value gives OK,
        // so a new state that needs attention has to be added here as well as wherever it is
        // written.
        if (p.state == "unreachable") {
          findings.push_back(warn("package updates", text,
                                  "whether an update exists was NOT MEASURED for this package. Fix the source or the "
                                  "network and re-run `vossik plugin update --check`"));
        } else if (p.state == "available") {
          findings.push_back(warn("package updates", text,
                                  "read the reason above. Where it names an authority that changed, the decision is "
                                  "yours: `vossik plugin add <url> --sha256 <digest>` is how you make it"));
        } else {
          findings.push_back(ok("package updates", text));
        }
      }
    }
  }

  // 14. The report.
  DoctorReport report;
  // The findings are rendered in the order in which they were added, which is the order of the
  // checks. Nothing is sorted by level, so a FAIL may stand between two OK lines.
  report.text = fmt::format("vossik plugin doctor (version {}):\n\nproject {}\n\n", version_text(),
                            path_display_string(root));
  for (const auto& f : findings) {
    // All three labels are six characters wide, which makes the bracketed part eight and keeps the
    // titles in one column. A new label must have the same width.
    const char* label = f.level == Level::kOk ? "  OK  " : f.level == Level::kWarn ? " WARN " : " FAIL ";
    std::string title(f.title);
    // Titles are padded to 24 characters, so "package store" with 13 gets 11 spaces. A title
    // longer than that would be printed whole and would push its detail to the right; it is never
    // cut.
    if (title.size() < 24) title.append(24 - title.size(), ' ');
    report.text += fmt::format("[{}] {} {}\n", label, title, f.detail);
    // The indent of 33 is the sum of the 8 characters of the bracketed label, 1 space and the 24
    // of the padded title. If any of those widths changes, this number must change too.
    if (f.repair) report.text += std::string(33, ' ') + "Repair: " + *f.repair + "\n";
    // One FAIL is enough to clear the flag, and nothing in the loop sets it again. Warnings leave
    // it untouched, so a report full of WARN lines still counts as having no failure.
    if (f.level == Level::kFail) report.no_fail = false;
  }
  return report;
}

}  // namespace vossik::cli::plugin
