/*
 * Edits replies in two forms: as a Json tree changed in place, or as the finished text inside a
 * ToolResult. The two attach functions share one route that parses the first text item, sets one
 * key, writes the object out and rebuilds the result around it. A reply that does not fit that
 * route, such as an error, passes through unchanged. token_budget_block measures the whole tree,
 * so edits made to the tree after it are not in its count.
 */
#include "support/reply_blocks_internal.hpp"

#include <algorithm>

#include "support/json_edit_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/core/json_reader.hpp"

namespace vossik::mcp_server {

namespace {

// Name components of a path text; '/' and '\' separate, "" and "." do not count.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The extra pass at the end closes the last component. "/a//b/.\c" gives a, b, c, while ".." is
  // kept as a component like any other.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      std::string_view part = text.substr(start, i - start);
      if (!part.empty() && part != ".") out.emplace_back(part);
      start = i + 1;
    }
  }
  return out;
}

bool absolute(std::string_view text) { return !text.empty() && (text.front() == '/' || text.front() == '\\'); }

std::string revision_text(const daemon::ContentRevision& r) { return r.commit_nonce + ":" + std::to_string(r.revision); }

ToolReply attach_block(ToolReply reply, const std::optional<Json>& block, const char* key) {
  if (!block) return reply;
  auto* result = std::get_if<ToolResult>(&reply);
  if (result == nullptr || result->is_error || result->content.empty()) return reply;
  const Json& first = result->content.front();
  auto type = first.find("type");
  auto text = first.find("text");
  if (type == first.end() || *type != "text" || text == first.end() || !text->is_string()) return reply;
  core::JsonReadOptions options;
  options.max_depth = 512;
  // A key that occurs twice in the text keeps its last value, so the rewritten text holds it once.
  options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
  auto read = core::read_json(text->get_ref<const std::string&>(), options);
  if (!read.ok() || !read.value().is_object()) return reply;
  Json object = std::move(read.value());
  // Replaces a value the reply already has under this key.
  object[key] = *block;
  auto written = write_reply_text(object);
  // The one step that can turn a good reply into an error; the failed checks before it return the
  // reply as it came.
  if (!written.ok()) return mcp_serialize_error(written.error());
  return replace_reply_text(*result, std::move(written).value());
}

}  // namespace

Json index_snapshot_block(const std::map<std::string, std::filesystem::path>& roots,
                          const daemon::ReadEvidence* evidence) {
  Json block = Json::object();
  if (evidence == nullptr) {
    block["status"] = "unreported";
    return block;
  }
  Json reads = Json::object();
  bool mixed = false;
  for (const auto& [key, revisions] : evidence->reads) {  // std::map: ascending bytes
    if (revisions.size() >= 2) mixed = true;
    const auto key_parts = components(key);
    std::string label = key;
    std::size_t best = 0;
    // Kept apart from `best` because the root "/" has no components: its match has length 0 and
    // still counts.
    bool found = false;
    for (const auto& [name, root] : roots) {
      const auto root_parts = components(root.native());
      // The size test also guards std::equal below, which reads as many key components as the root
      // has.
      if (absolute(root.native()) != absolute(key) || root_parts.size() > key_parts.size()) continue;
      if (!std::equal(root_parts.begin(), root_parts.end(), key_parts.begin())) continue;
      // Whole components are compared and the longest root wins: with a=/w and b=/w/lib, the key
      // /w/lib/x is labelled b and /w/library is labelled a. On equal length the name that comes
      // first in the map stays.
      if (!found || root_parts.size() > best) {
        found = true;
        best = root_parts.size();
        label = name;
      }
    }
    Json value;
    // One revision is written as plain text, any other number as a list, which is empty when there
    // are none.
    if (revisions.size() == 1) {
      value = revision_text(revisions.front());
    } else {
      value = Json::array();
      for (const auto& r : revisions) value.push_back(revision_text(r));
    }
    reads[label] = std::move(value);
  }
  // Taken before the move, after which `reads` no longer tells whether anything was recorded.
  const bool empty = reads.empty();
  block["reads"] = std::move(reads);
  // "mixed" wins over "unreported": one key with two revisions gives "mixed" even when the
  // evidence also has unreported reads.
  block["status"] = mixed ? "mixed" : (empty || evidence->unreported) ? "unreported" : "captured";
  return block;
}

void token_budget_block(Json& reply) {
  if (!reply.is_object()) return;
  auto budget = reply.find("budget");
  if (budget == reply.end() || !budget->is_object() || budget->find("tokens_used") == budget->end()) return;
  std::optional<std::uint64_t> limit;
  bool exceeded_present = false;
  // A budget that is not an unsigned number sets no limit, and `budget_exceeded` then keeps its
  // value.
  if (auto b = budget->find("token_budget"); b != budget->end() && b->is_number_unsigned()) {
    limit = b->get<std::uint64_t>();
    exceeded_present = budget->find("budget_exceeded") != budget->end();
  }
  std::string text;
  text.reserve(128);
  // If the reply cannot be written as JSON, the earlier numbers stay.
  try {
    core::append_json(text, reply);
  } catch (const std::exception&) {
    return;
  }
  // Measured with the earlier budget values still in the text.
  const std::uint64_t tokens = token_estimate(text);
  (*budget)["tokens_used"] = tokens;
  // Using exactly the budget is not exceeding it: 500 of 500 gives false, 501 gives true.
  if (limit && exceeded_present) (*budget)["budget_exceeded"] = tokens > *limit;
}

