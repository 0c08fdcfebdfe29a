// Downloads by curl against a loopback HTTP server, URL checks and the
// operator's messages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "vossik/core/fetch.hpp"
#include "vossik/testing/loopback_server.hpp"
#include "vossik/testing/scoped_env.hpp"

namespace vossik::core {
namespace {

namespace fs = std::filesystem;
using Kind = FetchFailure::Kind;

using EnvGuard = vossik::testing::ScopedEnv;

// The server and the directory it serves are static, set up once and used by the tests of the
// suite, while dir_ belongs to a single test. GoogleTest builds a new fixture object per test, so
// an "out" file left by one test is never met by the next.
class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(create_private_temp_dir("vossik-fetch-test-").value());
    // Each stream is a temporary that closes at its semicolon, so both files are complete before
    // the server starts on the directory.
    std::ofstream(*root_ / "pkg-1.0.qar") << "package bytes";
    std::ofstream(*root_ / "pkg-1.0.qars") << "signature";
    server_ = new testing::LoopbackServer(VOSSIK_HTTP_TEST_SERVER, *root_);
  }
  static void TearDownTestSuite() {
    // The server goes first because it serves the directory, and the path object goes last because
    // remove_all still reads it.
    delete server_;
    fs::remove_all(*root_);
    delete root_;
  }
  FetchTest() : dir_(create_private_temp_dir("vossik-fetch-case-").value()) {}
  ~FetchTest() override { fs::remove_all(dir_); }

  static testing::LoopbackServer* server_;
  static fs::path* root_;
  fs::path dir_;
};
testing::LoopbackServer* FetchTest::server_ = nullptr;
fs::path* FetchTest::root_ = nullptr;

TEST_F(FetchTest, OutcomesOfOneDownload) {
  const fs::path out = dir_ / "out";
  // The cap is inclusive: 100 bytes pass under a cap of 100, and the 101 bytes asked for next are
  // refused with that cap in the error.
  auto ok = run_curl_download(server_->url("/bytes/100"), out, 100);
  ASSERT_TRUE(ok.ok()) << describe_fetch_error({"url", "", ok.error()});
  EXPECT_EQ(ok.value().bytes, 100u);
  EXPECT_EQ(ok.value().redirects, 0u);

  auto over = run_curl_download(server_->url("/bytes/101"), out, 100);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Kind::kTooLarge);
  EXPECT_EQ(over.error().limit, 100u);

  // Five hops lead from /redirect/5 down to /redirect/0, which becomes the effective URL. Five is
  // the most allowed, so a start at 6 must fail.
  auto redirected = run_curl_download(server_->url("/redirect/5"), out, 100);
  ASSERT_TRUE(redirected.ok());
  EXPECT_EQ(redirected.value().redirects, 5u);
  EXPECT_EQ(redirected.value().effective_url, server_->url("/redirect/0"));
  auto too_many = run_curl_download(server_->url("/redirect/6"), out, 100);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind, Kind::kTooManyRedirects);

  for (int status : {404, 410, 500}) {
    auto refused = run_curl_download(server_->url("/status/" + std::to_string(status)), out, 100);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::kStatus);
    EXPECT_EQ(refused.error().status, static_cast<std::uint32_t>(status));
  }

  // The high cap leaves room for the body, so the failure expected is the cut-off transfer and not
  // the size.
  auto truncated = run_curl_download(server_->url("/truncated"), out, 100000);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind, Kind::kTruncated);

  // By default curl expands braces into several URLs, here one ending in a and one in b. The
  // download has to request the text as written.
  auto literal = run_curl_download(server_->url("/lit/{a,b}"), out, 100);
  ASSERT_TRUE(literal.ok()) << describe_fetch_error({"url", "", literal.error()});
}

TEST_F(FetchTest, EndlessBodyIsStoppedAtTheCapAndRemoved) {
  const fs::path out = dir_ / "endless";
  auto endless = run_curl_download(server_->url("/endless"), out, 1 << 20);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().kind, Kind::kTooLarge);
  // The optional is checked before it is read. With a cap of 1048576 the observed size is 1048577:
  // one byte beyond is enough to prove the body too large.
  ASSERT_TRUE(endless.error().observed.has_value());
  EXPECT_EQ(*endless.error().observed, (1u << 20) + 1);  // the kernel stops the writes there
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(FetchTest, UserCurlConfigurationIsIgnored) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  // Read, `fail` would turn an HTTP 404 into curl's exit code 22.
  std::ofstream(home / ".curlrc") << "insecure\nfail\n";
  // HOME is one of the places where curl looks for .curlrc, so the guard has to be in place before
  // the downloads and live through both.
  EnvGuard guard("HOME", home.string());
  auto ok = run_curl_download(server_->url("/bytes/3"), dir_ / "out", 100);
  EXPECT_TRUE(ok.ok()) << describe_fetch_error({"url", "", ok.error()});
  auto missing = run_curl_download(server_->url("/status/404"), dir_ / "out", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::kStatus);
  EXPECT_EQ(missing.error().status, 404u);
}

TEST_F(FetchTest, MissingCurlIsNoFetcher) {
  // The test never creates this directory, so the search along PATH finds no curl. The server was
  // already started by the suite's setup.
  EnvGuard guard("PATH", (dir_ / "empty").string());
  auto refused = run_curl_download(server_->url("/bytes/3"), dir_ / "out", 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::kNoFetcher);
  const std::string text = describe_fetch_error({"package", "https://x/p.qar", refused.error()});
  // With position 0, rfind can match only at the start, which makes this a prefix test. The
  // wording after the colon is left open.
  EXPECT_EQ(text.rfind("fetching the package from https://x/p.qar needs `curl` on your PATH, and it is not there: ", 0), 0u) << text;
  EXPECT_NE(text.find("Fetch https://x/p.qar and https://x/p.qar.qars with whatever tool"), std::string::npos);
}

