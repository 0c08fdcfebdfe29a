// Reading replies into records against parsing them, in the same run:
// `find_references`, `search_text` and `change_impact` replies of 10,000
// rows each, written by the daemon's own wire writer. For each: the parse of
// the text, the reading of the parsed value into records, rows/s and MB/s of
// both and the ratio read / parse (goal: reading costs no more than the
// parse itself, ratio at most 1.0).
//
//   bench_rpc_reply_decode [rows]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/wire/records_wire_internal.hpp"
#include "status/reply_readers_internal.hpp"

namespace {

using namespace vossik::daemon;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Makes three replies out of synthetic rows, turns each into text, and times two steps over it:
// parsing the text, then reading the parsed value into a record. The rows depend on their index
// alone, so a given row count produces the same input in each run. Both steps go through
// `best_seconds`, whose untimed preparation hands every round a fresh input. A reader that fails
// turns the exit status to 1, while a ratio over the goal only adds a note to its line.
RefRow ref_row(std::size_t i) {
  RefRow r;
  r.file = "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i % 13) + ".py";
  r.line = static_cast<std::uint32_t>(i % 4000 + 1);
  r.col = 8;
  r.end_line = r.line;
  r.end_col = 20;
  r.kind = "call";
  r.name = "render_widget";
  r.snippet = "        result = render_widget(depth, options)";
  // Rows 0, 3, 6 and so on stay without a target and are marked `name_fallback`; row 4 gets target
  // 28 and `resolved`. The two lines test the same remainder and have to agree.
  if (i % 3) r.target_id = static_cast<std::int64_t>(i * 7);
  r.resolution = i % 3 ? "resolved" : "name_fallback";
  r.roles = i % 5 == 0 ? 32 : 0;
  if (i % 4 == 0) r.qualifier = "self";
  return r;
}

TextHit text_hit(std::size_t i) {
  TextHit h;
  // The file number is the whole index here, not a remainder, so no two hits share a path.
  h.path = "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".py";
  h.lang = "python";
  h.kind = "code";
  h.line = static_cast<std::uint32_t>(i % 300 + 1);
  h.snippet = "def <<render_widget>>(depth, options): \u2026 return helper(depth)";
  FileMatches m;
  m.count = 3;
  m.lines = {h.line, h.line + 4, h.line + 9};
  m.line_text = std::vector<MatchLine>{{h.line, "def render_widget(depth, options):", false}};
  h.matches_in_file = m;
  h.snippet_line = h.line;
  return h;
}

ImpactSymbol impact_symbol(std::size_t i) {
  ImpactSymbol s;
  s.id = static_cast<std::int64_t>(i + 1);
  s.name = "handler_" + std::to_string(i);
  s.kind = "function";
  s.path = "src/module_" + std::to_string(i % 97) + ".py";
  s.start_line = static_cast<std::uint32_t>(i % 900 + 1);
  s.package = "src/module_" + std::to_string(i % 97);
  s.depth = static_cast<std::uint32_t>(i % 4 + 1);
  s.role = i % 7 ? "production" : "test";
  s.exported = i % 2 == 0;
  return s;
}

// `name` is printed and also selects the reader in `main`, so a new sample needs a branch there.
struct Sample {
  const char* name;
  std::string text;
  std::size_t rows;
};

// The best of `rounds` timings of `work`, each after an untimed `prepare`.
template <class Prepare, class Work>
double best_seconds(int rounds, Prepare&& prepare, Work&& work) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    // Made before the clock starts, so copying the text or parsing it for the reader is not
    // charged to the work.
    auto input = prepare();
    auto t = Clock::now();
    // The work takes its input by value, so freeing what is left of it falls inside the timing.
    work(std::move(input));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  std::vector<Sample> samples;
  {
    RefsReply refs;
    for (std::size_t i = 0; i < n; ++i) refs.rows.push_back(ref_row(i));
    refs.counts.visible_total = n;
    samples.push_back({"find_references", wire::to_wire(refs).dump(), n});
    TextHitPage hits;
    for (std::size_t i = 0; i < n; ++i) hits.rows.push_back(text_hit(i));
    hits.total = n;
    samples.push_back({"search_text", wire::to_wire(hits).dump(), n});
    ChangeImpactResp impact;
    impact.seeds = {1, 2};
    for (std::size_t i = 0; i < n; ++i) impact.affected.push_back(impact_symbol(i));
    impact.total_affected = n;
    impact.resolution_rate_pct = 97.5;
    samples.push_back({"change_impact", wire::to_wire(impact).dump(), n});
  }
  int status = 0;
  std::printf("%-16s %8s %12s %10s %12s %10s %7s\n", "reply", "rows", "parse rows/s", "parse MB/s", "read rows/s",
              "read MB/s", "ratio");
  for (const Sample& s : samples) {
    const double mb = static_cast<double>(s.text.size()) / 1e6;
    const double parse = best_seconds(
        7, [&] { return s.text; },
        [&](std::string text) {
          Json v = Json::parse(text);
          if (v.is_null()) std::abort();
        });
    bool ok = true;
    const std::string name = s.name;
    const double read = best_seconds(
        7, [&] { return Json::parse(s.text); },
        [&](Json v) {
          if (name == "find_references") {
            // The call stands left of `&&`, so the reader runs in every round even after one has
            // failed.
            ok = status::decode_refs_reply_object(std::move(v)).ok() && ok;
          } else if (name == "search_text") {
            ok = status::decode_text_hit_page(std::move(v)).ok() && ok;
          } else {
            ok = status::decode_change_impact_resp(std::move(v)).ok() && ok;
          }
        });
    if (!ok) {
      std::printf("%s: the reply did not read\n", s.name);
      status = 1;
      continue;
    }
    // Both times cover the same text: 0.020 s to read against 0.025 s to parse gives 0.80.
    const double ratio = read / parse;
    std::printf("%-16s %8zu %12.0f %10.1f %12.0f %10.1f %7.2f%s\n", s.name, s.rows, s.rows / parse, mb / parse,
                s.rows / read, mb / read, ratio, ratio <= 1.0 ? "" : "  (goal: at most 1.00)");
  }
  return status;
}
