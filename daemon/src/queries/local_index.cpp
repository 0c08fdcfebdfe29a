// The `LocalIndex` slots. Operations whose query bodies are not built yet
// answer that they are not available; the dispatcher has checked their
// parameters before it gets here.
#include "queries/local_index_internal.hpp"

#include <utility>

#include "queries/content_revision_internal.hpp"
#include "queries/generation_scope_internal.hpp"
#include "queries/health_internal.hpp"

namespace vossik::daemon {

// Builds the one error shared by the slots below; it converts to whatever `Result` a slot returns.
// The name passed in is what the caller reads, as in "`stats` is not available in this build yet",
// so it has to match the slot.
Error not_available_yet(std::string_view method) {
  return Error("`" + std::string(method) + "` is not available in this build yet");
}

// Plugin state is not taken here: it stays unset until `attach_plugin_state` is called.
LocalIndex::LocalIndex(std::shared_ptr<ReadPool> pool, std::shared_ptr<ServingStatus> serving)
    : pool_(std::move(pool)), serving_(std::move(serving)) {}

// The state must not be null, as its name is read at once. That read has to come before the move,
// which empties the pointer. The name replaces any label the pool was given earlier, such as the
// root set by `open_local_index`.
void LocalIndex::attach_plugin_state(std::shared_ptr<ProjectPluginState> state) {
  pool_->set_label(state->name);
  plugin_state_ = std::move(state);
}

// The lease is held until the reply is built, so the connection stays checked out for the whole
// reading. When no connection can be had, that error is the answer.
Result<Health> LocalIndex::health() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return local_health(lease.connection());
}

// There are two ways to get no revision: an error when no connection could be checked out, and an
// empty optional when the revision row could not be read.
Result<std::optional<ContentRevision>> LocalIndex::read_content_revision() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return load_content_revision(lease.connection());
}

// The epoch is the id of the active plugin generation. Failures inside `read_generation_scope` do
// not surface here: an index whose symbols have no `generation_id` column answers none, just like
// one with no active generation.
Result<std::optional<std::int64_t>> LocalIndex::read_epoch() {
  VOSSIK_TRY_ASSIGN(ReadLease lease, pool_->checkout());
  return read_generation_scope(lease.connection()).active;
}

