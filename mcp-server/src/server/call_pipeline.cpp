/*
 * Takes one tool call from raw arguments to finished reply. call_tool_checked checks the
 * arguments, takes the envelope mode out of them, runs the tool and adds the envelope in one of
 * two ways: by editing the parsed reply in steps, or by appending members to the reply text when a
 * scan shows that this is enough. Both ways add evidence gaps, index snapshot and provenance in
 * that order. ToolCallScopes, found through a thread-local pointer while it lives, holds what the
 * call has read, so that later steps can reuse rows, freshness and daemon versions.
 */
#include "server/call_pipeline_internal.hpp"

#include <array>
#include <set>

#include "encoding/disclosures/freshness_blocks_internal.hpp"
#include "encoding/evidence_gaps/evidence_gaps_internal.hpp"
#include "encoding/reply/reply_text_scan_internal.hpp"
#include "main/small_routines_internal.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/evidence_census_internal.hpp"
#include "server/tool_registry_internal.hpp"
#include "support/json_edit_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

// call_tool_checked compares the start of a -32602 message with this text to tell a parameter
// decoding fault from other protocol errors, so it has to match the decoder's wording exactly.
constexpr std::string_view kDecoderFaultPrefix = "failed to deserialize parameters:";
// Replies nest deeper than client messages may (reference trees, outlines).
constexpr std::size_t kReplyDepth = 512;

// A complete result with its reply object parsed once and carried through
// the envelope steps; written back at the end only when a step changed it.
struct Reply {
  // Keeps the text as the tool wrote it until finish puts the rewritten object in its place.
  ToolResult result;
  // None when the first content item is not text holding a JSON object; the envelope steps then
  // leave the reply alone.
  std::optional<Json> object;
  bool changed = false;
};

// Does not fail: a result of another shape, or text that does not parse, comes back with `object`
// empty and finish later returns it as it was. Content items after the first are not looked at.
Reply parse_reply(ToolResult result) {
  Reply reply{std::move(result), std::nullopt, false};
  if (reply.result.content.empty()) return reply;
  const Json& item = reply.result.content.front();
  if (!item.is_object()) return reply;
  auto type = item.find("type");
  auto text = item.find("text");
  if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) return reply;
  core::JsonReadOptions options;
  options.max_depth = kReplyDepth;
  // A repeated key does not end the parse; the later value replaces the earlier one.
  options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
  auto parsed = core::read_json(text->get_ref<const std::string&>(), options);
  if (parsed.ok() && parsed.value().is_object()) reply.object = std::move(parsed.value());
  return reply;
}

// A step that edits `object` must also set `changed`, or its edit is lost here. An unchanged reply
// keeps its exact bytes, because it is not written again.
ToolReply finish(Reply reply) {
  if (!reply.changed || !reply.object) return std::move(reply.result);
  auto text = write_reply_text(*reply.object);
  if (!text.ok()) return mcp_serialize_error(text.error());
  return replace_reply_text(reply.result, std::move(text).value());
}

// The types count as much as the values: `total` must be the integer 0 and `found` the boolean
// false, so "0" as a string or a null `found` is no empty answer. appendable_reply makes the same
// tests on the text, and the two have to agree.
bool is_empty_answer(const Json& reply) {
  if (reply.contains("empty_population")) return true;
  if (auto total = reply.find("total"); total != reply.end() && total->is_number_integer() && *total == 0) return true;
  if (auto found = reply.find("found"); found != reply.end() && found->is_boolean() && !found->get<bool>())
    return true;
  return false;
}

Json unmeasured_freshness() {
  Json entry = Json::object();
  entry["state"] = "unmeasured";
  staleness_block(entry);
  return entry;
}

// `backend.index_freshness()`, unless the call kept what a daemon sent
// beside a page.
Result<std::optional<daemon::Freshness>> freshness_in_call(const ToolCallScopes& scopes,
                                                           daemon::IndexBackend& backend) {
  // Entries are matched by the backend's address. A kept freshness that is itself empty is still
  // an answer and prevents a second question.
  for (const auto& k : scopes.freshness_read())
    if (k.backend == &backend) return k.freshness;
  return backend.index_freshness();
}

