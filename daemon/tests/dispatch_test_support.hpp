// A backend that records the arguments each operation received as one line
// of text and answers canned records, for the dispatcher's tests.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "vossik/daemon/index_backend.hpp"

namespace vossik::daemon::testing {

// Turns each backend call into one readable line and gives back a reply fixed in advance, so a
// dispatcher can be checked without an index. The show overloads render single arguments,
// call_line joins them behind the operation's name, and the overrides of RecordingBackend pass
// that line to note, which appends it to calls. Only then do they produce their reply, some from
// public fields that a test can set beforehand, the others from constants or empty records. The
// lines stand in the order the calls arrived, so a test can compare both the arguments and the
// sequence.
inline std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
// The quotes keep a text apart from a missing value: the string - prints as '-', while an empty
// optional prints a bare -.
inline std::string show(const std::string& v) { return "'" + v + "'"; }
// A string literal passed to show lands here, because pointer to bool is a standard conversion and
// beats the one to std::string; it would print true. Pass text as std::string.
inline std::string show(bool v) { return v ? "true" : "false"; }
// The integer overloads match exact types. A plain int converts equally well to each of them and
// to bool, so the call is ambiguous and does not compile.
inline std::string show(std::uint64_t v) { return std::to_string(v); }
inline std::string show(std::uint32_t v) { return std::to_string(v); }
inline std::string show(std::int64_t v) { return std::to_string(v); }
// Elements are joined by a comma without a space, since a space separates the arguments of a call.
// The values 3 and -1 give [3,-1], and an empty list gives [].
inline std::string show(const std::vector<std::int64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v[i]);
  }
  return out + "]";
}
inline std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    // Uses the single string form, so a and b give ['a','b'] and a list holding one empty text,
    // [''], differs from an empty list, [].
    out += show(v[i]);
  }
  return out + "]";
}
// Each range becomes a pair in parentheses, so the ranges 3 to 7 and 9 to 9 give [(3,7),(9,9)].
inline std::string show(const std::vector<LineRange>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("({},{})", v[i].start, v[i].end);
  }
  return out + "]";
}
inline std::string show(const std::optional<ResolutionFilter>& v) {
  if (!v) return "-";
  // Printed without quotes, unlike a string argument. Whatever is not Resolved comes out as
  // name_fallback, so a further enumerator would need its own case here.
  return *v == ResolutionFilter::Resolved ? "resolved" : "name_fallback";
}

// A new show overload for a standard type must be declared above this template: argument-dependent
// lookup at instantiation searches the namespaces of the argument types, not this one.
template <class... A>
std::string call_line(const char* name, const A&... args) {
  std::string out = std::string(name) + "(";
  bool first = true;
  ((out += first ? "" : " ", out += show(args), first = false), ...);
  return out + ")";
}

class RecordingBackend : public IndexBackend {
 public:
  // Nothing in the class clears this, so lines add up over the object's life.
  std::vector<std::string> calls;
  RefsReply refs;
  CallersReply callers;
  // Set it to nullopt to have read_span answer without a text.
  std::optional<std::string> span_text = std::string("span");
  std::optional<std::string> first_index;

  // Leaves no line in calls, like the two overrides below, so asking it does not disturb an
  // expected sequence.
  std::optional<std::string> first_index_progress() override { return first_index; }

