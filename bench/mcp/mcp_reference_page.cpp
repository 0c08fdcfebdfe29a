// One full reference page, written and then examined for evidence gaps,
// against the goals (ratio = measured / goal; below 1 meets the goal):
//   a 200-row detailed find_references page written by the typed writer  <= 1 ms
//   the evidence-gaps builder over that page                             <= 0.5 ms
// Beside it, the same page built as a JSON value first and then written,
// measured in the same run: the typed writer's advantage as a ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include "../common/bench_support.hpp"
#include "encoding/evidence_gaps/evidence_gaps_builder_internal.hpp"
#include "tools/references/reference_page_writer_internal.hpp"
#include "vossik/core/json_writer.hpp"

using namespace vossik::mcp_server;
using Clock = std::chrono::steady_clock;

namespace {

// Calls f once unmeasured, so first-call costs stay out of the figure, then has us_per_call time
// it. Because f runs repeatedly, it must leave its inputs as they were; the closures in main only
// add to a counter.
template <class F>
double per_call_us(int calls, F&& f) {
  f();  // warm
  return bench::us_per_call(calls, f);
}

// Both times are in microseconds, and goal_us must not be zero because it is the divisor: 250 us
// against a goal of 1000 prints ratio 0.25.
void report_time(const char* what, double measured_us, double goal_us) {
  std::printf("%-58s %9.1f us   goal <= %7.1f us   ratio %.2f\n", what, measured_us, goal_us, measured_us / goal_us);
}

// Builds the same rows on each run, so figures can be compared between runs. The moduli vary which
// optional members a row has: influence, for instance, is set on rows 0, 7, 14 up to 196, 29 in
// all.
std::vector<RefRow> page_rows() {
  std::vector<RefRow> rows;
  for (int i = 0; i < 200; ++i) {
    RefRow r;
    r.file = "django/db/models/sql/compiler_" + std::to_string(i % 17) + ".py";
    r.line = 100 + i;
    r.col = 8;
    r.end_line = 100 + i;
    r.end_col = 31;
    r.kind = i % 3 ? "call" : "method_call";
    r.name = "get_compiler";
    r.snippet = "        compiler = query.get_compiler(using=self.db, connection=connection)";
    // Rows 0, 4, 8 and so on, 50 of the 200, get no target and no resolved_by and are marked
    // name_fallback; the other 150 are resolved.
    if (i % 4) r.target_id = 41234;
    r.resolution = i % 4 ? "resolved" : "name_fallback";
    r.roles = i % 2;
    r.in_test = i % 5 == 0;
    if (i % 4) r.resolved_by = "receiver_type";
    if (i % 7 == 0) r.influence = RefInfluence{"dynamic_endpoint", "django"};
    rows.push_back(std::move(r));
  }
  return rows;
}

// Copies all the rows into the page, so a timing that calls this includes that copy.
ReferencePage page_of(const std::vector<RefRow>& rows) {
  ReferencePage page;
  page.rows = rows;
  page.total = 1873;
  page.total_resolved = 1402;
  page.next_cursor = "200@" + std::string(64, 'a');
  page.confidence.graph_semantics = "static in-project evidence; unresolved, external, and dynamic uses may be absent";
  page.confidence.counts_scope = "returned_page";
  page.confidence.page_rows = 200;
  // These two counts must follow the i % 4 split in page_rows: 150 resolved and 50 by name,
  // together the 200 rows of the page.
  page.confidence.page_resolved = 150;
  page.confidence.page_name_fallback = 50;
  page.confidence.verification = "Not a refactor authority";
  return page;
}

// The same members as a value tree, written afterwards.
std::string via_value(const std::vector<RefRow>& rows) {
  Json reply = Json::object();
  Json results = Json::array();
  for (const RefRow& r : rows) {
    Json row = Json::object();
    row["file"] = r.file;
    row["line"] = r.line;
    row["col"] = r.col;
    row["end_line"] = r.end_line;
    row["end_col"] = r.end_col;
    row["kind"] = r.kind;
    row["name"] = r.name;
    // An absent snippet or target_id is written as null and keeps its key, while the optional
    // members further down are left out altogether.
    row["snippet"] = r.snippet ? Json(*r.snippet) : Json();
    row["target_id"] = r.target_id ? Json(*r.target_id) : Json();
    row["resolution"] = r.resolution;
    if (r.roles) row["roles"] = r.roles;
    if (r.in_test) row["in_test"] = *r.in_test;
    if (r.resolved_by) row["resolved_by"] = *r.resolved_by;
    // The component is dereferenced without a test, which holds because page_rows gives one to
    // each influence it sets.
    if (r.influence) row["influence"] = Json{{"class", r.influence->class_name}, {"component", *r.influence->component}};
    results.push_back(std::move(row));
  }
  reply["results"] = std::move(results);
  reply["total"] = 1873;
  reply["total_resolved"] = 1402;
  reply["next_cursor"] = "200@" + std::string(64, 'a');
  std::string text;
  vossik::core::append_json(text, reply);
  return text;
}

}  // namespace

