// The plug-in service lane: thread counts, the lane's two refusals, queued
// requests answered when it is dropped, a thread that dies mid-request, and
// an index run whose claimed files go through the lane to the scripted
// stand-in worker; the built-ins-only decision and its texts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "generations/generations_test_support.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::indexer::generations {
namespace {

using namespace testing;
using pipeline::testing::LogCapture;

TEST(LaneThreads, CountFollowsPackagesAndProcessors) {
  struct Case {
    std::size_t packages, processors, threads;
  };
  for (const Case& c : std::vector<Case>{{2, 16, 16}, {2, 0, 1}, {200, 16, 1}, {0, 16, 1}, {1, 4, 4},
                                         {3, 64, 42}, {128, 8, 1}, {129, 8, 1}}) {
    EXPECT_EQ(lane_thread_count(c.packages, c.processors), c.threads) << c.packages << " on " << c.processors;
  }
}

TEST(LanePolicy, Defaults) {
  const auto p = default_host_policy();
  EXPECT_EQ(p.fuel_budget, 20000000000ULL);
  EXPECT_EQ(p.wall_clock_budget, std::chrono::seconds(30));
  EXPECT_EQ(p.memory_ceiling_bytes, 67108864u);
  EXPECT_EQ(p.max_response_bytes, 16777216u);
  EXPECT_EQ(p.restart_failures_before_backoff, 3u);
  EXPECT_EQ(p.restart_failures_before_quarantine, 8u);
  EXPECT_EQ(p.call_deadline, std::chrono::seconds(35));
  EXPECT_EQ(p.job_memory_limit_bytes, 17179869184ULL);
  EXPECT_EQ(p.granted_roles, 0x13000Cu);
  EXPECT_TRUE(p.deny_network);
  EXPECT_FALSE(p.self_report);
  EXPECT_FALSE(p.derived_names);
}

std::shared_ptr<const ActivationOutcome> one_package(std::string digest = "sha256:x") {
  auto out = std::make_shared<ActivationOutcome>();
  auto p = std::make_shared<ActivePackage>();
  p->digest = std::move(digest);
  out->active.push_back(p);
  return out;
}

std::string refusal_of(const abi::RefusalOr<abi::DecodedFacts>& r) {
  return r.ok() ? "facts" : abi::refusal_text(r.error());
}

TEST(Lane, NoThreadStartedRefusesEveryRequest) {
  auto lane = spawn_lane_threads(one_package(), kFakeWorker, default_host_policy(), 3, {},
                                 [](std::size_t) { return false; });
  EXPECT_EQ(lane->spawned(), 0u);
  EXPECT_EQ(refusal_of(plugin_lane_request(*lane, lane->activation().active[0], "a", "x")),
            "host.worker_unavailable at no plugin service lane is running");
}

TEST(Lane, AFailedCreationLeavesAGapInTheNames) {
  auto lane = spawn_lane_threads(one_package(), kFakeWorker, default_host_policy(), 3, {},
                                 [](std::size_t j) { return j != 1; });
  EXPECT_EQ(lane->thread_names(), (std::vector<std::string>{"plugin-host-0", "plugin-host-2"}));
}

TEST(Lane, QueuedRequestsAreAnsweredWhenTheLaneIsDropped) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  LaneCall call = [&](plugin_supervisor::Supervisor&, const ActivePackage&, std::string_view, std::string_view) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return abi::RefusalOr<abi::DecodedFacts>(abi::DecodedFacts{});
  };
  auto lane = spawn_lane_threads(one_package(), kFakeWorker, default_host_policy(), 1, call);
  const PluginLane& ref = *lane;
  const ActivePackagePtr package = lane->activation().active[0];
  constexpr int kRequests = 6;
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> requesters;
  for (int i = 0; i < kRequests; ++i)
    requesters.emplace_back([&, i] { answers[i] = refusal_of(plugin_lane_request(ref, package, "p", "t")); });
  while (lane->in_flight() < kRequests || lane->in_flight_peak() < kRequests) std::this_thread::yield();
  EXPECT_EQ(lane->in_flight_peak(), static_cast<std::size_t>(kRequests));
  std::thread dropper([&] { lane.reset(); });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  dropper.join();
  for (auto& t : requesters) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "facts");
}

