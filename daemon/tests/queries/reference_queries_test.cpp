// References (the by-name fallback's kind filter, counts, row mapping,
// snippets, callees) and imports (pages and the importers of a file with its
// ambiguity census).
#include <gtest/gtest.h>

#include "queries/references/imports_internal.hpp"
#include "queries/references/ref_rows_internal.hpp"
#include "queries/references/references_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/resolution_pending_internal.hpp"
#include "query_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

// Each test writes rows straight into the tables of a scratch project through its writer and then
// runs the query functions over a leased connection. No indexer run shapes the rows, so a test can
// state exact lines, targets and role bits, including combinations picked only to separate two
// rules.
class RefsTest : public ::testing::Test {
 protected:
  // Stores one file twice under the same id: the row in files, and the text in files_fts, which is
  // where the snippet tests put their source lines. Size and hash are fixed fillers that do not
  // follow the content, so nothing here can test them.
  std::int64_t file(const std::string& path, const std::string& content = "", const std::string& lang = "python") {
    exec("INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) VALUES ('" + path + "', '" + lang +
         "', 1, 1, x'00', 1)");
    // Read before the second insert, which needs the id as its rowid so that path and text stay
    // joined.
    std::int64_t id = project_.writer().last_insert_rowid();
    // The content is bound, not pasted into the SQL, so a test may pass quotes, CRLF or bytes that
    // are not UTF-8. The other values are concatenated and must not hold a single quote.
    auto st = project_.writer().execute("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)", id, path,
                                        content);
    EXPECT_TRUE(st.ok());
    return id;
  }
  // Returns the new symbol's id, for use as a parent or as the target of ref(). The span matters
  // where callees are looked up by line. The language column is 'python' whatever the language of
  // the file.
  std::int64_t symbol(std::int64_t file, const std::string& name, const std::string& kind,
                      std::optional<std::int64_t> parent = std::nullopt, int line = 1, int end_line = 2) {
    exec("INSERT INTO symbols (file_id, name, kind, lang, parent_id, start_line, start_col, end_line, end_col) VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', 'python', " +
         (parent ? std::to_string(*parent) : "NULL") + ", " + std::to_string(line) + ", 0, " + std::to_string(end_line) +
         ", 0)");
    return project_.writer().last_insert_rowid();
  }
  // Without a target the row is an unresolved reference, which only a lookup by name can find;
  // with one it counts as resolved to that symbol. An empty qualifier is stored as NULL, and the
  // language is taken from the file's own row.
  void ref(std::int64_t file, const std::string& name, const std::string& kind, std::optional<std::int64_t> target,
           int line = 1, const std::string& qualifier = "", int roles = 0) {
    exec("INSERT INTO refs (file_id, name, kind, target_id, start_line, start_col, end_line, end_col, qualifier, roles, lang) "
         "VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', " + (target ? std::to_string(*target) : "NULL") +
         ", " + std::to_string(line) + ", 4, " + std::to_string(line) + ", 9, " +
         (qualifier.empty() ? "NULL" : "'" + qualifier + "'") + ", " + std::to_string(roles) +
         ", " + file_lang_sql(file) + ")");
  }
  // Writes only the import statement. Where a test wants it tied to the file it reaches, it adds a
  // matching reference of kind "import" itself.
  void import(std::int64_t file, const std::string& module, int line = 1) {
    exec("INSERT INTO imports (file_id, module, start_line, bound_name) VALUES (" + std::to_string(file) + ", '" +
         module + "', " + std::to_string(line) + ", 'x')");
  }
  // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
  // on. The void return type is required by the macro, which is why file() uses EXPECT instead.
  void exec(const std::string& text) { ASSERT_TRUE(project_.writer().execute_batch(text).ok()) << text; }
  // Opened at the first query and then reused for the rest of the test. Several tests write more
  // rows between two queries and count on the next lease seeing them.
  LocalIndex& index() {
    if (!index_) index_ = local_index_of(project_, 2);
    return *index_;
  }

  // Declared before index_, so it is destroyed after it: the fixture lets go of the index before
  // the project goes away.
  ScratchProject project_;
  std::shared_ptr<LocalIndex> index_;
};

