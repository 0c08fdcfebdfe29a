// Spawning the real `vossik-daemon` on a scratch project: its ready line,
// its exit, and the files it leaves in `.vossik/`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server_test_support.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/testing/daemon_process.hpp"
#include "vossik/testing/eventually.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::daemon::testing {

inline std::string slurp(const fs::path& p) { return vossik::testing::read_file(p); }

using vossik::testing::DaemonProcess;
using vossik::testing::eventually;
using vossik::testing::ExitOutcome;
using vossik::testing::read_pipe;

// A project with one Python file, in a scratch directory.
class DaemonProject {
 public:
  DaemonProject() : base_(make_scratch_dir("e2e")), root_(base_ / "proj") {
    fs::create_directories(root_);
    write_file(root_ / "app.py", "def greet():\n    return 1\n");
  }
  ~DaemonProject() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& base() const { return base_; }
  fs::path state(std::string_view name) const { return root_ / ".vossik" / name; }

 private:
  fs::path base_;
  fs::path root_;
};

// The registration the daemon of `p` published.
inline Registration registration_of(const DaemonProject& p) {
  auto r = parse_registration(slurp(p.state("daemon.toml")));
  if (!r.ok()) throw std::runtime_error(r.error().one_line());
  return *r;
}

// The id of the first symbol named exactly `name` among the first ten the
// daemon's symbol search returns; none before it is indexed.
inline std::optional<std::int64_t> symbol_id_named(IndexBackend& backend, const std::string& name) {
  auto page = backend.search_symbols(name, std::nullopt, std::nullopt, std::nullopt, 10, 0);
  if (!page.ok()) return std::nullopt;
  for (const SymbolRow& row : page->rows)
    if (row.name == name && row.id) return row.id;
  return std::nullopt;
}

}  // namespace vossik::daemon::testing
