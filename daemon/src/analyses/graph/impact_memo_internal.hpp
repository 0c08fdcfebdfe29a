// What change impact asks of the index on every call, kept for the snapshot
// it was read on: each symbol's test role, each file's reference totals and
// each package's test-role file count.
// Packs and impact questions about neighbouring symbols walk into the same
// dependents, so a later call asks only for what no earlier call on that
// snapshot asked. A call on another snapshot (any commit changes the
// revision) starts afresh; an index without a revision row keeps nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyses/graph/graph_services_internal.hpp"
#include "analyses/snapshot/snapshot_memo_internal.hpp"

namespace vossik::daemon {

// References counted by the resolution rate: neither bindings nor imports,
// not reclassified.
struct RefTotals {
  std::uint64_t total = 0;
  std::uint64_t unresolved = 0;
};

class ImpactMemo {
 public:
  // `classify_test_role` of `ids`.
  Result<std::unordered_map<std::int64_t, bool>> test_roles(Connection& conn, const GenerationScope& scope,
                                                             const std::vector<std::int64_t>& ids);
  // The references of the files at `paths`, summed.
  Result<RefTotals> ref_totals(Connection& conn, const GenerationScope& scope, const std::set<std::string>& paths);

  // `count()`'s answer for the package, asked once per snapshot.
  Result<std::uint64_t> package_test_role_files(Connection& conn, const GenerationScope& scope,
                                                const std::string& package,
                                                const std::function<Result<std::uint64_t>()>& count);

  // How many symbols and files went to the index, for the tests.
  std::uint64_t symbols_asked() const;
  std::uint64_t files_asked() const;

 private:
  using Key = SnapshotKey;
  // The snapshot `conn` reads; the kept facts are dropped when it differs.
  std::optional<Key> enter(Connection& conn, const GenerationScope& scope);

  mutable std::mutex mu_;
  std::optional<Key> key_;
  std::unordered_map<std::int64_t, std::optional<bool>> roles_;  // none: no such symbol
  std::unordered_map<std::string, RefTotals> totals_;
  std::unordered_map<std::string, std::uint64_t> packages_;
  std::uint64_t symbols_asked_ = 0;
  std::uint64_t files_asked_ = 0;
};

}  // namespace vossik::daemon
