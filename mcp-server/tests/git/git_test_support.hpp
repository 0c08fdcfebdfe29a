// Throw-away git repositories for the git tests, built with the real `git`,
// and repositories whose own configuration names programs git would start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vossik/testing/git_repo.hpp"
#include "vossik/testing/scoped_env.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::mcp_server::testing_git {

namespace fs = std::filesystem;

using vossik::testing::GitRepo;
using vossik::testing::run_shell;
using vossik::testing::ScopedEnv;
using vossik::testing::shell_quote;
using vossik::testing::write_file;

// A temporary directory, removed with everything in it.
class TempTree : public vossik::testing::ScratchDir {
 public:
  explicit TempTree(const std::string& stem = "vossik-git") : ScratchDir(stem) {}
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
