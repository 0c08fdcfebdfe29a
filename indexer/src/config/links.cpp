// Resolving `[[links]]` entries against the primary project's root.

#include "vossik/indexer/config/links.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/user_paths_internal.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::indexer::config {
namespace fs = std::filesystem;

namespace {

// Turns configured links into canonical project directories, then holds back those the user has
// not approved. Resolution expands each path, canonicalizes it and sorts the link into a resolved
// or skipped list; a naming or root conflict fails the whole call instead. Approval is a separate
// step that edits the resolution in place, so resolved_links may hold unapproved links until
// hold_unapproved_links has run with the result of load_link_approvals. Each link held back
// carries a reason and the shell command that would approve it.
constexpr std::string_view kRelationshipNames[] = {"base", "dependency", "fork_source", "sibling",
                                                   "worktree"};
constexpr std::string_view kReservedName = "primary";

// Component-wise: /work/app is within /work/app and /work/app/x, not within
// /work/application.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator adds nothing
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// "~", "~/x", "~\x", "~//x": the home joined with what follows the separators.
// Anything else (such as "~user/x") is not a home path.
std::optional<std::string> home_relative_rest(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::nullopt;
  if (path.size() == 1) return std::string();
  if (path[1] != '/' && path[1] != '\\') return std::nullopt;
  // All separators are skipped because joining a rest that began with `/` would replace the home:
  // `~//x` must give `x`, not `/x`.
  std::size_t i = 1;
  while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  return std::string(path.substr(i));
}

}  // namespace

// The enumerator's value is the index into the name table, and parse_link_relationship casts the
// index back, so the table and the enum must keep the same order.
std::string_view to_string(LinkRelationship relationship) {
  return kRelationshipNames[static_cast<std::size_t>(relationship)];
}

// Matching is exact and case-sensitive. The error spells the valid names out by hand, so a new
// relationship has to be added there as well as in the table.
Result<LinkRelationship> parse_link_relationship(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRelationshipNames); ++i)
    if (kRelationshipNames[i] == text) return static_cast<LinkRelationship>(i);
  return Error(fmt::format(
      "unknown relationship '{}'; valid: base, dependency, fork_source, sibling, worktree", text));
}

std::optional<fs::path> link_candidate_path(const LinkConfig& link, const fs::path& primary_root,
                                            const std::optional<std::string>& home) {
  if (auto rest = home_relative_rest(link.path)) {
    // Null means only that a home path could not be expanded; whether the candidate exists is not
    // checked here.
    if (!home || home->empty() || !fs::path(*home).is_absolute()) return std::nullopt;
    // A bare `~` returns the home itself, since joining an empty rest would add a trailing
    // separator.
    return rest->empty() ? fs::path(*home) : fs::path(*home) / *rest;
  }
  const fs::path written(link.path);
  // With the root /work/app, `../lib` becomes /work/app/../lib; the dots stay until
  // resolve_linked_projects canonicalizes the path.
  return written.is_absolute() ? written : primary_root / written;
}

std::optional<fs::path> link_candidate_path(const LinkConfig& link, const fs::path& primary_root) {
  std::optional<std::string> home;
  if (auto dir = home_directory()) home = dir->string();
  return link_candidate_path(link, primary_root, home);
}

Result<LinkResolution> resolve_linked_projects(const std::vector<LinkConfig>& links,
                                               const fs::path& primary_root) {
  std::optional<std::string> home;
  if (auto dir = home_directory()) home = dir->string();
  return resolve_linked_projects(links, primary_root, home);
}

