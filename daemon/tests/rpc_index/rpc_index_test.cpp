// `RpcIndex` against a scripted daemon on loopback: the call paths, the
// filter-capability cell, the status operations with their fallbacks, and
// the version judged from the registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rpc_index_test_support.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace vossik::daemon {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Flattens a status to one string, so a single equality check covers success and the exact error
// text, and a failed check prints the message.
std::string rpc_outcome(const Status& s) { return s.ok() ? "ok" : s.error().one_line(); }

// The capability list is fetched lazily and kept per handle. Request counts tell a cached answer
// from a fresh one, since both give the same outcome text.
TEST(RpcIndexCapabilities, AskedOnceByConcurrentChecksAndOnlyWhenAFilterIsUsed) {
  ScriptedDaemon daemon("cap1");
  daemon.answer("capabilities", R"(["search_symbols.path_glob","find_references.resolution"])");
  // The false flag means the caller left the filter unset. The check passes even though this name
  // is missing from the scripted list, and no request goes out.
  EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("change_impact.role_filter", false)), "ok");
  EXPECT_EQ(daemon.asked("capabilities"), 0);
  daemon.slow(50ms);  // keeps the first filler inside its call while the second arrives
  std::string first, second;
  // Each thread checks a different filter, both of them in the list. A count of 1 after the joins
  // shows that the second check waited for the first one's reply instead of sending its own
  // request.
  std::thread a([&] { first = rpc_outcome(daemon.index().ensure_filter_capability("search_symbols.path_glob", true)); });
  std::thread b([&] { second = rpc_outcome(daemon.index().ensure_filter_capability("find_references.resolution", true)); });
  a.join();
  b.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(daemon.asked("capabilities"), 1);
  // A filter outside the stored list is refused from the cell itself, so the request count stays
  // at 1.
  EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("file_outline.top_level_only", true)),
            predates_filter_text("file_outline.top_level_only"));
  EXPECT_EQ(daemon.asked("capabilities"), 1);
}

// An unknown-method reply counts as a final answer: it is stored as a daemon without filter
// capabilities. The second pass therefore gives the same refusal with no second request and no
// second warning.
TEST(RpcIndexCapabilities, AnOlderDaemonRefusesGuardedFiltersWithOneWarning) {
  // The log is shared by the whole process, so entries left by earlier tests would otherwise be
  // counted in the final check.
  ProcessLog::get().clear();
  ScriptedDaemon daemon("cap2");  // answers "capabilities" with unknown method
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("change_impact.role_filter", true)),
              "the running daemon predates the `change_impact.role_filter` filter and would silently ignore it, "
              "returning an unfiltered result. Stop it (or wait out its idle timeout) and retry \u2014 the next call "
              "spawns the upgraded daemon automatically");
  EXPECT_EQ(daemon.asked("capabilities"), 1);
  EXPECT_EQ(ProcessLog::get().count("daemon does not advertise filter capabilities"), 1u);
}

// A busy error says nothing about what the daemon supports, so it is returned to the caller and
// not stored. If it were stored, the second check would repeat the failure; instead it asks again,
// which brings the count to 2.
TEST(RpcIndexCapabilities, ATransientFailureLeavesTheCellEmpty) {
  ScriptedDaemon daemon("cap3");
  daemon.answer("capabilities", "!busy");
  EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("search_symbols.path_glob", true)),
            "rpc capabilities failed: [-1] index busy");
  daemon.answer("capabilities", R"(["search_symbols.path_glob"])");
  EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("search_symbols.path_glob", true)), "ok");
  EXPECT_EQ(daemon.asked("capabilities"), 2);
}

// The list is taken whole or not at all. The number 7 voids the valid name beside it, so even
// `search_symbols.path_glob` is refused, and with the text used for an older daemon rather than a
// decoding error.
TEST(RpcIndexCapabilities, AReplyWithANonTextElementIsAnEmptySet) {
  ScriptedDaemon daemon("cap4");
  daemon.answer("capabilities", R"(["search_symbols.path_glob",7])");
  EXPECT_EQ(rpc_outcome(daemon.index().ensure_filter_capability("search_symbols.path_glob", true)),
            predates_filter_text("search_symbols.path_glob"));
}

