// A scripted index backend for the navigation tools' tests: each operation
// a test needs is a function it sets; the others fail. Every scripted call is
// logged, so a test can tell which index calls a tool made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "git/git_test_support.hpp"
#include "main/index_server_internal.hpp"
#include "support/project_slots_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::mcp_server::testing {

using namespace vossik::daemon;

// Each scripted operation is a pair: an `on_...` function the test may set, and the override that
// first appends its own name to `calls`, then forwards the arguments to that function or returns
// an Error naming the operation. Operations without an `on_...` member return their Error straight
// away and leave no trace in `calls`, so their absence from the log does not prove that a tool
// left them alone.
class ScriptedBackend : public daemon::IndexBackend {
 public:
  // Holds method names in call order, without arguments. The name goes in before the handler runs,
  // so a call that ends in an Error is logged too. A test that cares about arguments has to check
  // or capture them inside its handler.
  std::vector<std::string> calls;
  // A test may assign another value before the call; the override returns whatever is here at that
  // moment. It does not affect `is_daemon_backed`, which stays false.
  DaemonVersion version = NoDaemon{};

  bool is_daemon_backed() const override { return false; }
  DaemonVersion daemon_version() const override { return version; }
  // With no hook and no log entry, a tool reaching this shows up only through the error text,
  // which is why the text carries the operation's name.
  Result<Stats> stats() override { return Error("not scripted: stats"); }
  Result<ExplainDependencyResp> explain_dependency(std::int64_t, std::int64_t, bool) override { return Error("not scripted: explain_dependency"); }
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t>, std::uint32_t, std::string, std::uint64_t) override { return Error("not scripted: change_impact"); }
  std::function<Result<HandleResolution>(std::string path, std::string identity_name, std::string kind, std::string fingerprint)> on_resolve_symbol_identity;
  Result<HandleResolution> resolve_symbol_identity(std::string path, std::string identity_name, std::string kind, std::string fingerprint) override {
    calls.push_back("resolve_symbol_identity");
    // The test for a set handler comes first because calling an empty std::function throws
    // std::bad_function_call. With it, an unscripted call turns into an ordinary Error that the
    // tool has to handle like any other backend failure.
    if (on_resolve_symbol_identity) return on_resolve_symbol_identity(std::move(path), std::move(identity_name), std::move(kind), std::move(fingerprint));
    return Error("not scripted: resolve_symbol_identity");
  }
  // The nested type lets a handler give three different answers: an Error, a successful but empty
  // optional, or a successful value. Tools may treat the first two differently, so a script should
  // pick the one it means.
  std::function<Result<std::optional<PathClaims>>(std::vector<std::string> paths)> on_path_claims;
  Result<std::optional<PathClaims>> path_claims(std::vector<std::string> paths) override {
    calls.push_back("path_claims");
    if (on_path_claims) return on_path_claims(std::move(paths));
    return Error("not scripted: path_claims");
  }
  Result<std::optional<PartialSources>> partial_sources() override { return Error("not scripted: partial_sources"); }
  // The handler runs anew on each call, so one that keeps a counter can return a different
  // revision the second time and so imitate an index that changes while a tool is working.
  std::function<Result<std::optional<ContentRevision>>()> on_read_content_revision;
  Result<std::optional<ContentRevision>> read_content_revision() override {
    calls.push_back("read_content_revision");
    if (on_read_content_revision) return on_read_content_revision();
    return Error("not scripted: read_content_revision");
  }
  Result<std::optional<Freshness>> index_freshness() override { return Error("not scripted: index_freshness"); }
  Result<std::optional<std::int64_t>> read_epoch() override { return Error("not scripted: read_epoch"); }
  Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t) override { return Error("not scripted: safe_delete"); }
  Result<std::optional<CheckRenameResp>> check_rename(std::int64_t, std::string) override { return Error("not scripted: check_rename"); }
  Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string>, std::optional<std::string>, bool, std::uint64_t) override { return Error("not scripted: resolution_gaps"); }
  Result<std::vector<FileResolution>> index_health(std::uint64_t) override { return Error("not scripted: index_health"); }
  // This hook serves `search_symbols` alone. The `_ex` operation below has its own hook and its
  // own log name, and neither falls back to the other, so a test must script the one its tool
  // really calls.
  std::function<Result<SymbolPage>(std::string query, std::optional<std::string> kind, std::optional<std::string> lang, std::optional<std::string> path_glob, std::uint64_t limit, std::uint64_t offset)> on_search_symbols;
  Result<SymbolPage> search_symbols(std::string query, std::optional<std::string> kind, std::optional<std::string> lang, std::optional<std::string> path_glob, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("search_symbols");
    if (on_search_symbols) return on_search_symbols(std::move(query), std::move(kind), std::move(lang), std::move(path_glob), std::move(limit), std::move(offset));
    return Error("not scripted: search_symbols");
  }
  // Takes the same six arguments as `on_search_symbols` but answers a `SymbolSearch` instead of a
  // `SymbolPage`, so a handler written for one cannot be assigned to the other unless its return
  // type converts.
  std::function<Result<SymbolSearch>(std::string query, std::optional<std::string> kind, std::optional<std::string> lang, std::optional<std::string> path_glob, std::uint64_t limit, std::uint64_t offset)> on_search_symbols_ex;
  Result<SymbolSearch> search_symbols_ex(std::string query, std::optional<std::string> kind, std::optional<std::string> lang, std::optional<std::string> path_glob, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("search_symbols_ex");
    if (on_search_symbols_ex) return on_search_symbols_ex(std::move(query), std::move(kind), std::move(lang), std::move(path_glob), limit, offset);
    return Error("not scripted: search_symbols_ex");
  }
  // An id that does not exist is scripted as a successful empty optional. Returning an Error
  // instead, or leaving the hook unset, stands for a backend that failed.
  std::function<Result<std::optional<SymbolRow>>(std::int64_t id)> on_get_symbol;
  Result<std::optional<SymbolRow>> get_symbol(std::int64_t id) override {
    calls.push_back("get_symbol");
    if (on_get_symbol) return on_get_symbol(std::move(id));
    return Error("not scripted: get_symbol");
  }
  // As with `on_get_symbol`, a line without a symbol is an empty optional inside a successful
  // Result, not an Error.
  std::function<Result<std::optional<SymbolRow>>(std::string path, std::uint32_t line)> on_symbol_at;
  Result<std::optional<SymbolRow>> symbol_at(std::string path, std::uint32_t line) override {
    calls.push_back("symbol_at");
    if (on_symbol_at) return on_symbol_at(std::move(path), std::move(line));
    return Error("not scripted: symbol_at");
  }
  std::function<Result<std::vector<std::string>>(std::string query, std::uint64_t n)> on_similar_symbol_names;
  Result<std::vector<std::string>> similar_symbol_names(std::string query, std::uint64_t n) override {
    calls.push_back("similar_symbol_names");
    if (on_similar_symbol_names) return on_similar_symbol_names(std::move(query), std::move(n));
    return Error("not scripted: similar_symbol_names");
  }
  std::function<Result<FileListPage>(std::string path_glob, std::uint64_t limit, std::uint64_t offset)> on_list_files;
  Result<FileListPage> list_files(std::string path_glob, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("list_files");
    // The strings and optionals are moved on because the override owns its by-value parameters and
    // does not use them again. For the integers std::move is just a copy, so the overrides that
    // pass them plainly behave the same.
    if (on_list_files) return on_list_files(std::move(path_glob), std::move(limit), std::move(offset));
    return Error("not scripted: list_files");
  }
  std::function<Result<SymbolPage>(std::string path, bool top_level_only, std::uint64_t limit, std::uint64_t offset)> on_file_outline;
  Result<SymbolPage> file_outline(std::string path, bool top_level_only, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("file_outline");
    if (on_file_outline) return on_file_outline(std::move(path), top_level_only, limit, offset);
    return Error("not scripted: file_outline");
  }
  // The handler sees the resolution filter and the paging values exactly as the tool passed them.
  // Nothing here filters or cuts the rows, so a handler that ignores `limit` can hand back more
  // rows than were asked for.
  std::function<Result<RefsReply>(std::int64_t symbol_id, bool include_definition, bool exclude_tests, std::optional<daemon::ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset)> on_find_references;
  Result<RefsReply> find_references(std::int64_t symbol_id, bool include_definition, bool exclude_tests, std::optional<daemon::ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("find_references");
    if (on_find_references) return on_find_references(std::move(symbol_id), std::move(include_definition), std::move(exclude_tests), std::move(resolution), std::move(limit), std::move(offset));
    return Error("not scripted: find_references");
  }
  // The signature is that of `on_find_references` without `include_definition`, so the booleans do
  // not line up: the second argument here is `exclude_tests`.
  std::function<Result<CallersReply>(std::int64_t symbol_id, bool exclude_tests, std::optional<daemon::ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset)> on_find_callers;
  Result<CallersReply> find_callers(std::int64_t symbol_id, bool exclude_tests, std::optional<daemon::ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("find_callers");
    if (on_find_callers) return on_find_callers(std::move(symbol_id), std::move(exclude_tests), std::move(resolution), std::move(limit), std::move(offset));
    return Error("not scripted: find_callers");
  }
  std::function<Result<CalleesPage>(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit, std::uint64_t offset)> on_find_callees;
  Result<CalleesPage> find_callees(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("find_callees");
    if (on_find_callees) return on_find_callees(std::move(symbol_id), std::move(include_unresolved), std::move(limit), std::move(offset));
    return Error("not scripted: find_callees");
  }
  Result<ImportPage> imports_of(std::string, std::uint64_t, std::uint64_t) override { return Error("not scripted: imports_of"); }
  Result<ImportPage> importers_of(std::string, std::uint64_t, std::uint64_t) override { return Error("not scripted: importers_of"); }
  Result<ImportersReply> importers_of_file(std::string, std::uint64_t, std::uint64_t) override { return Error("not scripted: importers_of_file"); }
  std::function<Result<TextHitPage>(std::string query, std::optional<std::string> lang, std::optional<std::string> path_glob, std::optional<std::string> category, std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset)> on_search_text;
  Result<TextHitPage> search_text(std::string query, std::optional<std::string> lang, std::optional<std::string> path_glob, std::optional<std::string> category, std::uint32_t context_tokens, std::uint64_t limit, std::uint64_t offset) override {
    calls.push_back("search_text");
    if (on_search_text) return on_search_text(std::move(query), std::move(lang), std::move(path_glob), std::move(category), context_tokens, limit, offset);
    return Error("not scripted: search_text");
  }
  // An empty optional is a successful answer with no text, which differs from the Error given when
  // no handler is set.
  std::function<Result<std::optional<std::string>>(std::string path, std::uint32_t start_line, std::uint32_t end_line, std::uint32_t context_lines)> on_read_span;
  Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start_line, std::uint32_t end_line, std::uint32_t context_lines) override {
    calls.push_back("read_span");
    if (on_read_span) return on_read_span(std::move(path), start_line, end_line, context_lines);
    return Error("not scripted: read_span");
  }
  Result<std::vector<FileRow>> entry_points() override { return Error("not scripted: entry_points"); }
  Result<std::vector<ReferencedSymbol>> top_referenced_symbols(std::uint64_t) override { return Error("not scripted: top_referenced_symbols"); }
  Result<std::vector<RankedSymbol>> repo_map(std::vector<std::int64_t>, std::uint64_t) override { return Error("not scripted: repo_map"); }
  std::function<Result<FileOverlap>(std::string path, std::vector<LineRange> ranges)> on_symbols_overlapping;
  Result<FileOverlap> symbols_overlapping(std::string path, std::vector<LineRange> ranges) override {
    calls.push_back("symbols_overlapping");
    if (on_symbols_overlapping) return on_symbols_overlapping(std::move(path), std::move(ranges));
    return Error("not scripted: symbols_overlapping");
  }
  Result<Health> health() override { return Error("not scripted: health"); }
  Result<std::optional<ResolveProgress>> resolve_progress() override { return Error("not scripted: resolve_progress"); }
  Result<SymbolNames> symbol_names(std::string) override { return Error("not scripted: symbol_names"); }

  // Compares whole names, so `search_symbols` does not count `search_symbols_ex`. With calls
  // get_symbol, search_symbols, get_symbol, count("get_symbol") adds 1, 0 and 1 and returns 2. A
  // misspelled name, or one of the operations that are not logged, gives 0, so a check for zero
  // calls needs the exact name of a scripted operation.
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == method;
    return n;
  }
};

