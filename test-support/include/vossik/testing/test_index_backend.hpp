// An index backend for tests of the daemon's clients: each operation a test
// needs is a hook it sets; every other operation fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/index_backend.hpp"

namespace vossik::testing {
// The daemon's names are seen inside the class only.
namespace test_index_backend_scope {

using namespace daemon;

// Stands in for a daemon connection by answering from callables the test assigns, with no index
// behind it. An operation that has a hook tests its `std::function` first: when set, the arguments
// go to it and its result comes back as it is; when empty, the call ends in an error naming the
// operation. Operations without a hook take that error path unconditionally. The hooks are plain
// public fields with no lock, so assign them before a client on another thread starts calling.
// Whatever a hook captures by reference must outlive the last call.
class TestBackend : public IndexBackend {
 public:
  // Read afresh at each `is_daemon_backed` call, so a test can flip it between two calls on the
  // same object.
  bool daemon_backed = true;
  bool is_daemon_backed() const override { return daemon_backed; }
  // Fixed, and independent of `daemon_backed`: even while that flag is true the version reads as
  // `NoDaemon`.
  DaemonVersion daemon_version() const override { return NoDaemon{}; }

  // The error is a returned value, not a throw or an abort, so a client that handles failed calls
  // carries on, and the test sees how it copes. The text names the operation, which shows from a
  // client's message which call was reached.
  Result<Stats> stats() override {
    return Error("stats is not part of this test");
  }
  Result<ExplainDependencyResp> explain_dependency(std::int64_t, std::int64_t, bool) override {
    return Error("explain_dependency is not part of this test");
  }
  // The parameters stand in the order of `change_impact`. A lambda assigned here may take them by
  // value or by const reference, and must return something convertible to the `Result`.
  std::function<Result<ChangeImpactResp>(std::vector<std::int64_t>, std::uint32_t, std::string, std::uint64_t)> on_change_impact;
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t max_depth, std::string role_filter, std::uint64_t limit) override {
    // The test for a set hook has to come first, since calling an empty `std::function` throws
    // `std::bad_function_call`. The vector and the string are moved, so they must not be read
    // after this line; for the two integers the move is a plain copy. For example, seeds {3, 5},
    // depth 2 and limit 10 reach the hook as exactly those values, with no clamping here.
    if (on_change_impact) return on_change_impact(std::move(seeds), std::move(max_depth), std::move(role_filter), std::move(limit));
    return Error("change_impact is not part of this test");
  }
  Result<HandleResolution> resolve_symbol_identity(std::string, std::string, std::string, std::string) override {
    return Error("resolve_symbol_identity is not part of this test");
  }
  // Three outcomes are open to a hook here: an error, a success holding `nullopt`, and a success
  // holding claims. Leaving it unset yields only the first.
  std::function<Result<std::optional<PathClaims>>(std::vector<std::string>)> on_path_claims;
  Result<std::optional<PathClaims>> path_claims(std::vector<std::string> paths) override {
    if (on_path_claims) return on_path_claims(std::move(paths));
    return Error("path_claims is not part of this test");
  }
  // Fails rather than succeeding with `nullopt`, so a client that treats the two differently takes
  // its error path.
  Result<std::optional<PartialSources>> partial_sources() override {
    return Error("partial_sources is not part of this test");
  }
  Result<std::optional<ContentRevision>> read_content_revision() override {
    return Error("read_content_revision is not part of this test");
  }
  Result<std::optional<Freshness>> index_freshness() override {
    return Error("index_freshness is not part of this test");
  }
  Result<std::optional<std::int64_t>> read_epoch() override {
    return Error("read_epoch is not part of this test");
  }
  Result<std::optional<SafeDeleteResp>> safe_delete(std::int64_t) override {
    return Error("safe_delete is not part of this test");
  }
  Result<std::optional<CheckRenameResp>> check_rename(std::int64_t, std::string) override {
    return Error("check_rename is not part of this test");
  }
  Result<ResolutionGapsResp> resolution_gaps(std::optional<std::string>, std::optional<std::string>, bool, std::uint64_t) override {
    return Error("resolution_gaps is not part of this test");
  }
  // An error, not an empty list: a client cannot mistake the unset operation for an index with no
  // files to report.
  Result<std::vector<FileResolution>> index_health(std::uint64_t) override {
    return Error("index_health is not part of this test");
  }
  Result<SymbolPage> search_symbols(std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::uint64_t, std::uint64_t) override {
    return Error("search_symbols is not part of this test");
  }
  Result<SymbolSearch> search_symbols_ex(std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::uint64_t, std::uint64_t) override {
    return Error("search_symbols_ex is not part of this test");
  }
  // Receives the id unchecked, so a hook serving several symbols must itself decide what an
  // unknown id gives, such as a success holding `nullopt`.
  std::function<Result<std::optional<SymbolRow>>(std::int64_t)> on_get_symbol;
  Result<std::optional<SymbolRow>> get_symbol(std::int64_t id) override {
    if (on_get_symbol) return on_get_symbol(std::move(id));
    return Error("get_symbol is not part of this test");
  }
  Result<std::optional<SymbolRow>> symbol_at(std::string, std::uint32_t) override {
    return Error("symbol_at is not part of this test");
  }
  Result<std::vector<std::string>> similar_symbol_names(std::string, std::uint64_t) override {
    return Error("similar_symbol_names is not part of this test");
  }
  Result<FileListPage> list_files(std::string, std::uint64_t, std::uint64_t) override {
    return Error("list_files is not part of this test");
  }
  Result<SymbolPage> file_outline(std::string, bool, std::uint64_t, std::uint64_t) override {
    return Error("file_outline is not part of this test");
  }
  Result<RefsReply> find_references(std::int64_t, bool, bool, std::optional<daemon::ResolutionFilter>, std::uint64_t, std::uint64_t) override {
    return Error("find_references is not part of this test");
  }
  Result<CallersReply> find_callers(std::int64_t, bool, std::optional<daemon::ResolutionFilter>, std::uint64_t, std::uint64_t) override {
    return Error("find_callers is not part of this test");
  }
  Result<CalleesPage> find_callees(std::int64_t, bool, std::uint64_t, std::uint64_t) override {
    return Error("find_callees is not part of this test");
  }
  Result<ImportPage> imports_of(std::string, std::uint64_t, std::uint64_t) override {
    return Error("imports_of is not part of this test");
  }
  Result<ImportPage> importers_of(std::string, std::uint64_t, std::uint64_t) override {
    return Error("importers_of is not part of this test");
  }
  Result<ImportersReply> importers_of_file(std::string, std::uint64_t, std::uint64_t) override {
    return Error("importers_of_file is not part of this test");
  }
  Result<TextHitPage> search_text(std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::uint32_t, std::uint64_t, std::uint64_t) override {
    return Error("search_text is not part of this test");
  }
  Result<std::optional<std::string>> read_span(std::string, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return Error("read_span is not part of this test");
  }
  Result<std::vector<FileRow>> entry_points() override {
    return Error("entry_points is not part of this test");
  }
  Result<std::vector<ReferencedSymbol>> top_referenced_symbols(std::uint64_t) override {
    return Error("top_referenced_symbols is not part of this test");
  }
  Result<std::vector<RankedSymbol>> repo_map(std::vector<std::int64_t>, std::uint64_t) override {
    return Error("repo_map is not part of this test");
  }
  // Called once for each `symbols_overlapping` call with that call's path and all its ranges
  // together, so a hook can tell files apart by path.
  std::function<Result<FileOverlap>(std::string, std::vector<LineRange>)> on_symbols_overlapping;
  Result<FileOverlap> symbols_overlapping(std::string path, std::vector<LineRange> ranges) override {
    // The ranges pass through in the caller's order, neither sorted nor merged; a hook that
    // records them sees just what the client sent.
    if (on_symbols_overlapping) return on_symbols_overlapping(std::move(path), std::move(ranges));
    return Error("symbols_overlapping is not part of this test");
  }
  Result<Health> health() override {
    return Error("health is not part of this test");
  }
  Result<std::optional<ResolveProgress>> resolve_progress() override {
    return Error("resolve_progress is not part of this test");
  }
  // Can be replaced during a test: the next `symbol_names` call uses the new callable, and
  // assigning `nullptr` brings the error back.
  std::function<Result<SymbolNames>(std::string)> on_symbol_names;
  Result<SymbolNames> symbol_names(std::string path) override {
    if (on_symbol_names) return on_symbol_names(std::move(path));
    return Error("symbol_names is not part of this test");
  }
};

}  // namespace test_index_backend_scope

using test_index_backend_scope::TestBackend;

}  // namespace vossik::testing
