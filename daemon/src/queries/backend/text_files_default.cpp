// What an index that cannot list a text query's files alone answers: the
// full rows, which hold everything a bare listing would.
#include <utility>

#include "vossik/daemon/index_backend.hpp"

namespace vossik::daemon {

Result<IndexBackend::TextFiles> IndexBackend::search_text_files(std::string query, std::optional<std::string> lang,
                                                                std::optional<std::string> path_glob,
                                                                std::optional<std::string> category,
                                                                std::uint32_t context_tokens, std::uint64_t limit) {
  VOSSIK_TRY_ASSIGN(TextHitPage page, search_text(std::move(query), std::move(lang), std::move(path_glob),
                                                  std::move(category), context_tokens, limit, 0));
  return TextFiles{std::move(page), true};
}

Result<TextHitPage> IndexBackend::search_text_rows(std::string, std::uint32_t, std::vector<std::string>) {
  return Error("this index answers `search_text_files` with full rows and has no `search_text_rows`");
}

}  // namespace vossik::daemon
