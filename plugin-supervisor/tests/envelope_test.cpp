/*
 * Checks both halves of receiving a worker's answer: envelope_reader, which cuts a byte stream
 * into messages, and read_envelope, which turns one exchange outcome into facts or a refusal. The
 * first half is driven through a real pipe and thread, the second through outcomes built by hand,
 * so no worker process is needed. An envelope is one kind byte, a four-byte length and a body. The
 * refusals are compared as text, which pins the wording along with the reason.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "vossik/abi/frames.hpp"
#include "vossik/abi/record_writer.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

using abi::EnvelopeKind;
using abi::encode_envelope;
using abi::encode_fact_frame;

// The spans in these tests are byte offsets into this text of 18 bytes: {0, 18} is all of it, {3,
// 4} is the `f`, and {11, 12} is the `g`.
const std::string kText = "fn f() {\n  g();\n}\n";

HostPolicy policy(std::uint32_t max = 1000) {
  HostPolicy p;
  p.max_response_bytes = max;
  p.call_deadline = std::chrono::milliseconds(35500);
  p.fuel_budget = 20000000000ull;
  p.wall_clock_budget = std::chrono::milliseconds(30000);
  p.memory_ceiling_bytes = 67108864;
  return p;
}

// Builds only the five head bytes, so a test can claim a length that the body does not match.
// head(1, 1001) is 01 followed by e9 03 00 00, lowest byte first.
std::string head(std::uint8_t kind, std::uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  platform::append_le<std::uint32_t>(out, length);
  return out;
}

std::string judge(const ExchangeOutcome& outcome, const HostPolicy& p = policy()) {
  auto verdict = read_envelope(outcome, kText, p);
  return verdict.ok() ? "ok" : abi::refusal_text(verdict.error());
}

// The state is left at its default, so these cases turn on the bytes alone.
ExchangeOutcome with_bytes(std::string bytes) { return ExchangeOutcome{std::move(bytes), {}, false}; }
ExchangeOutcome exited(int code) { return ExchangeOutcome{"", {WorkerExit::kExited, code}, false}; }

TEST(Envelope, JudgementTable) {
  const std::string facts = abi::FactPayloadWriter().symbol(0, "f", {0, 18}, {3, 4}, 0).payload();
  const std::string good = encode_envelope(EnvelopeKind::kFacts, encode_fact_frame(facts));
  // With the budgets unset, a fuel refusal has no limit to quote and prints 0 for both numbers.
  HostPolicy no_budgets = policy();
  no_budgets.fuel_budget.reset();
  no_budgets.wall_clock_budget.reset();
  struct Case {
    const char* name;
    ExchangeOutcome outcome;
    std::string expected;
    HostPolicy p = policy();
  };
  // A missed deadline outranks even a complete, valid envelope. Without bytes, the worker's state
  // picks the reason, and a negative exit code is also printed as its 32-bit pattern, so
  // -1073741819 shows as 0xc0000005. With bytes, the kind is judged before the length: a lone 0x0a
  // is an unknown kind, while a lone 0x01 is a known kind cut short. Truncation counts the head
  // too: a length of 3 makes 8 bytes, and one body byte makes 6 of them.
  const Case cases[] = {
      {"facts", with_bytes(good), "ok"},
      {"deadline over everything", ExchangeOutcome{good, {WorkerExit::kExited, 22}, true},
       "host.deadline_exceeded (WALL_CLOCK_BUDGET_MS = 35500, observed 35500) at process"},
      {"running, nothing", ExchangeOutcome{"", {WorkerExit::kRunning, 0}, false},
       "abi.frame_truncated at no envelope; the worker is still running"},
      {"exit 0", exited(0), "abi.decode_failed at no envelope; the worker exited 0 (0x00000000)"},
      {"exit 1", exited(1), "abi.frame_truncated at no envelope; the worker exited 1 (0x00000001)"},
      {"exit 21", exited(21), "host.worker_unavailable at no envelope; the worker exited 21 (0x00000015)"},
      {"exit 22", exited(22), "grammar.malformed at no envelope; the worker exited 22 (0x00000016)"},
      {"exit 24", exited(24), "grammar.kind_table_mismatch at no envelope; the worker exited 24 (0x00000018)"},
      {"negative exit", exited(-1073741819),
       "abi.frame_truncated at no envelope; the worker exited -1073741819 (0xc0000005)"},
      {"signalled 9", ExchangeOutcome{"", {WorkerExit::kSignalled, 9}, false},
       "host.worker_unavailable at no envelope; the worker was killed by signal 9"},
      {"unreadable", ExchangeOutcome{"", {WorkerExit::kUnreadable, 0}, false},
       "host.worker_unavailable at no envelope; the worker's exit status could not be read"},
      {"0x0a alone", with_bytes("\x0a"), "abi.decode_failed"},
      {"kind 0", with_bytes(head(0, 0)), "abi.decode_failed"},
      {"0x01 alone", with_bytes("\x01"), "abi.frame_truncated at 1 of 5 envelope bytes arrived"},
      {"L over max", with_bytes(head(1, 1001)), "abi.response_too_large (MAX_RESPONSE_BYTES = 1000, observed 1001)"},
      {"6 of 8", with_bytes(head(2, 3) + "x"), "abi.frame_truncated at 6 of 8 envelope bytes arrived"},
      {"trailing byte", with_bytes(good + "x"), "abi.non_canonical"},
      {"body on kind 2", with_bytes(head(2, 3) + "xyz"), "abi.non_canonical"},
      {"trapped", with_bytes(head(2, 0)), "host.worker_trapped"},
      {"fuel", with_bytes(head(3, 0)), "host.deadline_exceeded (FUEL_BUDGET = 20000000000, observed 20000000000) at fuel"},
      {"fuel unmetered", with_bytes(head(3, 0)), "host.deadline_exceeded (FUEL_BUDGET = 0, observed 0) at fuel",
       no_budgets},
      {"memory", with_bytes(head(4, 0)), "host.memory_ceiling_exceeded"},
      {"guest abi", with_bytes(head(5, 0)), "extractor.abi_violation"},
      {"too large", with_bytes(head(6, 0)), "abi.response_too_large"},
      {"unavailable", with_bytes(head(7, 0)), "host.worker_unavailable"},
      {"epoch", with_bytes(head(8, 0)), "host.deadline_exceeded (WALL_CLOCK_BUDGET_MS = 30000, observed 30000) at epoch"},
      {"non canonical", with_bytes(head(9, 0)), "abi.non_canonical"},
      {"kind 1, L 0", with_bytes(head(1, 0)),
       "abi.frame_truncated at a complete 5-byte envelope whose 0-byte fact payload did not decode"},
      {"bad fact magic", with_bytes(head(1, 24) + std::string(24, 'x')),
       "abi.decode_failed at a complete 29-byte envelope whose 24-byte fact payload did not decode"},
      {"fact decode failure", with_bytes(encode_envelope(EnvelopeKind::kFacts,
                                                         encode_fact_frame(abi::FactPayloadWriter().symbol(99, "f", {0, 1}, {0, 1}, 0).payload()))),
       "fact.kind_unknown"},
  };
  // The row's name is printed on failure, since the loop gives the same source line for each case.
  for (const auto& c : cases) EXPECT_EQ(judge(c.outcome, c.p), c.expected) << c.name;

  // The memory refusal carries its limit, but no observed value.
  const auto memory = read_envelope(with_bytes(head(4, 0)), kText, policy());
  EXPECT_EQ(memory.error().limit, "MEMORY_CEILING_BYTES");
  EXPECT_EQ(memory.error().limit_value, 67108864u);
  EXPECT_FALSE(memory.error().observed.has_value());
  // A head with L equal to the maximum is read in full.
  const HostPolicy exact = policy(static_cast<std::uint32_t>(encode_fact_frame(facts).size()));
  // The maximum here is the size of the fact frame, so the five head bytes do not count towards
  // it.
  EXPECT_EQ(judge(with_bytes(good), exact), "ok");
}

TEST(Envelope, DerivedNameWitness) {
  // A reference named "gg" over the text "g": valid only under the grant.
  const std::string derived =
      abi::FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true).payload();
  // The span {11, 12} covers one byte, but the name has two, so the name cannot be a copy of the
  // source. The default policy gives no grant, and the refusal must say that the grant alone would
  // have made the body valid.
  const auto refusal = read_envelope(
      with_bytes(encode_envelope(EnvelopeKind::kFacts, encode_fact_frame(derived))), kText, policy());
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.error().reason, abi::ReasonCode::kFactSpanNameMismatch);
  ASSERT_TRUE(refusal.error().witness.has_value());
  EXPECT_EQ(refusal.error().witness->size(), 170u);
  EXPECT_EQ(*refusal.error().witness,
            "this body validates with the derived-name grant and not without it; the package asked to assert a "
            "name it did not copy from the source and this project did not answer yes");
  // The same with the grant decodes; a body that fails another check under
  // the grant carries its reason alone.
  HostPolicy granted = policy();
  granted.derived_names = true;
  EXPECT_EQ(judge(with_bytes(encode_envelope(EnvelopeKind::kFacts, encode_fact_frame(derived))), granted), "ok");
  // The added symbol has an empty name, so this body fails under the grant as well. The hint about
  // the grant would then mislead, and only the reason is expected.
  const std::string also_bad =
      abi::FactPayloadWriter().ref(0, "gg", {11, 12}, 0, false, {}, {}, true).symbol(0, "", {0, 1}, {0, 1}, 0).payload();
  EXPECT_EQ(judge(with_bytes(encode_envelope(EnvelopeKind::kFacts, encode_fact_frame(also_bad)))),
            "fact.span_name_mismatch");
  EXPECT_EQ(abi::refusal_text(fact_frame_refusal(5, 0, abi::ReasonCode::kAbiFrameTruncated)),
            "abi.frame_truncated at a complete 5-byte envelope whose 0-byte fact payload did not decode");
  const Refusal display{abi::ReasonCode::kAbiResponseTooLarge, "MAX_RESPONSE_BYTES", 16777216, 16777217, {}};
  EXPECT_EQ(abi::refusal_text(display), "abi.response_too_large (MAX_RESPONSE_BYTES = 16777216, observed 16777217)");
}

// The reader thread's messages for what a worker writes.
std::vector<std::string> read_messages(const std::string& written, std::uint32_t max) {
  // Feeds `written` through a pipe to a real reader thread and collects what it sends, including
  // the empty message that marks the end.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Room for eight messages is more than these inputs produce.
  auto [tx, rx] = platform::bounded_channel<std::string>(8);
  std::thread reader(envelope_reader, platform::UniqueFd(p[0]), max, std::move(tx));
  // All bytes are written before the first receive. That works because the inputs are far smaller
  // than a pipe's buffer; a large one could block here. Closing the write end afterwards gives the
  // reader its end of input.
  EXPECT_EQ(::write(p[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(p[1]);
  std::vector<std::string> out;
  for (;;) {
    auto m = rx.recv();
    if (m.status != platform::RecvStatus::Message) break;
    out.push_back(*m.value);
    if (out.back().empty()) break;
  }
  reader.join();
  return out;
}

TEST(Envelope, ReaderSendsOneMessagePerEnvelope) {
  // Two envelopes written back to back must come out as two messages in the same order, followed
  // by the empty one.
  const std::string two = encode_envelope(EnvelopeKind::kTrapped) + encode_envelope(EnvelopeKind::kFacts, "abc");
  EXPECT_EQ(read_messages(two, 100),
            (std::vector<std::string>{encode_envelope(EnvelopeKind::kTrapped),
                                      encode_envelope(EnvelopeKind::kFacts, "abc"), ""}));
  // One byte over the maximum: the head alone, the body left unread.
  EXPECT_EQ(read_messages(head(1, 11) + std::string(11, 'x'), 10)[0], head(1, 11));
  // Output that ends after 3 bytes: those 3, then the end.
  EXPECT_EQ(read_messages(head(1, 0).substr(0, 3), 10), (std::vector<std::string>{head(1, 0).substr(0, 3), ""}));
  // A body cut short is passed on as it arrived, here 7 of 9 bytes, which lets read_envelope
  // report how much is missing.
  EXPECT_EQ(read_messages(head(1, 4) + "ab", 10), (std::vector<std::string>{head(1, 4) + "ab", ""}));
}

}  // namespace
}  // namespace vossik::plugin_supervisor
