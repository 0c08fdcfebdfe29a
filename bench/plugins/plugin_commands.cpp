// The `vossik plugin` report commands as whole processes, beside
// `vossik --version` as the process floor, over a user store of 200 packages,
// 200 verdicts and 20 trust anchors and an index with 10 generations; and
// `plugin pack` of a 20 MiB tree beside the container write and digest of the
// same bytes in this process.
//
//   bench_plugin_commands [path/to/vossik]
//
// Goals: each report within 300 ms of the floor; pack within 1.5x.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/collect_dir.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/platform/fs.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/package_signing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vossik;

namespace {

// The demo package's manifest under an id and extension of its own.
std::string manifest(int n) {
  return vossik::testing::demo_manifest("bench.lang" + std::to_string(n), "bench" + std::to_string(n));
}

// The stream is a temporary that closes at the end of its statement, so a process started next
// finds the file's contents already handed to the system.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Median wall time of `runs` runs of the program, in milliseconds.
double time_process(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
                    int runs = 11) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    platform::SpawnOptions o;
    o.argv = argv;
    o.env = env;
    o.cwd = cwd;
    // With all three streams on the null device, terminal speed and pipe reads stay out of the
    // time, and the program cannot wait for typed input.
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kNull;
    o.stderr_mode = platform::StdioMode::kNull;
    // The options are built before the clock starts; the spawn, the run and the wait all count.
    const auto start = Clock::now();
    auto child = platform::spawn_process(o);
    // A program that cannot be started yields -1, a value no real timing can take.
    if (!child.ok()) return -1;
    (void)child->wait();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // The default 11 runs make this index 5, the sixth smallest and the true median. An even count
  // would give the upper of the two middle times.
  return times[times.size() / 2];
}

// The digest ties the parts together: it is computed from the finished container, then names the
// package's path, keys its verdict and, for some, its approval. A change to the entries has to
// come before it is taken.
void build_store(const fs::path& store, const fs::path& project) {
  package::ApprovalRecord record = package::fresh_approval_record(project);
  for (int i = 0; i < 200; ++i) {
    // The number goes into the id, the extension and the grammar, so no two containers are equal.
    // Equal ones would share a digest and a store path, and the store would hold fewer than 200.
    const std::vector<package::PackageEntry> entries = {
        {"plugin.toml", manifest(i)}, {"grammar.wasm", "grammar " + std::to_string(i)}, {"extractor.wasm", "x"}};
    const std::string bytes = package::write_container(entries).value();
    const std::string digest = package::package_digest(package::read_container(bytes).value());
    // The package is put directly at the path its digest maps to, without going through an
    // install.
    write(package::store_package_path(store, digest), bytes);
    package::Verdict verdict;
    verdict.package_digest = digest;
    verdict.outcome = package::VerdictOutcome::kPassed;
    verdict.engine = package::host_engine_key();
    (void)package::write_verdict(verdict, store, digest);
    // Every fourth package is approved, from 0 to 196, which makes 50 of the 200; the reports
    // therefore meet packages both with and without an approval.
    if (i % 4 == 0) package::upsert_approval(record, {digest, "bench.lang" + std::to_string(i), {}, {}, {}, false, 0});
  }
  (void)package::record_approval(store, project, record);
  for (int i = 0; i < 20; ++i) {
    // Seeds 1 to 20, one per publisher, give each anchor a key of its own.
    const auto key = vossik::testing::test_public_key(vossik::testing::test_seed(static_cast<std::uint8_t>(i + 1)));
    vossik::testing::write_anchor(store, key, "publisher " + std::to_string(i));
  }
}

