/*
 * Builds the JSON reply for a diff review from a finished outcome and the changed-symbol report,
 * both of which it only reads. Findings are ranked by severity, cut to kMaxFindings and then
 * written one by one through finding_json. The summary, coverage and confidence blocks are filled
 * from the tally and the report without any further lookup. Two explanatory texts depend on the
 * data: the coverage semantics follow report.truncated, and the untested-change note follows the
 * findings that survived the cut.
 */
#include <algorithm>
#include <cmath>

#include "tools/git_review/review_diff_internal.hpp"

namespace vossik::mcp_server {
namespace {

constexpr const char* kUntestedChangeSemantics =
    "`untested_change` means no test-role symbol reaches the changed symbol through RESOLVED references. It cannot "
    "see a function reached only as a value (listed in a const/static table and called by a runner, e.g. a "
    "migrations list), a method reached only through trait/interface dispatch (the call binds to the declaration, "
    "not the impl), or a call the resolver left unresolved (`confidence.unresolved_refs_in_scope_sum`). Such a "
    "symbol is reported untested; check those shapes before adding a test.";

constexpr const char* kFreshnessDisclosure =
    "static freshness disclosure: a non-empty index_stale_files means findings for those files may be anchored to "
    "stale lines; not_indexed_files can never be covered at all; activation_claim_files belong to a plugin "
    "generation no tool reads, which is neither of those and is not healed by retrying.";
constexpr const char* kListsTruncated =
    " file_lists_truncated is TRUE: the diff exceeded the response caps, so index_stale_files, not_indexed_files, "
    "activation_claim_files and untracked_files are PREFIXES of the real sets \u2014 absence from them is not "
    "evidence of freshness or of coverage. Re-run with a closer base to get complete lists.";
constexpr const char* kListsComplete = " file_lists_truncated is false, so these lists are complete for this diff.";

// A lower rank sorts first. Any string other than "high" or "medium", an empty one included, gets
// rank 2, so a new severity level sorts last until it has its own branch here.
int severity_rank(const std::string& severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  return 2;
}

// Optional parts are left out instead of written as null, so a reader has to test for the key. The
// concise flag drops only the evidence; handles and members stay.
Json finding_json(const ReviewFinding& finding, bool concise) {
  Json out = Json::object();
  out["severity"] = finding.severity;
  out["reason"] = finding.reason;
  out["name"] = finding.name;
  out["path"] = finding.path;
  out["line"] = finding.line;
  if (finding.evidence && !concise) out["evidence"] = *finding.evidence;
  if (finding.stable_handle) out["stable_handle"] = *finding.stable_handle;
  if (!finding.members.empty()) {
    Json members = Json::array();
    for (const auto& member : finding.members) {
      Json m = Json::object();
      m["name"] = member.name;
      m["kind"] = member.kind;
      m["line"] = member.line;
      if (member.stable_handle) m["stable_handle"] = *member.stable_handle;
      members.push_back(std::move(m));
    }
    out["members"] = std::move(members);
  }
  // Written independently of the members list, so the count can appear even when that list is
  // empty and its key absent.
  if (finding.members_omitted) out["members_omitted"] = *finding.members_omitted;
  return out;
}

Json strings(const std::vector<std::string>& list) { return Json(list); }

}  // namespace

Json review_diff_reply(const ReviewOutcome& outcome, const ChangedSymbolsReport& report, const std::string& base,
                       bool staged, bool concise) {
  // Holds pointers into outcome.findings, so sorting moves no finding. They stay valid because
  // outcome is const here and outlives the call.
  std::vector<const ReviewFinding*> ranked;
  for (const auto& finding : outcome.findings) ranked.push_back(&finding);
  // A stable sort keeps the incoming order within one severity: medium A, high B, medium C becomes
  // B, A, C. It has to run before the cut below, so that the cut drops the lowest ranks first.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ReviewFinding* a, const ReviewFinding* b) {
    return severity_rank(a->severity) < severity_rank(b->severity);
  });
  // The full count is taken before the resize, because findings_truncated and findings_omitted
  // need it. With two findings above the cap, findings_omitted is 2.
  const std::size_t produced = ranked.size();
  if (produced > kMaxFindings) ranked.resize(kMaxFindings);

  Json out = Json::object();
  out["base"] = base;
  out["staged"] = staged;
  Json findings = Json::array();
  bool untested_kept = false;
  for (const ReviewFinding* finding : ranked) {
    findings.push_back(finding_json(*finding, concise));
    // Looks at kept findings only, so the reply does not explain a reason that the cut removed
    // from it.
    untested_kept = untested_kept || finding->reason == "untested_change";
  }
  out["findings"] = std::move(findings);
  out["findings_truncated"] = produced > kMaxFindings;
  if (produced > kMaxFindings) out["findings_omitted"] = produced - kMaxFindings;

  Json summary = Json::object();
  summary["changed_symbols"] = report.total_symbols;
  summary["changed_files"] = report.total_files;
  summary["deleted_symbols"] = outcome.deleted_symbols;
  summary["total_affected"] = outcome.tally.affected_ids.size();
  summary["test_role_files"] =
      std::vector<std::string>(outcome.tally.test_role_files.begin(), outcome.tally.test_role_files.end());
  summary["changed_test_files"] =
      std::vector<std::string>(outcome.changed_test_files.begin(), outcome.changed_test_files.end());
  summary["diff_truncated"] = report.truncated;
  out["summary"] = std::move(summary);

  Json coverage = Json::object();
  std::vector<std::string> stale, not_indexed;
  Json claims = Json::array();
  // The three tests are independent, so one file can land in several lists at once.
  for (const auto& file : report.files) {
    if (file.index_stale) stale.push_back(file.path);
    if (file.not_indexed) not_indexed.push_back(file.path);
    if (file.activation_claim) {
      Json row = Json::object();
      row["path"] = file.path;
      row["claim"] = *file.activation_claim;
      claims.push_back(std::move(row));
    }
  }
  // The lists are written even when empty, so a reader can tell "none found" from a block that
  // lacks the key.
  coverage["index_stale_files"] = strings(stale);
  coverage["not_indexed_files"] = strings(not_indexed);
  coverage["activation_claim_files"] = std::move(claims);
  coverage["eligibility_source"] = report.eligibility_source;
  coverage["classification_degraded"] = report.classification_degraded;
  coverage["untracked_files"] = strings(report.untracked_files);
  coverage["omitted_files"] = report.omitted_files.value_or(0);
  coverage["omitted_symbols"] = report.omitted_symbols.value_or(0);
  coverage["file_lists_truncated"] = report.truncated;
  // Both list texts begin with a space, so they join onto the disclosure directly. The optional
  // warning has no such guarantee and gets its space added below.
  std::string semantics = std::string(kFreshnessDisclosure) + (report.truncated ? kListsTruncated : kListsComplete);
  if (report.eligibility_warning) semantics += " " + *report.eligibility_warning;
  coverage["semantics"] = std::move(semantics);
  out["coverage"] = std::move(coverage);

  const ReviewTally& tally = outcome.tally;
  Json confidence = Json::object();
  // JSON has no form for NaN or infinity, so a rate that is not finite becomes null. The key is
  // present either way, and null stays distinct from a measured rate of 0.
  if (std::isfinite(tally.minimum_batch_resolution_rate_pct))
    confidence["minimum_batch_resolution_rate_pct"] = tally.minimum_batch_resolution_rate_pct;
  else
    confidence["minimum_batch_resolution_rate_pct"] = nullptr;
  confidence["unresolved_refs_in_scope_sum"] = tally.unresolved_refs_in_scope_sum;
  confidence["consulted_files_sum"] = tally.consulted_files_sum;
  confidence["stale_edges_sum"] = tally.stale_edges_sum;
  confidence["graph_semantics"] = tally.graph_semantics;
  confidence["impact_truncated"] = tally.impact_truncated;
  confidence["impact_batches"] = tally.impact_batches;
  out["confidence"] = std::move(confidence);

  if (untested_kept) out["untested_change_semantics"] = kUntestedChangeSemantics;
  return out;
}

}  // namespace vossik::mcp_server
