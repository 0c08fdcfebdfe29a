// The wire dump: every reply's bytes for a fixed, broad set of requests, so
// that the replies of two builds over one index can be compared byte for
// byte. Run through bench/drivers/wire_dump.sh, which prepares the project (a copy
// of the mixed corpus, a git repository with a working change, indexed
// once) and compares two dumps:
//
//   bench/drivers/wire_dump.sh build-rel /tmp/before.dump
//   ... change, rebuild ...
//   bench/drivers/wire_dump.sh build-rel /tmp/after.dump
//   bench/drivers/wire_dump.sh --compare /tmp/before.dump /tmp/after.dump
//
// By hand: bench_rpc_wire_dump <project root> <bin dir> <out file>, with the
// project indexed. It starts `vossik-mcp` of <bin dir>, which starts that
// `vossik-daemon`, waits until the index answers, and writes one line per
// request in three sections:
//
//   rpc <TAB> method <TAB> params <TAB> the reply frame's body as it arrived
//   client <TAB> operation <TAB> arguments <TAB> the record the daemon client read, written in its wire form
//   mcp <TAB> tool <TAB> arguments <TAB> the JSON-RPC line vossik-mcp answered with
//
// The requests ask about symbols of every language picked from the index
// (the most referenced function or method, a type, a symbol with a few
// references and one with none), their files, searches, the status and
// analysis methods, pages past the first, and refusals (unknown ids and
// methods, missing and mistyped parameters, rows past the reply cap). The
// daemon is stopped at the end.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../mcp/mcp_process.hpp"
#include "git/tree_state_wire_internal.hpp"
#include "lean_frame_caller.hpp"
#include "server/wire/field_writer_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/daemon/client.hpp"

