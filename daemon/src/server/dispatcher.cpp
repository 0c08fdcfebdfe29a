#include "server/dispatcher_internal.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "git/kept_tree_state_internal.hpp"
#include "git/tree_state_wire_internal.hpp"
#include "requests/method_params_internal.hpp"
#include "server/page_rows_internal.hpp"
#include "server/read_span_path_internal.hpp"
#include "server/reply_rewrites_internal.hpp"
#include "server/symbol_batch_internal.hpp"
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_text_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "server/wire/text_writer_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;
using rpc::kCallFailed;
using rpc::kInvalidParams;
using rpc::kUnknownMethod;

struct Call {
  IndexBackend& backend;
  const std::filesystem::path& root;
};

CallOutcome too_many(const PageRows& rows, std::string_view key, bool pages_with_offset) {
  return CallOutcome::failure(kInvalidParams, too_many_rows_text(key, rows, pages_with_offset));
}

// Whether a query's answer holds more rows than one reply can carry.
template <class T, class Rows>
bool overflows(const PageRows& rows, const Result<T>& result, Rows rows_of) {
  return result.ok() && rows.too_many(rows_of(result.value()).size());
}
constexpr auto kPageRows = [](const auto& page) -> const auto& { return page.rows; };
constexpr auto kListRows = [](const auto& list) -> const auto& { return list; };

// The operation's result as the method's reply, or its failure as -1.
template <class T, class F>
CallOutcome reply(Result<T> result, F&& to_json) {
  if (!result.ok()) return CallOutcome::failure(kCallFailed, result.error().one_line());
  return CallOutcome::value(to_json(std::move(result).value()));
}

template <class T>
CallOutcome reply(Result<T> result) {
  return reply(std::move(result), [](const T& value) { return wire::to_wire(value); });
}

// The short reads' replies, written by `append` straight into the reply's
// text instead of through a JSON tree.
template <class T, class F>
CallOutcome text_reply(Result<T> result, F&& append) {
  if (!result.ok()) return CallOutcome::failure(kCallFailed, result.error().one_line());
  std::string text;
  text.reserve(2048);
  append(text, result.value());
  return CallOutcome::text(std::move(text));
}

template <class T>
CallOutcome text_reply(Result<T> result) {
  return text_reply(std::move(result), [](std::string& out, const T& value) { wire::append_wire(out, value); });
}

// The answer of a query for at most `p.*Limit` rows of type `Row`, asked of
// `ask` with the limit it may run with (`page_rows_internal.hpp`); an answer
// that holds more rows than one reply carries is refused, naming the
// parameter. `Answer` makes the reply of a result that fits.
template <class Row, auto Limit, class P, class Ask, class Rows, class Answer>
CallOutcome capped(const P& p, bool pages_with_offset, Ask ask, Rows rows_of, Answer answer) {
  const PageRows rows = page_rows<Row>(p.*Limit);
  auto result = ask(rows.query_limit());
  if (overflows(rows, result, rows_of)) return too_many(rows, param_name<Limit>(), pages_with_offset);
  return answer(std::move(result));
}
constexpr auto kTreeReply = [](auto result) { return reply(std::move(result)); };
constexpr auto kTextReply = [](auto result) { return text_reply(std::move(result)); };

// A page of `Row`s asked with `limit` and `offset`, replied as its JSON tree.
template <class Row, class P, class Ask>
CallOutcome paged(const P& p, Ask ask) {
  return capped<Row, &P::limit>(p, true, ask, kPageRows, kTreeReply);
}

std::string root_text(const std::filesystem::path& root) { return path_display_string(root); }

CallOutcome m_stats(Call& c) {
  return reply(c.backend.stats(), [&](Stats s) {
    s.root = root_text(c.root);
    Json v = wire::to_wire(s);
    gap_reason_code(v);
    return v;
  });
}

CallOutcome m_health(Call& c) {
  return reply(c.backend.health(), [&](Health h) {
    h.root = root_text(c.root);
    return wire::to_wire(h);
  });
}

CallOutcome m_capabilities(Call&) {
  Json names = Json::array();
  for (auto name : kCapabilities) names.push_back(std::string(name));
  return CallOutcome::value(std::move(names));
}

