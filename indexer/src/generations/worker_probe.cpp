// Finding `vossik-plugin-host` beside the running executable and pairing
// with it, once per process.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

std::optional<fs::path> worker_host_beside(const fs::path& executable) {
  // A bare name such as "indexer" has no directory to look in, so the search ends rather than
  // falling back to the working directory.
  if (!executable.has_parent_path()) return std::nullopt;
  fs::path candidate = executable.parent_path() / WORKER_PROGRAM_NAME;
  struct stat st {};
  // Following links: a dangling link or a directory is no worker.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

// On Linux the link /proc/self/exe names the running binary whatever argv[0] says. An unreadable
// link gives no path, the same result as a missing worker.
std::optional<fs::path> locate_worker_host_binary() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return worker_host_beside(self);
}

// Without a path the probe goes back as constructed and no handshake is tried. Otherwise the
// handshake decides: success keeps the report, failure keeps a description of the fault.
WorkerHostProbe probe_worker_host(const std::optional<fs::path>& worker) {
  WorkerHostProbe probe;
  if (!worker) return probe;
  auto report = plugin_supervisor::check_worker_handshake(*worker);
  if (report.ok()) {
    probe.kind = WorkerHostProbe::Kind::Paired;
    probe.report = std::move(report).value();
  } else {
    probe.kind = WorkerHostProbe::Kind::Unpairable;
    probe.fault = plugin_supervisor::describe_handshake_failure(report.error());
  }
  return probe;
}

WorkerHostProbe worker_host_probe() {
  static std::once_flag once;
  static WorkerHostProbe cell;
  // The handshake runs once and its result stays for the life of the process, failures included,
  // so a worker installed later is noticed only after a restart. Callers get a copy of the cell.
  std::call_once(once, [] { cell = probe_worker_host(locate_worker_host_binary()); });
  return cell;
}

std::string worker_build_line(const plugin_supervisor::AbiReport& report) {
  return fmt::format("vossik-plugin-host {}; build={}; {}; {}", report.version, report.build.value_or("unknown"),
                     report.engine, report.engine_flags);
}

std::optional<std::string> worker_build_line() {
  // The absence of a line is cached too, just as the probe behind it is.
  static const std::optional<std::string> line = []() -> std::optional<std::string> {
    WorkerHostProbe probe = worker_host_probe();
    if (probe.kind != WorkerHostProbe::Kind::Paired || !probe.report) return std::nullopt;
    return worker_build_line(*probe.report);
  }();
  return line;
}

// The project's own packages are enough by themselves; the user store can only add a reason.
bool project_wants_plugins(const fs::path& root) {
  const bool in_tree = !list_in_tree_packages(root).empty();
  auto store_root = package::resolve_user_store_root();
  if (!store_root.ok()) return in_tree;
  // A store that overlaps the project tree is not consulted, and the answer then rests on the
  // in-tree packages.
  if (!package::check_store_disjoint(*store_root, root).ok()) return in_tree;
  if (in_tree) return true;
  package::ApprovalsFileLoad load = package::load_approvals_file(*store_root, root);
  // An approvals file that did not load, or loaded with no approvals, counts as no wish for
  // plugins.
  return load.status == package::ApprovalsFileStatus::kLoaded && !load.record.approvals.empty();
}

Result<fs::path> require_worker_host(const WorkerHostProbe& probe, const std::optional<fs::path>& located) {
  const auto not_found = [] {
    return Error(fmt::format("`{}` was not found beside this executable, and C1 cannot run without it",
                             WORKER_PROGRAM_NAME));
  };
  switch (probe.kind) {
    case WorkerHostProbe::Kind::Unpairable:
      return Error(fmt::format("the `{}` beside this executable cannot be paired with this build, and C1 would "
                               "report its verdict under a version that did not produce it: {}",
                               WORKER_PROGRAM_NAME, probe.fault));
    case WorkerHostProbe::Kind::Absent:
      return not_found();
    case WorkerHostProbe::Kind::Paired:
      // In the overload without arguments the probe is cached while the location is looked up
      // afresh, so a paired worker may have no path by now.
      if (located) return *located;
      return not_found();
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return not_found();
}

Result<fs::path> require_worker_host() { return require_worker_host(worker_host_probe(), locate_worker_host_binary()); }

}  // namespace vossik::indexer::generations
