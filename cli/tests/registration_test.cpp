// The daemon registration reader and the live-daemon probe the command line
// relies on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon {
namespace {

using cli::testing::FakeDaemon;
using cli::testing::register_daemon;
using cli::testing::TempDir;
using cli::testing::write_file;
namespace fs = std::filesystem;

// Four keys are enough for a registration, and the optional ones stay empty when absent. The
// second text gives every known key, with the port at its upper limit of 65535, and adds unknown
// keys holding a table and an array. These must be ignored, so that a file with extra keys still
// reads.
TEST(Registration, DecodesRequiredAndOptionalFields) {
  auto minimal = parse_registration("pid = 7\nport = 4000\nversion = \"0.32.2\"\nstarted_at_unix_s = 5\n");
  ASSERT_TRUE(minimal.ok()) << minimal.error().one_line();
  EXPECT_EQ(minimal->pid, 7u);
  EXPECT_EQ(minimal->port, 4000u);
  EXPECT_EQ(minimal->version, "0.32.2");
  EXPECT_EQ(minimal->started_at_unix_s, 5u);
  EXPECT_FALSE(minimal->build || minimal->root || minimal->db || minimal->token ||
               minimal->startup_phase || minimal->heartbeat_unix_s);

  auto full = parse_registration(
      "pid = 1\nport = 65535\nversion = 'v'\nbuild = \"v (x)\"\nstarted_at_unix_s = 0\n"
      "root = 'C:\\p'\ndb = \"d\"\ntoken = \"t\"\nstartup_phase = \"serving\"\n"
      "heartbeat_unix_s = 9\nnewer = { a = [1] }\nalso = [1, 2]\n");
  ASSERT_TRUE(full.ok()) << full.error().one_line();
  // The TOML value is in single quotes, where a backslash is literal, so `C:\p` comes back
  // unchanged.
  EXPECT_EQ(*full->root, "C:\\p");
  EXPECT_EQ(*full->heartbeat_unix_s, 9u);
  EXPECT_EQ(*full->startup_phase, "serving");
}

TEST(Registration, RefusesWrongTypesRangesAndMissingKeys) {
  // Each text has one faulty key, and the error must name that key in backticks. The numbers sit
  // outside the field's range: 70000 is above 65535, and 4294967296 is 2^32, one more than 32 bits
  // can hold, so a silent truncation would turn it into pid 0. The last row shows that an optional
  // key is refused, not skipped, when its type is wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"port = 1\nversion = \"v\"\nstarted_at_unix_s = 0\n", "pid"},
      {"pid = 1\nversion = \"v\"\nstarted_at_unix_s = 0\n", "port"},
      {"pid = 1\nport = 70000\nversion = \"v\"\nstarted_at_unix_s = 0\n", "port"},
      {"pid = -1\nport = 1\nversion = \"v\"\nstarted_at_unix_s = 0\n", "pid"},
      {"pid = 4294967296\nport = 1\nversion = \"v\"\nstarted_at_unix_s = 0\n", "pid"},
      {"pid = 1\nport = 1\nversion = 3\nstarted_at_unix_s = 0\n", "version"},
      {"pid = 1\nport = 1\nversion = \"v\"\n", "started_at_unix_s"},
      {"pid = 1\nport = 1\nversion = \"v\"\nstarted_at_unix_s = 0\ntoken = 5\n", "token"},
  };
  for (const auto& [text, key] : cases) {
    auto r = parse_registration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().one_line().find("`" + key + "`"), std::string::npos)
        << r.error().one_line();
  }
}

