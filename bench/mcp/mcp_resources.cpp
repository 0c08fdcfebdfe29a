// The MCP resources against their goals, each figure printed with its goal
// and the ratio measured / goal (below 1 meets it).
// In-process, always:
//   `registry_join` over a generated catalogue of 2,000 packages and 300
//   extension coverage rows                                    <= 5 ms p50
//   the `skills/list` descriptor (the SHA-256 digest of the compiled-in
//   skill document)                                            <= 1 ms p50
// With a project (the corpus script passes one): `vossik-mcp` over standard
// input and output against the daemon it attaches, 50 reads of each of
// `vossik://project/overview`, `vossik://stats`, `vossik://telemetry`,
// `vossik://file/<the file with the most symbols>`, `vossik://symbol/<the
// most referenced symbol>` and `skill://vossik/SKILL.md`      <= 20 ms p50 each
// (the first read of each, which observes the working tree for the
// provenance, is printed apart), beside the daemon's own `stats` and
// `entry_points` asked through the daemon client alone (what the overview
// and stats resources wait for), and the `skills/list` round trip.
//
//   bench_mcp_resources [<vossik-mcp> <vossik-daemon> <project root> [reads]]
#include <cstdio>
#include <string>
#include <vector>

#include "mcp_process.hpp"
#include "resources/registry_join_internal.hpp"
#include "vossik/core/skills.hpp"

namespace fs = std::filesystem;
using vossik::bench::Clock;
using vossik::bench::Json;
using vossik::bench::McpProcess;
using vossik::bench::start_mcp_session;
using vossik::bench::timed;
using vossik::bench::Timings;
using vossik::bench::warm_daemon_client;