// A server whose projects are the given attached backends, each rooted at
// `/roots/<name>` unless a root is given.
inline void attach_project(IndexServer& server, const std::string& name, std::shared_ptr<daemon::IndexBackend> backend,
                           std::filesystem::path root = {}) {
  // For the name `lib` this gives `/roots/lib`. The directory is not created, which suits scripted
  // backends; a project on disk must pass its real root.
  if (root.empty()) root = std::filesystem::path("/roots") / name;
  ProjectSlot slot = new_attach_slot();
  // The slot is put into its attached state before the server gets it, so tools find the project
  // ready. A slot left as `new_attach_slot` returns it stands for a project that is still
  // attaching.
  set_attach_state(slot, Attached{std::move(backend)});
  // Plain assignment by key: attaching a second backend under the same name replaces the slot and
  // the root of the first.
  server.projects[name] = slot;
  server.roots[name] = root;
  // The name `primary` is special: it alone also sets the server's own root. A server built
  // without such a project keeps whatever root it started with.
  if (name == "primary") server.root = root;
}

// Fills only the fields set below; the rest keep the defaults of `SymbolRow`. Leaving out
// `end_line` makes a one-line symbol.
inline SymbolRow symbol_row(std::int64_t id, std::string name, std::string kind, std::string path,
                            std::uint32_t start_line, std::uint32_t end_line = 0) {
  SymbolRow r;
  r.id = id;
  r.name = std::move(name);
  r.kind = std::move(kind);
  // Fixed whatever the path says, so a test that needs another language has to change the returned
  // row.
  r.lang = "python";
  r.path = std::move(path);
  r.start_line = start_line;
  r.end_line = end_line ? end_line : start_line;
  return r;
}

