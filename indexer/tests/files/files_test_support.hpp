// Scratch trees and an isolated HOME for the file-selection tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/testing/log_capture.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::indexer::files::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(std::string_view tag) {
  return vossik::testing::make_scratch_dir("vossik-files-" + std::string(tag));
}

inline void write_file(const fs::path& p, std::string_view content = "x") { vossik::testing::write_file(p, content); }

using vossik::testing::ScopedEnv;

// A scratch directory with HOME and XDG_CONFIG_HOME pointing into it, so the
// user's own git configuration never reaches a test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("t");
    home_ = base_ / "home";
    fs::create_directories(home_);
    env_home_.emplace("HOME", home_.native());
    env_xdg_.emplace("XDG_CONFIG_HOME", (home_ / ".config").native());
  }
  void TearDown() override {
    env_xdg_.reset();
    env_home_.reset();
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path home_;
  std::optional<ScopedEnv> env_home_;
  std::optional<ScopedEnv> env_xdg_;
};

// The calling thread's log lines, every level.
class LogCapture : public vossik::testing::LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") : vossik::testing::LogCapture(filter) {}
};

struct ProgramRun {
  int code = -1;
  std::string out;
};

// Runs a program found on PATH with a fixed argument vector and the given
// environment; none when it cannot be started.
// `input` (small: it is written before the output is read) goes to stdin.
inline std::optional<ProgramRun> run_program(std::vector<std::string> argv, const fs::path& cwd,
                                             std::vector<std::string> env, std::string_view input = {}) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  o.cwd = cwd;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  o.env = std::move(env);
  o.stdin_mode = platform::StdioMode::kPipe;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kNull;
  auto child = platform::spawn_process(o);
  if (!child.ok()) return std::nullopt;
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = ::write(child->stdin_pipe().get(), input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  child->stdin_pipe().reset();
  ProgramRun run;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  auto st = child->wait();
  if (!st.ok()) return std::nullopt;
  run.code = st->code ? *st->code : -1;
  return run;
}

inline std::vector<std::string> git_env(const fs::path& home) {
  return {"HOME=" + home.native(), "XDG_CONFIG_HOME=" + (home / ".config").native(), "GIT_CONFIG_NOSYSTEM=1",
          "LC_ALL=C"};
}

inline bool git_available() {
  auto r = run_program({"git", "--version"}, fs::temp_directory_path(), {});
  return r && r->code == 0;
}

}  // namespace vossik::indexer::files::testing