// Three routes meet the same -32601 reply. `call` passes the daemon's text through, while
// `call_known_method` and `index_health` turn it into advice to stop the older daemon.
TEST(RpcIndexCalls, UnknownMethodIsRewordedOnlyOnTheKnownMethodPaths) {
  ScriptedDaemon daemon("calls");
  auto plain = daemon.index().call("get_symbol", Json::object());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().one_line(), "rpc get_symbol failed: [-32601] unknown method: get_symbol");
  auto reworded = daemon.index().call_known_method("list_files", Json::object());
  ASSERT_FALSE(reworded.ok());
  EXPECT_EQ(reworded.error().one_line(),
            "the running daemon is older than this client and lacks `list_files`. Stop it (or wait out its idle "
            "timeout) and retry \u2014 the next call spawns the upgraded daemon automatically");
  auto health = daemon.index().index_health(5);
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error().one_line(), older_daemon_text("index_health"));
  // The fix-ups run on the reply before it is read.
  daemon.answer("check_rename", R"({"edit_sites_total":1,"string_scan_reliable":true})");
  // The scripted reply holds neither of the two keys checked below, so their presence shows that
  // the fix-ups added them.
  auto fixed = daemon.index().call_with_fixups("check_rename", Json::object());
  ASSERT_TRUE(fixed.ok());
  EXPECT_TRUE(fixed->contains("text_scan_reliable"));
  EXPECT_TRUE(fixed->contains("miss_risk_unavailable"));
}

// `health` is not scripted at first, so the daemon reports an unknown method and the handle builds
// the result from `stats`. That source supplies the root, while the activation and the ABI stay
// empty.
TEST(RpcIndexStatus, HealthAnswersFromStatsOnAnOlderDaemon) {
  ScriptedDaemon daemon("health");
  auto fallback = daemon.index().health();
  ASSERT_TRUE(fallback.ok()) << fallback.error().one_line();
  EXPECT_EQ(fallback->root, daemon.root().string());
  EXPECT_FALSE(fallback->activation.has_value());
  EXPECT_FALSE(fallback->plugin_host_abi.has_value());

  const struct {
    std::string reply;
    std::string expected;
  } cases[] = {
      {"{}", "ok"},
      {R"({"root":"/r","schema_version":71,"activation":{"active_generation":3},"plugin_host_abi":"2"})", "ok"},
      {"null", "decoding RPC result: invalid type: null, expected struct Health"},
      {R"(["/r",71,null,"2",5])", "decoding RPC result: invalid length 5, expected fewer elements in array"},
      {"!busy", "rpc health failed: [-1] index busy"},
  };
  for (const auto& c : cases) {
    daemon.answer("health", c.reply);
    auto r = daemon.index().health();
    EXPECT_EQ(r.ok() ? "ok" : r.error().one_line(), c.expected) << c.reply;
  }
}