// Folds a page into strings such as "src/a.py:2 call(app::Widget) name_fallback", so one
// comparison checks the content and the order of the rows together.
std::vector<std::string> where(const std::vector<RefRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.file + ":" + std::to_string(r.line) + " " + r.kind + (r.qualifier ? "(" + *r.qualifier + ")" : "") +
                  " " + r.resolution);
  }
  return out;
}

TEST_F(RefsTest, TheByNameFallbackOfAMethodNeedsAPlausibleKindAndQualifier) {
  auto py = file("src/a.py", "x\n    widget.bar()   \ny\n");
  auto ts = file("web/b.ts", "", "typescript");
  auto widget = symbol(py, "Widget", "struct");
  auto bar = symbol(py, "bar", "method", widget, 3, 4);
  // Same name and same file, but no parent. The unresolved rows below are possible matches for
  // both symbols, and the two queries show which kind of symbol takes which row.
  auto other = symbol(py, "bar", "function", std::nullopt, 9, 10);
  // The last segment of the qualifier decides, with either separator: app::Widget and pkg/Widget
  // both end in Widget.
  ref(py, "bar", "call", std::nullopt, 2, "app::Widget");
  ref(py, "bar", "call", std::nullopt, 3, "pkg/Widget");
  // MyWidget ends in the same letters but is another segment, so it must not match. The call after
  // it has no qualifier at all and is not taken for a method either.
  ref(py, "bar", "call", std::nullopt, 4, "MyWidget");
  ref(py, "bar", "call", std::nullopt, 5);
  // A method call is taken whatever its qualifier says, since the text before the dot is usually a
  // variable and not the class.
  ref(py, "bar", "method_call", std::nullopt, 6, "anything");
  ref(py, "bar", "binding", std::nullopt, 7);
  ref(py, "bar", "read", std::nullopt, 8);
  ref(ts, "bar", "method_call", std::nullopt, 1);  // another language
  ref(py, "bar", "call", other, 11);                // resolved to another symbol
  ref(py, "bar", "binding", bar, 12);               // resolved to the target
  // The first flag asks for the definition, the second leaves out test references; then come the
  // resolution filter, the limit and the offset.
  auto refs = on_lease(index(), [&](auto& c) {
    return query_find_references(c, bar, true, false, std::nullopt, 50, 0);
  });
  ASSERT_TRUE(refs.ok()) << refs.error().one_line();
  EXPECT_EQ(where(refs->rows), (std::vector<std::string>{
                                   "src/a.py:12 binding resolved",
                                   "src/a.py:2 call(app::Widget) name_fallback",
                                   "src/a.py:3 call(pkg/Widget) name_fallback",
                                   "src/a.py:6 method_call(anything) name_fallback",
                                   "src/a.py:8 read name_fallback",
                               }));
  // One resolved row plus four by name. The definition is returned apart and not counted.
  EXPECT_EQ(refs->counts.visible_total, 5u);
  EXPECT_EQ(refs->counts.visible_resolved, 1u);
  EXPECT_EQ(refs->counts.excluded_total, 0u);
  ASSERT_TRUE(refs->definition.has_value());
  EXPECT_EQ(refs->definition->kind, "definition");
  EXPECT_EQ(refs->definition->line, 3u);
  // The snippet is the trimmed source line from the indexed copy.
  EXPECT_EQ(refs->rows[1].snippet, "widget.bar()");

  auto callers = on_lease(index(), [&](auto& c) { return query_find_callers(c, bar, false, std::nullopt, 50, 0); });
  ASSERT_TRUE(callers.ok());
  EXPECT_EQ(where(callers->rows), (std::vector<std::string>{
                                      "src/a.py:2 call(app::Widget) name_fallback",
                                      "src/a.py:3 call(pkg/Widget) name_fallback",
                                      "src/a.py:6 method_call(anything) name_fallback",
                                  }));
  auto resolved_only = on_lease(index(), [&](auto& c) {
    return query_find_references(c, bar, false, false, ResolutionFilter::Resolved, 50, 0);
  });
  EXPECT_EQ(resolved_only->rows.size(), 1u);
  EXPECT_EQ(resolved_only->counts.visible_total, 5u);  // counts ignore the resolution filter

  // A free function takes plain calls by name, not method calls.
  auto free_refs = on_lease(index(), [&](auto& c) {
    return query_find_references(c, other, false, false, std::nullopt, 50, 0);
  });
  EXPECT_EQ(where(free_refs->rows), (std::vector<std::string>{
                                        "src/a.py:11 call resolved",
                                        "src/a.py:2 call(app::Widget) name_fallback",
                                        "src/a.py:3 call(pkg/Widget) name_fallback",
                                        "src/a.py:4 call(MyWidget) name_fallback",
                                        "src/a.py:5 call name_fallback",
                                        "src/a.py:8 read name_fallback",
                                    }));
  // An unknown symbol id is an error, not an empty page, so a caller can tell it from a symbol
  // that nobody calls.
  auto missing = on_lease(index(), [&](auto& c) { return query_find_callers(c, 9999, false, std::nullopt, 50, 0); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
}

TEST_F(RefsTest, TestReferencesAreCountedApartWhenExcluded) {
  auto py = file("src/a.py");
  auto f = symbol(py, "f", "function");
  ref(py, "f", "call", f, 1, "", 32);
  ref(py, "f", "call", std::nullopt, 2, "", 32);
  // Two bits at once. The query reports the higher one as name_asserted and takes it out of roles,
  // so roles reads 32 below.
  ref(py, "f", "call", std::nullopt, 3, "", 32 + 524288);
  ref(py, "f", "call", f, 4);
  auto with = on_lease(index(), [&](auto& c) { return query_find_callers(c, f, true, std::nullopt, 50, 0); });
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->rows.size(), 1u);
  EXPECT_EQ(with->counts.visible_total, 1u);
  EXPECT_EQ(with->counts.excluded_total, 3u);
  EXPECT_EQ(with->counts.excluded_resolved, 1u);
  EXPECT_EQ(with->counts.excluded_name_fallback, 2u);
  auto without = on_lease(index(), [&](auto& c) { return query_find_callers(c, f, false, std::nullopt, 50, 0); });
  EXPECT_EQ(without->counts.visible_total, 4u);
  EXPECT_EQ(without->counts.visible_resolved, 2u);
  EXPECT_EQ(without->counts.page_name_asserted, 1u);
  const RefRow& asserted = without->rows.back();
  EXPECT_EQ(asserted.roles, 32u);
  EXPECT_EQ(asserted.in_test, true);
  EXPECT_EQ(asserted.name_asserted, true);
  // An offset of 10 lies past the four rows. The page is empty but the totals still describe the
  // whole result.
  auto past = on_lease(index(), [&](auto& c) { return query_find_callers(c, f, false, std::nullopt, 50, 10); });
  EXPECT_TRUE(past->rows.empty());
  EXPECT_EQ(past->counts.visible_total, 4u);
}

TEST_F(RefsTest, RowsCarryTierNamesInfluenceAndTrimmedSnippets) {
  std::string long_line(200, 'x');
  auto py = file("src/a.py", "   \n" + long_line + "\r\n" + std::string(160, 'y') + "\n");
  auto f = symbol(py, "f", "function");
  ref(py, "f", "call", f, 1);
  ref(py, "f", "call", f, 2);
  ref(py, "f", "call", f, 3);
  ref(py, "f", "call", f, 9);
  exec("UPDATE refs SET resolved_by = 20, influence = 2 WHERE start_line = 2; UPDATE refs SET influence = 3, "
       "resolved_by = 999 WHERE start_line = 3");
  auto rows = on_lease(index(), [&](auto& c) { return query_find_references(c, f, false, false, std::nullopt, 50, 0); });
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_FALSE(rows->rows[0].snippet.has_value());  // a blank line
  EXPECT_EQ(rows->rows[1].snippet, std::string(160, 'x') + "\u2026");
  EXPECT_EQ(rows->rows[1].resolved_by, "tier2_same_file");
  ASSERT_TRUE(rows->rows[1].influence.has_value());
  EXPECT_EQ(rows->rows[1].influence->class_name, "dynamic_influenced");
  EXPECT_FALSE(rows->rows[1].influence->component.has_value());
  EXPECT_EQ(rows->rows[2].snippet, std::string(160, 'y'));
  EXPECT_FALSE(rows->rows[2].influence.has_value());
  EXPECT_FALSE(rows->rows[2].resolved_by.has_value());
  EXPECT_FALSE(rows->rows[3].snippet.has_value());  // past the end
}

// Snippet lines come from the start of the stored text only: lines past a
// part read in chunks (a chunk ending inside a two-byte letter), CRLF lines,
// a last line without a line feed, a line 0 and lines past the end read as
// they read from the whole text.
TEST_F(RefsTest, SnippetLinesFromTheStartOfALongText) {
  std::string letters;
  for (int i = 0; i < 50; ++i) letters += "\u00e9";
  std::string content = "first line\n";
  const int filler = 700;  // about 72 KB: past the first chunk read
  for (int i = 0; i < filler; ++i) content += letters + "\r\n";
  // This is line filler + 2 = 702: the first line, 700 filler lines, then this one. It has no line
  // feed, and its indent must be trimmed.
  content += "  last \u00fc";
  auto big = file("src/big.py", content);
  auto tail = file("src/tail.py", "a\nb\n");
  auto f = symbol(big, "f", "function");
  struct Case {
    std::int64_t file;
    int line;
    std::optional<std::string> snippet;
  };
  const std::vector<Case> cases = {
      // Lines are 102 bytes from line 2 on: line 644 holds the 64 KiB mark,
      // 41 bytes in, inside a letter.
      {big, 0, "first line"},  {big, 1, "first line"},          {big, 643, letters},
      {big, 644, letters},     {big, 645, letters},             {big, filler + 1, letters},
      {big, filler + 2, "last \u00fc"}, {big, filler + 3, std::nullopt}, {tail, 2, "b"},
      {tail, 3, std::nullopt},
  };
  // Every reference targets f, whichever file it stands in, so a single query reaches both files.
  for (const Case& c : cases) ref(c.file, "f", "call", f, c.line);
  // One query per case: each file's read stops at its page's last line.
  for (const Case& c : cases) {
    // The roles work as a switch: all rows but the current case are marked as test code, and the
    // query leaves test code out. The reset comes first because the round before marked this
    // case's row too.
    exec("UPDATE refs SET roles = 0");
    exec("UPDATE refs SET roles = 32 WHERE NOT (file_id = " + std::to_string(c.file) +
         " AND start_line = " + std::to_string(c.line) + ")");
    auto rows = on_lease(index(), [&](auto& conn) { return query_find_references(conn, f, false, true, std::nullopt, 50, 0); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->rows.size(), 1u) << c.line;
    EXPECT_EQ(rows->rows[0].snippet, c.snippet) << "line " << c.line;
  }
  // All on one page: the same snippets.
  exec("UPDATE refs SET roles = 0");
  auto page = on_lease(index(), [&](auto& conn) { return query_find_references(conn, f, false, false, std::nullopt, 50, 0); });
  ASSERT_TRUE(page.ok());
  // Checked before the loop, which compares only the rows it finds and would pass on a short page.
  // Rows are matched by file and line, so their order does not matter here.
  ASSERT_EQ(page->rows.size(), cases.size());
  for (const RefRow& row : page->rows) {
    for (const Case& c : cases) {
      if ((row.file == "src/big.py") == (c.file == big) && row.line == static_cast<std::uint32_t>(c.line)) {
        EXPECT_EQ(row.snippet, c.snippet) << row.file << ":" << row.line;
      }
    }
  }
}

// A byte that is not UTF-8 spoils a file's snippets only when the part
// read for the page reaches it: the part ends with the page's last line
// in that file, and a broken part has the whole text read, which fails.
TEST_F(RefsTest, SnippetsOfATextWithABrokenByte) {
  auto broken = file("src/broken.py", "a\n  b\n\xff\nd\n");
  auto clean = file("src/clean.py", "c\n");
  auto f = symbol(clean, "f", "function");
  for (int line : {2, 4}) ref(broken, "f", "call", f, line);
  // This row is never marked as test code, so it closes each page and shows that one file's
  // failure does not spill over to another.
  ref(clean, "f", "call", f, 1);
  struct Case {
    std::vector<int> broken_lines;  // the page's rows in the broken file
    std::vector<std::optional<std::string>> snippets;  // of those rows, then of the clean file's
  };
  const std::vector<Case> cases = {
      {{2}, {"b", "c"}},
      {{4}, {std::nullopt, "c"}},
      {{2, 4}, {std::nullopt, std::nullopt, "c"}},
  };
  for (const Case& c : cases) {
    // Hides all rows of the broken file, then the loop brings back those of this case.
    exec("UPDATE refs SET roles = 32 WHERE file_id = " + std::to_string(broken));
    for (int line : c.broken_lines)
      exec("UPDATE refs SET roles = 0 WHERE file_id = " + std::to_string(broken) +
           " AND start_line = " + std::to_string(line));
    auto rows = on_lease(index(), [&](auto& conn) { return query_find_references(conn, f, false, true, std::nullopt, 50, 0); });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->rows.size(), c.snippets.size());
    for (std::size_t k = 0; k < c.snippets.size(); ++k)
      EXPECT_EQ(rows->rows[k].snippet, c.snippets[k]) << rows->rows[k].file << ":" << rows->rows[k].line;
  }
}

// The rows do not name the function they stand in, so callees are found by line: g spans 3 to 6,
// and calls on both end lines belong to it.
TEST_F(RefsTest, CalleesAreTheCallsInsideTheSpan) {
  auto py = file("src/a.py");
  auto g = symbol(py, "g", "function", std::nullopt, 3, 6);
  auto target = symbol(py, "t", "function", std::nullopt, 20, 21);
  ref(py, "t", "call", target, 3);
  ref(py, "u", "call", std::nullopt, 4);
  ref(py, "t", "method_call", target, 6);
  // Inside the span and resolved, but a read is no call, so it is in neither total.
  ref(py, "t", "read", target, 5);
  ref(py, "t", "call", target, 7);  // after the span
  auto resolved = on_lease(index(), [&](auto& c) { return query_find_callees(c, g, false, 50, 0); });
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->total, 2u);
  EXPECT_EQ(resolved->unresolved, 1u);
  EXPECT_EQ(resolved->rows.size(), 2u);
  auto all = on_lease(index(), [&](auto& c) { return query_find_callees(c, g, true, 50, 0); });
  EXPECT_EQ(all->total, 3u);
  EXPECT_EQ(all->rows[1].resolution, "unresolved");
}

