// Plug-in generations, each figure beside a baseline measured in the same run.
// A project (the mixed corpus when $VOSSIK_CORPORA/large exists, else a
// generated tree of 6,000 files) gets a package claiming ~2,000 of its files
// (`.txt` files, added beside the corpus), served by the scripted fake worker with
// fixed facts, so worker time is out of the measurement:
//   1. plan_domain beside the bare walk; the domain's reparse count beside
//      the claimed files and the build queue's reparse count;
//   2. the build: contributions and symbols per second beside a cold index of
//      the same files with the built-ins, the mean time per batch
//      transaction, and a reader on a second connection answering a fixed
//      question every 50 ms (latency percentiles; every answer must equal the
//      one before the build);
//   3. promotion: the switch's time, rows moved, and ns per generation row
//      beside the 9,000 the promotion notice quotes; then collection of the
//      superseded generation after a second promotion;
//   4. activation of ten approved packages; the lane's overhead per request
//      at 1, 8 and 64 concurrent requesters beside a direct supervised call.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_support.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/build.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/indexer/generations/planning.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/store.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"

namespace {

using namespace vossik;
using namespace vossik::indexer;
using namespace vossik::indexer::generations;
using bench::check;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

// Missing parent directories are made first, and the temporary stream closes the file before this
// returns, so callers can hand the path on at once.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string manifest(const std::string& id, const std::string& ext) { return vossik::testing::demo_manifest(id, ext); }

// A store directory with the seed that signs each package put into it. make_store writes the
// anchor for the same seed; with another seed here, the signatures would not belong to the
// anchored key.
struct Store {
  fs::path root;
  package::SecretSeed seed;
  // Writes the package and its signature side by side in the scratch directory, installs from
  // there, and returns the digest for approve to use.
  std::string install(const std::string& bytes, const fs::path& scratch) {
    const std::string digest = vossik::testing::digest_of(bytes);
    // substr(7, 12) skips seven characters, the length of "sha256:", and takes the next twelve as
    // a short file name.
    const fs::path source = scratch / (digest.substr(7, 12) + ".qar");
    write(source, bytes);
    // The signature's name is the package's with an s added, so x.qar has x.qars beside it. Both
    // files are in place before the install call.
    write(fs::path(source.string() + "s"), vossik::testing::signature_for(digest, seed));
    // The qualified name is needed: inside this struct a plain Store means the struct itself.
    check(package::Store(root).install(source, bytes, digest).ok(), "installing a package");
    return digest;
  }
};

Store make_store(const fs::path& root) {
  Store s;
  s.root = root;
  // The call returns an optional that holds a value on failure, so an empty one is the good case.
  check(!package::ensure_store_dirs(root).has_value(), "store directories");
  s.seed = vossik::testing::test_seed(9);
  vossik::testing::write_anchor(root, vossik::testing::test_public_key(s.seed), "bench");
  return s;
}

// Each call starts from a fresh record holding only the digests passed in. The later call with ten
// packages therefore leaves out the first one, and main counts on exactly ten being active.
void approve(const Store& store, const fs::path& project, const std::vector<std::string>& digests) {
  package::ApprovalRecord record = package::fresh_approval_record(project);
  // Sequence numbers run from 1 in the order of the digests.
  std::uint64_t seq = 0;
  for (const auto& d : digests) {
    package::Approval a;
    a.digest = d;
    a.approved_seq = ++seq;
    record.approvals.push_back(a);
  }
  check(package::record_approval(store.root, project, record).ok(), "recording approvals");
}

// A fixed answer in place of a real probe of the worker; it is handed to start_plugin_lane as a
// function.
WorkerHostProbe paired() {
  WorkerHostProbe p;
  p.kind = WorkerHostProbe::Kind::Paired;
  return p;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("vossik-bench-generations-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since old files would change
  // the counts.
  fs::remove_all(base);
  const char* corpora = std::getenv("VOSSIK_CORPORA");
  const fs::path corpus = fs::path(corpora ? corpora : "/tmp/corpora") / "large";
  fs::path project = base / "project";
  if (fs::is_directory(corpus)) {
    std::printf("corpus: %s (copied)\n", corpus.c_str());
    fs::copy(corpus, project, fs::copy_options::recursive);
  } else {
    std::printf("corpus: generated (no %s)\n", corpus.c_str());
    // 4,000 files over 40 directories, 100 in each; with the 2,000 notes below that makes the
    // 6,000 of the generated tree.
    for (int i = 0; i < 4000; ++i)
      write(project / ("src" + std::to_string(i % 40)) / ("m" + std::to_string(i) + ".py"),
            "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
  // 20 directories of 100 notes. They all hold the same text, so one fixed set of facts fits each
  // of them.
  for (int i = 0; i < 2000; ++i)
    write(project / ("notes" + std::to_string(i % 20)) / ("n" + std::to_string(i) + ".txt"), "word\n");
  ::setenv("VOSSIK_HOME", (base / "store").c_str(), 1);
  // The same directory that VOSSIK_HOME was just set to, so code that finds the store through the
  // environment meets these packages.
  Store store = make_store(base / "store");
  // One symbol, with both spans running from 0 to 4: exactly "word" in the text "word\n".
  write(base / "facts.bin", abi::FactPayloadWriter().symbol(0, "word", {0, 4}, {0, 4}, 0).payload());
  // This text is packed as extractor.wasm; it tells the fake worker to answer with the facts file,
  // so no real module runs.
  const std::string script = "answer facts " + (base / "facts.bin").string() + "\n";

  // Cold index with the built-ins (the .txt files are text).
  auto opened = db::open_index_db(project / ".vossik" / "index.db");
  check(opened.ok(), "opening the index");
  db::Connection conn = std::move(opened).value();
  // The cold index runs before any package is installed, so the built-ins handle the .txt files as
  // well. Its rows per millisecond are the baseline for the build.
  auto cold_start = Clock::now();
  auto cold = pipeline::index_path(conn, project, plugins::builtin_extractors(), nullptr, nullptr);
  check(cold.ok(), "cold index");
  const double cold_ms = ms_since(cold_start);
  const double cold_rows = static_cast<double>(generation_row_counts(conn).value());

  // 1. Planning.
  const std::string digest = store.install(
      package::write_container({{"plugin.toml", manifest("bench.txt", "txt")}, {"grammar.wasm", "g"},
                                {"extractor.wasm", script}})
          .value(),
      base);
  // The approval has to be recorded before the lane starts, as the check below expects the package
  // to be active by then.
  approve(store, project, {digest});
  auto walk_start = Clock::now();
  auto walked = walk_project_files(project);
  check(walked.ok(), "walk");
  const double walk_ms = ms_since(walk_start);
  // Counted from the walk by extension alone, apart from the planner, so the domain's reparse
  // number has something independent to stand beside. A corpus's own .txt files count too.
  unsigned long long claimed = 0;
  for (const auto& f : *walked) claimed += f.path.ends_with(".txt") ? 1 : 0;
  auto lane = start_plugin_lane(project, VOSSIK_FAKE_PLUGIN_HOST, paired);
  // Exactly one active package is required; with none, the figures that follow would measure a
  // build without the plug-in.
  check(lane && lane->activation().active.size() == 1, "starting the lane");
  std::vector<package::PlannedPackage> after;
  for (const auto& p : lane->active_packages()) after.push_back(planned_from_active(*p));
  auto plan_start = Clock::now();
  // The empty list is the packages before and after is those now active, so the plan covers what
  // changes when the package comes in.
  const DomainPlan domain = plan_domain(project, project / ".vossik" / "index.db", {}, after);
  const double plan_ms = ms_since(plan_start);
  std::printf("plan_domain: %.1f ms beside the bare walk %.1f ms (%.2fx); %llu walked, %llu claimed, reparse %llu\n",
              plan_ms, walk_ms, plan_ms / walk_ms, static_cast<unsigned long long>(domain.walked), claimed,
              static_cast<unsigned long long>(domain.reparse));

  // 2. The build.
  BuildContext c;
  c.root = project;
  // Both activations get the same knobs text, so they differ only in their packages and host
  // identity.
  const auto knobs = index_knobs_text(project);
  c.before = planning_activation({}, knobs, host_identity(ENGINE_IDENTITY_TEXT));
  c.after = planning_activation(after, knobs, host_identity("bench worker"));
  c.walked = walk_with_active_claims(conn, project).value();
  c.extractors = plugins::builtin_extractors();
  c.host = lane;
  c.pinned = activation_inputs(project, lane->active_packages(), std::nullopt);
  // A reader on a second connection asks a fixed question of the active
  // generation every 50 ms while the build runs; every answer must equal the
  // one before the build.
  const char* const question =
      "SELECT COUNT(*) FROM symbols s JOIN plugin_generations g ON g.id = s.generation_id AND g.state = 'active'";
  // Taken before the build starts. The question joins on the active state, so rows of a generation
  // still being built must not change the answer.
  const std::int64_t before_answer = conn.query_int64(question).value();
  // Only this flag is shared while both threads run. The latencies and answers_equal are plain
  // variables: the reader alone writes them, and main looks at them only after the join.
  std::atomic<bool> building{true};
  std::vector<double> latencies;
  bool answers_equal = true;
  std::thread reader([&] {
    auto rc = db::open_index_db_read_only(project / ".vossik" / "index.db");
    check(rc.ok(), "reader connection");
    // The flag is tested before each question, so a build that ends before the reader has
    // connected leaves no latencies at all; the percentiles below allow for that.
    while (building.load()) {
      auto t = Clock::now();
      auto answer = rc->query_int64(question);
      // Taken before the sleep, so the 50 ms pause is not part of the latency.
      latencies.push_back(ms_since(t));
      if (!answer.ok() || *answer != before_answer) answers_equal = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto build_start = Clock::now();
  auto built = build_pending_generation(conn, c, 4096);  // small batches: several transactions
  const double build_ms = ms_since(build_start);
  // The flag must fall before the join, or the reader would loop on and the join would never
  // return.
  building.store(false);
  reader.join();
  std::sort(latencies.begin(), latencies.end());
  // The index is p times the count, cut to a whole number and capped at the last element: 40
  // answers give index 20 for p50 and 39 for p99.
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))]; };
  std::printf("readers during the build: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms; every answer equal to the "
              "one before the build: %s\n",
              latencies.size(), pct(0.5), pct(0.99), latencies.empty() ? 0.0 : latencies.back(),
              answers_equal ? "yes" : "NO");
  // A build can succeed with another outcome, so Ready is checked before the report is
  // dereferenced.
  check(built.ok() && built->kind == BuildOutcome::Kind::Ready, "building the generation");
  const auto& report = *built->report;
  // 2,000 contributions in 400 ms print as 5000 per second. The last ratio divides two rates per
  // millisecond, so the factor of 1000 cancels out. The max with 1 avoids a division by zero when
  // no batch was counted.
  std::printf("build: %lld reparse rows (the domain said %llu), %lld contributions, %lld symbols in %.1f ms, "
              "%lld batch(es) (%.1f ms each on average): %.0f contributions/s beside the cold index's %.0f rows/s "
              "(%.2fx)\n",
              static_cast<long long>(report.reparse), static_cast<unsigned long long>(domain.reparse),
              static_cast<long long>(report.contributions), static_cast<long long>(report.symbols), build_ms,
              static_cast<long long>(report.batches), build_ms / std::max<long long>(1, report.batches),
              report.contributions / (build_ms / 1000.0),
              cold_rows / (cold_ms / 1000.0), (report.contributions / build_ms) / (cold_rows / cold_ms));

  // 3. Promotion and collection.
  const double rows = static_cast<double>(generation_row_counts(conn).value());
  // The rows were counted before this clock starts, so the count is not in the promotion's time.
  auto promote_start = Clock::now();
  auto promoted = promote_in_transaction(conn, built->generation);
  const double promote_ms = ms_since(promote_start);
  check(promoted.ok(), "promotion");
  // 40 ms over 10,000 rows is 4000 ns per row, or 0.44x of 9000.
  std::printf("promotion: %.1f ms holding the write lock, %lld contributions carried, %.0f generation rows: %.0f ns "
              "per row beside the notice's 9000 (%.2fx)\n",
              promote_ms, static_cast<long long>(promoted->carried), rows, promote_ms * 1e6 / rows,
              (promote_ms * 1e6 / rows) / 9000.0);
  // A second promotion (back) and a third retire the first; collect it.
  check(rollback(conn).ok(), "rollback");
  // The first rollback goes back to the generation before the promotion and this one returns to
  // the promoted one, which is why c.before becomes the old c.after below.
  check(rollback(conn).ok(), "second rollback");
  // Adds a claimed file the first build never saw. It must be written before the walk below, which
  // replaces a list made before the promotion.
  write(project / "notes0" / "extra.txt", "word\n");
  c.walked = walk_with_active_claims(conn, project).value();
  c.before = c.after;
  // The packages are the same as before; the changed host text is what makes this activation
  // differ from c.before.
  c.after = planning_activation(after, knobs, host_identity("bench worker 2"));
  auto second = build_pending_generation(conn, c);
  check(second.ok() && second->kind == BuildOutcome::Kind::Ready, "second build");
  check(promote_in_transaction(conn, second->generation).ok(), "second promotion");
  auto collect_start = Clock::now();
  auto collected = collect_owed_generation(conn);
  const double collect_ms = ms_since(collect_start);
  check(collected.ok(), "collection");
  // An empty result means no generation was owed for collection, and then no line is printed.
  if (collected->has_value())
    std::printf("collection: %lld contributions in %u batch(es), %.1f ms (%.2f ms per batch)\n",
                static_cast<long long>((*collected)->contributions), (*collected)->batches, collect_ms,
                collect_ms / (*collected)->batches);

  // 4. Activation of ten packages, and the lane's overhead.
  lane.reset();
  // Id, extension and grammar all carry the number, so the ten digests differ: package 3 is
  // bench.p3 with extension e3. They share one scripted extractor.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back(store.install(package::write_container({{"plugin.toml", manifest("bench.p" + std::to_string(i),
                                                                                    "e" + std::to_string(i))},
                                                           {"grammar.wasm", "g" + std::to_string(i)},
                                                           {"extractor.wasm", script}})
                                    .value(),
                                base));
  approve(store, project, ten);
  // Installing and approving are finished before the clock starts; only the start of the lane is
  // timed.
  auto activate_start = Clock::now();
  auto ten_lane = start_plugin_lane(project, VOSSIK_FAKE_PLUGIN_HOST, paired);
  const double activate_ms = ms_since(activate_start);
  check(ten_lane && ten_lane->activation().active.size() == 10, "activating ten packages");
  std::printf("activation of 10 packages (staging and precompile by the fake worker): %.1f ms (%.1f ms each)\n",
              activate_ms, activate_ms / 10);
  const ActivePackagePtr package = ten_lane->activation().active[0];
  const std::string text = "word\n";
  {
    plugin_supervisor::HostPolicy policy = default_host_policy();
    // The direct calls take the package's own fact limits in place of the defaults.
    policy.fact_limits = package->fact_limits;
    auto direct = plugin_supervisor::new_supervisor(VOSSIK_FAKE_PLUGIN_HOST, policy);
    const plugin_supervisor::GrammarSpec g{package->grammar_path, package->grammar_exported_name, package->ts_abi_min,
                                           package->ts_abi_max};
    // One checked call ahead of the clock: a broken setup shows here, where the timed loop ignores
    // its results, and the cost of the first call stays out of the mean.
    check(plugin_supervisor::supervise_call(direct, package->digest, package->extractor_module, g, "w.e0", text).ok(),
          "direct call");
    const int n = 2000;
    auto direct_start = Clock::now();
    for (int i = 0; i < n; ++i)
      (void)plugin_supervisor::supervise_call(direct, package->digest, package->extractor_module, g, "w.e0", text);
    // Milliseconds times 1000 over the calls: 100 ms for 2,000 calls is 50 us each.
    const double direct_us = ms_since(direct_start) * 1000.0 / n;
    // The direct workers are shut down before the lane is timed, so they do not compete with it.
    plugin_supervisor::shutdown_workers(direct);
    for (int requesters : {1, 8, 64}) {
      // The division drops the remainder: 64 requesters make 31 requests each, 1,984 in all. The
      // mean below therefore divides by per * requesters and not by n.
      const int per = std::max(1, n / requesters);
      auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < requesters; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < per; ++i) (void)plugin_lane_request(*ten_lane, package, "w.e0", text);
        });
      // The threads hold references to locals of this loop, so they must be joined before the
      // iteration ends.
      for (auto& t : threads) t.join();
      // Wall time shared over all requests, thread start and join included, not the wait of a
      // single caller: 8 requesters finishing 2,000 requests in 120 ms print 60 us, though each
      // one spent about 480 us per request.
      const double us = ms_since(start) * 1000.0 / (per * requesters);
      std::printf("lane, %d requester(s): %.1f us per request beside %.1f us for a direct supervised call (%.2fx), "
                  "%zu lane thread(s)\n",
                  requesters, us, direct_us, us / direct_us, ten_lane->spawned());
    }
  }
  // The lane is let go before the tree is deleted, because the store and project it was started on
  // lie under base.
  ten_lane.reset();
  fs::remove_all(base);
  return 0;
}