// Links are handled in their given order. A path that cannot be expanded or canonicalized skips
// that link alone, while an error returns at once and drops what was gathered before it.
Result<LinkResolution> resolve_linked_projects(const std::vector<LinkConfig>& links,
                                               const fs::path& primary_root,
                                               const std::optional<std::string>& home) {
  std::error_code ec;
  // The root must exist. Its canonical form is what makes the later comparisons with link roots
  // meaningful, as both then have symlinks and dots resolved.
  const fs::path primary = fs::canonical(primary_root, ec);
  if (ec) {
    return Error(ec.message(), ec.value())
        .context("canonicalizing primary root " + primary_root.string());
  }

  LinkResolution out;
  std::set<std::string> used_names;
  std::map<fs::path, std::string> claimed_roots;

  for (const LinkConfig& link : links) {
    if (platform::trim_unicode_whitespace(link.name).empty())
      return Error("[[links]] entry has empty name");
    if (platform::ascii_iequal(link.name, kReservedName)) {
      return Error(fmt::format(
          "link name `{}` conflicts with the reserved name `{}` (matching is case-insensitive)",
          link.name, kReservedName));
    }
    // The name is claimed before the path is looked at, so `Lib` and `lib` conflict even when the
    // first of them is later skipped.
    if (!used_names.insert(platform::ascii_lower(link.name)).second) {
      return Error(fmt::format(
          "duplicate [[links]] name `{}` — names must be unique (matching is case-insensitive)",
          link.name));
    }

    const std::optional<fs::path> candidate_path = link_candidate_path(link, primary_root, home);
    if (!candidate_path) {
      out.skipped_links.push_back(SkippedLink{
          link.name,
          fmt::format("could not expand `{}`: HOME is not set to an absolute path", link.path)});
      continue;
    }
    const fs::path& candidate = *candidate_path;

    const fs::path root = fs::canonical(candidate, ec);
    if (ec) {
      out.skipped_links.push_back(SkippedLink{
          link.name,
          fmt::format("could not canonicalize `{}`: {}", candidate.string(), ec.message())});
      continue;
    }

    // Equality is tested before nesting because starts_with_path also holds for equal paths, and a
    // self-link would otherwise pass with just a warning.
    if (root == primary) {
      return Error(fmt::format(
          "[[links]] `{}` points at the primary project itself (self-cycle); remove it or point "
          "it elsewhere",
          link.name));
    }
    // Keyed by canonical root, so two spellings or symlinks that reach one directory are caught;
    // the stored name lets the error cite the earlier link.
    if (auto it = claimed_roots.find(root); it != claimed_roots.end()) {
      return Error(fmt::format("links '{}' and '{}' resolve to the same root: {}", it->second,
                               link.name, root.string()));
    }
    // Both directions count: with the primary at /work/app, roots /work/app/sub and /work are both
    // nested. Such a link is still resolved below.
    if (starts_with_path(root, primary) || starts_with_path(primary, root)) {
      VOSSIK_WARN(kConfigLogTarget,
                  "linked project is nested within the primary root (or vice versa); indices may "
                  "overlap and path routing can be ambiguous",
                  ::vossik::log::field("link", link.name),
                  ::vossik::log::display("link_root", root.string()),
                  ::vossik::log::display("primary_root", primary.string()));
      out.nested_links.push_back(NestedLink{link.name, root, primary});
    }
    claimed_roots.emplace(root, link.name);
    out.resolved_links.push_back(
        ResolvedLink{link.name, root, link.description, link.relationship});
  }
  return out;
}

// A failed load is not returned as an error: its text goes into `unusable`, which makes
// hold_unapproved_links hold every link.
LinkApprovals load_link_approvals(const fs::path& primary_root) {
  LinkApprovals out;
  auto loaded = package::load_link_approvals(primary_root);
  if (!loaded.ok()) {
    out.record.project_root = package::canonical_path_string(primary_root);
    out.unusable = loaded.error().text();
    return out;
  }
  out.record = std::move(loaded.value().file.record);
  if (loaded.value().file.status == package::LinkApprovalsStatus::kUnusable)
    out.unusable = std::move(loaded.value().file.message);
  return out;
}

// Splits resolved_links in order into approved links, which stay, and held ones, which are
// appended to unapproved_links. The skipped and nested lists are left unchanged.
void hold_unapproved_links(LinkResolution& resolution, const fs::path& primary_root,
                           const LinkApprovals& approvals) {
  std::vector<ResolvedLink> approved;
  for (ResolvedLink& link : resolution.resolved_links) {
    const std::string target = link.root.string();
    // Approval is asked for the name together with the canonical root, so a link approved at
    // /work/lib is checked again as /work/other once its symlink moves there.
    if (approvals.unusable.empty() && package::link_approved(approvals.record, link.name, target)) {
      approved.push_back(std::move(link));
      continue;
    }
    std::string reason;
    if (!approvals.unusable.empty()) {
      reason = fmt::format("this user's link approvals could not be read ({})", approvals.unusable);
    } else {
      reason = "a link that the project's .vossik.toml names is followed only once you approve it "
               "for this project";
      // An earlier approval under the same name replaces the general reason with one that shows
      // both the old and the new target; the first match is used.
      for (const package::LinkApproval& earlier : approvals.record.links) {
        if (earlier.name != link.name) continue;
        reason = fmt::format("you approved it reaching {}, and it now reaches {}", earlier.target,
                             target);
        break;
      }
    }
    resolution.unapproved_links.push_back(UnapprovedLink{link.name, link.root, link.relationship,
                                                         std::move(reason),
                                                         link_approve_command(primary_root, link.name)});
  }
  // Approved entries were moved out of the old list, so it must be replaced as a whole.
  resolution.resolved_links = std::move(approved);
}

// Builds a command line to paste into a POSIX shell, quoting the root and the name separately.
std::string link_approve_command(const fs::path& primary_root, std::string_view name) {
  auto word = [](std::string_view text) {
    // Words made only of these characters stay bare. Anything else is quoted, including an empty
    // word, which would otherwise vanish from the command, and `~`, which the shell could expand.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(text);
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: `it's` becomes `'it'\''s'`.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  // A name that begins with `-` would be read as an option.
  const std::string separator = !name.empty() && name.front() == '-' ? "-- " : "";
  return fmt::format("vossik --root {} link approve {}{}", word(primary_root.string()), separator, word(name));
}

}  // namespace vossik::indexer::config