CallOutcome m_search_symbols(Call& c, const SearchSymbolsParams& p) {
  return paged<SymbolRow>(p, [&](std::uint64_t limit) {
    return c.backend.search_symbols(p.query, p.kind, p.lang, p.path_glob, limit, p.offset);
  });
}

CallOutcome m_search_symbols_ex(Call& c, const SearchSymbolsParams& p) {
  return paged<SymbolRow>(p, [&](std::uint64_t limit) {
    return c.backend.search_symbols_ex(p.query, p.kind, p.lang, p.path_glob, limit, p.offset);
  });
}

CallOutcome m_get_symbol(Call& c, const GetSymbolParams& p) { return text_reply(c.backend.get_symbol(p.id)); }

CallOutcome m_get_symbols(Call& c, const GetSymbolsParams& p) {
  if (p.ids.size() > rpc::MAX_GET_SYMBOLS_IDS)
    return CallOutcome::failure(kInvalidParams, "`ids` holds " + std::to_string(p.ids.size()) + " ids; at most " +
                                                    std::to_string(rpc::MAX_GET_SYMBOLS_IDS) + " per call");
  return text_reply(c.backend.get_symbols(p.ids),
                    [](std::string& out, const std::vector<std::optional<SymbolRow>>& rows) {
                      wire::append_list(out, rows, [](std::string& o, const std::optional<SymbolRow>& row) {
                        wire::append_wire(o, row);
                      });
                    });
}

CallOutcome m_symbol_at(Call& c, const SymbolAtParams& p) { return text_reply(c.backend.symbol_at(p.path, p.line)); }

CallOutcome m_similar_symbol_names(Call& c, const SimilarSymbolNamesParams& p) {
  return capped<std::string, &SimilarSymbolNamesParams::n>(
      p, false,
      [&](std::uint64_t limit) { return c.backend.similar_symbol_names(p.query, limit); }, kListRows,
      [](auto names) {
        return reply(std::move(names), [](const std::vector<std::string>& list) { return wire::text_list(list); });
      });
}

CallOutcome m_list_files(Call& c, const ListFilesParams& p) {
  return paged<FileListRow>(p, [&](std::uint64_t limit) { return c.backend.list_files(p.path_glob, limit, p.offset); });
}

CallOutcome m_file_outline(Call& c, const FileOutlineParams& p) {
  return capped<SymbolRow, &FileOutlineParams::limit>(
      p, true,
      [&](std::uint64_t limit) { return c.backend.file_outline(p.path, p.top_level_only, limit, p.offset); },
      kPageRows, kTextReply);
}

CallOutcome m_symbol_names(Call& c, const FilePathParams& p) { return reply(c.backend.symbol_names(p.path)); }

CallOutcome m_symbols_overlapping(Call& c, const SymbolsOverlappingParams& p) {
  return reply(c.backend.symbols_overlapping(p.path, p.ranges));
}

CallOutcome m_entry_points(Call& c) { return reply(c.backend.entry_points()); }

CallOutcome m_top_referenced_symbols(Call& c, const TopReferencedSymbolsParams& p) {
  return capped<ReferencedSymbol, &TopReferencedSymbolsParams::n>(
      p, false,
      [&](std::uint64_t limit) { return c.backend.top_referenced_symbols(limit); }, kListRows, kTreeReply);
}

CallOutcome m_repo_map(Call& c, const RepoMapParams& p) {
  return capped<RankedSymbol, &RepoMapParams::limit>(
      p, false,
      [&](std::uint64_t limit) { return c.backend.repo_map(p.focus_ids, limit); }, kListRows, kTreeReply);
}

CallOutcome m_search_text(Call& c, const SearchTextParams& p) {
  return paged<TextHit>(p, [&](std::uint64_t limit) {
    return c.backend.search_text(p.query, p.lang, p.path_glob, p.category, p.context_tokens, limit, p.offset);
  });
}

CallOutcome m_search_text_files(Call& c, const SearchTextFilesParams& p) {
  return capped<TextHit, &SearchTextFilesParams::limit>(
      p, false,
      [&](std::uint64_t limit) {
        return c.backend.search_text_files(p.query, p.lang, p.path_glob, p.category, p.context_tokens, limit);
      },
      [](const IndexBackend::TextFiles& f) -> const auto& { return f.page.rows; },
      [](auto files) {
        return reply(std::move(files), [](const IndexBackend::TextFiles& files) {
          Json v = Json::object();
          v["page"] = wire::to_wire(files.page);
          v["rows_complete"] = files.rows_complete;
          return v;
        });
      });
}

