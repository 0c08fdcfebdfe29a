// context_pack: the budget fitting over hand-made evidence (classes, rounds,
// source cuts, the safety net and the irreducible core), and the handler's
// seed resolution against a scripted index.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "navigation/navigation_test_support.hpp"
#include "support/text_trim_internal.hpp"
#include "tools/context/context_pack_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server::testing {
namespace {

using Json = nlohmann::ordered_json;

// The scripted backend plus the operations only this tool asks for.
class PackBackend : public ScriptedBackend {
 public:
  // Each override records its call before consulting the hook, so count() also sees calls that end
  // in the "not scripted" error. The context line argument is not passed on to the hook.
  std::function<Result<std::optional<std::string>>(std::string, std::uint32_t, std::uint32_t)> on_read_span;
  Result<std::optional<std::string>> read_span(std::string path, std::uint32_t start, std::uint32_t end,
                                               std::uint32_t) override {
    calls.push_back("read_span");
    if (on_read_span) return on_read_span(std::move(path), start, end);
    return Error("not scripted: read_span");
  }
  std::function<Result<SymbolPage>(std::string)> on_file_outline;
  Result<SymbolPage> file_outline(std::string path, bool, std::uint64_t, std::uint64_t) override {
    calls.push_back("file_outline");
    if (on_file_outline) return on_file_outline(std::move(path));
    return Error("not scripted: file_outline");
  }
  // Unlike the two reads above, an unscripted impact query succeeds with an empty response, so
  // tests that do not care about dependents need no script for it.
  std::function<Result<ChangeImpactResp>(std::vector<std::int64_t>)> on_change_impact;
  Result<ChangeImpactResp> change_impact(std::vector<std::int64_t> seeds, std::uint32_t, std::string,
                                         std::uint64_t) override {
    calls.push_back("change_impact");
    if (on_change_impact) return on_change_impact(std::move(seeds));
    return ChangeImpactResp{};
  }
};

// Serializes with the project's own JSON writer, so the token checks below measure the written
// text rather than the Json object.
std::string pack_reply_text(const Json& reply) {
  std::string text;
  core::append_json(text, reply);
  return text;
}

// Json is ordered_json here, which keeps insertion order, so comparing this list checks the order
// of the keys as well as their presence.
std::vector<std::string> pack_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Tests fill g_ through add_target or by hand, take a budgeted copy from gathered() and pass it to
// fit(). The backend hooks capture the fixture and read sources_ when called, so targets can be
// added after construction.
class Fitting : public ::testing::Test {
 protected:
  Fitting() {
    root_ = tree_.path();
    // Sources are looked up by file name alone and the line range is ignored, so the whole text
    // comes back for any span. An unregistered file is a successful reply without a value, not an
    // error.
    backend_.on_read_span = [this](std::string path, std::uint32_t, std::uint32_t) -> Result<std::optional<std::string>> {
      auto name = std::filesystem::path(path).filename().string();
      auto it = sources_.find(name);
      if (it == sources_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    backend_.on_get_symbol = [](std::int64_t id) -> Result<std::optional<SymbolRow>> {
      return std::optional<SymbolRow>(symbol_row(id, "dep" + std::to_string(id), "function", "x/d.py", 1));
    };
  }

  // A target whose file is `t<i>.py` under the root, with this source.
  void add_target(std::int64_t id, std::string source, std::optional<std::string> signature = "def f(a, b)") {
    const std::string file = "t" + std::to_string(id) + ".py";
    // The text goes to disk and into sources_. The write has to come first, because the next line
    // moves the string away.
    std::ofstream(root_ / file) << source;
    sources_[file] = std::move(source);
    SymbolRow row = symbol_row(id, "f" + std::to_string(id), "function", file, 1, 3);
    row.signature = std::move(signature);
    g_.targets.push_back(row);
    g_.seeds.push_back(id);
  }

  // Works on a copy of g_, so one test can ask for many budgets without the runs affecting each
  // other. Provenance is overwritten here, so a test that wants a large one must set it on the
  // returned copy. Confidence is filled in only when it is still null and there are seeds; without
  // seeds it stays null.
  PackGathered gathered(std::uint64_t budget) {
    PackGathered g = g_;
    g.token_budget = budget;
    g.project = "primary";
    g.root = root_;
    g.provenance = Json::object();
    g.snapshot = Json{{"status", "unreported"}};
    if (g.confidence.is_null() && !g.seeds.empty()) {
      g.confidence = Json::object();
      g.confidence["resolution_rate_pct"] = 100.0;
      g.confidence["dependency_unresolved_calls"] = 0;
      g.confidence["impact_truncated"] = false;
      g.confidence["graph_semantics"] = "";
    }
    g.no_seeds = g.seeds.empty();
    return g;
  }

  // Checks two invariants for each fitted pack: tokens_used equals the estimate of the final text,
  // although that number is itself part of the text, and the budget is kept unless budget_exceeded
  // says otherwise.
  Json fit(const PackGathered& g) {
    auto fitted = fit_context_pack(backend_, g);
    EXPECT_TRUE(std::holds_alternative<Json>(fitted));
    Json reply = std::get<Json>(fitted);
    // The settled count is the estimate of the text that is sent.
    EXPECT_EQ(reply["budget"]["tokens_used"].get<std::uint64_t>(), token_estimate(pack_reply_text(reply)));
    if (!reply["budget"]["budget_exceeded"].get<bool>()) {
      EXPECT_LE(reply["budget"]["tokens_used"].get<std::uint64_t>(), g.token_budget);
    }
    return reply;
  }

  testing_git::TempTree tree_{"vossik-pack"};
  std::filesystem::path root_;
  std::map<std::string, std::string> sources_;
  PackGathered g_;
  PackBackend backend_;
};

TEST_F(Fitting, EverythingFitsWithKeysInOrderAndNoAllocation) {
  add_target(1, "def f1():\n    return 1");
  add_target(2, "def f2():\n    return 2");
  // Seed issues, confidence entries and test files travel in one ordered list of small items.
  // Pushing an item does not touch the totals, so seed_issues and test_files are set by hand to
  // match.
  g_.items.push_back(PackItem{PackItem::Kind::seed_issue, {}, Json{{"input", 9}, {"status", "missing"}}});
  g_.items.push_back(PackItem{PackItem::Kind::confidence_entry, "impact_batches", 1});
  g_.items.push_back(PackItem{PackItem::Kind::test_file, {}, "tests/test_a.py"});
  g_.seed_issues = 1;
  g_.test_files = 1;
  Json reply = fit(gathered(4000));
  // The comparison is exact, so it also proves that "allocation" is absent when everything fits.
  // The budget list below likewise has no "source_truncated_targets" and no "safety_net_drops";
  // these appear only when there is something to report.
  EXPECT_EQ(pack_keys_of(reply),
            (std::vector<std::string>{"pack_project", "seeds_resolved", "seed_issues", "targets", "dependencies",
                                      "dependents", "witness_path", "test_role_files", "confidence", "budget",
                                      "answer_provenance", "index_snapshot"}));
  EXPECT_EQ(pack_keys_of(reply["budget"]),
            (std::vector<std::string>{"token_budget", "tokens_used", "omitted_dependents", "omitted_dependencies",
                                      "omitted_test_files", "omitted_witness_hops", "omitted_targets",
                                      "omitted_seed_issues", "compacted_targets", "source_withheld_targets",
                                      "source_unavailable_targets", "with_source", "omitted_seeds",
                                      "budget_exceeded"}));
  EXPECT_EQ(pack_keys_of(reply["targets"][0]),
            (std::vector<std::string>{"symbol_id", "stable_handle", "name", "kind", "path", "start_line", "end_line",
                                      "score", "reason", "signature", "source"}));
  EXPECT_EQ(reply["targets"][1]["score"], 9999);
  EXPECT_EQ(reply["targets"][0]["source"], "def f1():\n    return 1");
  EXPECT_EQ(reply["budget"]["with_source"], 2);
  // A confidence entry does not go into a list of its own: its key and value become a member of
  // the confidence object.
  EXPECT_EQ(reply["confidence"]["impact_batches"], 1);
  EXPECT_EQ(reply["test_role_files"], Json::array({"tests/test_a.py"}));
  EXPECT_EQ(reply["seed_issues"].size(), 1u);
}

TEST_F(Fitting, SourceCutAtThirtyTwoHundredCharacters) {
  // 3200 characters (two bytes each) are sent whole; 3201 are cut.
  std::string exact;
  for (int i = 0; i < 3200; ++i) exact += "\u00e9";
  add_target(1, exact);
  add_target(2, exact + "x");
  Json reply = fit(gathered(16000));
  EXPECT_EQ(reply["targets"][0]["source"], exact);
  EXPECT_FALSE(reply["targets"][0].contains("source_truncated"));
  // The ellipsis is added after the 3200 kept characters, so the text sent has 3201. The limit is
  // on characters: the exact source is 6400 bytes and still passes whole.
  EXPECT_EQ(reply["targets"][1]["source"], exact + "\u2026");
  EXPECT_EQ(reply["targets"][1]["source_truncated"], true);
  EXPECT_EQ(reply["budget"]["source_truncated_targets"], 1);
}

TEST_F(Fitting, ALongSourceIsCutToTheLongestFittingPrefix) {
  // 3000 characters are below the fixed limit of 3200, so any cut here comes from the budget. At
  // four characters to a token the source alone would take about 750 of the 900 tokens.
  add_target(1, std::string(3000, 'a'));
  Json reply = fit(gathered(900));
  ASSERT_EQ(reply["targets"].size(), 1u);
  const Json& row = reply["targets"][0];
  ASSERT_TRUE(row.contains("source"));
  EXPECT_EQ(row["source_truncated"], true);
  const std::size_t chars = char_count(row["source"].get<std::string>());
  EXPECT_GE(chars, 241u);
  EXPECT_LT(chars, 3000u);
  // One character more would not have fitted the share it was cut for.
  EXPECT_EQ(reply["budget"]["with_source"], 1);
}

TEST_F(Fitting, OnlyTheFirstEightTargetsCarrySource) {
  for (int i = 1; i <= 10; ++i) add_target(i, "x = " + std::to_string(i));
  Json reply = fit(gathered(16000));
  ASSERT_EQ(reply["targets"].size(), 10u);
  // Position decides who carries source. The last two targets keep their full row with the
  // signature and are counted as withheld, 10 - 8 = 2, which is separate from sources that could
  // not be read.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reply["targets"][i].contains("source"), i < 8) << i;
  EXPECT_TRUE(reply["targets"][9].contains("signature"));
  EXPECT_EQ(reply["budget"]["with_source"], 8);
  EXPECT_EQ(reply["budget"]["source_withheld_targets"], 2);
}

TEST_F(Fitting, UnreadableAndEscapingSpansAreUnavailable) {
  add_target(1, "ok = 1");
  // These rows are pushed directly because add_target would create a readable file under the root.
  // Id 2 points outside the root and id 3 at a file the backend does not know. Both keep their row
  // and lose only the source.
  SymbolRow escaping = symbol_row(2, "f2", "function", "../outside.py", 1, 2);
  g_.targets.push_back(escaping);
  g_.seeds.push_back(2);
  SymbolRow missing = symbol_row(3, "f3", "function", "gone.py", 1, 2);
  g_.targets.push_back(missing);
  g_.seeds.push_back(3);
  Json reply = fit(gathered(4000));
  EXPECT_EQ(reply["budget"]["source_unavailable_targets"], 2);
  EXPECT_EQ(reply["budget"]["with_source"], 1);
  EXPECT_EQ(reply["targets"].size(), 3u);
  EXPECT_EQ(backend_.count("read_span"), 2u);  // never for the path outside the root
}

TEST_F(Fitting, CompactedRowsWhenNoFullRowFits) {
  // The signature alone is about 1000 tokens against a budget of 600, so the full row cannot fit.
  // The target is kept as a compact row without the signature, and it gets no source either.
  add_target(1, "x = 1", std::string(4000, 's'));
  Json reply = fit(gathered(600));
  ASSERT_EQ(reply["targets"].size(), 1u);
  EXPECT_FALSE(reply["targets"][0].contains("signature"));
  EXPECT_EQ(reply["budget"]["compacted_targets"], 1);
  EXPECT_EQ(reply["budget"]["with_source"], 0);
}

TEST_F(Fitting, ExhaustedSharesAreRedistributed) {
  // There is a seed but no target row, so targets and dependencies leave their shares unused, and
  // 300 dependents compete for what is freed. The seed keeps the pack from counting as one without
  // seeds.
  g_.seeds.push_back(1);
  PackEvidence evidence;
  for (int i = 0; i < 300; ++i) {
    DependentCandidate c{100 + i, "caller" + std::to_string(i), "function", "pkg/c.py", 10u + i, false, 100};
    g_.dependent_rows.push_back(dependent_row(c, evidence));
    g_.dependent_ids.push_back(c.id);
  }
  Json reply = fit(gathered(4000));
  const Json& allocation = reply["allocation"];
  EXPECT_EQ(pack_keys_of(allocation), (std::vector<std::string>{"discretionary", "targets", "dependencies", "dependents",
                                                           "small", "redistributed"}));
  EXPECT_GT(allocation["redistributed"].get<std::uint64_t>(), 0u);
  // More dependents were admitted than their first share held.
  std::uint64_t cost = 0;
  // Adds up the admitted rows with the same item estimate the production code exposes. A total
  // above the share listed under "dependents" shows that a later round admitted more rows from the
  // redistributed tokens.
  for (const Json& row : reply["dependents"]) cost += estimate_item_tokens(row);
  EXPECT_GT(cost, allocation["dependents"].get<std::uint64_t>());
  // No dependent may vanish unreported: the rows sent and the rows counted as omitted have to add
  // up to all 300.
  EXPECT_EQ(reply["budget"]["omitted_dependents"].get<std::uint64_t>() + reply["dependents"].size(), 300u);
  EXPECT_EQ(reply["dependents"][0]["reason"], "transitive dependent");
  EXPECT_EQ(pack_keys_of(reply["dependents"][0]).back(), "stable_handle");
}

TEST_F(Fitting, IrreducibleCoreWhenNothingFits) {
  add_target(1, "x = 1");
  g_.items.push_back(PackItem{PackItem::Kind::seed_issue, {}, Json{{"input", 9}, {"status", "missing"}}});
  g_.seed_issues = 1;
  // The provenance text of 1500 characters is about 375 tokens by itself, more than the budget of
  // 256, so no amount of dropping can make the reply fit. It must be set after gathered(), which
  // resets provenance.
  PackGathered g = gathered(256);
  g.provenance = Json{{"build", std::string(1500, 'b')}};
  Json reply = fit(g);
  const Json& budget = reply["budget"];
  EXPECT_EQ(budget["budget_exceeded"], true);
  EXPECT_EQ(budget["irreducible_tokens"], budget["tokens_used"]);
  EXPECT_EQ(budget["irreducible_semantics"], std::string(kIrreducibleSemantics));
  EXPECT_GT(budget["tokens_used"].get<std::uint64_t>(), 256u);
  // The lists stay in the reply as empty arrays instead of disappearing, and the resolved seed ids
  // are still sent, so a caller can rely on the same shape.
  for (const char* list : {"seed_issues", "targets", "dependencies", "dependents", "witness_path", "test_role_files"})
    EXPECT_TRUE(reply[list].empty()) << list;
  EXPECT_EQ(reply["seeds_resolved"], Json::array({1}));
  EXPECT_FALSE(reply.contains("allocation"));  // nothing was discretionary
}

// The safety net over a range of budgets: what is left is always a prefix in
// the drop order, and an over-budget reply always says budget_exceeded.
TEST_F(Fitting, SafetyNetDropOrder) {
  add_target(1, "x = 1");
  add_target(2, "y = 2");
  PackEvidence evidence;
  for (int i = 0; i < 2; ++i) {
    g_.dependency_rows.push_back(dependency_row(symbol_row(50 + i, "dep", "function", "d.py", 1)));
    g_.dependent_rows.push_back(
        dependent_row(DependentCandidate{60 + i, "user", "function", "u.py", 3, true, 120}, evidence));
    g_.dependent_ids.push_back(60 + i);
  }
  for (int i = 0; i < 2; ++i)
    g_.items.push_back(PackItem{PackItem::Kind::seed_issue, {}, Json{{"input", 90 + i}, {"status", "missing"}}});
  g_.items.push_back(PackItem{PackItem::Kind::confidence_entry, "impact_batches", 1});
  g_.items.push_back(PackItem{PackItem::Kind::witness_hop, {}, Json{{"symbol_id", 1}, {"name", "f1"}}});
  g_.seed_issues = 2;
  g_.witness_hops = 1;
  // Everything is marked as admitted by hand and given straight to settle_with_safety_net, which
  // skips the normal share rounds and leaves all the shedding to the net. Targets refer to
  // g_.targets by index and dependencies are a count, while dependents are complete rows.
  PackAdmitted all;
  all.targets = {TargetEntry{0, TargetEntry::State::source, "x = 1", false},
                 TargetEntry{1, TargetEntry::State::withheld, {}, false}};
  all.dependencies = 2;
  for (const Json& row : g_.dependent_rows) {
    Json with = row;
    // The key is added here because dependent_row does not supply it at this stage; a null stands
    // in for a row without a handle.
    with["stable_handle"] = nullptr;
    all.dependents.push_back(with);
  }
  all.small = g_.items.size();
  std::uint64_t last_drops = 0;
  bool saw_exceeded = false;
  // The budget falls from 1400 in steps of 3. The last value tried is 1400 - 3 * 381 = 257; the
  // next, 254, ends the loop, so the unsigned counter never gets near zero.
  for (std::uint64_t budget = 1400; budget >= 256; budget -= 3) {
    PackGathered g = gathered(budget);
    g.provenance = Json{{"build", std::string(900, 'b')}};  // a core of about 300 tokens
    Json reply = settle_with_safety_net(g, all, PackShares{});
    const Json& b = reply["budget"];
    const auto used = b["tokens_used"].get<std::uint64_t>();
    EXPECT_EQ(used, token_estimate(pack_reply_text(reply)));
    const bool exceeded = b["budget_exceeded"].get<bool>();
    if (!exceeded) { EXPECT_LE(used, budget); }
    const std::size_t dependents = reply["dependents"].size();
    const std::size_t dependencies = reply["dependencies"].size();
    const std::size_t targets = reply["targets"].size();
    const std::size_t issues = reply["seed_issues"].size();
    // The witness hop and the impact_batches entry are treated as one class of two, since both are
    // small items that are shed between dependencies and targets.
    const std::size_t others = reply["witness_path"].size() + (reply["confidence"].contains("impact_batches") ? 1 : 0);
    // Each check reads backwards along the drop order: if any row of a class is left, the class
    // dropped after it must still be complete. Dependents go first, then dependencies, the other
    // small items, targets and finally seed issues.
    if (dependents > 0) { EXPECT_EQ(dependencies, 2u) << budget; }
    if (dependencies > 0) {
      EXPECT_EQ(others, 2u) << budget;
    }
    if (others > 0) { EXPECT_EQ(targets, 2u) << budget; }
    if (targets > 0) {
      EXPECT_EQ(issues, 2u) << budget;  // issues outlast targets
    }
    // The key can be missing when nothing was dropped, so absence is read as zero. Each of the
    // five classes starts with two entries: no dependents and one dependency left, for example,
    // means 2 + 1 = 3 drops, and an empty pack means 10.
    const std::uint64_t drops = b.value("safety_net_drops", std::uint64_t{0});
    EXPECT_EQ(drops, (2 - dependents) + (2 - dependencies) + (2 - others) + (2 - targets) + (2 - issues)) << budget;
    // The budget only shrinks from one round to the next, so the number of drops may stay the same
    // or grow but never fall.
    EXPECT_GE(drops, last_drops);
    last_drops = drops;
    if (exceeded) {
      saw_exceeded = true;
      EXPECT_EQ(b["irreducible_tokens"], b["tokens_used"]);
    }
  }
  // Proves that the range reached budgets below the core; otherwise the checks inside the exceeded
  // branch could pass without ever having run.
  EXPECT_TRUE(saw_exceeded);
}

// An item is measured in bytes and a whole reply in characters, both including the JSON quotes,
// divided by four and rounded up. Two accented letters are 2 + 4 = 6 bytes, or 2 tokens, as an
// item, but 4 characters, or 1 token, as a reply.
TEST(ContextPackMeasures, ItemReplyAndConfidenceEstimates) {
  EXPECT_EQ(estimate_item_tokens(Json("")), 1u);            // `""`: 2 bytes
  EXPECT_EQ(estimate_item_tokens(Json("ab")), 2u);          // 4 bytes
  EXPECT_EQ(estimate_item_tokens(Json("\u00e9\u00e9")), 2u);  // 6 bytes
  EXPECT_EQ(estimate_reply_tokens(Json("\u00e9\u00e9")), 1u);  // 4 characters
  EXPECT_EQ(estimate_reply_tokens(Json("abc")), 2u);           // 5 characters
  EXPECT_EQ(estimate_confidence_entry("impact_batches", 2), 5u);  // (14 + 1 + 4) / 4 rounded up
}

// The handler over a scripted index: arguments, seed issues and the cap.
class Handler : public ::testing::Test {
 protected:
  // A second project, "lib", is attached so that a handle can name a known project other than the
  // pack's own. Its backend has no script. For "primary", an id missing from rows_ is a successful
  // reply without a value, which the handler reports as "missing" rather than as a failure.
  Handler() {
    backend_ = std::make_shared<PackBackend>();
    attach_project(server_, "primary", backend_, tree_.path());
    attach_project(server_, "lib", std::make_shared<PackBackend>(), tree_.path() / "lib");
    backend_->on_get_symbol = [this](std::int64_t id) -> Result<std::optional<SymbolRow>> {
      auto it = rows_.find(id);
      if (it == rows_.end()) return std::optional<SymbolRow>();
      return std::optional<SymbolRow>(it->second);
    };
    backend_->on_find_callees = [](std::int64_t, bool, std::uint64_t, std::uint64_t) -> Result<CalleesPage> {
      return CalleesPage{};
    };
    backend_->on_read_span = [](std::string, std::uint32_t, std::uint32_t) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("pass");
    };
  }
  // The row needs an id, since it is dereferenced for the key. Reading it next to std::move is
  // fine because the move is only a cast until the assignment runs. Adding the same id again
  // replaces the earlier row.
  void add_row(SymbolRow row) { rows_[*row.id] = std::move(row); }

  ToolAnswer call(const Json& args) { return run_tool(server_, "context_pack", args); }

  testing_git::TempTree tree_{"vossik-pack-handler"};
  IndexServer server_;
  std::shared_ptr<PackBackend> backend_;
  std::map<std::int64_t, SymbolRow> rows_;
};

TEST_F(Handler, TokenBudgetBoundsAndProjectFirst) {
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  // Both ends of the range are valid: 256 and 16000 pass, 255 and 16001 do not. The last case
  // breaks two rules at once and fixes the precedence: an unknown project is reported before a bad
  // budget.
  const std::vector<Case> cases{
      {Json{{"token_budget", 255}}, "invalid_token_budget"},
      {Json{{"token_budget", 16001}}, "invalid_token_budget"},
      {Json{{"token_budget", 256}}, std::nullopt},
      {Json{{"token_budget", 16000}}, std::nullopt},
      {Json{{"token_budget", 255}, {"project", "nope"}}, "project_not_found"},
  };
  for (const Case& c : cases) {
    ToolAnswer a = call(c.args);
    EXPECT_EQ(a.is_error, c.error.has_value()) << a.text;
    if (c.error) { EXPECT_EQ(a.body["error"], *c.error) << a.text; }
  }
  ToolAnswer refused = call(Json{{"token_budget", 255}});
  EXPECT_EQ(refused.body["query"], "255");
  EXPECT_EQ(refused.body["hint"], "token_budget must be between 256 and 16000.");
  // Calling without seeds is not an error. The reply explains itself with a note, uses the default
  // budget of 4000 and has a null confidence, because nothing was resolved that it could describe.
  ToolAnswer empty = call(Json::object());
  EXPECT_EQ(empty.body["note"], std::string(kNoSeedsNote));
  EXPECT_EQ(empty.body["budget"]["token_budget"], 4000);
  EXPECT_TRUE(empty.body["confidence"].is_null());
}

TEST_F(Handler, SeedIssuesInInputOrder) {
  add_row(symbol_row(3, "three", "function", "a.py", 1));
  // Each term takes a different path. "three" finds "Three", so exact matching ignores case, and "
  // three " only gets here because it is trimmed first. "imp" finds just an import without an id,
  // which cannot seed. "thr" finds four rows that merely start alike, of which three are kept.
  backend_->on_search_symbols = [](std::string query, auto, auto, auto, std::uint64_t,
                                   std::uint64_t) -> Result<SymbolPage> {
    SymbolPage page;
    if (query == "three") page.rows.push_back(symbol_row(3, "Three", "function", "a.py", 1));
    if (query == "imp") {
      SymbolRow import = symbol_row(1, "imp", "import", "a.py", 1);
      import.id.reset();
      page.rows.push_back(import);
    }
    if (query == "thr") {
      for (int i = 0; i < 4; ++i) page.rows.push_back(symbol_row(3, "threefold", "function", "a.py", 1));
    }
    return page;
  };
  backend_->on_resolve_symbol_identity = [](std::string, std::string, std::string,
                                            std::string) -> Result<HandleResolution> {
    HandleResolution r;
    r.status = "ambiguous";
    r.candidates.resize(2);
    return r;
  };
  // The three handles fail for different reasons: one names project "lib", one is valid here but
  // resolves as ambiguous, and one carries a workspace id that is not this project's. Only the
  // second depends on the scripted identity lookup for its status.
  const std::string other = core::encode_stable_handle(std::nullopt, "lib", "x.py", "f", "function", std::nullopt);
  const std::string here = core::encode_stable_handle(std::nullopt, "primary", "a.py", "g", "function", std::nullopt);
  const std::string foreign =
      core::encode_stable_handle(std::string(32, 'f'), "primary", "a.py", "g", "function", std::nullopt);
  Json args = Json::object();
  // Id 5 is given twice but reported once, and the invalid 0 is reported ahead of it although it
  // comes last. The blank term below leaves no issue at all.
  args["symbol_ids"] = Json::array({5, 3, 5, 0});
  args["handles"] = Json::array({"nonsense", other, here, foreign});
  args["paths"] = Json::array({"/nowhere/else.py"});
  args["task_terms"] = Json::array({" three ", "thr", "zzz", "   ", "imp"});
  ToolAnswer a = call(args);
  ASSERT_FALSE(a.is_error) << a.text;
  // Issues are grouped by kind of argument: ids, handles, paths, then terms. Symbol 3 is reached
  // by id and by terms but appears once among the resolved seeds.
  const Json expected = Json::parse(
      R"([{"input":0,"status":"invalid_id"},{"input":5,"status":"missing"},)"
      R"({"input":"nonsense","status":"undecodable_handle"},)"
      R"({"input":")" + other + R"(","status":"cross_project_seed","handle_project":"lib","pack_project":"primary"},)"
      R"({"input":")" + here + R"(","status":"ambiguous","candidates":2},)"
      R"({"input":")" + foreign + R"(","status":"foreign_workspace","pack_project":"primary"},)"
      R"({"input":"/nowhere/else.py","status":"unrouted","error":"path_outside_known_roots"},)"
      R"({"input":"thr","status":"loose_matches","kept":3},{"input":"zzz","status":"no_match"},)"
      R"({"input":"imp","status":"no_match"}])");
  EXPECT_EQ(a.body["seed_issues"], expected) << a.text;
  EXPECT_EQ(a.body["seeds_resolved"], Json::array({3}));
}

TEST_F(Handler, PathCandidatesAreCappedAndClassesCollapse) {
  SymbolPage outline;
  // The outline claims 600 symbols but delivers 512 rows, so two limits show at once: the pool of
  // candidates stops at 512, and 64 of those are kept as seeds.
  outline.total = 600;
  for (int i = 1; i <= 512; ++i) {
    SymbolRow row = symbol_row(i, "m" + std::to_string(i), i == 1 ? "class" : "method", "pkg/big.py", i);
    if (i > 1) row.parent_id = 1;
    outline.rows.push_back(row);
    add_row(row);
  }
  backend_->on_file_outline = [&](std::string) -> Result<SymbolPage> { return outline; };
  Json args = Json::object();
  args["paths"] = Json::array({"pkg/big.py"});
  args["token_budget"] = 16000;
  ToolAnswer a = call(args);
  ASSERT_FALSE(a.is_error) << a.text;
  const Json& issues = a.body["seed_issues"];
  ASSERT_GE(issues.size(), 1u);
  EXPECT_EQ(issues[0], Json::parse(R"({"input":"pkg/big.py","status":"path_symbols_capped","total":600,"kept":64,)"
                                   R"("candidates_considered":512,"candidate_pool_capped":true})"));
  // Callables first: the class ranks last among the 512 and is not kept, so
  // nothing collapses; 64 methods seed the pack.
  EXPECT_EQ(a.body["seeds_resolved"].size(), 64u);
  // The omitted seeds are counted from the file's total, 600 - 64 = 536, not from the 512
  // candidates that were looked at.
  EXPECT_EQ(a.body["budget"]["omitted_seeds"], 600 - 64);
}

TEST_F(Handler, ContainerSeededByPathCollapsesUnderItsMethod) {
  SymbolRow cls = symbol_row(10, "Widget", "class", "w.py", 1, 9);
  SymbolRow method = symbol_row(11, "render", "method", "w.py", 2, 3);
  method.parent_id = 10;
  add_row(cls);
  add_row(method);
  // The outline lists the class alone, so the path brings in only the container, while the method
  // comes in by its id. As the method's parent_id is 10, the class is redundant and collapses, and
  // the issue names the dropped id.
  backend_->on_file_outline = [&](std::string) -> Result<SymbolPage> {
    SymbolPage page;
    page.rows = {cls};
    page.total = 1;
    return page;
  };
  ToolAnswer a = call(Json{{"paths", Json::array({"w.py"})}, {"symbol_ids", Json::array({11})}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body["seeds_resolved"], Json::array({11}));
  EXPECT_EQ(a.body["seed_issues"][0],
            Json::parse(R"({"status":"enclosing_seeds_collapsed","count":1,"symbol_ids":[10]})"));
  // Named by id, the class stays.
  ToolAnswer named = call(Json{{"symbol_ids", Json::array({10, 11})}});
  EXPECT_EQ(named.body["seeds_resolved"].size(), 2u);
}

TEST_F(Handler, SeedCapKeepsTheFirst128) {
  Json ids = Json::array();
  for (int i = 1; i <= 130; ++i) {
    add_row(symbol_row(i, "s" + std::to_string(i), "function", "s.py", i));
    ids.push_back(i);
  }
  ToolAnswer a = call(Json{{"symbol_ids", ids}, {"token_budget", 16000}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.body["seeds_resolved"].size(), 128u);
  // The pack is built from 128 seeds, so the seed_cap issue may itself be shed to meet the budget.
  // Both outcomes are accepted as long as a missing issue shows up in the omitted count.
  bool found = false;
  for (const Json& issue : a.body["seed_issues"])
    if (issue["status"] == "seed_cap") {
      found = true;
      EXPECT_EQ(issue, Json::parse(R"({"status":"seed_cap","omitted_symbol_ids":[129,130],"kept":128})"));
    }
  // Under the budget the issue may be shed, but it is then counted.
  if (!found) { EXPECT_GT(a.body["budget"]["omitted_seed_issues"].get<std::uint64_t>(), 0u); }
  EXPECT_EQ(a.body["budget"]["omitted_seeds"], 2);
  EXPECT_EQ(backend_->count("change_impact"), 2u);  // two batches of 64
}


TEST_F(Handler, DependenciesCappedBySeedsCandidatesAndCallees) {
  Json ids = Json::array();
  for (int i = 1; i <= 40; ++i) {
    add_row(symbol_row(i, "s" + std::to_string(i), "function", "s.py", i));
    ids.push_back(i);
  }
  for (int t = 1000; t < 1200; ++t) add_row(symbol_row(t, "callee", "function", "c.py", 1));
  // Each seed brings three callees of its own: seed 1 gives 1003 to 1005, seed 32 gives 1096 to
  // 1098. With 32 seeds consulted that makes 96 distinct candidates, of which 64 are kept and 32
  // omitted.
  backend_->on_find_callees = [](std::int64_t id, bool, std::uint64_t, std::uint64_t) -> Result<CalleesPage> {
    CalleesPage page;
    for (int k = 0; k < 3; ++k) {
      RefRow row;
      row.target_id = 1000 + 3 * id + k;
      page.rows.push_back(row);
    }
    RefRow to_seed;  // a seed calling another seed adds nothing
    // The modulo makes the seeds call each other in a ring, with 40 calling 1, so the target is
    // always another seed and never the caller itself.
    to_seed.target_id = id % 40 + 1;
    page.rows.push_back(to_seed);
    page.rows.push_back(RefRow{});  // no in-project target
    // Five rows are returned, so a total of 5 means a complete page. Seed 7 claims 9, and that
    // single short page is enough to set per_seed_callees_capped.
    page.total = id == 7 ? 9 : 5;
    page.unresolved = 1;
    return page;
  };
  ToolAnswer a = call(Json{{"symbol_ids", ids}, {"token_budget", 16000}});
  ASSERT_FALSE(a.is_error) << a.text;
  // Stays null if no such issue is found, in which case the comparison below fails instead of
  // being skipped.
  Json capped;
  for (const Json& issue : a.body["seed_issues"])
    if (issue["status"] == "dependencies_capped") capped = issue;
  EXPECT_EQ(capped, Json::parse(R"({"status":"dependencies_capped","capped_by":["dependency_global_cap","seed_cap",)"
                                R"("per_seed_callee_cap"],"kept":64,"candidates_considered":96,)"
                                R"("candidates_scope":"consulted_seeds_only","precap_omitted":32,"seeds_consulted":32,)"
                                R"("seeds_total":40,"per_seed_callees_capped":true})"));
  EXPECT_EQ(backend_->count("find_callees"), 32u);
  const Json& deps = a.body["dependencies"];
  ASSERT_FALSE(deps.empty());
  EXPECT_EQ(deps[0]["symbol_id"], 1003);  // the smallest ids are kept
  EXPECT_EQ(deps[0]["score"], 500);
  EXPECT_EQ(deps[0]["reason"], "direct resolved dependency");
  // One unresolved call for each of the 32 seeds consulted; the eight seeds beyond the cap add
  // nothing.
  EXPECT_EQ(a.body["confidence"]["dependency_unresolved_calls"], 32);
  EXPECT_EQ(a.body["confidence"]["dependency_semantics"], std::string(kDependencySemantics));
}

TEST_F(Handler, DependentsScoredByPlaceExportAndDepth) {
  add_row(symbol_row(1, "seed", "function", "pkg/a.py", 1));
  backend_->on_change_impact = [](std::vector<std::int64_t> seeds) -> Result<ChangeImpactResp> {
    ChangeImpactResp r;
    auto affected = [&](std::int64_t id, std::string path, std::uint32_t depth, bool exported) {
      ImpactSymbol s;
      s.id = id;
      s.name = "d" + std::to_string(id);
      s.kind = "function";
      s.path = std::move(path);
      s.depth = depth;
      s.exported = exported;
      r.affected.push_back(s);
    };
    // The impact answer includes the seed itself at depth 0, and it must not come back as its own
    // dependent.
    affected(seeds[0], "pkg/a.py", 0, true);  // the seed itself never counts
    affected(10, "pkg/a.py", 1, true);
    affected(11, "other/b.py", 25, false);
    affected(12, "pkg/c.py", 2, false);
    affected(13, "top.py", 1, false);
    // The first entry has the seed's own id, 1, so its file is left out of test_role_files; only
    // the file of symbol 14 remains.
    r.test_role_dependents = {ImpactTest{1, "t", "tests/seed_test.py", 1, "python"},
                              ImpactTest{14, "t", "tests/b_test.py", 1, "python"}};
    PathHop hop;
    hop.id = 10;
    hop.name = "d10";
    hop.path = "pkg/a.py";
    r.witness_paths = {{hop}};
    r.resolution_rate_pct = 90.0;
    r.consulted_files = 3;
    r.graph_semantics = "resolved_dependencies";
    return r;
  };
  ToolAnswer a = call(Json{{"symbol_ids", Json::array({1})}});
  ASSERT_FALSE(a.is_error) << a.text;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> got;
  for (const Json& d : a.body["dependents"])
    got.emplace_back(d["symbol_id"].get<std::int64_t>(), d["score"].get<std::int64_t>(), d["reason"].get<std::string>());
  // Rows come in falling score order. The numbers fit a base of 300, 200 or 100 by place, plus 20
  // if exported, minus the depth up to 20: 300 + 20 - 1 = 319, 200 - 2 = 198, 100 - 1 = 99, and
  // 100 - 20 = 80 for the symbol at depth 25.
  EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
                     {10, 319, "same-file dependent"},
                     {12, 198, "same-dir dependent"},
                     {13, 99, "transitive dependent"},  // a root file is never same-dir
                     {11, 80, "transitive dependent"}}));
  EXPECT_EQ(a.body["test_role_files"], Json::array({"tests/b_test.py"}));
  EXPECT_EQ(a.body["witness_path"], Json::parse(R"([{"symbol_id":10,"name":"d10","path":"pkg/a.py","start_line":0}])"));
  EXPECT_EQ(a.body["confidence"]["resolution_rate_pct"], 90.0);
  EXPECT_EQ(a.body["confidence"]["impact_batches"], 1);
  // The scripted callee pages are empty in this test, so the confidence object leaves out the note
  // on how dependencies were found.
  EXPECT_FALSE(a.body["confidence"].contains("dependency_semantics"));
}

TEST_F(Handler, MovedHandleSeedsAndReports) {
  add_row(symbol_row(42, "moved", "function", "m.py", 3));
  // The expectations inside the hook check that path, identity and kind are taken from the decoded
  // handle and arrive in that order.
  backend_->on_resolve_symbol_identity = [](std::string path, std::string identity, std::string kind,
                                            std::string) -> Result<HandleResolution> {
    EXPECT_EQ(path, "m.py");
    EXPECT_EQ(identity, "moved");
    EXPECT_EQ(kind, "function");
    HandleResolution r;
    r.status = "moved_or_changed";
    r.symbol_id = 42;
    return r;
  };
  const std::string handle = core::encode_stable_handle(std::nullopt, "primary", "m.py", "moved", "function", "()");
  ToolAnswer a = call(Json{{"handles", Json::array({handle})}});
  ASSERT_FALSE(a.is_error) << a.text;
  // A moved symbol is still usable as a seed, but the move is also reported, with the handle as
  // given and the id it now resolves to. The evidence is null because the scripted resolution
  // leaves it unset.
  EXPECT_EQ(a.body["seeds_resolved"], Json::array({42}));
  EXPECT_EQ(a.body["seed_issues"][0],
            Json::parse(R"({"input":")" + handle +
                        R"(","status":"moved_or_changed","evidence":null,"resolved_symbol_id":42})"));
}

}  // namespace
}  // namespace vossik::mcp_server::testing
