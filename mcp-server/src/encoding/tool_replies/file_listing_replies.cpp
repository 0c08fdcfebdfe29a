/*
 * Turns the two reply records into JSON text and hands it on as a tool result. A CompactWriter
 * fills a string owned by the calling function, so the order of calls is the order of members in
 * the reply. Values are written as given; nothing here checks one member against another.
 */
#include "encoding/tool_replies/file_listing_replies_internal.hpp"

#include "encoding/reply/compact_writer_internal.hpp"

namespace vossik::mcp_server {

namespace {

void write_listed_file(CompactWriter& w, const ListedFile& row) {
  w.begin_object();
  w.member("path", row.path);
  w.member("lang", row.lang);
  w.member("indexed_as", row.indexed_as);
  w.optional_int("symbols", row.symbols);
  w.optional_member("symbols_unmeasured", row.symbols_unmeasured);
  // `lines` is a 32-bit optional, unlike the 64-bit `bytes`, so it is unwrapped here and passed by
  // value.
  if (row.lines) w.member_uint("lines", *row.lines);
  w.optional_uint("bytes", row.bytes);
  w.optional_member("disk_unmeasured", row.disk_unmeasured);
  w.end_object();
}

}  // namespace

std::string write_list_files_reply(const ListFilesReply& reply) {
  std::string text;
  // A size guess that spares regrowth, not a limit: 10 rows reserve 128 + 960 = 1088 bytes, and
  // longer paths simply make the string grow.
  text.reserve(128 + reply.results.size() * 96);
  CompactWriter w(text);
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (const auto& row : reply.results) write_listed_file(w, row);
  w.end_array();
  w.member_uint("total", reply.total);
  w.nullable_member("next_cursor", reply.next_cursor);
  // Tests whether the list was set, not whether it has entries: a set but empty list is still
  // written as an empty array, while an unset one leaves no key.
  if (reply.not_indexed) {
    w.key("not_indexed");
    w.begin_array();
    for (const auto& file : *reply.not_indexed) {
      w.begin_object();
      w.member("path", file.path);
      w.member("reason", file.reason);
      w.end_object();
    }
    w.end_array();
  }
  if (reply.not_indexed_scan) {
    w.key("not_indexed_scan");
    w.begin_object();
    w.member("directory", reply.not_indexed_scan->directory);
    w.member("entries_capped", reply.not_indexed_scan->entries_capped);
    w.member("truncated", reply.not_indexed_scan->truncated);
    w.end_object();
  }
  w.optional_member("not_indexed_unmeasured", reply.not_indexed_unmeasured);
  w.end_object();
  return text;
}

std::string write_index_coverage_reply(const CoverageVerdict& reply) {
  std::string text;
  text.reserve(2048);
  CompactWriter w(text);
  w.begin_object();
  w.member("path", reply.path);
  w.member("project", reply.project);
  w.member("verdict", reply.verdict);
  w.member("reason", reply.reason);
  w.member("stage", reply.stage);
  // Presence of the proof decides the key; a proof with neither `at` nor `detail` still opens and
  // closes its object.
  if (reply.proof) {
    w.key("proof");
    w.begin_object();
    w.optional_member("at", reply.proof->at);
    w.optional_member("detail", reply.proof->detail);
    w.end_object();
  }
  w.optional_member("indexed_as", reply.indexed_as);
  w.optional_bool("stale", reply.stale);
  w.optional_member("freshness_evidence", reply.freshness_evidence);
  w.optional_member("claimed_by", reply.claimed_by);
  w.member_strings("coverage_reasons", reply.coverage_reasons);
  w.optional_member("eligibility_source", reply.eligibility_source);
  w.member("coverage_semantics", reply.coverage_semantics);
  // Null and an empty list are different answers here, so the test is on the optional and not on
  // the number of entries.
  if (reply.extraction_diagnostics) w.member_strings("extraction_diagnostics", *reply.extraction_diagnostics);
  else w.member_null("extraction_diagnostics");
  w.member("extraction_semantics", reply.extraction_semantics);
  w.member("hint", reply.hint);
  w.end_object();
  return text;
}

ToolReply list_files_reply(const ListFilesReply& reply) { return tool_text_reply(write_list_files_reply(reply)); }

ToolReply index_coverage_reply(const CoverageVerdict& reply) {
  return tool_text_reply(write_index_coverage_reply(reply));
}

}  // namespace vossik::mcp_server
