// One download by the external curl program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "vossik/core/fetch.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::core {
namespace fs = std::filesystem;

namespace {

// Limits what is kept from each of curl's two output streams, not what is read from them.
constexpr std::size_t kCapturedOutputCap = 64 * 1024;

std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Parses the whole piece or gives 0: "+12" gives 12, while "12x", an empty piece and a number too
// large for T all give 0. An unreadable HTTP status therefore becomes 0 and fails the later test
// for 200.
template <class T>
T number_or_zero(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  T value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

// No value means that stat failed, for example because curl has not created the file yet. That
// differs from a file of size zero.
std::optional<std::uint64_t> output_size(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool starts_with_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& into) {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Bytes past the cap are read and thrown away. If reading stopped instead, the pipe could
      // fill up and curl would block on its own output.
      if (into.size() < kCapturedOutputCap)
        into.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kCapturedOutputCap - into.size()));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty but open pipe keeps the stream open for the next poll, while a real read error
    // closes it just as end of file does.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The first executable regular file named `name` on PATH.
std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory, as in the shell. An unset PATH is handled
    // as one empty entry, so the current directory is still tried.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

FetchFailure failure_of(FetchFailure::Kind kind, std::string message = {}) {
  FetchFailure f;
  f.kind = kind;
  f.message = std::move(message);
  return f;
}

}  // namespace

