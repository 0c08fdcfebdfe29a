// The whole-word road's reads of the index: the candidate window as bare
// files where the index can list them so, and full rows for only the few
// candidates a page shows. Excerpts and match censuses cost the index far
// more than listing a file, and every candidate but the shown ones is read
// from disk anyway.
#include <map>
#include <utility>

#include "tools/search/search_text_internal.hpp"

namespace vossik::mcp_server {

Result<daemon::IndexBackend::TextFiles> word_window(daemon::IndexBackend& backend, const std::string& query,
                                                    const SearchTextArgs& args, bool complete_rows) {
  if (complete_rows) {
    return backend.IndexBackend::search_text_files(query, args.lang, args.path_glob, args.category,
                                                   args.context_tokens, kWholeWordCandidateLimit);
  }
  return backend.search_text_files(query, args.lang, args.path_glob, args.category, args.context_tokens,
                                   kWholeWordCandidateLimit);
}

Result<bool> complete_word_rows(daemon::IndexBackend& backend, const std::string& query, std::uint32_t context_tokens,
                                const std::vector<daemon::TextHit*>& hits, std::map<std::string, daemon::TextHit> known) {
  std::vector<std::string> paths;
  for (const auto* hit : hits) {
    if (known.count(hit->path) == 0) paths.push_back(hit->path);
  }
  if (!paths.empty()) {
    VOSSIK_TRY_ASSIGN(daemon::TextHitPage rows, backend.search_text_rows(query, context_tokens, std::move(paths)));
    for (auto& row : rows.rows) known.emplace(row.path, std::move(row));
  }
  for (auto* hit : hits) {
    auto found = known.find(hit->path);
    if (found == known.end()) return false;
    // The index's row with the census the disk gave, as the body check
    // would have made it from that row.
    daemon::TextHit full = std::move(found->second);
    full.matches_in_file = std::move(hit->matches_in_file);
    full.matches_in_file_unmeasured.reset();
    if (full.matches_in_file && !full.matches_in_file->lines.empty()) full.line = full.matches_in_file->lines.front();
    *hit = std::move(full);
  }
  return true;
}

std::map<std::string, daemon::TextHit> rows_ahead(daemon::IndexBackend& backend, const std::string& query,
                                                  std::uint32_t context_tokens, std::vector<std::string> paths) {
  std::map<std::string, daemon::TextHit> out;
  if (paths.empty()) return out;
  auto rows = backend.search_text_rows(query, context_tokens, std::move(paths));
  // A failure here costs only the head start: the completion asks again.
  if (rows.ok()) {
    for (auto& row : rows->rows) out.emplace(row.path, std::move(row));
  }
  return out;
}

}  // namespace vossik::mcp_server
