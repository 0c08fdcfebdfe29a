/*
 * Sends tool calls through the whole request path and checks what is added around a tool's own
 * answer: freshness, evidence gaps, index snapshot, provenance, the minimal envelope, refusals and
 * telemetry. A tool named `probe` runs whatever function a test puts into `probe_behaviour()`, so
 * each test decides which index reads happen during the call and what the tool returns. One
 * fixture runs over a real index, in-process and behind a daemon; the other uses a scripted
 * backend. That function is shared state, which both fixtures clear after each test. The order of
 * reply members is part of what is checked.
 */
#include <gtest/gtest.h>

#include "encoding/disclosures/freshness_blocks_internal.hpp"
#include "navigation/navigation_test_support.hpp"
#include "tool_calls/pipeline_test_support.hpp"
#include "server/serve_internal.hpp"
#include "protocol/transport_test_support.hpp"
#include "server/answer_provenance_internal.hpp"
#include "server/call_pipeline_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/log_filter.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_pipeline;

// One read of the routed project's index.
void read_once(const ToolCall& call) {
  // Naming no project routes to the primary one in these fixtures. The ASSERT macros leave just
  // this helper on failure; the probe that called it goes on.
  auto routed = route_project(call.server, std::nullopt);
  ASSERT_TRUE(routed.ok());
  // The page is not used. The read matters because the call's snapshot records which revision it
  // saw.
  auto files = routed->backend->list_files("*", 5, 0);
  ASSERT_TRUE(files.ok()) << files.error().message();
}

// Members keep the order in which they are listed, and the tests that compare keys or dumped text
// depend on that.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// The tail of replies through a real index, served in-process and by a
// daemon; both must read alike.
class PipelineOverIndex : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the backend: true starts a daemon on the project, false opens the index
  // in this process.
  void SetUp() override {
    if (GetParam()) {
      daemon_.emplace(project_);
      fill_server(server_, project_.root(), daemon_->backend());
    } else {
      auto local = daemon::open_local_index(project_.db(), project_.root());
      ASSERT_TRUE(local.ok()) << local.error().message();
      fill_server(server_, project_.root(), std::move(local).value());
    }
  }
  // The probes capture locals of the test by reference, so a function left behind would refer to
  // objects that are gone.
  void TearDown() override { probe_behaviour() = nullptr; }

  // Goes in as a `tools/call` request, so argument checks, the tool's run and the closing blocks
  // all take part.
  Answer call(std::optional<Json> arguments = Json::object()) {
    return handle_request(server_, session_, tools_call("probe", std::move(arguments)));
  }

  // Declaration order matters for the teardown: members are destroyed in reverse, so the server
  // lets go of its backend before the daemon stops, and the daemon stops before the project goes.
  IndexedProject project_;
  std::optional<RunningDaemon> daemon_;
  IndexServer server_;
  SessionState session_;
};

// One revision was read, so the entry under `reads` is a single string. The test with a write
// between two reads finds two entries in its place.
TEST_P(PipelineOverIndex, ANonEmptyReplyEndsWithSnapshotAndProvenance) {
  probe_behaviour() = [](const ToolCall& call) -> ToolOutcome {
    read_once(call);
    return object_of({{"items", Json::array({1, 2, 3})}, {"total", 3}});
  };
  Json reply = reply_object(call());
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"items", "total", "index_snapshot", "answer_provenance"}));
  EXPECT_EQ(reply["index_snapshot"]["status"], "captured") << reply["index_snapshot"].dump();
  EXPECT_TRUE(reply["index_snapshot"]["reads"]["primary"].is_string()) << reply["index_snapshot"].dump();
  EXPECT_EQ(reply["answer_provenance"]["build"], build_text());
  EXPECT_TRUE(reply["answer_provenance"]["indexed_trees"].contains("primary"));
}