// Blocks until curl has ended. A refusal for size deletes the output file; other failures leave
// whatever curl wrote there, and cleaning it up falls to the caller.
Result<DownloadReport, FetchFailure> run_curl_download(std::string_view url, const fs::path& output,
                                                       std::uint64_t cap) {
  if (!starts_with_https(url))
    VOSSIK_WARN("vossik_core::fetch",
                "downloading over plain http: the transport is not authenticated, so a network "
                "attacker can see what is fetched and serve an older signed file",
                log::field("url", sanitize_printable(url)));
  const auto curl = find_on_path("curl");
  if (!curl) return failure_of(FetchFailure::Kind::kNoFetcher, std::strerror(ENOENT));
  // In the arguments below, a download that starts on https may only be redirected to https, while
  // one that starts on http may move to either.
  platform::SpawnOptions options;
  // `--disable` must come first: a user's .curlrc could otherwise add
  // options such as --insecure. `--globoff` keeps `{}` and `[]` literal.
  options.argv = {curl->string(), "--disable", "--silent", "--show-error", "--globoff",
                  "--proto", "=http,https",
                  "--proto-redir", starts_with_https(url) ? "=https" : "=http,https",
                  "--location", "--max-redirs", "5", "--connect-timeout", "30", "--max-time", "900",
                  "--max-filesize", std::to_string(cap), "--output", output.string(),
                  "--write-out", "%{http_code} %{size_download} %{num_redirects} %{url_effective}",
                  "--url", std::string(url)};
  // With a group of its own, curl and its children can be killed together without the signal
  // reaching this process.
  options.group = platform::ProcessGroupMode::kNewGroup;
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  // curl 7.88 does not stop a body of undeclared length at --max-filesize:
  // the kernel stops its writes one byte past the cap (SIGXFSZ), and the
  // file is watched as well.
  options.file_size_limit = cap + 1;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) return failure_of(FetchFailure::Kind::kNoFetcher, spawned.error().root_cause());
  platform::Child child = std::move(spawned).value();

  std::string out;
  std::string err;
  const int out_fd = child.stdout_pipe().get();
  const int err_fd = child.stderr_pipe().get();
  // Both pipes must be non-blocking, because drain reads until the pipe is empty and would
  // otherwise hang on a quiet one while the other fills up.
  for (int fd : {out_fd, err_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool out_open = true;
  bool err_open = true;
  std::optional<std::uint64_t> overflow;
  // Runs until both pipes reach end of file, looking at the size of the output file on each pass.
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = pollfd{out_fd, POLLIN, 0};
    if (err_open) fds[count++] = pollfd{err_fd, POLLIN, 0};
    // The 50 ms timeout makes the size check run even when curl prints nothing, which is the
    // normal case during a silent transfer.
    const int ready = ::poll(fds, count, 50);
    // An interrupted poll falls through to the reads, which return at once if there is nothing to
    // read.
    if (ready < 0 && errno != EINTR) break;
    if (out_open) out_open = drain(out_fd, out);
    if (err_open) err_open = drain(err_fd, err);
    if (auto size = output_size(output); size && *size > cap) {
      overflow = *size;
      (void)child.signal_group(SIGKILL);
      break;
    }
  }
  // Waiting comes before the final size check, so that the file has stopped growing when it is
  // measured.
  auto status = child.wait();
  // Catches growth between the last pass and curl's exit. With a cap of 1000 the kernel lets the
  // file reach 1001 bytes, which is what makes an oversized body distinguishable from one of
  // exactly 1000.
  if (auto size = output_size(output); size && *size > cap) overflow = *size;
  // Tested before the exit status, because a curl killed for size would otherwise be reported as
  // ended by a signal.
  if (overflow) {
    ::unlink(output.c_str());
    FetchFailure f = failure_of(FetchFailure::Kind::kTooLarge);
    f.limit = cap;
    f.observed = overflow;
    return f;
  }
  if (!status.ok()) return failure_of(FetchFailure::Kind::kOther, status.error().one_line());
  const std::string detail = sanitize_printable(trim(platform::lossy_utf8(err)));
  const platform::ExitStatus exit = status.value();
  if (exit.signal) {
    FetchFailure f = failure_of(FetchFailure::Kind::kOther, fmt::format("ended by signal {}", *exit.signal));
    // Signals are stored as negative codes, so signal 9 becomes -9 and cannot be confused with
    // curl's exit code 9.
    f.code = -*exit.signal;
    return f;
  }
  const int code = exit.code.value_or(0);
  if (code != 0) {
    // These are curl's documented exit codes. Those not listed keep their number in the failure,
    // so that the message can show it.
    switch (code) {
      case 5: case 6: case 7: return failure_of(FetchFailure::Kind::kUnreachable, detail);
      case 18: return failure_of(FetchFailure::Kind::kTruncated);
      case 28: return failure_of(FetchFailure::Kind::kTimeout);
      case 35: case 58: case 59: case 60: case 77: case 83: return failure_of(FetchFailure::Kind::kTls, detail);
      case 47: return failure_of(FetchFailure::Kind::kTooManyRedirects);
      // Here curl itself refused the size, so no observed size is recorded.
      case 63: {
        FetchFailure f = failure_of(FetchFailure::Kind::kTooLarge);
        f.limit = cap;
        ::unlink(output.c_str());
        return f;
      }
      default: {
        FetchFailure f = failure_of(FetchFailure::Kind::kOther, detail);
        f.code = code;
        return f;
      }
    }
  }
  const std::string line = trim(platform::lossy_utf8(out));
  std::string_view rest = line;
  std::string_view pieces[4];
  // Splits the --write-out line. "200 5120 1" followed by a URL gives status 200, 5120 bytes, one
  // redirect and the URL. The fourth piece takes all that is left, so a space in the URL does not
  // cut it short.
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    if (i == 3) {
      pieces[i] = rest;
      break;
    }
    const auto space = rest.find(' ');
    pieces[i] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  const auto http = number_or_zero<std::uint32_t>(pieces[0]);
  const auto downloaded = number_or_zero<std::uint64_t>(pieces[1]);
  DownloadReport report;
  report.redirects = number_or_zero<std::uint32_t>(pieces[2]);
  report.effective_url = pieces[3].empty() ? std::string(url) : std::string(pieces[3]);
  // curl is not told to fail on HTTP errors, so a 404 page also ends with exit code 0 and has to
  // be refused here.
  if (http != 200) {
    FetchFailure f = failure_of(FetchFailure::Kind::kStatus);
    f.status = http;
    return f;
  }
  // The size on disk is preferred; curl's own count is used only when the file cannot be examined.
  report.bytes = output_size(output).value_or(downloaded);
  if (report.bytes > cap) {
    ::unlink(output.c_str());
    FetchFailure f = failure_of(FetchFailure::Kind::kTooLarge);
    f.limit = cap;
    f.observed = report.bytes;
    return f;
  }
  return report;
}

}  // namespace vossik::core