CallOutcome m_search_text_rows(Call& c, const SearchTextRowsParams& p) {
  return reply(c.backend.search_text_rows(p.query, p.context_tokens, p.paths));
}

CallOutcome m_read_span(Call& c, const ReadSpanParams& p) {
  SpanPath where = resolve_span_path(c.root, p.abs_path);
  if (std::holds_alternative<SpanPathMissing>(where)) return CallOutcome::value(Json(nullptr));
  if (auto* refused = std::get_if<SpanPathRefused>(&where)) {
    return CallOutcome::failure(kInvalidParams, refused->message);
  }
  // The call runs on its own pool thread: waiting here holds nobody else up.
  if (auto delay = read_span_test_delay()) std::this_thread::sleep_for(*delay);
  return reply(c.backend.read_span(std::get<std::filesystem::path>(where).native(), p.start_line,
                                   p.end_line.value_or(p.start_line), p.context_lines),
               [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); });
}

CallOutcome m_imports_of(Call& c, const ImportsOfParams& p) {
  return paged<ImportRow>(p, [&](std::uint64_t limit) { return c.backend.imports_of(p.path, limit, p.offset); });
}

CallOutcome m_importers_of(Call& c, const ImportersOfParams& p) {
  return paged<ImportRow>(p, [&](std::uint64_t limit) { return c.backend.importers_of(p.module, limit, p.offset); });
}

CallOutcome m_importers_of_file(Call& c, const ImportersOfFileParams& p) {
  return capped<ImportRow, &ImportersOfFileParams::limit>(
      p, true,
      [&](std::uint64_t limit) { return c.backend.importers_of_file(p.file, limit, p.offset); }, kPageRows,
      [&](auto importers) {
        return reply(std::move(importers), [&](const ImportersReply& r) {
          return p.scope_disclosure ? wire::to_wire(r) : wire::to_wire(ImportPage{r.rows, r.total});
        });
      });
}

// The symbol's own row as `get_symbol` answers it, when the caller asked for
// it with its page (`with_symbol`): a client that needs both makes one round
// trip. A row that cannot be read is left out; the client then asks
// `get_symbol` itself.
std::optional<Json> symbol_row_asked(Call& c, bool asked, std::int64_t symbol_id) {
  if (!asked) return std::nullopt;
  auto row = c.backend.get_symbol(symbol_id);
  if (!row.ok()) return std::nullopt;
  return wire::to_wire(*row);
}

// The rows of a reference page's population, as its resolution filter
// counts them; none when the counts cannot split it.
std::optional<std::uint64_t> reference_population(const RefCounts& counts,
                                                  std::optional<ResolutionFilter> resolution) {
  if (!resolution) return counts.visible_total;
  if (!counts.visible_resolved) return std::nullopt;
  const std::uint64_t resolved = *counts.visible_resolved;
  if (*resolution == ResolutionFilter::Resolved) return resolved;
  return resolved >= counts.visible_total ? 0 : counts.visible_total - resolved;
}

// Whether a page's population is empty. A filter the counts cannot split is
// refused by the client.
bool population_empty(const RefCounts& counts, std::optional<ResolutionFilter> resolution) {
  const auto population = reference_population(counts, resolution);
  return population && *population == 0;
}

// A reference `limit` beyond what one reply can carry: the population is
// counted first (a page of limit 0 builds no rows), and a page that would
// hold more rows than fit is refused before any is built. A heavy name has
// hundreds of thousands of references; one reply carries at most
// `PageRows::most` of them.
template <class Ask>
bool population_overflows(const PageRows& rows, std::uint64_t offset, std::optional<ResolutionFilter> resolution,
                          Ask ask) {
  if (rows.asked <= rows.most) return false;
  auto counted = ask(0);
  if (!counted.ok()) return false;  // the page itself reports the failure
  const auto population = reference_population(counted->counts, resolution);
  return population && *population > offset && *population - offset > rows.most;
}