// A project on disk, indexed by the real index run, served in-process by a
// `LocalIndex` as the MCP server serves a project without a daemon.
class IndexedFixture {
 public:
  // Writes all the files first and indexes once afterwards, so `open` can be called as soon as the
  // constructor returns. A failed index run throws out of the constructor, and no half-built
  // fixture is left for a test to use.
  explicit IndexedFixture(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& stem = "vossik-nav")
      : tree_(stem) {
    // The project sits in a subdirectory of the temporary tree, so its root is not the tree's own
    // top directory.
    root_ = tree_.path() / "proj";
    std::filesystem::create_directories(root_);
    for (const auto& [rel, text] : files) write(rel, text);
    reindex();
  }
  const std::filesystem::path& root() const { return root_; }
  // The one place that fixes where the index lives. `reindex` writes to it and `open` reads from
  // it, so both must go on using this method.
  std::filesystem::path db() const { return root_ / ".vossik" / "index.db"; }

  // Changes the file on disk only. The index keeps describing the earlier text until `reindex`
  // runs, so a test can choose when the change becomes visible.
  void write(const std::string& rel, const std::string& text) { testing_git::write_file(root_ / rel, text); }

  // Opens the same database file on each call, so a second call works on the existing index and
  // not on a new one. The connection is a local and is gone when the method returns. Errors are
  // thrown, which stops the test here and not later at some puzzling row count.
  void reindex() {
    auto conn = indexer::db::open_index_db(db());
    if (!conn.ok()) throw std::runtime_error("open index: " + conn.error().one_line());
    auto run = indexer::pipeline::index_path(conn.value(), root_, plugins::builtin_extractors(), nullptr, nullptr);
    if (!run.ok()) throw std::runtime_error("index run: " + run.error().one_line());
  }

