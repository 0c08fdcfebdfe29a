// `get_symbols` through the daemon client against the real `vossik-daemon`:
// the rows `get_symbol` answers one id at a time, in the order asked (an
// unknown id is none where it was asked), and after a commit the rows of
// the new snapshot.
#include <gtest/gtest.h>

#include "daemon_process_test_support.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/rpc_index.hpp"

namespace vossik::daemon::testing {
namespace {

constexpr std::string_view kKeptPy =
    "class Shape:\n"
    "    def area(self):\n"
    "        return 1\n";
constexpr std::string_view kAppBefore =
    "from keep import Shape\n"
    "\n"
    "\n"
    "def greet():\n"
    "    return Shape().area()\n";
constexpr std::string_view kAppAfter =
    "from keep import Shape\n"
    "\n"
    "\n"
    "def wave():\n"
    "    return Shape().area() + 1\n";

// Each row in the daemon's wire form, "null" for none.
std::vector<std::string> batch_wire_rows(const std::vector<std::optional<SymbolRow>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(wire::to_wire(row).dump());
  return out;
}

std::vector<std::string> one_by_one_wire_rows(IndexBackend& backend, const std::vector<std::int64_t>& ids) {
  std::vector<std::string> out;
  for (std::int64_t id : ids) {
    auto row = backend.get_symbol(id);
    out.push_back(row.ok() ? wire::to_wire(*row).dump() : "error: " + row.error().one_line());
  }
  return out;
}

// Until the resolver is idle and the revision holds still between two looks.
bool batch_test_settled(IndexBackend& backend) {
  std::optional<ContentRevision> last;
  return eventually(
      [&] {
        auto progress = backend.resolve_progress();
        auto revision = backend.read_content_revision();
        if (!progress.ok() || (*progress && (*progress)->active) || !revision.ok() || !*revision) return false;
        const bool same = last && **revision == *last;
        last = *revision;
        if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return same;
      },
      std::chrono::seconds(120));
}

TEST(SymbolBatchAgainstDaemon, RowsInTheOrderAskedAndFromTheSnapshotAfterACommit) {
  DaemonProject p;
  write_file(p.root() / "keep.py", kKeptPy);
  write_file(p.root() / "app.py", kAppBefore);
  DaemonProcess d({"--root", p.root().string()});
  ASSERT_FALSE(d.wait_ready().empty());
  // The edit below must meet an armed watcher.
  ASSERT_TRUE(eventually([&] {
    return slurp(p.state("daemon.log")).find("initial reconciliation complete; watcher armed") != std::string::npos;
  }));
  auto connected = connect_daemon_backend(p.root(), p.state("index.db"), VOSSIK_DAEMON_PROGRAM);
  ASSERT_TRUE(connected.ok()) << connected.error().one_line();
  IndexBackend& rpc = **connected;
  ASSERT_TRUE(eventually([&] { return symbol_id_named(rpc, "greet") && symbol_id_named(rpc, "area"); }));
  ASSERT_TRUE(batch_test_settled(rpc));
  const std::int64_t greet = *symbol_id_named(rpc, "greet");
  const std::int64_t area = *symbol_id_named(rpc, "area");
  const std::int64_t shape = *symbol_id_named(rpc, "Shape");

  // Repeats, unknown and invalid ids each keep their place.
  const std::vector<std::int64_t> asked{greet, 987654321, area, -4, greet, shape};
  auto rows = rpc.get_symbols(asked);
  ASSERT_TRUE(rows.ok()) << rows.error().one_line();
  EXPECT_EQ(batch_wire_rows(*rows), one_by_one_wire_rows(rpc, asked));
  ASSERT_EQ(rows->size(), asked.size());
  EXPECT_EQ((*rows)[0]->name, "greet");
  EXPECT_FALSE((*rows)[1]);
  EXPECT_EQ((*rows)[2]->name, "area");
  EXPECT_EQ((*rows)[2]->container_name, std::optional<std::string>("Shape"));
  EXPECT_FALSE((*rows)[3]);
  EXPECT_EQ((*rows)[5]->name, "Shape");

  auto none = rpc.get_symbols({});
  ASSERT_TRUE(none.ok()) << none.error().one_line();
  EXPECT_TRUE(none->empty());

  // More ids than one request carries: asked in slices, answered in order.
  std::vector<std::int64_t> many(2500, area);
  many[1700] = greet;
  many.back() = 987654321;
  auto sliced = rpc.get_symbols(many);
  ASSERT_TRUE(sliced.ok()) << sliced.error().one_line();
  ASSERT_EQ(sliced->size(), many.size());
  EXPECT_EQ((*sliced)[1023]->name, "area");
  EXPECT_EQ((*sliced)[1024]->name, "area");
  EXPECT_EQ((*sliced)[1700]->name, "greet");
  EXPECT_FALSE(sliced->back());

  // A commit: `greet` goes, `wave` comes (it may take over the old id); the
  // next batch reads the new snapshot, as the single lookups do.
  write_file(p.root() / "app.py", kAppAfter);
  ASSERT_TRUE(eventually([&] { return symbol_id_named(rpc, "wave") && !symbol_id_named(rpc, "greet"); }));
  ASSERT_TRUE(batch_test_settled(rpc));
  const std::int64_t wave = *symbol_id_named(rpc, "wave");
  const std::vector<std::int64_t> after_asked{greet, wave, area, 987654321, shape};
  auto after = rpc.get_symbols(after_asked);
  ASSERT_TRUE(after.ok()) << after.error().one_line();
  EXPECT_EQ(batch_wire_rows(*after), one_by_one_wire_rows(rpc, after_asked));
  EXPECT_NE(batch_wire_rows(*after)[0], batch_wire_rows(*rows)[0]);
  for (const auto& row : *after) EXPECT_FALSE(row && row->name == "greet");
  EXPECT_EQ((*after)[1]->name, "wave");
  EXPECT_EQ((*after)[2]->name, "area");
}

}  // namespace
}  // namespace vossik::daemon::testing
