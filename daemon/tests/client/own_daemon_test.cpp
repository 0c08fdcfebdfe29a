// Which registrations a client may use: the files of `.vossik/` as our
// programs leave them and as a repository could bring them, and the proof
// that a registered process is our daemon of the root, against a real
// daemon and real processes that are not it. Nothing is ever sent to the
// port of a registration that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "client_test_support.hpp"
#include "daemon_process_test_support.hpp"
#include "identity/daemon_identity_internal.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::daemon::testing {
namespace {

using namespace std::chrono_literals;

void write_mode(const fs::path& p, std::string_view text, mode_t mode) {
  write_file(p, text);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(StateDir, WhatOurProgramsLeaveIsOursAndWhatARepositoryBringsIsRefused) {
  const fs::path root = make_scratch_dir("state");
  const fs::path dir = root / ".vossik";
  // No `.vossik/` at all, then one as a user's earlier runs left it: the
  // directory from a checkout of in-tree packages, owner-only state, a log
  // and an exit record under the umask.
  EXPECT_TRUE(state_dir_is_ours(root).ok());
  write_mode(dir / "plugins" / "lang.qar", "qar", 0644);
  ::chmod(dir.c_str(), 0755);
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm", "daemon.toml", "daemon.lock", "daemon.log"})
    write_mode(dir / name, "x", 0600);
  write_mode(dir / "daemon.exit", "{}", 0644);
  ASSERT_TRUE(state_dir_is_ours(root).ok()) << state_dir_is_ours(root).error().one_line();

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string problem;
  };
  const fs::path elsewhere = make_scratch_dir("state-elsewhere");
  write_mode(elsewhere / "daemon.toml", "x", 0600);
  const Case cases[] = {
      {"a registration checked out under the umask", [&] { ::chmod((dir / "daemon.toml").c_str(), 0644); },
       (dir / "daemon.toml").string() + " can be read or written by others (mode 0644)"},
      {"an index others may write", [&] { ::chmod((dir / "index.db").c_str(), 0620); },
       (dir / "index.db").string() + " can be read or written by others (mode 0620)"},
      {"a linked lock",
       [&] {
         fs::remove(dir / "daemon.lock");
         fs::create_symlink(elsewhere / "daemon.toml", dir / "daemon.lock");
       },
       (dir / "daemon.lock").string() + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    const fs::path saved = root / "saved";
    fs::copy(dir, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.spoil();
    Status st = state_dir_is_ours(root);
    ASSERT_FALSE(st.ok()) << c.name;
    const std::string text = st.error().one_line();
    EXPECT_EQ(text.rfind("refusing to use " + dir.string() + ": " + c.problem + ", ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("most likely it came with the repository"), std::string::npos) << text;
    EXPECT_NE(text.find("rm -f '" + (dir / "daemon.toml").string() + "' '" + (dir / "daemon.lock").string() + "' '" +
                        (dir / "index.db").string() + "'"),
              std::string::npos)
        << text;
    // Every way in refuses alike, before anything is read or started.
    EXPECT_FALSE(look_up_own_daemon(root).ok()) << c.name;
    EXPECT_FALSE(probe_live_daemon(root).ok()) << c.name;
    EXPECT_FALSE(start_daemon(root, "/bin/true", dir / "index.db").ok()) << c.name;
    std::error_code ec;
    fs::remove(dir, ec);  // the link, when it is one
    fs::remove_all(dir);
    fs::remove_all(root / "real");
    fs::rename(saved, dir);
  }
  fs::remove_all(root);
  fs::remove_all(elsewhere);
}

// A process of ours that is not the daemon, for as long as the test runs.
class Sleeper {
 public:
  Sleeper() {
    platform::SpawnOptions o;
    o.argv = {"/bin/sleep", "60"};
    auto c = platform::spawn_process(o);
    if (!c.ok()) std::abort();
    child_.emplace(std::move(c).value());
  }
  ~Sleeper() {
    (void)child_->signal(SIGKILL);
    (void)child_->wait();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_->pid()); }

 private:
  std::optional<platform::Child> child_;
};

TEST(OwnDaemon, OnlyTheDaemonHoldingTheRootsLockAndListeningOnThePortIsOurs) {
  DaemonProject served;
  DaemonProcess daemon(std::vector<std::string>{"--root", served.root().string()});
  ASSERT_FALSE(daemon.wait_ready().empty());
  const Registration real = registration_of(served);
  auto own = look_up_own_daemon(served.root());
  ASSERT_TRUE(own.ok()) << own.error().one_line();
  EXPECT_EQ(own->kind, DaemonLookup::Kind::Own) << own->why;
  auto live = probe_live_daemon(served.root());
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_EQ((*live)->pid, real.pid);

  // Registrations another project's `.vossik/` could hold, each naming a
  // listener of this test's: none of them is used and the listener hears
  // nothing.
  DaemonProject other;
  PortSquatter listener;
  PortSquatter idle;
  const std::uint16_t unused = [] { return PortSquatter().port(); }();
  Sleeper sleeper;
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::uint16_t port;
    std::string why;
  };
  const std::string lock = (other.root() / ".vossik" / "daemon.lock").string();
  std::vector<Case> cases = {
      {"a pid that is gone", gone_pid(), listener.port(), " has exited"},
      {"a process of ours that is not the daemon", sleeper.pid(), listener.port(), " runs /"},
      {"the daemon of another root", real.pid, real.port, " does not hold " + lock},
      {"no process at all", 0, listener.port(), "pid 0 names no other process"},
  };
  // pid 1 is another user's unless this runs as its owner (as in some containers).
  auto init = platform::read_regular_file_capped("/proc/1/status", 64 * 1024);
  std::optional<ProcessUsers> init_users = init.ok() ? users_of_status(*init) : std::nullopt;
  if (init_users && init_users->effective != ::getuid())
    cases.push_back({"a process of another user", 1, listener.port(),
                     "pid 1 belongs to uid " + std::to_string(init_users->effective) + ", not to this user"});
  fs::create_directories(other.root() / ".vossik");
  for (const Case& c : cases) {
    write_registration(other.root(), c.pid, c.port);
    auto lookup = look_up_own_daemon(other.root());
    ASSERT_TRUE(lookup.ok()) << c.name << ": " << lookup.error().one_line();
    EXPECT_EQ(lookup->kind, DaemonLookup::Kind::Stale) << c.name;
    EXPECT_NE(lookup->why.find(c.why), std::string::npos) << c.name << ": " << lookup->why;
    EXPECT_NE(lookup->stale_text().find("; nothing was sent to port " + std::to_string(c.port)), std::string::npos);
    auto probed = probe_live_daemon(other.root());
    EXPECT_TRUE(probed.ok() && !probed->has_value()) << c.name;
    std::atomic<std::uint64_t> ids{0};
    auto connected = client::connect_daemon(other.root(), ids, Clock::now() + 5s);
    ASSERT_FALSE(connected.ok()) << c.name;
    EXPECT_EQ(connected.error().error.one_line(), lookup->stale_text());
  }
  EXPECT_EQ(listener.connections(), 0);

  // The root's own daemon named with a port it does not listen on.
  auto handle = platform::ProcessHandle::open(real.pid);
  ASSERT_TRUE(handle.ok());
  const fs::path served_lock = served.state("daemon.lock");
  EXPECT_EQ(prove_serving_daemon(*handle, served_lock, real.port).answer, DaemonAnswer::Yes);
  const IdentityAnswer elsewhere = prove_serving_daemon(*handle, served_lock, idle.port());
  EXPECT_EQ(elsewhere.answer, DaemonAnswer::No);
  EXPECT_EQ(elsewhere.why, "the socket listening on 127.0.0.1:" + std::to_string(idle.port()) + " is not pid " +
                               std::to_string(real.pid) + "'s");
  const IdentityAnswer nothing = prove_serving_daemon(*handle, served_lock, unused);
  EXPECT_EQ(nothing.why, "nothing listens on 127.0.0.1:" + std::to_string(unused));
  EXPECT_EQ(idle.connections(), 0);
}

TEST(OwnDaemon, TheKernelsListenersAndUsersAreReadExactly) {
  // The loopback and the wildcard listener of the port; another address,
  // another state and another port are not.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
      "   2: 0101A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0 0 10 0\n"
      "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 20 4 30 10 -1\n"
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(loopback_listener_inodes(table, 8080), (std::vector<std::uint64_t>{111, 222}));
  EXPECT_TRUE(loopback_listener_inodes(table, 1).empty());

  EXPECT_EQ(users_of_status("Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\n")->effective, 1001u);
  EXPECT_FALSE(users_of_status("Name:\tx\n").has_value());
  // The kernel's own text reads.
  auto self = platform::read_regular_file_capped("/proc/self/status", 64 * 1024);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(users_of_status(*self)->real, static_cast<std::uint32_t>(::getuid()));
}

}  // namespace
}  // namespace vossik::daemon::testing
