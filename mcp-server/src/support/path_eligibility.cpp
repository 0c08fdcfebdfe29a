/*
 * Decides which class of extractor claims each path and where that knowledge came from.
 * `path_eligibility` asks the index and converts its answer with `from_claims`; if the call fails
 * or brings no record, `from_builtins` judges the paths with the compiled-in extractors. Both
 * leave a path `Undetermined` rather than call it text or ineligible when plug-in packages might
 * change the answer. `build_coverage_reasons` turns the doubts that remain into codes for the
 * reply.
 */
#include "support/path_eligibility_internal.hpp"

#include <algorithm>

#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {
namespace {

constexpr std::string_view kTarget = "vossik_mcp::eligibility";

bool is_ineligible_reason(const std::optional<std::string>& reason) {
  return reason && (*reason == "ineligible_extension" || *reason == "auto_generated");
}

PathEligibility from_claims(const daemon::PathClaims& reply) {
  PathEligibility out;
  // A reply without a scope counts as project scope.
  const bool scoped = !reply.package_scope || *reply.package_scope == "project";
  out.source = scoped ? EligibilitySource::Project : EligibilitySource::BuiltinPartial;
  for (const auto& claim : reply.claims) {
    PathVerdict verdict;
    // Code stands in either scope, but text and ineligible need project scope. Anything else,
    // including an ineligible claim whose reason is not one of the two accepted words, keeps the
    // default `Undetermined`.
    if (claim.kind == "code") {
      verdict.kind = PathClass::Code;
    } else if (claim.kind == "text" && scoped) {
      verdict.kind = PathClass::Text;
    } else if (claim.kind == "ineligible" && scoped && is_ineligible_reason(claim.reason)) {
      verdict.kind = PathClass::Ineligible;
      verdict.reason = *claim.reason;
    }
    // Keyed by the path as the reply spells it; a path the reply leaves out gets no entry, so
    // `verdict` returns null for it.
    out.classes[claim.path] = std::move(verdict);
  }
  // The two lists are not merged: `signature_refusals` is read only when `package_refusals` is
  // absent.
  if (reply.package_refusals) out.refusal_codes = package::RefusalCodeSet::of(*reply.package_refusals);
  else if (reply.signature_refusals) out.refusal_codes = package::RefusalCodeSet::of(*reply.signature_refusals);
  out.requested_not_installed = reply.requested_not_installed;
  // Left unset when no state is reported, which `build_coverage_reasons` keeps apart from "not
  // ready".
  if (reply.lifecycle_state) out.lifecycle_ready = *reply.lifecycle_state == "ready";
  return out;
}

PathEligibility from_builtins(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  PathEligibility out;
  // When packages are in play, one of them could claim a path the compiled-in extractors do not.
  // Only code verdicts are then certain, and the source is marked partial.
  const bool packages = project_has_plugin_packages(root);
  out.source = packages ? EligibilitySource::BuiltinPartial : EligibilitySource::BuiltinComplete;
  const auto builtins = plugins::builtin_extractors();
  for (const auto& path : paths) {
    using Kind = indexer::files::FileEligibility::Kind;
    auto eligibility = indexer::files::eligibility_reason(root / path, builtins);
    PathVerdict verdict;
    if (eligibility.kind == Kind::Builtin || eligibility.kind == Kind::Plugin) {
      verdict.kind = PathClass::Code;
    } else if (!packages) {
      if (eligibility.kind == Kind::TextOnly) {
        verdict.kind = PathClass::Text;
      } else {
        verdict.kind = PathClass::Ineligible;
        // `rfind` with position 0 is a prefix test. Reasons without that prefix become
        // `ineligible_extension`, so the verdict uses the same two words as an answer from the
        // index.
        verdict.reason = eligibility.reason.rfind("auto-generated", 0) == 0 ? "auto_generated" : "ineligible_extension";
      }
    }
    out.classes[path] = std::move(verdict);
  }
  return out;
}

}  // namespace

std::string_view eligibility_source_name(EligibilitySource source) {
  switch (source) {
    case EligibilitySource::Project: return "project";
    case EligibilitySource::BuiltinComplete: return "builtin_complete";
    case EligibilitySource::BuiltinPartial: return "builtin_partial";
  }
  // Reached only for a value outside the enumerators; it gives the most cautious name.
  return "builtin_partial";
}

const PathVerdict* PathEligibility::verdict(const std::string& path) const {
  // The returned pointer refers into `classes`, so it must not outlive this object or the removal
  // of its entry.
  auto it = classes.find(path);
  return it == classes.end() ? nullptr : &it->second;
}

bool project_has_plugin_packages(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator own(root / ".vossik" / "plugins", ec);
  // With the error code form, a missing or unreadable directory does not throw here and falls
  // through to the approvals. One entry of any kind is enough, as its content is not looked at.
  if (!ec && own != std::filesystem::directory_iterator()) return true;
  auto store = package::resolve_user_store_root();
  // Checked before the approvals are loaded, so a store that overlaps the project has no say in
  // the answer.
  if (!store.ok() || !package::check_store_disjoint(*store, root).ok()) return false;
  const package::ApprovalsFileLoad load = package::load_approvals_file(*store, root);
  return load.status == package::ApprovalsFileStatus::kLoaded && !load.record.approvals.empty();
}

std::vector<std::string> build_coverage_reasons(const std::optional<package::RefusalCodeSet>& refusal_codes,
                                                std::optional<std::uint64_t> requested_not_installed,
                                                bool authoritative, bool stale_generation,
                                                std::optional<bool> lifecycle_ready) {
  std::vector<std::string> reasons;
  if (requested_not_installed && *requested_not_installed > 0) reasons.emplace_back("package_requested_not_installed");
  // The search covers the code added above too, so `package_requested_not_installed` appears once
  // even if the refusals also name it.
  if (refusal_codes)
    for (std::string_view code : refusal_codes->names())
      if (std::find(reasons.begin(), reasons.end(), code) == reasons.end()) reasons.emplace_back(code);
  if (!authoritative) reasons.emplace_back("plugin_state_unavailable");
  if (stale_generation) reasons.emplace_back("active_generation_stale");
  // An unreported lifecycle adds nothing; only a reported state other than ready does.
  if (lifecycle_ready && !*lifecycle_ready) reasons.emplace_back("index_reconciling");
  return reasons;
}

PathEligibility path_eligibility(daemon::IndexBackend& backend, const std::filesystem::path& root,
                                 const std::vector<std::string>& paths) {
  auto reply = backend.path_claims(paths);
  // A successful call may still hold no record, so both are tested before the double dereference.
  if (reply.ok() && *reply) return from_claims(**reply);
  // A daemon without the method answers no record; treat it like a failure.
  const std::string error = reply.ok() ? "the index answered no path claims" : reply.error().one_line();
  VOSSIK_WARN(kTarget, "path_claims RPC failed; falling back to the compiled-in extractor set",
              log::field("error", error));
  return from_builtins(root, paths);
}

}  // namespace vossik::mcp_server