// Adds nine generations to the one a fresh index holds. They end as seven failed, one deleting,
// one superseded and one active. The first refused move returns false, and main then labels its
// report and carries on.
bool build_generations(const fs::path& index) {
  namespace g = indexer::generations;
  auto conn = indexer::db::open_index_db(index);
  if (!conn.ok()) return false;
  // Moves one generation through the states in the order given and stops at the first refusal; the
  // moves already made stay.
  auto step = [&](std::int64_t id, std::initializer_list<const char*> states) {
    for (const char* s : states) {
      if (auto moved = g::set_generation_state(*conn, id, s); !moved.ok()) {
        std::printf("  generation %lld -> %s: %s\n", static_cast<long long>(id), s, moved.error().one_line().c_str());
        return false;
      }
    }
    return true;
  };
  // One generation in flight at a time: each is driven to its state before
  // the next is created.
  auto create = [&](int i) -> std::optional<std::int64_t> {
    // 63 letters and one digit fill the 64 hex digits of a SHA-256, and the digit differs for each
    // i from 0 to 8.
    auto id = g::create_generation(*conn, "sha256:" + std::string(63, 'a') + std::to_string(i % 10));
    if (!id.ok()) {
      std::printf("  creating a generation: %s\n", id.error().one_line().c_str());
      return std::nullopt;
    }
    return *id;
  };
  // A fresh index already holds its built-ins-only active generation.
  std::optional<std::int64_t> previous;
  // Without an active generation previous stays empty, and the first switch below has nothing to
  // supersede.
  if (auto active = g::current_generation(*conn); active.ok()) previous = *active;
  std::optional<std::int64_t> retained;
  for (int i = 0; i < 9; ++i) {
    auto id = create(i);
    if (!id) return false;
    if (i < 7) {
      if (!g::fail_generation(*conn, *id, "worker_crash", "bench").ok()) return false;
      continue;
    }
    // The new generation is made ready first, then the old ones step down, and only then does it
    // become active, so there are never two active ones, nor two superseded ones.
    if (!step(*id, {"building", "validating", "ready"})) return false;
    if (retained && !step(*retained, {"deleting"})) return false;
    if (previous && !step(*previous, {"superseded"})) return false;
    if (!step(*id, {"active"})) return false;
    // At i = 7 the built-ins generation is superseded and becomes retained. At i = 8 it goes to
    // deleting, generation 7 is superseded and generation 8 is active.
    retained = previous;
    previous = id;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // By default the program is looked up beside this binary's directory: /b/bench/x leads to
  // /b/bin/vossik.
  const fs::path program = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "bin" / "vossik";
  if (!fs::exists(program)) {
    std::printf("no program at %s; skipped\n", program.c_str());
    // A missing program is a skip with exit status 0, not a failure.
    return 0;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/vossik-bench-plugin-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  const fs::path store = work / "store";
  const fs::path project = work / "project";
  write(project / ".vossik.toml", "");
  build_store(store, project);
  const bool generations = build_generations(project / ".vossik" / "index.db");
  // Home, store and temporary directory all lie in the work directory, so the runs are pointed at
  // the store built above and not at the user's own.
  const std::vector<std::string> env = {"HOME=" + work.string(), "VOSSIK_HOME=" + store.string(),
                                        "PATH=/usr/bin:/bin", "TMPDIR=" + work.string()};

  std::printf("== plugin report commands as processes (200 packages, 200 verdicts, 20 anchors, %s)\n",
              generations ? "10 generations" : "generations NOT built");
  const double floor = time_process({program.string(), "--version"}, project, env);
  std::printf("  vossik --version (floor)          %8.1f ms\n", floor);
  const fs::path worker = program.parent_path() / "vossik-plugin-host";
  // The worker is timed only when it sits beside the program; otherwise its line is left out.
  if (fs::exists(worker)) {
    const double handshake = time_process({worker.string(), "--abi-report"}, project, env);
    std::printf("  vossik-plugin-host --abi-report   %8.1f ms (the doctor's handshake, alone)\n", handshake);
  }
  // The collection has to be a dry run, since each command is repeated over the same store and
  // must find it unchanged.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plugin", "status"}, {"plugin", "doctor"}, {"plugin", "gc", "--dry-run"}}) {
    std::vector<std::string> argv_full = {program.string()};
    argv_full.insert(argv_full.end(), args.begin(), args.end());
    const double t = time_process(argv_full, project, env);
    std::string name;
    for (const auto& a : args) name += a + " ";
    std::printf("  %-32s %8.1f ms   above floor %+8.1f ms (goal < 300)   ratio to floor %.2f\n", name.c_str(), t,
                t - floor, t / floor);
  }

  // pack: a 20 MiB tree.
  const fs::path tree = work / "big";
  write(tree / "plugin.toml", manifest(1));
  write(tree / "grammar.wasm", std::string(10 << 20, 'g'));
  write(tree / "extractor.wasm", std::string(10 << 20, 'e'));
  std::vector<double> inproc;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto entries = package::collect_package_directory(tree);
    auto bytes = package::write_container(entries.value()).value();
    const auto digest = package::package_digest(package::read_container(bytes).value());
    // Writing the file is timed too, because the pack command it is compared with also writes its
    // output.
    if (!platform::write_file_atomic(work / "inproc.qar", bytes).ok()) return 1;
    inproc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (digest.empty()) return 1;
  }
  std::sort(inproc.begin(), inproc.end());
  // Five runs, like the in-process loop, so both medians rest on the same number of samples.
  const double pack = time_process({program.string(), "plugin", "pack", tree.string(), "--out",
                                    (work / "out.qar").string()},
                                   work, env, 5);
  std::printf("== plugin pack of a 20 MiB tree\n");
  std::printf("  in-process collect + write + digest %8.1f ms\n", inproc[inproc.size() / 2]);
  // With a pack of 90 ms, 60 ms in process and a floor of 6 ms, the ratio is 1.50, and 1.40
  // without the floor.
  std::printf("  vossik plugin pack (process)        %8.1f ms   ratio %.2f (goal <= 1.5); minus the floor %.2f\n", pack,
              pack / inproc[inproc.size() / 2], (pack - floor) / inproc[inproc.size() / 2]);
  // Passing ec makes a failed cleanup set a code instead of throwing after the results are out.
  fs::remove_all(work, ec);
  return 0;
}