// Separates "the daemon cannot tell" (ok, holding no value) from "the call went wrong" (an error).
// Callers must check both layers: the result first, then the optional inside it.
TEST(RpcIndexStatus, OperationsThatAnswerNoneAndThoseThatFail) {
  ScriptedDaemon daemon("status");
  // Unknown methods: none for the epoch and the progress.
  auto epoch = daemon.index().read_epoch();
  ASSERT_TRUE(epoch.ok());
  EXPECT_FALSE(epoch->has_value());
  auto progress = daemon.index().resolve_progress();
  ASSERT_TRUE(progress.ok());
  EXPECT_FALSE(progress->has_value());
  // The epoch is unsigned, so -1 is a decoding error and does not turn into a huge number or into
  // none.
  daemon.answer("read_epoch", "-1");
  EXPECT_EQ(daemon.index().read_epoch().error().one_line(),
            "decoding RPC result: invalid value: integer `-1`, expected u64");
  daemon.answer("read_epoch", "12");
  EXPECT_EQ(daemon.index().read_epoch().value(), 12);
  // The method that gave none while unknown now fails, so a busy daemon is not mistaken for one
  // that lacks the method.
  daemon.answer("resolve_progress", "!busy");
  EXPECT_FALSE(daemon.index().resolve_progress().ok());

  // The reply leaves out `lagging_paths_truncated`, which then reads as false. Each lagging path
  // is a two-element array, path first and change second, so `["a","changed"]` yields the change
  // "changed".
  daemon.answer("index_freshness",
                R"({"state":"fresh","observed_at_ms":1,"compared":2,"changed":0,"added":0,"deleted":0,)"
                R"("incomplete":false,"lagging_paths":[["a","changed"]]})");
  auto fresh = daemon.index().index_freshness();
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_FALSE((*fresh)->lagging_paths_truncated);
  EXPECT_EQ((*fresh)->lagging_paths->at(0).change, "changed");
  // Unlike the truncation flag, `observed_at_ms` is required, and leaving it out fails the whole
  // reply.
  daemon.answer("index_freshness", R"({"state":"fresh"})");
  EXPECT_EQ(daemon.index().index_freshness().error().one_line(),
            "decoding RPC result: missing field `observed_at_ms`");
  daemon.answer("read_content_revision", R"({"incarnation":"i","commit_nonce":"n","revision":3})");
  EXPECT_EQ(daemon.index().read_content_revision().value()->revision, 3);

  // `stats` is the handshake's own answer here.
  auto stats = daemon.index().stats();
  ASSERT_TRUE(stats.ok()) << stats.error().one_line();
  EXPECT_EQ(stats->root, daemon.root().string());

  // A daemon that is gone (and is not respawned): no freshness, no revision.
  daemon.stop();
  // Both methods returned values on this same handle above, so the none here comes from the lost
  // connection and not from an unknown method.
  auto gone = daemon.index().index_freshness();
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto revision = daemon.index().read_content_revision();
  ASSERT_TRUE(revision.ok());
  EXPECT_FALSE(revision->has_value());
}

// Gives each alternative of the variant its own prefix so that cases compare as text. The last
// line relies on the three earlier tests having ruled out the other alternatives; `std::get` would
// throw on a further one.
std::string describe(const DaemonVersion& v) {
  if (std::holds_alternative<NoDaemon>(v)) return "none";
  if (auto* m = std::get_if<DaemonMatching>(&v)) return "matching " + m->version;
  if (auto* d = std::get_if<DaemonDiffers>(&v))
    return "differs " + d->client + " | " + d->daemon + " | " + std::to_string(d->pid);
  return "unknown " + std::get<DaemonVersionUnknown>(v).reason;
}

TEST(RpcIndexStatus, TreeStateIsNoneFromAnOlderDaemonAndReadStrictly) {
  ScriptedDaemon daemon("tree");
  auto older = daemon.index().tree_state(1500ms);
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older->has_value());
  // The duration goes out as a whole number of milliseconds, 1500ms as 1500. The parameters are
  // recorded even though the method was unknown.
  EXPECT_EQ(daemon.params("tree_state"), R"({"max_age_ms":1500})");

  daemon.answer("tree_state", R"({"head":"0123456789ab","uncommitted_changes":true,"sibling_worktrees":0,"age_ms":7})");
  auto kept = daemon.index().tree_state(0ms);
  ASSERT_TRUE(kept.ok() && kept->has_value()) << (kept.ok() ? "none" : kept.error().one_line());
  EXPECT_EQ(daemon.params("tree_state"), R"({"max_age_ms":0})");
  EXPECT_EQ((*kept)->age, 7ms);
  // A head together with the uncommitted flag becomes a measured state. Zero sibling worktrees is
  // a real count, kept as `Counted{0}` and not treated as absent.
  EXPECT_TRUE((*kept)->observation == (TreeObservation{TreeObservation::Measured{"0123456789ab", true},
                                                         TreeObservation::Counted{0}}));

  // Replies that must not be half read: null, missing fields, a negative age, a head alongside
  // `unavailable`, and a count sent as text. Null is an error here, not none, and the message
  // repeats the reply word for word.
  for (const char* reply : {"null", R"({"head":"a","uncommitted_changes":true})", R"({"unavailable":"x","age_ms":-1})",
                            R"({"head":"a","unavailable":"x","uncommitted_changes":true,"age_ms":1})",
                            R"({"unavailable":"x","sibling_worktrees":"2","age_ms":1})"}) {
    daemon.answer("tree_state", reply);
    auto refused = daemon.index().tree_state(0ms);
    ASSERT_FALSE(refused.ok()) << reply;
    EXPECT_EQ(refused.error().one_line(), std::string("decoding RPC result: invalid tree_state reply: ") + reply);
  }
  daemon.answer("tree_state", "!busy");
  EXPECT_FALSE(daemon.index().tree_state(0ms).ok());
}

