// Grant spellings, planning against a package's request, and the grant's
// text forms.
#include <gtest/gtest.h>

#include "vossik/package/grants.hpp"

namespace vossik::package {
namespace {

// render_bridge prints the first four fields and leaves out the scope, so bridges that differ just
// in scope look the same as text. The parameter exists to build such pairs.
BridgeDecl grant_bridge(std::string scope = "project") {
  return BridgeDecl{"x.lua/lua", "call", "x.lua/c", "function", std::move(scope), "identity", "all", "name"};
}

// An empty optional stands for a package that requests no resolver capabilities, in which case
// granting one is refused.
OpenedPackage package(std::optional<std::vector<std::string>> requested, std::vector<BridgeDecl> bridges = {},
                      bool derived = false) {
  OpenedPackage p;
  p.package_id = "x.lua";
  p.digest = "sha256:" + std::string(64, 'a');
  p.resolver_capabilities = std::move(requested);
  p.bridges = std::move(bridges);
  p.derived_names = derived;
  return p;
}

// Puts a plan on one line: the refusal text, or `ok` followed by the capabilities and then the
// bridges of the rendered grant.
std::string outcome(const StoreResult<CapabilityGrant>& planned) {
  if (!planned.ok()) return planned.error().text();
  const RenderedGrant r = render_grant(planned.value());
  std::string out = "ok";
  for (const auto& c : r.capabilities) out += " " + c;
  for (const auto& b : r.bridges) out += " " + b;
  return out;
}

// Blanks around the text are removed, and a keyword counts just in lower case. Other text is taken
// as a comma-separated list, so `Requested` becomes a capability of that name.
TEST(GrantSpec, Parsing) {
  EXPECT_EQ(parse_grant_spec("  requested\n").kind, GrantSpelling::Kind::kRequested);
  EXPECT_EQ(parse_grant_spec("none").kind, GrantSpelling::Kind::kNone);
  const GrantSpelling capital = parse_grant_spec("Requested");
  EXPECT_EQ(capital.kind, GrantSpelling::Kind::kExplicit);
  EXPECT_EQ(capital.capabilities, std::vector<std::string>{"Requested"});
  EXPECT_EQ(parse_grant_spec("same_file_candidate, exported_candidate").capabilities,
            (std::vector<std::string>{"same_file_candidate", "exported_candidate"}));
  // Empty pieces are kept instead of dropped: `a,,b` has three entries, and the empty text has one
  // empty entry. An empty spelling is thus not the same as `none`.
  EXPECT_EQ(parse_grant_spec("a,,b").capabilities, (std::vector<std::string>{"a", "", "b"}));
  const GrantSpelling empty = parse_grant_spec("");
  EXPECT_EQ(empty.capabilities, std::vector<std::string>{""});
  EXPECT_FALSE(empty.derived_names);
  EXPECT_EQ(render_bridge(grant_bridge()), "x.lua/lua:call->x.lua/c:function");
  // Equality takes the scope into account, while the rendered text does not.
  EXPECT_FALSE(bridge_decl_eq(grant_bridge("project"), grant_bridge("file")));
  EXPECT_EQ(render_bridge(grant_bridge("project")), render_bridge(grant_bridge("file")));
  EXPECT_TRUE(bridge_decl_eq(clone_bridge_decl(grant_bridge()), grant_bridge()));
  // The list is sorted, freed of repeats and joined with newlines.
  EXPECT_EQ(render_grants({"member_candidate", "bridge_source", "member_candidate"}),
            "bridge_source\nmember_candidate");
  EXPECT_EQ(render_grants({}), "");
}

// Some rows are wrong in more than one way and so fix the order of the checks. `Member_candidate`
// is neither known nor requested, and being unknown is what is reported. The last row names an
// unknown capability and also wants derived names the package did not request; the derived names
// come first.
TEST(GrantPlanning, RefusalsInOrder) {
  const std::string known =
      "same_file_candidate, exported_candidate, reachability_anchor, qualified_candidate, "
      "type_position_candidate, member_candidate, bridge_source, bridge_destination";
  const std::string id = "x.lua (sha256:" + std::string(64, 'a') + ")";
  // Surrounding blanks are dropped from capabilities and bridges before they are compared, and
  // repeats collapse, so the bridge given twice is granted once. Bridges and the bridge
  // capabilities need each other: either one without the other is refused, though `bridge_source`
  // alone is enough to go with a bridge.
  struct Case {
    OpenedPackage package;
    std::vector<std::string> caps;
    std::vector<std::string> bridges;
    bool derived;
    std::string expected;
  } cases[] = {
      {package({{"member_candidate"}}), {" member_candidate "}, {}, false, "ok member_candidate"},
      {package({{"member_candidate"}}), {"Member_candidate"}, {}, false,
       "capability_not_granted: `Member_candidate` is not a resolver capability this host defines; known: " + known},
      {package(std::nullopt), {"member_candidate"}, {}, false,
       "capability_not_granted: package " + id +
           " does not request `member_candidate`; a grant answers a request and cannot exceed it (requested: nothing)"},
      {package({{"exported_candidate", "same_file_candidate"}}), {"exported_candidate"}, {}, false,
       "capability_not_granted: `exported_candidate` requires `same_file_candidate`; a grant of the first "
       "without the second admits nothing and reads as a package with no callers"},
      {package({{"exported_candidate", "same_file_candidate"}}), {"exported_candidate", "same_file_candidate"}, {},
       false, "ok exported_candidate same_file_candidate"},
      {package({{"bridge_source", "bridge_destination"}}), {"bridge_source", "bridge_destination"}, {}, false,
       "capability_not_granted: bridge_source and bridge_destination granted with no bridge; the grant opens a "
       "door and the bridge says which one"},
      {package({{"bridge_source"}}, {grant_bridge()}), {"bridge_source"},
       {"x.lua/lua:call->x.lua/c:function", " x.lua/lua:call->x.lua/c:function"}, false,
       "ok bridge_source x.lua/lua:call->x.lua/c:function"},
      {package({{"bridge_source"}}), {"bridge_source"}, {"a:b->c:d"}, false,
       "capability_not_granted: package x.lua declares no bridge `a:b->c:d`; declared: none"},
      {package({{"member_candidate"}}, {grant_bridge()}), {"member_candidate"}, {"x.lua/lua:call->x.lua/c:function"}, false,
       "capability_not_granted: a bridge was granted without `bridge_source` or `bridge_destination`; the "
       "declaration alone admits nothing"},
      {package({{"member_candidate"}}), {"nonsense"}, {}, true,
       "capability_not_granted: package " + id +
           " does not request `derived_names`; a grant answers a request and cannot exceed it. "
           "`[capabilities] derived_names` is what a package sets to ask"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(plan_grant(c.package, c.caps, c.bridges, c.derived)), c.expected);
}

TEST(GrantPlanning, SpellingsAndReplanning) {
  const OpenedPackage p = package({{"bridge_source", "member_candidate"}}, {grant_bridge(), grant_bridge("file")}, true);
  // `none` is a valid plan that grants nothing, not a refusal.
  EXPECT_EQ(outcome(grant_from_spelling(p, parse_grant_spec("none"))), "ok");
  // `requested` grants what the package asks for, derived names included. The two bridges share
  // one rendering, so a single bridge remains.
  auto requested = grant_from_spelling(p, parse_grant_spec("requested"));
  EXPECT_EQ(outcome(requested), "ok bridge_source member_candidate x.lua/lua:call->x.lua/c:function");
  EXPECT_TRUE(requested.value().derived_names);
  // The grant holds pointers into the package's bridges and not copies, so the package must
  // outlive the grant and its bridge list must not be reallocated meanwhile.
  EXPECT_EQ(requested.value().bridges[0], &p.bridges[1]);  // the later of two equal renderings

  // The approval carries the package's own digest, so what makes it stale is the capability: the
  // package does not request `qualified_candidate`. Replanning then reports a refusal together
  // with a grant that has no capabilities.
  Approval approval{p.digest, "x.lua", {"qualified_candidate"}, {}, std::nullopt, false, 1};
  const GrantInForce stale = replan_approval_grant(p, approval);
  EXPECT_TRUE(stale.refusal.has_value());
  EXPECT_TRUE(stale.grant.capabilities.empty());
  // With a capability the package does request, the same approval yields a grant again.
  approval.capabilities = {"member_candidate"};
  const GrantInForce fresh = replan_approval_grant(p, approval);
  EXPECT_FALSE(fresh.refusal.has_value());
  EXPECT_EQ(fresh.grant.capabilities, std::vector<std::string>{"member_candidate"});
}

}  // namespace
}  // namespace vossik::package
