// Throw-away git repositories for the git tests, built with the real `git`.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vossik::mcp_server::testing_git {

namespace fs = std::filesystem;

// Single-quoted for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A temporary directory, removed with everything in it.
class TempTree {
 public:
  explicit TempTree(const std::string& stem = "vossik-git") {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    top_ = fs::canonical(pattern);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& path() const { return top_; }

 private:
  fs::path top_;
};

// A repository at `dir`: `git(...)` runs git there with a fixed identity and
// without the user's own configuration.
class GitRepo {
 public:
  explicit GitRepo(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    git("init -q -b main");
  }
  const fs::path& dir() const { return dir_; }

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
  fs::path dir_;
};

// Sets (or with nullopt, removes) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vossik::mcp_server::testing_git

namespace vossik::mcp_server::testing_git {

// An executable script that leaves `marker` behind when anything runs it,
// then passes its standard input through (a filter must give content back).
inline fs::path marker_script(const fs::path& dir, const std::string& name, const fs::path& marker) {
  fs::path script = dir / (name + ".sh");
  write_file(script, "#!/bin/sh\ntouch " + shell_quote(marker.string()) + "\ncat\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A committed repository whose own configuration names a program for every
// hook git offers a reader (file-system monitor, external diff, diff driver
// command and textconv, clean/smudge/process filters with `required`, one of
// them only through an included file, one only through `includeIf`, one only
// in config.worktree, one named "x=y", one named with a quote, a backslash
// and a non-ASCII letter, one with the empty name; pager, hooks), with
// .gitattributes assigning them to every path. Each program leaves its own
// marker in `markers`. Files: a.py, b.rs, c.txt, d.md, e.py, f.py, g.py,
// h.rs, each changed in the work tree.
inline void make_hostile_repo(const GitRepo& repo, const fs::path& markers) {
  fs::create_directories(markers);
  fs::path scripts = markers.parent_path() / "scripts";
  fs::path hooks = scripts / "hooks";
  fs::create_directories(hooks);
  auto script = [&](const std::string& name) { return marker_script(scripts, name, markers / name).string(); };
  fs::path post_index = hooks / "post-index-change";
  write_file(post_index, "#!/bin/sh\ntouch " + shell_quote((markers / "hook").string()) + "\n");
  fs::permissions(post_index, fs::perms::owner_all);

  repo.write("a.py", "def f():\n    return 1\n");
  repo.write("b.rs", "fn g() -> i32 { 1 }\n");
  repo.write("c.txt", "text\n");
  repo.write("d.md", "# doc\n");
  repo.write("e.py", "def e():\n    return 1\n");
  repo.write("f.py", "def f2():\n    return 1\n");
  repo.write("g.py", "def g():\n    return 1\n");
  repo.write("h.rs", "fn h() -> i32 { 1 }\n");
  repo.write(".gitattributes", "*.py filter=evil diff=evil\n*.rs filter=inc diff=evil\n"
                               "*.txt filter=wt diff=evil\n*.md filter=proc diff=evil\n"
                               "e.py filter=x=y\nf.py filter=q\"b\\\xc3\xb1\ng.py filter=\nh.rs filter=cond\n");
  repo.commit_all("base");

  const fs::path git_dir = repo.dir() / ".git";
  write_file(git_dir / "included.cfg", "[filter \"inc\"]\n\tclean = " + script("inc-clean") + "\n\tsmudge = " +
                                           script("inc-smudge") + "\n\trequired = true\n");
  write_file(git_dir / "conditional.cfg", "[filter \"cond\"]\n\tclean = " + script("cond-clean") + "\n");
  std::ofstream config(git_dir / "config", std::ios::app);
  config << "[core]\n\tfsmonitor = " << script("fsmonitor") << "\n\tpager = " << script("pager")
         << "\n\thooksPath = " << hooks.string() << "\n"
         << "[extensions]\n\tworktreeConfig = true\n"
         << "[diff]\n\texternal = " << script("external") << "\n\tmnemonicPrefix = true\n"
         << "[diff \"evil\"]\n\ttextconv = " << script("textconv") << "\n\tcommand = " << script("command") << "\n"
         << "[filter \"evil\"]\n\tclean = " << script("evil-clean") << "\n\tsmudge = " << script("evil-smudge")
         << "\n\trequired = true\n"
         << "[filter \"proc\"]\n\tprocess = " << script("proc-process") << "\n"
         << "[filter \"x=y\"]\n\tclean = " << script("eq-clean") << "\n"
         << "[filter \"q\\\"b\\\\\xc3\xb1\"]\n\tclean = " << script("quote-clean") << "\n"
         << "[filter \"\"]\n\tclean = " << script("empty-clean") << "\n"
         << "[include]\n\tpath = included.cfg\n"
         << "[includeIf \"gitdir:" << repo.dir().string() << "/\"]\n\tpath = conditional.cfg\n";
  config.close();
  write_file(git_dir / "config.worktree", "[filter \"wt\"]\n\tclean = " + script("wt-clean") + "\n");

  // Changed content makes git look at (and clean) every file again.
  repo.write("a.py", "def f():\n    return 2\n\ndef h():\n    return 3\n");
  repo.write("b.rs", "fn g() -> i32 { 2 }\n");
  repo.write("c.txt", "more text\n");
  repo.write("d.md", "# doc 2\n");
  repo.write("e.py", "def e():\n    return 2\n");
  repo.write("f.py", "def f2():\n    return 2\n");
  repo.write("g.py", "def g():\n    return 2\n");
  repo.write("h.rs", "fn h() -> i32 { 2 }\n");
}

// The clean filters of the hostile repository by marker name; plain git
// runs each while it reads the work tree.
inline const std::vector<std::string>& hostile_clean_markers() {
  static const std::vector<std::string> names{"evil-clean", "inc-clean",   "cond-clean", "wt-clean",
                                              "eq-clean",   "quote-clean", "empty-clean"};
  return names;
}

// Adds the submodule `sub` to `repo`, committed, whose own configuration
// (not the superproject's) has a clean filter for every path, a file-system
// monitor, a textconv and a post-index-change hook, each leaving a
// "sub-..." marker in `markers`; its file s.txt is then changed. The
// superproject's own changes stay uncommitted.
inline void add_hostile_submodule(const GitRepo& repo, const fs::path& source, const fs::path& markers) {
  GitRepo sub_source(source);
  sub_source.write("s.txt", "s\n");
  sub_source.write(".gitattributes", "* filter=subevil diff=subevil\n");
  sub_source.commit_all();
  EXPECT_TRUE(repo.git("-c protocol.file.allow=always submodule add -q " + shell_quote(sub_source.dir().string()) +
                       " sub"));
  // Only the submodule is committed: the superproject's changes stay.
  EXPECT_TRUE(repo.git("commit -q --no-verify -m 'with submodule'"));
  const fs::path scripts = markers.parent_path() / "sub-scripts";
  const fs::path hooks = scripts / "hooks";
  fs::create_directories(hooks);
  auto script = [&](const std::string& name) {
    return shell_quote(marker_script(scripts, name, markers / name).string());
  };
  const fs::path hook = hooks / "post-index-change";
  write_file(hook, "#!/bin/sh\ntouch " + shell_quote((markers / "sub-hook").string()) + "\n");
  fs::permissions(hook, fs::perms::owner_all);
  const std::string sub = "git -C " + shell_quote((repo.dir() / "sub").string()) + " config ";
  EXPECT_TRUE(run_shell(sub + "filter.subevil.clean " + script("sub-clean")));
  EXPECT_TRUE(run_shell(sub + "core.fsmonitor " + script("sub-fsmonitor")));
  EXPECT_TRUE(run_shell(sub + "diff.subevil.textconv " + script("sub-textconv")));
  EXPECT_TRUE(run_shell(sub + "core.hooksPath " + shell_quote(hooks.string())));
  repo.write("sub/s.txt", "t\n");  // the same size: git must read it to compare
}

inline std::vector<std::string> markers_in(const fs::path& markers) {
  std::vector<std::string> found;
  if (!fs::exists(markers)) return found;
  for (const auto& entry : fs::directory_iterator(markers)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vossik::mcp_server::testing_git
