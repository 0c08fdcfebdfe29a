/*
 * Builds four status blocks on how far the index's numbers can be relied on: extension coverage,
 * the basis of reference counts, extraction diagnostics and derived-name refusals. The functions
 * are independent and share one pattern. An absent optional goes through `unavailable`, which
 * gives a reason and no count, while a present value is "reported" even when it is zero or empty.
 * Keeping those two cases apart is the point of each block, so a default such as 0 for a missing
 * value would turn "not measured" into a false measurement.
 */
#include "encoding/status_blocks/stats_blocks_internal.hpp"

#include <string_view>

#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// Sent with each reported coverage block, even one without rows. It refers to `states_not_derived`
// by name and calls the state vocabulary closed, so it has to agree with the two lists built in
// `extension_coverage_block`.
constexpr std::string_view kBlind =
    "One row per (extension, state) over the files THIS index holds, from one pass, so the symbol-blind and structurally-indexed halves cannot disagree. `extension` is `files.lang`, which for a symbol-blind file IS its extension; extensionless files (Dockerfile, Makefile, LICENSE) group under `text`. A symbol-blind file carries NO symbols or graph edges, so `ref_count`, `find_references` and `change_impact` cannot see what it names — but it IS in `files_fts`, so `safe_delete`'s `same_name_unresolved` and `search_text` still reach it, which is where \"is this member used?\" answers honestly for a XAML binding or typed-DataSet field. Do NOT read a large symbol-blind share as a defect: judge it by WHICH extensions carry it; `vossik://registry/plugins` says which package claims one. Only the ACTIVE generation's contribution counts as structural coverage — a manifest claim never does. The state vocabulary is closed; `states_not_derived` names the members no row here can carry and why, so their absence is never \"none of those exist\".";
constexpr std::string_view kBlindUnmeasured =
    "This index DID NOT MEASURE per-extension coverage — an older daemon, or a schema without the generation tables the active-claim predicate joins. It does NOT mean every file carries symbols, and it does NOT mean nothing is symbol-blind: no per-extension count was taken, so none is reported. `languages` above still counts files per language.";
// Explains how to read the fields of `symbol_kinds_measured_block` together: an empty blind list
// means something only beside a non-zero `symbol_kinds_measured`. It is therefore sent whenever
// the basis was measured, with no test on the values.
constexpr std::string_view kBasis =
    "MEASURED ON THIS INDEX, not a shipped list. `kinds_without_use_channel` names every (lang, symbol kind) for which this index records no reference of the kind that would mark a USE of such a symbol — so a `ref_count` of 0 on one of them was never measured against anything, and `name_fallback_count` is withheld there with reason `no_use_reference_channel`. `symbol_kinds_measured` is the denominator: an EMPTY blind list beside a non-zero denominator is a measurement (nothing is blind here), beside a zero one it is an empty index. `alias_qualified_refs` is the vacuity the per-row machinery cannot catch: an import-alias-qualified call DOES bear its target's name, so the zero is earned and ships as a number while the qualifier gate never binds it — a FLOOR, since an alias that is a suffix of the name it renames is not counted. None of this makes a non-zero `ref_count` wrong; it says which ZEROS are uninformative. Kind taxonomy: resource `vossik://docs/ref-kinds`.";
constexpr std::string_view kBasisUnmeasured =
    "This index DID NOT MEASURE the reference-count basis — an older daemon. It does NOT mean every `ref_count: 0` is tight: nothing was measured, so nothing is reported. Per-row, `name_fallback_unmeasured` still names a withheld zero where the daemon supports it.";
constexpr std::string_view kDiagnostics =
    "files whose PACKAGED extractor ran and reported an incomplete extraction (`file_contributions.diagnostics`). A DIFFERENT population from `parse_errors`, which counts `files.parse_error` — a builtin parser failure or a whole-file package refusal — so the two are counted separately and are never added together. Symbol and reference counts drawn from these files are FLOORS. `index_coverage(path)` names the codes per file; `evidence_gaps.partial_sources` lists only those a reply itself NAMES, so an empty list there is about that reply and is never a second count of the files above.";
constexpr std::string_view kDiagnosticsUnmeasured =
    "this index did not report the packaged-extractor diagnostic census — a daemon predating the field, or a schema with no active plugin generation for its predicate to stand on. NOT a measurement that none exist; `index_coverage(path)` still answers per file.";
constexpr std::string_view kGrant =
    "files a package refused ENTIRELY for want of the `derived_names` grant this project declined: they have a `files` row, no symbols, and no watcher tick changes that. The cause is MEASURED, not guessed — the host re-validated the same body WITH the grant and observed it pass. Counted in `parse_errors` too, because the refusal is written to `files.parse_error`; this names WHICH of those errors one operator decision would undo. Repair: `vossik plugin enable <digest> --derived-names`, or leave it and accept the bill.";
constexpr std::string_view kGrantUnmeasured =
    "this index did not report the derived-name refusal census — a daemon predating the field, or a `files` table this build could not query. NOT a measurement that no file was refused.";

