/*
 * Writes refusals and recognises them again by the same phrase constants, so changing a phrase
 * changes both sides together.
 */
#include "client/daemon_refusals_internal.hpp"

#include "vossik/daemon/call_records.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kFirstIndexPhrase = "the daemon is building this project's first index: ";
constexpr std::string_view kConnectionLimitPhrase = "the daemon is at its connection limit: ";

// What follows `phrase` in the first message of `error` that holds it.
std::optional<std::string> after_phrase(const Error& error, std::string_view phrase) {
  // The whole chain is searched because callers add context around an error. The phrase may sit
  // anywhere in a message: "x: " + phrase + "40%" yields "40%".
  for (const std::string& message : error.chain()) {
    const std::size_t at = message.find(phrase);
    if (at != std::string::npos) return message.substr(at + phrase.size());
  }
  return std::nullopt;
}

}  // namespace

// An empty string still means the refusal was found; only nullopt means it was not.
std::optional<std::string> first_index_progress_of(const Error& error) {
  return after_phrase(error, kFirstIndexPhrase);
}

bool at_connection_limit(const Error& error) { return after_phrase(error, kConnectionLimitPhrase).has_value(); }

namespace client {

std::string first_index_refusal_text(std::string_view progress) {
  return std::string(kFirstIndexPhrase) + std::string(progress);
}

std::string connection_limit_text(std::string_view message) {
  return std::string(kConnectionLimitPhrase) + std::string(message);
}

}  // namespace client

}  // namespace vossik::daemon
