// Reference pages of the heaviest names against the real `vossik-daemon`
// right after a start, while its read-ahead of those names runs: held on
// the first name by a gate file, the pages of both names are answered
// without waiting for that read (the daemon logs each page that waits for
// its name), and once the names are read every page equals the one
// answered before.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "daemon_process_test_support.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace vossik::daemon::testing {
namespace {

// `uses` files each calling `name` `calls` times: more resolved references
// than the daemon lists for a page before the name is read (20,000), so
// the name is one of the heaviest.
void write_callers(const DaemonProject& p, const std::string& name, int uses, int calls) {
  write_file(p.root() / (name + "_lib.py"), "def " + name + "():\n    return 1\n");
  std::string body = "from " + name + "_lib import " + name + "\n\n\ndef use():\n";
  for (int k = 0; k < calls; ++k) body += "    " + name + "()\n";
  for (int u = 0; u < uses; ++u) {
    const std::string dir = u % 5 == 0 ? "tests/" : "src/";
    write_file(p.root() / (dir + name + "_use_" + std::to_string(u) + ".py"), body);
  }
}

struct PageAsked {
  std::string name;
  bool exclude_tests;
  std::optional<ResolutionFilter> resolution;
  std::uint64_t limit, offset;
};

// The page's rows and counts in the daemon's wire form.
std::string page_text(IndexBackend& backend, std::int64_t id, const PageAsked& asked) {
  auto reply = backend.find_references(id, false, asked.exclude_tests, asked.resolution, asked.limit, asked.offset);
  if (!reply.ok()) return "error: " + reply.error().one_line();
  return wire::to_wire(reply->rows).dump() + "\n" + wire::to_wire(reply->counts).dump();
}

TEST(HeavyNamesAgainstDaemon, PagesAskedWhileTheNamesAreReadAheadWaitForNoOtherName) {
  DaemonProject p;
  write_callers(p, "heavy", 26, 1000);  // the heaviest, read first
  write_callers(p, "second", 21, 1000);
  const fs::path log = p.state("daemon.log");
  const auto logged = [&](std::string_view line) { return slurp(log).find(line) != std::string::npos; };
  constexpr std::string_view kNamesRead = "heaviest names' references read";
  // A first daemon indexes the project and keeps its heaviest names beside
  // the index, with their first references.
  {
    DaemonProcess first({"--root", p.root().string()});
    ASSERT_FALSE(first.wait_ready().empty());
    ASSERT_TRUE(eventually([&] { return logged("heaviest names' references read behind the calls names=2"); },
                           std::chrono::seconds(240)))
        << slurp(log);
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit().status.success());
  }
  ASSERT_TRUE(fs::exists(p.state("index.db.heavy-names")));
  fs::remove(log);

  const fs::path gate = p.base() / "names-may-be-read";
  DaemonProcess d({"--root", p.root().string()},
                  {"VOSSIK_HEAVY_NAMES_GATE=" + gate.string(), "VOSSIK_LOG=info,vossik_daemon::local_index=debug"});
  ASSERT_FALSE(d.wait_ready().empty());
  auto backend = connect_daemon_backend(p.root(), p.state("index.db"), VOSSIK_DAEMON_PROGRAM);
  ASSERT_TRUE(backend.ok()) << backend.error().one_line();
  ASSERT_TRUE(eventually([&] { return logged("the heaviest names' reader waits for its gate"); })) << slurp(log);
  const auto heavy = symbol_id_named(**backend, "heavy");
  const auto second = symbol_id_named(**backend, "second");
  ASSERT_TRUE(heavy && second);

  // Within the first references kept beside the index (200), past them,
  // and under the filters.
  const PageAsked pages[] = {
      {"heavy", false, std::nullopt, 50, 0},
      {"second", false, std::nullopt, 50, 0},
      {"second", false, std::nullopt, 50, 5000},
      {"second", true, std::nullopt, 20, 300},
      {"second", false, ResolutionFilter::Resolved, 50, 250},
  };
  std::vector<std::string> held;
  for (const PageAsked& asked : pages) held.push_back(page_text(**backend, asked.name == "heavy" ? *heavy : *second, asked));
  // Answered while the reader still holds before the first name's rows.
  EXPECT_FALSE(logged(kNamesRead));
  EXPECT_FALSE(logged("waits for its heavy name")) << slurp(log);

  write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return logged(kNamesRead); })) << slurp(log);
  for (std::size_t k = 0; k < std::size(pages); ++k) {
    const PageAsked& asked = pages[k];
    EXPECT_EQ(page_text(**backend, asked.name == "heavy" ? *heavy : *second, asked), held[k])
        << asked.name << " limit " << asked.limit << " offset " << asked.offset;
    EXPECT_EQ(held[k].rfind("error", 0), std::string::npos) << held[k];
  }
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit().status.success());
}

}  // namespace
}  // namespace vossik::daemon::testing