TEST_F(RefsTest, ImportPagesMatchExactly) {
  auto a = file("src/a.py");
  auto b = file("src/b.py");
  import(a, "net/http", 3);
  import(a, "os", 1);
  import(b, "./net/http", 1);
  on_lease(index(), [&](auto& c) {
    // A limit of 1 cuts the page but not the total. The row kept is os: imports are ordered by
    // line, not by insertion.
    auto of = query_imports_of(c, "src/a.py", 1, 0);
    ASSERT_TRUE(of.ok());
    EXPECT_EQ(of->total, 2u);
    ASSERT_EQ(of->rows.size(), 1u);
    EXPECT_EQ(of->rows[0].module, "os");
    // The rows do carry a bound_name of x, which must not be passed off as an alias.
    EXPECT_FALSE(of->rows[0].alias.has_value());
    // A path that is not indexed gives an empty result, not an error.
    EXPECT_EQ(query_imports_of(c, "nope.py", 10, 0)->total, 0u);
    auto by = query_importers_of(c, "net/http", 10, 0);
    // Only the identical text counts: "./net/http" in the other file is not folded into
    // "net/http".
    EXPECT_EQ(by->total, 1u);
    EXPECT_EQ(by->rows[0].file, "src/a.py");
  });
}

TEST_F(RefsTest, ImportersOfAFileBySegmentsWithTheAmbiguityCensus) {
  auto target = file("packages/a/src/util/strings.ts", "", "typescript");
  auto same_pkg = file("packages/a/src/app.ts", "", "typescript");
  auto other_pkg = file("packages/b/src/x.ts", "", "typescript");
  // The file has the same stem from the start and changes nothing in the first query. Only a
  // module symbol declared in it does.
  auto declaring = file("packages/c/src/strings.rb", "", "ruby");
  import(same_pkg, "./util/strings");
  import(same_pkg, "./strings-extra");
  import(same_pkg, "Strings");
  import(other_pkg, "strings");
  auto before = on_lease(index(), [&](auto& c) { return query_importers_of_file(c, "packages/a/src/util/strings.ts", 50, 0); });
  ASSERT_TRUE(before.ok());
  std::vector<std::string> found;
  for (const auto& r : before->rows) found.push_back(r.file + " " + r.module);
  // "./strings-extra" has the stem only as part of a longer segment, and "Strings" differs in
  // case, so neither counts as an import of this file.
  EXPECT_EQ(found, (std::vector<std::string>{"packages/a/src/app.ts ./util/strings", "packages/b/src/x.ts strings"}));
  EXPECT_FALSE(before->scope_ambiguity.has_value());
  // A module of the same name declared in another package makes the key ambiguous.
  symbol(declaring, "strings", "module");
  auto after = on_lease(index(), [&](auto& c) { return query_importers_of_file(c, "packages/a/src/util/strings.ts", 50, 0); });
  ASSERT_TRUE(after.ok());
  // The importer inside packages/a stays, while the one in packages/b is dropped, since its
  // "strings" could now as well mean the module in packages/c.
  EXPECT_EQ(after->total, 1u);
  ASSERT_TRUE(after->scope_ambiguity.has_value());
  EXPECT_EQ(after->scope_ambiguity->dropped_importers, 1u);
  EXPECT_EQ(after->scope_ambiguity->ambiguous_keys, std::vector<std::string>{"strings"});
  EXPECT_EQ(after->scope_ambiguity->declaring_files, 1u);
  EXPECT_EQ(after->scope_ambiguity->declaring_package_roots, std::vector<std::string>{"packages/c"});
  // A limit of 0 asks for the count alone: no rows, but the total is still worked out.
  auto none = on_lease(index(), [&](auto& c) { return query_importers_of_file(c, "packages/a/src/util/strings.ts", 0, 0); });
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 1u);
  (void)target;
}