// Every project whose index the call read, "primary" first, then by name.
Json index_freshness_block(const IndexServer& server, const ToolCallScopes& scopes, const Json& snapshot) {
  auto reads = snapshot.find("reads");
  // Without a `reads` object in the snapshot no project passes the loop below, and the result is
  // the single unmeasured entry.
  const bool have_reads = reads != snapshot.end() && reads->is_object();
  std::vector<std::string> names;
  for (const auto& [name, slot] : server.projects) names.push_back(name);
  // The stable form keeps the other names in the order they had: alpha, primary, zeta becomes
  // primary, alpha, zeta.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n == "primary"; });
  Json measured = Json::object();
  for (const std::string& name : names) {
    if (!have_reads || !reads->contains(name)) continue;
    AttachState state = read_attach_state(server.projects.at(name));
    const auto* attached = std::get_if<Attached>(&state);
    if (attached == nullptr || !attached->backend) continue;
    auto freshness = freshness_in_call(scopes, *attached->backend);
    // A failed question and an answer without a value are treated alike: the project stays in the
    // block, marked unmeasured, instead of disappearing from it.
    if (freshness.ok() && freshness->has_value()) {
      Json entry = freshness_to_json(**freshness);
      staleness_block(entry);
      measured[name] = std::move(entry);
    } else {
      measured[name] = unmeasured_freshness();
    }
  }
  // The block has two shapes: entries keyed by project name, or one bare unmeasured entry when no
  // project qualified.
  return measured.empty() ? unmeasured_freshness() : measured;
}

// A page that named the resolution its own snapshot waits for keeps it in
// the freshness block that replaces its own, for each project whose entry
// there does not carry one (a freshness the daemon could not measure).
void keep_resolution_pending(const Json& object, Json& freshness) {
  // Reads the page's own block, so it has to run before envelope_step overwrites that member.
  auto own = object.find("index_freshness");
  if (own == object.end() || !own->is_object() || !freshness.is_object()) return;
  for (auto& [name, entry] : own->items()) {
    auto pending = entry.find("resolution_pending");
    if (!entry.is_object() || pending == entry.end()) continue;
    auto target = freshness.find(name);
    if (target == freshness.end() || !target->is_object()) continue;
    // A value already in the new block wins over the one the page carried.
    if (!target->contains("resolution_pending")) (*target)["resolution_pending"] = *pending;
  }
}

// Returns an MCP error when the census cannot be written.
std::optional<McpError> annotate_evidence_gaps(const IndexServer& server, std::string_view tool, Reply& reply,
                                               const Json* original) {
  // Error results, replies without an object and replies that already list their gaps pass through
  // untouched.
  if (reply.result.is_error || !reply.object || reply.object->contains("evidence_gaps")) return std::nullopt;
  auto gaps = evidence_gaps_census(server, tool, *reply.object, original);
  if (!gaps) return std::nullopt;
  auto written = partial_sources_to_json(*gaps);
  if (!written.ok()) return mcp_serialize_error(written.error());
  (*reply.object)["evidence_gaps"] = std::move(written).value();
  // Runs once the new member is in place, so that it works on the object including the gaps.
  token_budget_block(*reply.object);
  reply.changed = true;
  return std::nullopt;
}

