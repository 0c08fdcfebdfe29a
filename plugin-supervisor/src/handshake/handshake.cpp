/*
 * Starts a worker with a flag that asks for its build report, reads the answer under a deadline
 * and compares it with this build's own identity. The worker's stdout goes through a bounded
 * capture and a UTF-8 repair into the parser, while its stderr serves to explain a failed exit. A
 * failure is one of three kinds: no report was obtained, the report could not be read, or it
 * describes an incompatible build. The first two carry a message, the third a list of mismatches.
 */
#include "vossik/plugin_supervisor/handshake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "vossik/abi/build_identity.hpp"
#include "vossik/platform/ascii.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::plugin_supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = HandshakeError::Kind;

constexpr std::string_view kFlag = "--abi-report";
constexpr std::size_t kClipCharacters = 120;
constexpr auto kPollStep = std::chrono::milliseconds(5);

HandshakeError unreported(std::string message) { return HandshakeError{Kind::kUnreported, std::move(message), {}}; }
HandshakeError unreadable(std::string message) { return HandshakeError{Kind::kUnreadable, std::move(message), {}}; }

// Keeps the first `MAX_REPORT_BYTES` + 1 bytes of a pipe, discarding the rest,
// so a worker that writes more never blocks on a full pipe.
struct Capture {
  platform::UniqueFd* pipe;
  std::string kept;
  bool open = true;

  // Reads until the pipe is empty (EAGAIN), ended or failed. The descriptor must be non-blocking,
  // or the read would wait here and the caller's deadline would not be checked.
  void drain() {
    char buf[65536];
    while (open) {
      const ssize_t n = ::read(pipe->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        open = false;
        return;
      }
      // The one byte above the ceiling lets the parser tell an overlong report from one of exactly
      // `MAX_REPORT_BYTES`. Once that much is kept, room is 0 and further bytes are read and
      // dropped.
      const std::size_t room = MAX_REPORT_BYTES + 1 - std::min(kept.size(), MAX_REPORT_BYTES + 1);
      kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
};

// Accepts decimal digits after at most one plus sign: "+7" and "007" both give 7, while "", "+",
// "-1" and "65536" give none.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string describe_handshake_failure(const HandshakeError& error) {
  switch (error.kind) {
    case Kind::kUnreported: return fmt::format("it could not report its build: {}", error.message);
    case Kind::kUnreadable: return fmt::format("its build report could not be read: {}", error.message);
    case Kind::kMismatch:
      return fmt::format("it is another build of the worker \xE2\x80\x94 {}", fmt::join(error.mismatches, "; "));
  }
  return error.message;
}

AbiReport engine_identity() {
  return AbiReport{std::string(abi::PROGRAM_VERSION),
                   std::string(abi::PROGRAM_BUILD),
                   std::string(abi::ENGINE_TEXT),
                   std::string(abi::ENGINE_FLAGS),
                   abi::REPORT_LAYOUT,
                   abi::ABI_MAJOR,
                   abi::FACT_MINOR,
                   abi::GUEST_ABI_MAJOR,
                   abi::REQUEST_MAJOR};
}

// Makes worker output fit for an error message: trims it and keeps at most 120 characters, counted
// as UTF-8 code points and not as bytes.
std::string clip_report_text(std::string_view text) {
  text = platform::trim_ascii_space(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A continuation byte (binary 10xxxxxx) belongs to the character before it. Skipping these
    // means the cut falls at the start of a character: with 121 characters it comes before the
    // last one, with 120 the text is returned whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kClipCharacters) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++characters;
  }
  return std::string(text);
}

// Reads `key=value` lines in any order. Unknown keys are ignored, so a worker may report more than
// this build knows, but a known key given twice makes the report unreadable.
abi::RefusalOr<AbiReport, HandshakeError> parse_abi_report(std::string_view text) {
  if (text.size() > MAX_REPORT_BYTES)
    return unreadable(fmt::format("the report is {} bytes and the ceiling is {}", text.size(), MAX_REPORT_BYTES));
  AbiReport report;
  std::array<bool, 9> seen{};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // On a last line without a newline `end` is npos; the count is then larger than what is left
    // and `substr` stops at the end of the text.
    std::string_view line = text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    // The first `=` splits the line, so a value may contain more of them: "engine_flags=a=b" gives
    // the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return unreadable(fmt::format("a line of the report is not `key=value`: {}", clip_report_text(line)));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    struct TextKey {
      std::string_view name;
      std::string* field;
    };
    struct NumberKey {
      std::string_view name;
      std::uint16_t* field;
    };
    const TextKey texts[] = {{"version", &report.version}, {"engine", &report.engine},
                             {"engine_flags", &report.engine_flags}};
    const NumberKey numbers[] = {{"report", &report.report},           {"fact_major", &report.fact_major},
                                 {"fact_minor", &report.fact_minor},   {"guest_major", &report.guest_major},
                                 {"request_major", &report.request_major}};
    // Marks a slot as used and tells whether it already was. The slots follow the array order, 1 +
    // i for texts and 4 + i for numbers, so `fact_major` (i = 1) lands in slot 5; reordering an
    // array means changing the slot numbers used below.
    auto twice = [&](std::size_t slot) -> bool {
      if (seen[slot]) return true;
      seen[slot] = true;
      return false;
    };
    auto repeated = [&] { return unreadable(fmt::format("`{}` appears twice in one report", key)); };
    if (key == "build") {
      if (twice(0)) return repeated();
      report.build = std::string(value);
      continue;
    }
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      if (key != texts[i].name) continue;
      if (twice(1 + i)) return repeated();
      *texts[i].field = std::string(value);
    }
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
      if (key != numbers[i].name) continue;
      // The value is parsed before the repeat check, so a second `report=x` is refused as not a
      // number rather than as a repeat.
      const auto number = parse_u16(value);
      if (!number) return unreadable(fmt::format("`{}` is not a number: {}", key, clip_report_text(value)));
      if (twice(4 + i)) return repeated();
      *numbers[i].field = *number;
    }
  }
  // Slots: 0 build, 1 version, 2 engine, 3 engine_flags, 4 report,
  // 5 fact_major, 6 fact_minor, 7 guest_major, 8 request_major.
  if (!seen[4]) return unreadable("the report declares no `report` major");
  // Checked before the other keys are required: a worker with another layout may lack some of
  // them, and it should be called a mismatch, not unreadable.
  if (report.report != abi::REPORT_LAYOUT)
    return HandshakeError{Kind::kMismatch, {},
                          {fmt::format("report layout: this build speaks {}, the worker speaks {}", abi::REPORT_LAYOUT,
                                       report.report)}};
  // `build` is not in this list and stays empty when the worker omits it. The order decides which
  // key is named when several are missing.
  const std::pair<std::size_t, std::string_view> required[] = {{1, "version"},     {5, "fact_major"},
                                                               {6, "fact_minor"},  {7, "guest_major"},
                                                               {8, "request_major"}, {2, "engine"},
                                                               {3, "engine_flags"}};
  for (const auto& [slot, name] : required)
    if (!seen[slot]) return unreadable(fmt::format("the report declares no `{}`", name));
  return report;
}

