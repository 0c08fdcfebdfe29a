/*
 * Turns JSON-RPC messages into single lines and writes them whole to one descriptor.
 * `send_message` serialises before it asks for the lock, so a slow serialisation does not hold up
 * other writers, and `OutputSlot` then keeps the fair lock for the entire line.
 */
#include "stdio/output_internal.hpp"

#include <cerrno>
#include <unistd.h>

#include "vossik/core/json_writer.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

void FairMutex::lock() {
  std::unique_lock<std::mutex> lock(mu_);
  // With ticket 0 holding the lock and 1 and 2 waiting, `unlock` raises `serving_` to 1 and only
  // ticket 1 goes on.
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++serving_;
  }
  // All waiters must be woken: a single wake-up could reach ticket 2, which would sleep again
  // while ticket 1 was never told.
  cv_.notify_all();
}

Status OutputSlot::write_stdout_line(std::string_view line) {
  std::lock_guard<FairMutex> lock(mu_);
  if (!open_) return Error("transport is closed", ENOTCONN);
  // `write` may accept only part of the bytes. The loop sends the rest under the same lock, so no
  // other line can land in between.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("writing standard output", errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

void OutputSlot::close_output() {
  // Waits for a line being written, so closing does not cut it short.
  std::lock_guard<FairMutex> lock(mu_);
  open_ = false;
}

bool OutputSlot::closed() {
  std::lock_guard<FairMutex> lock(mu_);
  return !open_;
}

std::string message_line(const Json& message) {
  std::string line;
  line.reserve(128);
  core::append_json(line, message);
  // Invalid bytes can only sit inside strings (everything else the writer
  // produces is ASCII), so replacing them keeps the JSON well-formed.
  if (!platform::is_valid_utf8(line)) line = platform::lossy_utf8(line);
  // JSON escapes line breaks inside strings, so this LF is the only one and marks the message's
  // end.
  line.push_back('\n');
  return line;
}

Status send_message(OutputSlot& out, const Json& message) {
  std::string line;
  try {
    line = message_line(message);
  } catch (const std::exception& e) {
    return Error(e.what(), EINVAL).context("serializing message");
  }
  return out.write_stdout_line(line);
}

Json response_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_message(const Json& id, std::int64_t code, std::string_view message, const Json* data) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  if (data) error["data"] = *data;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(error);
  return m;
}

}  // namespace vossik::mcp_server