namespace {

void report(const std::string& what, Timings& t, double goal) {
  const double p50 = t.pct(0.5);
  std::printf("%-58s p50 %8.3f ms  p99 %8.3f ms   goal <= %5.1f ms   ratio %.3f\n", what.c_str(), p50, t.pct(0.99),
              goal, p50 / goal);
}

// 2,000 packages, each claiming two of 400 extensions (some written with a
// leading dot); 300 coverage rows, one in six structurally indexed; a store
// listing of 20 rows.
void bench_registry_join() {
  vossik::core::RegistryCatalog catalog;
  for (int i = 0; i < 2000; ++i) {
    vossik::core::PluginEntry entry;
    char id[32];
    std::snprintf(id, sizeof id, "pub%02d.lang%04d", i % 37, i);
    entry.id = id;
    if (i % 3 != 0) entry.name = "Language " + std::to_string(i);
    entry.claims = {(i % 2 ? "." : "") + ("ext" + std::to_string(i % 400)), "alt" + std::to_string((i * 7) % 400)};
    entry.latest_version = "1." + std::to_string(i % 10) + ".0";
    catalog.plugins.emplace(entry.id, std::move(entry));
  }
  std::vector<vossik::mcp_server::CoverageRow> coverage;
  for (int i = 0; i < 300; ++i)
    coverage.push_back({(i % 4 ? "." : "") + ("ext" + std::to_string(i)),
                        i % 6 == 0 ? "claimed_and_structurally_indexed" : "indexed_as_text",
                        static_cast<std::uint64_t>(10 + i)});
  vossik::mcp_server::InstalledListing listing;
  for (auto it = catalog.plugins.begin(); listing.listed_ids.size() < 20; std::advance(it, 97))
    listing.listed_ids.push_back(it->first);
  listing.total = 57;

  Timings t;
  std::size_t matches = 0;
  for (int i = 0; i < 200; ++i)
    timed(t, [&] {
      Json block = vossik::mcp_server::registry_join(std::cref(catalog), coverage, listing);
      matches = block["matches"].size();
    });
  report("registry_join: 2,000 packages x 300 coverage rows (" + std::to_string(matches) + " matches)", t, 5.0);
  // Beside it, the claim test alone run once per row over the whole
  // catalogue (what the join did before it indexed the claims once).
  Timings walk;
  for (int i = 0; i < 50; ++i)
    timed(walk, [&] {
      for (const auto& row : coverage)
        if (row.state != "claimed_and_structurally_indexed")
          (void)vossik::core::catalog_plugins_claiming(catalog, row.extension);
    });
  std::printf("%-58s p50 %8.3f ms   (printed; join / walk %.2f)\n", "  the catalogue walked once per row, no JSON",
              walk.pct(0.5), t.pct(0.5) / walk.pct(0.5));
}

void bench_skills_list() {
  const vossik::core::Skill& skill = vossik::core::skill_catalog().front();
  std::size_t size = 0;
  for (const auto& file : skill.files) size += file.content.size();
  Timings t;
  for (int i = 0; i < 2000; ++i) timed(t, [&] { (void)vossik::core::skills_list(skill); });
  report("skills/list descriptor: digest of the " + std::to_string(size) + "-byte skill", t, 1.0);
}

// The read's text, or none (the error printed) when it was refused.
bool read_ok(McpProcess& mcp, const std::string& uri) {
  Json answer = mcp.request("resources/read", {{"uri", uri}});
  if (answer.contains("result") && answer["result"].contains("contents")) return true;
  std::fprintf(stderr, "%s: %s\n", uri.c_str(), answer.dump().substr(0, 400).c_str());
  return false;
}

int bench_reads(const std::string& program, const std::string& daemon, const std::string& root, int reads) {
  McpProcess mcp(program, daemon, root);
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  if (!start_mcp_session(mcp, deadline)) return 1;
  auto backend = warm_daemon_client(root, daemon, deadline);
  if (!backend) return 1;

  std::string file;
  std::int64_t most = -1;
  auto files = backend->list_files("*", 1'000'000, 0);
  if (files.ok())
    for (const auto& row : files.value().rows)
      if (row.symbols > most) {
        most = row.symbols;
        file = row.path;
      }
  std::optional<std::int64_t> symbol;
  if (auto top = backend->top_referenced_symbols(1); top.ok() && !top.value().empty()) {
    auto rows = backend->search_symbols(top.value()[0].name, top.value()[0].kind, std::nullopt, std::nullopt, 1, 0);
    if (rows.ok() && !rows.value().rows.empty()) symbol = rows.value().rows[0].id;
  }
  // Too few references resolved for a ranking: the first function.
  if (!symbol) {
    auto rows = backend->search_symbols_ex("", std::string("function"), std::nullopt, std::nullopt, 1, 0);
    if (rows.ok() && !rows.value().rows.empty()) symbol = rows.value().rows[0].id;
    else if (!rows.ok()) std::fprintf(stderr, "search_symbols_ex: %s\n", rows.error().one_line().c_str());
  }
  std::vector<std::string> uris = {"vossik://project/overview", "vossik://stats", "vossik://telemetry"};
  if (!file.empty()) uris.push_back("vossik://file/" + file);
  if (symbol) uris.push_back("vossik://symbol/" + std::to_string(*symbol));
  uris.push_back("skill://vossik/SKILL.md");
  std::printf("project %s: file %s (%lld symbols)\n", root.c_str(), file.c_str(), static_cast<long long>(most));

  {
    Timings stats, entry;
    for (int i = 0; i < reads; ++i) {
      timed(stats, [&] { (void)backend->stats(); });
      timed(entry, [&] { (void)backend->entry_points(); });
    }
    std::printf("%-58s p50 %8.3f ms   (printed)\n", "the daemon's `stats` alone, through the daemon client", stats.pct(0.5));
    std::printf("%-58s p50 %8.3f ms   (printed)\n", "the daemon's `entry_points` alone", entry.pct(0.5));
  }
  for (const std::string& uri : uris) {
    Timings first, t;
    bool ok = true;
    timed(first, [&] { ok = read_ok(mcp, uri); });
    if (!ok) continue;
    for (int i = 0; i < reads; ++i) timed(t, [&] { read_ok(mcp, uri); });
    std::printf("%-58s first read %8.3f ms (printed)\n", ("resources/read " + uri).substr(0, 58).c_str(),
                first.pct(0.5));
    report("  " + std::to_string(reads) + " reads", t, 20.0);
  }
  Timings listed;
  for (int i = 0; i < 200; ++i) timed(listed, [&] { mcp.request("skills/list", Json::object()); });
  report("skills/list round trip through vossik-mcp", listed, 1.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_registry_join();
  bench_skills_list();
  if (argc < 4) {
    std::printf("(no project given: the resource reads were not measured)\n");
    return 0;
  }
  return bench_reads(argv[1], argv[2], fs::canonical(argv[3]).string(), argc > 4 ? std::stoi(argv[4]) : 50);
}
