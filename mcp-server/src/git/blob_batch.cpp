#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>

#include "git/blob_batch_internal.hpp"
#include "git/child_input_internal.hpp"
#include "git/git_runner_internal.hpp"

namespace vossik::mcp_server {
namespace {

constexpr std::size_t kChunk = 65536;
// Room beyond the object's name for git's words on a header line.
constexpr std::size_t kHeaderSlack = 256;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Header {
  std::string_view type;
  std::uint64_t size = 0;
};

// "<oid> <type> <size>", the header git gives before an object's bytes.
std::optional<Header> parse_header(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Header header;
  header.type = line.substr(first + 1, second - first - 1);
  std::string_view size = line.substr(second + 1);
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), header.size);
  if (ec != std::errc() || end != size.data() + size.size() || size.empty()) return std::nullopt;
  return header;
}

}  // namespace

GitBlobReader::GitBlobReader(std::filesystem::path dir, std::uint64_t limit) : dir_(std::move(dir)), limit_(limit) {}

GitBlobReader::~GitBlobReader() {
  if (!child_) return;
  // At the end of its input the child exits on its own, or is stopped at
  // the time limit.
  in_.reset();
  out_.reset();
  (void)reap_git_by(*child_, git_deadline());
}

bool GitBlobReader::start() {
  auto options = git_spawn_options(dir_, {"cat-file", "--batch"});
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kNull;
  auto spawned = platform::spawn_process(options);
  if (!spawned.ok()) return false;
  ++started_;
  child_.emplace(std::move(spawned).value());
  in_ = std::move(child_->stdin_pipe());
  out_ = std::move(child_->stdout_pipe());
  buffered_.clear();
  return true;
}

void GitBlobReader::stop() {
  in_.reset();
  out_.reset();
  if (child_) stop_and_reap_git(*child_);
  child_.reset();
  buffered_.clear();
}

std::optional<std::string> GitBlobReader::read_line() {
  // A header names the object it answers: longer than that and some slack,
  // the stream is not what we asked for.
  std::size_t scanned = 0;
  for (;;) {
    std::size_t lf = buffered_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    scanned = buffered_.size();
    if (scanned > kChunk) return std::nullopt;
    if (!output_ready()) return std::nullopt;
    char chunk[kChunk];
    ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool GitBlobReader::read_exactly(std::uint64_t count, std::string* out) {
  const std::size_t from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered_.size()));
  if (out != nullptr) out->append(buffered_, 0, from_buffer);
  buffered_.erase(0, from_buffer);
  count -= from_buffer;
  char chunk[kChunk];
  while (count > 0) {
    if (!output_ready()) return false;
    ssize_t n = ::read(out_.get(), chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, count)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (out != nullptr) out->append(chunk, static_cast<std::size_t>(n));
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::string> GitBlobReader::read(const std::string& object) {
  std::optional<GitBlob> blob = read_blob(object);
  if (!blob) return std::nullopt;
  return std::move(blob->bytes);
}

bool GitBlobReader::output_ready() {
  if (git_pipe_ready(out_.get(), POLLIN, deadline_)) return true;
  given_up_ = true;
  return false;
}

std::optional<GitBlob> GitBlobReader::read_blob(const std::string& object) {
  // Whatever made git wait would make the next child wait as long.
  if (given_up_) return std::nullopt;
  // The batch protocol is line based: a name it cannot carry whole goes to a
  // process of its own.
  if (object.empty() || object.find_first_of("\r\n") != std::string::npos) {
    std::optional<std::string> bytes = git_cat_blob(dir_, object, limit_);
    if (!bytes) return std::nullopt;
    return GitBlob{std::string(), std::move(*bytes)};
  }
  if (!child_ && !start()) return std::nullopt;

  deadline_ = git_deadline();
  if (!write_to_child(in_.get(), object + "\n", deadline_)) {
    stop();
    return std::nullopt;
  }
  std::optional<std::string> line = read_line();
  if (!line || line->size() > object.size() + kHeaderSlack) {
    stop();
    return std::nullopt;
  }
  if (ends_with(*line, " missing") || ends_with(*line, " ambiguous")) return std::nullopt;
  std::optional<Header> header = parse_header(*line);
  if (!header || header->size > limit_) {
    // Unknown words, or more bytes than we take: the child goes, undrained.
    stop();
    return std::nullopt;
  }
  const bool blob = header->type == "blob";
  GitBlob read;
  std::string end;
  if (!read_exactly(header->size, blob ? &read.bytes : nullptr) || !read_exactly(1, &end) || end != "\n") {
    stop();
    return std::nullopt;
  }
  if (!blob) return std::nullopt;
  read.oid = line->substr(0, line->find(' '));
  return read;
}

}  // namespace vossik::mcp_server