TEST_F(FetchTest, FetchPackageStagesBothFilesAndCleansUp) {
  // Declared outside the block so the path can still be checked once the fetch result is destroyed
  // at the closing brace, which has to take the staging directory with it.
  fs::path staged_dir;
  {
    auto fetched = fetch_package(server_->url("/files/pkg-1.0.qar?x=1"), server_->url("/files/pkg-1.0.qars"));
    ASSERT_TRUE(fetched.ok()) << describe_fetch_error(fetched.error());
    staged_dir = fetched.value().dir();
    // The query ?x=1 must not end up in the name of the staged file.
    EXPECT_EQ(fetched.value().package_file().filename(), "pkg-1.0.qar");
    EXPECT_TRUE(fs::exists(fetched.value().signature_file()));
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky ones, so
    // the comparison is with mode 0700.
    EXPECT_EQ((fs::status(staged_dir).permissions() & fs::perms::all), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(staged_dir));

  // The package URL is good here and the signature alone fails, yet the whole fetch is refused and
  // the error names the half at fault.
  auto missing_sig = fetch_package(server_->url("/files/pkg-1.0.qar"), server_->url("/status/404"));
  ASSERT_FALSE(missing_sig.ok());
  EXPECT_EQ(missing_sig.error().what, "signature");
  EXPECT_EQ(describe_fetch_error(missing_sig.error()).rfind(
                "the signature at " + server_->url("/status/404") + " answered HTTP 404, not 200. NOTHING was fetched. A package without its detached signature cannot be installed", 0),
            0u);

  auto bad = fetch_package("ftp://x/p.qar", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(describe_fetch_error(bad.error()), "SOURCE must begin with `http://` or `https://`: ftp://x/p.qar");
}

TEST(FetchUrls, ChecksAndSanitising) {
  EXPECT_TRUE(is_http_url("HTTPS://x"));
  EXPECT_TRUE(is_http_url("http://x"));
  EXPECT_FALSE(is_http_url("ftp://x"));
  EXPECT_FALSE(is_http_url("http:/"));
  // The check returns an empty optional for an acceptable URL, so false means accepted.
  EXPECT_FALSE(check_fetch_url("https://x/a%20b?c#d", "SOURCE"));
  EXPECT_EQ(check_fetch_url("https://x/a b", "SOURCE")->message,
            "SOURCE contains a byte a URL may not carry on a command line (0x20): https://x/a b. "
            "Percent-encode it (and use the IDNA form of a non-ASCII host)");
  // The two bytes c3 a9 form one character. The message names the first byte, while the echoed URL
  // shows a single question mark for the pair.
  EXPECT_EQ(check_fetch_url("https://x/\xC3\xA9", "URL")->message,
            "URL contains a byte a URL may not carry on a command line (0xc3): https://x/?. "
            "Percent-encode it (and use the IDNA form of a non-ASCII host)");
  EXPECT_EQ(sanitize_printable("a\x1b[31m\xC3\xA9z"), "a?[31m?z");
  DownloadReport report{"https://y/\x01", 13, 2};
  EXPECT_EQ(fetch_report_line("fetched", "https://x", report),
            "fetched             https://x (13 bytes), 2 redirect(s) to https://y/?");
  // A count of zero drops the whole redirect tail, even though the report still holds an effective
  // URL.
  report.redirects = 0;
  EXPECT_EQ(fetch_report_line("fetched", "https://x", report), "fetched             https://x (13 bytes)");
}

TEST(FetchMessages, OneTextPerKind) {
  auto text = [](FetchFailure f) { return describe_fetch_error({"url", "U", std::move(f)}); };
  // The fields are positional: the fourth is the cap, the fifth the optional observed size, the
  // last curl's exit code. Without an observed size the text says "more" in its place.
  FetchFailure too_large{Kind::kTooLarge, "", 0, 784, std::nullopt, 0};
  EXPECT_EQ(text(too_large),
            "the url at U is LARGER than 784 bytes (more), which is the most this build can read; "
            "whatever is at that URL, it is not a file this command could install");
  too_large.observed = 785;
  EXPECT_NE(text(too_large).find("(785 bytes)"), std::string::npos);
  EXPECT_EQ(text({Kind::kOther, "boom", 0, 0, std::nullopt, 22}), "fetching the url from U failed: `curl` exited 22 \xE2\x80\x94 boom");
  // An empty detail takes the dash before it away as well.
  EXPECT_EQ(text({Kind::kOther, "", 0, 0, std::nullopt, 22}), "fetching the url from U failed: `curl` exited 22");
  // The failure carries neither 30 nor 900, so both come from the describing side, and changing
  // them there means changing this text.
  EXPECT_EQ(text({Kind::kTimeout, "", 0, 0, std::nullopt, 0}), "the url at U timed out (30s to connect, 900s for the transfer)");
  EXPECT_EQ(text({Kind::kTooManyRedirects, "", 0, 0, std::nullopt, 0}),
            "the url at U redirected more than 5 times. A chain that long is a server that cannot decide, not a file that moved");
}

}  // namespace
}  // namespace vossik::core