// A `total` of 0 marks the answer as empty. The pipeline then adds a `scope` to the tool's
// `empty_population` and places `index_freshness` ahead of the snapshot.
TEST_P(PipelineOverIndex, AnEmptyAnswerGetsTheFreshnessOfWhatItReadBeforeTheSnapshot) {
  probe_behaviour() = [](const ToolCall& call) -> ToolOutcome {
    read_once(call);
    return object_of({{"total", 0}, {"empty_population", object_of({{"kind", "symbols"}})}});
  };
  Json reply = reply_object(call());
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"total", "empty_population", "index_freshness", "index_snapshot",
                                                       "answer_provenance"}));
  EXPECT_EQ(reply["empty_population"]["scope"], "indexed content; working-tree absence is not established");
  const Json& primary = reply["index_freshness"]["primary"];
  ASSERT_TRUE(primary.is_object()) << reply["index_freshness"].dump();
  EXPECT_TRUE(primary["state"].is_string());
  // The explaining prose is present exactly when the state is something other than agreement,
  // whichever state the backend happens to report.
  EXPECT_EQ(primary.contains("semantics"), primary["state"] != "metadata_agrees") << primary.dump();
  if (GetParam()) {
    EXPECT_EQ(keys_of(primary).front(), "content") << primary.dump();
  } else {
    EXPECT_EQ(primary["state"], "unmeasured");  // the in-process index compares nothing without a watcher
  }
}

// The tool stores a freshness for the call, and the pipeline reports that one. The values 1 and 7
// serve as marks: finding them in the reply shows that the stored freshness was used and not a new
// measurement.
TEST_P(PipelineOverIndex, AnEmptyAnswerTakesTheFreshnessSentBesideItsPage) {
  probe_behaviour() = [](const ToolCall& call) -> ToolOutcome {
    read_once(call);
    auto routed = route_project(call.server, std::nullopt);
    daemon::Freshness sent;
    sent.state = "lagging";
    sent.observed_at_ms = 1;
    sent.changed = 7;
    // Creates an empty list, which is different from having no list. Since `incomplete` is set as
    // well, the wording about a comparison cut short is the one chosen.
    sent.lagging_paths.emplace();
    sent.incomplete = true;
    keep_freshness_in_call(*routed->backend, sent);
    return object_of({{"total", 0}});
  };
  Json reply = reply_object(call());
  const Json& primary = reply["index_freshness"]["primary"];
  EXPECT_EQ(primary["state"], "lagging") << primary.dump();
  EXPECT_EQ(primary["observed_at_ms"], 1);
  EXPECT_EQ(primary["changed"], 7);
  EXPECT_TRUE(primary["semantics"].get<std::string>().starts_with("The comparison was CUT SHORT")) << primary.dump();
}

// The two reads see different revisions, so a cursor into the result could continue in other
// content than it started in. The items are empty here but `total` is 2, so this does not count as
// an empty answer and no freshness block appears.
TEST_P(PipelineOverIndex, AWriteBetweenTwoReadsMarksTheReplyMixedAndWithholdsTheCursor) {
  probe_behaviour() = [this](const ToolCall& call) -> ToolOutcome {
    read_once(call);
    project_.commit();
    read_once(call);
    return object_of({{"items", Json::array()}, {"next_cursor", "c1"}, {"total", 2}});
  };
  Json reply = reply_object(call());
  EXPECT_EQ(reply["index_snapshot"]["status"], "mixed") << reply["index_snapshot"].dump();
  EXPECT_EQ(reply["index_snapshot"]["reads"]["primary"].size(), 2u);
  EXPECT_EQ(reply["index_changed_during_query"], true);
  // Inserted, then the cursor removed: the last member takes its place.
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"items", "index_changed_during_query", "total",
                                                       "index_snapshot", "answer_provenance"}));
}

// A tool that brings its own `index_snapshot` has assembled its answer to fit a budget, so the
// pipeline compares that block and does not append one. It has to equal the snapshot of the call's
// reads and must not be mixed.
TEST_P(PipelineOverIndex, ABudgetedReplyStandsOnlyWhenItsSnapshotIsTheCallsAndSettled) {
  struct Case {
    const char* name;
    bool write_between;
    bool tamper;
    bool refused;
  };
  // Each refused case breaks one condition: "other reads" has a settled snapshot that names a
  // different revision, while "mixed" has a truthful snapshot of two revisions.
  for (const Case& c : {Case{"settled", false, false, false}, Case{"other reads", false, true, true},
                        Case{"mixed", true, false, true}}) {
    SCOPED_TRACE(c.name);
    probe_behaviour() = [&, this](const ToolCall& call) -> ToolOutcome {
      read_once(call);
      if (c.write_between) {
        project_.commit();
        read_once(call);
      }
      // Taken after the reads, since the block describes what the call has read up to this point.
      Json snapshot = current_index_snapshot_block(call.server);
      if (c.tamper) snapshot["reads"]["primary"] = "0000:1";
      return object_of({{"pack", "x"}, {"index_snapshot", snapshot}, {"answer_provenance", object_of({{"build", "b"}})}});
    };
    Answer answer = call();
    Json reply = reply_object(answer);
    // The refusal replaces the reply entirely: neither `pack` nor a snapshot or provenance block
    // is left beside the error and its hint.
    if (c.refused) {
      EXPECT_EQ(answer.result["isError"], true);
      EXPECT_EQ(reply, object_of({{"error", "index_updating"},
                                  {"hint", "Index content changed while assembling this budgeted answer. Retry "
                                           "against a settled index."}}));
    } else {
      EXPECT_EQ(answer.result["isError"], false);
      EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"pack", "index_snapshot", "answer_provenance"}));
      // The tool's own provenance is kept as it is and not exchanged for the server's.
      EXPECT_EQ(reply["answer_provenance"], object_of({{"build", "b"}}));
    }
  }
}