// Collects every difference instead of stopping at the first. Version, build and engine texts are
// not compared.
std::vector<std::string> check_report_compat(const AbiReport& ours, const AbiReport& theirs) {
  std::vector<std::string> lines;
  const std::tuple<std::string_view, std::uint16_t, std::uint16_t> majors[] = {
      {"report layout", ours.report, theirs.report},
      {"request framing", ours.request_major, theirs.request_major},
      {"guest ABI", ours.guest_major, theirs.guest_major},
      {"fact ABI", ours.fact_major, theirs.fact_major}};
  for (const auto& [label, mine, worker] : majors)
    if (mine != worker) lines.push_back(fmt::format("{}: this build speaks {}, the worker speaks {}", label, mine, worker));
  // The minor may differ in one direction: with ours at 4 a worker at 3 passes, and one at 5 is
  // reported.
  if (theirs.fact_minor > ours.fact_minor)
    lines.push_back(fmt::format("fact ABI minor: this build decodes up to {}, the worker encodes {}", ours.fact_minor,
                                theirs.fact_minor));
  return lines;
}

abi::RefusalOr<AbiReport, HandshakeError> handshake(const std::filesystem::path& worker, Duration timeout) {
  platform::SpawnOptions options;
  options.argv = {worker.string(), std::string(kFlag)};
  // A group of its own lets the timeout below signal the worker together with children that stayed
  // in its group.
  options.group = platform::ProcessGroupMode::kNewGroup;
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(options);
  if (!child.ok()) return unreported(fmt::format("`{} {}`: {}", worker.string(), kFlag, child.error().root_cause()));

  // Index 0 is stdout, which holds the report, and index 1 is stderr; the code after the loop
  // relies on this order.
  std::array<Capture, 2> captures{Capture{&child->stdout_pipe(), {}}, Capture{&child->stderr_pipe(), {}}};
  for (auto& c : captures) ::fcntl(c.pipe->get(), F_SETFL, ::fcntl(c.pipe->get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::optional<platform::ExitStatus> status;
  for (;;) {
    // Both pipes are emptied on each round before the exit check, since a worker stuck on a full
    // pipe would never end.
    for (auto& c : captures) c.drain();
    auto waited = child->try_wait();
    if (!waited.ok())
      return unreported(fmt::format("could not wait for `{}`: {}", worker.string(), waited.error().root_cause()));
    if (waited->has_value()) {
      status = **waited;
      break;
    }
    // Tested after the exit check, so a worker found to have ended is judged by its output even if
    // the deadline has just passed.
    if (Clock::now() >= deadline) {
      (void)child->signal_group(SIGKILL);
      (void)child->wait();
      return unreported(fmt::format("`{}` did not answer within {} ms and was killed", worker.string(),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
    std::array<pollfd, 2> fds{};
    // `poll` skips a negative descriptor. A pipe at its end would otherwise report a hang-up at
    // once each time and turn this loop into a busy one. The 5 ms step bounds the wait when a
    // worker exits without writing.
    for (std::size_t i = 0; i < 2; ++i) fds[i] = {captures[i].open ? captures[i].pipe->get() : -1, POLLIN, 0};
    ::poll(fds.data(), fds.size(), static_cast<int>(kPollStep.count()));
  }
  // What the worker wrote before it ended.
  for (auto& c : captures) c.drain();

  const std::string out = platform::lossy_utf8(captures[0].kept);
  const std::string err = platform::lossy_utf8(captures[1].kept);
  if (status->success()) return parse_abi_report(out);
  const std::string how = status->signal ? fmt::format("signal {}", *status->signal)
                                         : fmt::format("status {}", status->code.value_or(0));
  const std::string said = clip_report_text(err);
  return unreported(fmt::format("`{} {}` exited with {}{}", worker.string(), kFlag, how,
                                said.empty() ? std::string() : " and said: " + said));
}

// A report that parses can still be refused here; on success the worker's own report is returned,
// not ours.
abi::RefusalOr<AbiReport, HandshakeError> check_worker_handshake(const std::filesystem::path& worker) {
  auto report = handshake(worker);
  if (!report.ok()) return report;
  auto mismatches = check_report_compat(engine_identity(), *report);
  if (!mismatches.empty()) return HandshakeError{Kind::kMismatch, {}, std::move(mismatches)};
  return report;
}

}  // namespace vossik::plugin_supervisor