// The project's freshness as `index_freshness` answers it, when the caller
// asked for it with its page (`with_freshness`) and the page's population is
// empty: a client that reports freshness beside an empty answer makes one
// round trip. A freshness that cannot be read is left out; the client then
// asks `index_freshness` itself.
std::optional<Json> freshness_asked(Call& c, bool asked, bool population_empty) {
  if (!population_empty || !asked) return std::nullopt;
  auto freshness = c.backend.index_freshness();
  if (!freshness.ok()) return std::nullopt;
  return wire::to_wire(*freshness);
}

// find_references and find_callers: a page of the references to one symbol
// (`ask`, at a limit), refused when it would not fit in one reply. With the
// breakdown asked, the page object and after its members the asked row and
// freshness; else the positional array an older client reads (`positional`).
template <class Ask, class Positional>
CallOutcome reference_page(Call& c, const FindCallersParams& p, Ask ask, Positional positional) {
  const PageRows rows = page_rows<RefRow>(p.limit);
  constexpr std::string_view key = param_name<&FindCallersParams::limit>();
  if (population_overflows(rows, p.offset, p.resolution, ask)) return too_many(rows, key, true);
  auto page = ask(rows.query_limit());
  if (overflows(rows, page, kPageRows)) return too_many(rows, key, true);
  using Page = std::remove_cvref_t<decltype(page.value())>;
  if (p.resolution_breakdown) {
    return reply(std::move(page), [&](const Page& r) {
      Json object = wire::to_wire(r);
      if (auto row = symbol_row_asked(c, p.with_symbol, p.symbol_id)) object["symbol"] = std::move(*row);
      if (auto freshness = freshness_asked(c, p.with_freshness, population_empty(r.counts, p.resolution)))
        object["index_freshness"] = std::move(*freshness);
      return object;
    });
  }
  return text_reply(std::move(page), [&](std::string& out, const Page& r) {
    positional(out, r, p.exclude_tests.has_value());
  });
}

CallOutcome m_find_references(Call& c, const FindReferencesParams& p) {
  return reference_page(
      c, p,
      [&](std::uint64_t limit) {
        return c.backend.find_references(p.symbol_id, p.include_definition, p.exclude_tests.value_or(false),
                                         p.resolution, limit, p.offset);
      },
      wire::append_refs_positional);
}

CallOutcome m_find_callers(Call& c, const FindCallersParams& p) {
  return reference_page(
      c, p,
      [&](std::uint64_t limit) {
        return c.backend.find_callers(p.symbol_id, p.exclude_tests.value_or(false), p.resolution, limit, p.offset);
      },
      wire::append_callers_positional);
}

CallOutcome m_find_callees(Call& c, const FindCalleesParams& p) {
  return capped<RefRow, &FindCalleesParams::limit>(
      p, true,
      [&](std::uint64_t limit) { return c.backend.find_callees(p.symbol_id, p.include_unresolved, limit, p.offset); },
      kPageRows, [&](auto callees) {
        return reply(std::move(callees), [&](const CalleesPage& page) {
          // The triple, with the asked row as a fourth element and, after a
          // row, the asked freshness as a fifth.
          Json triple = wire::to_wire(page);
          if (auto row = symbol_row_asked(c, p.with_symbol, p.symbol_id)) {
            triple.push_back(std::move(*row));
            if (auto freshness = freshness_asked(c, p.with_freshness, page.total == 0))
              triple.push_back(std::move(*freshness));
          }
          return triple;
        });
      });
}

CallOutcome m_safe_delete(Call& c, const SymbolIdParams& p) {
  return reply(c.backend.safe_delete(p.symbol_id), [](const std::optional<SafeDeleteResp>& r) {
    Json v = wire::to_wire(r);
    text_occurrence_reasons(v);
    return v;
  });
}

CallOutcome m_check_rename(Call& c, const CheckRenameParams& p) {
  return reply(c.backend.check_rename(p.symbol_id, p.new_name), [](const std::optional<CheckRenameResp>& r) {
    Json v = wire::to_wire(r);
    text_occurrence_reasons(v);
    return v;
  });
}

CallOutcome m_change_impact(Call& c, const ChangeImpactParams& p) {
  return reply(c.backend.change_impact(p.seeds, p.max_depth, p.role_filter, p.limit), [](const ChangeImpactResp& r) {
    Json v = wire::to_wire(r);
    gap_reason_code(v);
    return v;
  });
}

