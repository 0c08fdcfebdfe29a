/*
 * Reads newline-delimited JSON-RPC from a descriptor and returns the messages the session should
 * handle, answering bad input itself instead of ending the session. `stdin_line_reader` takes
 * lines from `pending_`, calls `fill` when no full line is left, and passes each line to
 * `classify_inbound`. `start_` marks the first unconsumed byte, `scanned_` the bytes after it
 * already searched for LF, and `discarding_` a line over the limit that is being skipped. Until a
 * valid `initialize` sets `initialized_`, only that request and `ping` pass. Rejections go through
 * `errors_`.
 */
#include "stdio/tolerant_stdio_internal.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <unistd.h>

#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// The JSON reader's nesting bound: the top-level value is level 1.
constexpr std::size_t kMaxJsonDepth = 128;

// Methods that a client may only send once the session is open; before that
// a custom request of one of them is told to initialize first.
constexpr std::array<std::string_view, 16> kSessionMethods = {
    "ping",          "roots/list",     "skills/get",       "tools/call",
    "tools/list",    "prompts/get",    "skills/list",      "prompts/list",
    "resources/list", "resources/read", "logging/setLevel", "completion/complete",
    "resources/subscribe", "resources/unsubscribe", "sampling/createMessage", "resources/templates/list"};

