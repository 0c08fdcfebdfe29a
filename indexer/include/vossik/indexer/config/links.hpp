// Linked projects: the `[[links]]` entries of `.vossik.toml` and their
// resolution against the primary project's root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/link_approvals.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::indexer::config {

// What a linked project is to the primary one; the order is the order of the
// names in messages.
enum class LinkRelationship { base, dependency, fork_source, sibling, worktree };

// "base", "dependency", "fork_source", "sibling", "worktree".
std::string_view to_string(LinkRelationship relationship);

// The relationship named exactly by `text` (case-sensitive, no trimming), or
// "unknown relationship '<text>'; valid: base, dependency, fork_source,
// sibling, worktree".
Result<LinkRelationship> parse_link_relationship(std::string_view text);

// One `[[links]]` entry as written.
struct LinkConfig {
  std::string name;
  std::string path;
  LinkRelationship relationship = LinkRelationship::dependency;
  std::string description;
};

struct ResolvedLink {
  std::string name;              // as written
  std::filesystem::path root;    // canonical
  std::string description;
  LinkRelationship relationship = LinkRelationship::dependency;
};

// The name the MCP server's start-up uses for a resolved link.
using LinkedProject = ResolvedLink;

struct SkippedLink {
  std::string name;    // as written
  std::string reason;  // fit to show to a user
};

// A link whose root contains the primary root or lies inside it. It is
// accepted; the resolver logs one warning for it and reports it here too.
struct NestedLink {
  std::string link;
  std::filesystem::path link_root;
  std::filesystem::path primary_root;
};

// A link that resolved but that this user has not approved for this
// project: disclosed (name, where it would reach, the command that approves
// it) and never indexed, attached, served or written to. Its description is
// the repository's text addressed to agents and is not carried.
struct UnapprovedLink {
  std::string name;            // as written
  std::filesystem::path root;  // where it would reach, canonical
  LinkRelationship relationship = LinkRelationship::dependency;
  std::string reason;          // why it is held back, fit to show to a user
  std::string approve_command; // `link_approve_command` of the project and name
};

struct LinkResolution {
  std::vector<ResolvedLink> resolved_links;      // in file order
  std::vector<SkippedLink> skipped_links;        // in file order
  std::vector<NestedLink> nested_links;          // the warnings that were logged
  std::vector<UnapprovedLink> unapproved_links;  // in file order; see hold_unapproved_links
};

// Log target of the nesting warning.
inline constexpr std::string_view kConfigLogTarget = "vossik_indexer::config";

// Checks every entry against the primary root (which need not be canonical)
// and turns it into a resolved or a skipped link, or refuses the whole list.
// `~` in a path is the user's home directory, taken from HOME.
Result<LinkResolution> resolve_linked_projects(const std::vector<LinkConfig>& links,
                                               const std::filesystem::path& primary_root);

// The same with the home directory given (nullopt: unset). HOME is not read.
Result<LinkResolution> resolve_linked_projects(const std::vector<LinkConfig>& links,
                                               const std::filesystem::path& primary_root,
                                               const std::optional<std::string>& home);

// Where an entry's path leads before it is canonicalised: `~` expanded with
// `home`, a relative path joined to `primary_root`. None when `~` needs a
// home that is not an absolute path.
std::optional<std::filesystem::path> link_candidate_path(const LinkConfig& link,
                                                         const std::filesystem::path& primary_root,
                                                         const std::optional<std::string>& home);
// The same with the home directory taken from HOME.
std::optional<std::filesystem::path> link_candidate_path(const LinkConfig& link,
                                                         const std::filesystem::path& primary_root);

// The links this user approved for one project, as the user store holds
// them (the store checked disjoint from the project first). `unusable` says
// why none could be read; every link then counts as not approved.
struct LinkApprovals {
  package::LinkApprovalRecord record;
  std::string unusable;
};
LinkApprovals load_link_approvals(const std::filesystem::path& primary_root);

// Moves every resolved link that `approvals` does not approve for its name
// and canonical root out of `resolved_links` into `unapproved_links`.
void hold_unapproved_links(LinkResolution& resolution, const std::filesystem::path& primary_root,
                           const LinkApprovals& approvals);

// `vossik --root <root> link approve <name>`, root and name quoted for a
// POSIX shell where they need it (the name is the repository's text).
std::string link_approve_command(const std::filesystem::path& primary_root, std::string_view name);

}  // namespace vossik::indexer::config