// The real index behind counters of the census's questions and of the
// symbol rows asked for.
class CountingBackend : public testing::ScriptedBackend {
 public:
  explicit CountingBackend(std::shared_ptr<daemon::IndexBackend> inner) : inner_(std::move(inner)) {}
  // Forwarded so that the wrapper passes for the index it wraps, with the in-process or
  // daemon-backed nature that the parameter asks for.
  bool is_daemon_backed() const override { return inner_->is_daemon_backed(); }
  daemon::DaemonVersion daemon_version() const override { return inner_->daemon_version(); }
  Result<daemon::FileListPage> list_files(std::string glob, std::uint64_t limit, std::uint64_t offset) override {
    return inner_->list_files(std::move(glob), limit, offset);
  }
  // Counted before the question is passed on, so a question that fails counts too.
  Result<std::optional<daemon::PartialSources>> partial_sources() override {
    ++sources_asked;
    return inner_->partial_sources();
  }
  Result<daemon::SymbolPage> search_symbols(std::string query, std::optional<std::string> kind,
                                            std::optional<std::string> lang, std::optional<std::string> glob,
                                            std::uint64_t limit, std::uint64_t offset) override {
    return inner_->search_symbols(std::move(query), std::move(kind), std::move(lang), std::move(glob), limit, offset);
  }
  Result<std::optional<daemon::SymbolRow>> get_symbol(std::int64_t id) override {
    ++rows_asked;
    return inner_->get_symbol(id);
  }
  // Not counted, although a page may carry the symbol's row. That lets a test tell a row which
  // came with a page from a row asked for separately.
  Result<daemon::RefsReply> find_references(std::int64_t id, bool include_definition, bool exclude_tests,
                                            std::optional<daemon::ResolutionFilter> resolution, std::uint64_t limit,
                                            std::uint64_t offset) override {
    return inner_->find_references(id, include_definition, exclude_tests, resolution, limit, offset);
  }
  int sources_asked = 0;
  // Counts questions that reach the index; an answer taken from what the call has already read
  // leaves it unchanged.
  int rows_asked = 0;

 private:
  std::shared_ptr<daemon::IndexBackend> inner_;
};

// Puts a counting index in front of the primary project's.
std::shared_ptr<CountingBackend> count_primary_questions(IndexServer& server) {
  // The primary has to be attached already, because `std::get` throws for another state. The
  // wrapper shares ownership of the backend it covers.
  auto counting =
      std::make_shared<CountingBackend>(std::get<Attached>(read_attach_state(server.projects["primary"])).backend);
  // Calls made after this go through the counters. The caller keeps the returned pointer to read
  // them.
  set_attach_state(server.projects["primary"], Attached{counting});
  return counting;
}

