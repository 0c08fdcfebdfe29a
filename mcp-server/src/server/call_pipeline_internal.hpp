// One `tools/call` from the catalogue lookup to the result the client gets:
// the argument checks, the shared `envelope` argument, the tool's run, and
// the reply envelope (evidence gaps, freshness of an empty answer, the
// index snapshot the call read, answer provenance, the minimal form).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/reply/tool_reply_internal.hpp"
#include "main/index_server_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

struct RequestContext;

enum class EnvelopeMode { Full, Minimal };

inline constexpr std::string_view kEnvelopeHint =
    "`envelope` must be \"full\" (the default) or \"minimal\". Minimal keeps every disclosure FIELD and drops the "
    "`semantics` prose and the `answer_provenance`/`index_snapshot` blocks.";
inline constexpr std::string_view kIndexUpdatingHint =
    "Index content changed while assembling this budgeted answer. Retry against a settled index.";
inline constexpr std::string_view kEmptyPopulationScope = "indexed content; working-tree absence is not established";

// The per-call scope of one tool call, open on the thread that runs it: the
// deadline every daemon call of the call is bounded by, the index snapshots
// its reads saw, and the daemons replaced meanwhile. Nothing else sees them.
class ToolCallScopes {
 public:
  explicit ToolCallScopes(std::chrono::steady_clock::time_point deadline);
  ~ToolCallScopes();
  ToolCallScopes(const ToolCallScopes&) = delete;
  ToolCallScopes& operator=(const ToolCallScopes&) = delete;

  std::chrono::steady_clock::time_point deadline() const { return call_.deadline(); }
  const daemon::ReadEvidence& reads() const { return reads_.evidence(); }
  // The scopes open on this thread, or nullptr.
  static const ToolCallScopes* current();

  // A symbol row the call read, with the one revision of its project's
  // index the call had read then (`symbol_row_in_call`).
  struct SymbolRowRead {
    const daemon::IndexBackend* backend = nullptr;
    std::int64_t id = 0;
    daemon::ContentRevision revision;
    std::optional<daemon::SymbolRow> row;
  };
  std::vector<SymbolRowRead>& symbol_rows_read() const { return symbol_rows_; }

  // A daemon version the call judged, with the count of daemon restarts
  // the call had seen then (`daemon_version_in_call`).
  struct DaemonVersionRead {
    const daemon::IndexBackend* backend = nullptr;
    std::size_t restarts_seen = 0;
    daemon::DaemonVersion version;
  };
  std::vector<DaemonVersionRead>& daemon_versions_read() const { return daemon_versions_; }

  // A project's freshness a daemon sent beside an empty page the call read
  // (`keep_freshness_in_call`).
  struct FreshnessRead {
    const daemon::IndexBackend* backend = nullptr;
    std::optional<daemon::Freshness> freshness;
  };
  std::vector<FreshnessRead>& freshness_read() const { return freshness_; }

 private:
  mutable std::vector<SymbolRowRead> symbol_rows_;
  mutable std::vector<DaemonVersionRead> daemon_versions_;
  mutable std::vector<FreshnessRead> freshness_;
  daemon::ToolCallScope call_;
  daemon::ReadEvidenceScope reads_;
  daemon::RestartNoticeScope restarts_;
  const ToolCallScopes* previous_;
};

// The one revision of `root`'s index that the running call has read, with
// its evidence key; none outside a call, or when it read none or several.
std::optional<std::pair<std::string, daemon::ContentRevision>> revision_read_in_this_call(
    const std::filesystem::path& root);

// `backend.get_symbol(id)`, asked once per call: while the running call has
// read exactly one revision of `root`'s index, a row it read at that
// revision is answered again instead of reading the same committed state
// twice. Outside a call, or after it read several revisions, it asks.
Result<std::optional<daemon::SymbolRow>> symbol_row_in_call(daemon::IndexBackend& backend,
                                                            const std::filesystem::path& root, std::int64_t id);

// Keeps `row`, the symbol's row a daemon sent beside a page the call read,
// for `symbol_row_in_call`, as if the call had asked for it then. Outside a
// call, or after the call read several revisions, it keeps nothing.
void keep_symbol_row_in_call(const daemon::IndexBackend& backend, const std::filesystem::path& root, std::int64_t id,
                             const std::optional<daemon::SymbolRow>& row);

// Keeps `freshness`, which a daemon sent beside an empty page the call read,
// for the envelope of the call's empty answer, as if it had asked then.
// Outside a call it keeps nothing.
void keep_freshness_in_call(const daemon::IndexBackend& backend, std::optional<daemon::Freshness> freshness);

// `backend.daemon_version()`, judged once per call: the registration is
// read again only after the call saw the daemon replaced. Outside a call,
// it reads.
daemon::DaemonVersion daemon_version_in_call(const daemon::IndexBackend& backend);

// `index_snapshot` of what the running call has read so far, for a tool that
// assembles its own envelope to fit a budget ({"status":"unreported"}
// outside a call).
Json current_index_snapshot_block(const IndexServer& server);

// start + the tool-call budget, saturating at the largest instant.
std::chrono::steady_clock::time_point tool_call_deadline(std::chrono::steady_clock::time_point start);

// `arguments`: the call's arguments (absent or null: none); the pipeline
// takes `envelope` off them before the tool sees them. `original`: the
// handler's untouched copy, which the census reads. Runs inside `scopes`.
// `context`: the request, handed on to the tool (nullptr: none).
ToolReply call_tool_checked(const IndexServer& server, std::string_view name, std::optional<Json> arguments,
                            const Json* original, const ToolCallScopes& scopes,
                            const RequestContext* context = nullptr);

// The envelope steps over one complete result, exposed for their tests.
ToolReply add_reply_envelope(const IndexServer& server, ToolResult result, const ToolCallScopes& scopes);
ToolReply strip_to_minimal(ToolResult result);

}  // namespace vossik::mcp_server
