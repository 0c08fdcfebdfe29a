// The rewrites for older clients, on nested values too.
#include <gtest/gtest.h>

#include "server/reply_rewrites_internal.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::daemon {
namespace {

using Json = nlohmann::ordered_json;

// Parses the text, lets the pass change the value in place and writes it out again. The ordered
// JSON type keeps keys as inserted, so the comparisons also fix where a pass puts a new key.
std::string rewritten(void (*pass)(Json&), const std::string& in) {
  Json v = Json::parse(in);
  pass(v);
  return core::to_json_text(v);
}

TEST(LegacyAliases, AddedBesideTheCurrentKeyAtEveryDepth) {
  EXPECT_EQ(rewritten(add_legacy_key_aliases, R"([{"x":[{"test_role_files":["a"]}]}])"),
            R"([{"x":[{"test_role_files":["a"],"test_files":["a"]}]}])");
  // An alias already present is overwritten in its place; the copy is deep.
  EXPECT_EQ(rewritten(add_legacy_key_aliases,
                      R"({"has_qualifier":0,"qualifier_captured":{"k":[1]},"packages_rejected_by_failed_generations":2})"),
            R"({"has_qualifier":{"k":[1]},"qualifier_captured":{"k":[1]},"packages_rejected_by_failed_generations":2,"rejected_quarantined_packages":2})");
  // A key with an empty list gets its alias too. Both aliases go to the end, behind the original
  // keys.
  EXPECT_EQ(rewritten(add_legacy_key_aliases, R"({"test_role_dependents":[],"no_test_role_dependents":[1]})"),
            R"({"test_role_dependents":[],"no_test_role_dependents":[1],"affected_tests":[],"uncovered_seeds":[1]})");
  EXPECT_EQ(rewritten(add_legacy_key_aliases, R"("x")"), R"("x")");
}

TEST(GapReasonCode, FoldsImportsIntoTheQualifiedCountAtTheTopOnly) {
  // At the top 3 + 4 makes 7, and `external_refs` shows 7 as well, so the sum has to be made
  // before the alias copies it. The nested object keeps its 1 and gets an `external_refs` of 1. Of
  // the two entries with the same reason only the import is changed, and the plain 5 in the list
  // is passed over.
  EXPECT_EQ(
      rewritten(gap_reason_code,
                R"({"top_unresolved":[{"ref_kind":"import","reason":"unresolved_import"},{"ref_kind":"call","reason":"unresolved_import"},5],)"
                R"("qualified_unresolved_refs":3,"unresolved_import_refs":4,"by_kind":[{"qualifier_captured":true}],)"
                R"("nested":{"qualified_unresolved_refs":1,"unresolved_import_refs":1}})"),
      R"({"top_unresolved":[{"ref_kind":"import","reason":"unresolved_qualified"},{"ref_kind":"call","reason":"unresolved_import"},5],)"
      R"("qualified_unresolved_refs":7,"unresolved_import_refs":4,"by_kind":[{"qualifier_captured":true,"has_qualifier":true}],)"
      R"("nested":{"qualified_unresolved_refs":1,"unresolved_import_refs":1,"external_refs":1},"external_refs":7})");
  // Without the import count nothing is summed.
  EXPECT_EQ(rewritten(gap_reason_code, R"({"qualified_unresolved_refs":3})"),
            R"({"qualified_unresolved_refs":3,"external_refs":3})");
  // A negative import count is not added: the sum would be 2, but 3 stays.
  EXPECT_EQ(rewritten(gap_reason_code, R"({"qualified_unresolved_refs":3,"unresolved_import_refs":-1})"),
            R"({"qualified_unresolved_refs":3,"unresolved_import_refs":-1,"external_refs":3})");
  EXPECT_EQ(rewritten(gap_reason_code, R"([{"test_role_files":[]}])"), R"([{"test_role_files":[],"test_files":[]}])");
}

TEST(TextOccurrenceReasons, CopiesAndRenamesAtTheTopLevel) {
  // The reason is renamed in its place in the list, whereas the two keys stay and are copied to
  // the end, a null value included. The nested object gets no copies.
  EXPECT_EQ(rewritten(text_occurrence_reasons,
                      R"({"reasons":["a","text_occurrences_found","b"],"text_occurrence_files":["x"],"text_scan_reliable":null,)"
                      R"("nested":{"text_occurrence_files":[]}})"),
            R"({"reasons":["a","string_occurrences_found","b"],"text_occurrence_files":["x"],"text_scan_reliable":null,)"
            R"("nested":{"text_occurrence_files":[]},"string_occurrence_files":["x"],"string_scan_reliable":null})");
  // A top value that is no object comes back unchanged.
  EXPECT_EQ(rewritten(text_occurrence_reasons, "null"), "null");
}

}  // namespace
}  // namespace vossik::daemon
