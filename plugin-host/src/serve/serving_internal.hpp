// The serving loop's parts: whole reads of the request stream, and the one
// writer of envelopes shared with the wall-clock watchdog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vossik/abi/frames.hpp"

namespace vossik::plugin_host {

// Reads up to `n` bytes, looping over short and interrupted reads; fewer
// only at the end of the input or on a read error.
std::string read_up_to(int fd, std::size_t n);

// Writes the answer to each request, once: the serving loop's answer, or the
// watchdog's kind 8 when the request's wall-clock budget runs out first
// (the watchdog then ends the process). The watchdog also ends the process
// when the parent is gone.
class Responder {
 public:
  Responder(int out_fd, std::optional<std::chrono::milliseconds> budget, std::int64_t parent_pid);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // A request's frame has been read: its budget starts now.
  void begin_request();
  // Writes the envelope unless the watchdog already answered.
  void answer(abi::EnvelopeKind kind, std::string_view body = {});

 private:
  void watch();
  void write_all(std::string_view bytes);

  int out_fd_;
  std::optional<std::chrono::milliseconds> budget_;
  std::int64_t parent_pid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // a request is being served
  std::chrono::steady_clock::time_point deadline_{};
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace vossik::plugin_host