// The census asks a project's index once per revision that calls read: the
// replies are the same as when it asked every time.
TEST_P(PipelineOverIndex, TheCensusAsksOncePerRevisionTheCallsRead) {
  // The count runs 1, 1, 2, 2, 3, 4. The first call asks and the second reuses the answer; a
  // commit makes the next call ask, and the one after it reuses again; then the call without a
  // read and the mixed call ask once each.
  auto counting = count_primary_questions(server_);
  enum class Reads { once, none, across_a_commit };
  Reads reads = Reads::once;
  probe_behaviour() = [&](const ToolCall& call) -> ToolOutcome {
    if (reads != Reads::none) read_once(call);
    if (reads == Reads::across_a_commit) {
      project_.commit();
      read_once(call);
    }
    return object_of({{"items", Json::array({1})}, {"total", 1}});
  };
  const Json first = reply_object(call());
  EXPECT_EQ(counting->sources_asked, 1);
  // Whole replies are compared, so reusing the remembered answer must not alter a single member.
  EXPECT_EQ(reply_object(call()), first);
  EXPECT_EQ(counting->sources_asked, 1);

  // A new revision is asked about once more.
  project_.commit();
  const Json after_commit = reply_object(call());
  EXPECT_EQ(counting->sources_asked, 2);
  EXPECT_NE(after_commit["index_snapshot"], first["index_snapshot"]);
  EXPECT_EQ(reply_object(call()), after_commit);
  EXPECT_EQ(counting->sources_asked, 2);

  // A call that read nothing of the index, or two revisions of it, asks.
  reads = Reads::none;
  // A call that read nothing still reports the current snapshot. It has no revision of its own
  // under which a remembered answer could be found, so the index is asked.
  EXPECT_EQ(reply_object(call())["index_snapshot"], after_commit["index_snapshot"]);
  EXPECT_EQ(counting->sources_asked, 3);
  reads = Reads::across_a_commit;
  const Json mixed = reply_object(call());
  EXPECT_EQ(mixed["index_snapshot"]["status"], "mixed");
  EXPECT_EQ(counting->sources_asked, 4);
}

// A tool that read a symbol row and the census that reads it for the same
// call ask the index once while the call read one revision; a call that read
// two revisions asks again, and the census then reports the newer row.
TEST_P(PipelineOverIndex, ACallAsksForASymbolRowOncePerRevisionItRead) {
  auto counting = count_primary_questions(server_);
  // Goes through the wrapper as well, but searches are not counted, so `rows_asked` is still 0
  // when the first call starts.
  auto found = counting->search_symbols("helper", std::string("function"), std::nullopt, std::nullopt, 1, 0);
  ASSERT_TRUE(found.ok() && !found->rows.empty() && found->rows[0].id);
  const std::int64_t id = *found->rows[0].id;
  bool commit_between = false;
  std::optional<daemon::SymbolRow> seen;
  // EXPECT is used inside the probe because an ASSERT returns without a value, which does not
  // compile in a function that returns an outcome.
  probe_behaviour() = [&](const ToolCall& call) -> ToolOutcome {
    auto routed = route_project(call.server, std::nullopt);
    EXPECT_TRUE(routed.ok());
    // Looks among the rows this call has read before it asks the index, and keeps what it gets for
    // later questions in the same call.
    auto row = symbol_row_in_call(*routed->backend, routed->root, id);
    EXPECT_TRUE(row.ok() && row->has_value());
    if (row.ok()) seen = *row;
    // Asked again within the call: the row already read.
    auto again = symbol_row_in_call(*routed->backend, routed->root, id);
    EXPECT_TRUE(again.ok() && again->has_value() && seen && (*again)->name == seen->name);
    if (commit_between) {
      project_.commit();
      read_once(call);
    }
    return object_of({{"items", Json::array({1})}, {"total", 1}});
  };
  // Naming the symbol in the arguments is what makes the census read its row for this call too.
  const Json arguments = object_of({{"symbol_ids", Json::array({id})}});
  const Json once = reply_object(call(arguments));
  // Three uses of the row, two by the tool and one by the census, reach the index as one question.
  EXPECT_EQ(counting->rows_asked, 1);
  EXPECT_EQ(once["index_snapshot"]["status"], "captured") << once["index_snapshot"].dump();

  commit_between = true;
  const Json mixed = reply_object(call(arguments));
  EXPECT_EQ(mixed["index_snapshot"]["status"], "mixed");
  // One from the first call and two from this one. The tool asks again because rows are not
  // carried from call to call, and the census asks once more because the commit put the call on a
  // second revision.
  EXPECT_EQ(counting->rows_asked, 3);

  // Outside a call every question goes to the index.
  ASSERT_TRUE(symbol_row_in_call(*counting, project_.root(), id).ok());
  ASSERT_TRUE(symbol_row_in_call(*counting, project_.root(), id).ok());
  // Without a call there is nowhere to remember the row, so the two questions add two: 3 + 2.
  EXPECT_EQ(counting->rows_asked, 5);
}

