// The activation context and the built-ins-only decision that `vossik index`
// and `vossik watch` take before a run.
#include <fmt/format.h>

#include "vossik/indexer/generations/activation.hpp"
#include "vossik/indexer/generations/lane.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

// Resolves the `/proc/self/exe` symlink with the `error_code` overload, so an unreadable link
// gives `nullopt` instead of an exception. Messages further down word themselves differently when
// the directory is absent.
std::optional<fs::path> executable_directory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

}  // namespace

// The probe is passed as a callable and not as a result, because the overload below decides from
// the other facts whether it runs.
ActivationContext activation_context(const fs::path& root) {
  return activation_context(root, locate_worker_host_binary(), executable_directory(),
                            [] { return worker_host_probe(); });
}

ActivationContext activation_context(const fs::path& root, std::optional<fs::path> worker,
                                     std::optional<fs::path> executable_dir,
                                     const std::function<WorkerHostProbe()>& probe) {
  ActivationContext c;
  c.worker = std::move(worker);
  c.executable_dir = std::move(executable_dir);
  c.in_tree = list_in_tree_packages(root).size();
  auto store_root = package::resolve_user_store_root();
  // The `ok()` test comes first because `*store_root` is read in the second half. A store that
  // overlaps the project root counts as unresolved, so approvals kept there are not loaded or
  // counted.
  if (store_root.ok() && package::check_store_disjoint(*store_root, root).ok()) {
    c.store_resolved = true;
    c.approvals = package::load_approvals_file(*store_root, root).record.approvals.size();
  }
  // The probe runs only when a worker was found and something could need it. With no approvals and
  // two in-tree packages it runs; with none of either, `c.probe` stays empty, which
  // `worker_unavailable_reason` reads as no pairing problem.
  if (c.worker && ((c.store_resolved && c.approvals > 0) || c.in_tree > 0)) c.probe = probe();
  return c;
}

std::string HostUnavailable::text() const {
  return fmt::format(
      "{}: {}; {}. Repair: {}", reason, witness,
      "indexing anyway would rewrite this generation's `generation_packages` and `activation_digest` to the "
      "builtins-only ones, and the approval's capability grant would be gone at the next promotion with nothing "
      "having revoked it",
      remedy);
}

// Sorts the context into three results, with at most one field set. `refusal` means approved
// packages exist that the worker cannot serve, so the run must stop. `builtins_only` means a run
// without plug-ins loses no approval. Neither set means the worker is not ruled out, and the
// caller goes on to start the lane.
UnavailableReason worker_unavailable_reason(const ActivationContext& c) {
  UnavailableReason out;
  const bool approvals = c.store_resolved && c.approvals > 0;
  const std::string_view program = WORKER_PROGRAM_NAME;
  // Only the `Unpairable` kind rules out a worker that was found. Any other probe result, or no
  // probe at all, takes the early return below.
  const bool unpairable = c.probe && c.probe->kind == WorkerHostProbe::Kind::Unpairable;
  if (c.worker && !unpairable) return out;
  if (c.worker) {
    const std::string where = c.executable_dir ? fmt::format("in {}", c.executable_dir->string())
                                               : "beside this executable (whose path could not be read)";
    if (approvals) {
      out.refusal = HostUnavailable{
          "host.worker_unavailable",
          fmt::format("{} plugin package(s) are approved for this project and the `{}` {} cannot be paired with "
                      "this build: {}",
                      c.approvals, program, where, c.probe->fault),
          fmt::format("install the `{}` from THIS release {} \xE2\x80\x94 it ships in the same archive as this "
                      "program \xE2\x80\x94 or withdraw the approval with `vossik plugin disable <digest>`, which "
                      "does not need the worker binary",
                      program, where)};
    } else {
      out.builtins_only = fmt::format(
          "builtins only (no plugin package is approved for this project; and the `{}` {} could not be paired with "
          "this build anyway: {})",
          program, where, c.probe->fault);
    }
    return out;
  }
  const std::string where = c.executable_dir ? fmt::format("beside this executable, in {}", c.executable_dir->string())
                                             : "beside this executable (whose path could not be read)";
  if (approvals) {
    out.refusal = HostUnavailable{
        "host.worker_unavailable",
        fmt::format("{} plugin package(s) are approved for this project and `{}` is not {}", c.approvals, program,
                    where),
        fmt::format("install `{}` {}, or withdraw the approval with `vossik plugin disable <digest>`, which does not "
                    "need the worker binary",
                    program, where)};
    return out;
  }
  // These two suffixes go inside the parentheses of the final message and are empty when they
  // don't apply. A resolved store with two in-tree packages yields "...approved for this project;
  // 2 in-tree package request(s) present, none approved...".
  const std::string store = c.store_resolved ? "" : "; the operator store could not be resolved, so no package could activate";
  const std::string in_tree =
      c.in_tree == 0
          ? ""
          : fmt::format("; {} in-tree package request(s) present, none approved \xE2\x80\x94 a request activates "
                        "nothing and contributes nothing to this generation's record",
                        c.in_tree);
  out.builtins_only = fmt::format("builtins only (no plugin package is approved for this project{}{})", store, in_tree);
  return out;
}

namespace {

// Turns a started lane into the plan handed to the caller. The names shift on the way: the
// outcome's `failed` entries become `refused`, and its `refused` entries become `unapproved`. With
// two active, one failed and three refused, the text reads "2 package(s) active, 1 refused, 3
// awaiting approval".
Activation plan_of(std::shared_ptr<PluginLane> lane) {
  Activation plan;
  const ActivationOutcome& outcome = lane->activation();
  plan.active = outcome.active.size();
  for (const auto& f : outcome.failed)
    plan.refused.push_back(RefusedPackage{f.package_path.string(), std::string(abi::reason_code_str(f.refusal.reason)),
                                          f.refusal.witness});
  for (const auto& r : outcome.refused)
    plan.unapproved.push_back(UnapprovedRequest{r.request.string(), r.digest, r.reason, r.witness});
  plan.text = fmt::format("{} package(s) active, {} refused, {} awaiting approval", outcome.active.size(),
                          outcome.failed.size(), outcome.refused.size());
  // The move comes last because `lane` is null afterwards. The plan then shares ownership of the
  // lane.
  plan.lane = std::move(lane);
  return plan;
}

}  // namespace

// Checks the host, tries the lane, then checks the host again if no lane came back. A refusal at
// either check becomes an error, so approved packages that the worker cannot serve are not quietly
// dropped from the run.
Result<Activation> builtins_only_reason(const fs::path& root) {
  UnavailableReason first = worker_unavailable_reason(activation_context(root));
  if (first.refusal) return Error(first.refusal->text());
  if (first.builtins_only) {
    Activation plan;
    plan.text = *first.builtins_only;
    return plan;
  }
  if (auto lane = start_plugin_lane(root)) return plan_of(std::move(lane));
  // The context is gathered afresh because the store or the worker may have changed since the
  // first check. Reusing the first result would say nothing, since both of its fields were empty
  // to get here.
  UnavailableReason second = worker_unavailable_reason(activation_context(root));
  if (second.refusal) return Error(second.refusal->text());
  Activation plan;
  // The fallback text covers the case where the second check also finds nothing wrong with the
  // worker, yet no lane started.
  plan.text = second.builtins_only.value_or("builtins only (no plugin package is active)");
  return plan;
}

}  // namespace vossik::indexer::generations
