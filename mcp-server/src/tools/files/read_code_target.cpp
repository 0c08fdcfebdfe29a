/*
 * Turns one target text into a bounded piece of source with the line numbers that belong to it.
 * `read_code_target` classifies the text, finds project and path through a symbol row or path
 * routing, checks the path against the root and the state directory, and then asks the backend for
 * the lines. `read_reply_object` cuts them to the cap and derives the span from what remains, and
 * `take_content_out` can later split the source from that object. A set `given_path` marks a
 * target that named a path; symbol reads leave it empty, which decides how failures are worded and
 * whether the span is verified.
 */
#include <sys/stat.h>

#include <charconv>

#include "encoding/checks/reply_checks_internal.hpp"
#include "main/index_server_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/json_edit_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/files/file_tool_texts_internal.hpp"
#include "tools/files/read_code_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/files/file_times.hpp"

namespace vossik::mcp_server {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign and at least one digit, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = !text.empty() && (text.front() == '+' || negative) ? text.substr(1) : text;
  if (!is_digits(digits)) return std::nullopt;
  std::int64_t value = 0;
  // `from_chars` accepts a minus but no plus, so a plus is cut off and a minus is left in. `+42`
  // gives 42, and `-5` gives -5, which `read_code_target` then refuses as an id.
  std::string_view parsed = negative ? text : digits;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // Digits that do not fit into 64 bits give no value, so such a text is not treated as an id.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

// An optional "+" and at least one digit, within 32 bits.
std::optional<std::uint32_t> line_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!is_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines of a text split at "\n", an empty piece after a final "\n" not
// counted.
std::uint64_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? breaks : breaks + 1;
}

ToolError refusal(std::string code, std::string_view query, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new(std::move(code)), query), hint);
}

// Whether the file still has the modification time the index recorded for
// it, by the indexer's own conversion; false when it cannot be read.
bool span_still_indexed(const std::filesystem::path& resolved, std::int64_t indexed_mtime_ns) {
  struct stat st {};
  // A modification time before 1970 is taken as no match and is not converted.
  if (::stat(resolved.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
  return indexer::files::mtime_ns_from_stat(st) == indexed_mtime_ns;
}

// A path that exists but is no regular file (a directory, a FIFO, a device)
// has no text to serve; asking for it is no index failure.
bool names_non_regular_file(const std::filesystem::path& resolved) {
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Whether `resolved` (canonical, as `safe_resolve` gives it) lies in the
// project's `.vossik/`, compared by whole components.
bool in_state_directory(const std::filesystem::path& root, const std::filesystem::path& resolved) {
  std::error_code ec;
  const std::filesystem::path state = std::filesystem::weakly_canonical(root, ec) / ".vossik";
  if (ec) return false;
  auto p = resolved.begin();
  for (auto s = state.begin(); s != state.end(); ++s, ++p) {
    if (s->empty() && std::next(s) == state.end()) return true;
    // `/p/.vossik/index` matches and `/p/.vossik-old` does not, since its last component differs
    // as a whole. When `resolved` runs out first, it is a parent of the state directory and not
    // inside it.
    if (p == resolved.end() || *p != *s) return false;
  }
  return true;
}

}  // namespace

ReadTargetForm classify_read_target(std::string_view text) {
  // Numbers are tried before paths, so a file named `42` cannot be asked for by that bare name.
  if (auto id = signed_decimal(text)) return SymbolIdTarget{*id};
  // Dividing at the last colon leaves a drive letter in the path: `C:/a.cpp:10-20` gives
  // `C:/a.cpp`, 10 and 20. Start and end are not compared here; `read_code_target` refuses a
  // reversed range.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view range = text.substr(colon + 1);
    if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto start = line_number(range.substr(0, dash));
      auto end = line_number(range.substr(dash + 1));
      if (start && end) return LineRangeTarget{std::string(text.substr(0, colon)), *start, *end};
    }
  }
  if (is_line_span_target(text)) return MalformedRangeTarget{};
  return BarePathTarget{std::string(text)};
}

Json read_reply_object(const ReadRequest& request, const std::string& text, std::uint64_t cap,
                       std::optional<bool> span_verified) {
  MarkedText marked = truncate_marker(text, static_cast<std::size_t>(cap));
  bool partial_last_line = false;
  std::string content;
  if (!marked.truncated) {
    content = std::move(marked.text);
  } else {
    // Cut back to the last whole line, so a read that continues after
    // `end_line` skips nothing; only a line longer than the whole cap is
    // served in part.
    std::string_view kept(marked.text);
    // The marker is taken off before the search, so a newline inside it cannot be mistaken for the
    // end of a source line.
    kept.remove_suffix(kTruncationMarker.size());
    if (const std::size_t newline = kept.rfind('\n'); newline != std::string_view::npos) {
      content = std::string(kept.substr(0, newline)) + std::string(kTruncationMarker);
    } else {
      content = std::move(marked.text);
      partial_last_line = true;
    }
  }

  const std::uint32_t first = request.start > request.context ? request.start - request.context : 1;
  const std::uint32_t last = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{request.end} + request.context, kLastLine));
  std::uint64_t lines = line_count(content);
  // Empty content can mean one blank line or nothing at all. A window of a single line is counted
  // as a blank line, while a wider window that came back empty is taken to lie past the end.
  if (content.empty()) lines = last <= first ? 1 : 0;

  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::optional<std::string_view> note;
  if (request.bare) {
    start_line = 1;
    end_line = static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, kLastLine));
    if (content.empty()) note = texts::kEmptyFileNote;
  } else {
    if (lines > 0) {
      start_line = first;
      // The end is first line plus count, less one: 7 and 17 lines give 23. A request for 98 to
      // 105 with context 3 in a file of 100 lines starts at 95, gets 6 lines and ends at 100.
      end_line = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + lines, kLastLine) - 1);
    } else {
      // With no lines served, the requested span is repeated, so the `requested_` fields below are
      // left out and the note explains the empty content.
      start_line = request.start;
      end_line = request.end;
    }
    if (content.empty()) note = last > first ? texts::kPastEndNote : texts::kSingleLineWindowNote;
  }

  Json reply = Json::object();
  reply["path"] = request.path;
  reply["start_line"] = start_line;
  reply["end_line"] = end_line;
  reply["context_lines"] = request.bare ? 0u : request.context;
  reply["content"] = std::move(content);
  reply["truncated"] = marked.truncated;
  if (!request.bare && request.start != start_line) reply["requested_start_line"] = request.start;
  if (!request.bare && request.end != end_line) reply["requested_end_line"] = request.end;
  if (note) reply["note"] = *note;
  if (span_verified) reply["span_verified"] = *span_verified;
  // Counted on the uncut `text` and not on `content`, so the distance to `end_line` shows what the
  // cap held back.
  if (request.bare) reply["total_lines"] = static_cast<std::uint32_t>(std::min<std::uint64_t>(line_count(text), kLastLine));
  if (partial_last_line) reply["partial_last_line"] = true;
  return reply;
}