// An import the index can place decides by the file it reaches: a Python
// module text by the module keys, another language's import by the file its
// bound import reference lands in. The stem heuristic is left only for the
// imports placed nowhere.
TEST_F(RefsTest, ImportersOfAFileByTheFileEachImportReaches) {
  file("django/forms/fields.py");
  file("django/forms/__init__.py");
  // Also a module called fields, so a match by the last name alone would mix up its importers with
  // those of the forms file.
  auto model_fields = file("django/db/models/fields/__init__.py");
  auto forms_user = file("django/forms/widgets.py");
  auto models_user = file("django/db/models/base.py");
  auto postgres = file("django/contrib/postgres/forms/ranges.py");
  auto outside = file("tools/check.py");
  import(forms_user, ".fields.Field");                 // django.forms.fields: here
  import(forms_user, "django.forms.fields.CharField", 2);  // here
  import(models_user, "django.db.models.fields.Field");  // another package's fields
  import(models_user, ".fields.related.ForeignKey", 2);  // django.db.models.fields.related: elsewhere
  import(postgres, "django.forms.fields");             // here, as a module
  import(outside, "fields.thing");                     // no project module: the heuristic keeps it
  (void)model_fields;
  auto r = on_lease(index(), [&](auto& c) { return query_importers_of_file(c, "django/forms/fields.py", 50, 0); });
  ASSERT_TRUE(r.ok());
  std::vector<std::string> found;
  for (const auto& row : r->rows) found.push_back(row.file + " " + row.module);
  // Both imports of django/db/models/base.py contain the segment "fields" and are still missing,
  // because they lead to the other package.
  EXPECT_EQ(found, (std::vector<std::string>{"django/contrib/postgres/forms/ranges.py django.forms.fields",
                                             "django/forms/widgets.py .fields.Field",
                                             "django/forms/widgets.py django.forms.fields.CharField",
                                             "tools/check.py fields.thing"}));

  auto button = file("web/ui/button.ts", "", "typescript");
  // Both files have the stem "button" and both module texts end in it, so the text cannot tell
  // them apart.
  auto other_button = file("lib/kit/button.ts", "", "typescript");
  auto app = file("web/app.ts", "", "typescript");
  auto ours = symbol(button, "Button", "class");
  auto theirs = symbol(other_button, "Button", "class");
  import(app, "./ui/button");
  import(app, "@kit/button", 2);
  // Each reference repeats the line and the module text of its import, and its target symbol lies
  // in one of the two button files. That target is what keeps the second import off the page.
  ref(app, "Button", "import", ours, 1, "./ui/button");
  ref(app, "Button", "import", theirs, 2, "@kit/button");
  auto ts = on_lease(index(), [&](auto& c) { return query_importers_of_file(c, "web/ui/button.ts", 50, 0); });
  ASSERT_TRUE(ts.ok());
  ASSERT_EQ(ts->rows.size(), 1u);
  EXPECT_EQ(ts->rows[0].module, "./ui/button");
}

