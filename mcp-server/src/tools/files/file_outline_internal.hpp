// `file_outline`: one page of a file's symbols kept within a token budget,
// and the reply for a file the index holds no symbols for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

inline constexpr std::uint64_t kOutlinePageCap = 500;
inline constexpr std::uint64_t kOutlineTokenBudget = 6000;

// One fetched page as the budget sees it.
struct OutlinePageInput {
  std::vector<daemon::SymbolRow> rows;
  ResponseFormat format = ResponseFormat::detailed;
  std::uint64_t offset = 0;
  std::uint64_t page_size = 0;
  std::uint64_t total = 0;
  std::optional<std::string> token;
};

struct FittedOutline {
  std::string text;           // the page as it is sent
  std::size_t pages_written = 0;
};

// The page as sent: the requested form when it fits the budget; else
// concise rows, then fewer rows (3/4 per step, never below one), with the
// `degraded` block saying what was dropped and a cursor after the last row
// kept. Every estimate is that of the text it describes.
FittedOutline fit_outline_page(OutlinePageInput page);

// The reply for a file with no symbols, chosen by what the probe found.
std::string empty_outline_reply(const std::string& path, const daemon::FileOverlap& probe);

}  // namespace vossik::mcp_server
