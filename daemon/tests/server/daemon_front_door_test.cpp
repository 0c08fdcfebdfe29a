// The real `vossik-daemon` against a local process without the token: slot
// attacks with honest calls beside them, a takeover while the daemon is
// busy, frames that leak the token into the log, and requests with extreme
// counts. Attacks are bounded in connections and time, on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <limits>

#include "attack_test_support.hpp"
#include "daemon_process_test_support.hpp"
#include "lifecycle/registration_internal.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0; }

// A daemon serving a project, its reconciliation done.
class ServingDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    before_start();
    daemon_.emplace(std::vector<std::string>{"--root", project_.root().string()});
    ASSERT_FALSE(daemon_->wait_ready().empty());
    ASSERT_TRUE(eventually([&] {
      return slurp(project_.state("daemon.log")).find("initial reconciliation complete; watcher armed") !=
             std::string::npos;
    }));
    registration_ = registration_of(project_);
  }
  virtual void before_start() {}

  rpc::RpcResponse call(const std::string& method, Json params) {
    auto s = FrameSocket::connect(registration_.port, soon(20s));
    if (!s.ok()) throw std::runtime_error(s.error().one_line());
    auto r = s->call(rpc::RpcRequest{1, method, std::move(params), registration_.token}, soon(60s));
    if (!r.ok()) throw std::runtime_error(r.error().one_line());
    return std::move(r).value();
  }

  // Whether `method` is answered on a fresh connection now.
  bool answers(const std::string& method) {
    try {
      return call(method, Json::object()).result.has_value();
    } catch (const std::exception&) {
      return false;
    }
  }

  DaemonProject project_;
  std::optional<DaemonProcess> daemon_;
  Registration registration_;
};

class SlotAttack : public ServingDaemon, public ::testing::WithParamInterface<std::pair<AttackKind, std::size_t>> {};