  // Each call opens another local index over the same database and root. The caller shares
  // ownership of it through the pointer; the fixture keeps no reference of its own.
  std::shared_ptr<daemon::IndexBackend> open() const {
    auto index = daemon::open_local_index(db(), root_);
    if (!index.ok()) throw std::runtime_error("open_local_index: " + index.error().one_line());
    return index.value();
  }

 private:
  // Declared before `root_` so that it is built first and destroyed last; the constructor derives
  // `root_` from its path.
  testing_git::TempTree tree_;
  std::filesystem::path root_;
};

// Keeps two kinds of failure apart. When the call is refused at protocol level, `mcp_error` is
// set, `is_error` stays false, `text` is empty and `body` is null. When the tool itself refuses,
// `is_error` is true and `body` holds its JSON. A test that expects a protocol error therefore has
// to look at `mcp_error`.
struct ToolAnswer {
  bool is_error = false;
  std::optional<McpError> mcp_error;
  std::string text;  // the one text item
  // The ordered type keeps the keys in the order they were sent, which lets tests check which key
  // comes last.
  nlohmann::ordered_json body;
};

// The arguments as a call hands them to the decoder, trimmed by the
// argument checker.
inline nlohmann::ordered_json checked_arguments(const ToolEntry& entry, nlohmann::ordered_json args) {
  // An entry without a definition has nothing to check against, so its arguments pass through
  // unchanged. `args` is the function's own copy, so the caller's JSON is not altered.
  if (entry.definition) normalise_arguments(*entry.definition, args);
  return args;
}

