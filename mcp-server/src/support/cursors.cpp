/*
 * Turns paging positions into text cursors and back, refusing with a `ToolError` what cannot be
 * read or belongs elsewhere. A page cursor is an offset, optionally followed by `@` and a snapshot
 * token; a fan-out cursor carries a binding, an optional token and one offset per project.
 * Decoding compares the token only when both the cursor and the caller have one. `decode_cursor`
 * does not know the current project set, so its offsets still have to go through
 * `check_cursor_projects`.
 */
#include "support/cursors_internal.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <limits>

#include "support/tool_errors_internal.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kUnreadable = "`cursor` must be the opaque string returned in `next_cursor`.";

ToolError cursor_refusal(std::string_view cursor, std::string_view hint) {
  return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_cursor"), cursor), hint);
}

// An optional "+", then one or more digits, at most 2^64-1.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
  // One sign at most is dropped: `+7` reads as 7, while `+` and `++7` are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap. With `value` at
    // 1844674407370955161, a digit of 5 gives exactly 2^64-1 and passes; a digit of 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ToolError single_query_cursor_refusal(std::string_view cursor) {
  return cursor_refusal(cursor,
                        "Cursors are single-query: pass `next_cursor` back verbatim to the SAME tool with the SAME "
                        "query arguments. This cursor was minted by a different tool, query, or filter set \u2014 "
                        "re-run the query without a cursor to start over. (Pinning a `project` switches to numeric "
                        "cursors.)");
}

ToolError snapshot_mismatch_cursor_refusal(std::string_view cursor) {
  return cursor_refusal(cursor,
                        "This cursor belongs to a DIFFERENT index snapshot: a content update committed between pages. "
                        "Result ordering may have changed, so reusing the offset could skip or repeat rows. Re-run the "
                        "query without a cursor.");
}

std::optional<std::string> snapshot_token(
    const std::vector<std::pair<std::string, std::optional<daemon::ContentRevision>>>& projects) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& [name, revision] : projects) {
    // One project without a revision voids the token for the whole set, since a digest over the
    // rest would miss changes in that project.
    if (!revision) return std::nullopt;
    const std::string entry = fmt::format("{}={}:{}", name, revision->commit_nonce, revision->revision);
    // Each entry is preceded by its length, least significant byte first, so entry boundaries
    // count in the digest: `ab`, `c` and `a`, `bc` hash differently. Shifting the bytes out keeps
    // the result the same on any host byte order.
    unsigned char length[8];
    std::uint64_t n = entry.size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
    crypto_hash_sha256_update(&state, length, sizeof length);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(entry.data()), entry.size());
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string fan_out_binding(std::string_view tool, const std::vector<std::optional<std::string>>& arguments) {
  std::string text(tool);
  for (const auto& argument : arguments) {
    // The separator is added even for an absent argument, so later arguments keep their position:
    // none followed by `x` gives two separators and then `x`, not one.
    text.push_back('\x1f');
    if (argument) text += *argument;
  }
  const std::uint64_t hash = daemon::fnv1a_64(text);
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash >> 32) ^ static_cast<std::uint32_t>(hash));
}

std::optional<std::string> encode_page_cursor(std::uint64_t start, std::uint64_t page_size, std::uint64_t total,
                                              const std::optional<std::string>& token) {
  // With a page size of 0 the next offset would equal `start`, and a client following the cursor
  // would get the same page forever.
  if (page_size == 0) return std::nullopt;
  // The sum stops at the largest value instead of wrapping to a small offset, and that value
  // always ends the paging below. With `start` 40 and `page_size` 20, a total of 61 yields `60`,
  // while a total of 60 yields no cursor.
  const std::uint64_t next =
      start > std::numeric_limits<std::uint64_t>::max() - page_size ? std::numeric_limits<std::uint64_t>::max()
                                                                    : start + page_size;
  if (next >= total) return std::nullopt;
  return token ? fmt::format("{}@{}", next, *token) : std::to_string(next);
}

