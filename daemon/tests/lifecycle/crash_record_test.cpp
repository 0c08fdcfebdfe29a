/*
 * Runs failures in a forked child and checks what they leave behind: the wait status, the log and,
 * for a panic, the exit record. The child installs the panic hook before the body under test, and
 * the parent reads the files only after waitpid has returned, so the texts are complete by then.
 * The child's pid is kept because the log lines name it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lifecycle/exit_record_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/platform/panic.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {
namespace {

namespace fs = std::filesystem;

class CrashRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
    // and dir_ can be set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vossik-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ / ".vossik" / "daemon.log";  // the directory does not exist yet
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `body` in a child process with the hook installed; its wait status.
  int run_child(const std::function<void()>& body) {
    // What the body changes in memory stays in the child; results come back through files and the
    // status. _exit(0) keeps the child from running the parent's remaining tests and exit
    // handlers, and a status of 0 means that the body returned.
    pid_t pid = ::fork();
    if (pid == 0) {
      install_panic_hook("vossik-test", state_file(dir_, "daemon.log"));
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    child_pid_ = pid;
    return status;
  }
  std::string log_text() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path log_;
  pid_t child_pid_ = 0;
};

TEST_F(CrashRecordTest, AnUncaughtExceptionLeavesARecordAndExits101) {
  // Not inside the test body, whose exceptions the test framework catches.
  int status = run_child([] { std::thread([] { throw std::runtime_error("boom\nforged line"); }).join(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string text = log_text();
  // The newline in the message appears as a backslash and an n, so a message cannot begin a log
  // line of its own. The throwing thread was given no name and is recorded as main.
  EXPECT_NE(text.find(" ERROR PANIC process=vossik-test pid=" + std::to_string(child_pid_) +
                      " thread=main location=<unknown: a std::runtime_error carries no source location>: boom\\nforged "
                      "line\n  (a panic on a thread other than `main` may have been caught"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" and the process may have continued)\nbacktrace:\n"), std::string::npos) << text;
}

TEST_F(CrashRecordTest, APanicOnTheMainThreadNamesItsPlaceInTheReportAndTheExitRecord) {
  const fs::path exit_record = dir_ / "daemon.exit";
  // The panic call stands three lines below this one, so adding or removing a line between them
  // breaks the match. The closing colon keeps a line number from matching as the beginning of a
  // longer one, such as 20 in 204.
  const std::string place = std::string(__FILE__) + ":" + std::to_string(__LINE__ + 3) + ":";
  int status = run_child([&] {
    set_exit_record_path(platform::PathBeneath{dir_, "daemon.exit"});
    std::thread([] { platform::panic("the index moved under its reader"); }).join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string text = log_text();
  EXPECT_NE(text.find(" thread=main location=" + place), std::string::npos) << text;
  EXPECT_NE(text.find(": the index moved under its reader\n"), std::string::npos) << text;
  std::ifstream in(exit_record);
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_NE(record.str().find("\"cause\":\"panic at " + place), std::string::npos) << record.str();
}

TEST_F(CrashRecordTest, AFatalSignalLeavesARecordAndKeepsItsDefaultAction) {
  int status = run_child([] {
    platform::set_current_thread_name("vossik-writer");
    ::raise(SIGSEGV);
  });
  // The child has to die of the signal itself: a handler that ended in an exit call would give
  // WIFEXITED and hide the crash from whoever waits for the process.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string text = log_text();
  EXPECT_NE(text.find("Z ERROR PANIC process=vossik-test pid=" + std::to_string(child_pid_) +
                      " thread=vossik-writer location=<fatal signal: no source location>: fatal signal SIGSEGV\n"
                      "  (a fatal signal ends the process:"),
            std::string::npos)
      << text;
}

TEST_F(CrashRecordTest, ACaughtFailureIsRecordedAndTheProcessGoesOn) {
  // The record is written by a direct call with nothing thrown. The body then returns and the
  // child reaches its _exit(0), so the status shows that writing a record does not end the
  // process.
  int status = run_child([] { write_panic_record("vossik-mcp-request", "<request task>", "bad request"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(log_text().find("thread=vossik-mcp-request location=<request task>: bad request\n"), std::string::npos);
}

}  // namespace
}  // namespace vossik::daemon
