/*
 * Lists what a file imports and which files import it, one page at a time, for a target given as a
 * path or as a symbol id. Either form is first reduced to a backend, a project name and an indexed
 * path, after which the same code serves both. A snapshot token read before the pages ties cursors
 * to the state of the index. The two directions are queried separately but share one offset and
 * page size, and only the requested ones appear in the reply.
 */
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "encoding/tool_replies/outline_import_pages_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/refactor/refactor_texts_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct GetDependenciesArgs {
  // Holds either form of the argument; the handler works from its text, so a numeric id and the
  // same digits sent as a string are treated alike.
  SymbolIdOrString target;
  std::string direction = "both";
  // Zero asks for totals without rows. Values above the page cap are lowered, not refused.
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
  std::optional<std::string> project;
};

namespace {

// With `limit` 500 a page holds at most 200 rows, and the cursor is computed from that 200 rather
// than the 500.
constexpr std::uint64_t kPageCap = 200;

// An optional sign and ASCII digits whose value fits a signed 64-bit
// integer; anything else is a path.
std::optional<std::int64_t> symbol_id_target(std::string_view target) {
  // Only one sign is removed, so "+-5" still has a non-digit and counts as a path.
  std::string_view digits = target;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The check for empty digits covers both an empty target and a lone sign, and it is what makes
  // `target.front()` valid further down.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a minus but no plus.
  std::string_view number = target.front() == '+' ? digits : target;
  // "+42" gives 42 and "-5" gives -5. "9223372036854775808" is one above the largest signed 64-bit
  // value, so from_chars reports an error and the text is treated as a path. A file named just
  // "2024" is read as an id.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Whether the routed path names a directory inside the project. A path that
// leaves the root is never looked at.
bool is_project_directory(const std::filesystem::path& root, const std::string& relative) {
  // Resolving against the root comes first, so a path that fails to resolve is answered with false
  // without touching the disk.
  auto resolved = safe_resolve(root, relative);
  if (!resolved) return false;
  std::error_code ec;
  // The overload with an error code returns false on a failed probe instead of throwing, so an
  // unreadable path gets the ordinary not-indexed hint.
  return std::filesystem::is_directory(*resolved, ec);
}

// The common form of both target kinds. The shared pointer keeps the backend alive after the
// routing result it came from has gone.
struct DependencyTarget {
  std::shared_ptr<daemon::IndexBackend> backend;
  std::string project;
  std::string path;  // as the index knows it
  // Also tells the handler which kind of target it has: empty for a symbol id, whose path came
  // from the index and needs no check.
  std::optional<std::filesystem::path> root;  // path targets only: probed for existence
};

// An id is routed by the `project` argument alone, since a number says nothing about its project.
// A path may also be routed by its own absolute location.
Result<DependencyTarget, ToolError> resolve_target(const ToolCall& call, const std::string& target,
                                                   const std::optional<std::string>& project) {
  if (auto id = symbol_id_target(target)) {
    auto routed = route_project(call.server, project);
    if (!routed.ok()) return std::move(routed).error();
    auto row = routed.value().backend->get_symbol(*id);
    // A failed lookup is not a missing symbol: the agent would drop a live id.
    if (!row.ok()) return map_daemon_call_error(row.error());
    // Uses the target's own text for the error, so the agent sees the id exactly as it was sent,
    // sign included.
    if (!row.value())
      return tool_error_with_hint(tool_error_with_query(tool_error_new("symbol_not_found"), target),
                                  texts::kDependencyTargetNotFoundHint);
    RoutedProject& r = routed.value();
    // The path comes from the symbol's row, so from here on the question is about the whole file,
    // not the symbol.
    return DependencyTarget{std::move(r.backend), std::move(r.name), std::move(row.value()->path), std::nullopt};
  }
  auto routed = route_absolute_path(call.server, project, target);
  if (!routed.ok()) return std::move(routed).error();
  RoutedPath& r = routed.value();
  return DependencyTarget{std::move(r.backend), std::move(r.project), std::move(r.path), std::move(r.root)};
}

// The target is resolved before `direction` is checked, so a call with both wrong reports the
// target. The first failing query ends the call: with "both", an error from the importers discards
// imports already fetched.
ToolOutcome get_dependencies_handler(const ToolCall& call, const GetDependenciesArgs& args) {
  const std::string& target = args.target.text;
  auto resolved = resolve_target(call, target, args.project);
  if (!resolved.ok()) return std::move(resolved).error();
  DependencyTarget& t = resolved.value();
  daemon::IndexBackend& backend = *t.backend;

  const std::string& direction = args.direction;
  if (direction != "both" && direction != "in" && direction != "out")
    return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_direction"), direction),
                                texts::kInvalidDirectionHint);
  // Phrased as exclusions so that "both" switches on the two flags: "in" leaves only the importers
  // and "out" only the imports. This relies on the check above having refused other values.
  const bool want_out = direction != "in";
  const bool want_in = direction != "out";

  // Without this probe, a path unknown to the index could look like a file that has no imports.
  // The empty second argument asks for no particular spans, as only `file_found` is used.
  if (t.root) {
    // A failed probe refuses nothing: the lists are read as for an indexed file.
    auto probe = backend.symbols_overlapping(t.path, {});
    if (probe.ok() && !probe.value().file_found)
      return tool_error_with_hint(tool_error_with_query(tool_error_new("path_not_indexed"), target),
                                  is_project_directory(*t.root, t.path) ? texts::kDirectoryTargetHint
                                                                        : texts::kPathNotIndexedHint);
  }

  // Read once, before the pages, so the incoming cursor is checked and the outgoing ones are
  // written against the same token.
  const std::optional<std::string> token = read_snapshot_token(backend, t.project);
  auto offset = decode_page_cursor(args.cursor, token);
  if (auto* refused = std::get_if<ToolError>(&offset)) return std::move(*refused);
  // The one offset applies to both lists. With a cursor at 50 and direction "both", the imports
  // and the importers are each read from row 50.
  const std::uint64_t start = std::get<std::uint64_t>(offset);
  const std::uint64_t page_size = std::min(args.limit, kPageCap);

  std::optional<ImportPageRecord> imports;
  if (want_out) {
    auto page = backend.imports_of(t.path, page_size, start);
    if (!page.ok()) return map_daemon_call_error(page.error());
    // The record is created only for a requested direction; leaving it empty is what keeps that
    // list out of the reply.
    imports.emplace();
    imports->total = page.value().total;
    imports->results = std::move(page.value().rows);
    imports->next_cursor = encode_page_cursor(start, page_size, imports->total, token);
  }
  std::optional<ImportPageRecord> importers;
  if (want_in) {
    auto page = backend.importers_of_file(t.path, page_size, start);
    if (!page.ok()) return map_daemon_call_error(page.error());
    daemon::ImportersReply& reply = page.value();
    importers.emplace();
    importers->total = reply.total;
    importers->results = std::move(reply.rows);
    importers->next_cursor = encode_page_cursor(start, page_size, importers->total, token);
    // Carries the dropped candidates along with a text that explains them, because the total alone
    // would read as a complete count.
    if (reply.scope_ambiguity)
      importers->scope_ambiguity = ScopeAmbiguityBlock{std::move(*reply.scope_ambiguity),
                                                       std::string(texts::kScopeAmbiguitySemantics)};
    // Separates "nothing was dropped" from "not reported": without this marker a total of 0 would
    // look like a measured one.
    if (reply.scope_unmeasured) importers->scope_ambiguity_unavailable = std::string(texts::kScopeAmbiguityUnavailable);
  }

  std::string text;
  text.reserve(128);
  // Writes into `text`, so the string may be moved out only after the object has been closed.
  CompactWriter w(text);
  w.begin_object();
  // A direction that was not requested has no key in the object, whereas a requested one with no
  // rows still has its block.
  if (imports) write_import_rows(w, "imports", &*imports);
  if (importers) write_import_rows(w, "importers", &*importers);
  w.end_object();
  return reply_outcome(tool_text_reply(std::move(text)));
}

}  // namespace

