/*
 * Turns a fetched page of symbols into reply text that fits the token budget, and builds the reply
 * for a file without symbols. Fitting works by writing the page, measuring it and giving up detail
 * in steps: detailed rows become concise rows, then rows are dropped from the end. Each
 * measurement is taken on the serialized text itself, so a page may be written several times
 * before one is returned.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "encoding/tool_replies/outline_import_pages_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/files/file_outline_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"

namespace vossik::mcp_server {

namespace {

// Writing the estimate into the page changes the page's length, so the
// estimate is written again until it describes the text it sits in. The
// digits only grow with the value, so this settles in two or three writes;
// the cap only guards the loop.
constexpr int kSettleWrites = 8;

// These names tell the caller what concise rows leave out, so the list has to follow what
// concise_symbol_row omits.
std::vector<std::string> dropped_fields() {
  return {"doc", "lang", "qualified_name", "container_name", "module", "visibility", "start_col/end_col",
          "stable_handle"};
}

}  // namespace

FittedOutline fit_outline_page(OutlinePageInput page) {
  FittedOutline out;
  // Counted before the rows are moved away; the number of dropped rows is later taken from it.
  const std::uint64_t fetched = page.rows.size();
  const auto cursor = encode_page_cursor(page.offset, page.page_size, page.total, page.token);

  DegradedOutput degraded;
  degraded.budget_tokens = kOutlineTokenBudget;
  degraded.dropped_fields = dropped_fields();
  degraded.recover = std::string(texts::kOutlineRecover);

  if (page.format == ResponseFormat::detailed) {
    OutlinePage detailed{std::move(page.rows), page.total, cursor, std::nullopt};
    out.text = serialize_outline_page(detailed);
    ++out.pages_written;
    const std::uint64_t estimate = token_estimate(out.text);
    if (estimate <= kOutlineTokenBudget) return out;
    degraded.from = "detailed";
    degraded.would_have_been_tokens = estimate;
    // The rows are taken back from the rejected page so that the concise rows can be built from
    // them.
    page.rows = std::move(detailed.results);
  }
  ConciseOutlinePage concise{{}, page.total, cursor, std::nullopt};
  concise.results.reserve(page.rows.size());
  for (auto& row : page.rows) concise.results.push_back(concise_symbol_row(std::move(row), std::nullopt));
  page.rows.clear();
  // A detailed request skips this attempt: its concise form is already a reduction, so it has to
  // be written with the `degraded` block.
  if (page.format == ResponseFormat::concise) {
    out.text = serialize_outline_page_concise(concise);
    ++out.pages_written;
    const std::uint64_t estimate = token_estimate(out.text);
    if (estimate <= kOutlineTokenBudget) return out;
    degraded.from = "concise";
    degraded.would_have_been_tokens = estimate;
  }

  std::uint64_t kept = fetched;
  degraded.estimated_tokens = 0;
  for (;;) {
    // The cursor counts the kept rows, not the page size. With offset 100 and 375 of 500 rows
    // kept, the next page begins at 475.
    concise.next_cursor = encode_page_cursor(page.offset, kept, page.total, page.token);
    degraded.dropped_rows = fetched - kept;
    degraded.to = kept == fetched ? "concise" : "concise + paginated";
    std::uint64_t measured = 0;
    for (int writes = 0;;) {
      concise.degraded = degraded;
      out.text = serialize_outline_page_concise(concise);
      ++out.pages_written;
      measured = token_estimate(out.text);
      // Equality means the text just written already carries its own estimate, so it can be sent
      // as it stands.
      if (measured == degraded.estimated_tokens || ++writes == kSettleWrites) break;
      degraded.estimated_tokens = measured;
    }
    // A single row is sent even when it is over budget, because 1 * 3 / 4 is 0 and an empty page
    // would make no progress.
    if (measured <= kOutlineTokenBudget || kept < 2) break;
    // Integer division still shrinks every count from two up: 500, 375, 281, and at the end 3, 2,
    // 1.
    kept = kept * 3 / 4;
    concise.results.resize(kept);
  }
  return out;
}

std::string empty_outline_reply(const std::string& path, const daemon::FileOverlap& probe) {
  const auto* refused = probe.facts ? std::get_if<daemon::FactsRefused>(&*probe.facts) : nullptr;
  const bool accepted = probe.facts && std::holds_alternative<daemon::FactsAccepted>(*probe.facts);
  std::string note;
  if (refused != nullptr) {
    note = fmt::format(fmt::runtime(texts::kOutlineRefusedNote), refused->detail);
  } else if (probe.extraction_diagnostics && !probe.extraction_diagnostics->empty()) {
    note = fmt::format(fmt::runtime(texts::kOutlineDiagnosticsNote), fmt::join(*probe.extraction_diagnostics, ", "));
  } else if (probe.extraction_diagnostics && accepted) {
    note = std::string(texts::kOutlineCleanNote);
  } else {
    // Also reached when the diagnostics list is present and empty but no accepted facts were
    // reported.
    note = std::string(texts::kOutlineUnmeasuredNote);
  }

  std::string text;
  text.reserve(512);
  CompactWriter w(text);
  w.begin_object();
  w.member("path", path);
  w.key("results");
  w.begin_array();
  w.end_array();
  w.member_uint("total", 0);
  w.member_null("next_cursor");
  w.member("note", note);
  // An absent list leaves the key out, which keeps "not reported" apart from "reported none".
  if (probe.extraction_diagnostics) w.member_strings("extraction_diagnostics", *probe.extraction_diagnostics);
  if (probe.facts) {
    w.key("facts");
    w.begin_object();
    if (refused != nullptr) {
      w.member("state", "refused");
      w.member("detail", refused->detail);
    } else {
      w.member("state", accepted ? "accepted" : "unrecognised");
    }
    w.end_object();
  }
  w.end_object();
  return text;
}

}  // namespace vossik::mcp_server