// The symbol's row a daemon sends with a reference page is the one the call
// answers afterwards: neither the tool nor the census asks for it again. The
// in-process index sends none, and the row is asked once.
TEST_P(PipelineOverIndex, ARowSentWithAPageIsTheOneTheCallAnswers) {
  // Over the daemon the row arrives with the reference page and is stored for the call, so the
  // count stays 0. In-process the page has no row, the tool asks for it, and the census reuses
  // that answer, which makes 1.
  auto counting = count_primary_questions(server_);
  auto found = counting->search_symbols("helper", std::string("function"), std::nullopt, std::nullopt, 1, 0);
  ASSERT_TRUE(found.ok() && !found->rows.empty() && found->rows[0].id);
  const std::int64_t id = *found->rows[0].id;
  probe_behaviour() = [&](const ToolCall& call) -> ToolOutcome {
    auto routed = route_project(call.server, std::nullopt);
    EXPECT_TRUE(routed.ok());
    auto page = routed->backend->find_references(id, false, false, std::nullopt, 5, 0);
    EXPECT_TRUE(page.ok());
    EXPECT_EQ(page.ok() && page->symbol.has_value(), GetParam());
    // The row has to be stored before the lookup below; otherwise that lookup would ask the index
    // even though the page had delivered the row.
    if (page.ok() && page->symbol) keep_symbol_row_in_call(*routed->backend, routed->root, id, *page->symbol);
    auto row = symbol_row_in_call(*routed->backend, routed->root, id);
    EXPECT_TRUE(row.ok() && row->has_value() && (*row)->name == "helper");
    return object_of({{"items", Json::array({1})}, {"total", 1}});
  };
  const Json reply = reply_object(call(object_of({{"symbol_ids", Json::array({id})}})));
  EXPECT_EQ(counting->rows_asked, GetParam() ? 0 : 1);
  EXPECT_EQ(reply["index_snapshot"]["status"], "captured") << reply["index_snapshot"].dump();
}

// Runs every test of the fixture twice and names the variants, so a failure shows at once which
// backend it belongs to.
INSTANTIATE_TEST_SUITE_P(Backends, PipelineOverIndex, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RpcIndex" : "LocalIndex"; });

// A scripted primary whose partial sources, freshness and build the test sets.
class GapsBackend : public testing::ScriptedBackend {
 public:
  // Left unset, the question about partial sources fails. The fixture therefore installs an answer
  // without any, and a test replaces it to get gaps.
  std::function<Result<std::optional<daemon::PartialSources>>()> on_partial_sources;
  Result<std::optional<daemon::PartialSources>> partial_sources() override {
    calls.push_back("partial_sources");
    if (on_partial_sources) return on_partial_sources();
    return Error("partial sources failed");
  }
};

class PipelineScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<GapsBackend>();
    backend_->on_partial_sources = [] {
      return Result<std::optional<daemon::PartialSources>>(daemon::PartialSources{});
    };
    // These tests need no index on disk: the scripted backend answers, and the root is merely a
    // path to hand over.
    fill_server(server_, "/nonexistent/vossik-pipeline-root", backend_);
  }
  void TearDown() override { probe_behaviour() = nullptr; }
  Answer call(std::string name, std::optional<Json> arguments) {
    return handle_request(server_, session_, tools_call(name, std::move(arguments)));
  }
  std::shared_ptr<GapsBackend> backend_;
  IndexServer server_;
  SessionState session_;
};

// Two files are known to be partial, but the reply names one of them. The gaps are limited to
// files that occur in the reply, so `src/b.py` must not be mentioned.
TEST_F(PipelineScripted, APartialSourceTheReplyNamesIsDisclosedAsAnEvidenceGap) {
  backend_->on_partial_sources = [] {
    return Result<std::optional<daemon::PartialSources>>(
        daemon::PartialSources{2, {{"src/a.py", {"parse timeout"}}, {"src/b.py", {"x"}}}});
  };
  probe_behaviour() = [](const ToolCall&) -> ToolOutcome {
    return object_of({{"items", Json::array({object_of({{"path", "src/a.py"}})})}, {"total", 1}});
  };
  Json reply = reply_object(call("probe", Json::object()));
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"items", "total", "evidence_gaps", "index_snapshot", "answer_provenance"}));
  const std::string gaps = reply["evidence_gaps"].dump();
  EXPECT_NE(gaps.find("src/a.py"), std::string::npos) << gaps;
  EXPECT_EQ(gaps.find("src/b.py"), std::string::npos) << gaps;

  // A reply that carries its own block keeps it.
  probe_behaviour() = [](const ToolCall&) -> ToolOutcome {
    // The reply names a partial file here as well, so a block would be due; the tool's own member
    // takes precedence.
    return object_of({{"evidence_gaps", "own"}, {"items", Json::array({"src/a.py"})}});
  };
  EXPECT_EQ(reply_object(call("probe", Json::object()))["evidence_gaps"], "own");
}

