// `vossik query` end to end: the real `vossik-mcp`, and a scripted stand-in
// for the reply shapes the real server does not produce on demand.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "commands_internal.hpp"
#include "query/query_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli {
namespace {

using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The tests start the built `vossik` as a child process and judge it by exit status, stdout and
// stderr. install_bin lays out a private directory whose neighbouring `vossik-mcp` is either the
// real server or the scripted one, and query_with runs the program from there. The fixture's
// scripted() writes the replies before the run, and server_log() shows afterwards what the server
// was given. Some tests skip the child process and call the query helpers directly.
const std::string kVossik = std::string(VOSSIK_BINARY_DIR) + "/bin/vossik";
const std::string kRealServer = std::string(VOSSIK_BINARY_DIR) + "/bin/vossik-mcp";
const std::string kFakeServer = VOSSIK_TEST_PROGRAM_FAKE_MCP_SERVER;

// A directory holding `vossik` (a hard link, so that the program finds
// itself there) and, when given, `vossik-mcp` pointing at `server`.
fs::path install_bin(const fs::path& dir, const std::string& server) {
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(kVossik, dir / "vossik", ec);
  // A hard link cannot cross file systems, so a temporary directory on another mount gets a copy
  // instead.
  if (ec) fs::copy_file(kVossik, dir / "vossik");
  if (!server.empty()) fs::create_symlink(server, dir / "vossik-mcp");
  return dir / "vossik";
}

// Runs a `vossik` of `bin` with `args` after "--root <root> query".
RunResult query_with(const fs::path& program, const fs::path& root, std::vector<std::string> args,
                     const std::vector<std::string>& env = {}, const std::string& stdin_text = "") {
  platform::SpawnOptions o;
  o.argv = {program.string(), "--root", root.string(), "query"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env = {"HOME=" + root.string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  for (const std::string& e : env) {
    // Index 2 is the PATH slot of the list above, so the two must change together. Replacing it
    // avoids two PATH entries, of which the child might use the first.
    if (e.starts_with("PATH=")) full_env[2] = e;
    else full_env.push_back(e);
  }
  o.env = full_env;
  o.cwd = root;
  return testing::run_captured(std::move(o), stdin_text);
}

// Every running process whose command line mentions `marker`.
std::vector<std::string> processes_mentioning(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes; entries such as `self` or `meminfo` are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // The state is read after the command line, so a process that exits between the two reads is
    // seen as a zombie and left out. In `stat` the state letter follows the parenthesised program
    // name, hence the search for `) Z `.
    std::string stat = read_file(entry.path() / "stat");
    if (cmdline.find(marker) == std::string::npos) continue;
    if (stat.find(") Z ") != std::string::npos) continue;  // a zombie is not running
    found.push_back(name + " " + cmdline);
  }
  return found;
}

// Each test gets its own fixture and so its own temporary directory, which holds the project, the
// installed programs, the reply script and the server's log side by side. Because the project path
// is unique to the test, it also serves as the marker for finding leftover processes.
class QueryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    write_file(root() / "a.py", "def foo():\n    return 1\n");
  }
  fs::path root() const { return work_.path() / "project"; }

  // Runs against the scripted server with these reply blocks.
  RunResult scripted(const std::string& replies, std::vector<std::string> args, const std::string& stdin_text = "") {
    write_file(work_.path() / "replies", replies);
    if (!fs::exists(work_.path() / "fake-bin")) install_bin(work_.path() / "fake-bin", kFakeServer);
    return query_with(work_.path() / "fake-bin" / "vossik", root(), std::move(args),
                      {"VOSSIK_FAKE_MCP_REPLIES=" + (work_.path() / "replies").string(),
                       "VOSSIK_FAKE_MCP_LOG=" + (work_.path() / "log").string()},
                      stdin_text);
  }
  std::string server_log() const { return read_file(work_.path() / "log"); }

  TempDir work_;
};

// The answer to the `initialize` request, which carries id 1, followed by the dashed line that
// ends a reply block. Scripts that go past the handshake start with it.
const std::string kInitialized =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{}}})"
    "\n----\n";

