// Linked projects: the `[[links]]` entries of `.vossik.toml` and their
// resolution against the primary project's root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct LinkResolution {
  std::vector<ResolvedLink> resolved_links;  // in file order
  std::vector<SkippedLink> skipped_links;    // in file order
  std::vector<NestedLink> nested_links;      // the warnings that were logged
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

}  // namespace vossik::indexer::config
