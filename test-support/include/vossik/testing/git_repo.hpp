// Throw-away git repositories built with the real `git`, and a `git` that
// counts its runs.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "vossik/testing/scratch_dir.hpp"

namespace vossik::testing {

// Single-quoted for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A repository at `dir`, on branch main: `git(...)` runs git there with a
// fixed identity and without the user's own configuration.
class GitRepo {
 public:
  explicit GitRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    git("init -q -b main");
  }
  const std::filesystem::path& dir() const { return dir_; }

  bool git(const std::string& args) const {
    return run_shell("HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C " + shell_quote(dir_.string()) +
                     " -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args +
                     " >/dev/null 2>&1");
  }
  void write(const std::string& relative, const std::string& text) const { write_file(dir_ / relative, text); }
  void commit_all(const std::string& message = "c") const {
    EXPECT_TRUE(git("add -A"));
    EXPECT_TRUE(git("commit -q --no-verify -m " + shell_quote(message)));
  }

 private:
  std::filesystem::path dir_;
};

// A `git` first on the search path that counts its runs in a file, then runs
// the real one; PATH points at it for the life of the object (and of the
// processes started meanwhile, which inherit it). While the file `hold()`
// names exists, a `status` waits for it to go, having created `holding()`
// first.
class CountingGit {
 public:
  explicit CountingGit(const std::filesystem::path& dir)
      : bin_(dir / "bin"), count_(dir / "git-runs"), hold_(dir / "git-hold"), holding_(dir / "git-holding") {
    std::string real;
    for (const char* bin : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (real.empty() && std::filesystem::exists(std::filesystem::path(bin) / "git"))
        real = (std::filesystem::path(bin) / "git").string();
    if (real.empty()) throw std::runtime_error("no git program");
    const std::string hold = shell_quote(hold_.string());
    write_file(bin_ / "git", "#!/bin/sh\necho x >> " + shell_quote(count_.string()) + "\ncase \" $* \" in *\" status \"*)\n  if [ -e " +
                                 hold + " ]; then : > " + shell_quote(holding_.string()) + "; while [ -e " + hold +
                                 " ]; do sleep 0.02; done; fi;;\nesac\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~CountingGit() { ::setenv("PATH", old_path_.c_str(), 1); }
  CountingGit(const CountingGit&) = delete;
  CountingGit& operator=(const CountingGit&) = delete;

  int runs() const {
    std::ifstream in(count_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  const std::filesystem::path& hold() const { return hold_; }
  const std::filesystem::path& holding() const { return holding_; }
  // Forgets the runs so far.
  void reset() const {
    std::error_code ec;
    std::filesystem::remove(count_, ec);
  }

 private:
  std::filesystem::path bin_;
  std::filesystem::path count_;
  std::filesystem::path hold_;
  std::filesystem::path holding_;
  std::string old_path_;
};

}  // namespace vossik::testing
