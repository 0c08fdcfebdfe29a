// The `plugin_activation` block of `stats`: the active and in-flight
// generations, coverage counts, the packages failed generations rejected and
// the rollback history, with the text that tells a measured zero from an
// unmeasured value.
#include "queries/sql/sql_internal.hpp"
#include "queries/status/health_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "vossik/daemon/plugin_reports.hpp"

namespace vossik::daemon {

namespace {

// Sent with the counts as `semantics`. It quotes field names and explains how values are measured,
// so a change to a statement or field in `build_activation_disclosure` may need a matching change
// here.
constexpr std::string_view kDisclosureText =
    "Plugin activation state for THIS project. `active_coverage_files` counts paths the active generation holds rows "
    "for; `pending_activation_coverage_files` counts what an in-flight build has produced so far, NOT what it will hold "
    "after promotion (a build carries unchanged files inside the promotion transaction); `permanently_unclaimed_files` "
    "counts indexed paths the active activation routes to nobody. THE TWO QUARANTINES ARE SEPARATE FIELDS: "
    "`packages_rejected_by_failed_generations` counts packages a failed generation names and the active one does not "
    "\u2014 on disk, keyed by package id, surviving a restart \u2014 while `runtime_quarantined_packages` counts packages "
    "THIS RUNNING PROCESS has stopped starting after repeated refusals, keyed by digest, held in the plugin supervisor's "
    "health map and deliberately not persisted. `runtime_quarantined_packages: null` means THIS DAEMON DID NOT MEASURE "
    "IT (an older daemon, or a process holding no plugin host) and never zero. THE ABSENCE OF THIS BLOCK IS ITS OWN "
    "STATE and means this index did not report \u2014 an older daemon or a schema predating generations \u2014 and "
    "never that the project has no plugins.";

// None means the statement failed, which keeps a failure apart from a measured zero. The texts
// passed in carry no parameters, so nothing is bound, and a COUNT without grouping gives a row
// even over an empty table.
std::optional<std::uint64_t> count(Connection& conn, const std::string& text) {
  auto v = sql::query_row(conn, text, {}, [](const sql::Stmt& s) { return s.i64(0); });
  if (!v.ok()) return std::nullopt;
  return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
}

}  // namespace

// Gives the whole block or none. `claims` may be null; when given, its totals replace three of the
// counting statements, so a caller that already has the census does not scan the contributions
// again.
std::optional<ActivationDisclosure> build_activation_disclosure(Connection& conn, const GenerationScope& scope,
                                                                const FileClaimCensus* claims) {
  auto identity = load_activation_identity(conn, scope.active);
  if (!identity) return std::nullopt;
  // At most one generation is active (a unique index), and the scope's is it.
  const std::string g = scope.active ? "g.id = " + std::to_string(*scope.active) : "g.state = 'active'";
  // The same condition under a second alias, for the nested query of the rejected packages, where
  // `g` already stands for a failed generation. An active id of 7 gives "g.id = 7" and "g2.id =
  // 7".
  const std::string g2 = scope.active ? "g2.id = " + std::to_string(*scope.active) : "g2.state = 'active'";
  std::optional<std::uint64_t> active, pending, unclaimed;
  if (claims) {
    active = claims->claimed_files;
    pending = claims->pending_files;
    unclaimed = claims->unclaimed_files;
  } else {
    // A file can have several contribution rows in one generation, so DISTINCT counts files rather
    // than rows.
    active = count(conn, "SELECT COUNT(DISTINCT fc.file_id) FROM file_contributions fc JOIN plugin_generations g ON "
                         "g.id = fc.generation_id AND " + g);
    // "g." is put straight before the shared predicate, so that text has to begin with its column
    // name; `generation_ids` in the censuses uses it without an alias.
    pending = count(conn, "SELECT COUNT(DISTINCT fc.file_id) FROM file_contributions fc JOIN plugin_generations g ON "
                          "g.id = fc.generation_id WHERE g." + in_flight_state_predicate());
    // With no active generation the inner query finds nothing, and every row of `files` counts as
    // unclaimed.
    unclaimed = count(conn, "SELECT COUNT(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM file_contributions fc JOIN "
                            "plugin_generations g ON g.id = fc.generation_id AND " + g + " WHERE fc.file_id = f.id)");
  }
  // A package counts once however many failed generations name it, and not at all if the active
  // one holds it: failed generations naming {a, b} and {a, c}, with b active, give 2. Without an
  // active generation the excluded list is empty and every package of a failed generation counts.
  auto rejected = count(conn, "SELECT COUNT(*) FROM ( SELECT DISTINCT gp.package_id FROM generation_packages gp JOIN "
                              "plugin_generations g ON g.id = gp.generation_id AND g.state = 'failed' WHERE gp.package_id "
                              "NOT IN ( SELECT gp2.package_id FROM generation_packages gp2 JOIN plugin_generations g2 ON "
                              "g2.id = gp2.generation_id AND " + g2 + "))");
  auto retained = count(conn, "SELECT COUNT(*) FROM plugin_generations WHERE state = 'superseded'");
  auto collecting = count(conn, "SELECT COUNT(*) FROM plugin_generations WHERE state = 'deleting'");
  // One failed count drops the whole block, since a zero in its place would read as measured.
  if (!active || !pending || !unclaimed || !rejected || !retained || !collecting) return std::nullopt;
  ActivationDisclosure d;
  d.active_generation = identity->active_generation;
  d.active_activation_digest = identity->active_activation_digest;
  d.pending_generation = identity->pending_generation;
  d.pending_activation_digest = identity->pending_activation_digest;
  d.pending_state = identity->pending_state;
  d.active_coverage_files = *active;
  d.pending_activation_coverage_files = *pending;
  d.permanently_unclaimed_files = *unclaimed;
  d.packages_rejected_by_failed_generations = *rejected;
  d.rollback_generations_retained = *retained;
  // A constant set here, not read from the index; the retained count above is measured separately
  // and may differ from it.
  d.rollback_retention_limit = 1;
  d.generations_awaiting_collection = *collecting;
  d.semantics = std::string(kDisclosureText);
  return d;
}

// For callers with only a connection: it passes no census, leaving that argument to its declared
// default.
std::optional<ActivationDisclosure> activation_state_evidence(Connection& conn) {
  return build_activation_disclosure(conn, GenerationScope{});
}

}  // namespace vossik::daemon
