// Which indexed symbols a diff touches: the report `changed_symbols` prints,
// `review_diff` judges and `context_pack` seeds from; the classification of
// one file's symbols; the bounded wait for a lagging index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "git/base_outline_internal.hpp"
#include "git/git_diff_internal.hpp"
#include "tools/framework/tool_definition_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/records/symbol_records.hpp"

namespace vossik::mcp_server {

struct IndexServer;

// Report caps.
inline constexpr std::uint64_t kMaxChangedFileRows = 300;
inline constexpr std::uint64_t kChangedSymbolBudget = 300;
inline constexpr std::uint64_t kMaxSymbolsPerFile = 50;
inline constexpr std::size_t kSignatureChars = 80;

// One symbol row of a changed file.
struct ChangedSymbol {
  std::optional<std::int64_t> id;  // absent on deleted rows
  std::string name;
  std::string kind;
  std::uint32_t start_line = 0;
  std::string_view change;  // "added", "modified" or "deleted"
  std::optional<std::string> signature;
  std::optional<std::string> stable_handle;
  std::uint64_t ref_count = 0;
  std::optional<std::uint64_t> name_fallback_count;
  std::optional<std::string> name_fallback_unmeasured;
  std::optional<std::uint64_t> name_fallback_shape_excluded;
  std::uint64_t direct_callers = 0;
  std::optional<std::string> direct_callers_unmeasured;
  std::optional<std::string> visibility;
};

struct ChangedFile {
  std::string path;
  std::string change;  // "added", "modified", "deleted", "untracked" or "renamed"
  std::optional<std::string> renamed_from;
  bool index_stale = false;
  bool not_indexed = false;
  std::optional<std::string> not_indexed_reason;
  std::optional<std::string> activation_claim;
  std::vector<ChangedSymbol> symbols;
  bool symbols_has_more = false;
};

struct ChangedSymbolsReport {
  std::string project;
  std::string base;
  bool staged = false;
  std::vector<ChangedFile> files;
  std::vector<std::string> untracked_files;
  std::uint64_t total_files = 0;
  std::uint64_t total_symbols = 0;
  bool truncated = false;
  std::optional<std::uint64_t> omitted_files;
  std::optional<std::uint64_t> omitted_symbols;
  bool classification_degraded = false;
  std::string eligibility_source;
  std::optional<std::string> eligibility_warning;
  std::optional<std::string> hint;
};

// What names a file's symbols in a stable handle.
struct SymbolIdentityContext {
  std::string project;
  std::optional<std::string> workspace_id;
  std::string path;
};

struct FileClassification {
  std::vector<ChangedSymbol> rows;
  std::uint64_t emitted = 0;
  std::uint64_t omitted = 0;
};

// The rows of one changed file that still exists: the symbols on its changed
// lines as added or modified (by the base outline and the census when both
// are known, else by the hunks), then the base symbols that are gone.
// Lowers `budget` by the rows it gives.
FileClassification classify_file_symbols(const std::vector<daemon::OverlapSymbol>& current,
                                         const std::vector<DiffHunk>& hunks,
                                         const std::optional<std::vector<BaseSymbol>>& base_outline,
                                         const std::optional<std::vector<daemon::SymbolName>>& census,
                                         const SymbolIdentityContext& identity, std::uint64_t& budget);

// The rows of a file that is gone: each base symbol, deleted.
FileClassification deleted_file_rows(const std::optional<std::vector<BaseSymbol>>& base_outline,
                                     std::uint64_t& budget);

// One base symbol as a deleted row.
ChangedSymbol deleted_file_row(const BaseSymbol& symbol);

// The project a computation runs on, routed.
struct ChangedSymbolsProject {
  std::string name;
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
  std::optional<std::string> workspace_id;  // for stable handles
};

// The report's project name: the argument (which the argument checker
// trimmed), "primary" when blank.
std::string changed_symbols_project_name(const std::optional<std::string>& project);

// The diff of the project against `base` (or its staging area) mapped onto
// the index: files in diff order with their symbols, untracked files, caps
// and the hint. Git and index failures are refusals.
std::variant<ChangedSymbolsReport, ToolError> compute_changed_symbols_in(const ChangedSymbolsProject& project,
                                                                          const std::string& base, bool staged);

}  // namespace vossik::mcp_server

namespace vossik::mcp_server {

// The `changed_symbols` reply: keys in their fixed order, false and absent
// values left out; `concise` drops each row's signature and handle.
Json changed_symbols_reply(const ChangedSymbolsReport& report, bool concise);

}  // namespace vossik::mcp_server

namespace vossik::mcp_server {

// The bounded wait for a daemon's watcher to catch up with changed files.
inline constexpr int kSettlePauseMs = 200;
inline constexpr int kSettleMaxProbes = 15;
inline constexpr int kSettleStallLimit = 2;
inline constexpr std::size_t kSettleStallFloor = 8;

// Whether one pending path is still ahead of the index.
bool settle_path_pending(daemon::IndexBackend& backend, const std::filesystem::path& root, const std::string& path);

// Takes the `first` report as it is unless the backend is a daemon, the
// call is not `staged` and files of it are newer than the index: those are
// probed after every pause (`pause` sleeps 200 ms), and once none is pending
// `recompute` gives the answer; `index_updating` after 15 probes (earlier
// when 8 or more files stay pending without progress for 2 probes).
std::variant<ChangedSymbolsReport, ToolError> settle_changed_symbols(
    ChangedSymbolsReport first, const std::function<std::variant<ChangedSymbolsReport, ToolError>()>& recompute,
    daemon::IndexBackend& backend, const std::filesystem::path& root, bool staged, const std::function<void()>& pause);

// The arguments of `changed_symbols` as its definition decodes them
// (`review_diff` takes the same four in a record of its own).
struct ChangedSymbolsArgs {
  std::optional<std::string> base;
  std::optional<bool> staged;  // unset reads the working tree
  std::optional<std::string> project;
  std::optional<std::string> response_format;
};

// `base` trimmed; "HEAD" when absent or blank.
std::string changed_symbols_base(const std::optional<std::string>& base);

// The computation as a tool call asks it: the project (as the caller gave
// it) routed, its workspace identity for the handles.
std::variant<ChangedSymbolsReport, ToolError> compute_changed_symbols(const IndexServer& server,
                                                                       const std::optional<std::string>& project,
                                                                       const std::string& base, bool staged);

// The one entry of both review tools: the computation, then the bounded wait
// for a daemon's watcher (the pause sleeps 200 ms).
std::variant<ChangedSymbolsReport, ToolError> changed_symbols_settled(const IndexServer& server,
                                                                       const std::optional<std::string>& project,
                                                                       const std::string& base, bool staged);

}  // namespace vossik::mcp_server