TEST(Lane, AThreadThatDiesAnswersItsRequesterAndTheNextIsServed) {
  LaneCall call = [](plugin_supervisor::Supervisor&, const ActivePackage&, std::string_view path, std::string_view) {
    if (path == "boom") throw std::runtime_error("lane fault");
    return abi::RefusalOr<abi::DecodedFacts>(abi::DecodedFacts{});
  };
  auto lane = spawn_lane_threads(one_package(), kFakeWorker, default_host_policy(), 2, call);
  const auto& package = lane->activation().active[0];
  EXPECT_EQ(refusal_of(plugin_lane_request(*lane, package, "boom", "")),
            "host.worker_unavailable at the plugin service lane died mid-request");
  EXPECT_EQ(refusal_of(plugin_lane_request(*lane, package, "fine", "")), "facts");
  EXPECT_EQ(lane->in_flight(), 0u);
  // The last thread gone, nothing can serve: the same refusal as no lane.
  EXPECT_EQ(refusal_of(plugin_lane_request(*lane, package, "boom", "")),
            "host.worker_unavailable at the plugin service lane died mid-request");
  EXPECT_EQ(refusal_of(plugin_lane_request(*lane, package, "fine", "")),
            "host.worker_unavailable at no plugin service lane is running");
}

TEST(Lane, EachPackageRunsUnderItsOwnLimitsAndGrant) {
  std::vector<std::pair<std::uint32_t, bool>> seen;
  std::mutex m;
  LaneCall call = [&](plugin_supervisor::Supervisor& s, const ActivePackage&, std::string_view, std::string_view) {
    std::lock_guard lock(m);
    seen.emplace_back(s.policy().fact_limits.symbols, s.policy().derived_names);
    return abi::RefusalOr<abi::DecodedFacts>(abi::DecodedFacts{});
  };
  auto outcome = std::make_shared<ActivationOutcome>();
  auto small = std::make_shared<ActivePackage>();
  small->digest = "sha256:a";
  small->fact_limits.symbols = 10;
  small->derived_names_granted = true;
  auto plain = std::make_shared<ActivePackage>();
  plain->digest = "sha256:b";
  outcome->active = {small, plain};
  auto policy = default_host_policy();
  policy.derived_names = true;
  auto lane = spawn_lane_threads(outcome, kFakeWorker, policy, 1, call);
  (void)plugin_lane_request(*lane, small, "a", "");
  (void)plugin_lane_request(*lane, plain, "b", "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint32_t{10}, true));
  EXPECT_EQ(seen[1], std::make_pair(abi::FactLimits{}.symbols, false));
}

// --- through the stand-in worker ------------------------------------------------

class LaneProject : public PluginProject {
 protected:
  std::shared_ptr<PluginLane> start() { return start_plugin_lane(root_, kFakeWorker, paired_probe); }
  pipeline::IndexStats index(const std::shared_ptr<const PluginHost>& host) {
    auto r = pipeline::index_path(conn(), root_, plugins::builtin_extractors(), host, nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : pipeline::IndexStats{};
  }
  std::string activation_digest() {
    return texts_of("SELECT activation_digest FROM plugin_generations WHERE state = 'active'").at(0);
  }
};

TEST_F(LaneProject, NothingWantedStartsNoLane) {
  EXPECT_EQ(start(), nullptr);
}

TEST_F(LaneProject, WorkerMissingOrUnpairableStartsNoLane) {
  approve(install(demo_package(facts_script())), 1);
  LogCapture log;
  EXPECT_EQ(start_plugin_lane(root_, std::nullopt, paired_probe), nullptr);
  EXPECT_EQ(log.count("the worker binary is not beside this executable; NO package is active"), 1u);
  WorkerHostProbe bad;
  bad.kind = WorkerHostProbe::Kind::Unpairable;
  bad.fault = "engine differs";
  EXPECT_EQ(start_plugin_lane(root_, kFakeWorker, [&] { return bad; }), nullptr);
  EXPECT_EQ(log.count("is not one this build can pair with; NO package is active"), 1u);
  EXPECT_EQ(log.count("fault=\"engine differs\""), 1u) << log.text();
}

TEST_F(LaneProject, ClaimedFilesAreIndexedThroughTheLaneAndTheGenerationIsPinned) {
  const std::string digest = install(demo_package(facts_script()));
  approve(digest, 1);
  write("src/one.demo", "alpha beta\n");
  write("src/two.py", "def f():\n    pass\n");
  facts_for("src/one.demo", abi::FactPayloadWriter().symbol(0, "alpha", {0, 5}, {0, 5}, 0));

  fs::path staged;
  {
    auto lane = start();
    ASSERT_NE(lane, nullptr);
    ASSERT_EQ(lane->activation().active.size(), 1u);
    EXPECT_EQ(lane->spawned(), lane_thread_count(1, std::thread::hardware_concurrency()));
    staged = lane->activation().staging->path();
    index(lane);
    EXPECT_EQ(lane->in_flight(), 0u);
    EXPECT_EQ(texts_of("SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'src/one.demo'"),
              std::vector<std::string>{"alpha"});
    EXPECT_EQ(texts_of("SELECT lang FROM files WHERE path = 'src/one.demo'"), std::vector<std::string>{"demo.lang/demo"});
    EXPECT_EQ(texts_of("SELECT gp.package_digest FROM generation_packages gp JOIN plugin_generations g "
                       "ON g.id = gp.generation_id AND g.state = 'active'"),
              std::vector<std::string>{digest});
    EXPECT_EQ(activation_digest(),
              package::compute_activation_identity(activation_inputs(root_, lane->active_packages(), std::nullopt)));
    EXPECT_NE(activation_digest(), builtin_activation_identity());
  }
  // The last holder let go: the staged payloads are gone.
  EXPECT_FALSE(fs::exists(staged));

  // The store loses the file: the package cannot run, and its rows and pin stay.
  const std::string pinned = activation_digest();
  fs::remove(package::store_package_path(store_, digest));
  write("src/three.demo", "gamma\n");
  {
    auto lane = start();
    ASSERT_NE(lane, nullptr);
    EXPECT_TRUE(lane->activation().active.empty());
    LogCapture log;
    index(lane);
    EXPECT_EQ(log.count("the files it contributed keep their rows"), 1u) << log.text();
    EXPECT_EQ(log.count("files=1"), 1u);
    // The watcher asks the same per path.
    EXPECT_TRUE(is_held_package_path(conn(), lane->held_digests(), "src/one.demo").value());
    EXPECT_FALSE(is_held_package_path(conn(), lane->held_digests(), "src/two.py").value());
  }
  EXPECT_EQ(texts_of("SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'src/one.demo'"),
            std::vector<std::string>{"alpha"});
  EXPECT_EQ(activation_digest(), pinned);

  // Withdrawing the approval re-routes the files: the rows go and the pin follows.
  auto record = package::load_approvals_file(store_, root_).record;
  record.approvals.clear();
  ASSERT_TRUE(package::record_approval(store_, root_, record).ok());
  EXPECT_EQ(start(), nullptr);
  index(nullptr);
  EXPECT_TRUE(
      texts_of("SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id WHERE f.path = 'src/one.demo'").empty());
  EXPECT_EQ(activation_digest(), package::compute_activation_identity(activation_inputs(root_, {}, std::nullopt)));
}

TEST_F(LaneProject, GrantedCapabilitiesAreSynchronisedIntoTheActiveGeneration) {
  const std::string manifest = demo_manifest("demo.lang", "demo", "\n[capabilities]\nresolver = [\"member_candidate\"]\n");
  const std::string digest = install(demo_package(facts_script(), manifest));
  approve(digest, 1, {"member_candidate"});
  write("a.demo", "x\n");
  auto lane = start();
  ASSERT_NE(lane, nullptr);
  ASSERT_EQ(lane->activation().active.size(), 1u)
      << (lane->activation().failed.empty() ? "" : abi::refusal_text(lane->activation().failed[0].refusal));
  ASSERT_EQ(lane->activation().active[0]->granted_capabilities, std::vector<std::string>{"member_candidate"});
  index(lane);
  EXPECT_EQ(texts_of("SELECT cc.capability FROM component_capabilities cc\n"
                     "  JOIN extraction_components c ON c.id = cc.component_id\n"
                     "  JOIN plugin_packages p ON p.id = c.package_id\n"
                     "  JOIN plugin_generations g ON g.id = cc.generation_id AND g.state = 'active'\n"
                     " WHERE p.package_key = 'demo.lang'"),
            std::vector<std::string>{"member_candidate"});
  auto again = sync_active_capabilities(conn(), *lane);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->capabilities_moved);
  EXPECT_FALSE(again->bridges_moved);
}

// --- the built-ins-only decision ------------------------------------------------

TEST(BuiltinsOnly, Texts) {
  const fs::path dir = "/opt/vossik/bin";
  WorkerHostProbe unpairable;
  unpairable.kind = WorkerHostProbe::Kind::Unpairable;
  unpairable.fault = "FAULT";
  struct Case {
    ActivationContext context;
    std::string builtins_only;
    std::string refusal;
  };
  const std::string sentence =
      "indexing anyway would rewrite this generation's `generation_packages` and `activation_digest` to the "
      "builtins-only ones, and the approval's capability grant would be gone at the next promotion with nothing "
      "having revoked it";
  std::vector<Case> cases = {
      {{true, 0, std::nullopt, dir, std::nullopt, 0}, "builtins only (no plugin package is approved for this project)", ""},
      {{false, 0, std::nullopt, dir, std::nullopt, 2},
       "builtins only (no plugin package is approved for this project; the operator store could not be resolved, so "
       "no package could activate; 2 in-tree package request(s) present, none approved \xE2\x80\x94 a request "
       "activates nothing and contributes nothing to this generation's record)",
       ""},
      {{true, 2, std::nullopt, dir, std::nullopt, 0}, "",
       "host.worker_unavailable: 2 plugin package(s) are approved for this project and `vossik-plugin-host` is not "
       "beside this executable, in /opt/vossik/bin; " + sentence +
           ". Repair: install `vossik-plugin-host` beside this executable, in /opt/vossik/bin, or withdraw the approval "
           "with `vossik plugin disable <digest>`, which does not need the worker binary"},
      {{true, 1, dir / "vossik-plugin-host", std::nullopt, unpairable, 0}, "",
       "host.worker_unavailable: 1 plugin package(s) are approved for this project and the `vossik-plugin-host` "
       "beside this executable (whose path could not be read) cannot be paired with this build: FAULT; " + sentence +
           ". Repair: install the `vossik-plugin-host` from THIS release beside this executable (whose path could not "
           "be read) \xE2\x80\x94 it ships in the same archive as this program \xE2\x80\x94 or withdraw the approval "
           "with `vossik plugin disable <digest>`, which does not need the worker binary"},
      {{true, 0, dir / "vossik-plugin-host", dir, unpairable, 1},
       "builtins only (no plugin package is approved for this project; and the `vossik-plugin-host` in "
       "/opt/vossik/bin could not be paired with this build anyway: FAULT)",
       ""},
      {{true, 3, dir / "vossik-plugin-host", dir, paired_probe(), 0}, "", ""},
      {{true, 3, dir / "vossik-plugin-host", dir, std::nullopt, 0}, "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const UnavailableReason r = worker_unavailable_reason(cases[i].context);
    EXPECT_EQ(r.builtins_only.value_or(""), cases[i].builtins_only) << i;
    EXPECT_EQ(r.refusal ? r.refusal->text() : "", cases[i].refusal) << i;
  }
}

TEST_F(LaneProject, ContextTakesTheProbeOnlyWhenSomethingIsWanted) {
  int probes = 0;
  auto probe = [&] {
    ++probes;
    return paired_probe();
  };
  ActivationContext c = activation_context(root_, kFakeWorker, base_, probe);
  EXPECT_TRUE(c.store_resolved);
  EXPECT_EQ(c.approvals, 0u);
  EXPECT_FALSE(c.probe);
  EXPECT_EQ(probes, 0);
  approve(install(demo_package(facts_script())), 1);
  c = activation_context(root_, std::nullopt, base_, probe);
  EXPECT_EQ(c.approvals, 1u);
  EXPECT_EQ(probes, 0);
  c = activation_context(root_, kFakeWorker, base_, probe);
  EXPECT_TRUE(c.probe);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace vossik::indexer::generations
