// The shared page rules of the reference tools and the member census.
#include <gtest/gtest.h>

#include "navigation/navigation_test_support.hpp"
#include "tools/references/member_census_internal.hpp"
#include "tools/navigation/navigation_texts_internal.hpp"
#include "tools/references/reference_pages_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using namespace vossik::daemon;
using testing::ScriptedBackend;
using testing::symbol_row;

// Only the place and the resolution vary between rows; no provenance field is set, so the
// disclosure tests below start from rows that lack that information.
RefRow ref(std::string file, std::uint32_t line, std::string resolution) {
  RefRow r;
  r.file = std::move(file);
  r.line = line;
  r.kind = "call";
  r.name = "f";
  r.resolution = std::move(resolution);
  return r;
}

TEST(FindCallers, CensusCapsAndProbeFailures) {
  ScriptedBackend backend;
  SymbolRow cls = symbol_row(1, "Part", "class", "p0.cs", 1, 3);
  cls.lang = "csharp";
  cls.qualified_name = "N.Part";
  std::vector<SymbolRow> rows{cls};
  // Twenty rows share one qualified name and differ only in id and path, p0.cs to p19.cs, so the
  // census sees one C# class declared in twenty files.
  for (int i = 1; i < 20; ++i) {
    SymbolRow r = cls;
    r.id = 1 + i;
    r.path = "p" + std::to_string(i) + ".cs";
    rows.push_back(r);
  }
  backend.on_search_symbols = [&](std::string, auto, auto, auto, std::uint64_t, std::uint64_t) -> Result<SymbolPage> {
    return SymbolPage{rows, rows.size()};
  };
  std::size_t probes = 0;
  // Two files cannot be measured, each in its own way: p3.cs answers with an error, p4.cs with a
  // successful reply saying the file was not found. Both count as probes but not as declarations.
  backend.on_symbols_overlapping = [&](std::string path, std::vector<LineRange>) -> Result<FileOverlap> {
    ++probes;
    if (path == "p3.cs") return Error("gone");
    FileOverlap o;
    o.file_found = path != "p4.cs";
    return o;
  };
  auto census = take_member_census(backend, cls);
  ASSERT_TRUE(census.has_value());
  // Probing stops at 16 of the 20 declarations, and 16 - 2 = 14 are counted. A failed probe does
  // not fail the census; the shortfall is named in members_unmeasured instead.
  EXPECT_EQ(probes, 16u);
  EXPECT_EQ(census->declarations_counted, 14u);
  EXPECT_EQ(census->members_unmeasured, "partial_declarations_not_counted");
  // A Python class: no search, one declaration.
  SymbolRow py = symbol_row(50, "C", "class", "c.py", 1, 4);
  // count() reads the recorded calls, and the C# census above has already searched, so the record
  // must be emptied before zero searches can be asserted.
  backend.calls.clear();
  probes = 0;
  census = take_member_census(backend, py);
  EXPECT_EQ(backend.count("search_symbols"), 0u);
  EXPECT_EQ(census->declarations_counted, 1u);
  EXPECT_TRUE(census->members_complete);
  // A symbol that is not a class, here a function, yields no census at all rather than an empty
  // one.
  EXPECT_FALSE(take_member_census(backend, symbol_row(51, "f", "function", "c.py", 1)).has_value());
}