bool is_blank(std::string_view bytes) {
  for (char c : bytes)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

std::string too_large_message() {
  return "message too large: more than " + std::to_string(kMaxLineBytes) + " bytes";
}

// A short rendering of a message for debug logs.
std::string render_for_log(const Json& value) {
  std::string text = core::to_json_text(value);
  if (text.size() > 1024) {
    text.resize(1024);
    text += "...";
  }
  return text;
}

// Reads the members of the top-level object until `id` has a value; stops
// at anything else it cannot use (an array, a nested id, the cut end).
class LeadingId : public nlohmann::json_sax<Json> {
 public:
  std::optional<Json> id;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  // At depth 0 this refuses a top-level array, since only an object can carry the message's id.
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys of nested objects leave `at_id_` alone: {"params":{"id":7},"id":3} yields 3, not 7.
    if (depth_ == 1) at_id_ = k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(Json v) {
    if (depth_ == 1 && at_id_) {
      id = std::move(v);
      return false;  // found: read no further
    }
    // False at depth 0 stops at a top-level scalar, which has no id.
    return depth_ > 0;
  }
  bool open() {
    if (depth_ == 1 && at_id_) return false;  // an object or array as id is not read back here
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    at_id_ = false;
    // Leaving the top-level object returns false, so whatever follows it is not read.
    return depth_ > 0;
  }

  int depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

std::optional<Json> leading_request_id(std::string_view line_start) {
  if (line_start.size() >= 3 && static_cast<unsigned char>(line_start[0]) == 0xEF &&
      static_cast<unsigned char>(line_start[1]) == 0xBB && static_cast<unsigned char>(line_start[2]) == 0xBF)
    line_start.remove_prefix(3);
  // Bounds the work on a huge line. An id that comes after this prefix is not found, and the
  // callers then answer with a null id.
  line_start = line_start.substr(0, kLeadingIdScanBytes);
  LeadingId reader;
  (void)Json::sax_parse(line_start.begin(), line_start.end(), &reader, nlohmann::detail::input_format_t::json, false);
  return std::move(reader.id);
}

// `errors_` shares the slot with `out_`, so error replies take the same fair lock as other lines
// written through it.
TolerantStdio::TolerantStdio(int in_fd, int out_fd)
    : in_fd_(in_fd), out_(std::make_shared<OutputSlot>(out_fd)), errors_(out_) {
  pending_.reserve(kReadBufferBytes);
}

void TolerantStdio::reject_inbound(const Json& id, std::int64_t code, std::string message) {
  VOSSIK_WARN(kStdioTarget, "rejecting inbound message", log::field("code", code), log::field("message", message));
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  // This blocks while the queue is full, so a flood of bad lines slows the reading instead of
  // using up memory.
  errors_.push(std::move(reply));
}

void TolerantStdio::reset_pending() {
  pending_.clear();
  start_ = 0;
  scanned_ = 0;
  // `clear` keeps the capacity, so exchanging the buffer for a small one is what gives the memory
  // back.
  if (pending_.capacity() > kIdleBufferBytes) {
    // One huge message must not keep its memory for the rest of the session.
    std::string fresh;
    fresh.reserve(kIdleBufferBytes);
    pending_.swap(fresh);
  }
}

// Searches only the bytes added since the last call, so a long line arriving in many chunks is not
// scanned again from its start. For "{}\r\n" the line is "{}" and `consumed_` is 4. The view
// points into `pending_`, and the same line comes back until `consume_line` is called.
std::optional<std::string_view> TolerantStdio::next_line() {
  const char* base = pending_.data() + start_;
  const std::size_t available = pending_.size() - start_;
  const void* lf = available > scanned_ ? std::memchr(base + scanned_, '\n', available - scanned_) : nullptr;
  if (lf == nullptr) {
    scanned_ = available;
    return std::nullopt;
  }
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  consumed_ = length + 1;
  std::string_view line(base, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void TolerantStdio::consume_line() {
  // Only the offset moves; the bytes are erased later in `fill`, so many short lines in one chunk
  // are not shifted one by one.
  start_ += consumed_;
  consumed_ = 0;
  scanned_ = 0;
  if (start_ == pending_.size()) reset_pending();
}

// Called when `next_line` found no complete line. It returns after adding one chunk or at the end
// of input, but keeps reading while an oversized line is being skipped.
void TolerantStdio::fill() {
  // Move the unconsumed bytes to the front before reading more.
  if (start_ > 0) {
    pending_.erase(0, start_);
    // `scanned_` counts from `start_`, not from the buffer's front, so it stays right after the
    // erase.
    start_ = 0;
  }
  char buffer[kReadBufferBytes];
  for (;;) {
    ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VOSSIK_WARN(kStdioTarget, "reading stdin", log::field("error", Error::from_errno("read", errno)));
      // A read failure is handled as the end of input; bytes already buffered are still judged.
      at_end_ = true;
      return;
    }
    if (n == 0) {
      at_end_ = true;
      return;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (discarding_) {
      // Inside a line over the limit: drop its bytes up to its LF.
      auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) continue;
      discarding_ = false;
      // The answer goes out once the line has ended, and the bytes after its LF start the next
      // one: a chunk "xx\n{}\n" leaves "{}\n". The exchange resets the stored id for the next
      // oversized line.
      reject_inbound(std::exchange(discarded_id_, Json(nullptr)), -32600, too_large_message());
      chunk.remove_prefix(lf + 1);
    }
    pending_.append(chunk);
    // Size alone is not enough to discard, because the buffer may hold an LF in the new chunk;
    // then `stdin_line_reader` judges the finished line. The bytes before `scanned_` are known to
    // have none.
    if (pending_.size() > kMaxLineBytes && pending_.find('\n', scanned_) == std::string::npos) {
      // The line is over the limit and has no end yet: forget it.
      VOSSIK_WARN(kStdioTarget, "discarding an input line over the size limit",
                  log::field("limit_bytes", static_cast<std::uint64_t>(kMaxLineBytes)));
      // Its answer carries the request's id when the line's start shows it.
      discarded_id_ = leading_request_id(pending_).value_or(Json(nullptr));
      // The id must be taken before this, since the reset drops the line's start.
      reset_pending();
      discarding_ = true;
      continue;
    }
    return;
  }
}

// An empty result means the end of input. Blank, ignored and rejected lines are passed over inside
// the loop.
std::optional<ClientMessage> TolerantStdio::stdin_line_reader() {
  for (;;) {
    if (auto line = next_line()) {
      // The line is judged where it lies in the buffer, then taken out.
      std::optional<ClientMessage> message;
      // A line can still be over the limit here when its LF came in the same chunk that crossed
      // it.
      if (line->size() > kMaxLineBytes) {
        reject_inbound(leading_request_id(*line).value_or(Json(nullptr)), -32600, too_large_message());
      } else {
        message = classify_inbound(*line);
      }
      consume_line();
      if (message) return message;
      continue;
    }
    if (at_end_) {
      // Input ended inside a skipped line, so no LF will trigger its answer; it is sent here.
      if (discarding_) {
        discarding_ = false;
        reject_inbound(std::exchange(discarded_id_, Json(nullptr)), -32600, too_large_message());
      }
      if (start_ == pending_.size()) return std::nullopt;
      // A last line without LF still counts. It is copied because `reset_pending` clears the
      // buffer, and it cannot exceed the limit, since `fill` discards such a line before
      // returning.
      std::string last(pending_.data() + start_, pending_.size() - start_);
      reset_pending();
      if (auto message = classify_inbound(last)) return message;
      continue;
    }
    fill();
  }
}

// Returns a message for the session to handle, or nothing when the line was blank, dropped or
// already answered with an error. Envelope errors are dealt with first, then unusable ids, then
// the rules before `initialize`.
std::optional<ClientMessage> TolerantStdio::classify_inbound(std::string_view line) {
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
      static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF)
    line.remove_prefix(3);
  if (is_blank(line)) return std::nullopt;

  core::JsonReadOptions options;
  options.max_depth = kMaxJsonDepth;
  // For a repeated key the last value wins, so {"id":1,"id":2} has id 2.
  options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
  core::JsonReadResult read = core::read_json(line, options);
  if (!read.ok()) {
    reject_inbound(nullptr, -32700, "parse error: " + read.error().to_string());
    return std::nullopt;
  }
  Json& value = read.value();
  auto decoded = decode_client_message(value);

  // These point into `value` and stay valid after decoding, which moves out `params`, `result` or
  // `error` but not `method` or `id`.
  const Json* raw_method = nullptr;
  const Json* raw_id = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end() && it->is_string()) raw_method = &*it;
    if (auto it = value.find("id"); it != value.end()) raw_id = &*it;
  }
  const bool id_given = raw_id != nullptr && !raw_id->is_null();
  const Json echoed_id = raw_id != nullptr ? *raw_id : Json(nullptr);

  if (!decoded.ok()) {
    const std::string why = decoded.error().message();
    if (raw_method != nullptr) {
      const auto& method = raw_method->get_ref<const std::string&>();
      // An error is sent only when there is an id to answer; without one the line is a
      // notification, which JSON-RPC does not reply to.
      if (id_given) {
        reject_inbound(*raw_id, -32602, "invalid params for `" + method + "`: " + why);
      } else {
        VOSSIK_DEBUG(kStdioTarget, "ignoring undecodable notification", log::field("method", method),
                     log::field("error", why));
      }
    } else if (raw_id != nullptr) {
      reject_inbound(*raw_id, -32600, "not a JSON-RPC message: " + why);
    } else {
      reject_inbound(nullptr, -32600, "not a JSON-RPC message: " + why);
    }
    return std::nullopt;
  }

  ClientMessage message = std::move(decoded).value();
  // After `initialize` custom requests pass too, so the caller has to check `custom` before it
  // relies on the parameters.
  if (message.is_request() && initialized_) return message;
  // The decoder turns a method with an id such as 1.5 into a notification. The raw id shows that
  // the client expects an answer, so it gets an error, both before and after `initialize`.
  if (!message.is_request() && raw_method != nullptr && id_given) {
    reject_inbound(*raw_id, -32600,
                   "unusable request id for `" + raw_method->get<std::string>() +
                       "`: must be a string or an integer");
    return std::nullopt;
  }
  if (initialized_) return message;
  if (!message.is_request()) {
    VOSSIK_DEBUG(kStdioTarget, "dropping non-request message received before `initialize`",
                 log::field("msg", render_for_log(value)));
    return std::nullopt;
  }
  if (!message.custom && message.method == "ping") return message;
  if (!message.custom && message.method == "initialize") {
    // Set when the request is accepted, not when it is answered, so the next line already counts
    // as part of the open session.
    initialized_ = true;
    return message;
  }
  const std::string& method = message.method;
  if (message.custom) {
    if (method == "initialize") {
      reject_inbound(echoed_id, -32602,
                     "invalid params for `initialize`: a required field is missing or has the wrong type "
                     "(protocolVersion, capabilities, clientInfo.name, clientInfo.version)");
      return std::nullopt;
    }
    // Before `initialize`, an unknown "foo/bar" is answered with -32601, but "skills/get" or any
    // "notifications/" name sent with an id gets the -32600 below, which tells the client to
    // initialize first.
    bool session_method = method.rfind("notifications/", 0) == 0;
    for (auto known : kSessionMethods) session_method = session_method || method == known;
    if (!session_method) {
      reject_inbound(echoed_id, -32601, "method not found: `" + method + "`");
      return std::nullopt;
    }
  }
  // Well-formed requests for known methods, such as `tools/list`, also end here when they come too
  // early.
  reject_inbound(echoed_id, -32600, "server not initialized; send `initialize` first (received `" + method + "`)");
  return std::nullopt;
}

}  // namespace vossik::mcp_server
