// The one writer of standard output: whole lines under one fair lock, and
// the outgoing JSON-RPC messages built on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

using Json = nlohmann::ordered_json;

// A mutex that hands itself out in the order it was asked for, so a burst of
// error replies cannot starve a response (or the other way round).
class FairMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Standard output (or any descriptor, for tests), open until closed.
class OutputSlot {
 public:
  explicit OutputSlot(int fd) : fd_(fd) {}

  // Writes one complete line (its bytes end with LF) in full under the lock.
  // After close: "transport is closed", nothing written.
  Status write_stdout_line(std::string_view line);
  // Marks the output closed; later writes fail. Idempotent. The descriptor
  // itself stays open: the process's exit closes it.
  void close_output();
  bool closed();

 private:
  FairMutex mu_;
  int fd_;
  bool open_ = true;
};

// Compact JSON text of an outgoing message plus LF. Text that is not valid
// UTF-8 (file names, file contents) goes out with U+FFFD in its place.
std::string message_line(const Json& message);

// Serializes and writes one outgoing message.
Status send_message(OutputSlot& out, const Json& message);

// {"jsonrpc":"2.0","id":id,"result":result}
Json response_message(const Json& id, Json result);
// {"jsonrpc":"2.0","id":id,"error":{"code","message"[,"data"]}}
Json error_message(const Json& id, std::int64_t code, std::string_view message,
                   const Json* data = nullptr);

}  // namespace vossik::mcp_server