int main() {
  const std::vector<RefRow> rows = page_rows();
  // Each timed closure adds to this sum, so its result is used and the work cannot be dropped as
  // dead code.
  std::size_t bytes = 0;
  const double typed_us = per_call_us(2000, [&] { bytes += write_reference_page(page_of(rows)).size(); });
  const double value_us = per_call_us(2000, [&] { bytes += via_value(rows).size(); });
  // Times the row copy alone. It is part of typed_us but not of value_us, since via_value reads
  // the rows by reference; with typed_us at 300 and copy_us at 40, the writer itself took about
  // 260.
  const double copy_us = per_call_us(2000, [&] { bytes += page_of(rows).rows.size(); });

  const std::string text = write_reference_page(page_of(rows));
  EvidenceCensusInput census;
  census.in_index = 3;
  census.sources.push_back({"django/db/models/sql/compiler_3.py", "primary", {"extract.cut"}});
  census.sources.push_back({"django/contrib/admin/options.py", "primary", {"extract.cut"}});
  census.sources.push_back({"django/forms/models.py", "primary", {"extract.cut"}});
  // The id and name are those of the page's resolved rows, and 471 equals the page's total less
  // its total_resolved, 1873 - 1402.
  census.name_fallback.push_back({41234, "get_compiler", "method", 471});
  const Json parsed = Json::parse(text);
  // The builder changes only a safe_delete or check_rename reply (their
  // downgraded reasons): a find_references reply is examined as it is.
  Json examined = parsed;
  // All the calls share one examined value, so no copy is counted in the builder's time.
  const double gaps_us =
      per_call_us(2000, [&] { bytes += build_evidence_gaps("find_references", census, examined).has_value(); });
  // Had a call altered the reply, later calls would have examined different input and the timing
  // would mean nothing, so the run ends before any figure is printed.
  if (examined != parsed) {
    std::fprintf(stderr, "the evidence-gaps builder changed a find_references reply\n");
    return 1;
  }
  const double copy_reply_us = per_call_us(2000, [&] {
    Json reply = parsed;
    bytes += reply.size();
  });

  std::printf("== a 200-row detailed reference page (%zu bytes)\n", text.size());
  // The goals are given in microseconds: 1000 is the 1 ms for the writer, and 500 below is the 0.5
  // ms for the builder.
  report_time("write_reference_page (typed writer; includes the row copy)", typed_us, 1000);
  std::printf("%-58s %9.1f us   typed / value ratio %.2f\n", "  the same page as a JSON value, then written", value_us,
              typed_us / value_us);
  std::printf("%-58s %9.1f us\n", "  (of which copying the 200 rows into the page)", copy_us);
  report_time("build_evidence_gaps over the page", gaps_us, 500);
  std::printf("%-58s %9.1f us\n", "  (beside it: copying the parsed reply once)", copy_reply_us);
  // Exits with 0 when the closures counted anything, and with 1 if the sum stayed zero.
  return bytes == 0;
}
