// Wire form of the status and health records and of the plug-in activation
// records they carry.
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/daemon/records/stats_wire.hpp"

namespace vossik::daemon::wire {

Json to_wire(const ParseErrorFile& f) {
  return ObjectWriter(3).put_text("path", f.path).put_text("lang", f.lang).put_text("error", f.error).finish();
}

// The outer files count is the record's own figure and is not summed from the packages, so the two
// need not agree when the list is partial.
Json to_wire(const WithheldGrantCensus& c) {
  Json packages = list_of(c.packages, [](const WithheldGrantPackage& p) {
    return ObjectWriter(3).put_text("package", p.package).put_text("lang", p.lang).put_u64("files", p.files).finish();
  });
  // The list is moved in because the tree would otherwise be copied whole.
  return ObjectWriter(2).put_u64("files", c.files).put("packages", std::move(packages)).finish();
}

// A percentage that is NaN or infinite is written as null, so even this required member can lack a
// number.
Json to_wire(const LangResolution& r) {
  return ObjectWriter(3).put_text("lang", r.lang).put_u64("refs", r.refs).put_f64("resolved_pct", r.resolved_pct).finish();
}

Json to_wire(const KindResolution& r) {
  return ObjectWriter(5)
      .put_text("ref_kind", r.ref_kind)
      .put_bool("qualifier_captured", r.qualifier_captured)
      .put_u64("refs", r.refs)
      .put_u64("resolved", r.resolved)
      .put_f64("resolved_pct", r.resolved_pct)
      .finish();
}

// The degraded flag is copied from the record; it is not derived here by comparing work_estimate
// with budget.
Json to_wire(const ResolveStageBudget& b) {
  return ObjectWriter(5)
      .put_text("stage", b.stage)
      .put_u64("work_estimate", b.work_estimate)
      .put_u64("budget", b.budget)
      .put_bool("degraded", b.degraded)
      .put_text("scope", b.scope)
      .finish();
}

// Thirteen members at most. Those that may have no value yet are left out one by one, so a client
// must test for each of them separately.
Json to_wire(const ResolveProgress& p) {
  ObjectWriter w(13);
  w.put_bool("active", p.active).put_u64("pass_seq", p.pass_seq);
  if (p.scope) w.put_text("scope", *p.scope);
  // The test is for presence, so an elapsed time of 0 ms is still sent.
  if (p.elapsed_ms) w.put_u64("elapsed_ms", *p.elapsed_ms);
  if (p.heartbeat_age_ms) w.put_u64("heartbeat_age_ms", *p.heartbeat_age_ms);
  w.put_u64("heartbeat_ticks", p.heartbeat_ticks);
  if (p.last_completed_step) w.put_text("last_completed_step", *p.last_completed_step);
  if (p.since_last_step_ms) w.put_u64("since_last_step_ms", *p.since_last_step_ms);
  // The budgets go out as a list even when there are none, unlike the optional members around
  // them.
  w.put_bool("cancel_requested", p.cancel_requested).put("stage_budgets", to_wire(p.stage_budgets));
  if (p.last_pass_ms) w.put_u64("last_pass_ms", *p.last_pass_ms);
  if (p.last_outcome) w.put_text("last_outcome", *p.last_outcome);
  w.put_text("semantics", p.semantics);
  return w.finish();
}

// For a reply that is itself the optional record, where null is the whole answer. Inside another
// record the converters below test first and pass the dereferenced value, which leaves the member
// out instead.
Json to_wire(const std::optional<ResolveProgress>& p) { return p ? to_wire(*p) : Json(nullptr); }

Json to_wire(const WriterBlocked& b) {
  return ObjectWriter(5)
      .put_u64("since_unix_ms", b.since_unix_ms)
      .put_u64("blocked_for_ms", b.blocked_for_ms)
      .put_u32("attempts", b.attempts)
      .put_text("error", b.error)
      .put_text("holder_unmeasured", b.holder_unmeasured)
      .finish();
}

// The largest record here, with 33 members when every optional one is present. The base counts
// come first and are written even at zero; the optional block follows, and schema_version closes
// the object. Member order is part of the serialised text, so a new member's place in the chain is
// visible to clients that compare bytes.
Json to_wire(const Stats& s) {
  ObjectWriter w(33);
  Json by_lang = Json::array();
  // Each language becomes a pair such as ["rust",12], in the order the record lists them.
  // Json::array is spelled out because the library would read a braced list of text-and-value
  // pairs as an object.
  for (const auto& [lang, files] : s.by_lang) by_lang.push_back(Json::array({lang, files}));
  // Among these, last_indexed_at is the one that may have no value, and it then stays as null.
  w.put_u64("files", s.files)
      .put_u64("symbols", s.symbols)
      .put_u64("refs", s.refs)
      .put_u64("refs_resolved", s.refs_resolved)
      .put_u64("imports", s.imports)
      .put_u64("parse_errors", s.parse_errors)
      .put("by_lang", std::move(by_lang))
      .put_opt_i64("last_indexed_at", s.last_indexed_at)
      .put("parse_error_files", to_wire(s.parse_error_files));
  // From here on a missing member means that the record holds no value, which is not the same as
  // zero. Clients can tell the two apart only because each test looks at presence.
  if (s.extraction_diagnostic_files) w.put_u64("extraction_diagnostic_files", *s.extraction_diagnostic_files);
  if (s.withheld_grant_refusals) w.put("withheld_grant_refusals", to_wire(*s.withheld_grant_refusals));
  // This asks whether the flag was set at all and not whether it is true: a stored false is
  // written as false.
  if (s.tier3_degraded) w.put_bool("tier3_degraded", *s.tier3_degraded);
  if (s.tier3_work_budget) w.put_u64("tier3_work_budget", *s.tier3_work_budget);
  if (s.resolver_degradation) w.put("resolver_degradation", to_wire(*s.resolver_degradation));
  if (s.plugin_activation) w.put("plugin_activation", to_wire(*s.plugin_activation));
  if (s.packages_requested_not_installed)
    w.put_u64("packages_requested_not_installed", *s.packages_requested_not_installed);
  // A present but empty list is written as a list, so no refusals can be told from no information
  // on refusals.
  if (s.package_signature_refusals) w.put_text_list("package_signature_refusals", *s.package_signature_refusals);
  if (s.package_refusals) w.put_text_list("package_refusals", *s.package_refusals);
  if (s.package_set_consulted) w.put_bool("package_set_consulted", *s.package_set_consulted);
  if (s.package_duplicate_ids) w.put("package_duplicate_ids", to_wire(*s.package_duplicate_ids));
  if (s.activation_available) w.put("activation_available", to_wire(*s.activation_available));
  if (s.activation_auto_enabled) w.put("activation_auto_enabled", to_wire(*s.activation_auto_enabled));
  if (s.activation_auto_enable_state) w.put_text("activation_auto_enable_state", *s.activation_auto_enable_state);
  if (s.extension_coverage) w.put("extension_coverage", to_wire(*s.extension_coverage));
  if (s.count_basis) w.put("count_basis", to_wire(*s.count_basis));
  // The dereference picks the converter for the plain record. Passing the optional itself would
  // select the overload that answers null.
  if (s.resolve_progress) w.put("resolve_progress", to_wire(*s.resolve_progress));
  if (s.writer_blocked) w.put("writer_blocked", to_wire(*s.writer_blocked));
  // Both lists are required and are written even when empty.
  w.put("lang_resolution", to_wire(s.lang_resolution)).put("kind_resolution", to_wire(s.kind_resolution));
  // These three are left out when absent, whereas the health reply keeps its root as null.
  if (s.state) w.put_text("state", *s.state);
  if (s.state_detail) w.put_text("state_detail", *s.state_detail);
  if (s.root) w.put_text("root", *s.root);
  w.put_u32("schema_version", s.schema_version);
  return w.finish();
}

// All five members are present in every reply, null where there is no value. ActivationDisclosure
// opens with the same five names in the same order, so a change to one of them belongs in both.
Json to_wire(const ActivationIdentity& a) {
  return ObjectWriter(5)
      .put_opt_i64("active_generation", a.active_generation)
      .put_opt_text("active_activation_digest", a.active_activation_digest)
      .put_opt_i64("pending_generation", a.pending_generation)
      .put_opt_text("pending_activation_digest", a.pending_activation_digest)
      .put_opt_text("pending_state", a.pending_state)
      .finish();
}

// Root is kept as null when unknown, while activation and plugin_host_abi disappear; a client must
// not treat the two kinds of absence alike.
Json to_wire(const Health& h) {
  ObjectWriter w(4);
  w.put_opt_text("root", h.root).put_u32("schema_version", h.schema_version);
  if (h.activation) w.put("activation", to_wire(*h.activation));
  if (h.plugin_host_abi) w.put_text("plugin_host_abi", *h.plugin_host_abi);
  return w.finish();
}

Json to_wire(const LaggingPath& p) { return ObjectWriter(2).put_text("path", p.path).put_text("change", p.change).finish(); }

// files_waiting is a count of its own, and files may list fewer paths. A reader should take the
// number from the count, and look at files_truncated before treating the list as whole.
Json to_wire(const ResolutionPending& p) {
  return ObjectWriter(5)
      .put_u64("files_waiting", p.files_waiting)
      .put_text_list("files", p.files)
      .put_bool("files_truncated", p.files_truncated)
      .put_u64("names_waiting", p.names_waiting)
      .put_u64("paths_waiting", p.paths_waiting)
      .finish();
}

// Up to 12 members. The comparison counts are written even at zero, so a reply with changed, added
// and deleted all 0 states that explicitly.
Json to_wire(const Freshness& f) {
  ObjectWriter w(12);
  w.put("content", to_wire(f.content))
      .put_text("state", f.state)
      .put_u64("observed_at_ms", f.observed_at_ms)
      .put_u64("compared", f.compared)
      .put_u64("changed", f.changed)
      .put_u64("added", f.added)
      .put_u64("deleted", f.deleted)
      .put_bool("incomplete", f.incomplete);
  if (f.lagging_paths) w.put("lagging_paths", to_wire(*f.lagging_paths));
  // Written even when lagging_paths itself was left out, so the flag may appear without a list
  // beside it.
  w.put_bool("lagging_paths_truncated", f.lagging_paths_truncated);
  // The same WriterBlocked form as in the stats reply; a change to that converter shows in both.
  if (f.writer_blocked) w.put("writer_blocked", to_wire(*f.writer_blocked));
  if (f.resolution_pending) w.put("resolution_pending", to_wire(*f.resolution_pending));
  return w.finish();
}

Json to_wire(const std::optional<Freshness>& f) { return f ? to_wire(*f) : Json(nullptr); }

// The counts are copied one by one, and nothing here checks that the unresolved ones add up to
// refs less resolved.
Json to_wire(const FileResolution& r) {
  return ObjectWriter(7)
      .put_text("path", r.path)
      .put_u64("refs", r.refs)
      .put_u64("resolved", r.resolved)
      .put_u64("no_candidate", r.no_candidate)
      .put_u64("internal_missed", r.internal_missed)
      .put_u64("unresolved_qualified", r.unresolved_qualified)
      .put_u64("unresolved_bare", r.unresolved_bare)
      .finish();
}

// The total stands apart from the list, so a reply may name two sources and still report a total
// of nine.
Json to_wire(const PartialSources& p) {
  Json sources = list_of(p.sources, [](const PartialSource& s) {
    return ObjectWriter(2).put_text("path", s.path).put_text_list("diagnostics", s.diagnostics).finish();
  });
  return ObjectWriter(2).put_u64("total", p.total).put("sources", std::move(sources)).finish();
}

Json to_wire(const std::optional<PartialSources>& p) { return p ? to_wire(*p) : Json(nullptr); }

// The reason and the claimant are independent: either, both or neither may appear, and kind is
// what a reader can rely on.
Json to_wire(const PathClaim& c) {
  ObjectWriter w(4);
  w.put_text("path", c.path).put_text("kind", c.kind);
  if (c.reason) w.put_text("reason", *c.reason);
  if (c.claimed_by) w.put_text("claimed_by", *c.claimed_by);
  return w.finish();
}

// Claims and the consulted count are required; the five members after them are left out when the
// record has no value.
Json to_wire(const PathClaims& c) {
  ObjectWriter w(7);
  w.put("claims", to_wire(c.claims)).put_u64("packages_consulted", c.packages_consulted);
  if (c.package_scope) w.put_text("package_scope", *c.package_scope);
  // A stored 0 is written, which tells a client that the question was asked and nothing was
  // lacking.
  if (c.requested_not_installed) w.put_u64("requested_not_installed", *c.requested_not_installed);
  if (c.signature_refusals) w.put_text_list("signature_refusals", *c.signature_refusals);
  if (c.package_refusals) w.put_text_list("package_refusals", *c.package_refusals);
  if (c.lifecycle_state) w.put_text("lifecycle_state", *c.lifecycle_state);
  return w.finish();
}

Json to_wire(const std::optional<PathClaims>& c) { return c ? to_wire(*c) : Json(nullptr); }

// The revision number is signed and is sent with both texts, so a client can compare all three
// rather than the number alone.
Json to_wire(const ContentRevision& r) {
  return ObjectWriter(3)
      .put_text("incarnation", r.incarnation)
      .put_text("commit_nonce", r.commit_nonce)
      .put_i64("revision", r.revision)
      .finish();
}

Json to_wire(const std::optional<ContentRevision>& r) { return r ? to_wire(*r) : Json(nullptr); }

// --- plug-in activation and package state ---

Json to_wire(const SkippedStage& s) {
  // The env text is sent as stored and, like the other three, is never left out.
  return ObjectWriter(4)
      .put_text("stage", s.stage)
      .put_u64("work_estimate", s.work_estimate)
      .put_u64("budget", s.budget)
      .put_text("env", s.env)
      .finish();
}

// Shared by the stats and the resolution-gap replies, so a change of members alters both.
Json to_wire(const ResolverDegradation& d) {
  ObjectWriter w(4);
  w.put_bool("tier3_import_boost_skipped", d.tier3_import_boost_skipped);
  if (d.work_budget) w.put_u64("work_budget", *d.work_budget);
  // A present but empty stage list is still written; only a record without a list drops the
  // member.
  if (d.stages_skipped) w.put("stages_skipped", to_wire(*d.stages_skipped));
  w.put_text("semantics", d.semantics);
  return w.finish();
}

Json to_wire(const WorkerContainment& c) {
  return ObjectWriter(4)
      .put_text("filesystem", c.filesystem)
      .put_text("network", c.network)
      .put_text("target", c.target)
      .put_text("semantics", c.semantics)
      .finish();
}

// Thirteen members are fixed and one is optional, with the semantics text last.
Json to_wire(const ActivationDisclosure& d) {
  ObjectWriter w(15);
  // In this chain the optional fields keep their keys as null, so a client finds all thirteen
  // names on every reply. That includes runtime_quarantined_packages, where null means no count
  // and 0 means a count of none.
  w.put_opt_i64("active_generation", d.active_generation)
      .put_opt_text("active_activation_digest", d.active_activation_digest)
      .put_opt_i64("pending_generation", d.pending_generation)
      .put_opt_text("pending_activation_digest", d.pending_activation_digest)
      .put_opt_text("pending_state", d.pending_state)
      .put_u64("active_coverage_files", d.active_coverage_files)
      .put_u64("pending_activation_coverage_files", d.pending_activation_coverage_files)
      .put_u64("permanently_unclaimed_files", d.permanently_unclaimed_files)
      .put_u64("packages_rejected_by_failed_generations", d.packages_rejected_by_failed_generations)
      .put_opt_u64("runtime_quarantined_packages", d.runtime_quarantined_packages)
      .put_u64("rollback_generations_retained", d.rollback_generations_retained)
      .put_u64("rollback_retention_limit", d.rollback_retention_limit)
      .put_u64("generations_awaiting_collection", d.generations_awaiting_collection);
  // The one member here that vanishes instead of turning null.
  if (d.worker_containment) w.put("worker_containment", to_wire(*d.worker_containment));
  w.put_text("semantics", d.semantics);
  return w.finish();
}

// One id with the active entry as a single text and the shadowed ones as a list, which stays a
// list even with one entry.
Json to_wire(const DuplicatePackageId& d) {
  return ObjectWriter(3)
      .put_text("package_id", d.package_id)
      .put_text("active", d.active)
      .put_text_list("shadowed", d.shadowed)
      .finish();
}

Json to_wire(const ClaimPresence& c) {
  return ObjectWriter(2).put_text("extension", c.extension).put_u64("files", c.files).finish();
}

// The first four members and enable_command are required. The parity members, capabilities and
// bridges between them depend on what the record holds.
Json to_wire(const ActivationOffer& o) {
  ObjectWriter w(10);
  w.put_text("package_id", o.package_id)
      .put_text("digest", o.digest)
      .put("claims_present", to_wire(o.claims_present))
      .put_bool("new_grant", o.new_grant);
  // The basis fields and no_parity_reason are tested separately; nothing here forces one to
  // exclude the other.
  if (o.parity_basis_project) w.put_text("parity_basis_project", *o.parity_basis_project);
  if (o.parity_basis_digest) w.put_text("parity_basis_digest", *o.parity_basis_digest);
  if (o.capabilities) w.put_text_list("capabilities", *o.capabilities);
  if (o.bridges) w.put_text_list("bridges", *o.bridges);
  if (o.no_parity_reason) w.put_text("no_parity_reason", *o.no_parity_reason);
  w.put_text("enable_command", o.enable_command);
  return w.finish();
}

// Unlike in an offer, capabilities and bridges are required here, so an empty list is written and
// not left out.
Json to_wire(const SilentEnable& e) {
  return ObjectWriter(7)
      .put_text("package_id", e.package_id)
      .put_text("digest", e.digest)
      .put_text("basis_project_root", e.basis_project_root)
      .put_text("basis_digest", e.basis_digest)
      .put_text_list("capabilities", e.capabilities)
      .put_text_list("bridges", e.bridges)
      .put_text("undo_command", e.undo_command)
      .finish();
}

Json to_wire(const ExtensionCoverage& c) {
  return ObjectWriter(3).put_text("extension", c.extension).put_u64("files", c.files).put_text("state", c.state).finish();
}

Json to_wire(const BlindSymbolKind& k) {
  return ObjectWriter(3).put_text("lang", k.lang).put_text("kind", k.kind).put_u64("symbols", k.symbols).finish();
}

// The kinds list is required and the alias count optional, so a missing count reads as unknown and
// not as zero.
Json to_wire(const CountBasis& b) {
  ObjectWriter w(3);
  w.put_u64("symbol_kinds_measured", b.symbol_kinds_measured)
      .put("kinds_without_use_channel", to_wire(b.kinds_without_use_channel));
  if (b.alias_qualified_refs) w.put_u64("alias_qualified_refs", *b.alias_qualified_refs);
  return w.finish();
}

}  // namespace vossik::daemon::wire

namespace vossik::daemon {

// The entry point for callers outside the wire namespace; it goes through the same converter as
// above, so both give the same members.
nlohmann::ordered_json stats_wire_json(const Stats& stats) { return wire::to_wire(stats); }

}  // namespace vossik::daemon
