// The unattended-update assessment and the update status lines.
#include <gtest/gtest.h>

#include "vossik/package/update_assessment.hpp"

namespace vossik::package {
namespace {

// Two well-formed fingerprints that differ throughout, so passing kFpB for the candidate means a
// change of publisher.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

// The identity default is shared, so two packages built without it never raise the extraction
// identity blocker by accident.
OpenedPackage pkg(std::string id, std::string version, std::string digest, std::string identity = "sha256:id") {
  OpenedPackage p;
  p.package_id = std::move(id);
  p.version = std::move(version);
  p.digest = std::move(digest);
  p.extraction_identity = std::move(identity);
  return p;
}

// Order and duplicates are kept, so comparing against a vector checks the ranking and the number
// of blockers as well as their names.
std::vector<std::string> reasons(const AutoApplyDecision& d) {
  std::vector<std::string> out;
  for (const auto& b : d.blockers) out.push_back(b.reason);
  return out;
}

TEST(UpdateAssessment, EveryConditionIsCheckedAndListedByRank) {
  const OpenedPackage approved = pkg("x.a", "1.2.0", "sha256:old");
  const Approval approval{"sha256:old", "x.a", {}, {}, std::nullopt, false, 1};
  // The candidate differs in id, publisher, version and extraction identity, and its digest is on
  // the withdrawn list. All five blockers are reported together, so the check does not stop at the
  // first; naming the digest twice still gives one withdrawn_here.
  const auto all = assess_auto_apply(approved, kFpA, approval, pkg("x.b", "1.1.0", "sha256:new", "sha256:other"), kFpB,
                                     {"sha256:new", "sha256:new"});
  EXPECT_FALSE(all.apply);
  EXPECT_EQ(reasons(all), (std::vector<std::string>{"update_package_id_changed", "update_publisher_changed",
                                                    "withdrawn_here", "update_version_not_newer",
                                                    "update_extraction_identity_changed"}));
  EXPECT_NE(all.blockers[3].witness.find("DOWNGRADE"), std::string::npos);

  // Build metadata does not count in semantic version precedence, so 1.2.0+build.7 ties with 1.2.0
  // and is not newer. The digests still differ, and the witness quotes both.
  const auto same = assess_auto_apply(approved, kFpA, approval, pkg("x.a", "1.2.0+build.7", "sha256:new"), kFpA, {});
  ASSERT_EQ(reasons(same), std::vector<std::string>{"update_version_not_newer"});
  EXPECT_NE(same.blockers[0].witness.find("(sha256:new against sha256:old)"), std::string::npos);

  // A pre-release sorts below its own release but above earlier ones: 1.3.0-rc.1 is newer than
  // 1.2.0 here and older than 1.3.0 in the next check.
  EXPECT_TRUE(assess_auto_apply(approved, kFpA, approval, pkg("x.a", "1.3.0-rc.1", "sha256:new"), kFpA, {}).apply);
  const OpenedPackage approved13 = pkg("x.a", "1.3.0", "sha256:old");
  EXPECT_EQ(reasons(assess_auto_apply(approved13, kFpA, approval, pkg("x.a", "1.3.0-rc.1", "sha256:n"), kFpA, {})),
            std::vector<std::string>{"update_version_not_newer"});

  // "1.2" has no patch number and cannot be ordered. That gets its own reason instead of being
  // treated as not newer, and the witness says which side is at fault.
  const auto two = assess_auto_apply(pkg("x.a", "1.2", "sha256:old"), kFpA, approval, pkg("x.a", "1.3.0", "sha256:n"), kFpA, {});
  ASSERT_EQ(reasons(two), std::vector<std::string>{"update_version_not_comparable"});
  EXPECT_EQ(two.blockers[0].witness.rfind("the APPROVED version is not one this host can order (approved 1.2, served 1.3.0)", 0), 0u);
  const auto neither = assess_auto_apply(pkg("x.a", "1", "o"), kFpA, approval, pkg("x.a", "2", "n"), kFpA, {});
  EXPECT_EQ(neither.blockers[0].witness.rfind("neither version is", 0), 0u);
}

TEST(UpdateAssessment, GrantIncreaseAndApplyCarriesTheCandidatesGrant) {
  const OpenedPackage approved = pkg("x.lua", "1.0.0", "sha256:old");
  OpenedPackage candidate = pkg("x.lua", "1.1.0", "sha256:new");
  // Declared out of alphabetical order on purpose of the check below: bridge_source is last here
  // but comes first among the blockers.
  candidate.resolver_capabilities = {{"member_candidate", "qualified_candidate", "bridge_source"}};
  candidate.bridges = {BridgeDecl{"x.lua/lua", "call", "x.lua/c", "function", "s", "identity", "a", "e"}};
  Approval approval{"sha256:old", "x.lua", {}, {}, std::nullopt, false, 1};
  const auto refused = assess_auto_apply(approved, kFpA, approval, candidate, kFpA, {});
  // Three capabilities and one bridge give four blockers, one for each ungranted item, with the
  // bridge after the capabilities.
  ASSERT_EQ(reasons(refused), (std::vector<std::string>{"update_grant_increase", "update_grant_increase",
                                                        "update_grant_increase", "update_grant_increase"}));
  EXPECT_EQ(refused.blockers[0].witness,
            "requests capability `bridge_source`, which you have not granted. The grant in force is (none)");
  // The bridge is named by the first four fields of its declaration, joined as from:kind->to:kind;
  // the remaining four do not appear.
  EXPECT_EQ(refused.blockers[3].witness,
            "requests bridge `x.lua/lua:call->x.lua/c:function`, which you have not granted. The bridges in force are (none)");

  // The approval now covers exactly what the candidate requests, including derived names, so
  // nothing counts as an increase.
  approval.capabilities = {"bridge_source", "member_candidate", "qualified_candidate"};
  approval.bridges = {"x.lua/lua:call->x.lua/c:function"};
  approval.derived_names = true;
  candidate.derived_names = true;
  const auto applied = assess_auto_apply(approved, kFpA, approval, candidate, kFpA, {});
  ASSERT_TRUE(applied.apply);
  EXPECT_TRUE(applied.derived_names);
  // The decision hands back the grant to put in force, so a caller need not work it out again from
  // the candidate.
  EXPECT_EQ(applied.grant.bridges, std::vector<std::string>{"x.lua/lua:call->x.lua/c:function"});

  OpenedPackage unplannable = candidate;
  unplannable.resolver_capabilities = {{"exported_candidate", "Bogus"}};
  // The empty approval also lacks the bridge, yet only one blocker appears: a request that cannot
  // be planned is refused as a whole, without listing its items.
  const auto one = assess_auto_apply(approved, kFpA, Approval{}, unplannable, kFpA, {});
  ASSERT_EQ(reasons(one), std::vector<std::string>{"update_grant_increase"});
  EXPECT_EQ(one.blockers[0].witness.rfind("the candidate's own request cannot be granted on this host (capability_not_granted): ", 0), 0u);
}

TEST(UpdateAssessment, DisplacementsAddedOnly) {
  OpenedPackage approved = pkg("x.a", "1.0.0", "sha256:old");
  OpenedPackage candidate = pkg("x.a", "1.1.0", "sha256:new");
  approved.claim_table = {Displacement{"python", ClaimKey{ClaimKeyKind::kExtension, false, "py"}, "x.a/snake"}};
  const Approval approval{};
  // The approved package displaced "py" and the candidate displaces nothing. Giving up a
  // displacement does not block.
  EXPECT_TRUE(assess_auto_apply(approved, kFpA, approval, candidate, kFpA, {}).apply);
  // Replacing "py" with "pyi" reports just the new key. The dropped one is not mentioned.
  candidate.claim_table = {Displacement{"python", ClaimKey{ClaimKeyKind::kExtension, false, "pyi"}, "x.a/snake"}};
  const auto added = assess_auto_apply(approved, kFpA, approval, candidate, kFpA, {});
  ASSERT_EQ(reasons(added), std::vector<std::string>{"update_displacement_added"});
  EXPECT_EQ(added.blockers[0].witness.rfind("displaces `python:ext:pyi -> x.a/snake`", 0), 0u);
  EXPECT_EQ(update_refusal_rank("update_extraction_identity_changed"), 7u);
  // Reason names are case-sensitive, and an unknown one gets the largest rank, which places it
  // after the known reasons.
  EXPECT_EQ(update_refusal_rank("Withdrawn_here"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(EXTRACTION_IDENTITY_BLOCKS_AUTO_APPLY);
}

TEST(UpdateStatus, Lines) {
  // This one object is changed step by step through the states, so the order of the checks
  // matters: values set or cleared earlier carry over.
  PackageUpdate u{"x.a", "https://s", false, "1", "available", "sha256:c", "sha256:n", "1.1.0", {}, std::nullopt};
  // With no blockers and auto_apply false, the line must blame the configuration and not the
  // authority.
  EXPECT_EQ(render_update_status(u),
            "update_available=yes  x.a sha256:c -> sha256:n (version 1.1.0); NOT APPLIED: `auto_apply` is false for "
            "this package \xE2\x80\x94 the config asked to be notified, not updated. Nothing about the authority stopped it");
  u.auto_apply = true;
  // Blockers are joined with "; " in the order given.
  u.blockers = {{"withdrawn_here", "w"}, {"update_version_not_newer", "v"}};
  EXPECT_EQ(render_update_status(u),
            "update_available=yes  x.a sha256:c -> sha256:n (version 1.1.0); NOT APPLIED \xE2\x80\x94 withdrawn_here: w; update_version_not_newer: v");
  u.state = "applied";
  // Without a version the line simply omits the "(version ...)" part.
  u.available_version.reset();
  EXPECT_EQ(render_update_status(u), "x.a applied sha256:c -> sha256:n");
  // An unrecognised state is printed quoted and escaped, so its newline cannot split the status
  // line.
  u.state = "paused\"\n";
  EXPECT_EQ(render_update_status(u), "x.a is in the unknown state \"paused\\\"\\n\"");
  u.state = "unreachable";
  // The unreachable line does not use the digest; clearing it shows up in the up_to_date check, as
  // "(unrecorded)".
  u.current_digest.reset();
  EXPECT_EQ(render_update_status(u),
            "update_available=unknown  x.a: the source could not be reached, so whether an update exists was NOT "
            "MEASURED \xE2\x80\x94 this is not \"up to date\". (no transport detail) (https://s)");
  u.state = "up_to_date";
  EXPECT_EQ(render_update_status(u), "x.a is up to date at (unrecorded) (checked against https://s)");
  // The clock makes the value unpredictable, so only its form is checked: not empty, and no
  // leading zero.
  const std::string now = epoch_seconds_text();
  EXPECT_FALSE(now.empty());
  EXPECT_NE(now.front(), '0');
}

}  // namespace
}  // namespace vossik::package