void envelope_step(const IndexServer& server, Reply& reply, const ToolCallScopes& scopes) {
  if (!reply.object) return;
  Json& object = *reply.object;
  // An error that carries `empty_population` still gets the envelope, because it reports on a
  // search and not just a failure.
  if (reply.result.is_error && !object.contains("empty_population")) return;

  if (object.contains("answer_provenance")) {
    // A tool that fitted its own envelope into a token budget: it must have
    // read what this call read, from one settled snapshot.
    auto own = object.find("index_snapshot");
    // A provenance block without a snapshot leaves nothing to compare, so the reply stays as the
    // tool made it.
    if (own == object.end()) return;
    Json block = index_snapshot_block(server.roots, &scopes.reads());
    bool mixed = false;
    if (own->is_object()) {
      auto status = own->find("status");
      mixed = status != own->end() && is_mixed_status(*status);
    }
    // The tool wrote its snapshot before it returned. If the call's recorded reads now give
    // another block, say because a later read met a newer revision, the reply no longer describes
    // what was read and is replaced by an "index_updating" error.
    if (block != *own || mixed) {
      ToolReply refusal = tool_error_reply(
          tool_error_with_hint(tool_error_new("index_updating"), std::string(kIndexUpdatingHint)));
      // The refusal is parsed into a new Reply with `changed` false, so finish returns its text as
      // written and it gets no envelope members.
      if (auto* result = std::get_if<ToolResult>(&refusal)) reply = parse_reply(std::move(*result));
    }
    return;
  }

  if (is_empty_answer(object)) {
    Json freshness = index_freshness_block(server, scopes, index_snapshot_block(server.roots, &scopes.reads()));
    // Comes before the assignment below, which destroys the `index_freshness` this call copies
    // from.
    keep_resolution_pending(object, freshness);
    object["index_freshness"] = std::move(freshness);
    if (auto population = object.find("empty_population"); population != object.end() && population->is_object())
      (*population)["scope"] = std::string(kEmptyPopulationScope);
  }
  // Built again instead of reusing the one made for the freshness block, so a read recorded in the
  // meantime is covered too.
  Json snapshot = index_snapshot_block(server.roots, &scopes.reads());
  auto status = snapshot.find("status");
  const bool mixed = status != snapshot.end() && is_mixed_status(*status);
  object["index_snapshot"] = std::move(snapshot);
  // A mixed status means that the call's reads do not belong to one settled snapshot. The reply is
  // marked and loses its cursor, so a client cannot page on from it.
  if (mixed) {
    // Insert first, then drop the cursor: its place goes to the last member.
    object["index_changed_during_query"] = true;
    erase_moving_last(object, "next_cursor");
  }
  // Added after the snapshot, the order append_envelope also keeps.
  object["answer_provenance"] = build_answer_provenance(server);
  token_budget_block(object);
  reply.changed = true;
}

// Runs after envelope_step and takes out what that step added, apart from the daemon facts, which
// move to the top level.
void minimal_step(Reply& reply) {
  if (!reply.object) return;
  Json& object = *reply.object;
  Json omitted = Json::array();
  for (const char* key : {"answer_provenance", "index_snapshot"}) {
    auto found = object.find(key);
    if (found == object.end()) continue;
    // Moved out before the erase because the loop below still reads the hoisted members from it.
    Json removed = std::move(*found);
    erase_moving_last(object, key);
    omitted.push_back(key);
    if (!removed.is_object()) continue;
    for (const char* hoisted : {"daemon_build", "daemon_build_unavailable", "daemon_restarted"}) {
      auto member = removed.find(hoisted);
      // A member of the same name already at the top level is kept.
      if (member != removed.end() && !object.contains(hoisted)) object[hoisted] = *member;
    }
  }
  std::set<std::string> dropped;
  strip_semantics(object, "", dropped);
  // One "semantics" entry stands for all dropped paths. With two paths dropped, `omitted` gains
  // one entry and `semantics_dropped_at` lists two.
  if (!dropped.empty()) omitted.push_back("semantics");
  Json note = Json::object();
  note["mode"] = "minimal";
  if (!omitted.empty()) note["omitted"] = std::move(omitted);
  if (!dropped.empty()) {
    Json paths = Json::array();
    for (const std::string& path : dropped) paths.push_back(path);  // std::set: ascending bytes
    note["semantics_dropped_at"] = std::move(paths);
  }
  note["full"] = "vossik://docs/envelope";
  // Set after strip_semantics has run, so the note is not part of what gets stripped.
  object["envelope"] = std::move(note);
  reply.changed = true;
}

// Members whose presence needs the parsed reply: one the envelope would
// replace or edit in place, or one that steers it another way.
constexpr std::array<std::string_view, 8> kParsedOnlyMembers = {
    "evidence_gaps", "reasons", "budget", "empty_population", "answer_provenance", "index_snapshot",
    "index_freshness", "index_changed_during_query"};