// The judgement takes the project root, the client's version and its version with build hash.
// Without a root there is no path at which to look for a registration, so the answer is unknown.
TEST(RpcIndexVersion, JudgedFromTheRegistration) {
  EXPECT_EQ(describe(judge_daemon_version(std::nullopt, "1.0", "1.0 (abc)")),
            "unknown this handle was opened by port alone, so there is no daemon registration to read a version "
            "from");
  const fs::path root = make_scratch_dir("ver");
  const std::string reg = (root / ".vossik" / "daemon.toml").string();
  EXPECT_EQ(describe(judge_daemon_version(root, "1.0", "1.0 (abc)")), "unknown no daemon registration at " + reg);
  const std::string base = "pid = 42\nport = 9\nstarted_at_unix_s = 1\n";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {base + "version = \"1.0\"\nbuild = \"1.0 (abc)\"\n", "matching 1.0"},
      {base + "version = \"1.0\"\nbuild = \"1.0 (abd)\"\n", "differs 1.0 (abc) | 1.0 (abd) | 42"},
      {base + "version = \"0.9\"\n", "differs 1.0 | 0.9 | 42"},
      {base + "version = \"1.0\"\n",
       "unknown the daemon registration records version 1.0 but no build hash, so a different build of 1.0 cannot "
       "be told from this one; stop pid 42 to be sure of picking up this build"},
      {base + "version = \"1.0\"\nroot = \"/elsewhere\"\n",
       "unknown the registration at " + reg + " names a different project (/elsewhere), so the version in it is not "
       "this daemon's"},
  };
  for (const auto& c : cases) {
    write_file(root / ".vossik" / "daemon.toml", c.text);
    EXPECT_EQ(describe(judge_daemon_version(root, "1.0", "1.0 (abc)")), c.expected) << c.text;
  }
  write_file(root / ".vossik" / "daemon.toml", "pid = ");
  const std::string broken = describe(judge_daemon_version(root, "1.0", "1.0 (abc)"));
  // `rfind` with position 0 tests for a prefix. The parser's own wording inside the parentheses is
  // left unchecked.
  EXPECT_EQ(broken.rfind("unknown the daemon registration at " + reg + " does not parse (", 0), 0u) << broken;
  // The 6 is the length of the text written above: `pid`, a space, the equals sign and a trailing
  // space.
  EXPECT_NE(broken.find("it is the same 6 bytes every time"), std::string::npos) << broken;
  fs::remove_all(root);
}

}  // namespace
}  // namespace vossik::daemon