CallOutcome m_explain_dependency(Call& c, const ExplainDependencyParams& p) {
  return reply(c.backend.explain_dependency(p.from, p.to, p.reverse));
}

CallOutcome m_resolve_symbol_identity(Call& c, const ResolveSymbolIdentityParams& p) {
  // A shape fingerprint rides after a "." unless the fingerprint carries one.
  std::string fingerprint = p.fingerprint;
  const auto& shape = p.shape_fingerprint;
  if (shape && !shape->empty() && fingerprint.find('.') == std::string::npos) fingerprint += "." + *shape;
  return reply(c.backend.resolve_symbol_identity(p.path, p.identity_name, p.kind, std::move(fingerprint)));
}

CallOutcome m_resolution_gaps(Call& c, const ResolutionGapsParams& p) {
  return reply(c.backend.resolution_gaps(p.lang, p.path_glob, p.exclude_tests, p.limit),
               [](const ResolutionGapsResp& r) {
                 Json v = wire::to_wire(r);
                 gap_reason_code(v);
                 return v;
               });
}

CallOutcome m_index_health(Call& c, const IndexHealthParams& p) {
  return capped<FileResolution, &IndexHealthParams::limit>(
      p, false,
      [&](std::uint64_t limit) { return c.backend.index_health(limit); }, kListRows, kTreeReply);
}
CallOutcome m_resolve_progress(Call& c) { return reply(c.backend.resolve_progress()); }
CallOutcome m_partial_sources(Call& c) { return reply(c.backend.partial_sources()); }

CallOutcome m_path_claims(Call& c, const PathClaimsParams& p) { return reply(c.backend.path_claims(p.paths)); }

CallOutcome m_index_freshness(Call& c) { return reply(c.backend.index_freshness()); }
CallOutcome m_read_content_revision(Call& c) { return reply(c.backend.read_content_revision()); }

CallOutcome m_read_epoch(Call& c) {
  return reply(c.backend.read_epoch(),
               [](const std::optional<std::int64_t>& epoch) { return epoch ? Json(*epoch) : Json(nullptr); });
}

// The root's tree observation, kept for the life of the daemon: every client
// of the project shares it, and once it is older than the caller allows or
// a change under the root was seen since it was made, it is answered with
// its age and that change while a new one is made behind the calls.
CallOutcome m_tree_state(Call& c, const TreeStateParams& p) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  const std::chrono::milliseconds max_age(static_cast<std::chrono::milliseconds::rep>(std::min(p.max_age_ms, kMax)));
  return CallOutcome::value(tree_state_to_wire(kept_root_tree_state().observe(
      c.root.native(), max_age,
      [root = c.root](std::chrono::milliseconds) { return AgedTreeObservation{observe_tree_afresh(root), {}}; })));
}

// A method's handler run on its parameters as its table reads them; the
// first refusal ends the call before anything is read from the index.
template <class P, CallOutcome (*Handler)(Call&, const P&)>
CallOutcome with_params(Call& c, const Json& params) {
  auto read = read_params<P>(params);
  if (!read.ok()) return {std::nullopt, std::move(read).error(), std::nullopt};
  return Handler(c, read.value());
}

// A method that takes no parameters.
template <CallOutcome (*Handler)(Call&)>
CallOutcome without_params(Call& c, const Json&) {
  return Handler(c);
}

using Handler = CallOutcome (*)(Call&, const Json&);