// The package is the part of the path before src, or the file's directory when there is no src; at
// the root it is empty. Segments split at a slash, a double colon or a backslash, a leading "./"
// falls away, and case is kept.
TEST(ImportKeys, PackagesAndSegments) {
  EXPECT_EQ(lexical_package_of("packages/a/src/x.ts"), "packages/a");
  EXPECT_EQ(lexical_package_of("src/x.ts"), "");
  EXPECT_EQ(lexical_package_of("x.ts"), "");
  EXPECT_EQ(lexical_package_of("tools/gen/x.py"), "tools/gen");
  using S = std::vector<std::string>;
  EXPECT_EQ(module_path_segments("net/http"), (S{"net", "http"}));
  EXPECT_EQ(module_path_segments("./net/http"), (S{"net", "http"}));
  EXPECT_EQ(module_path_segments("app::net::http"), (S{"app", "net", "http"}));
  EXPECT_EQ(module_path_segments("App\\Models"), (S{"App", "Models"}));
}

// The reference lookup as it runs: the resolved references come from the
// target index and the by-name candidates from the name index.
TEST_F(RefsTest, ReferenceLookupsUseTheTargetAndNameIndexes) {
  auto a = file("src/a.py");
  auto f = symbol(a, "f", "function");
  // One resolved and one unresolved reference, so both lookups have a row to find.
  ref(a, "f", "call", f, 3);
  ref(a, "f", "call", std::nullopt, 4);
  auto runs = on_lease(index(), [&](indexer::db::Connection& c) {
    // Gathers the statements run inside the callback whose text holds the given fragment, each
    // with its query plan.
    return plans_of(c, "FROM refs r", [&](indexer::db::Connection& conn) {
      EXPECT_TRUE(query_find_references(conn, f, false, false, std::nullopt, 50, 0).ok());
    });
  });
  // Without this, the last loop would pass with nothing to check, for instance once the statement
  // no longer contains the fragment.
  ASSERT_FALSE(runs.empty());
  std::string plans;
  // Joined because the two indexes may be used by different statements; it is enough that each
  // appears in one of them.
  for (const auto& run : runs) plans += run.text + "\n" + run.plan;
  EXPECT_NE(plans.find("idx_refs_target"), std::string::npos) << plans;
  // The name fallback through the index of the unresolved references (or the name index).
  EXPECT_TRUE(plans.find("idx_refs_unresolved_name") != std::string::npos || plans.find("idx_refs_name") != std::string::npos)
      << plans;
  // SCAN is how SQLite reports a walk of a whole table, here under the alias r. Renaming the alias
  // in the query would leave this check without effect.
  for (const auto& run : runs) EXPECT_EQ(run.plan.find("SCAN r"), std::string::npos) << run.text << "\n" << run.plan;
}