ReadOutcome read_code_target(const IndexServer& server, const ReadCodeOptions& options, std::string_view target,
                             std::uint64_t cap) {
  auto format = parse_read_code_format(options.response_format);
  if (auto* refused = std::get_if<ToolError>(&format)) return std::move(*refused);

  ReadTargetForm classified = classify_read_target(target);
  ReadRequest request;
  std::optional<std::string> given_path;
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
  std::string project;

  if (const auto* symbol = std::get_if<SymbolIdTarget>(&classified)) {
    if (symbol->id <= 0) return refusal("invalid_symbol_id", target, texts::kInvalidSymbolIdHint);
    auto routed = route_project(server, options.project);
    if (!routed.ok()) return std::move(routed).error();
    backend = routed.value().backend;
    root = routed.value().root;
    project = routed.value().name;
    auto row = backend->get_symbol(symbol->id);
    if (!row.ok()) return map_daemon_call_error(row.error());
    if (!row.value()) return refusal("symbol_not_found", target, texts::kReadSymbolNotFoundHint);
    request.path = row.value()->path;
    request.start = row.value()->start_line;
    request.end = row.value()->end_line;
  } else if (std::holds_alternative<MalformedRangeTarget>(classified)) {
    return refusal("invalid_target", target, texts::kInvalidReadTargetHint);
  } else {
    const auto* range = std::get_if<LineRangeTarget>(&classified);
    given_path = range != nullptr ? range->path : std::string(target);
    auto routed = route_absolute_path(server, options.project, *given_path);
    if (!routed.ok()) return std::move(routed).error();
    backend = routed.value().backend;
    root = routed.value().root;
    project = routed.value().project;
    request.path = routed.value().path;
    if (range != nullptr) {
      request.start = range->start;
      request.end = range->end;
    } else {
      request.bare = true;
    }
  }

  auto resolved = safe_resolve(root, request.path);
  if (!resolved) return refusal("path_outside_root", request.path, texts::kPathOutsideRootHint);
  if (in_state_directory(root, *resolved)) return refusal("path_ignored", request.path, texts::kStateDirectoryHint);
  // Applies to spans from the index as well as to typed ones. Lines start at 1, so `a.cpp:0-5` and
  // `a.cpp:9-3` are refused; a bare path passes with its preset span of 1 to `kLastLine`.
  if (request.start == 0 || request.end < request.start) return refusal("invalid_range", target, texts::kInvalidRangeHint);
  request.context = request.bare ? 0 : options.context_lines;

  std::optional<std::string> text;
  // Tested before the backend is called, since opening a FIFO can block until a writer appears.
  // `text` then stays unset, and the case ends in the same refusal as an unreadable file.
  if (!names_non_regular_file(*resolved)) {
    auto read = backend->read_span(resolved->string(), request.start, request.end, request.context);
    if (!read.ok()) return map_daemon_call_error(read.error());
    text = std::move(read).value();
  }
  if (!text) {
    if (!given_path) return refusal("file_not_readable", request.path, texts::kSpanNotReadableHint);
    std::string hint(request.bare ? texts::kBarePathNotReadableHint : texts::kSpanNotReadableHint);
    if (given_path->empty() || given_path->front() != '/') hint += texts::kRelativePathSentence;
    return tool_error_with_did_you_mean(refusal("file_not_readable", request.path, hint),
                                        path_resolution_note(server, project, *given_path));
  }

  std::optional<bool> span_verified;
  if (!given_path) {
    // The span came from the index: say whether the file is still the one
    // it was measured in. A probe that fails leaves the question open.
    auto probe = backend->symbols_overlapping(request.path, {});
    // A file the index does not know also leaves the value unset, and the reply then has no
    // `span_verified` at all instead of a false.
    if (probe.ok() && probe.value().file_found) span_verified = span_still_indexed(*resolved, probe.value().mtime_ns);
  }
  return read_reply_object(request, *text, cap, span_verified);
}

std::string take_content_out(Json& reply, std::string_view content_in) {
  std::string content;
  // Copied out before the member is erased. A missing or non-string `content` gives an empty
  // source, and `content_in` is added all the same.
  if (auto it = reply.find("content"); it != reply.end() && it->is_string()) content = it->get<std::string>();
  erase_moving_last(reply, "content");
  reply["content_in"] = content_in;
  return content;
}

}  // namespace vossik::mcp_server