// The scan of a complete reply whose full envelope only appends members to
// it: the writer's own text of an object that is no empty answer. None when
// the reply takes the parsed path.
std::optional<ReplyTextScan> appendable_reply(const ToolResult& result) {
  // The shape tests mirror those of parse_reply, since what fails here goes there next. Errors are
  // left to envelope_step, which decides which of them get an envelope.
  if (result.is_error || result.content.empty()) return std::nullopt;
  const Json& item = result.content.front();
  if (!item.is_object()) return std::nullopt;
  auto type = item.find("type");
  auto text = item.find("text");
  if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) return std::nullopt;
  // Uses the same depth limit as parse_reply. Text the scan does not accept is no error; it takes
  // the parsed path.
  auto scan = scan_reply_text(text->get_ref<const std::string&>(), kReplyDepth);
  if (!scan) return std::nullopt;
  for (std::string_view key : kParsedOnlyMembers)
    if (scan->find(key) != nullptr) return std::nullopt;
  // Compared as text, the counterpart of is_empty_answer. An empty answer also needs
  // `index_freshness`, which append_envelope does not write.
  if (const ReplyTextMember* total = scan->find("total"); total != nullptr && total->value == "0") return std::nullopt;
  if (const ReplyTextMember* found = scan->find("found"); found != nullptr && found->value == "false")
    return std::nullopt;
  return scan;
}

// Writes `,"key":value` (no comma for the first member) before the closing
// brace is put back.
std::optional<McpError> append_member(std::string& text, bool first, std::string_view key, const Json& value) {
  // The value is written before `text` is touched, so a failure leaves `text` as it was.
  auto written = write_reply_text(value);
  if (!written.ok()) return mcp_serialize_error(written.error());
  if (!first) text += ',';
  core::append_json_string(text, key);
  text += ':';
  text += *written;
  return std::nullopt;
}

// The full envelope of an appendable reply, written after its text: the
// bytes that parsing it, adding the members and writing it again would give.
ToolReply append_envelope(const IndexServer& server, std::string_view tool, ToolResult result,
                          const ReplyTextScan& scan, const Json* original, const ToolCallScopes& scopes) {
  std::optional<Json> gaps;
  {
    // A reference into `result`; the inner block ends it before `result` or its text is moved away
    // below.
    const std::string& text = result.content.front()["text"].get_ref<const std::string&>();
    if (auto census = evidence_gaps_census_of_text(server, tool, text, scan, original)) {
      auto written = partial_sources_to_json(*census);
      if (!written.ok()) return mcp_serialize_error(written.error());
      gaps = std::move(written).value();
    }
  }
  // Built after the census, as on the parsed path, so reads the census may have caused are
  // included.
  Json snapshot = index_snapshot_block(server.roots, &scopes.reads());
  auto status = snapshot.find("status");
  if (status != snapshot.end() && is_mixed_status(*status)) {
    // The cursor is dropped from its place: that edit takes the parsed path.
    Reply reply = parse_reply(std::move(result));
    // The gaps already worked out are put in before envelope_step, which keeps the member order
    // and saves a second census.
    if (reply.object && gaps) {
      (*reply.object)["evidence_gaps"] = std::move(*gaps);
      reply.changed = true;
    }
    envelope_step(server, reply, scopes);
    return finish(std::move(reply));
  }
  // Moves the text out instead of copying it. `result` holds no usable text from here until
  // replace_reply_text fills it again.
  std::string text = std::move(result.content.front()["text"].get_ref<std::string&>());
  // Opens the object for more members: {"a":1} becomes {"a":1 and then grows by
  // ,"index_snapshot":... until the brace is added again at the end.
  text.pop_back();  // '}'
  // True only for a reply of {}, whose first new member takes no comma. Each std::exchange below
  // hands over the current value and clears it, so it does not matter whether the gaps or the
  // snapshot come first.
  bool first = scan.members.empty();
  std::optional<McpError> failed;
  if (gaps) failed = append_member(text, std::exchange(first, false), "evidence_gaps", *gaps);
  if (!failed) failed = append_member(text, std::exchange(first, false), "index_snapshot", snapshot);
  if (!failed)
    failed = append_member(text, std::exchange(first, false), "answer_provenance", build_answer_provenance(server));
  // The half-written text is thrown away and the caller gets the error alone.
  if (failed) return std::move(*failed);
  text += '}';
  return replace_reply_text(result, std::move(text));
}

