// The assessment of an update candidate and the update status line.
#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "vossik/package/ids.hpp"
#include "vossik/package/update_assessment.hpp"

namespace vossik::package {
namespace {

// Decides whether an update candidate may replace an approved package unattended, and words the
// status line for an update. assess_auto_apply checks id, signer and requested authority, then
// passes its blockers to assess_version_and_identity, which adds displacement, withdrawal, version
// and extraction identity and builds the decision. The checks collect blockers instead of stopping
// at the first, so one run reports them together, and a single one is enough to refuse. An entry's
// position in this array is its sort rank, so moving one changes which reason is shown first.
// render_update_status works separately, from a PackageUpdate record.
constexpr std::string_view kRanked[] = {
    "update_package_id_changed", "update_publisher_changed", "update_grant_increase",
    "update_displacement_added", "withdrawn_here",           "update_version_not_newer",
    "update_version_not_comparable", "update_extraction_identity_changed"};

// Used inside refusal messages, where an empty list would leave the sentence without an ending.
// The items "a" and "b" give "a, b", and an empty vector gives "(none)".
std::string joined_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The candidate's version against the approved one, and the identities.
AutoApplyDecision assess_version_and_identity(std::vector<Blocker> blockers,
                                              std::optional<std::pair<RenderedGrant, bool>> grant,
                                              const OpenedPackage& approved, const OpenedPackage& candidate,
                                              const std::vector<std::string>& withdrawn) {
  // Claims are compared by their rendered text, so builtin, key and language all count: a builtin
  // the approved version already displaced is still reported if the candidate gives it to another
  // language.
  std::set<std::string> approved_displacements;
  for (const auto& d : approved.claim_table) approved_displacements.insert(render_displacement(d));
  // Only additions block. A displacement that the approved version had and the candidate drops is
  // not looked at, since it narrows the claim set.
  for (const auto& d : candidate.claim_table) {
    const std::string rendering = render_displacement(d);
    if (!approved_displacements.contains(rendering))
      blockers.push_back({"update_displacement_added",
                          fmt::format("displaces `{}`, which the approved version does not. Displacing a "
                                      "builtin is consent for a specific claim set, and a widened one is a "
                                      "new decision",
                                      rendering)});
  }
  // Withdrawal is matched on the exact digest, so it holds for these bytes alone: another build of
  // the same package with a different digest is not caught here.
  if (std::find(withdrawn.begin(), withdrawn.end(), candidate.digest) != withdrawn.end())
    blockers.push_back({"withdrawn_here",
                        fmt::format("{} was withdrawn in this project with `plugin disable`. A tombstone a "
                                    "machine could clear would not be a tombstone \xE2\x80\x94 `plugin add` "
                                    "or `plugin enable` is how an operator lifts it",
                                    candidate.digest)});
  // Both versions must parse before they can be ordered. A failed parse gets its own reason code
  // instead of counting as "not newer", because no comparison took place.
  const auto approved_version = parse_version(approved.version);
  const auto candidate_version = parse_version(candidate.version);
  if (!approved_version || !candidate_version) {
    // The case where both fail is tested first; otherwise the message would blame only the served
    // version when the approved one is unreadable too.
    const char* which = !approved_version && !candidate_version ? "neither version is"
                        : !candidate_version                    ? "the SERVED version is not"
                                                                : "the APPROVED version is not";
    blockers.push_back({"update_version_not_comparable",
                        fmt::format("{} one this host can order (approved {}, served {}), so whether the "
                                    "candidate is NEWER was NOT MEASURED. That is not \"not newer\" "
                                    "\xE2\x80\x94 it is no comparison at all, and an auto-apply nobody "
                                    "graded is the one outcome this command may not produce",
                                    which, approved.version, candidate.version)});
  } else {
    // The candidate is the left operand, so a negative result means it is older and zero means
    // equal precedence. Swapping the arguments would block real updates and let downgrades
    // through. With approved 1.4.0 and served 1.3.0 the order is negative and the downgrade
    // blocker is added; a positive order adds nothing.
    const int order = compare_versions(*candidate_version, *approved_version);
    if (order < 0) {
      blockers.push_back({"update_version_not_newer",
                          fmt::format("the source served version {}, which is OLDER than the approved {} "
                                      "\xE2\x80\x94 so this is a DOWNGRADE and not an update. Nothing about "
                                      "the authority changed, which is exactly why every other clause "
                                      "passes it: the same publisher, the same grant, the same id. Rolling "
                                      "a project back to a version whose defects are known is the one "
                                      "substitution those clauses cannot see",
                                      candidate.version, approved.version)});
    } else if (order == 0) {
      // Shares its reason code with the downgrade case, so both have the same rank and only the
      // witness text tells them apart. Both digests go into the witness because the version
      // numbers cannot show what differs.
      blockers.push_back({"update_version_not_newer",
                          fmt::format("the source served version {} and the approved version is {} "
                                      "\xE2\x80\x94 the SAME version by precedence, and different bytes ({} "
                                      "against {}). An unattended apply has the version number and nothing "
                                      "else to go on, and here it says nothing: `plugin add` is how an "
                                      "operator takes a republished version, because it asks",
                                      candidate.version, approved.version, candidate.digest, approved.digest)});
    }
  }
  // The constant switches this check as a whole: when it is false, a changed extraction identity
  // adds no blocker and has no effect on the decision.
  if (EXTRACTION_IDENTITY_BLOCKS_AUTO_APPLY && approved.extraction_identity != candidate.extraction_identity)
    blockers.push_back({"update_extraction_identity_changed",
                        fmt::format("extraction_identity moves from {} to {}, so applying it reindexes every "
                                    "file this package claims. That is a COST and not an authority change "
                                    "\xE2\x80\x94 see `update::EXTRACTION_IDENTITY_BLOCKS_AUTO_APPLY`, which "
                                    "is the one place the decision lives",
                                    approved.extraction_identity, candidate.extraction_identity)});
  AutoApplyDecision decision;
  // A refused decision returns before apply or grant is touched, so a grant worked out earlier is
  // dropped when a later check, such as the version one, finds a blocker.
  if (!blockers.empty()) {
    // Sorting makes the reported order follow kRanked and not the order in which the checks happen
    // to run. It has to be stable because several blockers can share a code: two
    // update_grant_increase entries, both rank 2, keep the order in which they were found.
    std::stable_sort(blockers.begin(), blockers.end(), [](const Blocker& a, const Blocker& b) {
      return update_refusal_rank(a.reason) < update_refusal_rank(b.reason);
    });
    decision.blockers = std::move(blockers);
    return decision;
  }
  decision.apply = true;
  // The grant is present whenever this point is reached: an empty blocker list here was also empty
  // when assess_auto_apply stored the grant, and a request that could not be granted would have
  // left a blocker.
  if (grant) {
    decision.grant = std::move(grant->first);
    decision.derived_names = grant->second;
  }
  return decision;
}

// Makes an unrecognised state printable on a single line. Quotes and backslashes are escaped so
// the end of the value stays clear.
std::string quoted_state(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for values
    // below 0x20. The unsigned copy keeps UTF-8 bytes out of the control-character branch, and
    // they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

// The rank is the index in kRanked: update_package_id_changed gives 0 and withdrawn_here gives 4.
// A code missing from the array gets the largest value and sorts after the known ones, so a new
// code should be added there as well.
std::uint64_t update_refusal_rank(std::string_view code) {
  for (std::size_t i = 0; i < std::size(kRanked); ++i)
    if (kRanked[i] == code) return i;
  return std::numeric_limits<std::uint64_t>::max();
}

// This text is both what the operator reads and the key by which displacements are compared, so a
// change to the format must keep distinct claims distinct.
std::string render_displacement(const Displacement& d) {
  return fmt::format("{}:{} -> {}", d.builtin, claim_key_text(d.key), d.language);
}

AutoApplyDecision assess_auto_apply(const OpenedPackage& approved, std::string_view approved_fingerprint,
                                    const Approval& approval, const OpenedPackage& candidate,
                                    std::string_view candidate_fingerprint,
                                    const std::vector<std::string>& withdrawn) {
  std::vector<Blocker> blockers;
  // A different id does not end the assessment; the later checks still run and add their own
  // blockers.
  if (candidate.package_id != approved.package_id)
    blockers.push_back({"update_package_id_changed",
                        fmt::format("the source served `{}`, and the approved package is `{}`. A different "
                                    "id is a different package, not an update",
                                    candidate.package_id, approved.package_id)});
  if (candidate_fingerprint != approved_fingerprint)
    blockers.push_back({"update_publisher_changed",
                        fmt::format("the candidate is signed by {}, and the approved version was signed by "
                                    "{}. Both keys are anchored on this machine \xE2\x80\x94 a valid "
                                    "signature is not the test; the SAME publisher is",
                                    candidate_fingerprint, approved_fingerprint)});
  // Stays empty unless the checks in this function find nothing. The bool beside the rendered
  // grant is the candidate's derived_names flag.
  std::optional<std::pair<RenderedGrant, bool>> grant;
  // Resolves what the candidate itself asks for on this host. The flag passed as false is not the
  // candidate's answer on derived_names; that is read from the candidate further down.
  auto requested = grant_from_spelling(candidate, GrantSpelling{GrantSpelling::Kind::kRequested, {}, {}, false});
  // A request that cannot be resolved blocks under the same code as a wider one, and the
  // comparison with the approval is skipped because there is no rendered grant to compare.
  if (!requested.ok()) {
    blockers.push_back({"update_grant_increase",
                        fmt::format("the candidate's own request cannot be granted on this host ({}): {}",
                                    requested.error().reason, requested.error().witness)});
  } else {
    const RenderedGrant rendered = render_grant(requested.value());
    // The yardstick is the approval the operator gave, not what the approved version requested. A
    // capability that the old version asked for but was not given therefore still blocks. Asking
    // for less than the approval holds passes.
    const std::set<std::string> caps(approval.capabilities.begin(), approval.capabilities.end());
    const std::set<std::string> bridges(approval.bridges.begin(), approval.bridges.end());
    for (const std::string& name : rendered.capabilities)
      if (!caps.contains(name))
        blockers.push_back({"update_grant_increase",
                            fmt::format("requests capability `{}`, which you have not granted. The grant in "
                                        "force is {}",
                                        name, joined_or_none(approval.capabilities))});
    for (const std::string& text : rendered.bridges)
      if (!bridges.contains(text))
        blockers.push_back({"update_grant_increase",
                            fmt::format("requests bridge `{}`, which you have not granted. The bridges in "
                                        "force are {}",
                                        text, joined_or_none(approval.bridges))});
    // Only the step from not granted to requested blocks. If the approval has the flag and the
    // candidate does not ask for it, the update may go ahead and the new grant carries false.
    if (candidate.derived_names && !approval.derived_names)
      blockers.push_back({"update_grant_increase",
                          "requests `derived_names`, which you have not granted. It exempts a fact from the "
                          "strongest check the fact ABI has, and `HostPolicy::derived_names` says it must "
                          "never be acquired by forgetting to say no"});
    // Stored only while nothing has been found, so no grant travels along with a blocker from this
    // function.
    if (blockers.empty()) grant.emplace(rendered, candidate.derived_names);
  }
  return assess_version_and_identity(std::move(blockers), std::move(grant), approved, candidate, withdrawn);
}

// State is free text, so each known value is matched in turn and anything else is reported as
// unknown. A missing digest prints as "(unrecorded)", while a missing version is left out
// altogether.
std::string render_update_status(const PackageUpdate& u) {
  const std::string current = u.current_digest.value_or("(unrecorded)");
  const std::string available = u.available_digest.value_or("(unrecorded)");
  const std::string version = u.available_version ? fmt::format(" (version {})", *u.available_version) : "";
  if (u.state == "applied") return fmt::format("{} applied {} -> {}{}", u.package_id, current, available, version);
  if (u.state == "up_to_date")
    return fmt::format("{} is up to date at {} (checked against {})", u.package_id, current, u.source);
  // Prints update_available=unknown so that a failed check cannot be read as "no update". Of the
  // other states only "available" prints this key, with the value yes.
  if (u.state == "unreachable")
    return fmt::format(
        "{}=unknown  {}: the source could not be reached, so whether an update exists was NOT MEASURED "
        "\xE2\x80\x94 this is not \"up to date\". {} ({})",
        "update_available", u.package_id, u.unreachable.value_or("(no transport detail)"), u.source);
  if (u.state == "not_approved")
    return fmt::format(
        "{} is configured for update but this project has approved no version of it, so there is no grant "
        "to compare a candidate against ({})",
        u.package_id, u.source);
  // Past this line the state is "available", and the wording depends only on auto_apply and on
  // whether blockers were recorded.
  if (u.state != "available") return fmt::format("{} is in the unknown state {}", u.package_id, quoted_state(u.state));
  const std::string head =
      fmt::format("{}=yes  {} {} -> {}{}", "update_available", u.package_id, current, available, version);
  std::string joined;
  // The blockers are joined in the order they have in the record, without sorting here. Two of
  // them read as "reason: witness; reason: witness".
  for (const Blocker& b : u.blockers) joined += (joined.empty() ? "" : "; ") + b.reason + ": " + b.witness;
  if (u.auto_apply && !u.blockers.empty()) return fmt::format("{}; NOT APPLIED \xE2\x80\x94 {}", head, joined);
  if (u.auto_apply)
    return fmt::format(
        "{}; NOT APPLIED, and no reason was recorded. That is a defect in this command, not a state a "
        "package can be in",
        head);
  // Blockers are shown even though auto_apply is off, so the operator learns that turning it on
  // would not have applied this candidate.
  if (!u.blockers.empty())
    return fmt::format(
        "{}; NOT APPLIED: `auto_apply` is false for this package \xE2\x80\x94 and it would have been refused "
        "anyway \xE2\x80\x94 {}",
        head, joined);
  return fmt::format(
      "{}; NOT APPLIED: `auto_apply` is false for this package \xE2\x80\x94 the config asked to be notified, "
      "not updated. Nothing about the authority stopped it",
      head);
}

std::string epoch_seconds_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives "0" instead of a negative number. Fractions are cut off, so 1.9
  // seconds gives "1".
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vossik::package