// The defaults given here repeat those in the struct. `project` is trimmed, while `direction` is
// not and must match exactly.
const ToolDefinition& get_dependencies_tool() {
  static const ToolDefinition tool = define_tool<GetDependenciesArgs, &get_dependencies_handler>(
      "get_dependencies",
      "Understand what a file imports and what imports it — use INSTEAD OF `grep` for `import`/`use`/`require` "
      "statements. For a path target, returns the imports the file declares (`out`) and the files that import the "
      "same module name (`in`); `direction` is \"in\", \"out\" or \"both\" (default). For a `symbol_id` target it "
      "first resolves the symbol's file, then applies the same logic. Absolute paths route to the owning project; "
      "`symbol_id` targets resolve within the explicit `project` argument (default \"primary\"). A path the index "
      "has never seen returns a structured `path_not_indexed` error; directories are NOT valid targets — pass a file "
      "path. An indexed file that simply has no imports is a normal, empty success. `limit=0` returns the counts "
      "only.",
      required<&GetDependenciesArgs::target>("target", "Path or symbol_id (numeric)."),
      defaulted<&GetDependenciesArgs::direction>("direction", "both", "\"in\" | \"out\" | \"both\" (default)."),
      defaulted<&GetDependenciesArgs::limit>("limit", 50),
      optional<&GetDependenciesArgs::cursor>("cursor"),
      optional<&GetDependenciesArgs::project>(
          "project",
          "Override routing. For a path target, an absolute `target` auto-routes to the owning project; a "
          "relative one defaults to primary. For a symbol_id target, this picks the project that owns the id "
          "(default \"primary\").").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
