/*
 * Gives a search over several projects its snapshot token and the disclosures that go with its
 * results. The two token functions differ only in where a revision comes from: one reads every
 * project's index, the other first uses what the running call has already read. The remaining
 * functions turn a JSON disclosure into typed roots and word the note for a result that filters
 * emptied.
 */
#include "tools/search/search_fan_out_internal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "server/answer_provenance_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "support/cursors_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

std::optional<std::string> fan_out_snapshot_token(const std::vector<FanOutTarget>& projects) {
  // One slot per project, sized before any read starts, so concurrent reads write to separate
  // elements and the vector never reallocates under them. A failed read leaves its slot empty.
  std::vector<std::optional<daemon::ContentRevision>> revisions(projects.size());
  std::vector<std::function<void()>> reads;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    reads.emplace_back([&, i] {
      auto read = projects[i].backend->read_content_revision();
      if (read.ok()) revisions[i] = *read;
    });
  }
  daemon::run_concurrently(reads);
  std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>> pairs;
  // Pairs follow the order of `projects`, not the order in which reads finish, so timing cannot
  // change the input of the token.
  for (std::size_t i = 0; i < projects.size(); ++i) pairs.emplace_back(projects[i].name, revisions[i]);
  return snapshot_token(pairs);
}

std::optional<std::string> fan_out_page_token(const IndexServer& server, const std::vector<FanOutTarget>& projects) {
  std::vector<std::optional<daemon::ContentRevision>> revisions(projects.size());
  std::vector<std::function<void()>> reads;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // A revision already read in this call describes the index state the page came from; a fresh
    // read could see a newer one. A project with no entry in `server.roots`, or no such revision,
    // falls through to a read of its own.
    if (auto root = server.roots.find(projects[i].name); root != server.roots.end()) {
      if (auto read = revision_read_in_this_call(root->second)) {
        revisions[i] = std::move(read->second);
        continue;
      }
    }
    reads.emplace_back([&, i] {
      auto read = projects[i].backend->read_content_revision();
      if (read.ok()) revisions[i] = *read;
    });
  }
  daemon::run_concurrently(reads);
  std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>> pairs;
  for (std::size_t i = 0; i < projects.size(); ++i) pairs.emplace_back(projects[i].name, revisions[i]);
  return snapshot_token(pairs);
}

// Gives nothing when there is no disclosure or it is not an object. An object without
// `searched_roots` still gives a result, with an empty list and its note.
std::optional<UnsearchedRoots> other_checkouts_of(const IndexServer& server, const std::vector<std::string>& names) {
  std::optional<Json> block = other_checkouts_disclosure(server, names);
  if (!block || !block->is_object()) return std::nullopt;
  UnsearchedRoots out;
  for (const auto& r : block->value("searched_roots", Json::array())) {
    SearchedRoot root;
    root.project = r.value("project", "");
    root.root = r.value("root", "");
    // The count stays unset when the key is absent, which keeps a measured 0 distinct from a root
    // that was not measured.
    if (r.contains("other_checkouts")) root.other_checkouts = r["other_checkouts"].get<std::uint64_t>();
    if (r.contains("other_checkouts_unmeasured"))
      root.other_checkouts_unmeasured = r["other_checkouts_unmeasured"].get<std::string>();
    out.searched_roots.push_back(std::move(root));
  }
  out.note = block->value("note", "");
  return out;
}

std::string filtered_basis_note(std::uint64_t unfiltered, std::string_view rows,
                                const std::vector<std::string>& alone) {
  std::string remedy;
  if (!alone.empty()) {
    // The separator closes and reopens the backticks, so `kind` and `path` come out as two quoted
    // names inside the single pair in the format string.
    remedy = fmt::format("drop `{}` \u2014 each one alone is enough to make this non-empty", fmt::join(alone, "`, `"));
  } else {
    // An empty `alone` means that dropping any one filter still finds nothing, so the advice is to
    // drop several.
    remedy = "no single argument is responsible \u2014 they empty it only in combination, so drop more than one";
  }
  return fmt::format(
      "basis `filtered`: {} {}(s) match this query with every filter dropped, so a FILTER YOU PASSED emptied this "
      "result, not the query. {}.",
      unfiltered, rows, remedy);
}

}  // namespace vossik::mcp_server
