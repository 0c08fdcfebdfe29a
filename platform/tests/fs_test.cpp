/*
 * Exercises the file helpers on a real file system: atomic replacement, owner-only creation,
 * capped reads, file locks and free space. Most tests build a small tree in a TempDir, call one
 * helper, and then check both its result and what is left on disk, since a refused call must also
 * leave other files as they were. The tests that depend on exact modes set the umask themselves,
 * and symlinks are placed where a helper must not follow them. Expected failures are matched by
 * errno and, in places, by message.
 */
#include "vossik/platform/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform_test_support.hpp"

namespace vossik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) { return vossik::testing::read_file(p); }

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat reports on a symlink itself, not its target. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Dot files are included, so a leftover
// temporary file would show up in the comparison.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one scope.
class UmaskGuard {
 public:
  // umask() returns the previous mask, which the destructor puts back. The mask belongs to the
  // whole process, so it also affects other threads while the guard lives.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---------------------------------------------------------------------------
// Atomic replacement

TEST(AtomicWriteTest, ReplacesTargetWithExactOwnerOnlyMode) {
  TempDir dir;
  fs::path target = dir / "daemon.toml";
  put(target, "old");
  ::chmod(target.c_str(), 0644);
  UmaskGuard umask(0);  // a permissive umask must not widen the file
  ASSERT_TRUE(write_file_atomic(target, "pid = 1\n").ok());
  EXPECT_EQ(slurp(target), "pid = 1\n");
  // The old file had 0644, so this also shows that the mode of the replaced file is not carried
  // over.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"daemon.toml"});
}

TEST(AtomicWriteTest, CallerModeIsAppliedExactlyDespiteUmask) {
  TempDir dir;
  fs::path target = dir / "exclude";
  // This mask would cut a requested 0644 down to 0600 at creation, so the result below needs the
  // mode to be set explicitly.
  UmaskGuard umask(077);
  AtomicWriteOptions opts;
  opts.mode = 0644;
  ASSERT_TRUE(write_file_atomic(target, "x", opts).ok());
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(AtomicWriteTest, FailedRenameLeavesTargetAndNoTemp) {
  TempDir dir;
  // A non-empty directory as the target: the rename must fail.
  fs::path target = dir / "busy";
  fs::create_directory(target);
  put(target / "keep", "k");
  auto st = write_file_atomic(target, "new");
  ASSERT_FALSE(st.ok());
  // Shows that the failure came from the rename, the last step, and not from opening or writing.
  EXPECT_NE(st.error().message().find("renaming "), std::string::npos) << st.error().one_line();
  EXPECT_NE(st.error().message().find(" -> " + target.string()), std::string::npos);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(slurp(target / "keep"), "k");
}

TEST(AtomicWriteTest, KeepTempOnFailureWhenAsked) {
  TempDir dir;
  fs::path target = dir / "busy";
  fs::create_directory(target);
  put(target / "keep", "k");
  AtomicWriteOptions opts;
  // A fixed path tells the test where to look for the file that is left behind.
  opts.temp_path = dir / "busy.tmp";
  opts.remove_temp_on_failure = false;
  ASSERT_FALSE(write_file_atomic(target, "new text", opts).ok());
  // The text is complete because the failure comes only after the write.
  EXPECT_EQ(slurp(dir / "busy.tmp"), "new text");
}

TEST(AtomicWriteTest, MissingDirectoryFailsOnOpeningTemp) {
  TempDir dir;
  fs::path target = dir / "nope" / "file";
  auto st = write_file_atomic(target, "x");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a test for the start of the text. Only the directory is compared, as
  // the name of the temporary file is not known here.
  EXPECT_EQ(st.error().message().rfind("opening " + (dir / "nope").string(), 0), 0u)
      << st.error().one_line();
  EXPECT_EQ(st.error().sys_errno(), ENOENT);
}

TEST(AtomicWriteTest, PlantedSymlinkAtFixedTempPathIsNotFollowed) {
  TempDir dir;
  fs::path victim = dir / "victim";
  put(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  fs::path target = dir / "daemon.toml";
  fs::create_symlink(victim, dir / "daemon.toml.tmp");
  AtomicWriteOptions opts;
  opts.temp_path = dir / "daemon.toml.tmp";
  // The write has to succeed in spite of the link, with the link gone and its target unchanged in
  // content and mode.
  ASSERT_TRUE(write_file_atomic(target, "token = \"s3cret\"\n", opts).ok());
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(slurp(target), "token = \"s3cret\"\n");
  // Renaming a link into place would have made the target itself a symlink.
  EXPECT_FALSE(fs::is_symlink(target));
  // symlink_status looks at the link itself, so even a dangling link would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "daemon.toml.tmp")));
}

TEST(AtomicWriteTest, DroppedUncommittedFileRemovesTemp) {
  TempDir dir;
  fs::path target = dir / "t";
  put(target, "old");
  {
    // The block ends without a commit, so the destructor has to remove the temporary file; the
    // target keeps its old text.
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("half").ok());
    EXPECT_TRUE(fs::exists(file->temp_path()));
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t"});
  EXPECT_EQ(slurp(target), "old");
}

// ---------------------------------------------------------------------------
// Owner-only files and directories

TEST(PrivateFileTest, CreatesExactModeAndRefusesAnythingExisting) {
  TempDir dir;
  UmaskGuard umask(0);
  auto fd = create_private_file(dir / "token");
  ASSERT_TRUE(fd.ok()) << fd.error().one_line();
  EXPECT_EQ(mode_of(dir / "token"), 0600u);

  put(dir / "victim", "v");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // One regular file, one link to a file and one link to nothing. All three give EEXIST, because
  // exclusive creation does not follow a link, even a dangling one.
  for (const char* name : {"token", "link", "dangling"}) {
    auto again = create_private_file(dir / name);
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error().sys_errno(), EEXIST) << name;
  }
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(slurp(dir / "victim"), "v");
}

TEST(PrivateDirTest, CreatesAcceptsAndRefuses) {
  TempDir dir;
  UmaskGuard umask(0);
  ASSERT_TRUE(create_private_dir(dir / ".vossik").ok());
  EXPECT_EQ(mode_of(dir / ".vossik"), 0700u);

  // An existing directory is accepted as it is.
  fs::create_directory(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0755);
  EXPECT_TRUE(create_private_dir(dir / "existing").ok());
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);

  // The link leads to a directory that would be accepted by its own name, yet the link is refused
  // just like a plain file.
  fs::create_symlink(dir / "existing", dir / "link-to-dir");
  put(dir / "plain", "");
  for (const char* name : {"link-to-dir", "plain"}) {
    auto st = create_private_dir(dir / name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().sys_errno(), ENOTDIR) << name;
  }

  // Missing parents are an error by default; the extra argument on the next line has them created.
  EXPECT_FALSE(create_private_dir(dir / "a" / "b" / "c").ok());
  ASSERT_TRUE(create_private_dir(dir / "a" / "b" / "c", true).ok());
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
}

TEST(RestrictToOwnerTest, NarrowsFilesAndDirsButNotThroughSymlinks) {
  TempDir dir;
  put(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0666);
  fs::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0777);
  ASSERT_TRUE(restrict_to_owner(dir / "f").ok());
  ASSERT_TRUE(restrict_to_owner(dir / "d").ok());
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  // A directory keeps the owner's execute bit, without which its owner could not enter it.
  EXPECT_EQ(mode_of(dir / "d"), 0700u);

