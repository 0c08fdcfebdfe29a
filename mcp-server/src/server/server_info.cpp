/*
 * Assembles what the server tells a client about itself. The instructions are a fixed head, the
 * current list of projects and a fixed tail; server_info joins them with the capabilities and the
 * identity. Everything is built anew on each call from the IndexServer passed in, so the text
 * follows its links and their availability.
 */
#include "server/server_info_internal.hpp"

#include <algorithm>

namespace vossik::mcp_server {

namespace {

// Unicode characters in UTF-8 text: every byte that does not continue one.
std::size_t char_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them. "é" is
  // C3 A9: C3 counts, A9 does not, giving 1. The cast matters because char may be signed.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::string_view kWorktreeNote =
    "  (a [worktree] link is a second checkout of this repository: reachable with `project=\"<name>\"`, and "
    "NEVER part of a fan-out, because fanning out across N copies of one tree returns N copies of every hit.)\n";

constexpr std::string_view kNotApprovedNote =
    "  (a [NOT APPROVED] link is named by this repository's .vossik.toml and the user has not approved it for this "
    "project: nothing there is indexed, read or served. Whether to approve it is the user's decision, not "
    "yours.)\n";

}  // namespace

std::string display_path(const std::filesystem::path& path) { return path.string(); }

Json server_capabilities() {
  Json skills = Json::object();
  skills["directoryRead"] = false;
  Json extensions = Json::object();
  extensions["io.modelcontextprotocol/skills"] = std::move(skills);
  Json capabilities = Json::object();
  capabilities["extensions"] = std::move(extensions);
  // An empty object announces the capability without options; leaving the key out would mean it is
  // not offered.
  capabilities["prompts"] = Json::object();
  capabilities["resources"] = Json::object();
  capabilities["tools"] = Json::object();
  return capabilities;
}

Json server_implementation() {
  Json info = Json::object();
  info["name"] = kServerName;
  info["title"] = kServerTitle;
  info["version"] = kProgramVersion;
  return info;
}

std::string project_list(const std::filesystem::path& primary_root, const std::vector<LinkedProject>& links,
                         const std::set<std::string>& unavailable,
                         const std::vector<indexer::config::UnapprovedLink>& unapproved) {
  std::string out = "- primary  \u2192 " + display_path(primary_root) + "\n";
  // Sorts pointers, which spares copying the links and leaves the caller's order alone. They stay
  // valid because `links` is not changed here.
  std::vector<const LinkedProject*> sorted;
  for (const auto& link : links) sorted.push_back(&link);
  // Compares bytes, so "Zed" comes before "api". Equal names keep the order they were given in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LinkedProject* a, const LinkedProject* b) { return a->name < b->name; });
  bool any_worktree = false;
  for (const LinkedProject* link : sorted) {
    out += "- " + link->name;
    // Pads to 8 characters, which lines the arrow up with the one after "primary": "api" gets 5
    // spaces. Longer names are not cut and push their arrow to the right. Counting bytes would
    // misalign names with non-ASCII letters.
    for (std::size_t n = char_count(link->name); n < 8; ++n) out += ' ';
    out += " \u2192 " + display_path(link->root) + "  [" +
           std::string(indexer::config::to_string(link->relationship)) + "]";
    if (unavailable.count(link->name) != 0) out += " [UNAVAILABLE]";
    out += '\n';
    any_worktree = any_worktree || link->relationship == LinkRelationship::worktree;
  }
  // The explanation follows the whole list once, however many worktrees there are, and is left out
  // when there are none.
  if (any_worktree) out += kWorktreeNote;
  // Unapproved links come from their own list and are shown after the others, so the note that
  // follows stands directly under them.
  std::vector<const indexer::config::UnapprovedLink*> held;
  for (const auto& link : unapproved) held.push_back(&link);
  std::stable_sort(held.begin(), held.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* link : held)
    out += "- " + link->name + " \u2192 " + display_path(link->root) + "  [NOT APPROVED: not followed; the user "
           "approves it with `" + link->approve_command + "`]\n";
  if (!held.empty()) out += kNotApprovedNote;
  return out;
}

std::string server_instructions(const IndexServer& server) {
  std::string text(kInstructionsHead);
  text += project_list(server.root, server.links, server.unavailable, server.unapproved_links);
  text += '\n';
  text += kInstructionsTail;
  return text;
}

Json server_info(const IndexServer& server) {
  Json info = Json::object();
  // This is the declared version; handle_initialize overwrites it with the negotiated one before
  // answering.
  info["protocolVersion"] = kDeclaredProtocolVersion;
  info["capabilities"] = server_capabilities();
  info["serverInfo"] = server_implementation();
  info["instructions"] = server_instructions(server);
  return info;
}

}  // namespace vossik::mcp_server