// What a reference page says still waits for a pass: the waiting files by
// path, read from the waiting table outward, never by a walk of every file.
TEST_F(RefsTest, TheFilesWaitingForAPassAreReadFromTheWaitingTable) {
  auto z = file("src/z.py");
  file("src/m.py");
  auto a = file("src/a.py");
  // Inserted as z, then a, with m left out, so the result below shows both the sorting by path and
  // that files not waiting stay away.
  exec("INSERT INTO resolve_scope_files (file_id) VALUES (" + std::to_string(z) + "), (" + std::to_string(a) + ")");
  auto [pending, runs] = on_lease(index(), [&](indexer::db::Connection& c) {
    std::optional<ResolutionPending> read;
    auto plans = plans_of(c, "FROM resolve_scope_files s", [&](indexer::db::Connection& conn) {
      auto r = read_resolution_pending(conn);
      // A failure here leaves only the callback, with read still empty; the ASSERT on pending then
      // stops the test before it is dereferenced.
      ASSERT_TRUE(r.ok());
      read = *r;
    });
    return std::pair(read, plans);
  });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->files_waiting, 2u);
  EXPECT_EQ(pending->files, (std::vector<std::string>{"src/a.py", "src/z.py"}));
  EXPECT_FALSE(pending->files_truncated);
  bool listed = false;
  for (const auto& run : runs) {
    // Statements that do not mention a path, such as a plain count, are not held to the rule. The
    // flag makes sure at least one listing was checked.
    if (run.text.find("f.path") == std::string::npos) continue;
    listed = true;
    EXPECT_EQ(run.plan.find("SCAN f"), std::string::npos) << run.text << "\n" << run.plan;
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace vossik::daemon::testing