namespace vossik::daemon {
namespace {

using namespace testing;

// The handshake against a scripted daemon whose `health` answer is `health`.
std::string attach_outcome(const fs::path& root, const std::string& health) {
  // The server lives for this one attach, so the lambda's reference to `health` stays valid while
  // requests arrive. Each call then registers the port of its own server before connecting.
  ScriptedServer server(stats_then(root, [&](const Json& request) {
    // The reply repeats the request's id, which is how JSON-RPC pairs an answer with its call.
    const std::string id = std::to_string(request["id"].get<std::uint64_t>());
    return ScriptedServer::Answer{"{\"id\":" + id + ",\"result\":" + health + "}"};
  }));
  write_registration(root, 1, server.port());
  // The daemon binary path does not exist, so the outcome has to come from the scripted server and
  // not from a freshly started daemon.
  auto r = connect_daemon_backend(root, root / "db", "/nonexistent/vossik-daemon");
  return r.ok() ? "ok" : r.error().one_line();
}

TEST(DaemonBackendHandshake, RefusesAnotherRootAndWarnsAboutSchemaAndAbi) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("hs2");
  const fs::path other = make_scratch_dir("hs2other");
  ProcessLog::get().clear();
  EXPECT_EQ(attach_outcome(root, "{}"), "ok");
  // A trailing slash does not make it a different root, and schema 77 draws no warning. The later
  // cases sit on either side of it: 71 is reported as older and 78 as newer.
  EXPECT_EQ(attach_outcome(root, R"({"root":")" + root.string() + R"(/","schema_version":77})"), "ok");
  const std::string refused = attach_outcome(root, R"({"root":")" + other.string() + R"("})");
  EXPECT_NE(refused.find(" serves " + other.string() + ", not " + root.string() + " \u2014 refusing to attach"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.rfind("daemon on port ", 0), 0u);
  // Has to run before the 71 and 78 cases, because the log accumulates and their warnings contain
  // the same words.
  EXPECT_EQ(ProcessLog::get().count("schema version"), 0u);
  EXPECT_EQ(attach_outcome(root, R"({"schema_version":71})"), "ok");
  EXPECT_EQ(ProcessLog::get().count("attached daemon serves an older schema version; restart the daemon to migrate"),
            1u);
  // One reply can raise two warnings, and neither stops the attach. The root mismatch and the
  // undecodable reply are the cases that do.
  EXPECT_EQ(attach_outcome(root, R"({"schema_version":78,"plugin_host_abi":"report=0"})"), "ok");
  EXPECT_EQ(ProcessLog::get().count("attached daemon serves a newer schema version; upgrade this MCP server binary"),
            1u);
  EXPECT_EQ(ProcessLog::get().count("attached daemon speaks a different plugin-host ABI"), 1u);
  // The decoding error gains the name of the handshake step in front, so the caller can tell where
  // attaching stopped.
  EXPECT_EQ(attach_outcome(root, "null"), "health handshake: decoding RPC result: invalid type: null, expected "
                                          "struct Health");
  fs::remove_all(root);
  fs::remove_all(other);
}

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in its backlog and are never answered.
class SilentListener {
 public:
  // The port is left at zero, so the kernel picks a free one and `getsockname` reads it back. If
  // `socket` fails, `bind` fails on the bad descriptor and the process aborts.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  // Resetting the descriptor makes a second call harmless. Without it, the destructor after an
  // explicit `close` could close a number the process has since reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(DaemonBackendHandshake, TheFailedStepIsNamed) {
  ScriptedDaemonsTrusted trusted;
  const fs::path root = make_scratch_dir("hs3");
  {
    // Accepted by the kernel, never answered: the handshake's own limit ends it.
    SilentListener silent;
    write_registration(root, 1, silent.port());
    auto r = connect_daemon_backend(root, root / "db", "/nonexistent/vossik-daemon", silent.port());
    ASSERT_FALSE(r.ok());
    // The connect itself succeeded through the backlog, so the error names the health step and not
    // the connection.
    EXPECT_EQ(r.error().one_line(), "health handshake timed out");
  }
  // Nothing listens any more on that port.
  SilentListener closed;
  // Binding and then closing yields a port number that was free a moment ago, so connecting to it
  // should be refused at once. The stored number outlives the socket.
  const std::uint16_t port = closed.port();
  closed.close();
  write_registration(root, 1, port);
  auto r = connect_daemon_backend(root, root / "db", "/nonexistent/vossik-daemon", port);
  ASSERT_FALSE(r.ok());
  const std::string p = std::to_string(port);
  // The outer part names the step and the inner part the address. What follows the last colon is
  // the system's own error text, so just the prefix is compared.
  EXPECT_EQ(r.error().one_line().rfind("connecting to daemon on port " + p + ": connecting to daemon on 127.0.0.1:" + p +
                                           ": ",
                                       0),
            0u)
      << r.error().one_line();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vossik::daemon