// Builds a whole script: the handshake block, then the answer to the tool call under id 2.
// `result_json` is pasted in verbatim, so it must already be valid JSON unless a broken reply is
// wanted.
std::string call_reply(const std::string& result_json) {
  return kInitialized + R"({"jsonrpc":"2.0","id":2,"result":)" + result_json + "}\n";
}

// The document travels as a string inside JSON, so dump() escapes it: `{"ok":true}` becomes
// `{"type":"text","text":"{\"ok\":true}"}`. Pasting it in unescaped would end the string at its
// first quote.
std::string text_item(const std::string& json_text) {
  nlohmann::ordered_json item = {{"type", "text"}, {"text", json_text}};
  return item.dump();
}

// `--list` wins even when a tool name and arguments follow it. The names must match the server's
// golden file in order, one per line, and the separate count of 23 catches a golden file that lost
// or gained entries. A new tool therefore means updating both.
TEST_F(QueryCommand, ListsTheRealServersToolsInItsOrderIgnoringToolAndArgs) {
  fs::path program = install_bin(work_.path() / "bin", kRealServer);
  RunResult r = query_with(program, root(), {"--list", "change_impact", "{}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  core::JsonReadResult golden =
      core::read_json(read_file(fs::path(VOSSIK_TEST_DATA_DIR) / "../../../mcp-server/tests/data/tools_list.json"));
  ASSERT_TRUE(golden.ok());
  std::string expected;
  for (const auto& tool : golden.value()["tools"]) expected += tool["name"].get<std::string>() + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 23);
  // The server gets the project root on its command line, so an empty result shows that no server
  // outlived the command.
  EXPECT_TRUE(processes_mentioning(root().string()).empty());
}

// Separates two kinds of failure. A tool that ran and refused exits 1, with its JSON on stdout and
// a summary on stderr; a tool the server does not know exits 2, with the protocol error object on
// stdout.
TEST_F(QueryCommand, RealServerRefusalAndUnknownToolExitCodes) {
  fs::path program = install_bin(work_.path() / "bin", kRealServer);
  RunResult refused = query_with(program, root(), {"changed_symbols", R"({"base":"-x"})"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  ASSERT_TRUE(core::read_json(refused.out).ok()) << refused.out;
  EXPECT_EQ(refused.err.rfind("changed_symbols refused: ", 0), 0u) << refused.err;

  RunResult unknown = query_with(program, root(), {"no_such_tool"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "{\"code\":-32602,\"message\":\"tool not found\"}\n");
  EXPECT_EQ(unknown.err, "error: this build serves no tool named `no_such_tool` (run `vossik query --list`)\n");
  EXPECT_TRUE(processes_mentioning(root().string()).empty());
}

// The directory named in the warning is the one holding `vossik`, not the project or the PATH
// entry that was used.
TEST_F(QueryCommand, ServerFromPathWithAWarningWhenNoneIsBeside) {
  fs::path program = install_bin(work_.path() / "lonely", "");
  fs::create_directories(work_.path() / "path-bin");
  fs::create_symlink(kRealServer, work_.path() / "path-bin" / "vossik-mcp");
  RunResult r = query_with(program, root(), {"--list"}, {"PATH=" + (work_.path() / "path-bin").string() + ":/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: no vossik-mcp beside this vossik (" + (work_.path() / "lonely").string() +
                       "); using the one on PATH, which may be a different build. Keep the four binaries of one "
                       "release in one directory.\n");
  // The default PATH is back for this run, so the expected failure depends on the machine having
  // no `vossik-mcp` in /usr/bin or /bin.
  RunResult none = query_with(program, root(), {"--list"});
  EXPECT_EQ(none.status, 1);  // --list failures take the general error path
  EXPECT_NE(none.err.find("error: spawning vossik-mcp: "), std::string::npos) << none.err;
}

TEST_F(QueryCommand, ArgumentErrorsExitTwoBeforeAnyServerStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err_prefix;
  };
  const std::string object_error = "error: arguments must be a JSON OBJECT, e.g. '{\"query\":\"foo\"}' \u2014 got ";
  // The rows cover a call with no tool name, valid JSON that is not an object, and text that does
  // not parse. An empty argument and blank stdin belong to the last group instead of standing for
  // `{}`. Errors that end in the parser's own words are given only up to that point, which is why
  // the loop compares prefixes.
  const Case cases[] = {
      {{}, "", "error: name a tool, or pass --list\n"},
      {{"get_symbol", "[]"}, "", object_error + "an array\n"},
      {{"get_symbol", "null"}, "", object_error + "null\n"},
      {{"get_symbol", "3"}, "", object_error + "a scalar\n"},
      {{"get_symbol", "true"}, "", object_error + "a scalar\n"},
      {{"get_symbol", "\"x\""}, "", object_error + "a scalar\n"},
      {{"get_symbol", "{"}, "", "error: arguments are not valid JSON: "},
      {{"get_symbol", ""}, "", "error: arguments are not valid JSON: "},
      // An empty pipe usually means the producer failed: not `{}`.
      {{"get_symbol", "-"}, "", "error: arguments are not valid JSON: "},
      {{"get_symbol", "-"}, " \n", "error: arguments are not valid JSON: "},
      {{"get_symbol", "-"}, "[1]", object_error + "an array\n"},
  };
  for (const Case& c : cases) {
    RunResult r = scripted("", c.args, c.stdin_text);
    EXPECT_EQ(r.status, 2) << c.args.size();
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the rest of the text.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(work_.path() / "log"));  // no server was started
}

TEST_F(QueryCommand, SpeaksTheHandshakeThenOneCallAndFoldsContentIn) {
  // The pointer is a zero-based index into the reply's content array: this document is item 0, so
  // `content[+1]` names `def f(): pass`. The plus sign is accepted, and the text lands under a new
  // `content` key after the existing ones.
  const std::string doc = R"({"content_in":"content[+1]","x":1})";
  RunResult r = scripted(call_reply(R"({"content":[)" + text_item(doc) + "," + text_item("def f(): pass") + "]}"),
                         {"read_code", R"({"target": "a.py:1-2"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"content_in":"content[+1]","x":1,"content":"def f(): pass"})"
                   "\n");
  const std::string log = server_log();
  const std::string version = version_text();
  // The arguments are matched as one block, so their order counts too. `--no-daemon` is there
  // because no live daemon is registered for this project.
  EXPECT_NE(log.find("arg --root\narg " + root().string() + "\narg --db\narg " + (root() / ".vossik/index.db").string() +
                     "\narg --log\narg warn\narg --one-shot\narg --no-daemon\n"),
            std::string::npos)
      << log;
  // The arguments were typed with a space after the colon and arrive without it, since they are
  // parsed and written out again. The notification has no id, so the tool call is the second
  // numbered request and carries id 2.
  EXPECT_NE(log.find("line {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                     "\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"vossik-cli\",\"version\":\"" +
                     version +
                     "\"}}}\n"
                     "line {\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                     "line {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"read_code\","
                     "\"arguments\":{\"target\":\"a.py:1-2\"}}}\n"),
            std::string::npos)
      << log;
}

TEST_F(QueryCommand, ContentInPointerErrors) {
  struct Case {
    std::string pointer;
    std::string message;
  };
  // The first four pointers fail on their form; `content[-1]` is among them, so a negative number
  // is malformed and not merely out of range. `content[5]` is well formed, but the array built
  // below has only items 0 and 1.
  const Case cases[] = {
      {"content[]", "`content_in` is not a `content[N]` pointer: content[]"},
      {"content[1", "`content_in` is not a `content[N]` pointer: content[1"},
      {"content[x]", "`content_in` is not a `content[N]` pointer: content[x]"},
      {"content[-1]", "`content_in` is not a `content[N]` pointer: content[-1]"},
      {"content[5]", "`content_in` points at content[5], and the reply carries no text item there"},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json doc = {{"content_in", c.pointer}};
    nlohmann::ordered_json content = nlohmann::ordered_json::array({{{"type", "text"}, {"text", doc.dump()}},
                                                                    {{"type", "text"}, {"text", "x"}}});
    Status folded = query::resolve_content_in(doc, content);
    ASSERT_FALSE(folded.ok()) << c.pointer;
    EXPECT_EQ(folded.error().message(), c.message);
  }
  // A `content_in` that is not a string is taken as ordinary data: the call succeeds and adds no
  // `content` key.
  nlohmann::ordered_json not_text = {{"content_in", 7}};
  EXPECT_TRUE(query::resolve_content_in(not_text, nlohmann::ordered_json::array()).ok());
  EXPECT_FALSE(not_text.contains("content"));
}

TEST_F(QueryCommand, RefusalShapesAndTheirLines) {
  struct Case {
    std::string result;
    int status;
    std::string err;
  };
  const std::string call = "t";
  // A batch counts as refused only if every entry has an error: three of three exits 1, one of two
  // exits 0, and an empty list also exits 0 instead of passing as "all refused". An error that is
  // an object is printed as JSON. A plain `hint` stays off stderr, while one beside `schema_skew`
  // gets its own error line. With `reconcile_pending`, the file counts and the remedy appear when
  // present; without a remedy the line still ends in a colon and a space.
  const Case cases[] = {
      {R"({"content":[)" + text_item(R"({"error":"bad_thing","hint":"h"})") + R"(],"isError":true})", 1,
       "t refused: bad_thing\n"},
      {R"({"content":[)" + text_item(R"({"batches":[{"error":"a"},{"error":"b"},{"error":{"c":1}}]})") + "]}", 1,
       "t refused: every one of the 3 batch entries refused\n"},
      {R"({"content":[)" + text_item(R"({"batches":[{"error":"a"},{"ok":1}]})") + "]}", 0, ""},
      {R"({"content":[)" + text_item(R"({"batches":[]})") + "]}", 0, ""},
      {R"({"content":[)" + text_item(R"({"error":{"code":3},"schema_skew":{},"hint":"rebuild it"})") +
           R"(],"isError":true})",
       1, "t refused: {\"code\":3}\nerror: rebuild it\n"},
      {R"({"content":[)" + text_item(R"({"reconcile_pending":{}})") + R"(],"isError":true})", 1,
       "t refused: see the JSON above\nerror: the index is still reconciling and retrying this query will not "
       "finish it: \n"},
      {R"({"content":[)" +
           text_item(R"({"error":"warming_up","reconcile_pending":true,"code_files_awaiting_reparse":4,)"
                     R"("code_files_total":10,"remedy":"run `vossik index`"})") +
           R"(],"isError":true})",
       1,
       "t refused: warming_up\nerror: the index is still reconciling and retrying this query will not finish it (4 "
       "of 10 indexed code files await reparse after the upgrade): run `vossik index`\n"},
  };
  for (const Case& c : cases) {
    RunResult r = scripted(call_reply(c.result), {call});
    EXPECT_EQ(r.status, c.status) << c.result;
    EXPECT_EQ(r.err, c.err) << c.result;
    // The reply is printed on stdout as a single line whether the tool refused or not, so callers
    // can still parse it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

TEST_F(QueryCommand, TransportFailuresExitTwo) {
  struct Case {
    std::string replies;
    std::string err;
  };
  // Here no usable tool answer arrives, which gives status 2 where a refusal gives 1. The second
  // script sends an empty line, which counts as a non-JSON line with nothing to quote between the
  // colons. The last two get through the protocol, but one has no text item and the other holds
  // text that is not JSON.
  const Case cases[] = {
      {kInitialized + "hello there\n", "error: server sent a non-JSON line: hello there: "},
      {kInitialized + "\n", "error: server sent a non-JSON line: : "},
      {kInitialized + "@close\n", "error: the index server closed its output before answering\n"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", "error: the index server refused the "
                                                                         "handshake: {\"jsonrpc\":\"2.0\",\"id\":1,"
                                                                         "\"error\":{\"code\":-1,\"message\":\"no\"}}\n"},
      {call_reply(R"({"content":[]})"),
       "error: tool reply carried no text content: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[]}}\n"},
      {call_reply(R"({"content":[)" + text_item("not json") + "]}"), "error: tool reply was not JSON: not json: "},
  };
  for (const Case& c : cases) {
    RunResult r = scripted(c.replies, {"t"});
    EXPECT_EQ(r.status, 2) << c.replies;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

// The decoy with the string id "2" has an empty content array. Were it taken for the answer, the
// run would exit 2 for carrying no text content, so this also checks that ids are compared by type
// as well as value.
TEST_F(QueryCommand, RepliesToOtherIdsAreSkipped) {
  // A notification, a string id "2" and another id come before the answer.
  RunResult r = scripted(kInitialized + R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})" "\n" +
                             R"({"jsonrpc":"2.0","id":"2","result":{"content":[]}})" "\n" +
                             R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n" +
                             R"({"jsonrpc":"2.0","id":2,"result":{"content":[)" + text_item(R"({"ok":true})") + "]}}\n",
                         {"t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

TEST_F(QueryCommand, AnsweringBuildAndDaemonBuildWarnings) {
  // The raw string needs its own `x` delimiter because the text contains `)"` after `abc`, which
  // would end a plain R"( literal early. A different build is only a warning, so the status stays
  // 0.
  RunResult r = scripted(
      call_reply(R"({"content":[)" + text_item(R"x({"answer_provenance":{"build":"0.0.1 (abc)"}})x") + "]}"), {"t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: the index server that answered is build 0.0.1 (abc), but this vossik is build " +
                       version_text() + ". The answer below is that build's.\n");

  // A live registration without a build: no --no-daemon, and the warning.
  testing::FakeDaemon daemon(root());
  // The first run had no live daemon, so its server was started with `--no-daemon`. Removing that
  // log lets the last check see the second run's arguments alone.
  fs::remove(work_.path() / "log");
  RunResult live = scripted(call_reply(R"({"content":[)" + text_item("{}") + "]}"), {"t"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.err, "warning: could not read which build the daemon serving this project is (this vossik is "
                      "build " +
                          version_text() +
                          "), so the answer below may be a different build's. Stop it (pid " +
                          std::to_string(daemon.pid()) + ") to have this build answer.\n");
  EXPECT_EQ(server_log().find("--no-daemon"), std::string::npos);
}

TEST_F(QueryCommand, AServerThatWillNotEndIsKilledAndReaped) {
  // The answer arrives in full before the server hangs, so the command must still succeed and not
  // report the stuck shutdown as a failure.
  RunResult r = scripted(call_reply(R"({"content":[)" + text_item("{}") + "]}") + "\n@hang\n", {"t"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = server_log();
  // The log's first line is a four-character prefix and then the server's pid. With a line of 7
  // characters the newline sits at index 7, so 7 - 4 = 3 digits are taken.
  const std::string pid = log.substr(4, log.find('\n') - 4);
  // Passes if the process is gone or is a zombie. The && keeps `stat` from being read once the
  // /proc entry has vanished.
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/cmdline") &&
               read_file("/proc/" + pid + "/stat").find(") Z ") == std::string::npos)
      << "server " << pid << " still runs";
}

TEST(QueryPieces, LogFilterAndBuildWarning) {
  // The explicit value wins over the second argument. An empty second argument is kept as empty,
  // but a null one, or a byte that is not valid UTF-8, falls back to `warn`.
  EXPECT_EQ(query::log_filter_env(std::string("debug"), "info"), "debug");
  EXPECT_EQ(query::log_filter_env(std::nullopt, "trace"), "trace");
  EXPECT_EQ(query::log_filter_env(std::nullopt, ""), "");
  EXPECT_EQ(query::log_filter_env(std::nullopt, "\xff"), "warn");
  EXPECT_EQ(query::log_filter_env(std::nullopt, nullptr), "warn");
  // Equal builds give no warning even when a pid is passed. With differing builds and no pid, the
  // text ends without the advice to stop a process.
  EXPECT_EQ(query::build_mismatch_warning("x", version_text(), 5), std::nullopt);
  EXPECT_EQ(query::build_mismatch_warning("the daemon serving this project", "1.0", std::nullopt),
            "warning: the daemon serving this project is build 1.0, but this vossik is build " + version_text() +
                ". The answer below is that build's.");
}

}  // namespace
}  // namespace vossik::cli
