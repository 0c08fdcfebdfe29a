// The tool catalogue against its goals, each figure printed with the goal and
// their ratio (measured / goal; below 1 meets it):
//   argument checks + decode of a 13-argument search_text call   <= 50 us
//   the same for a 9-member call with an unknown name             <= 50 us
//   tool_catalog + add_envelope_property at start-up              <= 5 ms
//   tools/list from the result built once at start-up              <= 1 ms
#include <chrono>
#include <cstdio>

#include "../common/bench_support.hpp"
#include "server/tool_registry_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "tools/framework/tools_internal.hpp"

using namespace vossik::mcp_server;
using Clock = std::chrono::steady_clock;

namespace {

// Both times are in microseconds, so a goal stated in milliseconds is passed multiplied by 1000: 5
// ms goes in as 5000. A measurement of 2500 against it prints a ratio of 0.500.
void report(const char* what, double measured_us, double goal_us) {
  std::printf("%-52s %10.2f us   goal <= %8.2f us   ratio %.3f\n", what, measured_us, goal_us, measured_us / goal_us);
}

// Each benchmark body ends by writing a result here. Volatile accesses must be performed, so the
// optimiser can't drop the work that produced the value.
volatile std::size_t sink = 0;

// The else-if chain stops at the first refusal, so a call with an unknown name pays for that check
// alone, while a valid call runs all three checks and the decode.
void check_and_decode(const ToolEntry& entry, const Json& args) {
  std::size_t refused = 0;
  if (check_unknown_arguments(entry.name, entry.input_schema, args)) ++refused;
  else if (check_required_arguments(entry.name, entry.input_schema, args)) ++refused;
  else if (check_argument_types(entry.name, entry.input_schema, args)) ++refused;
  else if (std::holds_alternative<ToolRecord>(decode_arguments(*entry.definition, &args))) ++refused;
  sink = sink + refused;
}

}  // namespace

int main() {
  std::vector<ToolEntry> tools = tool_catalog();
  add_envelope_property(tools);
  // The lookup result is dereferenced at once, so the name given here must exist in the catalogue.
  const ToolEntry& search_text = *find_tool(tools, "search_text");
  const Json full = Json::parse(
      R"({"query":["TODO","FIXME"],"lang":"rust","path_glob":"src/*","category":"code","limit":20,"cursor":"40",)"
      R"("whole_word":true,"context_tokens":32,"project":"primary","response_format":"concise","line_text":true,)"
      R"("enclosing_symbol":true,"max_lines_per_file":50})");
  // The arguments were parsed before this call, so the figure leaves JSON parsing out.
  report("checks + decode, search_text with 13 arguments",
         bench::us_per_call(20000, [&] { check_and_decode(search_text, full); }), 50);
  const ToolEntry& search_symbols = *find_tool(tools, "search_symbols");
  const Json unknown = Json::parse(
      R"({"query":"parse","kind":"function","lang":"rust","path_glob":"src/*","limit":20,"cursor":"0",)"
      R"("project":"primary","response_format":"concise","symbolName":"parse"})");
  report("checks, 9 members with an unknown name (suggestions)",
         bench::us_per_call(20000, [&] { check_and_decode(search_symbols, unknown); }), 50);
  // Every run builds a new catalogue, because add_envelope_property changes the one it is given.
  report("tool_catalog + add_envelope_property", bench::us_per_call(200, [] {
           auto t = tool_catalog();
           add_envelope_property(t);
           sink = sink + t.size();
         }),
         5000);
  const Json listed = tools_list_result(tools);
  // Json(listed) copies the whole result before writing it, so the copy is part of the time.
  report("tools/list: the result built once, copied and written",
         bench::us_per_call(2000, [&] { sink = sink + Json(listed).dump().size(); }), 1000);
  report("tools/list rebuilt and serialised each time", bench::us_per_call(500, [&] {
           sink = sink + tools_list_result(tools).dump().size();
         }),
         1000);
  return 0;
}