// Compared with each row's state to choose its list. The same word is spelled out again in the
// `states` array, and the two must match.
constexpr std::string_view kStructural = "claimed_and_structurally_indexed";

// The caller names the key for the text because the blocks differ: the coverage and basis blocks
// use "semantics", the two file censuses use "reason".
Json unavailable(std::string_view key, std::string_view text) {
  Json out = Json::object();
  out["availability"] = "unavailable";
  out[std::string(key)] = text;
  return out;
}

}  // namespace

Json extension_coverage_block(const std::optional<std::vector<daemon::ExtensionCoverage>>& rows,
                              std::optional<std::int64_t> active_generation) {
  // Only an absent list stops here. One that is present but empty goes on and is reported with two
  // empty arrays.
  if (!rows) return unavailable("semantics", kBlindUnmeasured);
  Json blind = Json::array();
  Json structural = Json::array();
  // The conditional yields a reference to one of the two arrays, so each row lands in exactly one
  // of them, in input order. Only the exact structural state goes to `structural`; any other
  // state, including one this code does not know, goes to `blind`.
  for (const auto& row : *rows) (row.state == kStructural ? structural : blind).push_back(daemon::wire_json(row));
  Json out = Json::object();
  out["availability"] = "reported";
  // The key is written even without an active generation, as null, so it cannot be mistaken for
  // generation 0.
  out["active_generation"] = active_generation ? Json(*active_generation) : Json(nullptr);
  out["extensions"] = std::move(blind);
  out["structurally_indexed"] = std::move(structural);
  // This is the full vocabulary of seven states, not the states found in the rows. Four of them
  // are explained below as not derived, which leaves `text_only_under_active_generation`,
  // `claimed_and_structurally_indexed` and `permanently_unclaimed` for rows to carry. A new state
  // belongs here, and also below if rows cannot carry it.
  out["states"] = Json::array({"text_only_under_active_generation", "claimed_and_structurally_indexed",
                               "requested_plugin_not_installed", "installed_but_abi_rejected",
                               "quarantined_prior_generation_active", "plugin_excluded_generated",
                               "permanently_unclaimed"});
  Json not_derived = Json::array();
  // Appends to `not_derived` by reference, so the calls must come before that array is moved into
  // the result.
  auto add = [&](std::string_view state, std::string_view why) {
    Json row = Json::object();
    row["state"] = state;
    row["why"] = why;
    not_derived.push_back(std::move(row));
  };
  add("requested_plugin_not_installed",
      "the request was refused before its manifest was admitted, so no claim table names its extensions. WHICH "
      "refusal is in `plugin_activation.coverage_reasons`");
  add("installed_but_abi_rejected",
      "a refused package reaches `PackageSet::refused` as a path plus a refusal; building a claim table from it "
      "would mean trusting the manifest this build just refused. WHICH refusal is in "
      "`plugin_activation.coverage_reasons`, as its own `vossik_abi::Reason` code; `vossik plugin doctor` carries "
      "the witness");
  add("quarantined_prior_generation_active",
      "quarantine is a supervisor-held runtime state keyed by package digest, not by extension, and the generation "
      "it did not join holds no contribution to group by");
  add("plugin_excluded_generated",
      "an excluded generated file is never indexed, so it has no `files` row to group by; `index_coverage(path)` "
      "answers it per path with reason `auto_generated`");
  out["states_not_derived"] = std::move(not_derived);
  out["semantics"] = kBlind;
  return out;
}

Json symbol_kinds_measured_block(const std::optional<daemon::CountBasis>& basis) {
  if (!basis) return unavailable("semantics", kBasisUnmeasured);
  Json out = Json::object();
  out["availability"] = "reported";
  out["symbol_kinds_measured"] = basis->symbol_kinds_measured;
  out["kinds_without_use_channel"] = daemon::wire_json(basis->kinds_without_use_channel);
  // Null says that the daemon sent the basis without this count, while 0 is a count that was
  // taken.
  out["alias_qualified_refs"] = basis->alias_qualified_refs ? Json(*basis->alias_qualified_refs) : Json(nullptr);
  out["semantics"] = kBasis;
  return out;
}

Json extraction_diagnostics_block(std::optional<std::uint64_t> files) {
  if (!files) return unavailable("reason", kDiagnosticsUnmeasured);
  Json out = Json::object();
  out["availability"] = "reported";
  out["files"] = *files;
  // With 0 files the block is just "reported" and `files` 0, a measured zero. With 3 it also
  // carries the text, which warns that symbol and reference counts from those files are floors.
  if (*files > 0) out["semantics"] = kDiagnostics;
  return out;
}

Json derived_name_refusal_block(const std::optional<daemon::WithheldGrantCensus>& census) {
  if (!census) return unavailable("reason", kGrantUnmeasured);
  Json out = Json::object();
  out["availability"] = "reported";
  out["files"] = census->files;
  // The package list is written even when no file was refused; only the explanation and its repair
  // advice depend on `files` being above zero.
  out["packages"] = daemon::wire_json(census->packages);
  if (census->files > 0) out["semantics"] = kGrant;
  return out;
}

}  // namespace vossik::mcp_server