  put(dir / "victim", "v");
  ::chmod((dir / "victim").c_str(), 0644);
  fs::create_symlink(dir / "victim", dir / "link");
  // Narrowing through the link would have changed the victim, whose mode is checked next.
  EXPECT_FALSE(restrict_to_owner(dir / "link").ok());
  EXPECT_EQ(mode_of(dir / "victim"), 0644u);
}

// A record lock this process holds (as SQLite holds on an open index) must
// survive restricting the file: closing any descriptor of it would drop it.
TEST(RestrictToOwnerTest, KeepsThisProcesssRecordLocks) {
  TempDir dir;
  put(dir / "db", "x");
  int fd = ::open((dir / "db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Start and length stay zero, which makes the lock cover the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

  ASSERT_TRUE(restrict_to_owner(dir / "db").ok());

  // Record locks belong to a process, so a second attempt from this one would succeed and prove
  // nothing. A forked child does not inherit them and is refused while the lock is held.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int other = ::open((dir / "db").c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // Exit code 0 means the probe was refused; 1 means that the file could not be opened or the
    // lock was free. _exit leaves without running the test framework's cleanup in the child.
    _exit(other >= 0 && ::fcntl(other, F_SETLK, &probe) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Capped reads

TEST(CappedReadTest, RegularFilesWithinAndBeyondTheCap) {
  TempDir dir;
  put(dir / "ten", "0123456789");
  put(dir / "empty", "");
  struct Case {
    const char* name;
    std::uint64_t cap;
    int want_errno;  // 0: success
  };
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9 with EFBIG, and an empty
  // file passes a cap of 0.
  const Case cases[] = {
      {"ten", 100, 0}, {"ten", 10, 0}, {"ten", 9, EFBIG}, {"empty", 0, 0}, {"missing", 10, ENOENT},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file_capped(dir / c.name, c.cap);
    if (c.want_errno == 0) {
      ASSERT_TRUE(r.ok()) << c.name << " cap " << c.cap << ": " << r.error().one_line();
      EXPECT_EQ(*r, slurp(dir / c.name));
    } else {
      ASSERT_FALSE(r.ok()) << c.name << " cap " << c.cap;
      EXPECT_EQ(r.error().sys_errno(), c.want_errno) << r.error().one_line();
    }
  }
  auto big = read_regular_file_capped(dir / "ten", 9);
  // The message names the cap, not the size of the file.
  EXPECT_EQ(big.error().message(), (dir / "ten").string() + " is larger than 9 bytes");
}

TEST(CappedReadTest, RefusesNonRegularFilesWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, and none exists here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // Strictly less, so that a zero byte from the cleared address remains after the copied path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    int want_errno;
    const char* kind;
  };
  const Case cases[] = {
      {dir / "fifo", EINVAL, "is a FIFO, not a regular file"},
      {dir / "sub", EISDIR, "is a directory, not a regular file"},
      {dir / "sock", EINVAL, "is a socket, not a regular file"},
      {"/dev/null", EINVAL, "is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    // A read that blocked on the FIFO would never finish; give it a deadline.
    auto fut = std::async(std::launch::async, [&] { return read_regular_file_capped(c.path, 1024); });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "read of " << c.path << " blocked";
      // Opening the write end releases a reader that is stuck in open, so that the get() below can
      // return and the test can end.
      int unblock = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
    }
    auto r = fut.get();
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().sys_errno(), c.want_errno) << c.path;
    EXPECT_EQ(r.error().message(), c.path.string() + " " + c.kind);
  }
  ::close(sock);
}

TEST(CappedReadTest, NoFollowRefusesSymlinkOnlyWhenAsked) {
  TempDir dir;
  put(dir / "real", "data");
  fs::create_symlink(dir / "real", dir / "link");
  auto followed = read_regular_file_capped(dir / "link", 100);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(*followed, "data");
  // The same link was read without trouble above; only the option turns it into ELOOP.
  auto refused = read_regular_file_capped(dir / "link", 100, ReadOptions{.no_follow = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), ELOOP);

  // A link to a FIFO is still refused by type when followed.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  auto via_link = read_regular_file_capped(dir / "fifo-link", 100);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().sys_errno(), EINVAL);
}

// ---------------------------------------------------------------------------
// FileLock

TEST(FileLockTest, ExclusiveWithinTheProcessAndReleasedOnDestruction) {
  TempDir dir;
  fs::path path = dir / "daemon.lock";
  put(path, "content means nothing");
  {
    // The inner block ends the life of the first lock, and nothing else releases it before the
    // third attempt.
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.ok()) << first.error().one_line();
    ASSERT_TRUE(first->has_value());
    // Another open of the same file is another lock owner: refused.
    auto second = FileLock::try_acquire(path);
    // A lock held elsewhere is not an error: the result is ok but holds no lock. Callers have to
    // check both levels.
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
  }
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(slurp(path), "content means nothing");  // never truncated
}

TEST(FileLockTest, CreatesMissingFileOwnerOnlyAndRefusesSymlink) {
  TempDir dir;
  UmaskGuard umask(0);
  auto lock = FileLock::try_acquire(dir / "daemon.lock");
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(mode_of(dir / "daemon.lock"), 0600u);

  put(dir / "victim", "v");
  fs::create_symlink(dir / "victim", dir / "evil.lock");
  auto refused = FileLock::try_acquire(dir / "evil.lock");
  ASSERT_FALSE(refused.ok());
  // The lock file is opened without following links, so a link fails even though its target exists
  // and could be locked.
  EXPECT_EQ(refused.error().sys_errno(), ELOOP);
  EXPECT_EQ(refused.error().message(), "opening " + (dir / "evil.lock").string());
}

TEST(FileLockTest, WaiterRelocksWhenHolderDeletesTheFileOnRelease) {
  TempDir dir;
  fs::path path = dir / "daemon.lock";
  auto holder = FileLock::try_acquire(path);
  ASSERT_TRUE(holder.ok() && holder->has_value());

  // Runs on its own thread because acquire waits until the lock is free, while this thread still
  // has to release it.
  auto waiter = std::async(std::launch::async, [&] { return FileLock::acquire(path); });
  // Let the waiter open the current file and block on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The holder's release order: delete the file, then unlock.
  fs::remove(path);
  (*holder)->release();

  // A waiter that never got the lock would hang the test at get(), so the wait is bounded and
  // checked first.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  // The lock must be on the file the path names now, not on the deleted one,
  // or a third process could lock the new file at the same time.
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(got->fd(), &held), 0);
  // The path was deleted above, so this succeeds only if acquire created the file again.
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  // Opens the path afresh and is refused, which confirms that the waiter's lock guards the file
  // found there now.
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->has_value());
}

// ---------------------------------------------------------------------------
// Disk space

TEST(DiskFreeTest, ReportsSpaceOrTheMissingPath) {
  TempDir dir;
  auto free = disk_free_bytes(dir.path());
  ASSERT_TRUE(free.ok());
  EXPECT_GT(*free, 0u);
  // A missing path is reported as an error, so it cannot be mistaken for a full disk with zero
  // bytes free.
  auto missing = disk_free_bytes(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace vossik::platform
