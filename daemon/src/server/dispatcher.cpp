#include "server/dispatcher_internal.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "git/kept_tree_state_internal.hpp"
#include "git/tree_state_wire_internal.hpp"
#include "server/page_rows_internal.hpp"
#include "server/params_internal.hpp"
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
  Params params;
};

CallOutcome invalid(const Error& e) { return CallOutcome::failure(kInvalidParams, e.message()); }

// The count `key` of a method whose reply lists rows of type `Row`, held
// against the reply cap (`page_rows_internal.hpp`).
template <class Row>
PageRows rows_asked(const Call& c, std::string_view key, std::uint64_t fallback) {
  return page_rows<Row>(c.params.count(key, fallback));
}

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

// Required parameters are read in table order; the first missing one ends
// the dispatch before anything is read from the index.
#define REQUIRE(var, expr)              \
  auto var##_read = (expr);             \
  if (!var##_read.ok()) return invalid(var##_read.error()); \
  auto var = std::move(var##_read).value()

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

CallOutcome m_search_symbols(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  const PageRows rows = rows_asked<SymbolRow>(c, "limit", 20);
  auto page = c.backend.search_symbols(query, c.params.optional_text("kind"), c.params.optional_text("lang"),
                                       c.params.optional_text("path_glob"), rows.query_limit(),
                                       c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(page));
}

CallOutcome m_search_symbols_ex(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  const PageRows rows = rows_asked<SymbolRow>(c, "limit", 20);
  auto search = c.backend.search_symbols_ex(query, c.params.optional_text("kind"), c.params.optional_text("lang"),
                                            c.params.optional_text("path_glob"), rows.query_limit(),
                                            c.params.count("offset", 0));
  if (overflows(rows, search, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(search));
}

CallOutcome m_get_symbol(Call& c) {
  REQUIRE(id, c.params.required_i64("id"));
  return text_reply(c.backend.get_symbol(id));
}

CallOutcome m_get_symbols(Call& c) {
  REQUIRE(ids, c.params.required_id_list("ids"));
  if (ids.size() > rpc::MAX_GET_SYMBOLS_IDS)
    return CallOutcome::failure(kInvalidParams, "`ids` holds " + std::to_string(ids.size()) + " ids; at most " +
                                                    std::to_string(rpc::MAX_GET_SYMBOLS_IDS) + " per call");
  return text_reply(c.backend.get_symbols(std::move(ids)),
                    [](std::string& out, const std::vector<std::optional<SymbolRow>>& rows) {
                      wire::append_list(out, rows, [](std::string& o, const std::optional<SymbolRow>& row) {
                        wire::append_wire(o, row);
                      });
                    });
}

CallOutcome m_symbol_at(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  return text_reply(c.backend.symbol_at(path, c.params.small_count("line", 0)));
}

CallOutcome m_similar_symbol_names(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  const PageRows rows = rows_asked<std::string>(c, "n", 5);
  auto names = c.backend.similar_symbol_names(query, rows.query_limit());
  if (overflows(rows, names, kListRows)) return too_many(rows, "n", false);
  return reply(std::move(names), [](const std::vector<std::string>& list) { return wire::text_list(list); });
}

CallOutcome m_list_files(Call& c) {
  REQUIRE(glob, c.params.required_text("path_glob"));
  const PageRows rows = rows_asked<FileListRow>(c, "limit", 50);
  auto page = c.backend.list_files(glob, rows.query_limit(), c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(page));
}

CallOutcome m_file_outline(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  const PageRows rows = rows_asked<SymbolRow>(c, "limit", 100);
  auto page = c.backend.file_outline(path, c.params.flag("top_level_only"), rows.query_limit(),
                                     c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return text_reply(std::move(page));
}

CallOutcome m_symbol_names(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  return reply(c.backend.symbol_names(path));
}

CallOutcome m_symbols_overlapping(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  return reply(c.backend.symbols_overlapping(path, c.params.line_ranges("ranges")));
}

CallOutcome m_entry_points(Call& c) { return reply(c.backend.entry_points()); }

CallOutcome m_top_referenced_symbols(Call& c) {
  const PageRows rows = rows_asked<ReferencedSymbol>(c, "n", 10);
  auto symbols = c.backend.top_referenced_symbols(rows.query_limit());
  if (overflows(rows, symbols, kListRows)) return too_many(rows, "n", false);
  return reply(std::move(symbols));
}

CallOutcome m_repo_map(Call& c) {
  const PageRows rows = rows_asked<RankedSymbol>(c, "limit", 200);
  auto ranked = c.backend.repo_map(c.params.id_list("focus_ids"), rows.query_limit());
  if (overflows(rows, ranked, kListRows)) return too_many(rows, "limit", false);
  return reply(std::move(ranked));
}

CallOutcome m_search_text(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  const PageRows rows = rows_asked<TextHit>(c, "limit", 20);
  auto page = c.backend.search_text(query, c.params.optional_text("lang"), c.params.optional_text("path_glob"),
                                    c.params.optional_text("category"), c.params.small_count("context_tokens", 32),
                                    rows.query_limit(), c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(page));
}

CallOutcome m_search_text_files(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  const PageRows rows = rows_asked<TextHit>(c, "limit", 20);
  auto files = c.backend.search_text_files(query, c.params.optional_text("lang"), c.params.optional_text("path_glob"),
                                           c.params.optional_text("category"),
                                           c.params.small_count("context_tokens", 32), rows.query_limit());
  if (overflows(rows, files, [](const IndexBackend::TextFiles& f) -> const auto& { return f.page.rows; }))
    return too_many(rows, "limit", false);
  return reply(std::move(files),
               [](const IndexBackend::TextFiles& files) {
                 Json v = Json::object();
                 v["page"] = wire::to_wire(files.page);
                 v["rows_complete"] = files.rows_complete;
                 return v;
               });
}

CallOutcome m_search_text_rows(Call& c) {
  REQUIRE(query, c.params.required_text("query"));
  REQUIRE(paths, c.params.path_list("paths"));
  return reply(c.backend.search_text_rows(query, c.params.small_count("context_tokens", 32), std::move(paths)));
}

CallOutcome m_read_span(Call& c) {
  REQUIRE(abs_path, c.params.required_text("abs_path"));
  SpanPath where = resolve_span_path(c.root, abs_path);
  if (std::holds_alternative<SpanPathMissing>(where)) return CallOutcome::value(Json(nullptr));
  if (auto* refused = std::get_if<SpanPathRefused>(&where)) {
    return CallOutcome::failure(kInvalidParams, refused->message);
  }
  std::uint32_t start = c.params.small_count("start_line", 1);
  std::uint32_t end = c.params.small_count("end_line", start);
  std::uint32_t context = c.params.small_count("context_lines", 0);
  // The call runs on its own pool thread: waiting here holds nobody else up.
  if (auto delay = read_span_test_delay()) std::this_thread::sleep_for(*delay);
  return reply(c.backend.read_span(std::get<std::filesystem::path>(where).native(), start, end, context),
               [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); });
}

CallOutcome m_imports_of(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  const PageRows rows = rows_asked<ImportRow>(c, "limit", 50);
  auto page = c.backend.imports_of(path, rows.query_limit(), c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(page));
}

CallOutcome m_importers_of(Call& c) {
  REQUIRE(module, c.params.required_text("module"));
  const PageRows rows = rows_asked<ImportRow>(c, "limit", 50);
  auto page = c.backend.importers_of(module, rows.query_limit(), c.params.count("offset", 0));
  if (overflows(rows, page, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(page));
}

CallOutcome m_importers_of_file(Call& c) {
  REQUIRE(file, c.params.required_text("file"));
  bool disclosure = c.params.flag("scope_disclosure");
  const PageRows rows = rows_asked<ImportRow>(c, "limit", 50);
  auto importers = c.backend.importers_of_file(file, rows.query_limit(), c.params.count("offset", 0));
  if (overflows(rows, importers, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(importers),
               [&](const ImportersReply& r) {
                 return disclosure ? wire::to_wire(r) : wire::to_wire(ImportPage{r.rows, r.total});
               });
}

// The symbol's own row as `get_symbol` answers it, when the caller asked for
// it with its page (`with_symbol`): a client that needs both makes one round
// trip. A row that cannot be read is left out; the client then asks
// `get_symbol` itself.
std::optional<Json> symbol_row_asked(Call& c, std::int64_t symbol_id) {
  if (!c.params.flag("with_symbol")) return std::nullopt;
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
std::optional<Json> freshness_asked(Call& c, bool population_empty) {
  if (!population_empty || !c.params.flag("with_freshness")) return std::nullopt;
  auto freshness = c.backend.index_freshness();
  if (!freshness.ok()) return std::nullopt;
  return wire::to_wire(*freshness);
}

// A page in its object form, the asked row and freshness after its members.
template <class Page>
Json page_object(Call& c, std::int64_t symbol_id, std::optional<ResolutionFilter> resolution, const Page& page) {
  Json object = wire::to_wire(page);
  if (auto row = symbol_row_asked(c, symbol_id)) object["symbol"] = std::move(*row);
  if (auto freshness = freshness_asked(c, population_empty(page.counts, resolution)))
    object["index_freshness"] = std::move(*freshness);
  if (page.pending) object["resolution_pending"] = wire::to_wire(*page.pending);
  return object;
}

CallOutcome m_find_references(Call& c) {
  REQUIRE(symbol_id, c.params.required_i64("symbol_id"));
  REQUIRE(resolution, c.params.resolution("resolution"));
  bool breakdown = c.params.present("resolution_breakdown");
  bool exclude_present = c.params.present("exclude_tests");
  const PageRows rows = rows_asked<RefRow>(c, "limit", 50);
  const std::uint64_t offset = c.params.count("offset", 0);
  auto page = [&](std::uint64_t limit) {
    return c.backend.find_references(symbol_id, c.params.flag("include_definition"), c.params.flag("exclude_tests"),
                                     resolution, limit, offset);
  };
  if (population_overflows(rows, offset, resolution, page)) return too_many(rows, "limit", true);
  auto refs = page(rows.query_limit());
  if (overflows(rows, refs, kPageRows)) return too_many(rows, "limit", true);
  if (breakdown) {
    return reply(std::move(refs), [&](const RefsReply& r) { return page_object(c, symbol_id, resolution, r); });
  }
  return text_reply(std::move(refs), [&](std::string& out, const RefsReply& r) {
    wire::append_refs_positional(out, r, exclude_present);
  });
}

CallOutcome m_find_callers(Call& c) {
  REQUIRE(symbol_id, c.params.required_i64("symbol_id"));
  REQUIRE(resolution, c.params.resolution("resolution"));
  bool breakdown = c.params.present("resolution_breakdown");
  bool exclude_present = c.params.present("exclude_tests");
  const PageRows rows = rows_asked<RefRow>(c, "limit", 50);
  const std::uint64_t offset = c.params.count("offset", 0);
  auto page = [&](std::uint64_t limit) {
    return c.backend.find_callers(symbol_id, c.params.flag("exclude_tests"), resolution, limit, offset);
  };
  if (population_overflows(rows, offset, resolution, page)) return too_many(rows, "limit", true);
  auto callers = page(rows.query_limit());
  if (overflows(rows, callers, kPageRows)) return too_many(rows, "limit", true);
  if (breakdown) {
    return reply(std::move(callers), [&](const CallersReply& r) { return page_object(c, symbol_id, resolution, r); });
  }
  return text_reply(std::move(callers), [&](std::string& out, const CallersReply& r) {
    wire::append_callers_positional(out, r, exclude_present);
  });
}

CallOutcome m_find_callees(Call& c) {
  REQUIRE(symbol_id, c.params.required_i64("symbol_id"));
  const PageRows rows = rows_asked<RefRow>(c, "limit", 50);
  auto callees = c.backend.find_callees(symbol_id, c.params.flag("include_unresolved"), rows.query_limit(),
                                        c.params.count("offset", 0));
  if (overflows(rows, callees, kPageRows)) return too_many(rows, "limit", true);
  return reply(std::move(callees),
               [&](const CalleesPage& page) {
                 // The triple, with the asked row as a fourth element and,
                 // after a row, the asked freshness as a fifth.
                 Json triple = wire::to_wire(page);
                 if (auto row = symbol_row_asked(c, symbol_id)) {
                   triple.push_back(std::move(*row));
                   if (auto freshness = freshness_asked(c, page.total == 0)) triple.push_back(std::move(*freshness));
                 }
                 return triple;
               });
}

CallOutcome m_safe_delete(Call& c) {
  REQUIRE(symbol_id, c.params.required_i64("symbol_id"));
  return reply(c.backend.safe_delete(symbol_id), [](const std::optional<SafeDeleteResp>& r) {
    Json v = wire::to_wire(r);
    text_occurrence_reasons(v);
    return v;
  });
}

CallOutcome m_check_rename(Call& c) {
  REQUIRE(symbol_id, c.params.required_i64("symbol_id"));
  REQUIRE(new_name, c.params.required_text("new_name"));
  return reply(c.backend.check_rename(symbol_id, new_name), [](const std::optional<CheckRenameResp>& r) {
    Json v = wire::to_wire(r);
    text_occurrence_reasons(v);
    return v;
  });
}

CallOutcome m_change_impact(Call& c) {
  return reply(c.backend.change_impact(c.params.id_list("seeds"), c.params.small_count("max_depth", 20),
                                       c.params.optional_text("role_filter").value_or("all"),
                                       c.params.count("limit", 200)),
               [](const ChangeImpactResp& r) {
                 Json v = wire::to_wire(r);
                 gap_reason_code(v);
                 return v;
               });
}

CallOutcome m_explain_dependency(Call& c) {
  REQUIRE(from, c.params.required_i64("from"));
  REQUIRE(to, c.params.required_i64("to"));
  return reply(c.backend.explain_dependency(from, to, c.params.flag("reverse")));
}

CallOutcome m_resolve_symbol_identity(Call& c) {
  REQUIRE(path, c.params.required_text("path"));
  REQUIRE(name, c.params.required_text("identity_name"));
  REQUIRE(kind, c.params.required_text("kind"));
  REQUIRE(fingerprint, c.params.required_text("fingerprint"));
  // A shape fingerprint rides after a "." unless the fingerprint carries one.
  auto shape = c.params.optional_text("shape_fingerprint");
  if (shape && !shape->empty() && fingerprint.find('.') == std::string::npos) fingerprint += "." + *shape;
  return reply(c.backend.resolve_symbol_identity(path, name, kind, fingerprint));
}

CallOutcome m_resolution_gaps(Call& c) {
  return reply(c.backend.resolution_gaps(c.params.optional_text("lang"), c.params.optional_text("path_glob"),
                                         c.params.flag("exclude_tests"), c.params.count("limit", 25)),
               [](const ResolutionGapsResp& r) {
                 Json v = wire::to_wire(r);
                 gap_reason_code(v);
                 return v;
               });
}

CallOutcome m_index_health(Call& c) {
  const PageRows rows = rows_asked<FileResolution>(c, "limit", 25);
  auto files = c.backend.index_health(rows.query_limit());
  if (overflows(rows, files, kListRows)) return too_many(rows, "limit", false);
  return reply(std::move(files));
}
CallOutcome m_resolve_progress(Call& c) { return reply(c.backend.resolve_progress()); }
CallOutcome m_partial_sources(Call& c) { return reply(c.backend.partial_sources()); }

CallOutcome m_path_claims(Call& c) {
  REQUIRE(paths, c.params.path_list("paths"));
  return reply(c.backend.path_claims(std::move(paths)));
}

CallOutcome m_index_freshness(Call& c) { return reply(c.backend.index_freshness()); }
CallOutcome m_read_content_revision(Call& c) { return reply(c.backend.read_content_revision()); }

CallOutcome m_read_epoch(Call& c) {
  return reply(c.backend.read_epoch(),
               [](const std::optional<std::int64_t>& epoch) { return epoch ? Json(*epoch) : Json(nullptr); });
}

// The root's tree observation, kept for the life of the daemon: every client
// of the project shares it while it is as young as the caller allows and no
// change under the root was seen since it was made.
CallOutcome m_tree_state(Call& c) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  const std::chrono::milliseconds max_age(
      static_cast<std::chrono::milliseconds::rep>(std::min(c.params.count("max_age_ms", 0), kMax)));
  const std::filesystem::path& root = c.root;
  return CallOutcome::value(tree_state_to_wire(kept_root_tree_state().observe(
      root.native(), max_age, [&](std::chrono::milliseconds) { return AgedTreeObservation{observe_tree_afresh(root), {}}; })));
}

#undef REQUIRE

using Handler = CallOutcome (*)(Call&);

const std::unordered_map<std::string_view, Handler>& method_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"stats", m_stats},
      {"health", m_health},
      {"capabilities", m_capabilities},
      {"search_symbols", m_search_symbols},
      {"search_symbols_ex", m_search_symbols_ex},
      {"get_symbol", m_get_symbol},
      {"get_symbols", m_get_symbols},
      {"symbol_at", m_symbol_at},
      {"similar_symbol_names", m_similar_symbol_names},
      {"list_files", m_list_files},
      {"file_outline", m_file_outline},
      {"symbol_names", m_symbol_names},
      {"symbols_overlapping", m_symbols_overlapping},
      {"entry_points", m_entry_points},
      {"top_referenced_symbols", m_top_referenced_symbols},
      {"repo_map", m_repo_map},
      {"search_text", m_search_text},
      {"search_text_files", m_search_text_files},
      {"search_text_rows", m_search_text_rows},
      {"read_span", m_read_span},
      {"imports_of", m_imports_of},
      {"importers_of", m_importers_of},
      {"importers_of_file", m_importers_of_file},
      {"find_references", m_find_references},
      {"find_callers", m_find_callers},
      {"find_callees", m_find_callees},
      {"safe_delete", m_safe_delete},
      {"check_rename", m_check_rename},
      {"change_impact", m_change_impact},
      {"explain_dependency", m_explain_dependency},
      {"resolve_symbol_identity", m_resolve_symbol_identity},
      {"resolution_gaps", m_resolution_gaps},
      {"index_health", m_index_health},
      {"resolve_progress", m_resolve_progress},
      {"partial_sources", m_partial_sources},
      {"path_claims", m_path_claims},
      {"index_freshness", m_index_freshness},
      {"read_content_revision", m_read_content_revision},
      {"read_epoch", m_read_epoch},
      {"tree_state", m_tree_state},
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
  Call call{backend, project_root, Params(params)};
  return it->second(call);
}

}  // namespace vossik::daemon
