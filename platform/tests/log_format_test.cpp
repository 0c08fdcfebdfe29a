/*
 * Pins down the exact bytes that logging writes, as text and as JSON, and how those bytes reach
 * standard error or a log file. The format tests give the Subscriber a fixed clock and compare a
 * StringWriter's contents with complete expected lines, so one changed space fails them. The file
 * tests work in a fresh temporary directory and cover rotation, permissions, symbolic links and
 * many threads writing at once. Several tests change state of the whole process, such as
 * descriptor 2, the umask or the global subscriber, and so cannot share the process with tests
 * running in parallel.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vossik/platform/log.hpp"
#include "vossik/platform/log_file.hpp"

namespace {

// A value whose display rendering fails.
struct Unprintable {};

}  // namespace

// Parsing of the format string is inherited from the string_view formatter, so only the rendering
// step fails, and it does so at run time.
template <>
struct fmt::formatter<Unprintable> : fmt::formatter<std::string_view> {
  // The return type has to be spelled out: the body only throws, so a deduced type would be void
  // instead of the output iterator that fmt expects.
  template <class Ctx>
  auto format(const Unprintable&, Ctx&) const -> decltype(std::declval<Ctx>().out()) {
    throw fmt::format_error("no rendering");
  }
};

namespace vossik::log {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2025-03-04T05:06:07.123456Z, with nanoseconds that must be truncated.
system_clock::time_point fixed_time() {
  // The cast is needed because the system clock may tick more coarsely than nanoseconds, in which
  // case the sum does not convert implicitly.
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(1741064767) + std::chrono::nanoseconds(123456789)));
}
// Must stay in step with fixed_time: its 123456789 nanoseconds are cut to .123456, not rounded to
// .123457.
const std::string kTs = "2025-03-04T05:06:07.123456Z";

// Wraps a piece in one style code and a reset, so esc(1, "outer") is ESC[1m, outer, ESC[0m. Each
// styled piece carries its own reset.
std::string esc(int code, const std::string& piece) { return fmt::format("\x1b[{}m{}\x1b[0m", code, piece); }

// The emit function runs while a subscriber with this filter, layout and styling is current, and
// expected is everything it must have written, line ends included.
struct GoldenCase {
  std::string name;
  std::string filter;
  Layout layout;
  bool ansi;
  std::function<void()> emit;
  std::string expected;
};

// The context becomes the error's own message and the first text becomes its cause, so text output
// shows "opening index.db" with sources=[permission denied].
Error chained_error() { return Error("permission denied").context("opening index.db"); }

// outer (no fields) > inner{n=120}, then INFO "M" count=3.
void nested_event() {
  // The guards keep both spans entered until the function returns, then go in reverse order, so
  // inner is left before outer.
  Span outer = VOSSIK_INFO_SPAN("vossik", "outer");
  auto g1 = outer.enter();
  Span inner = VOSSIK_INFO_SPAN("vossik", "inner", field("n", 120));
  auto g2 = inner.enter();
  VOSSIK_INFO("vossik", "M", field("count", 3));
}

TEST(LogFormat, GoldenLines) {
  // The level is right-aligned to five characters after one space, which is why INFO and WARN have
  // two spaces before them and DEBUG has one. Expected strings are written out by hand instead of
  // being built by the code under test.
  const std::vector<GoldenCase> cases = {
      {"text plain nested spans", "info", Layout::Text, false, nested_event,
       kTs + "  INFO outer:inner{n=120}: M count=3\n"},
      {"text debug without fields has one space after the time stamp", "debug", Layout::Text, false,
       [] { VOSSIK_DEBUG("vossik", "hello"); }, kTs + " DEBUG hello\n"},
      {"text levels are padded to five", "trace", Layout::Text, false,
       [] {
         // One emit function may write several lines; the expected text is then all of them in
         // order.
         VOSSIK_TRACE("t", "a");
         VOSSIK_WARN("t", "b");
         VOSSIK_ERROR("t", "c");
       },
       kTs + " TRACE a\n" + kTs + "  WARN b\n" + kTs + " ERROR c\n"},
      {"text value kinds", "info", Layout::Text, false,
       [] {
         // Quoting depends on the kind of value: strings are quoted and escaped, while display and
         // debug values appear as they render. The name "r#type" loses its prefix, and
         // "log.target" is dropped from text output.
         VOSSIK_INFO("t", "kinds", field("s", "a\"b\\c\td"), field("i", -5), field("u", std::uint64_t{7}),
                     field("f", 1.5), field("g", 2.0), field("b", true), display("d", "plain text"),
                     debug("stats", "IndexStats { files_seen: 3, resolve_scope: Full }"), field("r#type", "fn"),
                     field("log.target", "hidden"));
       },
       kTs + "  INFO kinds s=\"a\\\"b\\\\c\\td\" i=-5 u=7 f=1.5 g=2.0 b=true d=plain text "
             "stats=IndexStats { files_seen: 3, resolve_scope: Full } type=\"fn\"\n"},
      {"text error with causes", "info", Layout::Text, false,
       [] { VOSSIK_ERROR("t", "open failed", field("error", chained_error())); },
       kTs + " ERROR open failed error=opening index.db error.sources=[permission denied]\n"},
      {"text error without cause", "info", Layout::Text, false,
       [] { VOSSIK_WARN("t", "w", field("error", Error("plain"))); }, kTs + "  WARN w error=plain\n"},
      {"text control characters in the message", "info", Layout::Text, false,
       [] { VOSSIK_INFO("t", "a\x1b[31mb\x07\x08\x0c\x7f\tc\xc2\x85z\x01"); },
       kTs + "  INFO a\\x1b[31mb\\x07\\x08\\x0c\\x7f\tc\\u{85}z\x01\n"},
      // Line breaks inside messages, errors and display values cannot start a new line.
      {"text line breaks are escaped", "info", Layout::Text, false,
       [] {
         // The message imitates a complete log line. Its line break must come out as a backslash
         // and an n, so that one event stays one line.
         VOSSIK_INFO("t", "file a\n2025-01-01T00:00:00.000000Z ERROR forged", display("path", "x\r\ny"),
                     field("error", Error("bad\nname")), field("t", "q\nr"));
       },
       kTs + "  INFO file a\\n2025-01-01T00:00:00.000000Z ERROR forged path=x\\r\\ny error=bad\\nname t=\"q\\nr\"\n"},
      {"text bridge fields are left out", "info", Layout::Text, false,
       [] { bridge(Level::Warn, "sqlite", "disk I/O error", "sqlite3", "sqlite3.c", 42); },
       kTs + "  WARN disk I/O error\n"},
      {"text span filtered out is not in the context", "info", Layout::Text, false,
       [] {
         // The inner span is DEBUG under an "info" filter and therefore disabled. Entering it is
         // harmless and leaves no mark in the context, so only index_path is shown.
         Span walk = VOSSIK_INFO_SPAN("vossik_indexer", "index_path", field("root", "/r"));
         auto g1 = walk.enter();
         Span batch = VOSSIK_DEBUG_SPAN("vossik_indexer::writer", "commit_batch", field("n", 64));
         auto g2 = batch.enter();
         VOSSIK_INFO("vossik_indexer::writer", "committed");
       },
       kTs + "  INFO index_path{root=\"/r\"}: committed\n"},
      {"text span shown with debug filter", "debug", Layout::Text, false,
       [] {
         // The same spans as in the case before, now with both enabled: they are joined by a
         // colon, from the outermost inwards.
         Span walk = VOSSIK_INFO_SPAN("vossik_indexer", "index_path", field("root", "/r"));
         auto g1 = walk.enter();
         Span batch = VOSSIK_DEBUG_SPAN("vossik_indexer::writer", "commit_batch", field("n", 64));
         auto g2 = batch.enter();
         VOSSIK_DEBUG("vossik_indexer::writer", "committed");
       },
       kTs + " DEBUG index_path{root=\"/r\"}:commit_batch{n=64}: committed\n"},
      {"text value recorded on a span later", "info", Layout::Text, false,
       [] {
         // A value recorded later follows the fields given at creation, within the same braces.
         Span s = VOSSIK_INFO_SPAN("t", "migration", field("version", 3));
         s.record(field("name", "fts"));
         auto g = s.enter();
         VOSSIK_INFO("t", "applied");
       },
       kTs + "  INFO migration{version=3 name=\"fts\"}: applied\n"},
      {"text styled", "info", Layout::Text, true, nested_event,
       esc(2, kTs) + " " + esc(32, " INFO") + " " + esc(1, "outer") + esc(2, ":") + esc(1, "inner") + esc(1, "{") +
           esc(3, "n") + esc(2, "=") + "120" + esc(1, "}") + esc(2, ":") + " M " + esc(3, "count") + esc(2, "=") +
           "3\n"},
      {"text styled levels and error sources", "trace", Layout::Text, true,
       [] {
         // Each level has its own colour code, and the padding lies inside the styled piece, as in
         // " WARN". For an error's causes the field name and ".sources" are styled separately,
         // each with its own reset.
         VOSSIK_TRACE("t", "a");
         VOSSIK_DEBUG("t", "b");
         VOSSIK_WARN("t", "c");
         VOSSIK_ERROR("t", "d", field("e", chained_error()));
       },
       esc(2, kTs) + " " + esc(35, "TRACE") + " a\n" + esc(2, kTs) + " " + esc(34, "DEBUG") + " b\n" + esc(2, kTs) +
           " " + esc(33, " WARN") + " c\n" + esc(2, kTs) + " " + esc(31, "ERROR") + " d " + esc(3, "e") +
           esc(2, "=") + "opening index.db " + esc(3, "e") + esc(3, ".sources") + esc(2, "=") +
           "[permission denied]\n"},
      {"json outside spans", "info", Layout::Json, false,
       [] { VOSSIK_INFO("vossik", "M", field("count", 3)); },
       "{\"timestamp\":\"" + kTs + "\",\"level\":\"INFO\",\"fields\":{\"message\":\"M\",\"count\":3}}\n"},
      {"json nested spans", "info", Layout::Json, false, nested_event,
       "{\"timestamp\":\"" + kTs +
           "\",\"level\":\"INFO\",\"fields\":{\"message\":\"M\",\"count\":3},\"span\":{\"n\":120,\"name\":\"inner\"},"
           "\"spans\":[{\"name\":\"outer\"},{\"n\":120,\"name\":\"inner\"}]}\n"},
      // Styling asked for, but JSON never carries it.
      {"json value kinds and escapes", "info", Layout::Json, true,
       [] {
         // The literal is split after \x1b because a following b would be read as one more hex
         // digit. Numbers and booleans stay bare in JSON, while display, debug and error values
         // become strings, and the error's cause is not written.
         VOSSIK_WARN("t", "a\x1b" "b\n", field("s", "q\"x"), field("i", -5), field("f", 0.25), field("b", false),
                     field("e", chained_error()), display("d", "p"), debug("dbg", "\"quoted\""));
       },
       "{\"timestamp\":\"" + kTs +
           "\",\"level\":\"WARN\",\"fields\":{\"message\":\"a\\u001bb\\n\",\"s\":\"q\\\"x\",\"i\":-5,\"f\":0.25,"
           "\"b\":false,\"e\":\"opening index.db\",\"d\":\"p\",\"dbg\":\"\\\"quoted\\\"\"}}\n"},
      {"json bridge keeps log fields", "info", Layout::Json, false,
       [] { bridge(Level::Error, "sqlite", "oops", "sqlite3", "sqlite3.c", 42); },
       "{\"timestamp\":\"" + kTs +
           "\",\"level\":\"ERROR\",\"fields\":{\"message\":\"oops\",\"log.target\":\"sqlite\","
           "\"log.module_path\":\"sqlite3\",\"log.file\":\"sqlite3.c\",\"log.line\":42}}\n"},
      {"json explicit parent while the thread is in no span", "info", Layout::Json, false,
       [] {
         // The span is passed as parent but never entered, so it fills "span" while the "spans"
         // list stays empty.
         Span p = VOSSIK_INFO_SPAN("t", "attach", field("project", "primary"));
         emit(Level::Info, "t", "event x", "up", {}, &p);
       },
       "{\"timestamp\":\"" + kTs +
           "\",\"level\":\"INFO\",\"fields\":{\"message\":\"up\"},\"span\":{\"project\":\"primary\",\"name\":"
           "\"attach\"},\"spans\":[]}\n"},
      {"failed rendering gives the failure line", "info", Layout::Text, false,
       [] { emit(Level::Info, "t", "event src/x.cpp:12", "m", {field("a", 1), display("bad", Unprintable{})}); },
       "Unable to format the following event. Name: event src/x.cpp:12; Fields: [message, a, bad]\n"},
  };
  // Each case gets its own writer and subscriber, so neither text nor filter state carries over to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<StringWriter>();
    auto sub = std::make_shared<Subscriber>(LogFilter::parse(c.filter), fixed_time);
    sub->add_output(c.layout, c.ansi, out);
    ScopedSubscriber scope(sub);
    c.emit();
    EXPECT_EQ(out->contents(), c.expected);
  }
}

TEST(LogFormat, SpansAreEnteredPerThread) {
  auto out = std::make_shared<StringWriter>();
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("info"), fixed_time);
  sub->add_output(Layout::Text, false, out);
  ScopedSubscriber scope(sub);
  Span s = VOSSIK_INFO_SPAN("t", "main_only");
  auto g = s.enter();
  std::thread other([&] {
    // A scoped subscriber holds for one thread only, so the new thread has to set its own. It
    // shares the subscriber but not the span entered by the main thread.
    ScopedSubscriber inner(sub);
    VOSSIK_INFO("t", "from other thread");
  });
  // Joining before the next event fixes the order of the two lines, which the comparison below
  // relies on.
  other.join();
  VOSSIK_INFO("t", "from main");
  EXPECT_EQ(out->contents(), kTs + "  INFO from other thread\n" + kTs + "  INFO main_only: from main\n");
}

TEST(LogFormat, OneOutputPerLayout) {
  // The daemon writes the same events to standard error and to its file.
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("info"), fixed_time);
  sub->add_output(Layout::Text, false, a);
  sub->add_output(Layout::Json, false, b);
  ScopedSubscriber scope(sub);
  // A single event is rendered once per output, each in the layout given when that output was
  // added.
  VOSSIK_INFO("vossik_daemon", "daemon log", field("path", "/r/.vossik/daemon.log"));
  EXPECT_EQ(a->contents(), kTs + "  INFO daemon log path=\"/r/.vossik/daemon.log\"\n");
  EXPECT_EQ(b->contents(), "{\"timestamp\":\"" + kTs +
                               "\",\"level\":\"INFO\",\"fields\":{\"message\":\"daemon log\",\"path\":\"/r/.vossik/"
                               "daemon.log\"}}\n");
}

TEST(LogFormat, Timestamps) {
  struct Case {
    system_clock::time_point t;
    std::string expected;
  };
  // Seconds and microseconds are given apart so that padding is easy to test: 123 microseconds
  // must print as .000123.
  auto at = [](std::int64_t secs, std::int64_t micros) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(secs) + microseconds(micros)));
  };
  // The rows cover the epoch, a leap day, the last microsecond before a new year, and 2100, which
  // is no leap year, so 59 days after its start is 1 March. A time before the epoch is printed as
  // the epoch itself.
  const std::vector<Case> cases = {
      {at(0, 0), "1970-01-01T00:00:00.000000Z"},
      {at(1709211909, 123), "2024-02-29T13:05:09.000123Z"},
      {at(946684799, 999999), "1999-12-31T23:59:59.999999Z"},
      {at(4107542400, 0), "2100-03-01T00:00:00.000000Z"},
      {at(-5, 0), "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_timestamp(c.t), c.expected);
}

// Only a value that is present, not empty and valid UTF-8 turns styling off; what it says does not
// matter.
TEST(LogFormat, NoColorDecidesStyling) {
  EXPECT_TRUE(ansi_from_env_value(nullptr));
  EXPECT_TRUE(ansi_from_env_value(""));
  EXPECT_FALSE(ansi_from_env_value("1"));
  EXPECT_TRUE(ansi_from_env_value("\xff"));  // not UTF-8: as if unset
}

// Lines of many threads written through a shared writer: every line whole.
void check_whole_lines(const std::string& text, int threads, int per_thread) {
  std::istringstream in(text);
  std::string line;
  std::set<std::string> seen;
  // The groups are thread, event number, the run of x and the n field. The event number appears
  // twice, and the run's length is derived from it, so a line mixed from two events does not fit
  // together.
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO worker (\d+) event (\d+) (x+) n=(\d+)$)");
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    int event = std::stoi(m[2].str());
    // The length follows from the event number: event 305 must have 100 + 5 = 105 characters. It
    // has to use the same formula as hammer.
    ASSERT_EQ(m[3].length(), 100 + event % 300) << "torn line";
    ASSERT_EQ(m[4].str(), m[2].str());
    // The pair of thread and event names one line uniquely. The count below finds lost or extra
    // lines, and the size of the set finds a repeated line that hides a lost one.
    seen.insert(m[1].str() + "/" + m[2].str());
    ++count;
  }
  EXPECT_EQ(count, threads * per_thread);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

// Writes threads times per_thread lines through one shared subscriber and returns only when all
// are written, so the caller can read the output straight away.
void hammer(const std::shared_ptr<Subscriber>& sub, int threads, int per_thread) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The references
    // stay valid because every thread is joined before the function returns.
    pool.emplace_back([&, t] {
      ScopedSubscriber scope(sub);
      for (int i = 0; i < per_thread; ++i)
        VOSSIK_INFO("t", fmt::format("worker {} event {} {}", t, i, std::string(100 + i % 300, 'x')), field("n", i));
    });
  }
  for (auto& th : pool) th.join();
}

// Gives each test an empty directory of its own and removes it afterwards with all it holds.
class LogTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vossik-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code the removal does not throw on file system errors, so a failed clean-up
    // cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the bytes unchanged. A file that cannot be opened gives an empty string, so callers
  // compare with expected text to notice it.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
};

TEST_F(LogTempDir, ConcurrentWritersToStderrProduceWholeLines) {
  const int threads = 8, per_thread = 400;
  auto path = dir_ / "stderr.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error reachable under another number, so that it can be put back after
  // the test.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    // The writers must be finished before descriptor 2 is switched back, or some lines would miss
    // the file that is checked below.
    auto sub = std::make_shared<Subscriber>(LogFilter::parse("info"));
    sub->add_output(Layout::Text, false, stderr_writer());
    hammer(sub, threads, per_thread);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  check_whole_lines(slurp(path), threads, per_thread);
}

TEST_F(LogTempDir, ConcurrentWritersToFileProduceWholeLines) {
  const int threads = 8, per_thread = 400;
  // The place is given as a base directory and a path below it, and the older generation by name.
  // No size limit is passed, and since only daemon.log is read back, the default must exceed the
  // roughly 0.9 MB written here, or a rotation would move lines away.
  auto file = RotatingLogFile::open({dir_, "daemon.log"}, "daemon.log.1");
  ASSERT_TRUE(file.ok()) << file.error().one_line();
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("info"));
  sub->add_output(Layout::Text, false, *file);
  hammer(sub, threads, per_thread);
  check_whole_lines(slurp(dir_ / "daemon.log"), threads, per_thread);
}

TEST_F(LogTempDir, RotationKeepsOnePreviousGeneration) {
  auto log = dir_ / "daemon.log";
  auto old = dir_ / "daemon.log.1";
  {
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before the log is opened.
    std::ofstream(log) << std::string(60, 'a') << "\n";  // an earlier run's lines count
    std::ofstream(old) << "oldest\n";
  }
  auto file = RotatingLogFile::open({dir_, "daemon.log"}, "daemon.log.1", 100);
  ASSERT_TRUE(file.ok());
  // The counter starts at the size of the existing file: 60 letters and a line end.
  EXPECT_EQ((*file)->counter(), 61u);
  // The limit is compared before the write and without the new line's length, so 61 + 41 = 102
  // bytes may end up in a file limited to 100.
  ASSERT_TRUE((*file)->write_line(std::string(40, 'b') + "\n").ok());  // 61 < 100: no rotation
  EXPECT_EQ(slurp(old), "oldest\n");
  ASSERT_TRUE((*file)->write_line("c\n").ok());  // 102 >= 100: rotate first
  // The rotated file replaces the older generation, so "oldest" is gone and no second copy is
  // kept.
  EXPECT_EQ(slurp(old), std::string(60, 'a') + "\n" + std::string(40, 'b') + "\n");
  EXPECT_EQ(slurp(log), "c\n");
  EXPECT_EQ((*file)->counter(), 2u);
}

// The log quotes what clients sent: it and its rotated copy are the owner's
// alone in a directory anyone may read, and a file an older build left
// readable is narrowed when opened.
TEST_F(LogTempDir, TheLogAndItsRotatedCopyAreTheOwnersAlone) {
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  auto log = dir_ / "daemon.log";
  auto old = dir_ / "daemon.log.1";
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    // The failure value 01000 lies above anything the 0777 mask can give, so a missing file never
    // passes for one with the right permissions.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000u;
  };
  const mode_t saved = ::umask(0);  // no umask narrows it for us
  {
    auto file = RotatingLogFile::open({dir_, "daemon.log"}, "daemon.log.1", 10);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(mode(log), 0600u);
    // These 13 bytes already exceed the limit of 10, so the next write rotates. The checks then
    // cover both the renamed file and the newly created one.
    ASSERT_TRUE((*file)->write_line("0123456789ab\n").ok());
    ASSERT_TRUE((*file)->write_line("next\n").ok());  // rotates
    EXPECT_EQ(mode(old), 0600u);
    EXPECT_EQ(mode(log), 0600u);
  }
  // Removing the log first makes the stream create a new file, whose mode is then set explicitly
  // to one that others can read.
  std::filesystem::remove(log);
  { std::ofstream(log) << "an older build's line\n"; }
  std::filesystem::permissions(log, std::filesystem::perms(0644));
  EXPECT_TRUE(RotatingLogFile::open({dir_, "daemon.log"}, "daemon.log.1").ok());
  EXPECT_EQ(mode(log), 0600u);
  // The plain append creates its file by a separate call, so its mode is checked as well.
  append_log_line({dir_, "plain.log"}, "INFO", "x");
  EXPECT_EQ(mode(dir_ / "plain.log"), 0600u);
  ::umask(saved);
}

TEST_F(LogTempDir, RotationFallsBackToTruncatingInPlace) {
  auto log = dir_ / "daemon.log";
  auto old = dir_ / "daemon.log.1";
  std::filesystem::create_directories(old / "keep");  // a non-empty directory: the rename fails
  auto file = RotatingLogFile::open({dir_, "daemon.log"}, "daemon.log.1", 10);
  ASSERT_TRUE(file.ok());
  // The 13 bytes pass the limit of 10, so the next write tries to rotate. As the rename cannot
  // succeed, the log is emptied in place and the first line is lost, which keeps the file from
  // growing without end.
  ASSERT_TRUE((*file)->write_line("0123456789ab\n").ok());
  ASSERT_TRUE((*file)->write_line("next\n").ok());
  EXPECT_EQ(slurp(log), "next\n");
  EXPECT_TRUE(std::filesystem::is_directory(old / "keep"));
}

TEST_F(LogTempDir, OpenFailsWhereNoFileCanBeCreated) {
  // Opening a rotating log does not create missing directories, unlike append_log_line in the next
  // test.
  auto r = RotatingLogFile::open({dir_, "missing/daemon.log"}, "daemon.log.1");
  EXPECT_FALSE(r.ok());
}

TEST_F(LogTempDir, PlainLinesAreAppendedWholeWithTheirDirectory) {
  const vossik::platform::PathBeneath log{dir_, "state/.vossik/daemon.log"};
  append_log_line(log, "INFO", "process=vossik-daemon pid=7 shutting down: idle timeout reached");
  // The line break in the message must be written as a backslash and an n, so that each call adds
  // exactly one line.
  append_log_line(log, "WARN", "process=vossik-mcp pid=8 exiting: bad\nname");
  std::string text = slurp(log.full());
  // The raw string holds real line breaks, which match the ends of the two lines. These lines have
  // a single space before the level, without the padding of the subscriber's text layout.
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z INFO process=vossik-daemon pid=7 shutting down: idle timeout reached
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z WARN process=vossik-mcp pid=8 exiting: bad\\nname
$)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(LogTempDir, AppendReportsFailureAndPlainLineSwallowsIt) {
  // A regular file stands where a directory is needed, so the log below it can be neither created
  // nor opened.
  std::ofstream(dir_ / "plain") << "file, not a directory";
  EXPECT_FALSE(append_file_synced({dir_, "plain/daemon.log"}, "x\n").ok());
  append_log_line({dir_, "plain/daemon.log"}, "INFO", "lost");  // no crash, no error
  EXPECT_TRUE(append_file_synced({dir_, "ok.log"}, "x\n").ok());
  EXPECT_EQ(slurp(dir_ / "ok.log"), "x\n");
}

// Points standard error at a file while it lives.
class StderrToFile {
 public:
  // The original descriptor is copied before dup2 replaces it. The file stays open as descriptor
  // 2, so its first number can be closed at once.
  explicit StderrToFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // A copy of the original standard error, owned by this object and closed in the destructor once
  // it has been put back.
  int saved_;
};

// An output that refuses every line, used to see how the subscriber reports a failed write.
class FailingWriter : public LogWriter {
 public:
  Status write_line(std::string_view) override { return Error("disk full"); }
};

TEST_F(LogTempDir, WarningsAndWriteFailuresAreReportedOnStandardError) {
  auto path = dir_ / "stderr.txt";
  {
    // Declared first and so destroyed last: everything in this block that reports to standard
    // error still goes to the file.
    StderrToFile redirect(path);
    LogFilter f = LogFilter::parse_reporting("info,foo=loud");
    // The directive with the unknown level is dropped, which leaves "info" alone.
    EXPECT_EQ(f.directives().size(), 1u);
    auto sub = std::make_shared<Subscriber>(f);
    // The failing output is added before the working one, so the check on the second shows that a
    // failure does not keep the event from later outputs.
    sub->add_output(Layout::Text, false, std::make_shared<FailingWriter>());
    auto ok = std::make_shared<StringWriter>();
    sub->add_output(Layout::Text, false, ok);
    ScopedSubscriber scope(sub);
    VOSSIK_INFO("t", "lost in the first output only");
    EXPECT_NE(ok->contents().find("lost in the first output only"), std::string::npos);
  }
  // The order is part of the check: the warning comes while parsing, the write failure when the
  // event is emitted. The match also includes the empty line at the end.
  EXPECT_EQ(slurp(path),
            "ignoring `foo=loud`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
            "\"info\", \"debug\", \"trace\", or a number 0-5\n"
            "Unable to write an event to the log output: disk full\n\n");
}

TEST(LogStderr, ClosedStandardErrorSwallowsLines) {
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDERR_FILENO);
  // With descriptor 2 closed the write has nowhere to go, yet the status must be success. It is
  // kept and checked only after standard error is back.
  Status st = stderr_writer()->write_line("nowhere\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(st.ok());
}

// Runs last in this program's order only by accident; it installs the
// process-wide subscriber, which no other test relies on being absent (they
// all log through a scoped subscriber).
TEST(LogGlobal, InstallsOnceOnly) {
  auto out = std::make_shared<StringWriter>();
  auto first = std::make_shared<Subscriber>(LogFilter::parse("off"));
  first->add_output(Layout::Text, false, out);
  Status st = install_global_subscriber(first);
  // The global subscriber can be set once per process. If something else has already set it, the
  // first call is the one refused, and the same message prefix is checked there.
  if (st.ok()) {
    Status again = install_global_subscriber(std::make_shared<Subscriber>(LogFilter::parse("info")));
    ASSERT_FALSE(again.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(again.error().message().rfind("Unable to install global subscriber: ", 0), 0u);
  } else {
    EXPECT_EQ(st.error().message().rfind("Unable to install global subscriber: ", 0), 0u);
  }
  // In this style the child process runs the test program again from the start, so it makes the
  // installs above itself before it reaches init_logging, which must then end the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(init_logging("info", false), "Unable to install global subscriber");
}

// A state directory that arrived as a link, or a link put in its place once
// the log is open, never takes our lines elsewhere.
TEST_F(LogTempDir, NoLineGoesThroughALinkBelowTheBase) {
  const auto root = dir_ / "root";
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(elsewhere);
  // The link sits below the base directory, in the part of the path that the log functions must
  // not follow through links. Both appending and opening have to fail, with nothing created at the
  // link's target.
  std::filesystem::create_directory_symlink(elsewhere, root / ".vossik");
  EXPECT_FALSE(append_file_synced({root, ".vossik/daemon.log"}, "x\n").ok());
  append_log_line({root, ".vossik/daemon.log"}, "INFO", "lost");
  EXPECT_FALSE(RotatingLogFile::open({root, ".vossik/daemon.log"}, "daemon.log.1").ok());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // This removes the link itself and not the directory it points to, so a real directory can take
  // its place.
  std::filesystem::remove(root / ".vossik");
  std::filesystem::create_directory(root / ".vossik");
  auto file = RotatingLogFile::open({root, ".vossik/daemon.log"}, "daemon.log.1", 10);
  ASSERT_TRUE(file.ok());
  // The open log's directory is moved away and a link takes over its old name. Any step that
  // looked the path up again would now end in the other directory.
  std::filesystem::rename(root / ".vossik", dir_ / "moved");
  std::filesystem::create_directory_symlink(elsewhere, root / ".vossik");
  ASSERT_TRUE((*file)->write_line("0123456789ab\n").ok());
  // The 13 bytes before exceed the limit of 10, so this write rotates after the swap. Rotation
  // must therefore work on the directory that was opened, now called "moved", which is where the
  // new line is looked for.
  ASSERT_TRUE((*file)->write_line("rotated\n").ok());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(slurp(dir_ / "moved" / "daemon.log"), "rotated\n");
}

}  // namespace
}  // namespace vossik::log
