// context_pack end to end: `vossik-mcp` over standard input and output
// against a warm daemon, for packs of three symbol ids and two task terms
// picked from the index (the most referenced names):
//   default budget                       p50 <= 200 ms (ratio measured / goal)
//   budgets 256, 4000 and 16000          settled tokens_used within token_budget
//                                        (else budget_exceeded), largest ratio printed
// Then the same packs run in-process over the daemon client, step by step,
// with every index call counted and timed: where the time of one pack goes
// (seed rows, callees, change impact, span reads, the fitting rounds).
//
//   bench_mcp_context_pack <vossik-mcp> <vossik-daemon> <project root> [packs]
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "main/index_server_internal.hpp"
#include "mcp_process.hpp"
#include "support/project_slots_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/context/context_pack_internal.hpp"
#include "vossik/core/workspace_identity.hpp"
#include "vossik/daemon/rpc_index.hpp"
#include "vossik/testing/test_index_backend.hpp"

using namespace vossik;
using namespace vossik::mcp_server;
using ::bench::Clock;
using vossik::bench::Json;
namespace fs = std::filesystem;

namespace {

// Forwards the calls a pack makes to the daemon client, counting and timing
// each kind.
class CountingBackend : public vossik::testing::TestBackend {
 public:
  // Shares ownership of the real client. Calls that aren't overridden below are answered by
  // TestBackend, not by the client, so they are neither forwarded nor counted.
  explicit CountingBackend(std::shared_ptr<daemon::IndexBackend> inner) : inner_(std::move(inner)) {}

  struct Tally {
    std::uint64_t calls = 0;
    double ms = 0;
  };
  // Keyed by call name and kept sorted by the map. It holds everything since the last reset(), and
  // Step::add reads it directly.
  std::map<std::string, Tally> tally;

 private:
  // Runs one forwarded call and charges its time to the given name. A call that returns an error
  // is counted like any other. The tally is updated without a lock, so calls must come from one
  // thread at a time.
  template <class F>
  auto timed(const char* name, F&& f) {
    auto start = Clock::now();
    auto result = f();
    Tally& t = tally[name];
    ++t.calls;
    t.ms += ::bench::ms_since(start);
    return result;
  }

 public:

  Result<std::optional<daemon::SymbolRow>> get_symbol(std::int64_t id) override {
    return timed("get_symbol", [&] { return inner_->get_symbol(id); });
  }
  // A batch counts as one call however many ids it carries, so the tally measures round trips, not
  // rows.
  Result<std::vector<std::optional<daemon::SymbolRow>>> get_symbols(std::vector<std::int64_t> ids) override {
    return timed("get_symbols", [&] { return inner_->get_symbols(std::move(ids)); });
  }
  Result<daemon::CalleesPage> find_callees(std::int64_t id, bool unresolved, std::uint64_t limit,
                                           std::uint64_t offset) override {
    return timed("find_callees", [&] { return inner_->find_callees(id, unresolved, limit, offset); });
  }
  Result<daemon::ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t depth,
                                                 std::string roles, std::uint64_t limit) override {
    return timed("change_impact", [&] { return inner_->change_impact(std::move(seeds), depth, std::move(roles), limit); });
  }
  Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start, std::uint32_t end,
                                               std::uint32_t context) override {
    return timed("read_span", [&] { return inner_->read_span(std::move(path), start, end, context); });
  }
  Result<daemon::SymbolPage> search_symbols(std::string query, std::optional<std::string> kind,
                                            std::optional<std::string> lang, std::optional<std::string> glob,
                                            std::uint64_t limit, std::uint64_t offset) override {
    return timed("search_symbols", [&] {
      return inner_->search_symbols(std::move(query), std::move(kind), std::move(lang), std::move(glob), limit, offset);
    });
  }

  // Called before each step, so that the tally then holds the calls of that step alone.
  void reset() { tally.clear(); }
  std::uint64_t calls() const {
    std::uint64_t n = 0;
    for (const auto& [name, t] : tally) n += t.calls;
    return n;
  }
  double ms() const {
    double total = 0;
    for (const auto& [name, t] : tally) total += t.ms;
    return total;
  }

 private:
  std::shared_ptr<daemon::IndexBackend> inner_;
};