TEST(Registration, ReadRegistrationOutcomes) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path file = root / ".vossik" / "daemon.toml";

  auto none = read_registration(root);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->kind, RegistrationRead::Kind::Absent);
  // Reading must leave no trace: looking for a registration does not create the state directory.
  EXPECT_FALSE(fs::exists(root / ".vossik"));

  // An empty file counts as no registration, not as a damaged one.
  write_file(file, "");
  EXPECT_EQ(read_registration(root)->kind, RegistrationRead::Kind::Absent);

  // Text that does not parse is still a successful read of kind Unreadable. It reports the length,
  // here 7 bytes with the newline, and a hash of the content, which together identify the exact
  // bytes seen.
  const std::string bad = "pid = \n";
  write_file(file, bad);
  auto unreadable = read_registration(root);
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(unreadable->kind, RegistrationRead::Kind::Unreadable);
  EXPECT_EQ(unreadable->byte_length, bad.size());
  EXPECT_EQ(unreadable->fnv1a, fnv1a_64(bad));

  write_file(file, "pid = 1\nport = 2\nversion = \"v\"\nstarted_at_unix_s = 0\nroot = \"" +
                       (root / "elsewhere").string() + "\"\n");
  auto foreign = read_registration(root);
  EXPECT_EQ(foreign->kind, RegistrationRead::Kind::ForeignRoot);
  EXPECT_EQ(foreign->foreign_root, (root / "elsewhere").string());

  // The recorded root ends in `/.`, a different spelling of the same directory, so roots cannot be
  // compared as plain strings.
  write_file(file, "pid = 1\nport = 2\nversion = \"v\"\nstarted_at_unix_s = 0\nroot = \"" +
                       root.string() + "/.\"\n");
  auto present = read_registration(root);
  EXPECT_EQ(present->kind, RegistrationRead::Kind::Present);
  EXPECT_EQ(present->registration.port, 2u);

  // The file has to go before a directory can take its name. Reading a directory fails, and only
  // this case gives an error instead of a kind.
  fs::remove(file);
  fs::create_directories(file);
  auto failed = read_registration(root);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "reading " + file.string());
}

// The empty string gives the 64-bit FNV-1a starting value untouched. The longer inputs also fix
// the order of the steps, XOR before multiply, since the reverse order gives other hashes.
TEST(Registration, FnvMatchesTheReferenceValues) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

// The probe speaks to no port before its process is proved our daemon of
// the root; then it only connects.
TEST(Registration, ProbeFindsOnlyOurOwnDaemon) {
  TempDir tmp;
  // Non-blocking, so that the accept() further down returns at once when nobody has connected
  // instead of hanging the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still 0, so the kernel picks a free one, and getsockname() then reads it
  // back for the registrations.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  auto nothing = probe_live_daemon(tmp.path());
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  // pid 0 names no process, and this test's parent is no daemon: their
  // registrations name a listener that hears nothing.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(::getppid())}) {
    register_daemon(tmp.path(), pid, port);
    auto impostor = probe_live_daemon(tmp.path());
    ASSERT_TRUE(impostor.ok()) << impostor.error().one_line();
    EXPECT_FALSE(impostor->has_value()) << pid;
  }
  // The kernel queues connections on a listening socket even before accept() is called, so a
  // failure here shows that neither probe connected.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  ::close(fd);

  {
    FakeDaemon daemon(tmp.path());
    auto live = probe_live_daemon(tmp.path());
    ASSERT_TRUE(live.ok()) << live.error().one_line();
    ASSERT_TRUE(live->has_value());
    EXPECT_EQ((*live)->pid, daemon.pid());
    EXPECT_EQ((*live)->port, daemon.port());
    // Once the daemon has stopped, the probe gives a successful empty result, not an error.
    daemon.stop();
    auto gone = probe_live_daemon(tmp.path());
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  }

  register_daemon(tmp.path(), 1, 1);
  // Garbage in the registration likewise means "no daemon" and not a failed probe.
  write_file(tmp.path() / ".vossik" / "daemon.toml", "garbage");
  auto garbage = probe_live_daemon(tmp.path());
  ASSERT_TRUE(garbage.ok());
  EXPECT_FALSE(garbage->has_value());

  // A registration as a checkout leaves it refuses the state directory.
  fs::permissions(tmp.path() / ".vossik" / "daemon.toml", fs::perms::others_read, fs::perm_options::add);
  // The text is the same garbage as before and only the file mode has changed, yet the result is
  // now an error. Bad permissions therefore take precedence over content that cannot be parsed.
  auto refused = probe_live_daemon(tmp.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line().rfind("refusing to use " + (tmp.path() / ".vossik").string() + ": ", 0), 0u);
}

TEST(Registration, PidAliveValidatesTheRecordedPid) {
  Registration l;
  // As signed 32-bit pids, the last two values become -1 and -2147483648. POSIX kill() reads zero
  // and negative numbers as process groups or as every process, so a check that passed them on
  // could report a live process where none was named.
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    l.pid = pid;
    EXPECT_FALSE(registration_pid_alive(l)) << pid;
  }
  // This parent counts as alive here although the probe above rejects it: the function only tells
  // whether the pid is running, not whether it is a daemon.
  l.pid = static_cast<std::uint32_t>(::getppid());
  EXPECT_TRUE(registration_pid_alive(l));
}

}  // namespace
}  // namespace vossik::daemon
