// The real `vossik-daemon` while a rename is saved file by file, as an agent
// saves it: once the saves stop, the index holds what a fresh index of the
// renamed files holds, each reference bound as a fresh index binds it.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "daemon_process_test_support.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/testing/keyed_index.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

constexpr int kUsers = 8;

std::string core_text(std::string_view name) {
  const std::string n(name);
  return "def " + n + "(x):\n    return x\n\nclass Basic:\n    def method(self):\n        return " + n + "(1)\n";
}
std::string user_text(std::string_view name, int i) {
  const std::string n(name);
  return "from pkg.core import " + n + ", Basic\n\ndef use" + std::to_string(i) + "(a):\n    b = " + n +
         "(a)\n    return " + n + "(b) + Basic().method()\n";
}

// An editor's save: a new file beside the target, renamed over it.
void save(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp~";
  write_file(tmp, text);
  fs::rename(tmp, p);
}

// The keyed result of the daemon's index once nothing is pending; empty
// while work waits or the index cannot be read.
std::string settled_state(const DaemonProject& p) {
  auto conn = indexer::db::Connection::open(p.state("index.db"), indexer::db::OpenMode::ReadOnly);
  if (!conn.ok()) return {};
  auto pending = conn->query_int64(
      "SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_outline_names)"
      " + (SELECT COUNT(*) FROM stale_path_evidence)");
  if (!pending.ok() || *pending != 0) return {};
  return vossik::testing::keyed_index_state(*conn);
}

TEST(DaemonRenameRewrite, ARenameSavedFileByFileEndsWithTheReferencesOfAFreshIndex) {
  DaemonProject p;
  fs::remove(p.root() / "app.py");
  write_file(p.root() / "pkg" / "__init__.py", "");
  write_file(p.root() / "pkg" / "core.py", core_text("sympify"));
  for (int i = 0; i < kUsers; ++i)
    write_file(p.root() / "pkg" / ("user" + std::to_string(i) + ".py"), user_text("sympify", i));
  DaemonProcess d({"--root", p.root().string()});
  ASSERT_FALSE(d.wait_ready().empty());
  ASSERT_TRUE(eventually([&] {
    return slurp(p.state("daemon.log")).find("initial reconciliation complete; watcher armed") != std::string::npos;
  }));
  ASSERT_TRUE(eventually([&] { return !settled_state(p).empty(); }));

  // The uses first, then the definition, a save every 30 ms.
  for (int i = 0; i < kUsers; ++i) {
    save(p.root() / "pkg" / ("user" + std::to_string(i) + ".py"), user_text("simplify", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  save(p.root() / "pkg" / "core.py", core_text("simplify"));

  // The same files indexed afresh.
  const fs::path fresh_root = p.base() / "fresh";
  write_file(fresh_root / "pkg" / "__init__.py", "");
  write_file(fresh_root / "pkg" / "core.py", core_text("simplify"));
  for (int i = 0; i < kUsers; ++i)
    write_file(fresh_root / "pkg" / ("user" + std::to_string(i) + ".py"), user_text("simplify", i));
  auto fresh = indexer::db::open_index_db(fresh_root / ".vossik" / "index.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  auto run = indexer::pipeline::index_path(*fresh, fresh_root, plugins::builtin_extractors(), nullptr, nullptr);
  ASSERT_TRUE(run.ok()) << run.error().message();
  const std::string want = vossik::testing::keyed_index_state(*fresh);
  ASSERT_NE(want.find("simplify"), std::string::npos);

  std::string got;
  EXPECT_TRUE(eventually([&] {
    got = settled_state(p);
    return got == want;
  })) << "daemon:\n" << got << "\nfresh:\n" << want;
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit().status.success());
}

}  // namespace
}  // namespace vossik::daemon::testing