// Refusals are returned directly, before the tool runs, and so carry no envelope.
ToolReply refusal_reply(ToolError record) { return tool_error_reply(record); }

// Whether two path texts name the same path component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares text without looking at the disk. Empty parts and "." are dropped, so /a/./b/ equals
  // /a/b, but ".." and symbolic links are not resolved: /a/c/../b and /a/b differ.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty() && part != ".") out.push_back(part.string());
    return out;
  };
  return parts(a) == parts(b);
}

// The innermost scope open on this thread, or null outside a tool call. It does not own the
// object.
thread_local const ToolCallScopes* current_scopes = nullptr;

}  // namespace

// Remembers the scope that was current before, so scopes can nest on one thread.
ToolCallScopes::ToolCallScopes(std::chrono::steady_clock::time_point deadline)
    : call_(deadline), previous_(current_scopes) {
  current_scopes = this;
}

// Restores the outer scope. This holds only if scopes end on the thread that opened them and in
// reverse order, as local variables do.
ToolCallScopes::~ToolCallScopes() { current_scopes = previous_; }

const ToolCallScopes* ToolCallScopes::current() { return current_scopes; }

std::optional<std::pair<std::string, daemon::ContentRevision>> revision_read_in_this_call(
    const std::filesystem::path& root) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  if (scopes == nullptr) return std::nullopt;
  const daemon::ReadEvidence& evidence = scopes->reads();
  // With `unreported` set, the recorded revisions cannot be taken as the whole of what was read,
  // so none is named.
  if (evidence.unreported) return std::nullopt;
  for (const auto& [key, revisions] : evidence.reads) {
    if (!same_path(key, root)) continue;
    // Two revisions of one root, say one from before an update and one from after, leave no single
    // state to name.
    if (revisions.size() != 1) return std::nullopt;
    // Returns the key as it was recorded, which may be spelled differently from `root`.
    return std::make_pair(key, revisions.front());
  }
  return std::nullopt;
}

namespace {

// There are two kinds of nothing here: a null pointer means that no row was kept, while a pointer
// to an empty optional means that the lookup was made and found no symbol. The pointer leads into
// the scope's own list, so copy the row before another is kept.
const std::optional<daemon::SymbolRow>* kept_symbol_row(const ToolCallScopes& scopes,
                                                        const daemon::IndexBackend& backend,
                                                        const std::filesystem::path& root, std::int64_t id) {
  auto read = revision_read_in_this_call(root);
  if (!read) return nullptr;
  // The revision is part of the match, so a row kept under one revision is not given out for
  // another.
  for (const auto& k : scopes.symbol_rows_read())
    if (k.backend == &backend && k.id == id && k.revision == read->second) return &k.row;
  return nullptr;
}

void keep_symbol_row(const ToolCallScopes& scopes, const daemon::IndexBackend& backend,
                     const std::filesystem::path& root, std::int64_t id, const std::optional<daemon::SymbolRow>& row) {
  // Without a single known revision the row is not kept, since nothing could later tell whether it
  // still applies.
  if (auto read = revision_read_in_this_call(root))
    scopes.symbol_rows_read().push_back(ToolCallScopes::SymbolRowRead{&backend, id, std::move(read->second), row});
}

}  // namespace

Result<std::optional<daemon::SymbolRow>> symbol_row_in_call(daemon::IndexBackend& backend,
                                                            const std::filesystem::path& root, std::int64_t id) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  // Outside a tool call there is nowhere to keep a row, so each request goes to the backend.
  if (scopes == nullptr) return backend.get_symbol(id);
  if (const auto* kept = kept_symbol_row(*scopes, backend, root, id)) return *kept;
  auto row = backend.get_symbol(id);
  // Keeping comes after the read because the revision is looked up at this point, when the read
  // itself may have recorded it. An error is not kept, so the next request asks again.
  if (row.ok()) keep_symbol_row(*scopes, backend, root, id, *row);
  return row;
}

