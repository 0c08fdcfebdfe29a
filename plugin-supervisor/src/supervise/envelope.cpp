// The response envelope: collected by the reader thread, judged here.

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vossik/abi/frames.hpp"
#include "vossik/platform/le_bytes.hpp"
#include "vossik/plugin_supervisor/supervise.hpp"

namespace vossik::plugin_supervisor {
namespace {

using abi::EnvelopeKind;

// Attached when a second decode shows that the missing grant alone caused the refusal.
constexpr std::string_view kDerivedNameWitness =
    "this body validates with the derived-name grant and not without it; the package asked to assert a name it "
    "did not copy from the source and this project did not answer yes";

Refusal bare(ReasonCode reason) { return Refusal{reason, {}, {}, {}, {}}; }

Refusal with_witness(ReasonCode reason, std::string witness) {
  return Refusal{reason, {}, {}, {}, std::move(witness)};
}

// The verdict when no envelope arrived, by the worker's state.
Refusal no_envelope(const WorkerState& state) {
  switch (state.kind) {
    case WorkerExit::kRunning:
      return with_witness(ReasonCode::kAbiFrameTruncated, "no envelope; the worker is still running");
    case WorkerExit::kSignalled:
      return with_witness(ReasonCode::kHostWorkerUnavailable,
                          fmt::format("no envelope; the worker was killed by signal {}", state.value));
    case WorkerExit::kUnreadable:
      return with_witness(ReasonCode::kHostWorkerUnavailable,
                          "no envelope; the worker's exit status could not be read");
    case WorkerExit::kExited: break;
  }
  // The status is shown in decimal and as 32-bit hex, so 21 reads "21 (0x00000015)" and a negative
  // value appears as its two's complement.
  const std::string witness = fmt::format("no envelope; the worker exited {} (0x{:08x})", state.value,
                                          static_cast<std::uint32_t>(state.value));
  // A status of 0 means the worker ended normally yet sent nothing, which counts as a decode
  // failure. Statuses not listed here are treated as a truncated frame.
  switch (state.value) {
    case 0: return with_witness(ReasonCode::kAbiDecodeFailed, witness);
    case 21: return with_witness(ReasonCode::kHostWorkerUnavailable, witness);
    case 22: return with_witness(ReasonCode::kGrammarMalformed, witness);
    case 24: return with_witness(ReasonCode::kGrammarKindTableMismatch, witness);
    default: return with_witness(ReasonCode::kAbiFrameTruncated, witness);
  }
}

// Reads until `want` bytes are in `out`, the output ends or a read fails.
void read_up_to(int fd, std::string& out, std::size_t want) {
  char buf[65536];
  while (out.size() < want) {
    // Never asks for more than is still wanted, so bytes of a following envelope stay in the pipe
    // for the next round.
    const std::size_t chunk = std::min(sizeof buf, want - out.size());
    const ssize_t n = ::read(fd, buf, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::uint64_t whole_ms(Duration d) {
  // Rounds down, and a zero or negative duration gives 0: 1999999 ns is 1 ms.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000000;
}

Refusal fact_frame_refusal(std::uint64_t envelope_bytes, std::uint64_t body_length, ReasonCode reason) {
  return with_witness(reason, fmt::format("a complete {}-byte envelope whose {}-byte fact payload did not decode",
                                          envelope_bytes, body_length));
}

// Decodes the payload a second time with derived names granted, purely to explain the refusal. The
// facts from that pass are dropped and the reason stays the same, so the package gains nothing by
// it.
Refusal derived_name_refusal(ReasonCode reason, std::string_view payload, std::string_view text,
                             const HostPolicy& policy) {
  if (reason == ReasonCode::kFactSpanNameMismatch && !policy.derived_names &&
      abi::decode_facts(payload, text, policy.fact_limits, policy.granted_roles, true).ok())
    return with_witness(reason, std::string(kDerivedNameWitness));
  return bare(reason);
}

// Judges an envelope of one kind byte, a 32-bit little-endian body length and the body. The order
// of the checks decides which reason is reported when several would apply, and the body is decoded
// only after the framing has passed.
abi::RefusalOr<DecodedFacts> read_envelope(const ExchangeOutcome& outcome, std::string_view text,
                                           const HostPolicy& policy) {
  const std::string_view bytes = outcome.bytes;
  const std::uint64_t n = bytes.size();
  const std::uint64_t max = policy.max_response_bytes;
  // The deadline comes first: even a complete envelope is refused once it was missed.
  if (outcome.deadline_hit) {
    const std::uint64_t ms = whole_ms(policy.call_deadline);
    return Refusal{ReasonCode::kHostDeadlineExceeded, "WALL_CLOCK_BUDGET_MS", ms, ms, "process"};
  }
  if (n == 0) return no_envelope(outcome.state);
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  // Keeps the cast to `EnvelopeKind` below to the values 1 to 9, and refuses an unknown kind even
  // when the rest of the head is missing.
  if (kind == 0 || kind > 9) return bare(ReasonCode::kAbiDecodeFailed);
  if (n < abi::ENVELOPE_HEAD_BYTES)
    return with_witness(ReasonCode::kAbiFrameTruncated, fmt::format("{} of {} envelope bytes arrived", n, 5));
  // The bytes 01 10 00 00 00 mean kind 1 and length 16, so exactly 21 bytes must be present. The
  // 64-bit type keeps 5 + length from wrapping.
  const std::uint64_t length = platform::load_le<std::uint32_t>(bytes.data() + 1);
  // Must precede the truncation check: the reader thread leaves an oversized body unread, so such
  // an envelope arrives as a bare head and would otherwise be called truncated.
  if (length > max) return Refusal{ReasonCode::kAbiResponseTooLarge, "MAX_RESPONSE_BYTES", max, length, {}};
  if (n < 5 + length)
    return with_witness(ReasonCode::kAbiFrameTruncated,
                        fmt::format("{} of {} envelope bytes arrived", n, 5 + length));
  if (n > 5 + length) return bare(ReasonCode::kAbiNonCanonical);
  // Only kind 1, the facts, may carry a body; the other kinds say all they have to say with the
  // kind byte.
  if (kind != 1 && length != 0) return bare(ReasonCode::kAbiNonCanonical);

  switch (static_cast<EnvelopeKind>(kind)) {
    case EnvelopeKind::kFacts: break;
    case EnvelopeKind::kTrapped: return bare(ReasonCode::kHostWorkerTrapped);
    case EnvelopeKind::kFuelExhausted: {
      // Limit and observed value are the same number, since the envelope does not tell how much
      // was used.
      const std::uint64_t fuel = policy.fuel_budget.value_or(0);
      return Refusal{ReasonCode::kHostDeadlineExceeded, "FUEL_BUDGET", fuel, fuel, "fuel"};
    }
    case EnvelopeKind::kMemoryDenied:
      return Refusal{ReasonCode::kHostMemoryCeilingExceeded, "MEMORY_CEILING_BYTES", policy.memory_ceiling_bytes,
                     {}, {}};
    case EnvelopeKind::kAbiViolation: return bare(ReasonCode::kGuestAbiViolation);
    case EnvelopeKind::kOutputTooLarge: return bare(ReasonCode::kAbiResponseTooLarge);
    case EnvelopeKind::kUnavailable: return bare(ReasonCode::kHostWorkerUnavailable);
    case EnvelopeKind::kEpochInterrupted: {
      const std::uint64_t ms = policy.wall_clock_budget ? whole_ms(*policy.wall_clock_budget) : 0;
      return Refusal{ReasonCode::kHostDeadlineExceeded, "WALL_CLOCK_BUDGET_MS", ms, ms, "epoch"};
    }
    case EnvelopeKind::kNonCanonical: return bare(ReasonCode::kAbiNonCanonical);
  }

  const std::string_view body = bytes.substr(abi::ENVELOPE_HEAD_BYTES);
  auto header = abi::check_fact_frame(body, policy.max_response_bytes, policy.feature_bits);
  // A bad frame header is reported with both sizes, which shows that the transport delivered
  // everything and the payload itself is at fault. A decoding error after this point takes the
  // other path, where a missing grant can be explained.
  if (!header.ok()) return fact_frame_refusal(n, length, header.error());
  auto facts =
      abi::decode_facts(header->payload, text, policy.fact_limits, policy.granted_roles, policy.derived_names);
  if (!facts.ok()) return derived_name_refusal(facts.error(), header->payload, text, policy);
  return std::move(facts).value();
}

// Passes on whatever arrived, one message per envelope, and leaves the verdict to `read_envelope`.
// A short head or body is sent as it is, so the judge can tell how many bytes came.
void envelope_reader(platform::UniqueFd output, std::uint32_t max_response_bytes,
                     platform::Sender<std::string> sender) {
  for (;;) {
    std::string message;
    read_up_to(output.get(), message, abi::ENVELOPE_HEAD_BYTES);
    if (message.size() == abi::ENVELOPE_HEAD_BYTES) {
      const std::uint32_t length = platform::load_le<std::uint32_t>(message.data() + 1);
      // The body is allocated only once its length is known to be allowed.
      if (length <= max_response_bytes) {
        message.reserve(abi::ENVELOPE_HEAD_BYTES + length);
        read_up_to(output.get(), message, abi::ENVELOPE_HEAD_BYTES + length);
      }
    }
    // An empty message marks the end of the output and is still sent, so the receiver learns of it
    // before the thread stops. A failed send also ends the loop.
    const bool end = message.empty();
    if (!sender.send(std::move(message)) || end) return;
  }
}

}  // namespace vossik::plugin_supervisor