// The differing daemon version yields a `daemon_build` inside the provenance. As the minimal
// envelope drops that block, the field is lifted to the top level, so the version mismatch stays
// visible. Blanks around the mode are ignored: `"  minimal\n"` is accepted.
TEST_F(PipelineScripted, TheMinimalEnvelopeDropsTheBlocksAndProseAndHoistsTheBuildFields) {
  backend_->version = daemon::DaemonDiffers{"0.32.2 (a)", "0.31.0 (b)", 77};
  probe_behaviour() = [](const ToolCall&) -> ToolOutcome {
    return object_of({{"rows", Json::array({object_of({{"semantics", "s1"}, {"kind_semantics", "s2"}})})},
                      {"semantics", "top"},
                      {"total", 1}});
  };
  Json reply = reply_object(call("probe", object_of({{"envelope", "  minimal\n"}})));
  // Each removal moves the last member into the freed place.
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"rows", "daemon_build", "total", "envelope"}));
  EXPECT_EQ(reply["daemon_build"], object_of({{"client", "0.32.2 (a)"}, {"daemon", "0.31.0 (b)"}, {"pid", 77}}));
  // Both members of the row were prose, so an empty object remains; the row itself is not removed.
  EXPECT_EQ(reply["rows"][0], Json::object());
  // `omitted` names what went from the top level, and the paths say where prose was dropped, with
  // `*` standing for any array index. Both lists are sorted.
  EXPECT_EQ(reply["envelope"].dump(),
            R"({"mode":"minimal","omitted":["answer_provenance","index_snapshot","semantics"],)"
            R"("semantics_dropped_at":["/rows/*/kind_semantics","/rows/*/semantics","/semantics"],)"
            R"("full":"vossik://docs/envelope"})");

  // The tool's own top-level field stays; the provenance's copy goes with it.
  probe_behaviour() = [](const ToolCall&) -> ToolOutcome { return object_of({{"daemon_build", "mine"}, {"total", 1}}); };
  reply = reply_object(call("probe", object_of({{"envelope", "minimal"}})));
  EXPECT_EQ(reply["daemon_build"], "mine");
  // Nothing with prose was in this reply, so `semantics` is missing from `omitted` and the list of
  // paths is left out altogether.
  EXPECT_EQ(reply["envelope"].dump(),
            R"({"mode":"minimal","omitted":["answer_provenance","index_snapshot"],"full":"vossik://docs/envelope"})");

  // A refusal is never enveloped, but still gets the note.
  probe_behaviour() = [](const ToolCall&) -> ToolOutcome {
    return tool_error_with_hint(tool_error_new("no_such_thing"), "h");
  };
  // No block had to be dropped, hence the note has no `omitted` member.
  reply = reply_object(call("probe", object_of({{"envelope", "minimal"}})));
  EXPECT_EQ(reply.dump(), R"({"error":"no_such_thing","hint":"h","envelope":{"mode":"minimal","full":"vossik://docs/envelope"}})");
}

// Covers the refusals that come before the tool runs and those from reading its parameters. They
// take two forms: a JSON-RPC error for an unknown tool, and an ordinary result flagged `isError`
// for the rest.
TEST_F(PipelineScripted, RefusalsBeforeTheRunAndFaultsOfTheRun) {
  probe_behaviour() = [](const ToolCall& call) -> ToolOutcome {
    if (call.arguments) {
      // The pipeline takes `envelope` off before the run, so a tool's own parameters need not know
      // it.
      EXPECT_FALSE(call.arguments->contains("envelope"));  // the tool never sees it
    }
    EXPECT_NE(call.context, nullptr);  // the request, for a tool that asks the client
    return object_of({{"total", 1}});
  };
  const std::string envelope_hint =
      "`envelope` must be \"full\" (the default) or \"minimal\". Minimal keeps every disclosure FIELD and drops the "
      "`semantics` prose and the `answer_provenance`/`index_snapshot` blocks.";
  struct Case {
    const char* tool;
    std::optional<Json> arguments;
    // A leading minus sign tells the two forms apart: error codes are negative, and no expected
    // text item begins with one.
    std::string text;  // the one text item (isError) or "-code message"
  };
  // The envelope is checked before the tool is looked up: `nope` with a bad mode is refused for
  // the mode, and with no arguments as an unknown tool. The mode is case-sensitive, so `Minimal`
  // is refused. `absent` differs from `nope` in being known but not available, which gives a
  // result and not a protocol error.
  const std::vector<Case> cases = {
      {"probe", object_of({{"envelope", "Minimal"}}),
       core::to_json_text(object_of({{"error", "invalid_arguments"}, {"query", "envelope"}, {"hint", envelope_hint}}))},
      {"nope", object_of({{"envelope", "none"}}),
       core::to_json_text(object_of({{"error", "invalid_arguments"}, {"query", "envelope"}, {"hint", envelope_hint}}))},
      {"nope", Json::object(), "-32602 tool not found"},
      {"probe", Json::array({1}),
       R"({"error":"invalid_arguments","query":"arguments","hint":"`arguments` must be a JSON object of argument names to values."})"},
      {"probe", object_of({{"limit", -1}}), "failed to deserialize parameters: invalid value: integer `-1`, expected u64"},
      {"absent", std::nullopt,
       R"({"error":"tool_not_available","query":"absent","hint":"`absent` is not available in this build yet."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.arguments ? c.arguments->dump() : "-"));
    Answer answer = call(c.tool, c.arguments);
    if (c.text.starts_with("-")) {
      ASSERT_TRUE(answer.is_error);
      EXPECT_EQ(std::to_string(answer.code) + " " + answer.message, c.text);
      continue;
    }
    ASSERT_FALSE(answer.is_error) << answer.message;
    EXPECT_EQ(answer.result["isError"], true);
    EXPECT_EQ(answer.result["content"].size(), 1u);
    EXPECT_EQ(answer.result["content"][0]["text"], c.text);
  }
  // Null arguments are no arguments; a valid envelope is taken off.
  EXPECT_EQ(call("probe", Json(nullptr)).result["isError"], false);
  EXPECT_EQ(call("probe", object_of({{"envelope", "full"}})).result["isError"], false);
}

// Four calls are counted: a success, a refused argument, a throwing tool and an unknown name. That
// gives `probe` 3 calls with 2 errors and `nope` 1 call with 1 error, and each call writes one
// "tool call" event.
TEST_F(PipelineScripted, TelemetryCountsEveryCallByItsRequestedNameAndLogsIt) {
  auto writer = std::make_shared<log::StringWriter>();
  auto subscriber = std::make_shared<log::Subscriber>(log::LogFilter::parse("vossik_mcp::server=debug"));
  subscriber->add_output(log::Layout::Json, false, writer);
  // Collects the log while it is in scope, so it has to be in place before the first call.
  log::ScopedSubscriber scope(subscriber);

  int runs = 0;
  probe_behaviour() = [&runs](const ToolCall&) -> ToolOutcome {
    // The refused call does not reach the tool, so the second run belongs to the third call.
    if (++runs == 2) throw std::runtime_error("boom");
    return object_of({{"total", 1}});
  };
  EXPECT_FALSE(call("probe", Json::object()).is_error);
  EXPECT_EQ(call("probe", object_of({{"bogus", 1}})).result["isError"], true);  // refused: counted as an error
  Answer thrown = call("probe", Json::object());
  EXPECT_TRUE(thrown.is_error);
  // The exception is turned into the JSON-RPC internal error and does not escape from the handler.
  EXPECT_EQ(thrown.code, -32603);
  EXPECT_TRUE(call("nope", Json::object()).is_error);
  {
    std::lock_guard<std::mutex> lock(server_.telemetry_mu);
    // Checked before the entries are read, because `[]` on a map inserts a missing name and would
    // change the size.
    ASSERT_EQ(server_.telemetry.size(), 2u);
    EXPECT_EQ(server_.telemetry["probe"].calls, 3u);
    EXPECT_EQ(server_.telemetry["probe"].errors, 2u);
    EXPECT_EQ(server_.telemetry["nope"].calls, 1u);
    EXPECT_EQ(server_.telemetry["nope"].errors, 1u);
  }
  const std::string lines = writer->contents();
  std::size_t events = 0;
  for (std::size_t at = lines.find("\"tool call\""); at != std::string::npos; at = lines.find("\"tool call\"", at + 1))
    ++events;
  EXPECT_EQ(events, 4u) << lines;
  EXPECT_NE(lines.find(R"("tool":"nope")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("error":false)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("tool call failed (internal error)"), std::string::npos) << lines;
}

// The client sends the call with id 7, its cancellation and then an unknown tool as id 8. The
// cancelled call must leave no trace in the output or the telemetry, while the call after it is
// answered and counted as usual.
TEST_F(PipelineScripted, ACallTheClientCancelledIsNeitherAnsweredNorCounted) {
  // The handler runs until the serve loop has taken the cancellation in.
  probe_behaviour() = [](const ToolCall& call) -> ToolOutcome {
    // Bounds the wait, so that a cancellation that does not arrive ends in a failed check and not
    // in a hanging test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!current_request_cancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return object_of({{"total", call.tool == "probe" ? 1 : 0}});
  };
  testing::PipeTransport pipes;
  ServeOptions options;
  options.handler = handle_request;
  // With a second worker, id 8 can be handled while the probe still occupies the first.
  options.workers = 2;
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  pipes.feed(init + "\n" + R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"probe","arguments":{}}})" +
             "\n" + R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})" + "\n" +
             R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})" + "\n");
  // Consumes the `initialize` line; the session loop then starts with the call of id 7.
  ASSERT_TRUE(handshake(server_, session_, pipes.transport(), options).ok());
  // The input ends after the last line, which closes the session.
  EXPECT_EQ(serve_session(server_, session_, pipes.transport(), options), QuitReason::Closed);
  pipes.join_feeder();
  const auto lines = pipes.output_lines();
  ASSERT_EQ(lines.size(), 2u);  // the initialize answer and id 8's
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tool not found"}})");
  std::lock_guard<std::mutex> lock(server_.telemetry_mu);
  // Uses `count` because `[]` would create the very entry whose absence is checked.
  EXPECT_EQ(server_.telemetry.count("probe"), 0u);
  EXPECT_EQ(server_.telemetry["nope"].calls, 1u);
}