std::variant<std::uint64_t, ToolError> decode_page_cursor(const std::optional<std::string>& cursor,
                                                          const std::optional<std::string>& token) {
  // No cursor means the first page.
  if (!cursor) return std::uint64_t{0};
  std::string_view text = *cursor;
  std::optional<std::string_view> token_part;
  std::string_view offset_part = text;
  if (auto at = text.find('@'); at != std::string_view::npos) {
    offset_part = text.substr(0, at);
    token_part = text.substr(at + 1);
  }
  auto offset = parse_offset(offset_part);
  if (!offset) return cursor_refusal(text, kUnreadable);
  // The offset is checked first, so an unreadable cursor is reported as such even when its token
  // differs too. A cursor without a token is accepted although the caller has one, and the
  // reverse.
  if (token && token_part && *token_part != *token) return snapshot_mismatch_cursor_refusal(text);
  return *offset;
}

// The map keeps the entries in name order, so equal offsets always give equal text, such as
// `fan:v2:0a1b2c3d:api=20|web=40`. The version tells the decoder whether a token field stands
// between the binding and the entries.
std::string encode_fan_out_cursor(const ProjectOffsets& offsets, std::string_view binding,
                                  const std::optional<std::string>& token) {
  std::string entries;
  for (const auto& [name, offset] : offsets) {
    if (!entries.empty()) entries += '|';
    entries += name + "=" + std::to_string(offset);
  }
  if (token) return fmt::format("fan:v3:{}:{}:{}", binding, *token, entries);
  return fmt::format("fan:v2:{}:{}", binding, entries);
}

std::variant<ProjectOffsets, ToolError> decode_cursor(std::string_view cursor, std::string_view binding,
                                                      const std::optional<std::string>& token) {
  // The length test also protects the `substr` calls below, which throw when they start past the
  // end.
  if (cursor.size() < 7 || cursor.substr(0, 4) != "fan:") return single_query_cursor_refusal(cursor);
  const std::string_view version = cursor.substr(4, 3);
  if (version != "v3:" && version != "v2:") return single_query_cursor_refusal(cursor);
  std::string_view rest = cursor.substr(7);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return single_query_cursor_refusal(cursor);
  const std::string_view cursor_binding = rest.substr(0, colon);
  rest = rest.substr(colon + 1);
  std::optional<std::string_view> cursor_token;
  if (version == "v3:") {
    colon = rest.find(':');
    if (colon == std::string_view::npos) return single_query_cursor_refusal(cursor);
    cursor_token = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  // The binding is compared before the token, so a cursor from another query gets the single-query
  // refusal even if the snapshot has changed as well.
  if (cursor_binding != binding) return single_query_cursor_refusal(cursor);
  if (cursor_token && token && *cursor_token != *token) return snapshot_mismatch_cursor_refusal(cursor);
  ProjectOffsets offsets;
  // Nothing after the last colon is a valid, empty set of offsets. Once there is text, each piece
  // between bars needs its own `=`, so a trailing `|` is refused.
  if (rest.empty()) return offsets;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = rest.find('|', start);
    const std::string_view piece = rest.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return cursor_refusal(cursor, "Cursor entries must be `<name>=<offset>`.");
    auto offset = parse_offset(piece.substr(eq + 1));
    if (!offset) return cursor_refusal(cursor, "Cursor offset must be a non-negative integer.");
    // If a name comes twice, the later offset wins.
    offsets[std::string(piece.substr(0, eq))] = *offset;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return offsets;
}

std::optional<ToolError> check_cursor_projects(const ProjectOffsets& offsets, std::string_view cursor,
                                               const std::vector<FanOutTarget>& targets) {
  // Only names in the cursor are checked; a target the cursor does not mention is no error. The
  // refusal names the first unknown project in name order.
  for (const auto& [name, offset] : offsets) {
    bool known = false;
    for (const auto& t : targets) known = known || t.name == name;
    if (!known)
      return cursor_refusal(cursor, fmt::format("Cursor references project `{}`, which is not in the current fan-out "
                                                "set. Cursors are single-query and bound to the project set that "
                                                "produced them \u2014 re-run the query without a cursor.",
                                                name));
  }
  return std::nullopt;
}

}  // namespace vossik::mcp_server