// Lets code that already holds a row hand it in, so that symbol_row_in_call need not fetch it. A
// row already kept for the same backend, id and revision is not added twice.
void keep_symbol_row_in_call(const daemon::IndexBackend& backend, const std::filesystem::path& root, std::int64_t id,
                             const std::optional<daemon::SymbolRow>& row) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  if (scopes == nullptr || kept_symbol_row(*scopes, backend, root, id) != nullptr) return;
  keep_symbol_row(*scopes, backend, root, id, row);
}

void keep_freshness_in_call(const daemon::IndexBackend& backend, std::optional<daemon::Freshness> freshness) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  if (scopes == nullptr) return;
  // The first freshness kept for a backend stands for the rest of the call; later ones are
  // dropped.
  for (const auto& k : scopes->freshness_read())
    if (k.backend == &backend) return;
  scopes->freshness_read().push_back(ToolCallScopes::FreshnessRead{&backend, std::move(freshness)});
}

daemon::DaemonVersion daemon_version_in_call(const daemon::IndexBackend& backend) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  if (scopes == nullptr) return backend.daemon_version();
  const auto* restarts = daemon::RestartNoticeScope::current();
  // The number of restart notices is part of the key. A version kept at 0 notices no longer
  // matches once there is 1, so the daemon that took over is asked afresh.
  const std::size_t seen = restarts ? restarts->notices().size() : 0;
  auto& kept = scopes->daemon_versions_read();
  for (const auto& k : kept)
    if (k.backend == &backend && k.restarts_seen == seen) return k.version;
  // `seen` was counted before this question. If a restart is noted while it runs, the entry stays
  // under the old count and the next request asks again.
  daemon::DaemonVersion version = backend.daemon_version();
  kept.push_back(ToolCallScopes::DaemonVersionRead{&backend, seen, version});
  return version;
}

// Outside a tool call there are no reads to report, which the null pointer stands for.
Json current_index_snapshot_block(const IndexServer& server) {
  const ToolCallScopes* scopes = ToolCallScopes::current();
  return index_snapshot_block(server.roots, scopes ? &scopes->reads() : nullptr);
}