namespace {

using namespace vossik;
using Json = nlohmann::ordered_json;

// Asks a running daemon a fixed list of questions by three routes and writes each question with
// its answer as one line of a single `Dump`. `main` first picks symbols, files and modules
// straight from the SQLite index, with orderings that depend on the index alone, so two runs over
// one index ask about the same things. It then starts the MCP server and a daemon client, waits
// for the daemon to be ready, and fetches the stable handles that the socket requests need. The
// socket, client and MCP passes follow in that order. Failed calls are written as answers too, so
// a change in a refusal shows up in a comparison.
struct Target {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string lang;
  std::string path;
  std::int64_t line = 0;
  std::string role;  // why it was picked
};

struct FileTarget {
  std::string path;
  std::string lang;
};

// Rows of a read-only query, each as its columns' texts.
std::vector<std::vector<std::string>> query_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  // A query that cannot be prepared is reported and gives no rows, so the pickers treat it like a
  // query that found nothing. No statement exists at that point, hence nothing to finalize.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "query failed: %s\n", sqlite3_errmsg(db));
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* text = sqlite3_column_text(st, i);
      // SQL NULL comes back as a null pointer, which a string must not be built from, so it
      // becomes empty text. The copy is needed as well, because SQLite's text pointer does not
      // outlive the next step.
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

// Per language: the most referenced function or method, the most
// referenced type, a symbol with a few references and one with none; the
// order is fixed by the index alone.
std::vector<Target> pick_symbols(sqlite3* db) {
  std::vector<Target> out;
  // The six columns are read by position below, so their order must match the fields of `Target`.
  // The text ends inside an open quote that each pick closes: for `rust` the condition becomes
  // `s.lang = 'rust' AND ...`.
  const std::string columns = "SELECT s.id, s.name, s.kind, s.lang, f.path, s.start_line FROM symbols s JOIN files f "
                              "ON f.id = s.file_id WHERE s.lang = '";
  for (const auto& lang : query_rows(db, "SELECT DISTINCT lang FROM symbols ORDER BY lang")) {
    const std::string& l = lang[0];
    // Ties in the reference count go to the lower id, which keeps the choice stable. The
    // multiplication modulo 2^32 scatters the ids, so the pick is not simply the oldest row: id 1
    // maps to 2654435761 and id 2 to 1013904226, so id 2 sorts before id 1. One symbol can win
    // several picks and is then asked about more than once.
    const std::pair<const char*, std::string> picks[] = {
        {"most referenced callable",
         columns + l + "' AND s.kind IN ('function', 'method') ORDER BY s.ref_count DESC, s.id LIMIT 1"},
        {"most referenced type",
         columns + l + "' AND s.kind IN ('class', 'struct', 'interface', 'trait', 'enum') ORDER BY s.ref_count DESC, "
                       "s.id LIMIT 1"},
        {"a few references",
         columns + l + "' AND s.ref_count BETWEEN 3 AND 30 ORDER BY (s.id * 2654435761) % 4294967296 LIMIT 1"},
        {"no references",
         columns + l + "' AND s.ref_count = 0 AND s.kind IN ('function', 'method') ORDER BY (s.id * 2654435761) % "
                       "4294967296 LIMIT 1"},
    };
    for (const auto& [role, sql] : picks) {
      // Each query returns at most one row, so this loop acts as a test for a match. A language
      // without types, for example, just contributes fewer targets.
      for (const auto& row : query_rows(db, sql)) {
        // The id and the start line have to be numeric text, since `std::stoll` throws on anything
        // else.
        out.push_back(Target{std::stoll(row[0]), row[1], row[2], row[3], row[4], std::stoll(row[5]), role});
      }
    }
  }
  return out;
}

std::vector<FileTarget> pick_files(sqlite3* db) {
  std::vector<FileTarget> out;
  // Per language the file with the most symbols, and one picked by hash.
  for (const auto& row : query_rows(db,
                                    "SELECT path, lang FROM (SELECT f.path, f.lang, ROW_NUMBER() OVER (PARTITION BY "
                                    "f.lang ORDER BY (SELECT COUNT(*) FROM symbols s WHERE s.file_id = f.id) DESC, "
                                    "f.id) AS n FROM files f WHERE f.kind = 'code') WHERE n = 1 ORDER BY lang")) {
    out.push_back({row[0], row[1]});
  }
  // There is no filter on `kind` here, so a language whose files are all something other than code
  // is still represented. The pick may be the same file as above, which is then listed twice.
  for (const auto& row : query_rows(db,
                                    "SELECT path, lang FROM (SELECT path, lang, ROW_NUMBER() OVER (PARTITION BY lang "
                                    "ORDER BY (id * 2654435761) % 4294967296) AS n FROM files) WHERE n = 1 ORDER BY "
                                    "lang")) {
    out.push_back({row[0], row[1]});
  }
  // A file that is not code, and the file the working change touched.
  for (const auto& row : query_rows(db, "SELECT path, lang FROM files WHERE kind <> 'code' ORDER BY id LIMIT 1"))
    out.push_back({row[0], row[1]});
  // Added whatever the index holds. `dump_mcp` names the same path in its `context_pack` call, so
  // the two should change together.
  out.push_back({"py/django/utils/text.py", "python"});
  return out;
}

// A module some file imports, per language.
std::vector<std::string> pick_modules(sqlite3* db) {
  std::vector<std::string> out;
  // Takes one import per language by the same scattering as the symbols. A language without
  // imports adds nothing, and an empty result is fine because the callers only loop over it.
  for (const auto& row :
       query_rows(db, "SELECT module FROM (SELECT i.module, f.lang, ROW_NUMBER() OVER (PARTITION BY f.lang ORDER BY "
                      "(i.id * 2654435761) % 4294967296) AS n FROM imports i JOIN files f ON f.id = i.file_id) WHERE "
                      "n = 1 ORDER BY lang")) {
    out.push_back(row[0]);
  }
  return out;
}

// Ordered JSON keeps members in the order they were inserted, so arguments appear in the dump as
// they are written in the code.
std::string one_line(const Json& v) { return core::to_json_text(v); }

// The one output that all three passes share. A line has four columns parted by tabs: section,
// what was asked, the arguments and the answer. Lines stand in the order of the calls, so moving a
// request moves its line in the dump.
class Dump {
 public:
  // Opening empties an existing file at once. Binary mode keeps line ends from being translated on
  // platforms that would do so.
  explicit Dump(const std::string& path) : out_(path, std::ios::binary) {}
  bool ok() const { return out_.good(); }
  void line(std::string_view section, std::string_view what, const Json& args, std::string_view reply) {
    out_ << section << '\t' << what << '\t' << one_line(args) << '\t' << reply << '\n';
    // Counts the lines handed over, even when the stream has already failed; only `finish` tells
    // whether they were written.
    ++lines_;
  }
  std::size_t lines() const { return lines_; }
  // Whether every line reached the file (a full disk fails the stream).
  bool finish() {
    // Without the flush, buffered bytes could still fail in the destructor, where nobody would see
    // the error.
    out_.flush();
    return out_.good();
  }