  bool is_daemon_backed() const override { return false; }
  DaemonVersion daemon_version() const override { return NoDaemon{}; }
  // The comma operator runs note first, drops its void result and makes the record on its right
  // the return value.
  Result<Stats> stats() override { return note("stats()"), Stats{}; }
  Result<ExplainDependencyResp> explain_dependency(std::int64_t from, std::int64_t to, bool reverse) override {
    return note(call_line("explain_dependency", from, to, reverse)), ExplainDependencyResp{};
  }
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth,
                                         std::string role_filter, std::uint64_t limit) override {
    return note(call_line("change_impact", seeds, max_depth, role_filter, limit)), ChangeImpactResp{};
  }
  Result<HandleResolution> resolve_symbol_identity(std::string path, std::string name, std::string kind,
                                                   std::string fingerprint) override {
    return note(call_line("resolve_symbol_identity", path, name, kind, fingerprint)), HandleResolution{"missing", std::nullopt, std::nullopt, {}};
  }
  Result<std::optional<PathClaims>> path_claims(std::vector<std::string> paths) override {
    note(call_line("path_claims", paths));
    // The optional type is spelled out so that the Result is built from an empty optional: the
    // call worked and there is nothing to report.
    return std::optional<PathClaims>();
  }
  Result<std::optional<PartialSources>> partial_sources() override {
    note("partial_sources()");
    return std::optional<PartialSources>();
  }
  Result<std::optional<ContentRevision>> read_content_revision() override {
    note("read_content_revision()");
    return std::optional<ContentRevision>();
  }
  Result<std::optional<Freshness>> index_freshness() override {
    note("index_freshness()");
    return std::optional<Freshness>();
  }
  Result<std::optional<std::int64_t>> read_epoch() override {
    note("read_epoch()");
    // Holds a number, unlike the empty optionals around it, and a negative one, so a lost sign or
    // a default of 0 would show in the answer.
    return std::optional<std::int64_t>(-7);
  }
  Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t id) override {
    note(call_line("safe_delete", id));
    return std::optional<SafeDeleteResp>();
  }
  Result<std::optional<CheckRenameResp>> check_rename(std::int64_t id, std::string new_name) override {
    note(call_line("check_rename", id, new_name));
    return std::optional<CheckRenameResp>();
  }
  Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string> lang, std::optional<std::string> glob,
                                             bool exclude_tests, std::uint64_t limit) override {
    return note(call_line("resolution_gaps", lang, glob, exclude_tests, limit)), ResolutionGapsResp{};
  }
  Result<std::vector<FileResolution>> index_health(std::uint64_t limit) override {
    return note(call_line("index_health", limit)), std::vector<FileResolution>{};
  }
  Result<SymbolPage> search_symbols(std::string q, std::optional<std::string> kind, std::optional<std::string> lang,
                                    std::optional<std::string> glob, std::uint64_t limit,
                                    std::uint64_t offset) override {
    // Arguments are told apart by position alone, and a missing filter keeps its place as -:
    // search_symbols('foo' - 'py' - 20 0) has a lang but neither kind nor glob.
    return note(call_line("search_symbols", q, kind, lang, glob, limit, offset)), SymbolPage{};
  }
  Result<SymbolSearch> search_symbols_ex(std::string q, std::optional<std::string> kind,
                                         std::optional<std::string> lang, std::optional<std::string> glob,
                                         std::uint64_t limit, std::uint64_t offset) override {
    // The argument list equals that of search_symbols, so only the recorded name tells which of
    // the two was called.
    return note(call_line("search_symbols_ex", q, kind, lang, glob, limit, offset)), SymbolSearch{};
  }
  Result<std::optional<SymbolRow>> get_symbol(std::int64_t id) override {
    note(call_line("get_symbol", id));
    return std::optional<SymbolRow>();
  }
  Result<std::vector<std::optional<SymbolRow>>> get_symbols(std::vector<std::int64_t> ids) override {
    note(call_line("get_symbols", ids));
    // One empty row per requested id, duplicates included: ids 4, 9, 4 give three rows, and no ids
    // give an empty list.
    return std::vector<std::optional<SymbolRow>>(ids.size());
  }
  Result<std::optional<SymbolRow>> symbol_at(std::string path, std::uint32_t line) override {
    note(call_line("symbol_at", path, line));
    return std::optional<SymbolRow>();
  }
  Result<std::vector<std::string>> similar_symbol_names(std::string q, std::uint64_t n) override {
    // Both names come back whatever n is, even for 0 or 1; the limit is seen only in the recorded
    // line.
    return note(call_line("similar_symbol_names", q, n)), std::vector<std::string>{"a", "b"};
  }
  Result<FileListPage> list_files(std::string glob, std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("list_files", glob, limit, offset)), FileListPage{};
  }
  Result<SymbolPage> file_outline(std::string path, bool top, std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("file_outline", path, top, limit, offset)), SymbolPage{};
  }
  Result<RefsReply> find_references(std::int64_t id, bool def, bool exclude_tests,
                                    std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                    std::uint64_t offset) override {
    return note(call_line("find_references", id, def, exclude_tests, resolution, limit, offset)), refs;
  }
  Result<CallersReply> find_callers(std::int64_t id, bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                    std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("find_callers", id, exclude_tests, resolution, limit, offset)), callers;
  }
  Result<CalleesPage> find_callees(std::int64_t id, bool unresolved, std::uint64_t limit,
                                   std::uint64_t offset) override {
    return note(call_line("find_callees", id, unresolved, limit, offset)), CalleesPage{};
  }
  Result<ImportPage> imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("imports_of", path, limit, offset)), ImportPage{};
  }
  Result<ImportPage> importers_of(std::string module, std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("importers_of", module, limit, offset)), ImportPage{};
  }
  Result<ImportersReply> importers_of_file(std::string file, std::uint64_t limit, std::uint64_t offset) override {
    // The 3 and the true differ from what a value-initialized number and flag would hold, so a
    // reply that drops them can be noticed.
    return note(call_line("importers_of_file", file, limit, offset)), ImportersReply{{}, 3, std::nullopt, true};
  }
  Result<TextHitPage> search_text(std::string q, std::optional<std::string> lang, std::optional<std::string> glob,
                                  std::optional<std::string> category, std::uint32_t context_tokens,
                                  std::uint64_t limit, std::uint64_t offset) override {
    return note(call_line("search_text", q, lang, glob, category, context_tokens, limit, offset)), TextHitPage{};
  }
  Result<TextFiles> search_text_files(std::string q, std::optional<std::string> lang, std::optional<std::string> glob,
                                      std::optional<std::string> category, std::uint32_t context_tokens,
                                      std::uint64_t limit) override {
    return note(call_line("search_text_files", q, lang, glob, category, context_tokens, limit)), TextFiles{};
  }
  Result<TextHitPage> search_text_rows(std::string q, std::uint32_t context_tokens,
                                       std::vector<std::string> paths) override {
    return note(call_line("search_text_rows", q, context_tokens, paths)), TextHitPage{};
  }
  Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start, std::uint32_t end,
                                               std::uint32_t context) override {
    // The reply does not depend on the range. A call for a.py with 10, 12 and 2 is recorded as
    // read_span('a.py' 10 12 2) and still answers span_text.
    return note(call_line("read_span", path, start, end, context)), span_text;
  }
  Result<std::vector<FileRow>> entry_points() override { return note("entry_points()"), std::vector<FileRow>{}; }
  Result<std::vector<ReferencedSymbol>> top_referenced_symbols(std::uint64_t n) override {
    // A single row, also when n is 0, which gives the dispatcher one filled record to pass on.
    return note(call_line("top_referenced_symbols", n)), std::vector<ReferencedSymbol>{{"f", "function", 3}};
  }
  Result<std::vector<RankedSymbol>> repo_map(std::vector<std::int64_t> focus, std::uint64_t limit) override {
    return note(call_line("repo_map", focus, limit)), std::vector<RankedSymbol>{};
  }
  Result<FileOverlap> symbols_overlapping(std::string path, std::vector<LineRange> ranges) override {
    return note(call_line("symbols_overlapping", path, ranges)), FileOverlap{};
  }
  Result<Health> health() override { return note("health()"), Health{}; }
  Result<std::optional<ResolveProgress>> resolve_progress() override {
    note("resolve_progress()");
    return std::optional<ResolveProgress>();
  }
  Result<SymbolNames> symbol_names(std::string path) override {
    return note(call_line("symbol_names", path)), SymbolNames{};
  }

 private:
  // Appends without a lock, so calls on one object must not overlap across threads.
  void note(std::string line) { calls.push_back(std::move(line)); }
};

}  // namespace vossik::daemon::testing
