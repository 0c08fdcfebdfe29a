/*
 * Checks how changed symbols are classified, written as reply JSON and held back until the index
 * has caught up with the disk. The classification tests build indexed symbols, base symbols and
 * census entries by hand and pass them on with a row budget that the call lowers by the rows it
 * emits. The reply test compares whole JSON strings, so key order counts as much as content. The
 * settle tests pair real files in a temporary directory with a fake backend, whose reported
 * modification time decides whether a file still looks pending.
 */
#include <gtest/gtest.h>

#include <set>

#include "git/git_test_support.hpp"
#include "support/content_states_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/testing/test_index_backend.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {
namespace {

using vossik::testing::TestBackend;

// The path is the one in kIdentity, so the symbol and the context used for its handle agree.
daemon::OverlapSymbol current(std::int64_t id, std::string name, std::uint32_t start, std::uint32_t end,
                              std::string kind = "function") {
  daemon::OverlapSymbol s;
  s.symbol.id = id;
  s.symbol.name = std::move(name);
  s.symbol.kind = std::move(kind);
  s.symbol.path = "src/m.py";
  s.symbol.start_line = start;
  s.symbol.end_line = end;
  return s;
}

BaseSymbol base(std::string name, std::uint32_t line, std::string kind = "function") {
  return BaseSymbol{std::move(name), std::move(kind), std::nullopt, std::string("exported"), line};
}

// Lines here are positions in the current file, unlike those of `base`: in the first case below,
// 10 and 50 are the starts of the two current `foo` symbols.
daemon::SymbolName census_entry(std::string name, std::int64_t line, std::string kind = "function") {
  return daemon::SymbolName{std::move(name), std::move(kind), line};
}

// Keeps the order of the rows, so comparing the result also checks that surviving symbols come
// before deleted ones.
std::vector<std::string> words(const FileClassification& c) {
  std::vector<std::string> out;
  for (const auto& row : c.rows) out.push_back(row.name + ":" + std::string(row.change));
  return out;
}

const SymbolIdentityContext kIdentity{"primary", std::string(32, 'a'), "src/m.py"};

TEST(ChangedSymbolClassification, BaseOutlineAndCensus) {
  struct Case {
    const char* label;
    std::vector<daemon::OverlapSymbol> current;
    std::vector<DiffHunk> hunks;
    std::optional<std::vector<BaseSymbol>> base;
    // When this is nullopt, a symbol found in the base is still reported as modified, as the last
    // case shows. The empty census in "span heuristic with removed lines" doesn't alter the
    // outcome, because no base outline is given.
    std::optional<std::vector<daemon::SymbolName>> census;
    std::vector<std::string> expected;
  };
  // Symbols pair by name and kind, in line order. Two current `foo` against one in the base give
  // modified, then added; one against two gives modified, then deleted. A `f` that turns from
  // method into function counts as added plus deleted. Without a base, span 3-9 is added only if a
  // single pure insertion holds it: 1-12 does, while 1-5 and 6-12 together cover each line and
  // still give modified.
  const std::vector<Case> cases = {
      {"second of a name is added",
       {current(1, "foo", 10, 12), current(2, "foo", 50, 52)},
       {{10, 52, false}},
       std::vector<BaseSymbol>{base("foo", 3)},
       std::vector<daemon::SymbolName>{census_entry("foo", 10), census_entry("foo", 50)},
       {"foo:modified", "foo:added"}},
      {"one of two is gone",
       {current(1, "foo", 5, 8)},
       {{6, 6, false}},
       std::vector<BaseSymbol>{base("foo", 5), base("foo", 40)},
       std::vector<daemon::SymbolName>{census_entry("foo", 5)},
       {"foo:modified", "foo:deleted"}},
      {"renamed symbol",
       {current(1, "b", 1, 3)},
       {{1, 3, false}},
       std::vector<BaseSymbol>{base("a", 1)},
       std::vector<daemon::SymbolName>{census_entry("b", 1)},
       {"b:added", "a:deleted"}},
      {"kind changed",
       {current(1, "f", 1, 3)},
       {{1, 3, false}},
       std::vector<BaseSymbol>{base("f", 1, "method")},
       std::vector<daemon::SymbolName>{census_entry("f", 1)},
       {"f:added", "f:deleted"}},
      {"span heuristic inside an insertion",
       {current(1, "f", 3, 9)},
       {{1, 12, true}},
       std::nullopt,
       std::nullopt,
       {"f:added"}},
      {"span heuristic with removed lines",
       {current(1, "f", 3, 9)},
       {{1, 12, false}},
       std::nullopt,
       std::vector<daemon::SymbolName>{},
       {"f:modified"}},
      {"span heuristic across two insertions",
       {current(1, "f", 3, 9)},
       {{1, 5, true}, {6, 12, true}},
       std::nullopt,
       std::nullopt,
       {"f:modified"}},
      {"added file", {current(1, "f", 1, 2), current(2, "g", 4, 5)}, {{1, 1, false}}, std::vector<BaseSymbol>{},
       std::nullopt, {"f:added", "g:added"}},
      {"census unknown: existing is modified", {current(1, "f", 1, 2)}, {}, std::vector<BaseSymbol>{base("f", 1)},
       std::nullopt, {"f:modified"}},
  };
  for (const auto& c : cases) {
    std::uint64_t budget = 300;
    auto result = classify_file_symbols(c.current, c.hunks, c.base, c.census, kIdentity, budget);
    EXPECT_EQ(words(result), c.expected) << c.label;
    EXPECT_EQ(result.emitted, c.expected.size()) << c.label;
    // The budget is passed by reference and falls by one for each row: a case with two rows leaves
    // 298.
    EXPECT_EQ(budget, 300 - c.expected.size()) << c.label;
  }
}

// Two limits act together: at most 50 rows for a file, and whatever is left of the budget shared
// between calls. Rows that fit neither are counted in `omitted`.
TEST(ChangedSymbolClassification, CapsAndBudget) {
  std::vector<daemon::OverlapSymbol> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(current(i + 1, "f" + std::to_string(i), i + 1, i + 1));
  std::vector<BaseSymbol> gone;
  for (int i = 0; i < 30; ++i) gone.push_back(base("old" + std::to_string(i), 100 + i));

  std::uint64_t budget = 300;
  // The cap of 50 binds here, not the budget: 60 symbols give 50 rows and 10 omitted, and 300 - 50
  // leaves 250.
  auto full = classify_file_symbols(sixty, {}, std::nullopt, std::nullopt, kIdentity, budget);
  EXPECT_EQ(full.emitted, 50u);
  EXPECT_EQ(full.omitted, 10u);
  EXPECT_EQ(budget, 250u);

  budget = 7;
  // Current symbols use the budget first. All 7 rows go to them, so 53 of the 60 and all 30
  // deleted ones are omitted.
  auto tight = classify_file_symbols(sixty, {}, gone, std::vector<daemon::SymbolName>{}, kIdentity, budget);
  EXPECT_EQ(tight.emitted, 7u);
  EXPECT_EQ(tight.omitted, 53u + 30u);
  EXPECT_EQ(budget, 0u);

  std::vector<daemon::OverlapSymbol> fifteen(sixty.begin(), sixty.begin() + 15);
  budget = 35;
  // 15 current rows leave 20 of the 35 for deleted symbols, so 10 of the 30 are omitted. The total
  // of 45 is below the cap of 50, so only the budget limits this call.
  auto mixed = classify_file_symbols(fifteen, {}, gone, std::vector<daemon::SymbolName>{}, kIdentity, budget);
  EXPECT_EQ(mixed.emitted, 35u);
  EXPECT_EQ(mixed.omitted, 10u);
  EXPECT_EQ(budget, 0u);
  // Rows 0 to 14 are the current symbols, so deleted ones start at index 15 and end at 34 with
  // `old19`; `old20` to `old29` are those left out.
  EXPECT_EQ(mixed.rows[15].name, "old0");  // deleted rows in ascending base line
  EXPECT_EQ(mixed.rows[34].name, "old19");

  budget = 300;
  auto deleted = deleted_file_rows(gone, budget);
  EXPECT_EQ(deleted.emitted, 30u);
  EXPECT_EQ(budget, 270u);
  // An unknown base outline yields no rows rather than an error.
  EXPECT_EQ(deleted_file_rows(std::nullopt, budget).emitted, 0u);
}

TEST(ChangedSymbolClassification, RowFieldsAndHandles) {
  auto symbol = current(7, "run", 3, 9, "method");
  symbol.symbol.qualified_name = "pkg.Job.run";
  // One character over the limit: 80 are kept and an ellipsis is appended.
  symbol.symbol.signature = std::string(81, 's');
  symbol.symbol.ref_count = 4;
  symbol.symbol.visibility = "exported";
  // This value must not reach the row. The handle expected below decodes as version 3 and carries
  // the workspace id and path of kIdentity.
  symbol.symbol.stable_handle = "vsh2_ignored";
  symbol.direct_callers = 2;
  symbol.direct_callers_unmeasured = "why";
  auto no_id = current(0, "anon", 1, 1);
  // A symbol without an id is still listed, but its row is expected to carry no stable handle.
  no_id.symbol.id.reset();
  auto empty_qualified = current(8, "f", 20, 21);
  // An empty qualified name can't identify a symbol, so the handle falls back to the plain name
  // `f`.
  empty_qualified.symbol.qualified_name = "";

  std::uint64_t budget = 300;
  auto result = classify_file_symbols({symbol, no_id, empty_qualified}, {}, std::nullopt, std::nullopt, kIdentity,
                                      budget);
  // Must stop the test on failure, because the rows are indexed below.
  ASSERT_EQ(result.rows.size(), 3u);
  const ChangedSymbol& row = result.rows[0];
  EXPECT_EQ(row.signature, std::string(80, 's') + "\u2026");
  EXPECT_EQ(row.ref_count, 4u);
  EXPECT_EQ(row.direct_callers, 2u);
  EXPECT_EQ(row.direct_callers_unmeasured, "why");
  ASSERT_TRUE(row.stable_handle);
  // std::get throws if decoding returned its other alternative, which also fails the test.
  auto decoded = std::get<core::StableHandle>(core::decode_stable_handle(*row.stable_handle));
  EXPECT_EQ(decoded.version, 3);
  EXPECT_EQ(decoded.path, "src/m.py");
  EXPECT_EQ(decoded.identity, "pkg.Job.run");
  EXPECT_EQ(decoded.kind, "method");
  EXPECT_EQ(decoded.workspace_id, std::string(32, 'a'));
  EXPECT_FALSE(result.rows[1].stable_handle);
  auto by_name = std::get<core::StableHandle>(core::decode_stable_handle(*result.rows[2].stable_handle));
  EXPECT_EQ(by_name.identity, "f");

  BaseSymbol gone = base("g", 5);
  gone.signature = std::string(100, 'x');
  // A deleted symbol no longer has an entry in the index, so its row has no id and a reference
  // count of 0, while its signature is cut at 80 characters like that of a current one.
  ChangedSymbol deleted = deleted_file_row(gone);
  EXPECT_EQ(deleted.change, "deleted");
  EXPECT_FALSE(deleted.id);
  EXPECT_EQ(deleted.signature, std::string(80, 'x') + "\u2026");
  EXPECT_EQ(deleted.ref_count, 0u);
}

TEST(ChangedSymbolsReply, KeyOrderAndPresence) {
  ChangedSymbolsReport report;
  report.project = "primary";
  report.base = "HEAD";
  ChangedFile file;
  file.path = "a.py";
  file.change = "renamed";
  file.renamed_from = "old.py";
  file.index_stale = true;
  ChangedSymbol row;
  row.id = 3;
  row.name = "f";
  row.kind = "function";
  row.start_line = 2;
  row.change = "modified";
  row.signature = "def f()";
  row.stable_handle = "vsh3_x";
  row.visibility = "exported";
  file.symbols.push_back(row);
  report.files.push_back(file);
  ChangedFile plain;
  plain.path = "b.py";
  plain.change = "modified";
  report.files.push_back(plain);
  report.untracked_files = {"new.py"};
  report.total_files = 2;
  report.total_symbols = 1;
  report.eligibility_source = "project";
  // Set only to show that it stays out of the reply: neither expected string has a key for it.
  report.eligibility_warning = "not printed";

  // Optional keys appear only when set: `b.py` has neither `renamed_from` nor `index_stale`, and
  // nothing about truncation is printed. Counts are printed even when 0.
  EXPECT_EQ(changed_symbols_reply(report, false).dump(),
            R"j({"project":"primary","base":"HEAD","staged":false,"files":[{"path":"a.py","change":"renamed",)j"
            R"j("renamed_from":"old.py","index_stale":true,"symbols":[{"id":3,"name":"f","kind":"function",)j"
            R"j("start_line":2,"change":"modified","signature":"def f()","stable_handle":"vsh3_x","ref_count":0,)j"
            R"j("direct_callers":0,"visibility":"exported"}]},{"path":"b.py","change":"modified","symbols":[]}],)j"
            R"j("untracked_files":["new.py"],"total_files":2,"total_symbols":1,"eligibility_source":"project"})j");
  // The second argument drops `signature` and `stable_handle` from each symbol and leaves the
  // rest, `visibility` included, in the same order.
  EXPECT_EQ(changed_symbols_reply(report, true).dump(),
            R"j({"project":"primary","base":"HEAD","staged":false,"files":[{"path":"a.py","change":"renamed",)j"
            R"j("renamed_from":"old.py","index_stale":true,"symbols":[{"id":3,"name":"f","kind":"function",)j"
            R"j("start_line":2,"change":"modified","ref_count":0,"direct_callers":0,"visibility":"exported"}]},)j"
            R"j({"path":"b.py","change":"modified","symbols":[]}],"untracked_files":["new.py"],"total_files":2,)j"
            R"j("total_symbols":1,"eligibility_source":"project"})j");

  report.truncated = true;
  // Zero on purpose: once the report is truncated, both omitted counts are printed, even one that
  // is 0.
  report.omitted_files = 0;
  report.omitted_symbols = 4;
  report.classification_degraded = true;
  report.hint = "h";
  const std::string tail = changed_symbols_reply(report, false).dump();
  // The closing brace is part of the searched text, so these keys must be the last ones in the
  // reply.
  EXPECT_NE(tail.find(R"j("total_symbols":1,"truncated":true,"omitted_files":0,"omitted_symbols":4,)j"
                      R"j("classification_degraded":true,"eligibility_source":"project","hint":"h"})j"),
            std::string::npos)
      << tail;
}

// The settle wait, with the pause counted instead of slept.
class SettleWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must really exist, since the handler below dereferences the modification time read
    // from disk.
    for (int i = 0; i < 10; ++i) testing_git::write_file(tree_.path() / ("f" + std::to_string(i) + ".py"), "x = 1\n");
    backend_.on_symbols_overlapping = [this](std::string path, std::vector<daemon::LineRange>) {
      daemon::FileOverlap overlap;
      overlap.file_found = true;
      overlap.is_code = true;
      // A time of 1 never equals that of a file just written, so the file looks pending; once its
      // path is in caught_up_, the disk's own time is returned and the two agree.
      overlap.mtime_ns = caught_up_.contains(path) ? *disk_mtime_ns(tree_.path() / path) : 1;
      return Result<daemon::FileOverlap>(overlap);
    };
  }
  // Every file is marked stale, also in the recomputed report, so leaving the wait depends on what
  // the backend answers and not on these flags.
  ChangedSymbolsReport stale_report(int files) {
    ChangedSymbolsReport report;
    report.project = "primary";
    for (int i = 0; i < files; ++i) {
      ChangedFile file;
      file.path = "f" + std::to_string(i) + ".py";
      file.index_stale = true;
      report.files.push_back(file);
    }
    return report;
  }
  std::variant<ChangedSymbolsReport, ToolError> run(int files, bool staged = false) {
    // Counts the report handed in as the first computation, so a total of 1 after one run means
    // that nothing was recomputed.
    ++computations_;
    return settle_changed_symbols(
        stale_report(files),
        [&]() -> std::variant<ChangedSymbolsReport, ToolError> {
          ++computations_;
          return stale_report(files);
        },
        backend_, tree_.path(), staged, [&] { ++pauses_; });
  }

  testing_git::TempTree tree_;
  TestBackend backend_;
  std::set<std::string> caught_up_;
  int pauses_ = 0;
  int computations_ = 0;
};