 private:
  std::ofstream out_;
  std::size_t lines_ = 0;
};

// ---------------------------------------------------------------------------
// The daemon's replies over its socket.

std::vector<std::pair<std::string, Json>> rpc_requests(const std::vector<Target>& symbols,
                                                       const std::vector<FileTarget>& files,
                                                       const std::vector<std::string>& modules,
                                                       const std::vector<core::StableHandle>& handles,
                                                       const std::string& root) {
  // Only builds the list and sends nothing. `symbols` and `files` must not be empty, because their
  // first elements are used below without a check; `modules` and `handles` may be.
  std::vector<std::pair<std::string, Json>> calls;
  auto add = [&](std::string method, Json params) { calls.emplace_back(std::move(method), std::move(params)); };
  for (const char* m : {"stats", "health", "capabilities", "entry_points", "resolve_progress", "partial_sources",
                        "read_content_revision", "read_epoch", "index_freshness"}) {
    add(m, Json::object());
  }
  // Several methods are asked once with no parameters and again with some, so the dump covers the
  // daemon's defaults as well as explicit values.
  add("top_referenced_symbols", Json::object());
  add("top_referenced_symbols", {{"n", 40}});
  add("repo_map", Json::object());
  add("repo_map", {{"limit", 30}});
  for (const Json& gaps : {Json::object(), Json{{"limit", 0}}, Json{{"limit", 60}}, Json{{"exclude_tests", true}},
                           Json{{"lang", "python"}, {"limit", 10}}, Json{{"path_glob", "rs/*"}},
                           Json{{"lang", "ruby"}, {"path_glob", "*a*"}, {"exclude_tests", true}}}) {
    add("resolution_gaps", gaps);
  }
  add("index_health", Json::object());
  add("index_health", {{"limit", 60}});
  add("tree_state", {{"max_age_ms", 0}});

  // Names that are common in several languages, and a last one meant to match nothing, so that
  // empty results are compared too.
  for (const char* q : {"get", "parse", "Request", "__init__", "to_s", "new", "zz_no_such_name_zz"}) {
    add("search_symbols", {{"query", q}});
    add("search_symbols_ex", {{"query", q}, {"limit", 5}});
    add("similar_symbol_names", {{"query", q}});
  }
  add("search_symbols", {{"query", "get"}, {"kind", "method"}, {"lang", "rust"}, {"limit", 7}, {"offset", 3}});
  add("search_symbols", {{"query", "test"}, {"path_glob", "py/*"}, {"limit", 0}});
  add("search_symbols_ex", {{"query", "handle"}, {"kind", "function"}, {"path_glob", "js/*"}, {"offset", 10}});
  add("similar_symbol_names", {{"query", "Requst"}, {"n", 12}});
  for (const char* q : {"TODO", "def __init__", "fn main", "return null;", "zz_no_such_text_zz", "capfirst"}) {
    add("search_text", {{"query", q}});
    add("search_text_files", {{"query", q}, {"limit", 7}});
  }
  add("search_text", {{"query", "import"}, {"lang", "python"}, {"limit", 5}, {"offset", 5}, {"context_tokens", 8}});
  add("search_text", {{"query", "class"}, {"path_glob", "cs/*"}, {"category", "code"}, {"limit", 3}});
  add("search_text_files", {{"query", "async"}, {"lang", "typescript"}, {"context_tokens", 4}});

  std::vector<Json> paths;
  for (const FileTarget& f : files) paths.push_back(f.path);
  add("search_text_rows", {{"query", "return"}, {"paths", paths}});
  add("path_claims", {{"paths", paths}});
  add("list_files", {{"path_glob", "*"}});
  add("list_files", {{"path_glob", "rb/**/*.rb"}, {"limit", 20}, {"offset", 40}});
  add("list_files", {{"path_glob", "no/such/dir/*"}});
  for (const FileTarget& f : files) {
    add("file_outline", {{"path", f.path}});
    add("file_outline", {{"path", f.path}, {"top_level_only", true}, {"limit", 5}, {"offset", 2}});
    add("symbol_names", {{"path", f.path}});
    add("symbols_overlapping", {{"path", f.path}, {"ranges", Json::array({Json::array({1, 40}), Json::array({60, 90})})}});
    add("imports_of", {{"path", f.path}});
    add("importers_of_file", {{"file", f.path}});
    add("importers_of_file", {{"file", f.path}, {"scope_disclosure", true}, {"limit", 5}});
    // This method takes an absolute path where the others take the path as the index stores it.
    // The project root therefore becomes part of the arguments column, and two dumps agree on
    // these lines only if they name the same root.
    add("read_span", {{"abs_path", root + "/" + f.path}, {"start_line", 1}, {"end_line", 12}});
    add("read_span", {{"abs_path", root + "/" + f.path}, {"start_line", 5}, {"context_lines", 2}});
  }
  for (const std::string& m : modules) {
    add("importers_of", {{"module", m}});
    add("importers_of", {{"module", m}, {"limit", 3}, {"offset", 1}});
  }

  std::vector<Json> ids;
  for (const Target& t : symbols) ids.push_back(t.id);
  add("get_symbols", {{"ids", ids}});
  // With a single symbol picked, the first and the last id are the same one.
  add("repo_map", {{"focus_ids", Json::array({ids.front(), ids.back()})}, {"limit", 25}});
  add("change_impact", {{"seeds", ids}, {"limit", 50}});
  for (const Target& t : symbols) {
    add("get_symbol", {{"id", t.id}});
    add("symbol_at", {{"path", t.path}, {"line", t.line}});
    add("find_references", {{"symbol_id", t.id}});
    add("find_references", {{"symbol_id", t.id}, {"include_definition", true}, {"exclude_tests", true}, {"limit", 5}});
    add("find_references", {{"symbol_id", t.id}, {"resolution_breakdown", true}, {"with_symbol", true},
                            {"with_freshness", true}, {"limit", 8}, {"offset", 2}});
    // `exclude_tests` is sent as an explicit false here, while other calls leave it out, so both
    // ways of not asking for it are covered.
    add("find_references", {{"symbol_id", t.id}, {"resolution", "resolved"}, {"resolution_breakdown", true},
                            {"exclude_tests", false}});
    add("find_references", {{"symbol_id", t.id}, {"resolution", "name_fallback"}, {"limit", 0}});
    add("find_callers", {{"symbol_id", t.id}});
    add("find_callers", {{"symbol_id", t.id}, {"exclude_tests", true}, {"limit", 4}, {"offset", 1}});
    add("find_callers", {{"symbol_id", t.id}, {"resolution_breakdown", true}, {"with_symbol", true},
                         {"with_freshness", true}});
    add("find_callees", {{"symbol_id", t.id}});
    add("find_callees", {{"symbol_id", t.id}, {"include_unresolved", true}, {"limit", 5}, {"with_symbol", true},
                         {"with_freshness", true}});
    add("safe_delete", {{"symbol_id", t.id}});
    // The first new name is derived from the old one and is unlikely to be taken; `get` on the
    // next line is a common name that may well exist already.
    add("check_rename", {{"symbol_id", t.id}, {"new_name", t.name + "_renamed"}});
    add("check_rename", {{"symbol_id", t.id}, {"new_name", "get"}});
    add("change_impact", {{"seeds", Json::array({t.id})}});
    add("change_impact", {{"seeds", Json::array({t.id})}, {"max_depth", 2}, {"role_filter", "tests"}, {"limit", 10}});
    add("change_impact", {{"seeds", Json::array({t.id})}, {"role_filter", "production"}});
    // Each symbol is paired with the first one in both directions, the second time with `reverse`.
    // For the first symbol itself this asks about a dependency of a symbol on itself.
    add("explain_dependency", {{"from", t.id}, {"to", ids.front()}});
    add("explain_dependency", {{"from", ids.front()}, {"to", t.id}, {"reverse", true}});
  }
  // Sends each handle's parts back to the daemon. There can be fewer handles than symbols, since
  // `handles_of` leaves out those it could not get.
  for (const core::StableHandle& h : handles) {
    add("resolve_symbol_identity",
        {{"path", h.path}, {"identity_name", h.identity}, {"kind", h.kind}, {"fingerprint", h.fingerprints}});
  }
  add("resolve_symbol_identity",
      {{"path", "py/nowhere.py"}, {"identity_name", "nothing"}, {"kind", "function"}, {"fingerprint", "0"}});

  // Refusals and answers about nothing.
  add("no_such_method", Json::object());
  // The same method fails in three ways: the id is missing, has the wrong type, or is a number
  // meant to belong to no symbol.
  add("get_symbol", Json::object());
  add("get_symbol", {{"id", "seven"}});
  add("get_symbol", {{"id", 999999999}});
  // Mixes a repeated id with an unknown one, so the dump shows how a batch treats both.
  add("get_symbols", {{"ids", Json::array({1, 999999999, 1})}});
  add("get_symbols", {{"ids", "1"}});
  add("symbol_at", {{"path", "no/such/file.py"}, {"line", 3}});
  add("find_references", {{"symbol_id", 999999999}});
  add("find_references", {{"symbol_id", ids.front()}, {"resolution", "maybe"}});
  // The symbol is a real one, so only the huge limit sets this request apart from an ordinary one.
  add("find_references", {{"symbol_id", ids.front()}, {"limit", 100000000}});
  add("find_callers", {{"symbol_id", 999999999}, {"resolution_breakdown", true}, {"with_freshness", true}});
  add("find_callees", {{"symbol_id", 999999999}});
  add("safe_delete", {{"symbol_id", 999999999}});
  add("check_rename", {{"symbol_id", ids.front()}});
  add("check_rename", {{"symbol_id", 999999999}, {"new_name", "x"}});
  add("change_impact", {{"seeds", Json::array({999999999})}});
  add("change_impact", Json::object());
  add("explain_dependency", {{"from", 999999999}, {"to", ids.front()}});
  add("explain_dependency", {{"from", ids.front()}});
  add("file_outline", {{"path", "no/such/file.rs"}});
  add("file_outline", {{"path", files.front().path}, {"limit", 100000000}});
  add("symbol_names", {{"path", "no/such/file.rb"}});
  add("symbols_overlapping", {{"path", "no/such/file.cs"}});
  add("search_text", {{"query", ""}});
  add("search_text", {{"query", "x"}, {"limit", 100000000}});
  add("search_symbols", {{"query", 5}});
  add("list_files", Json::object());
  // An absolute path outside the project, followed by one inside it that names no file.
  add("read_span", {{"abs_path", "/etc/passwd"}});
  add("read_span", {{"abs_path", root + "/no/such/file.py"}});
  add("path_claims", {{"paths", "x"}});
  add("similar_symbol_names", {{"query", "get"}, {"n", 100000000}});
  return calls;
}

int dump_rpc(Dump& dump, std::uint16_t port, const std::string& token,
             const std::vector<std::pair<std::string, Json>>& calls) {
  bench::LeanFrameCaller caller;
  // A failed connection is the only thing that makes this pass return 1; requests that fail later
  // are recorded as lines.
  if (!caller.connect(port, 600)) {
    std::fprintf(stderr, "cannot connect to the daemon on port %u\n", port);
    return 1;
  }
  for (const auto& [method, params] : calls) {
    auto encoded = bench::EncodedCall::of(method, params, token);
    std::string_view body;
    // Checking `encoded` first keeps a call that could not be encoded from being dereferenced.
    // Either failure writes `no reply` in the answer's place, so the request keeps its line and
    // the rest still run.
    if (!encoded || !caller.exchange(*encoded, body)) {
      dump.line("rpc", method, params, "no reply");
      continue;
    }
    // The body is not parsed or reformatted, so a change in member order or spacing alone is
    // visible. It is a view, so it is written out before the next exchange.
    dump.line("rpc", method, params, body);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// What the daemon client reads from the same replies.

template <class T>
std::string client_text(const Result<T>& result) {
  // An error becomes text like any other answer, so a call that fails in one dump and succeeds in
  // another shows as a difference. Results that need their own handling, such as `read_epoch` and
  // `tree_state`, are written out by hand in `dump_client`.
  if (!result.ok()) return "error: " + result.error().one_line();
  return one_line(daemon::wire::to_wire(result.value()));
}

void dump_client(Dump& dump, daemon::IndexBackend& b, const std::vector<Target>& symbols,
                 const std::vector<FileTarget>& files, const std::vector<std::string>& modules,
                 const std::string& root) {
  using daemon::ResolutionFilter;
  // The arguments column is a label here: it is written separately from the call and need not list
  // every value passed. `search_symbols`, for instance, shows the query but not its limit of 20.
  // Empty braces make a null value, so those lines read `null` where the socket section has an
  // empty object.
  auto put = [&](const char* op, Json args, const std::string& text) { dump.line("client", op, args, text); };
  put("stats", {}, client_text(b.stats()));
  put("health", {}, client_text(b.health()));
  put("entry_points", {}, client_text(b.entry_points()));
  put("resolve_progress", {}, client_text(b.resolve_progress()));
  put("partial_sources", {}, client_text(b.partial_sources()));
  put("read_content_revision", {}, client_text(b.read_content_revision()));
  {
    // Three outcomes stay apart: a failed call, an answer holding no epoch, written `null`, and
    // the number itself.
    auto epoch = b.read_epoch();
    put("read_epoch", {}, !epoch.ok() ? "error: " + epoch.error().one_line()
                                      : (epoch.value() ? std::to_string(*epoch.value()) : "null"));
  }
  put("index_freshness", {}, client_text(b.index_freshness()));
  put("top_referenced_symbols", {{"n", 40}}, client_text(b.top_referenced_symbols(40)));
  put("repo_map", {{"limit", 30}}, client_text(b.repo_map({}, 30)));
  put("resolution_gaps", {}, client_text(b.resolution_gaps(std::nullopt, std::nullopt, false, 25)));
  put("resolution_gaps", {{"lang", "ruby"}, {"exclude_tests", true}},
      client_text(b.resolution_gaps(std::string("ruby"), std::string("*a*"), true, 10)));
  put("index_health", {}, client_text(b.index_health(25)));
  {
    // As with the epoch, a missing tree state is written `null` and not as an error.
    auto tree = b.tree_state(std::chrono::milliseconds(0));
    put("tree_state", {}, !tree.ok() ? "error: " + tree.error().one_line()
                                     : (tree.value() ? one_line(daemon::tree_state_to_wire(*tree.value())) : "null"));
  }
  for (const char* q : {"get", "Request", "zz_no_such_name_zz"}) {
    put("search_symbols", {{"query", q}}, client_text(b.search_symbols(q, std::nullopt, std::nullopt, std::nullopt, 20, 0)));
    put("search_symbols_ex", {{"query", q}},
        client_text(b.search_symbols_ex(q, std::string("method"), std::nullopt, std::nullopt, 5, 2)));
    auto names = b.similar_symbol_names(q, 5);
    put("similar_symbol_names", {{"query", q}},
        names.ok() ? one_line(daemon::wire::text_list(names.value())) : "error: " + names.error().one_line());
  }
  for (const char* q : {"TODO", "fn main", "zz_no_such_text_zz"}) {
    put("search_text", {{"query", q}},
        client_text(b.search_text(q, std::nullopt, std::nullopt, std::nullopt, 32, 20, 0)));
    auto text_files = b.search_text_files(q, std::nullopt, std::nullopt, std::nullopt, 32, 7);
    // The completeness flag sits beside the page and not in it, so it is added as a word after the
    // page's JSON.
    put("search_text_files", {{"query", q}},
        text_files.ok() ? one_line(daemon::wire::to_wire(text_files.value().page)) +
                              (text_files.value().rows_complete ? " complete" : " partial")
                        : "error: " + text_files.error().one_line());
  }
  std::vector<std::string> paths;
  for (const FileTarget& f : files) paths.push_back(f.path);
  put("search_text_rows", {{"query", "return"}}, client_text(b.search_text_rows("return", 32, paths)));
  put("path_claims", {}, client_text(b.path_claims(paths)));
  put("list_files", {{"path_glob", "*"}}, client_text(b.list_files("*", 50, 0)));
  for (const FileTarget& f : files) {
    const Json args{{"path", f.path}};
    put("file_outline", args, client_text(b.file_outline(f.path, false, 100, 0)));
    put("symbol_names", args, client_text(b.symbol_names(f.path)));
    put("symbols_overlapping", args, client_text(b.symbols_overlapping(f.path, {{1, 40}, {60, 90}})));
    put("imports_of", args, client_text(b.imports_of(f.path, 50, 0)));
    put("importers_of_file", args, client_text(b.importers_of_file(f.path, 50, 0)));
    auto span = b.read_span(root + "/" + f.path, 1, 12, 0);
    // Going through JSON escapes the line breaks of the span, which keeps the answer on a single
    // line of the dump.
    put("read_span", args, !span.ok() ? "error: " + span.error().one_line()
                                      : (span.value() ? one_line(Json(*span.value())) : "null"));
  }
  for (const std::string& m : modules) put("importers_of", {{"module", m}}, client_text(b.importers_of(m, 50, 0)));
  std::vector<std::int64_t> ids;
  for (const Target& t : symbols) ids.push_back(t.id);
  // Added at the end so that the batch holds an unknown id while `ids.front()`, used further down,
  // remains the first symbol.
  ids.push_back(999999999);
  put("get_symbols", {}, client_text(b.get_symbols(ids)));
  for (const Target& t : symbols) {
    // One label serves several operations on the symbol; the operation column tells their lines
    // apart. Calls that differ in a filter get a label of their own.
    const Json args{{"id", t.id}};
    put("get_symbol", args, client_text(b.get_symbol(t.id)));
    put("symbol_at", args, client_text(b.symbol_at(t.path, static_cast<std::uint32_t>(t.line))));
    put("find_references", args, client_text(b.find_references(t.id, true, false, std::nullopt, 20, 0)));
    put("find_references", {{"id", t.id}, {"resolution", "resolved"}},
        client_text(b.find_references(t.id, false, true, ResolutionFilter::Resolved, 5, 1)));
    put("find_callers", args, client_text(b.find_callers(t.id, false, std::nullopt, 20, 0)));
    put("find_callers", {{"id", t.id}, {"resolution", "name_fallback"}},
        client_text(b.find_callers(t.id, true, ResolutionFilter::NameFallback, 5, 0)));
    put("find_callees", args, client_text(b.find_callees(t.id, true, 20, 0)));
    put("safe_delete", args, client_text(b.safe_delete(t.id)));
    put("check_rename", args, client_text(b.check_rename(t.id, t.name + "_renamed")));
    put("change_impact", args, client_text(b.change_impact({t.id}, 20, "all", 200)));
    put("change_impact", {{"id", t.id}, {"role_filter", "tests"}}, client_text(b.change_impact({t.id}, 2, "tests", 10)));
    put("explain_dependency", args, client_text(b.explain_dependency(t.id, ids.front(), false)));
  }
  put("get_symbol", {{"id", 999999999}}, client_text(b.get_symbol(999999999)));
  put("find_references", {{"id", 999999999}}, client_text(b.find_references(999999999, false, false, std::nullopt, 20, 0)));
  put("safe_delete", {{"id", 999999999}}, client_text(b.safe_delete(999999999)));
  put("check_rename", {{"id", 999999999}}, client_text(b.check_rename(999999999, "x")));
  put("resolve_symbol_identity", {},
      client_text(b.resolve_symbol_identity("py/nowhere.py", "nothing", "function", "0")));
}

// ---------------------------------------------------------------------------
// The MCP server's answers.

std::string text_of(const std::string& line) {
  // Parsing without exceptions turns bad input into a discarded value, which is not an object and
  // so ends in an empty result. An answer that carries an error in place of `result` takes the
  // same way out.
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("result")) return {};
  const Json& content = message["result"].value("content", Json::array());
  if (!content.is_array() || content.empty() || !content[0].contains("text")) return {};
  return content[0]["text"].get<std::string>();
}

// The member `key` of a tool's reply text, when it is there.
std::optional<Json> reply_member(const std::string& line, const char* key) {
  // A tool's text is itself JSON inside the JSON-RPC message, hence the second parse. Text that is
  // not an object, a missing member and a null one all give `nullopt`, so callers need only one
  // test.
  Json reply = Json::parse(text_of(line), nullptr, false);
  if (!reply.is_object() || !reply.contains(key) || reply[key].is_null()) return std::nullopt;
  return reply[key];
}

void dump_mcp(Dump& dump, bench::McpProcess& mcp, const std::vector<Target>& symbols,
              const std::vector<FileTarget>& files) {
  // Sends the request, records the raw line and returns it, so that a later call can take a cursor
  // or a handle from the answer.
  auto call = [&](const std::string& tool, Json args) {
    std::string line = mcp.request_text("tools/call", {{"name", tool}, {"arguments", args}});
    dump.line("mcp", tool, args, line);
    return line;
  };
  // Asks again with the reply's cursor, for the second page.
  auto next_page = [&](const std::string& tool, Json args, const std::string& line) {
    // `args` is a copy, so the cursor does not reach the caller's value. It follows one cursor and
    // goes no further, and without a cursor no line is written. Builds that disagree on whether a
    // second page exists therefore give dumps of different length.
    if (auto cursor = reply_member(line, "next_cursor"); cursor && cursor->is_string()) {
      args["cursor"] = *cursor;
      call(tool, args);
    }
  };
  call("project_overview", Json::object());
  call("repo_map", Json::object());
  call("repo_map", {{"token_budget", 800}});
  call("resolution_gaps", Json::object());
  call("resolution_gaps", {{"lang", "python"}, {"exclude_tests", true}, {"limit", 5}});
  call("resolution_gaps", {{"path_glob", "ts/*"}});
  call("changed_symbols", Json::object());
  call("changed_symbols", {{"base", "HEAD"}, {"response_format", "concise"}});
  call("review_diff", Json::object());
  call("review_diff", {{"base", "HEAD"}});
  call("context_pack", {{"paths", Json::array({"py/django/utils/text.py"})}, {"token_budget", 3000}});
  call("context_pack", {{"diff_base", "HEAD"}, {"task_terms", Json::array({"capfirst"})}});
  for (const char* q : {"get", "Request", "zz_no_such_name_zz"}) {
    std::string line = call("search_symbols", {{"query", q}, {"limit", 5}});
    next_page("search_symbols", {{"query", q}, {"limit", 5}}, line);
    call("search_symbols", {{"query", q}, {"response_format", "concise"}, {"lang", "rust"}});
  }
  // The query is a list of names here, where the calls above pass a single string.
  call("search_symbols", {{"query", Json::array({"parse", "render"})}, {"kind", "function"}});
  for (const char* q : {"TODO", "capfirst", "zz_no_such_text_zz"}) {
    std::string line = call("search_text", {{"query", q}, {"limit", 5}});
    next_page("search_text", {{"query", q}, {"limit", 5}}, line);
    call("search_text", {{"query", q}, {"whole_word", true}, {"line_text", true}, {"enclosing_symbol", true},
                         {"max_lines_per_file", 2}, {"response_format", "concise"}});
  }
  call("list_files", {{"path_glob", "*"}, {"limit", 10}});
  call("list_files", {{"path_glob", "rs/**"}, {"limit", 10}});
  call("list_files", {{"path_glob", "no/such/*"}});
  for (const FileTarget& f : files) {
    std::string line = call("file_outline", {{"path", f.path}, {"limit", 10}});
    next_page("file_outline", {{"path", f.path}, {"limit", 10}}, line);
    call("file_outline", {{"path", f.path}, {"top_level_only", true}, {"response_format", "concise"}});
    call("index_coverage", {{"path", f.path}});
    // The target is a path with a line number after a colon; further down the same tool gets a
    // symbol id.
    call("read_code", {{"target", f.path + ":3"}, {"context_lines", 2}});
    call("get_dependencies", {{"target", f.path}});
  }
  for (const Target& t : symbols) {
    call("get_symbol", {{"id", t.id}});
    // Asks for the same symbol with its id as a string, after the number above, and takes the
    // handle from this second answer. Without a handle the `resolve_handle` line is left out.
    if (auto handle = reply_member(call("get_symbol", {{"id", std::to_string(t.id)}}), "stable_handle");
        handle && handle->is_string()) {
      call("resolve_handle", {{"handle", *handle}});
    }
    std::string refs = call("find_references", {{"symbol_id", t.id}, {"limit", 5}});
    next_page("find_references", {{"symbol_id", t.id}, {"limit", 5}}, refs);
    call("find_references", {{"symbol_id", t.id}, {"include_definition", true}, {"exclude_tests", true},
                             {"response_format", "concise"}});
    call("find_references", {{"symbol_id", t.id}, {"resolution", "resolved"}, {"limit", 0}});
    call("find_references", {{"symbol_id", t.id}, {"resolution", "name_fallback"}, {"limit", 3}});
    std::string callers = call("find_callers", {{"symbol_id", t.id}, {"limit", 5}});
    next_page("find_callers", {{"symbol_id", t.id}, {"limit", 5}}, callers);
    call("find_callers", {{"symbol_id", t.id}, {"exclude_tests", true}, {"response_format", "concise"}});
    call("find_callees", {{"symbol_id", t.id}, {"include_unresolved", true}, {"limit", 5}});
    call("safe_delete", {{"symbol_id", t.id}});
    call("check_rename", {{"symbol_id", t.id}, {"new_name", t.name + "_renamed"}});
    call("change_impact", {{"symbol_ids", Json::array({t.id})}});
    call("change_impact", {{"symbol_ids", Json::array({t.id})}, {"max_depth", 2}, {"role_filter", "tests"},
                           {"response_format", "concise"}});
    call("explain_dependency", {{"from", t.id}, {"to", symbols.front().id}});
    call("get_dependencies", {{"target", t.id}, {"direction", "out"}, {"limit", 5}});
    call("read_code", {{"target", t.id}});
    call("context_pack", {{"symbol_ids", Json::array({t.id})}, {"token_budget", 2000}});
  }
  // The symbol is named in two other ways: by its plain name, and by path and line as in
  // `src/a.py:12`.
  call("find_references", {{"symbol_id", symbols.front().name}});
  call("find_callers", {{"symbol_id", symbols.front().path + ":" + std::to_string(symbols.front().line)}});
  // Refusals.
  call("get_symbol", {{"id", 999999999}});
  call("get_symbol", Json::object());
  // The id is well formed, so the extra argument is what this call is about.
  call("get_symbol", {{"id", 1}, {"unknown_argument", true}});
  call("find_references", {{"symbol_id", "zz_no_such_name_zz"}});
  call("find_references", {{"symbol_id", symbols.front().id}, {"resolution", "maybe"}});
  call("find_references", {{"symbol_id", symbols.front().id}, {"cursor", "not-a-cursor"}});
  call("safe_delete", {{"symbol_id", 999999999}});
  call("check_rename", {{"symbol_id", symbols.front().id}, {"new_name", ""}});
  call("explain_dependency", {{"from", 999999999}, {"to", 1}});
  call("change_impact", {{"symbol_ids", Json::array()}});
  call("file_outline", {{"path", "no/such/file.py"}});
  call("read_code", {{"target", "../outside.txt"}});
  call("resolve_handle", {{"handle", "not-a-handle"}});
  call("get_dependencies", {{"target", 1}, {"direction", "sideways"}});
  call("plugin_add", Json::object());
  call("no_such_tool", Json::object());
}

// The stable handles of the symbols, as `get_symbol` gives them (the RPC
// dump resolves them back).
std::vector<core::StableHandle> handles_of(bench::McpProcess& mcp, const std::vector<Target>& symbols) {
  std::vector<core::StableHandle> out;
  for (const Target& t : symbols) {
    // Goes to the server directly and not through `dump_mcp`, so these questions leave no lines in
    // the dump.
    auto handle = reply_member(mcp.request_text("tools/call", {{"name", "get_symbol"}, {"arguments", {{"id", t.id}}}}),
                               "stable_handle");
    // Symbols without a usable handle are skipped, so the result may be shorter than `symbols` and
    // its positions do not match.
    if (!handle || !handle->is_string()) continue;
    auto decoded = core::decode_stable_handle(handle->get<std::string>());
    // Decoding gives one of several alternatives; only an actual handle is kept.
    if (auto* h = std::get_if<core::StableHandle>(&decoded)) out.push_back(*h);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_rpc_wire_dump <project root> <bin dir> <out file>\n");
    return 2;
  }
  // Resolves links and relative parts, and throws if the directory does not exist. The result is
  // the prefix of the absolute paths sent to `read_span`.
  const std::string root = std::filesystem::canonical(argv[1]).string();
  const std::filesystem::path bin = argv[2];
  const std::string daemon_program = (bin / "vossik-daemon").string();
  // Opened before the slow work so that an unwritable path ends the run early. A later early
  // return leaves the file empty.
  Dump dump(argv[3]);
  if (!dump.ok()) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }

  sqlite3* db = nullptr;
  const std::string db_path = root + "/.vossik/index.db";
  // Read-only mode also means a missing index is an error and is not created as an empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", db_path.c_str());
    return 1;
  }
  const auto symbols = pick_symbols(db);
  const auto files = pick_files(db);
  const auto modules = pick_modules(db);
  // The picks are plain copies, so the connection can close before the server and the daemon
  // start.
  sqlite3_close(db);
  // The request builders take the first symbol and the first file without checking, so this test
  // has to come before them.
  if (symbols.empty() || files.empty()) {
    std::fprintf(stderr, "the index holds no symbols to ask about\n");
    return 1;
  }
  std::fprintf(stderr, "asking about %zu symbols, %zu files and %zu modules\n", symbols.size(), files.size(),
               modules.size());
  for (const Target& t : symbols)
    std::fprintf(stderr, "  %s %s %s (%s, %s:%lld)\n", t.lang.c_str(), t.kind.c_str(), t.name.c_str(), t.role.c_str(),
                 t.path.c_str(), static_cast<long long>(t.line));

