#include "support/path_eligibility_internal.hpp"

#include <algorithm>

#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::mcp_server {
namespace {

constexpr std::string_view kTarget = "vossik_mcp::eligibility";

bool is_ineligible_reason(const std::optional<std::string>& reason) {
  return reason && (*reason == "ineligible_extension" || *reason == "auto_generated");
}

std::vector<std::string_view> vocabulary_members(const std::vector<std::string>& codes) {
  std::vector<std::string_view> members;
  for (std::string_view code : refusal_code_vocabulary())
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) members.push_back(code);
  return members;
}

PathEligibility from_claims(const daemon::PathClaims& reply) {
  PathEligibility out;
  const bool scoped = !reply.package_scope || *reply.package_scope == "project";
  out.source = scoped ? EligibilitySource::Project : EligibilitySource::BuiltinPartial;
  for (const auto& claim : reply.claims) {
    PathVerdict verdict;
    if (claim.kind == "code") {
      verdict.kind = PathClass::Code;
    } else if (claim.kind == "text" && scoped) {
      verdict.kind = PathClass::Text;
    } else if (claim.kind == "ineligible" && scoped && is_ineligible_reason(claim.reason)) {
      verdict.kind = PathClass::Ineligible;
      verdict.reason = *claim.reason;
    }
    out.classes[claim.path] = std::move(verdict);
  }
  if (reply.package_refusals) out.refusal_codes = vocabulary_members(*reply.package_refusals);
  else if (reply.signature_refusals) out.refusal_codes = vocabulary_members(*reply.signature_refusals);
  out.requested_not_installed = reply.requested_not_installed;
  if (reply.lifecycle_state) out.lifecycle_ready = *reply.lifecycle_state == "ready";
  return out;
}

PathEligibility from_builtins(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  PathEligibility out;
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
  return "builtin_partial";
}

const PathVerdict* PathEligibility::verdict(const std::string& path) const {
  auto it = classes.find(path);
  return it == classes.end() ? nullptr : &it->second;
}

const std::vector<std::string_view>& refusal_code_vocabulary() {
  static const std::vector<std::string_view> codes{
      "digest_mismatch", "archive_refused", "package_requested_not_installed", "capability_not_granted",
      "store_not_user_scoped", "store_unavailable", "no_parity_basis", "parity_basis_other_digest",
      "package_id_already_active", "withdrawn_here", "conformance_not_run", "conformance_failed",
      "conformance_not_gradable", "trust_anchor_invalid", "trust_fingerprint_mismatch", "signature_missing",
      "signature_malformed", "signature_untrusted", "signature_invalid", "confirmation_unavailable",
      "confirmation_declined", "abi.version_unsupported", "abi.feature_not_negotiated", "abi.decode_failed",
      "abi.unknown_required_field", "abi.frame_truncated", "abi.response_too_large", "abi.non_canonical",
      "fact.empty_name", "fact.qualifier_contradiction", "fact.span_not_nested", "fact.decoded_bytes_exceeded",
      "abi.identity_mismatch", "fact.count_exceeded", "fact.string_too_long", "fact.invalid_utf8",
      "fact.span_out_of_range", "package.format_unsupported", "package.non_canonical", "package.malformed",
      "package.too_large", "package.path_unsafe", "package.entry_missing", "package.entry_unreferenced",
      "package.claim_overlap", "package.claim_conflict", "package.claim_conflicts_builtin", "manifest.malformed",
      "manifest.unknown_field", "manifest.missing_field", "manifest.invalid_value", "manifest.language_reserved",
      "manifest.capability_unknown", "manifest.abi_unsupported", "grammar.malformed", "fact.span_not_char_boundary",
      "fact.span_name_mismatch", "fact.parent_forward_reference", "fact.parent_unknown", "fact.kind_unknown",
      "fact.ref_kind_unknown", "fact.visibility_unknown", "fact.role_not_granted", "fact.language_not_owned",
      "fact.region_out_of_range", "fact.region_depth_exceeded", "host.worker_trapped", "host.deadline_exceeded",
      "host.memory_ceiling_exceeded", "host.worker_unavailable", "extractor.malformed", "fact.role_kind_mismatch",
      "host.restart_backoff", "host.package_quarantined", "grammar.kind_table_mismatch", "fact.rel_qualifier_unknown",
      "manifest.guest_abi_unsupported", "extractor.abi_violation"};
  return codes;
}

bool project_has_plugin_packages(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator own(root / ".vossik" / "plugins", ec);
  if (!ec && own != std::filesystem::directory_iterator()) return true;
  auto store = package::resolve_user_store_root();
  if (!store.ok()) return false;
  return std::filesystem::exists(package::approvals_file_path(*store, root), ec);
}

PathEligibility path_eligibility(daemon::IndexBackend& backend, const std::filesystem::path& root,
                                 const std::vector<std::string>& paths) {
  auto reply = backend.path_claims(paths);
  if (reply.ok() && *reply) return from_claims(**reply);
  // A daemon without the method answers no record; treat it like a failure.
  const std::string error = reply.ok() ? "the index answered no path claims" : reply.error().one_line();
  VOSSIK_WARN(kTarget, "path_claims RPC failed; falling back to the compiled-in extractor set",
              log::field("error", error));
  return from_builtins(root, paths);
}

}  // namespace vossik::mcp_server
