/*
 * Checks the handshake that decides whether a worker program fits this build. The worker prints a
 * report of `key=value` lines, parse_abi_report reads it, check_report_compat compares it with
 * engine_identity, and describe_handshake_failure words the result. The first tests call these
 * steps directly on text and structs; the last one runs a fake worker that is steered through
 * environment variables. Expected results are full messages, so a change of wording fails here
 * too.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "supervisor_test_support.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"

namespace vossik::plugin_supervisor {
namespace {

// A report that parses without error. The parsing cases are small edits of it, so each one differs
// from a good report in the point it tests.
const std::string kGoodReport =
    "version=0.32.2\nbuild=0.32.2 (1f6430f)\nengine=wabt 1.0.32\n"
    "engine_flags=epoch=1;fuel=1;stack=1048576;rsimd=0;rsimd_det=1;multimem=0;backtrace=0\n"
    "report=2\nfact_major=1\nfact_minor=2\nguest_major=2\nrequest_major=1\n";

std::string outcome(const abi::RefusalOr<AbiReport, HandshakeError>& result) {
  return result.ok() ? "ok" : describe_handshake_failure(result.error());
}

// Replaces the first match only, and returns the text unchanged when `from` does not occur. A case
// whose pattern no longer matches the report would therefore test the good report without notice.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Handshake, ReportParsing) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Only the first line ending of the report itself becomes CRLF, so the parser gets both kinds in
  // one text, after two blank lines and with an unknown key in the middle.
  const std::string crlf = "\r\n\r\n" + replaced(replaced(kGoodReport, "\n", "\r\n"), "report=2", "unknown=x\r\nreport=2");
  // Numbers may carry a plus sign but no space or minus, and 65536 is one more than 16 bits hold.
  // The layout number is judged before missing keys, so a report of another layout is called
  // another build instead of a broken report. The size cases pad with newlines, which parse as
  // blank lines, to land exactly on the ceiling of 4096 and one byte past it.
  const Case cases[] = {
      {"good", kGoodReport, "ok"},
      {"crlf, blank lines, unknown key", crlf, "ok"},
      {"no build", replaced(kGoodReport, "build=0.32.2 (1f6430f)\n", ""), "ok"},
      {"plus sign", replaced(kGoodReport, "fact_major=1", "fact_major=+1"), "ok"},
      {"leading space", replaced(kGoodReport, "fact_major=1", "fact_major= 1"),
       "its build report could not be read: `fact_major` is not a number: 1"},
      {"minus", replaced(kGoodReport, "fact_minor=2", "fact_minor=-2"),
       "its build report could not be read: `fact_minor` is not a number: -2"},
      {"no digits", replaced(kGoodReport, "guest_major=2", "guest_major=+"),
       "its build report could not be read: `guest_major` is not a number: +"},
      {"65536", replaced(kGoodReport, "request_major=1", "request_major=65536"),
       "its build report could not be read: `request_major` is not a number: 65536"},
      {"no equals", kGoodReport + "just words\n",
       "its build report could not be read: a line of the report is not `key=value`: just words"},
      {"twice", kGoodReport + "engine=x\n", "its build report could not be read: `engine` appears twice in one report"},
      {"no report key", replaced(kGoodReport, "report=2\n", ""),
       "its build report could not be read: the report declares no `report` major"},
      {"layout 3 before missing keys", "report=3\n",
       "it is another build of the worker \xE2\x80\x94 report layout: this build speaks 2, the worker speaks 3"},
      {"missing version", replaced(kGoodReport, "version=0.32.2\n", ""),
       "its build report could not be read: the report declares no `version`"},
      {"missing fact_major before engine", "report=2\nversion=1\n",
       "its build report could not be read: the report declares no `fact_major`"},
      {"4096 bytes", kGoodReport + std::string(4096 - kGoodReport.size(), '\n'), "ok"},
      {"4097 bytes", kGoodReport + std::string(4097 - kGoodReport.size(), '\n'),
       "its build report could not be read: the report is 4097 bytes and the ceiling is 4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_abi_report(c.text)), c.expected) << c.name;
  const auto parsed = parse_abi_report(kGoodReport);
  EXPECT_EQ(parsed->build, "0.32.2 (1f6430f)");
  EXPECT_EQ(parsed->engine, "wabt 1.0.32");
}

TEST(Handshake, Compatibility) {
  const AbiReport ours = engine_identity();
  EXPECT_EQ(ours.report, 2);
  EXPECT_EQ(ours.engine_flags, "epoch=1;fuel=1;stack=1048576;rsimd=0;rsimd_det=1;multimem=0;backtrace=0");
  AbiReport theirs = ours;
  // The minor version is compared in one direction. This build decodes up to 2, so a worker that
  // encodes 1 is accepted and one that encodes 3 is not.
  theirs.fact_minor = 1;
  EXPECT_TRUE(check_report_compat(ours, theirs).empty());
  theirs.fact_minor = 3;
  EXPECT_EQ(check_report_compat(ours, theirs),
            std::vector<std::string>{"fact ABI minor: this build decodes up to 2, the worker encodes 3"});
  theirs = ours;
  // Two differences at once: both must be listed, joined by a semicolon, not just the first.
  theirs.request_major = 2;
  theirs.guest_major = 3;
  const HandshakeError error{HandshakeError::Kind::kMismatch, {}, check_report_compat(ours, theirs)};
  EXPECT_EQ(describe_handshake_failure(error),
            "it is another build of the worker \xE2\x80\x94 request framing: this build speaks 1, the worker speaks 2; "
            "guest ABI: this build speaks 2, the worker speaks 3");
}

TEST(Handshake, Clip) {
  EXPECT_EQ(clip_report_text("  short \n"), "short");
  const std::string long_text = std::string(119, 'a') + "\xC3\xA9" + "bc";
  EXPECT_EQ(clip_report_text(long_text), std::string(119, 'a') + "\xC3\xA9\xE2\x80\xA6");
  // Text of exactly 120 characters is not cut and gets no ellipsis.
  EXPECT_EQ(clip_report_text(std::string(120, 'z')), std::string(120, 'z'));
}

// The fake worker reads its report or its misbehaviour from the environment
// it inherits.
class FakeWorkerEnv {
 public:
  // A null `misbehave` leaves that variable unset, for a worker that just prints its report. The
  // environment belongs to the whole process, so each case below has its own block, and the
  // destructor clears both variables before the next one starts.
  FakeWorkerEnv(const char* misbehave, const std::string& report_file) {
    if (misbehave) ::setenv("FAKE_PLUGIN_HOST_MISBEHAVE", misbehave, 1);
    ::setenv("FAKE_PLUGIN_HOST_REPORT", report_file.c_str(), 1);
  }
  ~FakeWorkerEnv() {
    ::unsetenv("FAKE_PLUGIN_HOST_MISBEHAVE");
    ::unsetenv("FAKE_PLUGIN_HOST_REPORT");
  }
};

TEST(Handshake, AgainstTheFakeWorker) {
  testing::TempDir tmp;
  const std::string report = tmp.write("report.txt", kGoodReport).string();
  const std::string worker = testing::kFakeHost.string();
  {
    FakeWorkerEnv env(nullptr, report);
    const auto paired = check_worker_handshake(testing::kFakeHost);
    ASSERT_TRUE(paired.ok()) << describe_handshake_failure(paired.error());
    EXPECT_EQ(paired->version, "0.32.2");
  }
  {
    // 1 MiB on standard error before a valid report: read while waiting.
    FakeWorkerEnv env("chatty", report);
    EXPECT_EQ(outcome(check_worker_handshake(testing::kFakeHost)), "ok");
  }
  {
    FakeWorkerEnv env("fail", report);
    // What the worker wrote is clipped like any report text: 100 `e` and 20 `f` make the 120
    // characters kept before the ellipsis.
    EXPECT_EQ(outcome(handshake(testing::kFakeHost)),
              "it could not report its build: `" + worker + " --abi-report` exited with status 1 and said: " +
                  std::string(100, 'e') + std::string(20, 'f') + "\xE2\x80\xA6");
  }
  {
    FakeWorkerEnv env("oversize", report);
    EXPECT_EQ(outcome(handshake(testing::kFakeHost)),
              "its build report could not be read: the report is 4097 bytes and the ceiling is 4096");
  }
  {
    FakeWorkerEnv env("killed", report);
    // Death by a signal is worded differently from an exit with a status.
    EXPECT_EQ(outcome(handshake(testing::kFakeHost)),
              "it could not report its build: `" + worker + " --abi-report` exited with signal 9");
  }
  {
    // The 6 s sleeper, with the window shortened from 5000 ms.
    FakeWorkerEnv env("sleep", report);
    EXPECT_EQ(outcome(handshake(testing::kFakeHost, std::chrono::milliseconds(150))),
              "it could not report its build: `" + worker + "` did not answer within 150 ms and was killed");
  }
  // A program that cannot be started gives the system's error text, and nothing about an exit.
  EXPECT_EQ(outcome(handshake("/nonexistent/vossik-plugin-host")),
            "it could not report its build: `/nonexistent/vossik-plugin-host --abi-report`: No such file or "
            "directory");
}

}  // namespace
}  // namespace vossik::plugin_supervisor