void strip_semantics(Json& value, const std::string& path, std::set<std::string>& dropped) {
  if (value.is_array()) {
    for (Json& element : value) strip_semantics(element, path + "/*", dropped);
    return;
  }
  if (!value.is_object()) return;
  // Keys are gathered first because erasing members while iterating over them would invalidate the
  // iteration.
  std::vector<std::string> collected;
  for (const auto& [key, member] : value.items()) {
    // The length test keeps the subtraction from wrapping on short keys. "rank_semantics" matches,
    // "mysemantics" does not.
    const bool named = key == "semantics" ||
                       (key.size() >= 10 && key.compare(key.size() - 10, 10, "_semantics") == 0);
    // An object or array under such a key is not removed; the last loop descends into it.
    if (named && member.is_string()) collected.push_back(key);
  }
  for (const auto& key : collected) {
    erase_moving_last(value, key);
    dropped.insert(path + "/" + key);
  }
  for (auto& [key, member] : value.items()) strip_semantics(member, path + "/" + key, dropped);
}

// The query "foo" with the entry {"query":"bar","error":"e"} gives
// {"query":"foo","error_subject":"bar","error":"e"}. An entry that is not an object is dropped and
// only the query remains.
Json query_echo(std::string_view query, Json entry) {
  Json out = Json::object();
  out["query"] = std::string(query);
  if (!entry.is_object()) return out;
  if (auto own = entry.find("query"); own != entry.end()) {
    // Copied before the erase, which invalidates `own`.
    Json subject = *own;
    erase_moving_last(entry, "query");
    out["error_subject"] = std::move(subject);
  }
  for (auto& [key, member] : entry.items()) out[key] = std::move(member);
  return out;
}

SnippetHit mark_snippet_origin(SnippetHit hit) {
  std::string collapsed;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < hit.snippet.size()) {
    const std::size_t start = i;
    char32_t c = core::unicode::next_code_point(hit.snippet, i);
    if (core::unicode::is_white_space(c)) {
      // Whitespace is only noted here and written before the next visible character, so leading
      // and trailing runs vanish: "  a \n b " becomes "a b".
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    // Appends the original bytes of the character, so multi-byte characters survive unchanged.
    collapsed.append(hit.snippet, start, i - start);
  }
  // Collapsing comes first so that runs of whitespace do not use up the length limit.
  hit.snippet = truncate_with_ellipsis(collapsed, 80);
  // A snippet on the hit's own line clears any origin set earlier.
  if (!hit.snippet_line) hit.snippet_origin = "unlocated";
  else if (*hit.snippet_line != hit.line) hit.snippet_origin = "other_line";
  else hit.snippet_origin.reset();
  return hit;
}

Json build_resolved_symbol(std::string_view query, std::int64_t id, std::string_view name, std::string_view project,
                           std::string_view via, const std::optional<std::vector<std::string>>& projects_not_searched) {
  Json block = Json::object();
  block["query"] = std::string(query);
  block["id"] = id;
  block["name"] = std::string(name);
  block["project"] = std::string(project);
  block["via"] = std::string(via);
  // An empty list is treated like a missing one and leaves the key out.
  if (projects_not_searched && !projects_not_searched->empty()) {
    Json list = Json::array();
    for (const auto& p : *projects_not_searched) list.push_back(p);
    block["projects_not_searched"] = std::move(list);
  }
  return block;
}

ToolReply attach_resolved_symbol(ToolReply result, const std::optional<Json>& block) {
  return attach_block(std::move(result), block, "resolved_symbol");
}

ToolReply attach_lines_widening(ToolReply result, const std::optional<Json>& block) {
  return attach_block(std::move(result), block, "lines_widening");
}

ToolResult replace_reply_text(const ToolResult& old, std::string text) {
  ToolResult out;
  out.content.push_back(text_content(std::move(text)));
  // Starts at the second item, as the new text replaces the first. An old result without items
  // simply gains the text.
  for (std::size_t i = 1; i < old.content.size(); ++i) out.content.push_back(old.content[i]);
  out.is_error = old.is_error;
  return out;
}

void result_cache_meta(Json& value) {
  if (!value.is_object()) return;
  value["resultType"] = "complete";
  value["ttlMs"] = std::uint64_t{300000};
  value["cacheScope"] = "public";
}

// The result means "keep this reason": the two matching words are recorded and refused, and a
// reason that is not a string is kept.
bool retract_clean_reason(std::vector<std::string>& retracted, const Json& reason) {
  if (reason.is_string()) {
    const auto& text = reason.get_ref<const std::string&>();
    if (text == "clean" || text == "no_evidence_of_use") {
      retracted.push_back(text);
      return false;
    }
  }
  return true;
}

}  // namespace vossik::mcp_server
