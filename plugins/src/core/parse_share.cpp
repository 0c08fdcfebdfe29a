#include "vossik/plugins/parse_share.hpp"

#include "vossik/platform/process.hpp"

namespace vossik::plugins {

ByteGate::Share::~Share() {
  if (gate_ != nullptr) gate_->release(bytes_);
}

ByteGate::Share ByteGate::acquire(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && (held_ == 0 || held_ + bytes <= capacity_); });
  held_ += bytes;
  ++serving_;
  // The next in line may fit too.
  cv_.notify_all();
  return Share(this, bytes);
}

std::size_t ByteGate::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::size_t ByteGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

void ByteGate::release(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

ParseShare::ParseShare(std::size_t source_bytes) : bytes_(source_bytes), share_(parse_gate().acquire(source_bytes)) {}

// Runs before share_ is given back.
ParseShare::~ParseShare() {
  if (bytes_ >= kReleaseHeapFromBytes) platform::release_free_heap();
}

ByteGate& parse_gate() {
  // Never destroyed: pool threads may still hold shares at exit.
  static ByteGate* gate = new ByteGate(kParseShareBytes);
  return *gate;
}

}  // namespace vossik::plugins