// While the attack runs, every honest call is answered: a process without
// the token cannot hold the slots an honest client needs. (A call may need
// the client's one reconnect: the daemon closes the oldest connection still
// without the token for a newcomer, and on a busy machine that can be an
// honest one whose request had not yet arrived.)
TEST_P(SlotAttack, HonestCallsAreAnsweredThroughout) {
  const auto [kind, width] = GetParam();
  Attack attack(registration_.port, kind, width, 20'000);
  std::this_thread::sleep_for(300ms);  // the attack holds what it can
  HonestCaller honest(registration_.port, *registration_.token);
  std::this_thread::sleep_for(4s);
  honest.stop();
  attack.stop();
  EXPECT_GT(honest.answered(), 10u);
  EXPECT_EQ(honest.failed(), 0u) << honest.last_failure() << "; " << honest.retried() << " retried";
  EXPECT_GT(attack.opened(), width);  // the daemon closed what it held and it came back
  EXPECT_TRUE(process_runs(daemon_->pid()));
  EXPECT_EQ(slurp(project_.state("daemon.log")).find("connection cap reached"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(DaemonFrontDoor, SlotAttack,
                         ::testing::Values(std::pair(AttackKind::Reconnect, std::size_t{100}),
                                           std::pair(AttackKind::Reconnect, std::size_t{500}),
                                           std::pair(AttackKind::Trickle, std::size_t{200})),
                         [](const auto& info) {
                           return std::string(info.param.first == AttackKind::Reconnect ? "Reconnect" : "Trickle") +
                                  std::to_string(info.param.second);
                         });

using DaemonFrontDoor = ServingDaemon;

// A second daemon meets the first with every slot held by idle clients
// with the token, and the first registered long ago: its handshake takes the
// slot of the client idle longest and is answered, and it leaves the first
// serving.
TEST_F(DaemonFrontDoor, ATakeoverOfADaemonAtItsCapLeavesItServing) {
  std::vector<FrameSocket> held;
  for (int i = 0; i < 64; ++i) {
    auto s = FrameSocket::connect(registration_.port, soon(20s));
    ASSERT_TRUE(s.ok());
    auto r = s->call(rpc::RpcRequest{1, "capabilities", Json::object(), registration_.token}, soon(20s));
    ASSERT_TRUE(r.ok() && r->result) << i;
    held.push_back(std::move(s).value());
  }
  Registration old = registration_;
  old.started_at_unix_s = unix_now_s() - 120;
  ASSERT_TRUE(write_registration_payload(project_.state("daemon.toml"), old).ok());

  DaemonProcess second({"--root", project_.root().string()});
  ExitOutcome out = second.wait_exit();
  EXPECT_EQ(out.status.code, std::optional<int>(1));
  const std::string pp = "(pid=" + std::to_string(old.pid) + ", port=" + std::to_string(old.port) + ")";
  EXPECT_NE(out.err.find("Error: healthy daemon already running " + pp), std::string::npos) << out.err;
  EXPECT_TRUE(process_runs(daemon_->pid()));
  EXPECT_EQ(registration_of(project_).pid, old.pid);
  EXPECT_TRUE(held.front().peer_closed(soon(5s)));
  for (std::size_t i = 1; i < held.size(); ++i) {
    auto r = held[i].call(rpc::RpcRequest{2, "capabilities", Json::object(), registration_.token}, soon(20s));
    EXPECT_TRUE(r.ok() && r->result) << i;
  }
  EXPECT_TRUE(answers("stats"));
  EXPECT_EQ(slurp(project_.state("daemon.log")).find("appears wedged"), std::string::npos);
}

// A takeover during the reconnecting attack leaves the daemon alone too.
TEST_F(DaemonFrontDoor, ATakeoverDuringASlotAttackLeavesTheDaemonServing) {
  Registration old = registration_;
  old.started_at_unix_s = unix_now_s() - 120;
  ASSERT_TRUE(write_registration_payload(project_.state("daemon.toml"), old).ok());
  {
    Attack attack(registration_.port, AttackKind::Reconnect, 200, 20'000);
    std::this_thread::sleep_for(300ms);
    DaemonProcess second({"--root", project_.root().string()});
    ExitOutcome out = second.wait_exit();
    EXPECT_EQ(out.status.code, std::optional<int>(1)) << out.err;
  }
  EXPECT_TRUE(process_runs(daemon_->pid()));
  EXPECT_EQ(registration_of(project_).pid, old.pid);
  EXPECT_TRUE(answers("stats"));
  EXPECT_EQ(slurp(project_.state("daemon.log")).find("appears wedged"), std::string::npos);
}

class LeakyFrames : public ServingDaemon {
 protected:
  // `.vossik/` made by someone else first, readable by all.
  void before_start() override {
    fs::create_directories(project_.root() / ".vossik");
    fs::permissions(project_.root() / ".vossik", fs::perms(0755));
  }
};

TEST_F(LeakyFrames, TheTokenReachesNoLogFileAndTheLogIsTheOwnersAlone) {
  const std::string t = *registration_.token;
  const std::string frames[] = {
      R"({"id":1,"method":"stats","params":{},"token":")" + t + "\x01\"}",
      R"({"id":1,"method":"stats","params":{},"token":")" + t,
      R"({"id":1,"method":"stats","params":{},"token":")" + t + R"(\q"})",
      R"({"id":1,"method":"stats","params":{},"token":")" + t + "\xff\"}",
  };
  for (const auto& body : frames) {
    auto s = FrameSocket::connect(registration_.port, soon(20s));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->send_frame(body, soon(20s)).ok());
    EXPECT_TRUE(s->peer_closed(soon(20s)));
  }
  ASSERT_TRUE(eventually([&] {
    std::string log = slurp(project_.state("daemon.log"));
    std::size_t n = 0;
    for (auto at = log.find("malformed frame: "); at != std::string::npos; at = log.find("malformed frame: ", at + 1)) ++n;
    return n == 4;
  }));
  for (const auto& entry : fs::directory_iterator(project_.root() / ".vossik")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("daemon.log", 0) != 0) continue;
    EXPECT_EQ(slurp(entry.path()).find(t), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

class ExtremeCounts : public ServingDaemon {
 protected:
  void before_start() override {
    std::string app = "def greet():\n    return 1\n\n\ndef caller():\n";
    for (int i = 0; i < 40; ++i) app += "    greet()\n";
    write_file(project_.root() / "app.py", app);
  }
  std::int64_t greet_id() {
    auto r = call("search_symbols", Json{{"query", "greet"}, {"kind", "function"}});
    return (*r.result)[0][0]["id"].get<std::int64_t>();
  }
};

TEST_F(ExtremeCounts, AHugeLimitIsAnsweredAndTheDaemonLives) {
  auto refs = call("find_references", Json{{"symbol_id", greet_id()}, {"limit", 1'000'000'000}});
  ASSERT_TRUE(refs.result.has_value()) << (refs.error ? refs.error->message : "");
  EXPECT_GE((*refs.result)[0].size(), 40u);
  EXPECT_TRUE(process_runs(daemon_->pid()));
}

// An offset past the population is an empty page, also at 2^63 and above
// (which once wrapped to the first page).
TEST_F(ExtremeCounts, AnOffsetBeyondThePopulationIsAnEmptyPage) {
  const std::int64_t greet = greet_id();
  struct Case {
    std::string method;
    Json params;
  };
  const std::vector<Case> cases = {
      {"list_files", Json{{"path_glob", "*"}}},
      {"find_references", Json{{"symbol_id", greet}}},
      {"find_references", Json{{"symbol_id", greet}, {"resolution_breakdown", true}}},
      {"search_text", Json{{"query", "greet"}}},
      {"search_symbols", Json{{"query", "greet"}, {"kind", "function"}}},
  };
  auto rows_of = [](const Json& result) { return result.is_object() ? result["rows"] : result[0]; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    auto first = call(c.method, c.params);
    ASSERT_TRUE(first.result.has_value()) << (first.error ? first.error->message : "");
    EXPECT_FALSE(rows_of(*first.result).empty());
    for (std::uint64_t offset : {std::uint64_t{1000}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
      Json params = c.params;
      params["offset"] = offset;
      auto page = call(c.method, params);
      ASSERT_TRUE(page.result.has_value()) << offset;
      EXPECT_TRUE(rows_of(*page.result).empty()) << offset << " " << page.result->dump().substr(0, 300);
    }
  }
}

// Any number of ranges answers, as one range covering them would.
TEST_F(ExtremeCounts, ManyRangesAnswerLikeTheRangeTheyCover) {
  auto names = [](const Json& overlap) {
    std::vector<std::string> out;
    for (const auto& s : overlap["symbols"]) out.push_back(s["symbol"]["name"].get<std::string>());
    return out;
  };
  auto one = call("symbols_overlapping", Json{{"path", "app.py"}, {"ranges", Json::array({Json::array({1, 5000})})}});
  ASSERT_TRUE(one.result.has_value());
  ASSERT_EQ(names(*one.result), (std::vector<std::string>{"greet", "caller"}));
  for (int count : {999, 1000, 5000}) {
    Json ranges = Json::array();
    for (int line = 1; line <= count; ++line) ranges.push_back(Json::array({line, line}));
    auto many = call("symbols_overlapping", Json{{"path", "app.py"}, {"ranges", ranges}});
    ASSERT_TRUE(many.result.has_value()) << count << ": " << (many.error ? many.error->message : "");
    EXPECT_EQ(*many.result, *one.result) << count;
  }
}


// The text query of 20,000 terms joined by OR, alone and then twelve at once
// on connections of their own, is refused before any of it runs (it ran for
// minutes, holding read connections past its client); an honest lookup on
// another connection answers throughout.
TEST_F(ExtremeCounts, AnOversizedTextQueryIsRefusedAtOnceAndHonestCallsAnswerBesideIt) {
  const std::int64_t greet = greet_id();
  std::string query;
  for (int i = 0; i < 20000; ++i) query += (i ? " OR " : "") + std::string("t") + std::to_string(10 + i % 90);
  ASSERT_GT(query.size(), 100'000u);

  std::atomic<bool> stop{false};
  std::vector<double> honest_ms;
  std::size_t honest_failed = 0;
  std::thread honest([&] {
    auto s = FrameSocket::connect(registration_.port, soon(20s));
    if (!s.ok()) {
      ++honest_failed;
      return;
    }
    for (std::uint64_t id = 1; !stop; ++id) {
      const auto t0 = Clock::now();
      auto r = s->call(rpc::RpcRequest{id, "get_symbol", Json{{"id", greet}}, registration_.token}, soon(60s));
      if (!r.ok() || !r->result || r->result->is_null()) ++honest_failed;
      honest_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(10ms);
    }
  });
  auto refused = [&](const rpc::RpcResponse& r) {
    return r.error && r.error->code == rpc::kInvalidParams &&
           r.error->message.find("holds 20000 search terms, more than the 32") != std::string::npos;
  };
  const auto began = Clock::now();
  auto alone = call("search_text", Json{{"query", query}});
  EXPECT_TRUE(refused(alone)) << (alone.error ? alone.error->message : alone.result->dump().substr(0, 200));
  std::vector<std::thread> twelve;
  std::atomic<int> twelve_refused{0};
  for (int i = 0; i < 12; ++i) {
    twelve.emplace_back([&] {
      try {
        if (refused(call("search_text", Json{{"query", query}, {"limit", 50}}))) ++twelve_refused;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : twelve) t.join();
  const auto took = Clock::now() - began;
  std::this_thread::sleep_for(200ms);
  stop = true;
  honest.join();

  EXPECT_EQ(twelve_refused.load(), 12);
  // Refusals come at once; the bound only tells them from a query that runs.
  EXPECT_LT(took, 30s);
  ASSERT_FALSE(honest_ms.empty());
  EXPECT_EQ(honest_failed, 0u);
  std::sort(honest_ms.begin(), honest_ms.end());
  // The median holds the 100 ms; the slowest gets the margin a loaded
  // machine needs and still tells a blocked lookup (minutes) from one that
  // was answered.
  EXPECT_LE(honest_ms[honest_ms.size() / 2], 100.0);
  EXPECT_LT(honest_ms.back(), 5000.0);
  EXPECT_TRUE(process_runs(daemon_->pid()));
}

}  // namespace
}  // namespace vossik::daemon::testing