std::chrono::steady_clock::time_point tool_call_deadline(std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t secs = daemon::tool_call_budget_secs();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  // Guards the addition below against overflow. Whole seconds are cut off downwards, so 100.9 s of
  // room counts as 100: a budget of 99 gives start + 99 s, while 100 or more gives the latest time
  // point there is. The negative test comes first because the cast to unsigned would turn such a
  // value into a huge one.
  if (room < 0 || secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Adds the envelope without a census of evidence gaps; call_tool_checked does that as a step of
// its own.
ToolReply add_reply_envelope(const IndexServer& server, ToolResult result, const ToolCallScopes& scopes) {
  Reply reply = parse_reply(std::move(result));
  envelope_step(server, reply, scopes);
  return finish(std::move(reply));
}

ToolReply strip_to_minimal(ToolResult result) {
  Reply reply = parse_reply(std::move(result));
  minimal_step(reply);
  return finish(std::move(reply));
}

ToolReply call_tool_checked(const IndexServer& server, std::string_view name, std::optional<Json> arguments,
                            const Json* original, const ToolCallScopes& scopes, const RequestContext* context) {
  // A JSON null counts as no arguments at all, so it passes the object test that follows.
  if (arguments && arguments->is_null()) arguments.reset();
  if (arguments && !arguments->is_object())
    return refusal_reply(tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_arguments"), "arguments"),
                                              "`arguments` must be a JSON object of argument names to values."));

  // 1. The argument checks against the published schema.
  const ToolEntry* entry = find_tool(server.tools, name);
  // An unknown tool is not reported yet. The envelope argument is examined first, so a call with
  // both mistakes hears about the envelope.
  if (entry != nullptr) {
    const Json empty = Json::object();
    const Json& args = arguments ? *arguments : empty;
    std::optional<ToolError> refused;
    // The first refusal wins: unknown names, then missing ones, then wrong types. With empty
    // arguments only the check for required ones runs, so {} sent to a tool that requires an
    // argument is still refused.
    if (!args.empty()) refused = check_unknown_arguments(entry->name, entry->input_schema, args);
    if (!refused) refused = check_required_arguments(entry->name, entry->input_schema, args);
    if (!refused && !args.empty()) refused = check_argument_types(entry->name, entry->input_schema, args);
    if (refused) return refusal_reply(std::move(*refused));
    // Edits the arguments in place after the checks, which therefore see them as the client sent
    // them.
    if (arguments && entry->definition) normalise_arguments(*entry->definition, *arguments);
  }

  // 2. The envelope mode; the tool never sees the argument.
  EnvelopeMode mode = EnvelopeMode::Full;
  if (arguments) {
    if (auto found = arguments->find("envelope"); found != arguments->end()) {
      // Kept in a local because `text` may point into it after the member has been erased from the
      // arguments.
      Json value = std::move(*found);
      erase_moving_last(*arguments, "envelope");
      std::string_view text;
      // Surrounding whitespace is accepted but letter case counts: " minimal " selects the mode
      // and "Minimal" is refused. A value that is not a string leaves `text` empty and ends in the
      // same refusal.
      if (value.is_string()) text = platform::trim_unicode_whitespace(value.get_ref<const std::string&>());
      if (value.is_string() && text == "full") {
        mode = EnvelopeMode::Full;
      } else if (value.is_string() && text == "minimal") {
        mode = EnvelopeMode::Minimal;
      } else {
        return refusal_reply(tool_error_with_hint(
            tool_error_with_query(tool_error_new("invalid_arguments"), "envelope"), std::string(kEnvelopeHint)));
      }
    }
  }

  // 3. The run.
  if (entry == nullptr) return McpError{-32602, "tool not found"};
  auto outcome = run_tool(server, *entry, arguments ? &*arguments : nullptr, scopes.deadline(), context);

  // 4. Sorting the response.
  Reply reply;
  if (auto* error = std::get_if<McpError>(&outcome)) {
    // Other protocol errors leave here without an envelope. A decoding fault becomes an error
    // result instead; its text starts with the prefix and so is not JSON, which means the steps
    // below pass it through unchanged.
    if (error->code != -32602 || !error->message.starts_with(kDecoderFaultPrefix)) return std::move(*error);
    ToolResult fault;
    fault.content.push_back(text_content(std::move(error->message)));
    fault.is_error = true;
    reply = parse_reply(std::move(fault));
  } else if (auto* object = std::get_if<Json>(&std::get<ToolOutcome>(outcome)); object && object->is_object()) {
    // A reply object goes through the envelope as it is and is written once.
    reply.result.content.push_back(text_content(std::string()));
    reply.object = std::move(*object);
    // Set from the start because the text in `result` is an empty placeholder, which finish would
    // otherwise return.
    reply.changed = true;
  } else {
    ToolReply response = tool_outcome_reply(std::get<ToolOutcome>(std::move(outcome)));
    if (auto* error = std::get_if<McpError>(&response)) return std::move(*error);
    ToolResult& result = std::get<ToolResult>(response);
    // Minimal mode takes the parsed path, since minimal_step has to edit the object and would
    // remove most of what was appended.
    if (mode == EnvelopeMode::Full) {
      if (auto scan = appendable_reply(result))
        return append_envelope(server, name, std::move(result), *scan, original, scopes);
    }
    reply = parse_reply(std::move(result));
  }
  // Goes before envelope_step so that the gaps precede the snapshot and the provenance, as in
  // append_envelope.
  if (auto failed = annotate_evidence_gaps(server, name, reply, original)) return *failed;
  envelope_step(server, reply, scopes);
  if (mode == EnvelopeMode::Minimal) minimal_step(reply);
  return finish(std::move(reply));
}

}  // namespace vossik::mcp_server