TEST(ReferencePages, ProvenanceByBuildRelation) {
  std::vector<RefRow> rows{ref("a.py", 1, "resolved")};
  auto d = row_provenance_disclosures(rows, DaemonBuildRelation::daemon_predates);
  EXPECT_EQ(d.resolved_by_unavailable, std::string(texts::kResolvedByPredates));
  EXPECT_EQ(d.influence_unavailable, std::string(texts::kInfluencePredates));
  EXPECT_EQ(d.test_role_unavailable, std::string(texts::kTestRolePredates));
  d = row_provenance_disclosures(rows, DaemonBuildRelation::unattributed);
  EXPECT_EQ(d.resolved_by_unavailable, std::string(texts::kResolvedByUnattributed));
  // With no rows there is nothing to explain, so none of the three notes is set.
  d = row_provenance_disclosures({}, DaemonBuildRelation::rows_absent);
  EXPECT_FALSE(d.resolved_by_unavailable || d.influence_unavailable || d.test_role_unavailable);
  d = row_provenance_disclosures({ref("a.py", 1, "name_fallback")}, DaemonBuildRelation::rows_absent);
  EXPECT_FALSE(d.resolved_by_unavailable.has_value());
  // A daemon that differs counts as older, and an unknown version as unattributed. A matching
  // daemon and no daemon at all both map to rows_absent.
  EXPECT_EQ(daemon_build_relation(DaemonVersion{DaemonDiffers{"a", "b", 1}}), DaemonBuildRelation::daemon_predates);
  EXPECT_EQ(daemon_build_relation(DaemonVersion{DaemonMatching{"1"}}), DaemonBuildRelation::rows_absent);
  EXPECT_EQ(daemon_build_relation(DaemonVersion{NoDaemon{}}), DaemonBuildRelation::rows_absent);
  EXPECT_EQ(daemon_build_relation(DaemonVersion{DaemonVersionUnknown{"x"}}), DaemonBuildRelation::unattributed);
}

TEST(ReferencePages, PageParamsCapSilently) {
  // A limit of 1000 is lowered to 200 and still yields PageParams, not an error.
  auto p = std::get<PageParams>(reference_page_params(std::nullopt, 1000, std::nullopt));
  EXPECT_EQ(p.limit, 200u);
  // A bare offset is accepted even when a token is supplied. Once the cursor carries a token after
  // the "@", it has to match: "old" against "tok" is refused, as is an offset with trailing
  // letters.
  p = std::get<PageParams>(reference_page_params(std::string("40"), 10, std::string("tok")));
  EXPECT_EQ(p.offset, 40u);
  EXPECT_TRUE(std::holds_alternative<ToolError>(reference_page_params(std::string("40@old"), 10, std::string("tok"))));
  EXPECT_TRUE(std::holds_alternative<ToolError>(reference_page_params(std::string("4x"), 10, std::nullopt)));
}

TEST(StableHandles, AttachedToRowsWithAnIdOnly) {
  SymbolRow row = symbol_row(3, "new", "method", "src/w.rs", 4);
  row.qualified_name = "Widget::new";
  row.signature = "fn new() -> Self";
  // With a 32-character id the handle decodes as version 3; without one, as in the next case, it
  // gets the "vsh2_" prefix.
  attach_stable_handle(row, std::string(32, 'b'), "lib");
  ASSERT_TRUE(row.stable_handle.has_value());
  auto decoded = std::get<core::StableHandle>(core::decode_stable_handle(*row.stable_handle));
  EXPECT_EQ(decoded.version, 3);
  EXPECT_EQ(decoded.project, "lib");
  EXPECT_EQ(decoded.identity, "Widget::new");
  SymbolRow unqualified = symbol_row(4, "f", "function", "a.py", 1);
  // An empty qualified name makes the identity fall back to the plain name, "f".
  unqualified.qualified_name = "";
  attach_stable_handle(unqualified, std::nullopt, "primary");
  EXPECT_EQ(std::get<core::StableHandle>(core::decode_stable_handle(*unqualified.stable_handle)).identity, "f");
  EXPECT_TRUE(unqualified.stable_handle->starts_with("vsh2_"));
  // An import row gets no handle although it has an id; the row after it gets none because its id
  // was reset.
  SymbolRow import = symbol_row(5, "os", "import", "a.py", 1);
  attach_stable_handle(import, std::nullopt, "primary");
  EXPECT_FALSE(import.stable_handle.has_value());
  SymbolRow no_id = symbol_row(6, "g", "function", "a.py", 1);
  no_id.id.reset();
  attach_stable_handle(no_id, std::nullopt, "primary");
  EXPECT_FALSE(no_id.stable_handle.has_value());
}

}  // namespace
}  // namespace vossik::mcp_server