// One benchmark request, used both ways: args() turns it into tool arguments for vossik-mcp, and
// the in-process run reads ids and terms directly.
struct Pack {
  std::vector<std::int64_t> ids;
  std::vector<std::string> terms;
  Json args(std::uint64_t budget) const {
    Json a = Json::object();
    a["symbol_ids"] = ids;
    a["task_terms"] = terms;
    a["token_budget"] = budget;
    return a;
  }
};

// One step of the in-process run: its wall time and the index calls in it.
struct Step {
  double ms = 0;
  std::map<std::string, CountingBackend::Tally> calls;
  // Adds one pack's share of a step to the running totals. It must run before the backend's next
  // reset(), which would discard the counts it copies.
  void add(double elapsed, const CountingBackend& backend) {
    ms += elapsed;
    for (const auto& [name, t] : backend.tally) {
      calls[name].calls += t.calls;
      calls[name].ms += t.ms;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_mcp_context_pack <vossik-mcp> <vossik-daemon> <root> [packs]\n");
    return 2;
  }
  const fs::path root = fs::canonical(argv[3]);
  const std::size_t wanted = argc > 4 ? std::stoul(argv[4]) : 50;
  vossik::bench::McpProcess mcp(argv[1], argv[2], root.string());
  // The protocol's handshake: the initialize request is answered first, then the initialized
  // notification goes out, and only after that are tools called.
  mcp.request("initialize", {{"protocolVersion", "2025-11-25"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // The environment variable replaces the 30-minute limit on warming up. atoi turns text without
  // digits into 0, which leaves time for a single poll.
  const auto warm_deadline = Clock::now() + std::chrono::minutes(std::getenv("VOSSIK_BENCH_WARM_MINUTES") ? std::atoi(std::getenv("VOSSIK_BENCH_WARM_MINUTES")) : 30);
  for (;;) {
    bool error = false;
    // Polls with a cheap lookup. The id needn't exist: symbol_not_found also shows that the index
    // is answering, so both outcomes end the wait, and any other error is retried until the
    // deadline.
    Json reply = mcp.tool("get_symbol", {{"id", "1"}}, &error);
    if (!error || reply.value("error", "") == "symbol_not_found") break;
    ::bench::check(Clock::now() < warm_deadline, "the index did not become ready");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // Warm: resolved, and the index not behind the disk (a large project's
  // bounded comparison answers "unmeasured", which is not a lag).
  std::shared_ptr<daemon::IndexBackend> client = vossik::bench::warm_daemon_client(root.string(), argv[2], warm_deadline);
  // A null client ends the run, since picking the packs and the in-process part both depend on it.
  if (!client) return 1;

  // Packs: three ids and two names from the most referenced symbols.
  auto top = client->top_referenced_symbols(wanted * 5);
  ::bench::check(top.ok(), "top_referenced_symbols");
  std::vector<std::int64_t> ids;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < top->size(); ++i) {
    const auto& s = (*top)[i];
    // Out of every five symbols the first three supply ids and the last two supply names, the
    // proportion a pack needs. With 50 packs wanted, 250 symbols give up to 150 ids and 100 names.
    if (i % 5 < 3) {
      // The id is looked up by name and kind, keeping the first match only. A lookup that fails,
      // finds nothing or returns a row without an id is passed over, so ids can end up shorter
      // than planned.
      auto rows = client->search_symbols(s.name, s.kind, std::nullopt, std::nullopt, 1, 0);
      if (rows.ok() && !rows->rows.empty() && rows->rows[0].id) ids.push_back(*rows->rows[0].id);
    } else {
      names.push_back(s.name);
    }
  }
  // The fallback adds to what was already collected, so packs formed from referenced symbols still
  // come first.
  if (ids.size() < 3 * wanted || names.size() < 2 * wanted) {
    // Too few referenced symbols: functions in the index's order instead.
    auto rows = client->search_symbols_ex("", std::string("function"), std::nullopt, std::nullopt, wanted * 5, 0);
    ::bench::check(rows.ok(), "search_symbols_ex");
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      const auto& row = rows->rows[i];
      // A row in one of the first three places that has no id falls through to the else branch and
      // supplies its name instead.
      if (i % 5 < 3 && row.id) ids.push_back(*row.id);
      else names.push_back(row.name);
    }
  }
  std::vector<Pack> packs;
  // Stops when ids, names or the wanted number run out. With 7 ids and 5 names it makes two packs,
  // from ids 0-2 with names 0-1 and ids 3-5 with names 2-3; a third would need 9 ids.
  for (std::size_t i = 0; i + 3 <= ids.size() && 2 * (packs.size() + 1) <= names.size() && packs.size() < wanted;
       i += 3)
    packs.push_back(Pack{{ids[i], ids[i + 1], ids[i + 2]}, {names[2 * packs.size()], names[2 * packs.size() + 1]}});
  if (packs.empty()) {
    std::fprintf(stderr, "no packs: %zu referenced symbols, %zu ids, %zu names\n", top->size(), ids.size(),
                 names.size());
    return 1;
  }
  std::printf("== context_pack over %s: %zu packs of 3 ids and 2 task terms\n", root.c_str(), packs.size());

  // Through vossik-mcp.
  vossik::bench::Timings at_default;
  // Counts failed tool calls over both the default-budget pass and the budget sweep below.
  std::size_t errors = 0;
  for (const Pack& p : packs) {
    bool error = false;
    auto start = Clock::now();
    mcp.tool("context_pack", p.args(4000), &error);
    // The time is recorded before the error flag is looked at, so failed calls are part of the
    // percentiles too.
    at_default.add(Clock::now() - start);
    errors += error;
  }
  const double p50 = at_default.pct(0.5);
  std::printf("default budget (4000)   vossik-mcp p50 %7.1f ms  p99 %7.1f ms  (goal p50 <= 200 ms, ratio %.2f)\n", p50,
              at_default.pct(0.99), p50 / 200.0);
  for (std::uint64_t budget : {256u, 4000u, 16000u}) {
    double worst = 0;
    // exceeded counts packs that declare they passed the budget; over_without counts those that
    // passed it without saying so.
    std::size_t exceeded = 0, over_without = 0;
    for (const Pack& p : packs) {
      bool error = false;
      Json reply = mcp.tool("context_pack", p.args(budget), &error);
      if (error) {
        ++errors;
        continue;
      }
      const Json& b = reply["budget"];
      const double used = b["tokens_used"].get<double>();
      const bool over = b["budget_exceeded"].get<bool>();
      exceeded += over;
      // Packs flagged as exceeded are left out of the largest ratio. At budget 256, an unflagged
      // pack using 128 tokens gives 0.500, while an unflagged one using 320 gives 1.250 and is
      // also counted in over_without.
      if (!over) worst = std::max(worst, used / static_cast<double>(budget));
      if (!over && used > static_cast<double>(budget)) ++over_without;
    }
    std::printf("budget %5llu: largest tokens_used / token_budget %.3f (goal <= 1), budget_exceeded %zu, over budget "
                "without budget_exceeded %zu (goal 0)\n",
                static_cast<unsigned long long>(budget), worst, exceeded, over_without);
  }
  std::printf("tool errors: %zu (goal 0)\n", errors);

  // In process over the daemon client: where the time goes.
  auto counting = std::make_shared<CountingBackend>(client);
  IndexServer server;
  ProjectSlot slot = new_attach_slot();
  // The counting backend is attached to the server here and set in the context below, so index
  // calls made through either one reach the same tally.
  set_attach_state(slot, Attached{counting});
  server.projects["primary"] = slot;
  server.roots["primary"] = root;
  server.root = root;
  PackContext context;
  context.project = "primary";
  context.workspace_id = core::read_workspace_id(root);
  context.backend = counting;
  context.root = root;
  // Each accumulates over all packs; the division by the number of packs happens only when
  // printing.
  Step seeds_step, evidence_step, fitting_step;
  std::uint64_t round_trips = 0;
  for (const Pack& p : packs) {
    SeedInputs inputs;
    inputs.symbol_ids = p.ids;
    // Sorts the copy held in inputs; the pack keeps its own order.
    std::sort(inputs.symbol_ids.begin(), inputs.symbol_ids.end());
    inputs.task_terms = p.terms;
    counting->reset();
    auto start = Clock::now();
    // The callback would supply a report of changed symbols. These inputs set only ids and terms,
    // so it just returns an error to satisfy the signature.
    auto seeds = resolve_pack_seeds(server, context, inputs, [](const std::string&) {
      return std::variant<ChangedSymbolsReport, ToolError>(tool_error_new("diff_unused"));
    });
    // The elapsed time is taken first, as an argument, so the bookkeeping in add() isn't charged
    // to the step.
    seeds_step.add(::bench::ms_since(start), *counting);
    round_trips += counting->calls();
    ::bench::check(std::holds_alternative<PackSeeds>(seeds), "resolve_pack_seeds");
    // A reference into the variant, which therefore has to live until the end of this iteration;
    // the evidence and the items are both built from it.
    PackSeeds& s = std::get<PackSeeds>(seeds);
    counting->reset();
    start = Clock::now();
    auto evidence = gather_pack_evidence(*counting, context, s);
    evidence_step.add(::bench::ms_since(start), *counting);
    round_trips += counting->calls();
    ::bench::check(std::holds_alternative<PackEvidence>(evidence), "gather_pack_evidence");
    const PackEvidence& e = std::get<PackEvidence>(evidence);
    // Filled in between two timed stretches, so copying the rows and building the items appear in
    // no step's time.
    PackGathered g;
    g.token_budget = 4000;
    g.project = "primary";
    g.workspace_id = context.workspace_id;
    g.root = root;
    g.seeds = s.seeds;
    g.omitted_seeds = s.omitted_seeds;
    g.targets = e.targets;
    g.dependency_rows = e.dependency_rows;
    for (const DependentCandidate& c : e.dependents) {
      // Row and id are pushed together, so the same index in both lists refers to the same
      // dependent.
      g.dependent_rows.push_back(dependent_row(c, e));
      g.dependent_ids.push_back(c.id);
    }
    g.items = build_pack_items(s, e);
    g.seed_issues = s.issues.size();
    g.witness_hops = e.witness.size();
    g.test_files = e.test_role_files.size();
    g.confidence = e.confidence;
    // Provenance is left empty and the snapshot gets a fixed status, so neither costs any work in
    // this run.
    g.provenance = Json::object();
    g.snapshot = Json{{"status", "unreported"}};
    g.no_seeds = s.seeds.empty();
    counting->reset();
    start = Clock::now();
    auto fitted = fit_context_pack(*counting, g);
    fitting_step.add(::bench::ms_since(start), *counting);
    round_trips += counting->calls();
    ::bench::check(std::holds_alternative<Json>(fitted), "fit_context_pack");
  }
  // Can't be zero, because an empty pack list has already ended the program.
  const double n = static_cast<double>(packs.size());
  std::printf("in process over the daemon client, per pack: %.1f index round trips\n",
              static_cast<double>(round_trips) / n);
  // Prints averages per pack. Own work is the step's wall time minus the time inside index calls:
  // 12 ms with 9 ms of calls leaves 3.00 ms.
  auto print_step = [&](const char* name, const Step& step) {
    double index_ms = 0;
    std::printf("  %-34s %7.2f ms", name, step.ms / n);
    for (const auto& [op, t] : step.calls) {
      // The call count is an average, so x1.5 means three calls over two packs.
      std::printf("  %s x%.1f %.2f ms", op.c_str(), static_cast<double>(t.calls) / n, t.ms / n);
      index_ms += t.ms;
    }
    std::printf("  (own work %.2f ms)\n", (step.ms - index_ms) / n);
  };
  print_step("seeds (lookups, terms, row fetch)", seeds_step);
  print_step("evidence (targets, callees, impact)", evidence_step);
  print_step("fitting (spans, handles, rounds)", fitting_step);
  // Missed goals and tool errors are only printed; they don't change the exit status. Failed setup
  // returns 1 and wrong usage returns 2.
  return 0;
}