// Runs one tool through the catalogue's decoder and handler, as a call
// reaches it.
inline ToolAnswer run_tool(const IndexServer& server, std::string_view tool, const nlohmann::ordered_json& args) {
  // Built on the first call and shared by all later ones. Because it lives until the program ends,
  // the `entry` pointer taken from it below stays valid.
  static const std::vector<ToolEntry> entries = tool_catalog();
  const ToolEntry* entry = nullptr;
  // The loop runs to the end without a break, so if two entries had the same name the last would
  // be used.
  for (const auto& e : entries)
    if (e.name == tool) entry = &e;
  // A misspelled tool name is a mistake in the test, so it throws and does not come back looking
  // like a tool's refusal.
  if (!entry) throw std::runtime_error("no tool " + std::string(tool));
  // Kept in a named local because `call_tool` gets its address; the object has to live until that
  // call returns.
  const nlohmann::ordered_json checked = checked_arguments(*entry, args);
  // The deadline is one minute from now on the steady clock, which changes to the system time do
  // not move.
  ToolReply reply = call_tool(server, *entry, &checked, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ToolAnswer out;
  // Checked before the tool result: a protocol error has no content to read, and the std::get
  // below would throw on it.
  if (auto* error = std::get_if<McpError>(&reply)) {
    out.mcp_error = *error;
    return out;
  }
  const ToolResult& result = std::get<ToolResult>(reply);
  out.is_error = result.is_error;
  // Uses `at`, so a reply without a first content item, or without a text in it, throws here.
  out.text = result.content.at(0).at("text").get<std::string>();
  // The text must itself be JSON, for refusals as well as for answers; plain text would make the
  // parse throw and fail the test.
  out.body = nlohmann::ordered_json::parse(out.text);
  return out;
}

}  // namespace vossik::mcp_server::testing
