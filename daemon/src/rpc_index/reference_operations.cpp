// The reference, call-graph and import operations of `RpcIndex`. An older
// daemon answers references and callers with shorter arrays: they are
// turned into the current records, and where such a reply cannot honour the
// test filter that was asked for, the operation says to restart the daemon.
#include <utility>

#include "requests/method_params_internal.hpp"
#include "rpc_index/rpc_index_internal.hpp"
#include "status/record_reader_internal.hpp"
#include "status/reply_readers_internal.hpp"
#include "status/status_readers_internal.hpp"

namespace vossik::daemon {

namespace {

using Json = nlohmann::ordered_json;

// Counts of an older reply: what it does not carry stays absent, except
// that nothing excluded means no excluded resolved or fallback rows.
RefCounts older_counts(std::uint64_t visible, std::uint64_t excluded, std::optional<std::uint64_t> resolved) {
  RefCounts c;
  c.visible_total = visible;
  c.visible_resolved = resolved;
  c.excluded_total = excluded;
  if (excluded == 0) {
    c.excluded_resolved = 0;
    c.excluded_name_fallback = 0;
  }
  return c;
}

using status::Opt;
using status::Tuple;
using status::U64;

struct Rows {
  using type = std::vector<RefRow>;
  static Result<type> read(Json& v) { return status::decode_ref_rows(std::move(v)); }
};
struct Definition {
  using type = std::optional<RefRow>;
  static Result<type> read(Json& v) {
    if (v.is_null()) return type();
    VOSSIK_TRY_ASSIGN(RefRow row, status::decode_ref_row(std::move(v)));
    return type(std::move(row));
  }
};

// The symbol's row sent with a page (asked with `with_symbol`); none when it
// does not read (the caller then asks `get_symbol`).
std::optional<std::optional<SymbolRow>> symbol_row_sent(Json row) {
  auto read = status::decode_optional_symbol(std::move(row));
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// The row a page object carries after its members, taken out of it; none
// from a daemon that does not send it.
std::optional<std::optional<SymbolRow>> take_symbol_row(Json& reply) {
  auto member = reply.find("symbol");
  if (member == reply.end()) return std::nullopt;
  Json row = std::move(*member);
  reply.erase("symbol");
  return symbol_row_sent(std::move(row));
}

// The freshness sent with an empty page (null: not measured); none when it
// does not read (the caller then asks `index_freshness`).
std::optional<std::optional<Freshness>> freshness_sent(Json value) {
  if (value.is_null()) return std::optional<std::optional<Freshness>>(std::optional<Freshness>());
  auto read = status::read_freshness(std::move(value));
  if (!read.ok()) return std::nullopt;
  return std::optional<std::optional<Freshness>>(std::move(read).value());
}

// The freshness a page object carries after its members, taken out of it;
// none from a daemon that does not send it.
std::optional<std::optional<Freshness>> take_freshness(Json& reply) {
  auto member = reply.find("index_freshness");
  if (member == reply.end()) return std::nullopt;
  Json value = std::move(*member);
  reply.erase("index_freshness");
  return freshness_sent(std::move(value));
}

const char* const kRefsPredateTests =
    "daemon predates the exclude_tests filter (m0006 roles); restart the daemon to upgrade it";
const char* const kCallersPredateTests =
    "daemon predates the find_callers exclude_tests filter; restart the daemon to upgrade it";

// Reads `reply` as the tuple `T`, on a copy unless `last` (the attempt
// whose error is reported): a failed attempt leaves the reply for the next.
template <class T>
Result<typename T::type> attempt(Json& reply, std::size_t length, bool last) {
  if (last) return T::read(reply);
  if (!reply.is_array() || reply.size() != length) return Error("another form");
  Json copy = reply;
  return T::read(copy);
}

// The array replies of older daemons: [rows, definition, visible, excluded,
// visible resolved or null], the same without the last count, or [rows,
// definition, total]; the error of the last form is the one reported.
Result<RefsReply> read_refs_array(Json reply, bool exclude_tests) {
  if (auto five = attempt<Tuple<Rows, Definition, U64, U64, Opt<U64>>>(reply, 5, false); five.ok()) {
    auto& [rows, definition, v, x, r] = *five;
    return RefsReply{std::move(rows), std::move(definition), older_counts(v, x, r), std::nullopt, std::nullopt, {}};
  }
  if (auto four = attempt<Tuple<Rows, Definition, U64, U64>>(reply, 4, false); four.ok()) {
    auto& [rows, definition, v, x] = *four;
    return RefsReply{std::move(rows), std::move(definition), older_counts(v, x, std::nullopt), std::nullopt, std::nullopt, {}};
  }
  VOSSIK_TRY_ASSIGN(auto three, decoded(attempt<Tuple<Rows, Definition, U64>>(reply, 3, true)));
  if (exclude_tests) return Error(kRefsPredateTests);
  auto& [rows, definition, total] = three;
  return RefsReply{std::move(rows), std::move(definition), older_counts(total, 0, std::nullopt), std::nullopt, std::nullopt, {}};
}

// [rows, visible, excluded] or [rows, total].
Result<CallersReply> read_callers_array(Json reply, bool exclude_tests) {
  if (auto three = attempt<Tuple<Rows, U64, U64>>(reply, 3, false); three.ok()) {
    auto& [rows, v, x] = *three;
    return CallersReply{std::move(rows), older_counts(v, x, std::nullopt), std::nullopt, std::nullopt, {}};
  }
  VOSSIK_TRY_ASSIGN(auto two, decoded(attempt<Tuple<Rows, U64>>(reply, 2, true)));
  if (exclude_tests) return Error(kCallersPredateTests);
  auto& [rows, total] = two;
  return CallersReply{std::move(rows), older_counts(total, 0, std::nullopt), std::nullopt, std::nullopt, {}};
}

// find_references and find_callers ask for every extra a daemon may send
// with a page: the breakdown object, the symbol's row and, beside an empty
// page, the index's freshness.
void ask_for_everything(FindCallersParams& params, std::int64_t symbol_id, bool exclude_tests,
                        std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
  params.symbol_id = symbol_id;
  params.exclude_tests = exclude_tests;
  params.resolution_breakdown = true;
  params.with_symbol = true;
  params.with_freshness = true;
  params.limit = limit;
  params.offset = offset;
  params.resolution = resolution;
}

// The page of `method`, read as the object with the row and freshness taken
// out of it, or as an older daemon's array (`read_array`). A resolution
// filter is only sent to a daemon that advertises `<method>.resolution`.
template <class Page, class P>
Result<Page> reference_page(RpcIndex& index, std::string_view method, const P& params,
                            Result<Page> (*read_array)(Json, bool), Result<Page> (*read_object)(status::ReplyJson)) {
  VOSSIK_TRY(index.ensure_filter_capability(std::string(method) + ".resolution", params.resolution.has_value()));
  VOSSIK_TRY_ASSIGN(Json reply, index.call(method, params_json(params)));
  if (!reply.is_object()) return read_array(std::move(reply), params.exclude_tests.value_or(false));
  auto symbol = take_symbol_row(reply);
  auto freshness = take_freshness(reply);
  VOSSIK_TRY_ASSIGN(Page page, decoded(read_object(std::move(reply))));
  page.symbol = std::move(symbol);
  page.freshness = std::move(freshness);
  return page;
}

}  // namespace

Result<RefsReply> RpcIndex::find_references(std::int64_t symbol_id, bool include_definition, bool exclude_tests,
                                            std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                            std::uint64_t offset) {
  FindReferencesParams params;
  ask_for_everything(params, symbol_id, exclude_tests, resolution, limit, offset);
  params.include_definition = include_definition;
  return reference_page(*this, "find_references", params, read_refs_array, status::decode_refs_reply_object);
}

Result<CallersReply> RpcIndex::find_callers(std::int64_t symbol_id, bool exclude_tests,
                                            std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                            std::uint64_t offset) {
  FindCallersParams params;
  ask_for_everything(params, symbol_id, exclude_tests, resolution, limit, offset);
  return reference_page(*this, "find_callers", params, read_callers_array, status::decode_callers_reply_object);
}

Result<CalleesPage> RpcIndex::find_callees(std::int64_t symbol_id, bool include_unresolved, std::uint64_t limit,
                                           std::uint64_t offset) {
  const FindCalleesParams params{symbol_id, include_unresolved, true, true, limit, offset};
  VOSSIK_TRY_ASSIGN(Json reply, call("find_callees", params_json(params)));
  // The symbol's row follows the triple as a fourth element when sent, and
  // an empty page's freshness follows the row.
  std::optional<std::optional<SymbolRow>> symbol;
  std::optional<std::optional<Freshness>> freshness;
  if (reply.is_array() && reply.size() == 5) {
    Json value = std::move(reply.back());
    reply.erase(reply.size() - 1);
    freshness = freshness_sent(std::move(value));
  }
  if (reply.is_array() && reply.size() == 4) {
    Json row = std::move(reply.back());
    reply.erase(reply.size() - 1);
    symbol = symbol_row_sent(std::move(row));
  }
  VOSSIK_TRY_ASSIGN(CalleesPage page, decoded(status::decode_edges_triple(std::move(reply))));
  page.symbol = std::move(symbol);
  page.freshness = std::move(freshness);
  return page;
}

Result<ImportPage> RpcIndex::imports_of(std::string path, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(Json reply, call("imports_of", params_json(ImportsOfParams{std::move(path), limit, offset})));
  return decoded(status::decode_import_page(std::move(reply)));
}

Result<ImportPage> RpcIndex::importers_of(std::string module, std::uint64_t limit, std::uint64_t offset) {
  VOSSIK_TRY_ASSIGN(Json reply, call("importers_of", params_json(ImportersOfParams{std::move(module), limit, offset})));
  return decoded(status::decode_import_page(std::move(reply)));
}

Result<ImportersReply> RpcIndex::importers_of_file(std::string file, std::uint64_t limit, std::uint64_t offset) {
  const ImportersOfFileParams params{std::move(file), limit, offset, true};
  VOSSIK_TRY_ASSIGN(Json reply, call("importers_of_file", params_json(params)));
  if (reply.is_object()) return decoded(status::decode_importers_reply_object(std::move(reply)));
  // An older daemon discloses no package scope: what it left out is unmeasured.
  VOSSIK_TRY_ASSIGN(ImportPage page, decoded(status::decode_import_page(std::move(reply))));
  ImportersReply out;
  out.rows = std::move(page.rows);
  out.total = page.total;
  out.scope_unmeasured = true;
  return out;
}

}  // namespace vossik::daemon