// From here to the end the slots answer without checking out a connection, so they reply the same
// way when the pool is busy or the index unreadable. Slots that return an optional fail too rather
// than answer none, which a caller would take for a real finding.
Result<Stats> LocalIndex::stats() { return not_available_yet("stats"); }
Result<ExplainDependencyResp> LocalIndex::explain_dependency(std::int64_t, std::int64_t, bool) {
  return not_available_yet("explain_dependency");
}
Result<ChangeImpactResp> LocalIndex::change_impact(std::vector<std::int64_t>, std::uint32_t, std::string,
                                                   std::uint64_t) {
  return not_available_yet("change_impact");
}
Result<HandleResolution> LocalIndex::resolve_symbol_identity(std::string, std::string, std::string, std::string) {
  return not_available_yet("resolve_symbol_identity");
}
Result<std::optional<PathClaims>> LocalIndex::path_claims(std::vector<std::string>) {
  return not_available_yet("path_claims");
}
// An error here is distinct from the none of `load_partial_sources`, which stands for no active
// generation or a failed statement.
Result<std::optional<PartialSources>> LocalIndex::partial_sources() { return not_available_yet("partial_sources"); }
Result<std::optional<Freshness>> LocalIndex::index_freshness() { return not_available_yet("index_freshness"); }
Result<std::optional<SafeDeleteResp>> LocalIndex::safe_delete(std::int64_t) { return not_available_yet("safe_delete"); }
Result<std::optional<CheckRenameResp>> LocalIndex::check_rename(std::int64_t, std::string) {
  return not_available_yet("check_rename");
}
Result<ResolutionGapsResp> LocalIndex::resolution_gaps(std::optional<std::string>, std::optional<std::string>, bool,
                                                       std::uint64_t) {
  return not_available_yet("resolution_gaps");
}
Result<std::vector<FileResolution>> LocalIndex::index_health(std::uint64_t) {
  return not_available_yet("index_health");
}
Result<SymbolPage> LocalIndex::search_symbols(std::string, std::optional<std::string>, std::optional<std::string>,
                                              std::optional<std::string>, std::uint64_t, std::uint64_t) {
  return not_available_yet("search_symbols");
}
Result<SymbolSearch> LocalIndex::search_symbols_ex(std::string, std::optional<std::string>,
                                                   std::optional<std::string>, std::optional<std::string>,
                                                   std::uint64_t, std::uint64_t) {
  return not_available_yet("search_symbols_ex");
}
// The default `IndexBackend::get_symbols` calls this once per id and stops at the first failure.
// Over this slot, a list of ids fails at its first entry, while an empty list still succeeds with
// no rows.
Result<std::optional<SymbolRow>> LocalIndex::get_symbol(std::int64_t) { return not_available_yet("get_symbol"); }
Result<std::optional<SymbolRow>> LocalIndex::symbol_at(std::string, std::uint32_t) {
  return not_available_yet("symbol_at");
}
Result<std::vector<std::string>> LocalIndex::similar_symbol_names(std::string, std::uint64_t) {
  return not_available_yet("similar_symbol_names");
}
// `query_list_files` takes the same types after its connection: glob, limit, offset. The last two
// share a type, so swapping them would compile without complaint.
Result<FileListPage> LocalIndex::list_files(std::string, std::uint64_t, std::uint64_t) {
  return not_available_yet("list_files");
}
Result<SymbolPage> LocalIndex::file_outline(std::string, bool, std::uint64_t, std::uint64_t) {
  return not_available_yet("file_outline");
}
Result<RefsReply> LocalIndex::find_references(std::int64_t, bool, bool, std::optional<ResolutionFilter>,
                                              std::uint64_t, std::uint64_t) {
  return not_available_yet("find_references");
}
Result<CallersReply> LocalIndex::find_callers(std::int64_t, bool, std::optional<ResolutionFilter>, std::uint64_t,
                                              std::uint64_t) {
  return not_available_yet("find_callers");
}
Result<CalleesPage> LocalIndex::find_callees(std::int64_t, bool, std::uint64_t, std::uint64_t) {
  return not_available_yet("find_callees");
}
Result<ImportPage> LocalIndex::imports_of(std::string, std::uint64_t, std::uint64_t) {
  return not_available_yet("imports_of");
}
Result<ImportPage> LocalIndex::importers_of(std::string, std::uint64_t, std::uint64_t) {
  return not_available_yet("importers_of");
}
Result<ImportersReply> LocalIndex::importers_of_file(std::string, std::uint64_t, std::uint64_t) {
  return not_available_yet("importers_of_file");
}
// The default `IndexBackend::search_text_files` forwards to this slot with offset 0 and passes its
// error on, so a bare file listing fails with the message for `search_text`. The parameters follow
// the order of `query_search_text`: query, language, path glob, category, context tokens, limit,
// offset.
Result<TextHitPage> LocalIndex::search_text(std::string, std::optional<std::string>, std::optional<std::string>,
                                            std::optional<std::string>, std::uint32_t, std::uint64_t,
                                            std::uint64_t) {
  return not_available_yet("search_text");
}
Result<std::optional<std::string>> LocalIndex::read_span(std::string, std::uint32_t, std::uint32_t, std::uint32_t) {
  return not_available_yet("read_span");
}
Result<std::vector<FileRow>> LocalIndex::entry_points() { return not_available_yet("entry_points"); }
Result<std::vector<ReferencedSymbol>> LocalIndex::top_referenced_symbols(std::uint64_t) {
  return not_available_yet("top_referenced_symbols");
}
Result<std::vector<RankedSymbol>> LocalIndex::repo_map(std::vector<std::int64_t>, std::uint64_t) {
  return not_available_yet("repo_map");
}
Result<FileOverlap> LocalIndex::symbols_overlapping(std::string, std::vector<LineRange>) {
  return not_available_yet("symbols_overlapping");
}
Result<std::optional<ResolveProgress>> LocalIndex::resolve_progress() {
  return not_available_yet("resolve_progress");
}
Result<SymbolNames> LocalIndex::symbol_names(std::string) { return not_available_yet("symbol_names"); }

}  // namespace vossik::daemon