TEST_F(SettleWait, StallRuleWithManyFilesAndFullWaitWithFew) {
  auto ten = run(10);
  ASSERT_TRUE(std::holds_alternative<ToolError>(ten));
  EXPECT_EQ(std::get<ToolError>(ten).error, "index_updating");
  // Ten pending files without progress end the wait after two pauses, and the error is returned
  // without a recomputation.
  EXPECT_EQ(pauses_, 2);
  EXPECT_EQ(computations_, 1);

  pauses_ = 0;
  auto three = run(3);
  ASSERT_TRUE(std::holds_alternative<ToolError>(three));
  // Three files are too few for the stall rule, so all 15 probes are used although nothing moves.
  EXPECT_EQ(pauses_, 15);
  EXPECT_EQ(std::get<ToolError>(three).hint.value_or("").rfind("3 changed source file(s) are still pending in the "
                                                               "index after the bounded 3000 ms wait: f0.py, f1.py, "
                                                               "f2.py.",
                                                               0),
            0u);
}

TEST_F(SettleWait, RecomputesOnceCaughtUpAndNeverWaitsWhenItCannotHeal) {
  // The capture copies the old handler before the assignment replaces it. Capturing it by
  // reference would make the new handler call itself without end.
  backend_.on_symbols_overlapping = [this, inner = backend_.on_symbols_overlapping](
                                        std::string path, std::vector<daemon::LineRange> ranges) {
    // Files catch up when asked about after the second pause, so the wait ends at 2 pauses and one
    // recomputation brings the count to 2.
    if (pauses_ >= 2) caught_up_.insert(path);
    return inner(std::move(path), std::move(ranges));
  };
  auto settled = run(3);
  ASSERT_TRUE(std::holds_alternative<ChangedSymbolsReport>(settled));
  EXPECT_EQ(pauses_, 2);
  EXPECT_EQ(computations_, 2);

  pauses_ = 0;
  computations_ = 0;
  caught_up_.clear();
  // Staged changes are returned at once, stale flags and all; so are those of a backend without a
  // daemon, tried next.
  EXPECT_TRUE(std::holds_alternative<ChangedSymbolsReport>(run(3, /*staged=*/true)));
  backend_.daemon_backed = false;
  EXPECT_TRUE(std::holds_alternative<ChangedSymbolsReport>(run(3)));
  EXPECT_EQ(pauses_, 0);
  // One for each of the two runs, so neither recomputed its report.
  EXPECT_EQ(computations_, 2);
}

TEST_F(SettleWait, FilesTheIndexerRefusesStopBeingPending) {
  // 3 << 20 is 3,145,728 bytes. The fake backend reports time 1 for this file as well, so the
  // answer "not pending" has to come from the content on disk.
  testing_git::write_file(tree_.path() / "f0.py", std::string(3 << 20, 'x'));
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end.
  testing_git::write_file(tree_.path() / "f1.py", std::string("\xff\xfe\x00", 3));
  EXPECT_FALSE(settle_path_pending(backend_, tree_.path(), "f0.py"));
  EXPECT_FALSE(settle_path_pending(backend_, tree_.path(), "f1.py"));
  EXPECT_TRUE(settle_path_pending(backend_, tree_.path(), "f2.py"));
  // A failed query says nothing about the file, so it stays pending instead of passing for up to
  // date.
  backend_.on_symbols_overlapping = [](std::string, std::vector<daemon::LineRange>) {
    return Result<daemon::FileOverlap>(Error("daemon gone"));
  };
  EXPECT_TRUE(settle_path_pending(backend_, tree_.path(), "f2.py"));
}

}  // namespace
}  // namespace vossik::mcp_server