  bench::McpProcess mcp((bin / "vossik-mcp").string(), daemon_program, root);
  auto backend = bench::start_mcp_beside_daemon_client(mcp, root, daemon_program);
  if (!backend) return 1;
  // The lifecycle state is in some replies: every dump starts once the
  // daemon's reconcile is over.
  for (int waited = 0;; ++waited) {
    auto stats = backend->stats();
    // A reply without a state counts as ready. A failed `stats` call counts as not ready yet and
    // is tried again.
    if (stats.ok() && stats->state.value_or("ready") == "ready") break;
    // Gives up after 600 pauses of one second, about ten minutes plus the time of the calls.
    if (waited == 600) {
      std::fprintf(stderr, "the daemon did not become ready\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto registration = daemon::read_registration(root);
  // The order matters: the record may be read only once the result is known to be good, and its
  // token only once a registration is present.
  if (!registration.ok() || registration->kind != daemon::RegistrationRead::Kind::Present ||
      !registration->registration.token) {
    std::fprintf(stderr, "no registration of the daemon under %s\n", root.c_str());
    return 1;
  }
  const daemon::Registration& reg = registration->registration;
  // Has to come before the socket pass, whose request list contains these handles.
  const auto handles = handles_of(mcp, symbols);

  const auto started = std::chrono::steady_clock::now();
  // If the socket pass cannot connect, the other two still run and the exit status stays 1.
  int status = dump_rpc(dump, reg.port, *reg.token, rpc_requests(symbols, files, modules, handles, root));
  dump_client(dump, *backend, symbols, files, modules, root);
  dump_mcp(dump, mcp, symbols, files);
  if (!dump.finish()) {
    std::fprintf(stderr, "writing %s failed: the dump is incomplete\n", argv[3]);
    status = 1;
  } else {
    std::fprintf(stderr, "%zu replies written to %s in %.0f s\n", dump.lines(), argv[3],
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  // Lets go of the client before the daemon it talks to is told to stop.
  backend.reset();
  // The test matters because `kill` takes 0 or a negative number as a group of processes, not as a
  // single one.
  if (reg.pid > 0) ::kill(static_cast<pid_t>(reg.pid), SIGTERM);
  return status;
}