TEST(ToolCallDeadline, SaturatesAtTheLargestInstant) {
  using Clock = std::chrono::steady_clock;
  // One second before the largest instant leaves less room than the budget, and a plain addition
  // would overflow. The deadline stops at the maximum.
  EXPECT_EQ(tool_call_deadline(Clock::time_point::max() - std::chrono::seconds(1)), Clock::time_point::max());
  const auto now = Clock::now();
  EXPECT_EQ(tool_call_deadline(now), now + std::chrono::seconds(daemon::tool_call_budget_secs()));
}

// The prose depends on three members. Agreement or a missing state gives none. A lagging state
// counts as cut short unless `incomplete` is explicitly false, so leaving the member out has the
// same effect as true. With a complete comparison, having a `lagging_paths` list, even an empty
// one, selects a different sentence from having none.
TEST(FreshnessBlocks, TheWordingFollowsStateCompletenessAndNamedPaths) {
  struct Case {
    const char* freshness;
    const char* starts;  // nullptr: no semantics
  };
  for (const Case& c : {
           Case{R"({"state":"metadata_agrees","incomplete":false})", nullptr},
           Case{R"({"incomplete":false})", nullptr},
           Case{R"({"state":"lagging","incomplete":false,"lagging_paths":[]})", "The comparison covered every indexed file (`incomplete: false`). Results"},
           Case{R"({"state":"lagging","incomplete":false})", "The comparison covered every indexed file (`incomplete: false`): only"},
           Case{R"({"state":"lagging"})", "The comparison was CUT SHORT"},
           Case{R"({"state":"unmeasured"})", "No lag was found, but"},
       }) {
    Json object = core::read_json(c.freshness).value();
    // Adds the prose to the object it is given, which is why each case parses a fresh one.
    staleness_block(object);
    if (c.starts == nullptr) {
      EXPECT_FALSE(object.contains("semantics")) << c.freshness;
    } else {
      EXPECT_TRUE(object["semantics"].get<std::string>().starts_with(c.starts)) << c.freshness;
    }
  }
  daemon::Freshness f;
  f.state = "lagging";
  f.lagging_paths = std::vector<daemon::LaggingPath>{{"a.py", "changed"}};
  // Members that were not set are written too, as zero, false or null, so a reader finds the same
  // keys in a fixed order.
  EXPECT_EQ(core::to_json_text(freshness_to_json(f)),
            R"({"content":null,"state":"lagging","observed_at_ms":0,"compared":0,"changed":0,"added":0,"deleted":0,)"
            R"("incomplete":false,"lagging_paths":[{"path":"a.py","change":"changed"}],"lagging_paths_truncated":false})");
}

}  // namespace
}  // namespace vossik::mcp_server