const std::unordered_map<std::string_view, Handler>& method_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"stats", without_params<m_stats>},
      {"health", without_params<m_health>},
      {"capabilities", without_params<m_capabilities>},
      {"search_symbols", with_params<SearchSymbolsParams, m_search_symbols>},
      {"search_symbols_ex", with_params<SearchSymbolsParams, m_search_symbols_ex>},
      {"get_symbol", with_params<GetSymbolParams, m_get_symbol>},
      {"get_symbols", with_params<GetSymbolsParams, m_get_symbols>},
      {"symbol_at", with_params<SymbolAtParams, m_symbol_at>},
      {"similar_symbol_names", with_params<SimilarSymbolNamesParams, m_similar_symbol_names>},
      {"list_files", with_params<ListFilesParams, m_list_files>},
      {"file_outline", with_params<FileOutlineParams, m_file_outline>},
      {"symbol_names", with_params<FilePathParams, m_symbol_names>},
      {"symbols_overlapping", with_params<SymbolsOverlappingParams, m_symbols_overlapping>},
      {"entry_points", without_params<m_entry_points>},
      {"top_referenced_symbols", with_params<TopReferencedSymbolsParams, m_top_referenced_symbols>},
      {"repo_map", with_params<RepoMapParams, m_repo_map>},
      {"search_text", with_params<SearchTextParams, m_search_text>},
      {"search_text_files", with_params<SearchTextFilesParams, m_search_text_files>},
      {"search_text_rows", with_params<SearchTextRowsParams, m_search_text_rows>},
      {"read_span", with_params<ReadSpanParams, m_read_span>},
      {"imports_of", with_params<ImportsOfParams, m_imports_of>},
      {"importers_of", with_params<ImportersOfParams, m_importers_of>},
      {"importers_of_file", with_params<ImportersOfFileParams, m_importers_of_file>},
      {"find_references", with_params<FindReferencesParams, m_find_references>},
      {"find_callers", with_params<FindCallersParams, m_find_callers>},
      {"find_callees", with_params<FindCalleesParams, m_find_callees>},
      {"safe_delete", with_params<SymbolIdParams, m_safe_delete>},
      {"check_rename", with_params<CheckRenameParams, m_check_rename>},
      {"change_impact", with_params<ChangeImpactParams, m_change_impact>},
      {"explain_dependency", with_params<ExplainDependencyParams, m_explain_dependency>},
      {"resolve_symbol_identity", with_params<ResolveSymbolIdentityParams, m_resolve_symbol_identity>},
      {"resolution_gaps", with_params<ResolutionGapsParams, m_resolution_gaps>},
      {"index_health", with_params<IndexHealthParams, m_index_health>},
      {"resolve_progress", without_params<m_resolve_progress>},
      {"partial_sources", without_params<m_partial_sources>},
      {"path_claims", with_params<PathClaimsParams, m_path_claims>},
      {"index_freshness", without_params<m_index_freshness>},
      {"read_content_revision", without_params<m_read_content_revision>},
      {"read_epoch", without_params<m_read_epoch>},
      {"tree_state", with_params<TreeStateParams, m_tree_state>},
  };
  return table;
}

}  // namespace

bool runs_in_read_lane(std::string_view method) {
  static constexpr std::string_view kPointReads[] = {
      "get_symbol",      "get_symbols",  "symbol_at",    "file_outline", "symbol_names", "symbols_overlapping",
      "find_references", "find_callers", "find_callees", "imports_of",   "importers_of", "importers_of_file"};
  return std::find(std::begin(kPointReads), std::end(kPointReads), method) != std::end(kPointReads);
}

ReadShare read_share_of(std::string_view method) {
  // One row each, read by clients around every tool call.
  static constexpr std::string_view kSmallReads[] = {"stats", "health", "read_content_revision", "read_epoch",
                                                     "resolve_progress"};
  if (runs_in_read_lane(method) ||
      std::find(std::begin(kSmallReads), std::end(kSmallReads), method) != std::end(kSmallReads))
    return ReadShare::Any;
  return ReadShare::Long;
}

namespace {

// The methods that answer while a first index is being built: the status
// reads, which tell how far it is (the partial-source census among them,
// which every tool reply's envelope asks), and those that read no row of it.
bool answers_during_first_index(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "stats",      "health",     "capabilities", "resolve_progress", "index_freshness", "partial_sources",
      "read_epoch", "tree_state", "read_span",    "path_claims",      "read_content_revision"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

}  // namespace

CallOutcome dispatch_method(IndexBackend& backend, const std::filesystem::path& project_root, std::string_view method,
                            const Json& params) {
  auto it = method_table().find(method);
  if (it == method_table().end()) return CallOutcome::failure(kUnknownMethod, "unknown method: " + std::string(method));
  if (!answers_during_first_index(method)) {
    if (auto progress = backend.first_index_progress()) return CallOutcome::failure(rpc::kFirstIndexRunning, *progress);
  }
  Call call{backend, project_root};
  return it->second(call, params);
}

}  // namespace vossik::daemon
