// The per-path re-index against a real index: what it sends to the writer
// for each state a path can be in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "resolve/python/python_imports_internal.hpp"
#include "watch/watch_test_support.hpp"

namespace vossik::indexer::watch {
namespace {

using testing::LogCapture;
using testing::WatchContextTest;
namespace fs = std::filesystem;

// The using-declarations make the inherited members public. The table's lambdas reach the fixture
// through a ProcessChangedTest&, and C++ refuses protected access through a reference to a base
// class even inside the test class derived from it.
class ProcessChangedTest : public WatchContextTest {
 public:
  // The table's set-up steps reach these.
  using WatchContextTest::base_;
  using WatchContextTest::conn;
  using WatchContextTest::path;
  using WatchContextTest::remove;
  using WatchContextTest::write;
};

// Each case starts from an index holding one row, a.py, makes one change and re-indexes one path.
// With both `written` and `deleted` empty, nothing may be sent at all.
TEST_F(ProcessChangedTest, SendsWhatTheIndexNeeds) {
  struct Case {
    std::string name;
    std::function<void(ProcessChangedTest&)> change;  // after the first index
    std::string path;                                  // relative to the root (or absolute when it starts with '/')
    std::vector<std::string> written, deleted;
    std::string log;  // a "watcher skip" reason, when one must be logged
  };
  const std::vector<Case> cases = {
      {"unchanged file: nothing", nullptr, "a.py", {}, {}, ""},
      {"stored ctime 0 is always extracted again",
       [](ProcessChangedTest& t) { ASSERT_TRUE(t.conn().execute_batch("UPDATE files SET ctime_ns = 0").ok()); },
       "a.py", {"a.py"}, {}, ""},
      {"stored language differs: extracted again",
       [](ProcessChangedTest& t) { ASSERT_TRUE(t.conn().execute_batch("UPDATE files SET lang = 'ruby'").ok()); },
       "a.py", {"a.py"}, {}, ""},
      {"stored as text, now code: extracted again",
       [](ProcessChangedTest& t) { ASSERT_TRUE(t.conn().execute_batch("UPDATE files SET kind = 'text'").ok()); },
       "a.py", {"a.py"}, {}, ""},
      {"edited file", [](ProcessChangedTest& t) { t.write("a.py", "def changed():\n    return 2\n"); }, "a.py",
       {"a.py"}, {}, ""},
      {"new file", [](ProcessChangedTest& t) { t.write("new.py", "x = 1\n"); }, "new.py", {"new.py"}, {}, ""},
      {"a file without extension is text", [](ProcessChangedTest& t) { t.write("NOTES", "hello\n"); }, "NOTES",
       {"NOTES"}, {}, ""},
      {"vanished file with a row", [](ProcessChangedTest& t) { t.remove("a.py"); }, "a.py", {}, {"a.py"}, ""},
      {"vanished file without a row", nullptr, "never.py", {}, {}, ""},
      {"now a directory",
       [](ProcessChangedTest& t) {
         t.remove("a.py");
         fs::create_directories(t.path("a.py"));
       },
       "a.py", {}, {"a.py"}, ""},
      {"a symlink is removed, its target never read",
       [](ProcessChangedTest& t) {
         // The target lies outside the root and could be read, so following the link would show up
         // as a.py among the written files.
         pipeline::testing::write_file(t.base_ / "private.py", "secret = 1\n");
         t.remove("a.py");
         fs::create_symlink(t.base_ / "private.py", t.path("a.py"));
       },
       "a.py", {}, {"a.py"}, ""},
      {"outside the root", [](ProcessChangedTest& t) { pipeline::testing::write_file(t.base_ / "out.py", "x\n"); },
       "/out.py", {}, {}, "path is not under root"},
      {"ineligible file with a row is removed",
       [](ProcessChangedTest& t) { ASSERT_TRUE(t.conn().execute_batch("UPDATE files SET path = 'pic.png' WHERE path = 'a.py'").ok());
         // The row is renamed in the database because indexing would not store a .png itself. The
         // file must exist on disk, or the case would be that of a vanished file.
         t.write("pic.png", "\x89PNG"); },
       "pic.png", {}, {"pic.png"}, "ineligible extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework sets the fixture up once for the whole test, so each case rebuilds it by
    // hand to get a fresh root, index and queue. The last case is torn down by the framework.
    TearDown();
    SetUp();
    write("a.py", "def alpha():\n    return 1\n");
    run_ok();
    if (c.change) c.change(*this);
    // The leading slash is cut off because joining an absolute path with operator/ would discard
    // base_: "/out.py" becomes out.py directly under base_, next to the root.
    const fs::path p = c.path[0] == '/' ? base_ / c.path.substr(1) : path(c.path);
    LogCapture logs;
    ASSERT_TRUE(changed(p).ok());
    Sent sent = drain();
    EXPECT_EQ(sent.written, c.written);
    EXPECT_EQ(sent.deleted, c.deleted);
    // An empty `log` means the case makes no claim about logging, not that nothing may be logged.
    if (!c.log.empty()) {
      EXPECT_NE(logs.text().find("watcher skip"), std::string::npos) << logs.text();
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    }
  }
}

// With a limit of 100, the file of 100 bytes is still sent and the one of 101 bytes loses its row.
TEST_F(ProcessChangedTest, TheSizeLimitIsInclusive) {
  write("a.txt", std::string(100, 'a'));
  write("b.txt", std::string(101, 'b'));
  run_ok();
  // Lowered only after the first index, so that both files have rows.
  ctx_.filter().file_size_limit = 100;
  // Neither file has changed since it was indexed. A stored ctime of 0 forces another extraction;
  // without it a.txt would send nothing and the test could not tell it was accepted.
  ASSERT_TRUE(conn().execute_batch("UPDATE files SET ctime_ns = 0").ok());
  LogCapture logs;
  ASSERT_TRUE(changed(path("a.txt")).ok());
  ASSERT_TRUE(changed(path("b.txt")).ok());
  Sent sent = drain();
  EXPECT_EQ(sent.written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(sent.deleted, std::vector<std::string>{"b.txt"});
  EXPECT_NE(logs.text().find("too large"), std::string::npos) << logs.text();
}

TEST_F(ProcessChangedTest, StoredFileStatReadsTheRowOrNothing) {
  write("a.py", "x = 1\n");
  run_ok();
  auto st = stored_file_stat(*ctx_.conn, "a.py");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->is_code);
  EXPECT_EQ(st->lang, "python");
  // "x = 1" and its newline make six bytes.
  EXPECT_EQ(st->size, 6u);
  EXPECT_FALSE(stored_file_stat(*ctx_.conn, "b.py").has_value());
  // The map form of the same lookup: one entry when the path has a row, empty when it has none.
  EXPECT_EQ(prior_stat_map(*ctx_.conn, "a.py").size(), 1u);
  EXPECT_TRUE(prior_stat_map(*ctx_.conn, "b.py").empty());
  auto mem = db::Connection::open_in_memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_FALSE(stored_file_stat(*mem, "a.py").has_value());  // no table: absent, not an error
}

// Parsed ahead on the pool, a file is sent as it is at its turn: a file
// written again in between is parsed again there. A Python file carries the
// module facts of its new text and of the text stored for it, with that
// text's hash, for the writer to compare, whether it was parsed ahead or at
// its turn.
TEST_F(ProcessChangedTest, AFileParsedAheadIsSentAsItIsAtItsTurn) {
  // The __all__ line is there for the check of `exports` further down, which needs a stored text
  // that declares its exports.
  const std::string stored = "__all__ = ['alpha']\ndef alpha():\n    return 1\n";
  for (const char* p : {"a.py", "b.py", "c.py", "d.py"}) write(p, stored);
  run_ok();
  write("a.py", "def a_new():\n    return 2\n");
  write("b.py", "def b_new():\n    return 2\n");
  write("c.py", "def c_new():\n    return 2\n");
  write("NOTES", "hello\n");
  PreparsedFiles ahead;
  preparse_changed(*ctx_.conn, root_, ctx_.ex, ctx_.filter(),
                   {path("a.py"), path("b.py"), path("c.py"), path("d.py"), path("NOTES"), path("gone.py")}, ahead);
  // d.py is unchanged and gone.py absent: neither is parsed.
  EXPECT_EQ(ahead.size(), 4u);
  write("b.py", "def b_newer():\n    return 3\n");
  // Moved on by a second so that the time differs from the one seen when parsing ahead, even if
  // both writes fell within one tick of the file system's clock.
  fs::last_write_time(path("b.py"), fs::last_write_time(path("b.py")) + std::chrono::seconds(1));
  for (const char* p : {"a.py", "b.py", "c.py", "d.py", "NOTES"})
    ASSERT_TRUE(process_changed(*ctx_.conn, root_, ctx_.ex, ctx_.filter(), ctx_.writer, path(p), &ahead).ok());
  // Taking a file's turn removes its entry also when the result is out of date, as for b.py.
  EXPECT_TRUE(ahead.empty());
  std::map<std::string, std::string> content;
  for (;;) {
    auto r = rx_->try_recv();
    if (r.status != platform::RecvStatus::Message) break;
    // No file was removed since the first index, so a deletion here would be an error.
    ASSERT_EQ(r.value->kind, pipeline::FileUpdate::Kind::Facts);
    const pipeline::FileFacts& f = *r.value->facts;
    content[f.path] = f.content;
    SCOPED_TRACE(f.path);
    if (f.path == "NOTES") {
      EXPECT_EQ(f.python_facts, nullptr);
      EXPECT_EQ(f.stored_python_facts, nullptr);
      continue;
    }
    ASSERT_NE(f.python_facts, nullptr);
    // Compared with the facts of the text actually sent. For b.py that is the second edit, so
    // facts kept from the earlier parse would fail here.
    EXPECT_EQ(*f.python_facts, resolve::read_python_module_facts(f.content));
    // a.py, b.py and c.py were all indexed with the same text, so one expected value serves for
    // the three.
    ASSERT_NE(f.stored_python_facts, nullptr);
    EXPECT_EQ(*f.stored_python_facts, resolve::read_python_module_facts(stored));
    EXPECT_TRUE(f.stored_python_facts->exports.has_value());
    EXPECT_EQ(f.stored_python_hash, files::xxh3_128(stored));
  }
  // d.py has no entry: it had its turn like the others, but its content still matches its row, so
  // nothing was sent.
  EXPECT_EQ(content, (std::map<std::string, std::string>{{"NOTES", "hello\n"},
                                                         {"a.py", "def a_new():\n    return 2\n"},
                                                         {"b.py", "def b_newer():\n    return 3\n"},
                                                         {"c.py", "def c_new():\n    return 2\n"}}));
}

}  // namespace
}  // namespace vossik::indexer::watch
